// export_specctra_dsn: the board open in KiCad to a new Specctra DSN and the
// routing manifest that binds it to the revision it was built from. The
// built-in exporter always runs first; KiCad's own exporter, through the
// native bridge, only replaces its DSN once it is proven equal and the board
// is proven unchanged since. Nothing is written before every check passed,
// and no existing file is ever replaced.
#include <exception>
#include <optional>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/routing/dsn/dsn_validation.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/routing/bridge/native_bridge.hpp"
#include "tolvane_core/routing/freerouting/bridge_check.hpp"
#include "tolvane_core/routing/freerouting/jar_search.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/cli/export_frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace tolvane::core::pcb_export {

namespace fs = std::filesystem;

namespace {

// Turns one request into a DSN file and its manifest in a fixed sequence. read_specctra_dsn
// settles defaults and names; export_specctra_dsn_with then turns away taken outputs, custom rules
// and unusable width settings before it captures the live board together with a revision text.
// That text anchors the later steps: try_native_bridge captures the board again and compares with
// it before the DSN in ChosenExport may be swapped. Whatever ChosenExport holds at the end is what
// write_specctra_outputs puts on disk and what the JSON answer reports.
constexpr const char* kMethodBuiltIn = "kicad_ipc_snapshot";
// Reported as "method" only after check_native_dsn has accepted the bridge's DSN; a fallback keeps
// the built-in name even though the bridge was tried.
constexpr const char* kMethodNative = "kicad10_native_actionplugin";

// The extension after the file name's last dot; a name whose only dot leads
// (".kicad_pcb") has none.
bool has_extension(const fs::path& path, std::string_view wanted) {
  // The extension comes with its dot: "job.DSN" gives ".DSN", which is cut and lowered to "dsn".
  // So wanted must be passed in lower case and without a dot.
  const std::string ext = platform::path_bytes(path.extension());
  // A name ending in a dot gives just ".", and one without an extension gives nothing; both stop
  // here, which also keeps substr(1) in range.
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return false;
  return text::ascii_lower(std::string_view(ext).substr(1)) == wanted;
}

// The OS text is attached as a cause, not joined to the context, so describe can print both.
Error os_failure(std::string context, int error) {
  return Error(std::move(context)).caused_by(Error(platform::os_error_text(error)));
}

// Gives back a finished answer that reports a tool error, not the error branch of ToolAnswer. The
// reason goes into the structured error, the message into the text.
CallToolResult refused(std::string reason, std::string message) {
  return tool_error_result(ToolError::handler_error(std::move(reason)), std::move(message));
}

// Failures come in two layers when the job itself returns a Result: the outer one holds an
// exception thrown while running it, the inner one the job's own error. Callers have to test both,
// as with again and *again below.
template <typename Job>
auto run_job(Job&& job) -> Result<std::invoke_result_t<Job>> {
  try {
    return ipc::run_blocking_job(std::forward<Job>(job));
  } catch (const std::exception& e) {
    return fail(std::string("Thread error: ") + e.what());
  }
}

// A failed IPC job as one text (every cause), after the warning that names
// the address when KiCad could not be reached at all.
std::string ipc_failure_text(std::string_view ipc_address, const Error& error) {
  warn_ipc_unreachable(ipc_address, error);
  return error.describe(": ");
}

// Builds its own client from the address, inside the job, so no client is shared with the later
// revision capture.
Result<routing::CapturedRoutingExport> capture_routing_export(const fs::path& board,
                                                              routing::BoardMinTrackWidth min_width,
                                                              const std::string& ipc_address) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(ipc_address));
  return routing::capture_live_routing_export_with_revision(client, board, std::move(min_width));
}

// Fetches only the revision text, for comparison with the one the full capture returned. The
// client is bound to this board first, and a failed binding returns before any snapshot is
// requested.
Result<std::string> capture_board_revision(const fs::path& board, const std::string& ipc_address) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(ipc_address));
  TOLVANE_ASSIGN_OR_RETURN(auto bound, bind_board_at_its_kicad(client, ipc_address, board));
  return ipc::capture_board_snapshot(client, bound);
}

// Starts as the built-in export. The pid and protocol version stay empty unless the native DSN is
// taken, while diagnostics can be filled even when the built-in DSN is kept.
struct ChosenExport {
  routing::RoutingExport exported;
  std::string method = kMethodBuiltIn;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> protocol_version;
  std::vector<std::string> diagnostics;
};

// An empty value becomes JSON null, so the key is present in the answer whichever exporter was
// used.
json optional_number(const std::optional<std::uint32_t>& value) { return value ? json(*value) : json(); }

}  // namespace

// Appends instead of replacing the extension: "job.dsn" gives "job.dsn.tolvane.json", which cannot
// equal the output name.
std::string default_manifest_path(std::string_view output) { return std::string(output) + ".tolvane.json"; }

// The constant is tested first, so freerouting_bridge_ready is not called when the constant is
// false.
json specctra_export_capabilities() {
  return json{{"dsn_export_available", true},
              {"ses_import_available", kSesImportAvailable},
              {"freerouting_bridge_available", kFreeroutingBridgeAvailable && routing::freerouting_bridge_ready()},
              {"source_revision_bound", true},
              {"supported_profile", "two_layer_front_side_circle_rect_no_existing_routing_or_zones"}};
}

// Makes both folders before writing either file, so a manifest folder that cannot be created fails
// the call while no DSN exists yet.
Status write_specctra_outputs(const fs::path& output, std::string_view dsn_text, const fs::path& manifest,
                              std::string_view manifest_text) {
  auto& files = platform::file_system();
  for (const auto& [target, label] : {std::pair{&output, "create DSN output directory "},
                                      std::pair{&manifest, "create manifest output directory "}}) {
    const fs::path parent = target->parent_path();
    // A bare name such as "job.dsn" has no parent, so there is no folder to create.
    if (parent.empty()) continue;
    if (auto made = files.create_directories(parent); !made)
      return fail(os_failure(label + sexp::display_path(parent), made.error()));
  }
  if (auto written = sexp::write_document_via_tempfile(output, dsn_text); !written)
    return fail(Error("create DSN " + sexp::display_path(output)).caused_by(std::move(written).error()));
  // Written second, so a manifest made by this call implies that its DSN was written before it.
  auto written = sexp::write_document_via_tempfile(manifest, manifest_text);
  if (written) return ok();
  // The DSN is this call's own (the write above never replaces a file), so a
  // DSN without its manifest is taken back rather than left to be routed.
  if (auto removed = files.remove_file(output); !removed)
    return fail("create manifest " + sexp::display_path(manifest) + " failed and cleanup of newly-created DSN " +
                sexp::display_path(output) + " also failed: " + platform::os_error_text(removed.error()));
  // Reached only once the DSN has been removed again, so the manifest's error is the whole story.
  return fail(Error("create manifest " + sexp::display_path(manifest)).caused_by(std::move(written).error()));
}

// Judges the arguments by their text alone; whether the outputs are taken or the board resolves is
// tested in export_specctra_dsn_with.
Result<SpecctraDsnRequest> read_specctra_dsn(const json& args) {
  SpecctraDsnRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto manifest, optional_text_arg(args, "manifest_output_path"));
  TOLVANE_ASSIGN_OR_RETURN(const auto mode, optional_text_arg(args, "native_bridge_mode"));
  r.manifest_output_path = manifest.value_or(default_manifest_path(r.output));
  r.native_bridge_mode = mode.value_or("disable");
  const fs::path output = platform::utf8_path(r.output);
  if (!has_extension(platform::utf8_path(r.board), "kicad_pcb"))
    return std::unexpected(refuse_argument("board", "must have the .kicad_pcb extension"));
  if (!has_extension(output, "dsn")) return std::unexpected(refuse_argument("output", "must have the .dsn extension"));
  // With equal names the later test for taken paths could pass, since neither file exists yet, and
  // the clash would show only when the manifest is written over the fresh DSN.
  if (platform::utf8_path(r.manifest_output_path) == output)
    return std::unexpected(refuse_argument("manifest_output_path", "must not name the DSN output path"));
  // Matched exactly, case included. Later code compares only with "disable" and "require", so an
  // unknown mode that got past here would act like "prefer".
  const std::string& m = r.native_bridge_mode;
  if (m != "prefer" && m != "require" && m != "disable")
    return std::unexpected(refuse_argument("native_bridge_mode", "must be 'prefer', 'require', or 'disable'"));
  return r;
}

ToolAnswer export_specctra_dsn(const SpecctraDsnRequest& request, const ServerContext& ctx) {
  return export_specctra_dsn_with(request, ctx, routing::BridgeTimeouts{});
}

namespace {

// The DSN of KiCad's own exporter, through the native bridge, where the mode
// asks for it: taken when the board held still meanwhile and the DSN proves
// to carry what the built-in export does, the bridge's notes kept either way.
// An answer ends the call.
std::optional<ToolAnswer> try_native_bridge(const fs::path& board, const std::string& board_text,
                                            const std::string& mode, const std::string& revision,
                                            const std::string& ipc_address, routing::BridgeTimeouts bridge_timeouts,
                                            ChosenExport& chosen) {
  routing::NativeBridgeResult native = routing::export_via_native_bridge(board, bridge_timeouts);
  chosen.diagnostics = std::move(native.notes);
  // In "prefer" mode a missing DSN falls through to the end, and the built-in export stays chosen.
  if (!native.dsn && mode == "require") {
    return error_text_result("KiCad 10 native Specctra bridge was required but unavailable: " +
                             text::joined(chosen.diagnostics, "; "));
  }
  if (native.dsn) {
    // Captured after the bridge has returned, so the comparison spans the whole time since the
    // first capture, the native export included.
    auto again = run_job([&] { return capture_board_revision(board, ipc_address); });
    if (!again) return ToolAnswer(std::unexpected(std::move(again).error()));
    if (!*again) {
      const std::string text = ipc_failure_text(ipc_address, again->error());
      return refused(text, "Specctra export refused after native bridge call: " + text);
    }
    // This ends the call in "prefer" mode too: the built-in export came from the same earlier
    // revision, so falling back to it would write an outdated board.
    if (**again != revision)
      return tool_error_result(ToolError::conflict({board_text}),
                               "KiCad board changed during native Specctra export; retry from a stable editor "
                               "revision");
    auto checked = routing::check_native_dsn(chosen.exported, native.dsn->text);
    if (checked) {
      // The whole export is replaced, not just its DSN text, so the manifest and the counts
      // reported later come from the same object as the DSN.
      chosen.exported = std::move(*checked);
      chosen.method = kMethodNative;
      chosen.pid = native.dsn->pid;
      chosen.protocol_version = native.dsn->protocol_version;
    } else if (mode == "require") {
      return error_text_result("KiCad native Specctra export was required but its semantic validation failed: " +
                               checked.error().describe(": "));
    } else {
      chosen.diagnostics.push_back(
          "KiCad's native DSN failed semantic validation, so the built-in exporter's DSN was written instead: " +
          checked.error().describe(": "));
    }
  }
  // No answer means the caller goes on to write whatever chosen now holds, native or built-in.
  return std::nullopt;
}

}  // namespace

// Local checks come first, then the IPC capture, the optional bridge and last the writes, so a
// refusal at any earlier stage leaves no output behind.
ToolAnswer export_specctra_dsn_with(const SpecctraDsnRequest& request, const ServerContext& ctx,
                                    routing::BridgeTimeouts bridge_timeouts) {
  const std::string& board_arg = request.board;
  const std::string& output_arg = request.output;
  const std::string& manifest_arg = request.manifest_output_path;
  const std::string& mode = request.native_bridge_mode;
  const fs::path output = platform::utf8_path(output_arg);
  const fs::path manifest = platform::utf8_path(manifest_arg);

  auto& files = platform::file_system();
  // An entry of any kind counts, a dangling link too: none is ever replaced.
  std::vector<std::string> taken;
  for (const fs::path* p : {&output, &manifest})
    if (files.link_info(*p)) taken.push_back(sexp::display_path(*p));
  // Both paths are looked at before answering, so one conflict names both when both are taken.
  if (!taken.empty()) {
    std::string joined = text::joined(taken, ", ");
    return tool_error_result(ToolError::conflict(taken),
                             "Specctra export is non-destructive; remove or choose new output paths: " + joined);
  }

  // From here on the resolved path is used for the rules file, the project settings, the IPC
  // capture and the "board" reported.
  auto resolved = files.canonical(platform::utf8_path(board_arg));
  if (!resolved) return fail(os_failure("resolve board " + board_arg, resolved.error()));
  const fs::path board = *resolved;
  const std::string board_text = sexp::display_path(board);

  // "main.kicad_pcb" leads to "main.kicad_dru" in the same folder. Its presence alone refuses the
  // export; the rules are not read.
  fs::path rules = board;
  rules.replace_extension("kicad_dru");
  if (files.path_info(rules)) {
    const std::string shown = sexp::display_path(rules);
    return refused("custom DRC rules are outside the first supported routing profile: " + shown,
                   "Specctra export refused: custom DRC rules are outside the first supported routing profile (" +
                       shown + ")");
  }
  auto min_width = routing::read_project_min_track_width(board);
  if (!min_width)
    return refused(min_width.error().message(), "Specctra export refused: " + min_width.error().message());

  const std::string ipc_address = ctx.options.ipc_address;
  TOLVANE_ASSIGN_OR_RETURN(auto captured, run_job([&] { return capture_routing_export(board, *min_width, ipc_address); }));
  // The macro above has dealt with a job that threw; this is the capture's own failure, answered
  // as a refusal.
  if (!captured) {
    const std::string text = ipc_failure_text(ipc_address, captured.error());
    return refused(text, "Specctra export refused: " + text);
  }
  ChosenExport chosen{std::move(captured->exported)};
  const std::string revision = std::move(captured->board_revision_text);

  // In "disable" mode the bridge is not called, so the diagnostics stay empty and the pid and
  // protocol version are reported as null.
  if (mode != "disable")
    if (auto answer = try_native_bridge(board, board_text, mode, revision, ipc_address, bridge_timeouts, chosen))
      return std::move(*answer);

  TOLVANE_TRY([&]() -> Status {
    try {
      // CallFolders::current() is evaluated while the lambda is built, before the job runs, and is
      // lent inside the job for as long as the write lasts.
      return ipc::run_blocking_job([&, folders = sexp::CallFolders::current()] {
        sexp::CallFolders::Lend lend(folders);
        return write_specctra_outputs(output, chosen.exported.dsn_text, manifest, chosen.exported.manifest_json);
      });
    } catch (const std::exception& e) {
      return fail(std::string("Specctra output writer panicked: ") + e.what());
    }
  }());

  const routing::RoutingExport& done = chosen.exported;
  // Built only after both files were written. The output and manifest paths are echoed as
  // requested or defaulted, while the board is shown resolved.
  return text_result(json{{"success", true},
                          {"method", chosen.method},
                          {"native_bridge_mode", mode},
                          {"native_bridge_pid", optional_number(chosen.pid)},
                          {"native_bridge_protocol_version", optional_number(chosen.protocol_version)},
                          {"native_bridge_diagnostics", chosen.diagnostics},
                          {"board", board_text},
                          {"output", output_arg},
                          {"manifest_output_path", manifest_arg},
                          {"source_sha256", done.source_sha256},
                          {"component_count", done.component_count},
                          {"pad_count", done.pad_count},
                          {"net_count", done.net_count},
                          {"routing_class_count", done.class_count},
                          {"capabilities", specctra_export_capabilities()}}
                         .dump());
}

}  // namespace tolvane::core::pcb_export
