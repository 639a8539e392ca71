// plan_specctra_ses_import and apply_specctra_ses: their requests, the
// reading of the session and manifest files, and their results. Arguments
// are refused before the manifest's existence is checked and before either
// file is read, and all of it before KiCad is contacted; apply then refuses a
// candidate or DRC report that already exists, since neither is ever
// replaced. Nothing is made on disk for a refused call: the candidate's
// missing folders wait for the import job, which makes them only once the
// import is committed and removes them again with a rollback.
#include <cmath>
#include <filesystem>
#include <optional>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tools/pcb_routing/routing_tools.hpp"
#include "tools/pcb_routing/ses_import.hpp"

namespace tolvane::core::pcb_routing {
namespace {

// JSON has no notation for NaN or infinity, so a width or coordinate that is not finite is written
// as an explicit null, and its key stays in the row.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

// The overloads for tracks, arcs and vias share one name so that rows_json can pick by row type.
// Another kind of row needs its own overload, declared ahead of that template.
json ses_row_json(const routing::SesTrackRow& r) {
  return json{{"net_name", r.net_name},        {"layer", r.layer},          {"width_mm", number_or_null(r.width_mm)},
              {"x1_mm", number_or_null(r.x1_mm)}, {"y1_mm", number_or_null(r.y1_mm)}, {"x2_mm", number_or_null(r.x2_mm)},
              {"y2_mm", number_or_null(r.y2_mm)}};
}

// The arc is given by three points along it, not by centre and angle: the middle point settles
// both the radius and which way round the arc runs from start to end.
json ses_row_json(const routing::SesArcRow& r) {
  return json{{"net_name", r.net_name},
              {"layer", r.layer},
              {"width_mm", number_or_null(r.width_mm)},
              {"start_x_mm", number_or_null(r.start_x_mm)},
              {"start_y_mm", number_or_null(r.start_y_mm)},
              {"mid_x_mm", number_or_null(r.mid_x_mm)},
              {"mid_y_mm", number_or_null(r.mid_y_mm)},
              {"end_x_mm", number_or_null(r.end_x_mm)},
              {"end_y_mm", number_or_null(r.end_y_mm)}};
}

// A via row names its padstack and carries no layer key, unlike the track and arc rows.
json ses_row_json(const routing::SesViaRow& r) {
  return json{{"net_name", r.net_name},        {"padstack_name", r.padstack_name},
              {"x_mm", number_or_null(r.x_mm)}, {"y_mm", number_or_null(r.y_mm)},
              {"drill_mm", number_or_null(r.drill_mm)}, {"size_mm", number_or_null(r.size_mm)}};
}

// Each of the three widths turns to null on its own, so a reader must allow for one missing while
// the others hold numbers.
json width_row_json(const routing::NetclassWidthRow& r) {
  return json{{"kicad_netclass", r.kicad_netclass},
              {"class_width_mm", number_or_null(r.class_width_mm)},
              {"board_minimum_mm", number_or_null(r.board_minimum_mm)},
              {"minimum_width_mm", number_or_null(r.minimum_width_mm)},
              {"net_count", r.net_count}};
}

namespace {

namespace fs = std::filesystem;
using routing::SesImportPlan;

// The text after the last dot of the file name, compared without regard to
// ASCII case; a name whose only dot is its first character has none.
bool has_extension(const std::string& path, std::string_view wanted) {
  // Only the file name is searched, so a dot in a folder does not count: "out.ses/board" has no
  // extension, while "board.v2.SES" gives "SES" and matches "ses".
  const std::string name = platform::path_bytes(platform::utf8_path(path).filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = name.substr(dot + 1);
  // A file name can hold bytes that are not UTF-8; such an extension counts as no match. A name
  // that ends in its dot gives an empty extension, which matches neither of the two asked for
  // here.
  return text::is_valid_utf8(extension) && text::ascii_lower(extension) == text::ascii_lower(wanted);
}

// The same problem text goes into the structured error and the readable line, as in "Invalid
// 'ses_path': must have the .ses extension".
Error ses_argument_refusal(const std::string& field, const std::string& problem) {
  return refuse(ToolError::invalid_argument(field, problem), "Invalid '" + field + "': " + problem);
}

struct SesImportInputs {
  std::string ses_text;
  std::string manifest_text;
};

// The session and manifest files, read once their paths passed: a manifest
// path that names no file is refused before either is read.
Result<SesImportInputs> read_ses_import_inputs(const SesFiles& files) {
  // A path that cannot be looked up and one that is a folder get the same refusal. The session
  // path has no such check, so a missing session file surfaces as the error of read_utf8_file
  // below.
  auto info = platform::file_system().path_info(platform::utf8_path(files.manifest_path));
  if (!info || info->is_directory())
    return std::unexpected(ses_argument_refusal("manifest_path", "must name an existing reverse-manifest JSON file"));
  SesImportInputs in;
  TOLVANE_ASSIGN_OR_RETURN(in.ses_text, cli::read_utf8_file(platform::utf8_path(files.ses_path)));
  TOLVANE_ASSIGN_OR_RETURN(in.manifest_text, cli::read_utf8_file(platform::utf8_path(files.manifest_path)));
  return in;
}

// Both texts are fetched before the extension is looked at, so a missing manifest_path is reported
// ahead of a wrong session extension. No extension is demanded of the manifest.
Result<SesFiles> read_ses_files(const json& args) {
  SesFiles files;
  TOLVANE_ASSIGN_OR_RETURN(files.ses_path, text_arg(args, "ses_path"));
  TOLVANE_ASSIGN_OR_RETURN(files.manifest_path, text_arg(args, "manifest_path"));
  if (!has_extension(files.ses_path, "ses"))
    return std::unexpected(ses_argument_refusal("ses_path", "must have the .ses extension"));
  return files;
}

// The caller passes the argument's name because apply checks two paths here, and the refusal must
// say which one is wrong. Only the text is judged; the disk is not touched.
Status kicad_pcb_path(const std::string& path, const std::string& field) {
  if (!has_extension(path, "kicad_pcb"))
    return std::unexpected(ses_argument_refusal(field, "must have the .kicad_pcb extension"));
  return {};
}

// The jobs and the "board" value of the answers use this resolved path, while the failure message
// quotes the board as the caller wrote it.
Result<fs::path> resolve_board(const std::string& board) {
  auto resolved = platform::file_system().canonical(platform::utf8_path(board));
  if (!resolved)
    return fail(Error("resolve board " + board).caused_by(Error(platform::os_error_text(resolved.error()))));
  return *resolved;
}

// The path ends up in a JSON answer, which must be UTF-8. Both handlers call this before they
// start their job, so an import is not carried out and then found impossible to report.
Result<std::string> board_text_of(const fs::path& board) {
  std::string shown = platform::display_path(board);
  if (!text::is_valid_utf8(shown)) return fail("path contains invalid UTF-8 characters");
  return shown;
}

// The failure text of an attempt that did not reach its value.
std::string attempt_failure_text(const LiveBoardOutcome& outcome) {
  return outcome.failure_text.empty() ? outcome.text : outcome.failure_text;
}

// Plan and apply both build this object here, which keeps its shape the same in the two answers.
json preserved_locked_routing(std::uint64_t tracks, std::uint64_t vias) {
  return json{{"tracks", tracks}, {"vias", vias}};
}

template <typename Row>
json rows_json(const std::vector<Row>& rows) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& r : rows) out.push_back(ses_row_json(r));
  return out;
}

}  // namespace

Result<SesPlanRequest> read_plan_specctra_ses_import(const json& args) {
  SesPlanRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_TRY(kicad_pcb_path(request.board, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.files, read_ses_files(args));
  return request;
}

// Both paths are fetched before either extension is checked, so a missing candidate is reported
// ahead of a misnamed board. A candidate that names the existing board passes here and is refused
// by apply_specctra_ses, because that file already exists.
Result<SesApplyRequest> read_apply_specctra_ses(const json& args) {
  SesApplyRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.candidate, text_arg(args, "candidate_output_path"));
  TOLVANE_TRY(kicad_pcb_path(request.board, "board"));
  TOLVANE_TRY(kicad_pcb_path(request.candidate, "candidate_output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.files, read_ses_files(args));
  return request;
}

Result<CallToolResult> plan_specctra_ses_import(const SesPlanRequest& request, const LiveBoardContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(const SesImportInputs in, read_ses_import_inputs(request.files));
  TOLVANE_ASSIGN_OR_RETURN(auto resolved, resolve_board(request.board));
  TOLVANE_ASSIGN_OR_RETURN(auto shown, board_text_of(resolved));

  // The manifest text goes before the session text. Both are strings, so the compiler would not
  // notice a swap.
  auto attempt = ses_plan_check_job(context, resolved, in.manifest_text, in.ses_text);
  // A failed job becomes the handler's own failure and has to be tested first; any other outcome
  // without a plan is answered below as a refusal the caller can read.
  if (attempt.outcome.kind == LiveBoardOutcome::Kind::JobFailed) return fail(attempt.outcome.text);
  if (!attempt.data) {
    const std::string text = attempt_failure_text(attempt.outcome);
    return tool_error_result(ToolError::handler_error(text), "Specctra SES import refused: " + text);
  }
  const SesImportPlan& plan = *attempt.data;
  // The three counts are the sizes of the lists sent in the same answer, so they always agree with
  // the rows.
  return json_text_result(json{{"success", true},
                               {"method", "strict_dry_run"},
                               {"board", shown},
                               {"source_sha256", plan.source_sha256},
                               {"session_id", plan.session_id},
                               {"track_count", plan.tracks.size()},
                               {"arc_count", plan.arcs.size()},
                               {"via_count", plan.vias.size()},
                               {"repeated_segments_skipped", plan.repeated_segments_skipped},
                               {"preserved_locked_routing",
                                preserved_locked_routing(plan.locked_track_count, plan.locked_via_count)},
                               {"track_width_check", track_width_check_report(plan.width_rows)},
                               {"tracks", rows_json(plan.tracks)},
                               {"arcs", rows_json(plan.arcs)},
                               {"vias", rows_json(plan.vias)},
                               {"mutated", false}});
}

// The output paths are checked before the session files are read or the board is resolved, so a
// conflict is reported even when those inputs are bad too.
Result<CallToolResult> apply_specctra_ses(const SesApplyRequest& request, const ServerContext& server) {
  const fs::path candidate_path = platform::utf8_path(request.candidate);
  fs::path drc_output = candidate_path;
  // replace_extension adds the dot itself: "out/board.kicad_pcb" gives "out/board.drc.json",
  // beside the candidate.
  drc_output.replace_extension("drc.json");
  std::vector<std::string> existing;
  // Both paths are tested before answering, so one refusal names every output in the way. A folder
  // of that name counts as well.
  for (const fs::path& p : {candidate_path, drc_output})
    if (platform::file_system().path_info(p)) existing.push_back(sexp::display_path(p));
  if (!existing.empty()) {
    const std::string joined = text::joined(existing, ", ");
    return tool_error_result(ToolError::conflict(existing),
                             "Specctra import is non-destructive; candidate or DRC output already exists: " + joined);
  }
  // A folder the candidate cannot be put in is refused now, before KiCad.
  if (auto missing = missing_folders(candidate_path.parent_path()); !missing)
    return fail(Error(platform::os_error_text(missing.error())));

  // Unlike in the plan handler, this is not const, because both texts are moved into the job below
  // and must not be used after that.
  TOLVANE_ASSIGN_OR_RETURN(SesImportInputs in, read_ses_import_inputs(request.files));
  TOLVANE_ASSIGN_OR_RETURN(auto resolved, resolve_board(request.board));
  TOLVANE_ASSIGN_OR_RETURN(auto shown, board_text_of(resolved));

  SesImportRequest job{resolved,      std::move(in.manifest_text), std::move(in.ses_text),
                       candidate_path, drc_output,                  server.options.kicad_cli};
  // The whole server context is taken, not just the live-board one, because the job also needs the
  // kicad_cli option.
  auto attempt = ses_import_job(live_board_context(server), job);
  if (attempt.outcome.kind == LiveBoardOutcome::Kind::JobFailed) return fail(attempt.outcome.text);
  if (!attempt.data) {
    const std::string text = attempt_failure_text(attempt.outcome);
    return tool_error_result(ToolError::handler_error(text), "Specctra SES import refused or rolled back: " + text);
  }
  const SesImportOutcome& o = *attempt.data;
  // A DRC finding does not undo "success": with 0 violations, 2 unconnected items and 0 parity
  // errors the answer has success true and clean false.
  const bool clean = o.drc_violations == 0 && o.drc_unconnected_items == 0 && o.drc_schematic_parity == 0;
  // The candidate is echoed as given, while the board is shown resolved. The counts come from the
  // job's outcome, and the rows themselves are not listed as they are in the plan's answer.
  return json_text_result(json{{"success", true},
                               {"method", "strict_atomic_kicad_ipc_import"},
                               {"board", shown},
                               {"candidate_output_path", request.candidate},
                               {"source_overwritten", false},
                               {"undo_description", std::string(kSesImportUndo)},
                               {"source_sha256", o.source_sha256},
                               {"session_id", o.session_id},
                               {"track_count", o.track_count},
                               {"arc_count", o.arc_count},
                               {"via_count", o.via_count},
                               {"created_count", o.created_count},
                               {"repeated_segments_skipped", o.repeated_segments_skipped},
                               {"preserved_locked_routing", preserved_locked_routing(o.locked_track_count, o.locked_via_count)},
                               {"track_width_check", track_width_check_report(o.width_rows)},
                               {"ipc_readback", "exact_count_match"},
                               {"drc",
                                json{{"clean", clean},
                                     {"violations", o.drc_violations},
                                     {"unconnected_items", o.drc_unconnected_items},
                                     {"schematic_parity_violations", o.drc_schematic_parity}}}});
}

}  // namespace tolvane::core::pcb_routing
