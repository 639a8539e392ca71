#include <cmath>

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core::sch_wiring {

namespace {

Result<std::optional<CallToolResult>> model_write_result(std::string_view operation, const std::filesystem::path& path,
                                                         schematic::SchResult<void> saved) {
  if (saved) return std::optional<CallToolResult>{};
  if (auto uncertain = uncertain_write_result(operation, path, saved.error())) return uncertain;
  return std::unexpected(schematic::to_error(std::move(saved).error()));
}

}  // namespace

Result<std::optional<CallToolResult>> save_model(std::string_view operation, const schematic::Schematic& model) {
  return model_write_result(operation, model.path, schematic::save_schematic(model));
}

Result<std::optional<CallToolResult>> save_model_text(std::string_view operation, const std::filesystem::path& path,
                                                      std::string_view expected, std::string_view text) {
  return model_write_result(operation, path, schematic::save_schematic_text(path, expected, text));
}

Result<std::optional<CallToolResult>> write_text(std::string_view operation, const std::filesystem::path& path,
                                                 std::string_view expected, std::string_view text) {
  auto written = sexp::write_document_if_unchanged(path, sexp::DocumentKind::schematic, expected, text);
  if (written) return std::optional<CallToolResult>{};
  if (auto uncertain = uncertain_write_result(operation, written.error())) return uncertain;
  return std::unexpected(std::move(written).error());
}

}  // namespace tolvane::core::sch_wiring
