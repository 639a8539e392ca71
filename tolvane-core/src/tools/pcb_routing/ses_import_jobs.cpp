// The blocking jobs of the SES import. KiCad's own text of the board is the
// only guard against edits made in the editor meanwhile: the plan and the
// items are built from the first text, the import refuses when the text
// changed before the commit, and a rollback is accepted only when the text
// is back to the first one byte for byte.
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "routing/ses/fill.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/layers.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tools/pcb_routing/ses_import.hpp"

namespace tolvane::core::pcb_routing {
namespace {

namespace fs = std::filesystem;
namespace bt = kiapi::board::types;
using routing::SesImportPlan;
using routing::fill_holes;

// The refusal ses_plan_check_job gives when the board text read after planning differs from the
// one the plan was built on.
constexpr std::string_view kBoardChangedWhilePlanned =
    "KiCad board changed while the SES import was planned; retry from a stable editor revision";
// The import's refusal when the text differs after the items were built. It is reported before the
// commit is opened, so there is nothing to undo at that point.
constexpr std::string_view kBoardChangedWhilePrepared =
    "KiCad board changed while route items were prepared; retry from a stable editor revision";

// How many tracks, arcs and vias the board holds, locked and imported ones alike. The import
// compares these with the plan once before the commit and once after it.
struct RoutingCounts {
  std::size_t tracks = 0, arcs = 0, vias = 0;
};

// Counts by fetching the full item list of each type in three separate calls. The first call to
// fail ends the read, so a caller never sees a partly filled count.
Result<RoutingCounts> read_routing_counts(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board) {
  RoutingCounts out;
  TOLVANE_ASSIGN_OR_RETURN(auto tracks, ipc::get_items_of_type(client, board, ipc::object_type::track));
  TOLVANE_ASSIGN_OR_RETURN(auto arcs, ipc::get_items_of_type(client, board, ipc::object_type::arc));
  TOLVANE_ASSIGN_OR_RETURN(auto vias, ipc::get_items_of_type(client, board, ipc::object_type::via));
  return RoutingCounts{tracks.size(), arcs.size(), vias.size()};
}

// One packed item per planned track, then arc, then via, in plan order.
Result<std::vector<ipc::AnyItem>> build_route_items(const SesImportPlan& plan, const std::vector<ipc::BoardNet>& nets) {
  // Track, arc and via messages carry the net's numeric code beside its name. The plan knows just
  // the names, so the codes come from the live board's own net table.
  std::unordered_map<std::string, std::int32_t> codes;
  // Should a name occur twice in the list, emplace keeps the code that came first.
  for (const auto& n : nets) codes.emplace(n.name, n.code);
  // An unknown net is an error and not a new net: the whole build fails, and as it runs before the
  // commit, nothing has been created by then.
  auto code_of = [&](const std::string& name) -> Result<std::int32_t> {
    auto it = codes.find(name);
    if (it == codes.end()) return fail("live board has no net '" + name + "'");
    return it->second;
  };
  std::vector<ipc::AnyItem> items;
  items.reserve(plan.tracks.size() + plan.arcs.size() + plan.vias.size());
  for (const auto& t : plan.tracks) {
    // Only the check counts here, as the layer number is dropped. An unknown layer name stops the
    // import before the message is built from that name.
    TOLVANE_TRY(ipc::board_layer_from_name(t.layer));
    TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(t.net_name));
    items.push_back(ipc::pack_track(
        ipc::track_segment_message(t.net_name, code, t.layer, t.width_mm, t.x1_mm, t.y1_mm, t.x2_mm, t.y2_mm)));
  }
  // An arc travels as start, middle and end points, so the bend is given by a point on it and
  // needs no centre or angle.
  for (const auto& a : plan.arcs) {
    TOLVANE_TRY(ipc::board_layer_from_name(a.layer));
    TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(a.net_name));
    items.push_back(ipc::pack_arc(ipc::track_arc_message(a.net_name, code, a.layer, a.width_mm,
                                                         {a.start_x_mm, a.start_y_mm}, {a.mid_x_mm, a.mid_y_mm},
                                                         {a.end_x_mm, a.end_y_mm})));
  }
  // Vias get no layer check because the planned via hands no layer to its message, just position,
  // drill and pad size.
  for (const auto& v : plan.vias) {
    TOLVANE_ASSIGN_OR_RETURN(auto code, code_of(v.net_name));
    items.push_back(ipc::pack_via(ipc::via_message(v.net_name, code, v.x_mm, v.y_mm, v.drill_mm, v.size_mm)));
  }
  return items;
}

// Joins the descriptions with commas for the error that refuses more or fewer than one open board.
// An empty list gives an empty string, so that error then ends in "got 0 ()".
std::string open_board_names(const std::vector<ipc::DocumentSpecifier>& documents) {
  std::string out;
  for (const auto& d : documents) {
    if (!out.empty()) out += ", ";
    out += ipc::describe_document(d);
  }
  return out;
}

// Any failure to read the path's info counts as absent, not just a missing file, so roll_back
// passes over such a path without trying to remove it.
bool exists_following_links(const fs::path& path) { return platform::file_system().path_info(path).has_value(); }

// Turns the system's error code into text, which roll_back attaches as the cause beneath its own
// message.
Status remove_created(const fs::path& path) {
  auto removed = platform::file_system().remove_file(path);
  if (!removed) return fail(platform::os_error_text(removed.error()));
  return ok();
}

// What the post-commit check has put on disk, so that a rollback removes
// only what this import created.
struct WrittenFiles {
  // This order lets roll_back remove a folder before the parent that holds it.
  std::vector<fs::path> folders;  // the deepest first
  // Both flags are raised only after the write has succeeded. After a failed write the flag stays
  // false, and roll_back leaves whatever stands at that path alone.
  bool candidate = false;
  bool drc_output = false;
};

// Makes the candidate's folder and the parents it lacks, recording each one made.
Status make_candidate_folder(const fs::path& candidate, WrittenFiles& written) {
  const fs::path folder = candidate.parent_path();
  // The list has to be taken before the folders are created, since afterwards none would be
  // missing and roll_back could not tell new folders from old ones.
  auto missing = missing_folders(folder);
  if (!missing) return fail(platform::os_error_text(missing.error()));
  // Also the way out for a candidate given as a bare file name: its parent path is empty, and
  // missing_folders answers that with an empty list.
  if (missing->empty()) return ok();
  if (auto made = platform::file_system().create_directories(folder); !made)
    return fail(Error("create folder " + sexp::display_path(folder))
                    .caused_by(Error(platform::os_error_text(made.error()))));
  written.folders = std::move(*missing);
  return ok();
}

// Runs on the committed board and returns at the first failure. What it has put on disk by then is
// left in `written`, which the caller hands to roll_back together with the error.
Result<SesImportOutcome> post_commit_check(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                           const SesImportRequest& request, const SesImportPlan& plan,
                                           std::size_t created, WrittenFiles& written) {
  // The board should hold the locked routing plus the planned items: with 3 locked tracks and 10
  // planned ones, 13 must be read back. Arcs have no locked share because the import refuses a
  // board that already has any.
  const std::size_t want_tracks = plan.locked_track_count + plan.tracks.size();
  const std::size_t want_arcs = plan.arcs.size();
  const std::size_t want_vias = plan.locked_via_count + plan.vias.size();
  TOLVANE_ASSIGN_OR_RETURN(auto read, read_routing_counts(client, board));
  if (read.tracks != want_tracks || read.arcs != want_arcs || read.vias != want_vias)
    return fail(fill_holes(
        "post-commit IPC read-back mismatch: expected {} tracks/{} arcs/{} vias, read {} tracks/{} arcs/{} vias",
        want_tracks, want_arcs, want_vias, read.tracks, read.arcs, read.vias));
  // The text is taken after the commit, so the candidate holds the imported copper while the
  // board's own file is not written here.
  TOLVANE_ASSIGN_OR_RETURN(auto routed, ipc::capture_board_snapshot(client, board));
  TOLVANE_TRY(make_candidate_folder(request.candidate, written));
  if (auto wrote = sexp::write_document_via_tempfile(request.candidate, routed); !wrote)
    return fail(wrote.error().context("create candidate " + sexp::display_path(request.candidate)));
  written.candidate = true;
  // DRC is given the candidate file and not the live board, so the candidate must be on disk
  // before this step.
  TOLVANE_ASSIGN_OR_RETURN(auto report, cli::run_cli_drc(request.kicad_cli, request.candidate, false, cli::saved_board_owner_index_reader()));
  if (auto wrote = sexp::write_document_via_tempfile(request.drc_output, cli::drc_report_indented(report)); !wrote)
    return fail(wrote.error().context("write DRC output " + sexp::display_path(request.drc_output)));
  written.drc_output = true;

  SesImportOutcome out;
  out.source_sha256 = plan.source_sha256;
  out.session_id = plan.session_id;
  out.width_rows = plan.width_rows;
  // Tracks and vias are reported as the imported ones alone, without the locked ones. The arc
  // count can be taken from the read-back because it was just found equal to the planned number.
  out.track_count = plan.tracks.size();
  out.arc_count = read.arcs;
  out.via_count = plan.vias.size();
  out.created_count = created;
  out.repeated_segments_skipped = plan.repeated_segments_skipped;
  out.locked_track_count = plan.locked_track_count;
  out.locked_via_count = plan.locked_via_count;
  // The counts are reported and not judged: a DRC run that finds violations still ends in a
  // successful import, while a run that fails leads to the rollback.
  out.drc_violations = report.violations.size();
  // A report without this section counts as zero, and so does one without the parity section
  // below.
  out.drc_unconnected_items = report.unconnected_items ? report.unconnected_items->size() : 0;
  out.drc_schematic_parity = report.schematic_parity ? report.schematic_parity->size() : 0;
  return out;
}

// Deletes what the import created in a second undo step and proves the board
// back at its pre-import text; then removes the files the check wrote.
Error roll_back(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board, const SesImportRequest& request,
                const std::vector<std::string>& created, const std::string& before, const WrittenFiles& written,
                Error failure) {
  // The original message is copied up front so that each rollback error can quote it, while
  // `failure` itself stays whole to be returned when the rollback succeeds.
  const std::string e = failure.message();
  auto deleted = ipc::run_batch_commit<bool>(client, std::string(kSesRollbackUndo), [&](const ipc::IpcClient& c) -> Result<bool> {
    TOLVANE_TRY(ipc::delete_items(c, board, created));
    return true;
  });
  // With the deletion failed the board may still hold the imported items, so the error names both
  // failures and the files on disk are not touched.
  if (!deleted)
    return Error(fill_holes("SES import failed ({}); compensating deletion also failed ({})", e,
                             deleted.error().message()));
  auto after = ipc::capture_board_snapshot(client, board);
  if (!after) return std::move(after).error();
  // A successful deletion is not proof enough. Any other difference, such as an edit made in the
  // editor meanwhile, also shows up here and is reported instead of being taken for a clean
  // rollback.
  if (*after != before)
    return Error(fill_holes(
        "SES import failed ({}); compensating deletion completed but the live board did not return to its exact "
        "pre-import serialization",
        e));
  // The files go only after the board is proven back. The second test skips a candidate that has
  // disappeared in the meantime, which is no failure.
  if (written.candidate && exists_following_links(request.candidate)) {
    if (auto removed = remove_created(request.candidate); !removed)
      return Error(fill_holes("SES import failed ({}); also failed to remove candidate {}", e,
                               sexp::display_path(request.candidate)))
          .caused_by(std::move(removed).error());
  }
  if (written.drc_output && exists_following_links(request.drc_output)) {
    if (auto removed = remove_created(request.drc_output); !removed)
      return Error(fill_holes("SES import failed ({}); also failed to remove DRC output {}", e,
                               sexp::display_path(request.drc_output)))
          .caused_by(std::move(removed).error());
  }
  // The call lets go of the folders it made first: it holds a folder it
  // wrote in to its end, which on Windows keeps the folder from being removed.
  if (!written.folders.empty()) sexp::forget_call_folders_under(written.folders.back());
  // A folder that holds something else by now is left as it is.
  for (const fs::path& folder : written.folders)
    if (!platform::file_system().remove_directory(folder)) break;
  // A complete rollback reports the failure that caused it, unchanged, so the caller learns why
  // the import was refused.
  return failure;
}

}  // namespace

// Climbs from the folder towards the root until something exists. With only /a present, /a/b/c
// gives /a/b/c and then /a/b.
platform::SysResult<std::vector<fs::path>> missing_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  if (folder.empty()) return missing;
  fs::path at = folder;
  // A path such as /a/b/ has an empty file name, and its parent path is /a/b, the same folder.
  // Without this step that empty name would be listed as a folder too. A bare root has no relative
  // part and is left as it is.
  if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();  // a trailing separator
  for (;;) {
    auto info = platform::file_system().path_info(at);
    if (info) {
      if (!info->is_directory()) return std::unexpected(ENOTDIR);
      return missing;
    }
    // ENOTDIR means that some parent is not a folder, so the climb goes on until it reaches that
    // parent and the check above reports it. Other errors, such as denied access, end the search
    // at once.
    if (info.error() != ENOENT && info.error() != ENOTDIR) return std::unexpected(info.error());
    // "." and ".." name a folder made, or found, under another name.
    if (const fs::path name = at.filename(); name != "." && name != "..") missing.push_back(at);
    at = at.parent_path();
    // A relative path runs out of parents here: out/x with neither part present gives out/x and
    // out.
    if (at.empty()) return missing;
  }
}

Result<std::vector<std::string>> read_created_route_items(const std::vector<ipc::AnyItem>& items) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ipc::AnyItem& item = items[i];
    // The type URL of a protobuf Any ends in the message's name, so the ending decides which
    // message to decode.
    const std::string_view url = item.type_url();
    std::optional<std::string> id;
    bool has_id = false;
    if (url.ends_with(ipc::message_names::track)) {
      bt::Track t;
      if (!t.ParseFromString(item.value())) return fail("KiCad returned an undecodable track at index " + std::to_string(i));
      // Reading the value of an unset id yields an empty string. The presence flag is kept apart
      // so that a missing KIID and an empty one get their own errors below.
      has_id = t.has_id();
      id = t.id().value();
    } else if (url.ends_with(ipc::message_names::arc)) {
      bt::Arc a;
      if (!a.ParseFromString(item.value())) return fail("KiCad returned an undecodable arc at index " + std::to_string(i));
      has_id = a.has_id();
      id = a.id().value();
    } else if (url.ends_with(ipc::message_names::via)) {
      bt::Via v;
      if (!v.ParseFromString(item.value())) return fail("KiCad returned an undecodable via at index " + std::to_string(i));
      has_id = v.has_id();
      id = v.id().value();
    } else {
      return fail(fill_holes("KiCad returned unexpected created item type '{}' at index {}", url, i));
    }
    if (!has_id) return fail(fill_holes("KiCad returned created route item {} without a KIID", i));
    if (id->empty()) return fail(fill_holes("KiCad returned created route item {} with an empty KIID", i));
    // The set takes its copy first, because the move on the next step leaves `id` without a
    // dependable value.
    seen.insert(*id);
    ids.push_back(std::move(*id));
  }
  // A repeated KIID makes the set smaller than the list: a, b, a gives 2 against 3. The rollback
  // deletes by these ids, so each must stand for one item.
  if (seen.size() != ids.size()) return fail("KiCad returned duplicate KIIDs for created route items");
  return ids;
}

LiveBoardAttempt<SesImportPlan> ses_plan_check_job(const LiveBoardContext& context, const fs::path& board,
                                                   const std::string& manifest_text, const std::string& ses_text) {
  return attempt_live_board_for<SesImportPlan>(
      context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<SesImportPlan> {
        TOLVANE_ASSIGN_OR_RETURN(auto before, ipc::capture_board_snapshot(client, doc));
        auto plan = routing::parse_ses_plan(board, before, manifest_text, ses_text);
        // A plan that fails is returned as it is, without a second reading of the board.
        if (!plan) return plan;
        TOLVANE_ASSIGN_OR_RETURN(auto after, ipc::capture_board_snapshot(client, doc));
        if (after != before) return fail(std::string(kBoardChangedWhilePlanned));
        return plan;
      });
}

LiveBoardAttempt<SesImportOutcome> ses_import_job(const LiveBoardContext& context, const SesImportRequest& request) {
  return attempt_live_board_for<SesImportOutcome>(
      context, request.board,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<SesImportOutcome> {
        TOLVANE_ASSIGN_OR_RETURN(auto open, ipc::get_open_documents(client, true));
        // Refuses both none and several, and names the open boards so that the user can see which
        // to close.
        if (open.size() != 1)
          return fail(fill_holes("atomic SES import requires exactly one PCB open in KiCad, got {} ({})",
                                  open.size(), open_board_names(open)));
        TOLVANE_ASSIGN_OR_RETURN(auto before, ipc::capture_board_snapshot(client, doc));
        TOLVANE_ASSIGN_OR_RETURN(auto plan, routing::parse_ses_plan(request.board, before, request.manifest_text, request.ses_text));
        TOLVANE_ASSIGN_OR_RETURN(auto live, read_routing_counts(client, doc));
        // The live board must hold exactly the locked routing the manifest lists and no arcs. The
        // read-back after the commit relies on this, since it adds the planned items to these same
        // numbers.
        if (live.tracks != plan.locked_track_count || live.arcs != 0 || live.vias != plan.locked_via_count)
          return fail(fill_holes(
              "live locked-routing inventory changed: manifest has {} track(s)/{} via(s), IPC read {} track(s)/{} "
              "arc(s)/{} via(s)",
              plan.locked_track_count, plan.locked_via_count, live.tracks, live.arcs, live.vias));
        TOLVANE_ASSIGN_OR_RETURN(auto nets, ipc::get_nets(client, doc));
        TOLVANE_ASSIGN_OR_RETURN(auto items, build_route_items(plan, nets));
        // Planning, counting and building the items all took time, so the text is read again as
        // the last step before the commit.
        TOLVANE_ASSIGN_OR_RETURN(auto unchanged, ipc::capture_board_snapshot(client, doc));
        if (unchanged != before) return fail(std::string(kBoardChangedWhilePrepared));

        const std::size_t planned = items.size();
        // A failure in this step ends the job without roll_back, which needs the KIIDs that the
        // step returns.
        TOLVANE_ASSIGN_OR_RETURN(auto created, ipc::run_batch_commit<std::vector<std::string>>(
            client, std::string(kSesImportUndo), [&](const ipc::IpcClient& c) -> Result<std::vector<std::string>> {
              TOLVANE_ASSIGN_OR_RETURN(auto returned, ipc::create_items(c, doc, items));
              // The count is checked inside the commit's callback, so too few or too many items
              // make the commit's own work fail instead of surfacing after it.
              if (returned.size() != planned)
                return fail(fill_holes("KiCad returned {} created items for {} planned route primitives",
                                        returned.size(), planned));
              return read_created_route_items(returned);
            }));

        // From here on the items are on the board, so each failure of the check has to pass
        // through roll_back, with `before` as the text to return to.
        WrittenFiles written;
        auto checked = post_commit_check(client, doc, request, plan, created.size(), written);
        if (checked) return checked;
        return fail(roll_back(client, doc, request, created, before, written, std::move(checked).error()));
      });
}

json track_width_check_report(const std::vector<routing::NetclassWidthRow>& rows) {
  json rules = json::array();
  for (const auto& r : rows) rules.push_back(width_row_json(r));
  return json{{"checked", "every imported wire is at least its net's minimum width"},
              {"source",
               "the larger of each net's KiCad netclass track width (read over IPC at export) and the board's "
               "min_track_width (board.design_settings.rules in the project file), both bound in the manifest"},
              {"rules", std::move(rules)}};
}

}  // namespace tolvane::core::pcb_routing
