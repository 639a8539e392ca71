// KiCad's ERC on a saved root schematic, through kicad-cli, with its
// violations filtered by a minimum severity and its coordinates treated for
// the KiCad version that wrote the report.
#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tools/sch_export/export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_export {
namespace {

// One table ranks both the `severity` argument and each violation's
// severity, compared exactly: anything but "error" and "warning" ranks lowest.
int severity_rank(std::string_view severity) {
  if (severity == "error") return 2;
  if (severity == "warning") return 1;
  return 0;
}

void put_position(json& out, const std::optional<cli::ReportPos>& pos, const char* x, const char* y) {
  if (!pos) return;
  out[x] = pos->x;
  out[y] = pos->y;
}

// How the answer's coordinates were treated: "status", the report's
// "kicad_version" and the "scale_applied" when there are, and the "reason".
json erc_coordinates_record(const cli::ErcCoordinates& c) {
  json o = json::object();
  o["status"] = c.status == cli::ErcCoordinateStatus::corrected ? "corrected"
                : c.status == cli::ErcCoordinateStatus::verbatim ? "verbatim"
                                                                 : "withheld";
  if (c.kicad_version) o["kicad_version"] = *c.kicad_version;
  if (c.scale_applied) o["scale_applied"] = *c.scale_applied;
  o["reason"] = c.reason;
  return o;
}

json item_object(const cli::ReportItem& item) {
  json out{{"description", item.description}};
  put_position(out, item.pos, "x", "y");
  put_position(out, item.kicad_reported_pos, "kicad_reported_x", "kicad_reported_y");
  if (item.uuid) out["uuid"] = *item.uuid;
  return out;
}

json violation_object(const cli::ErcViolation& v) {
  json items = json::array();
  for (const auto& item : v.items) items.push_back(item_object(item));
  json out{{"severity", v.severity}, {"description", v.description}, {"rule", v.rule}, {"items", std::move(items)}};
  if (v.sheet_path) out["sheet"] = *v.sheet_path;
  // A violation stands where its first item does; a later item's position
  // would place it on the wrong object.
  if (!v.items.empty()) {
    put_position(out, v.items.front().pos, "x", "y");
    put_position(out, v.items.front().kicad_reported_pos, "kicad_reported_x", "kicad_reported_y");
  }
  return out;
}

json erc_result(const cli::ErcReport& report, int minimum_rank) {
  json violations = json::array();
  std::size_t errors = 0, warnings = 0;
  for (const auto& v : report.violations) {
    if (severity_rank(v.severity) < minimum_rank) continue;
    if (v.severity == "error") ++errors;
    if (v.severity == "warning") ++warnings;
    violations.push_back(violation_object(v));
  }
  return json{{"total", violations.size()},
              {"errors", errors},
              {"warnings", warnings},
              {"coordinates", erc_coordinates_record(report.coordinates)},
              {"violations", std::move(violations)}};
}

// KiCad finds its libraries through its global library tables, which it
// makes the first time it starts on a machine; a kicad-cli whose KiCad has
// never started has none, and its ERC then reports every placed symbol (and
// every footprint a symbol names) as from a library "the current
// configuration does not include". Those warnings are about the machine, not
// the design, and the answer says so.
std::optional<std::string> missing_table_note(const cli::ErcReport& report) {
  struct Kind {
    std::string_view warning;  // the words of KiCad's warning
    std::string_view table;
    std::string_view what;
    std::size_t warnings = 0;
  };
  Kind kinds[] = {{"does not include the symbol library", "sym-lib-table", "symbol"},
                  {"does not include the footprint library", "fp-lib-table", "footprint"}};
  for (const auto& v : report.violations)
    for (Kind& kind : kinds)
      if (v.description.find(kind.warning) != std::string::npos) ++kind.warnings;
  const ChosenKicad chosen = chosen_kicad();
  if (!chosen.program) return std::nullopt;
  const std::string kicad = "KiCad" + (chosen.version_text.empty() ? std::string() : " " + chosen.version_text);
  std::string note;
  for (const Kind& kind : kinds) {
    if (kind.warnings == 0) continue;
    const fs::path table = kicad_config_dir() / platform::utf8_path(kind.table);
    if (platform::is_regular_file(table)) continue;
    if (!note.empty()) note += " ";
    note += kicad + " has no global " + std::string(kind.what) + " library table on this machine (" +
            platform::display_path(table) + " does not exist), so its ERC finds none of its " + std::string(kind.what) +
            " libraries: " +
            (kind.warnings == 1 ? std::string("the warning that the current configuration does not include a ") +
                                      std::string(kind.what) + " library comes"
                                : "the " + std::to_string(kind.warnings) +
                                      " warnings that the current configuration does not include a " +
                                      std::string(kind.what) + " library come") +
            " from that, not from the design. KiCad makes the table the first time its project manager or schematic "
            "editor starts, when it offers to copy its default table";
    const GlobalLibTable fallback = global_lib_table(kind.table);
    if (fallback.from_template) note += " (" + platform::display_path(fallback.path) + ")";
    // The installed guidance gives the same advice: a library table is a
    // KiCad file no assistant writes by hand.
    note += ": start " + kicad + " once and accept that offer, rather than writing the table by hand.";
  }
  if (note.empty()) return std::nullopt;
  return note;
}

// A project file is what a user opens in KiCad, so it is what an assistant
// is often handed; the project's root schematic has the project's own stem.
std::optional<Error> refuse_project_file(const std::string& schematic) {
  const fs::path path = platform::utf8_path(schematic);
  if (text::ascii_lower(platform::path_bytes(path.extension())) != ".kicad_pro") return std::nullopt;
  fs::path root = path;
  root.replace_extension(".kicad_sch");
  const std::string text = schematic + " is a KiCad project file, not a schematic. run_erc takes the project's root "
                           "schematic, " + platform::display_path(root) + ", and checks its whole hierarchy.";
  return refuse(ToolError::invalid_argument("schematic", text), text);
}

// kicad-cli takes the file it is handed as the root and looks for the
// project beside it, so a sheet of a larger project is checked without the
// project's library table and every project symbol comes back as an unknown
// library: a report about the call, not the design.
// The trees the owner's proof parsed go to `parsed`.
std::optional<Error> refuse_non_root(const std::string& schematic, schematic::ParsedSchematicFiles& parsed) {
  auto owner = schematic::load_project_schematics(platform::utf8_path(schematic), parsed);
  if (!owner) return schematic_ownership_refusal(owner.error());
  if (!*owner) return std::nullopt;
  const fs::path& root = (*owner)->root_schematic;
  if (schematic::same_file_path(root, platform::utf8_path(schematic))) return std::nullopt;
  const std::string shown_root = platform::display_path(root);
  std::string text = schematic + " is a sheet inside the project rooted at " + shown_root +
                     ", not a project root of its own. kicad-cli treats the file it is handed as the root and "
                     "looks for a .kicad_pro beside it, so the project's sym-lib-table is never read and every "
                     "symbol from a project library is reported as an unknown library \xE2\x80\x94 violations that "
                     "describe the invocation, not the design. ERC covers the whole hierarchy in any case: run it "
                     "on " + shown_root + ".";
  return refuse(ToolError::invalid_argument("schematic", text), text);
}

// Written like the exports: into a staging folder beside the target and
// moved into place when complete, so a failed write never leaves a
// half-written file where an earlier result stood.
Status write_result_file(const fs::path& target, const json& result) {
  constexpr std::string_view kWhat = "ERC result";
  std::string text = result.dump(2);
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(target));
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail("ERC output has no file name");
  TOLVANE_ASSIGN_OR_RETURN(auto staged, cli::stage_bytes(staging, name, text));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, target, kWhat));
  return ok();
}

}  // namespace

Result<RunErcRequest> read_run_erc(const json& args) {
  RunErcRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(auto severity, optional_text_arg(args, "severity"));
  if (severity) request.severity = std::move(*severity);
  TOLVANE_ASSIGN_OR_RETURN(request.output, optional_path_arg(args, "output"));
  return request;
}

ToolAnswer run_erc_with(const RunErcRequest& request, const ServerContext& ctx, const cli::RemoveFolder& remove_folder) {
  const std::string& schematic = request.schematic;
  const int minimum_rank = severity_rank(request.severity);

  if (auto refusal = refuse_project_file(schematic)) return std::unexpected(std::move(*refusal));
  schematic::ParsedSchematicFiles parsed;
  if (auto refusal = refuse_non_root(schematic, parsed)) return std::unexpected(std::move(*refusal));
  if (request.output) TOLVANE_TRY(cli::check_output(*request.output, {".json", ".rpt", ".txt"}));

  // The sheets the owner's proof parsed serve kicad-cli's input check; the
  // check reaches the root by the path as given.
  cli::SheetFileNames sheets;
  for (const auto& [file, tree] : parsed.trees) sheets.add(file, tree);
  if (const sexp::SexpTree* root = parsed.find(platform::utf8_path(schematic)))
    sheets.add(platform::utf8_path(schematic), *root);
  TOLVANE_ASSIGN_OR_RETURN(auto report, cli::run_erc_to_temp_report(ctx.options.kicad_cli, platform::utf8_path(schematic), remove_folder,
                                            &sheets));
  json result = erc_result(report, minimum_rank);
  if (auto note = missing_table_note(report)) result["note"] = *note;
  if (request.output) TOLVANE_TRY(write_result_file(*request.output, result));
  return json_text_result(result);
}

ToolAnswer run_erc(const RunErcRequest& request, const ServerContext& ctx) { return run_erc_with(request, ctx, {}); }

}  // namespace tolvane::core::sch_export
