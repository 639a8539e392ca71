// update_pcb_from_schematic: the saved-schematic preflight (hierarchy,
// kicad-cli's netlist in a private temporary file, placement flags), then the
// live job, and every refusal but an uncertain commit outcome turned into a
// "conflict" answer with one preflight_conflict diagnostic. It never edits a
// board file: a board KiCad cannot be reached for is refused, and says why.
#include <cerrno>
#include <random>

#include "export_tools.hpp"
#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/footprint/sync/job.hpp"

namespace tolvane::core::sch_export {

namespace {

// Brings a saved schematic's changes to the board open in KiCad, or only plans them, and writes
// the outcome as JSON. A request is first checked against the disk: the sheets are parsed once,
// kicad-cli exports a netlist to a temporary file, and the netlist is parsed and completed with
// the symbols' flags. Only then is KiCad asked to run the sync job with that input. The board
// decision that follows selects the plan, an error or a conflict as the answer. The helpers up
// front turn plan records into JSON, and the temporary file is tied to an object's lifetime.
json count_json(const footprint::SyncCount& c) { return json{{"planned", c.planned}, {"applied", c.applied}}; }

// An absent reference or footprint is written as null instead of being left out, so a client finds
// the same five keys in each record.
json diagnostic_json(const footprint::SyncDiagnostic& d) {
  return json{{"code", d.code},
              {"message", d.message},
              {"reference", d.reference ? json(*d.reference) : json(nullptr)},
              {"references", d.references},
              {"footprint_id", d.footprint_id ? json(*d.footprint_id) : json(nullptr)}};
}

// Two facts give four names: whether anything was measured and whether some item classes were
// unavailable. Nothing measured with nothing unavailable is a truly empty board, while nothing
// measured with a class unavailable must not be called empty, because the board may hold items of
// that class.
const char* staging_basis(const footprint::BoardStaging& s) {
  if (s.measured) return s.unavailable.empty() ? "complete_geometry" : "partial_geometry";
  return s.unavailable.empty() ? "empty_board" : "no_measured_geometry";
}

}  // namespace

// The status and `applied` are passed in from the job's outcome and not worked out from the
// counts, so a caller must hand over values that belong to this very plan.
json plan_result_object(const footprint::PcbSyncPlan& plan, const std::string& status, std::size_t hierarchy_files,
                        bool applied) {
  // Each change as the revision digests it, so that the changes listed are
  // the ones plan_revision stands for (json orders each record's keys).
  json changes = json::parse(footprint::revision_changes_text(plan.changes));
  json diagnostics = json::array();
  for (const auto& d : plan.diagnostics) diagnostics.push_back(diagnostic_json(d));
  json kept = json::array();
  for (const auto& d : plan.kept_footprints) kept.push_back(diagnostic_json(d));
  json unassigned = json::array();
  for (const auto& u : plan.unassigned_footprints) {
    unassigned.push_back(json{{"reference", u.reference},
                              {"value", u.value},
                              {"lib_id", u.lib_id ? json(*u.lib_id) : json(nullptr)},
                              {"symbol_path", u.symbol_path},
                              {"board_state", u.board_state == footprint::UnassignedBoardState::kept ? "kept" : "absent"}});
  }
  // Stays null when the plan has no staging, which a client can tell apart from staging with an
  // empty `placed` list.
  json staging = nullptr;
  if (plan.staging) {
    json classes = json::array();
    for (const auto& entry : plan.staging->unavailable) classes.push_back(unavailable_item_class_json(entry));
    json placed = json::array();
    // `x` and `y` are where the plan stages the footprint, and `held` is where KiCad reports it. A
    // default json() is null, so `held` is null as long as there is no position read back.
    for (const auto& p : plan.staging->placed)
      placed.push_back(json{{"reference", p.reference},
                            {"x", p.staged.x},
                            {"y", p.staged.y},
                            {"held", p.held ? json{{"x", p.held->x}, {"y", p.held->y}} : json()}});
    staging = json{{"basis", staging_basis(*plan.staging)},
                   {"unavailable_item_classes", std::move(classes)},
                   {"placed", std::move(placed)}};
  }
  // Each count is a planned and applied pair, so a dry run and an apply have the same shape and
  // can be compared key by key.
  json coverage{{"source", "saved_schematic_hierarchy"},
                {"hierarchy_files", hierarchy_files},
                {"transport", "live_kicad_ipc"},
                {"atomicity", "single_kicad_undo_commit"},
                {"footprints_added", count_json(plan.footprints_added)},
                {"footprints_updated", count_json(plan.footprints_updated)},
                {"footprints_replaced", count_json(plan.footprints_replaced)},
                {"footprint_policy", plan.policy == footprint::FootprintPolicy::replace ? "replace" : "keep"},
                {"pads_reassigned", count_json(plan.pads_reassigned)},
                {"board_only_preserved", count_json(plan.board_only_preserved)},
                {"skipped_by_flag", count_json(plan.skipped_by_flag)},
                {"unassigned_footprint", count_json(plan.unassigned_footprint)},
                {"kept_footprint", count_json(plan.kept_footprint)},
                {"conflicts", count_json(plan.conflicts)}};
  // The undo hint appears only when something was applied, since after a dry run Ctrl-Z would
  // reverse some other edit of the user.
  return json{{"status", status},
              {"plan_revision", plan.revision},
              {"coverage", std::move(coverage)},
              {"changes", std::move(changes)},
              {"diagnostics", std::move(diagnostics)},
              {"kept_footprints", std::move(kept)},
              {"unassigned_footprints", std::move(unassigned)},
              {"staging", std::move(staging)},
              {"undo", applied ? json("Ctrl-Z reverses the whole schematic-to-PCB update.") : json(nullptr)}};
}


namespace fs = std::filesystem;

namespace {

// Must match the name the tool is registered under, because the closed-board message shows it to
// the client.
constexpr const char* kToolName = "update_pcb_from_schematic";

// The netlist holds the user's design, so the file is created new and
// readable by this user alone, never opened if the name already exists.
class TemporaryNetlist {
 public:
  // Tries up to 100 random names such as ".tmpa8Kx2Q.net" in the temporary folder and keeps the
  // first one it can create. The object returned owns the file and removes it when destroyed.
  static Result<TemporaryNetlist> create() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Both bounds are included. The array holds 62 characters and a closing NUL, so sizeof is 63
    // and the last usable index is 61; with sizeof - 1 the NUL could end up in a file name.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
    int last = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
      name += ".net";
      fs::path path = platform::temp_dir() / platform::utf8_path(name);
      auto handle = platform::file_system().open(path, platform::OpenMode::create_new,
                                                 fs::perms::owner_read | fs::perms::owner_write);
      if (handle) {
        (void)platform::file_system().close(*handle);
        // The handle is already closed and the empty file stays behind to hold the name, so that
        // kicad-cli can write to it by path.
        return TemporaryNetlist(std::move(path));
      }
      last = handle.error();
      // Only a name already taken is worth another try. A missing folder or a denied permission
      // would fail the same way each time, and `last` keeps that error for the message.
      if (last != EEXIST) break;
    }
    return fail(Error("cannot create a temporary netlist file in " + platform::display_path(platform::temp_dir()))
                    .caused_by(Error(platform::os_error_text(last))));
  }
  // The source is left with an empty path, which its destructor takes as nothing to remove. A
  // plain move of the path does not promise emptiness, and two owners would mean the file is
  // deleted while still in use.
  TemporaryNetlist(TemporaryNetlist&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  // A memberwise assignment would overwrite the path already held, and that file would then stay
  // on disk.
  TemporaryNetlist& operator=(TemporaryNetlist&&) = delete;
  ~TemporaryNetlist() {
    // A destructor has nowhere to report a failed removal, so the result is dropped.
    if (!path_.empty()) (void)platform::file_system().remove_file(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  // Private because the destructor deletes whatever the path names: only create(), which has just
  // made the file, may hand one over.
  explicit TemporaryNetlist(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Every refusal before or instead of a plan, as the conflict it answers.
CallToolResult preflight_conflict_result(std::string message) {
  // The seven counts listed below are written as zeros so that a client reading them need not
  // treat a conflict without a plan as a special case. `conflicts` is planned 1 to match the
  // single diagnostic.
  const json none{{"planned", 0}, {"applied", 0}};
  json coverage{{"transport", "live_kicad_ipc"}, {"conflicts", json{{"planned", 1}, {"applied", 0}}}};
  for (const char* key : {"footprints_added", "footprints_updated", "pads_reassigned", "board_only_preserved",
                          "skipped_by_flag", "unassigned_footprint", "kept_footprint"})
    coverage[key] = none;
  json out{{"status", "conflict"},
           {"coverage", std::move(coverage)},
           {"diagnostics",
            json::array({diagnostic_json(footprint::new_sync_diagnostic("preflight_conflict", std::move(message)))})}};
  // The JSON travels as the text of a refusal, so the call still counts as refused while the
  // client can parse the same status, coverage and diagnostics keys as in a plan.
  return refusal_answer(*refusal_of(refuse_text(compact(out))));
}

// The plan as the answer lists it.
CallToolResult sync_answer(const footprint::PcbSyncOutcome& outcome, std::size_t hierarchy_files) {
  return json_text_result(plan_result_object(outcome.plan, outcome.status, hierarchy_files, outcome.applied));
}

// A refusal reaches the client as a conflict, except an uncertain outcome,
// which must stay recognisable for what it is: retrying could apply twice.
CallToolResult as_conflict(CallToolResult refusal) {
  // The kind is read before anything is rewrapped, because the new conflict answer carries only
  // the text and the kind would be lost.
  const auto kind = error_kind_of_result(refusal);
  if (kind && (*kind == "ipc_outcome_unknown" || *kind == "ipc_batch_recovered")) return refusal;
  // A refusal may have no text item, and the fixed sentence then keeps the diagnostic's message
  // from being empty.
  const std::string* text = refusal.first_text();
  return preflight_conflict_result(text != nullptr ? *text : std::string("KiCad refused the sync request"));
}

}  // namespace

// Takes kicad-cli and the board context as parameters, so it can run without a ServerContext.
// Everything that can fail on the saved files comes before the live attempt, so a bad schematic is
// answered without KiCad being asked for anything.
ToolAnswer update_pcb_from_schematic_with(const UpdatePcbRequest& request, std::string_view kicad_cli,
                                          const LiveBoardContext& context) {
  const std::string& schematic = request.schematic;
  const std::string& board = request.board;
  footprint::PcbSyncJobInput input;
  input.dry_run = request.dry_run;
  input.expected_plan_revision = request.expected_plan_revision;
  input.policy = request.policy;
  // Checked ahead of the preflight so that a mistyped path is answered as file_not_found with that
  // path, and not as a sync conflict.
  for (const std::string* path : {&schematic, &board})
    if (!platform::file_system().path_info(platform::utf8_path(*path)))
      return tool_error_result(ToolError::file_not_found(*path), *path + " does not exist");

  // The sheets the preflight parses serve the export's input check and the
  // flags read after it: no sheet is parsed twice.
  schematic::ParsedSchematicFiles parsed;
  // Fills `parsed` as it walks the hierarchy, and the steps below take their trees from there.
  auto files = footprint::load_sync_schematic_hierarchy(platform::utf8_path(schematic), &parsed);
  if (!files) return preflight_conflict_result("saved schematic preflight failed: " + files.error().describe(": "));
  // Lives until this function returns, which covers both the export and the read below, and the
  // file is removed on each early return as well.
  TOLVANE_ASSIGN_OR_RETURN(auto temporary, TemporaryNetlist::create());
  cli::SheetFileNames sheets;
  for (const auto& [file, tree] : parsed.trees) sheets.add(file, tree);
  if (!files->empty()) {
    // The export reaches the root by the path as given, not by its canonical form.
    if (const sexp::SexpTree* root = parsed.find(files->front())) sheets.add(platform::utf8_path(schematic), *root);
  }
  // In spite of its name this call runs the export: the netlist is read from temporary.path()
  // straight afterwards.
  if (auto exported = cli::netlist_export_args(kicad_cli, platform::utf8_path(schematic), temporary.path(),
                                               "kicadsexpr", &sheets);
      !exported)
    return preflight_conflict_result("KiCad netlist export failed: " + exported.error().describe(": "));
  auto text = sexp::read_file_string(temporary.path());
  if (!text) return preflight_conflict_result("KiCad netlist export could not be read: " + text.error().describe(": "));
  auto netlist = footprint::parse_sync_netlist(*text);
  if (!netlist) return preflight_conflict_result("netlist preflight failed: " + netlist.error().describe(": "));
  // Has to run before the netlist is moved into `input` below. Only the failure is handled here.
  if (auto flags = footprint::read_schematic_symbol_instances(*files, *netlist, &parsed); !flags)
    return preflight_conflict_result("schematic flag preflight failed: " + flags.error().describe(": "));

  input.board = platform::utf8_path(board);
  // The text and the netlist parsed from it go to the job together, so they describe the same
  // export. `text` and `netlist` are moved from after these lines and must not be read again.
  input.netlist_text = std::move(*text);
  input.netlist = std::move(*netlist);
  input.hierarchy_files = files->size();
  const fs::path board_path = platform::utf8_path(board);
  // The job captures `input` by reference, so it must be complete before this call.
  auto attempt = attempt_live_board_for<footprint::PcbSyncOutcome>(
      context, board_path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return footprint::pcb_sync_job(client, document, input);
      });
  const std::string label = input.dry_run ? "PCB sync dry run" : "PCB sync apply";
  BoardWriteDecision decision = admit_closed_board_edit(context, board_path, label, attempt.outcome);
  switch (decision.kind) {
    // The plan is read from attempt.data in this case alone; the other cases answer from what the
    // decision carries.
    case BoardWriteDecision::Kind::Live: return sync_answer(*attempt.data, input.hierarchy_files);
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    // Other tools may edit the file when no KiCad has the board open, but here that outcome
    // becomes a conflict telling the user to open the board.
    case BoardWriteDecision::Kind::ClosedBoard:
      return preflight_conflict_result(ipc_reachability_phrase(*decision.authority) + " " + kToolName +
                                       " is live-IPC-only and never edits the board file directly. Open the "
                                       "requested board in KiCad and retry.");
    case BoardWriteDecision::Kind::Refused: break;
  }
  // Reached only through Refused, since the other cases return. An unknown outcome passes through
  // as_conflict unchanged.
  return as_conflict(refusal_answer(*refusal_of(*decision.refusal)));
}

Result<UpdatePcbRequest> read_update_pcb(const json& args) {
  UpdatePcbRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  // True unless the caller says otherwise, so a call that leaves it out cannot change the board.
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", true, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.expected_plan_revision, optional_text_arg(args, "expected_plan_revision"));
  // An absent value and "keep" both leave the request's initial policy alone. The comparison is
  // with JSON strings, so null, true or "Replace" is refused and not taken for the default.
  if (auto p = args.find("differing_footprints"); p != args.end()) {
    if (*p == "replace") {
      request.policy = footprint::FootprintPolicy::replace;
    } else if (*p != "keep") {
      return std::unexpected(
          refuse(ToolError::invalid_argument("differing_footprints", "expected \"keep\" or \"replace\", got " + compact(*p)),
                 "differing_footprints must be \"keep\" or \"replace\"."));
    }
  }
  // Settled before any file is read. A revision sent along with a dry run is accepted and passed
  // on to the job.
  if (!request.dry_run && !request.expected_plan_revision)
    return std::unexpected(refuse(ToolError::invalid_argument("expected_plan_revision", "required when dry_run is false"),
                                  "Apply requires the plan revision returned by a current dry run."));
  return request;
}

ToolAnswer update_pcb_from_schematic(const UpdatePcbRequest& request, const ServerContext& ctx) {
  return update_pcb_from_schematic_with(request, ctx.options.kicad_cli, live_board_context(ctx));
}

}  // namespace tolvane::core::sch_export
