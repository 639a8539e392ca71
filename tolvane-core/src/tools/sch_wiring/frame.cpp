/*
 * Turns the outcome of a schematic save, or the answer about a changed sheet, into what a tool
 * returns. A successful save gives an empty Status; on failure, a refusal from
 * uncertain_write_refusal takes precedence over the plain error.
 */
#include <cmath>

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core::sch_wiring {

namespace {

Status model_write_result(std::string_view operation, const std::filesystem::path& path,
                          schematic::SchResult<void> saved) {
  if (saved) return {};
  // Reads the error without moving it, because the conversion below still needs it when no refusal
  // comes back.
  if (auto uncertain = uncertain_write_refusal(operation, path, saved.error()))
    return std::unexpected(std::move(*uncertain));
  return std::unexpected(schematic::to_error(std::move(saved).error()));
}

}  // namespace

Status save_model(std::string_view operation, const schematic::Schematic& model) {
  return model_write_result(operation, model.path, schematic::save_schematic(model));
}

Status save_model_text(std::string_view operation, const std::filesystem::path& path, std::string_view expected,
                       std::string_view text) {
  return model_write_result(operation, path, schematic::save_schematic_text(path, expected, text));
}

CallToolResult changed_sheet_result(json answer, std::span<const SheetUse> uses) {
  put_each_use(answer, uses);
  return json_text_result(answer);
}

CallToolResult changed_sheet_text(std::string text, std::span<const SheetUse> uses) {
  // With no uses the text goes out unchanged; otherwise one space parts it from the note.
  if (!uses.empty()) text += " " + each_use_note(uses);
  return text_result(std::move(text));
}

Status write_text(std::string_view operation, const std::filesystem::path& path, std::string_view expected,
                  std::string_view text) {
  auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, expected, text);
  if (written) return {};
  // Unlike model_write_result, this passes the write error on without to_error, and value_or takes
  // it only when there is no refusal.
  return std::unexpected(uncertain_write_refusal(operation, written.error()).value_or(std::move(written).error()));
}

}  // namespace tolvane::core::sch_wiring
