// The live board snapshot of a JLCPCB assembly package and the temporary
// board every kicad-cli run of that package reads.
#include "tools/manufacturing/jlcpcb_snapshot.hpp"

#include <cerrno>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::core::manufacturing {

namespace fs = std::filesystem;

// Captures the board open in KiCad over IPC, turns a failed capture into the error the tool
// returns, and writes a captured text out as a board file. The capture binds the requested board,
// notes it in the session, and then takes text and midpoints from one read, so the two belong
// together. Its result is a variant: the refusal builder handles the two failing alternatives,
// while the text of the good one goes on to be written to disk. The session must not be null once
// the binding has succeeded.
JlcpcbSnapshotOutcome capture_jlcpcb_snapshot(std::string board, std::string ipc_address, BoardSession* session) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(ipc_address));
  auto bound = bind_board_at_its_kicad(client, ipc_address, platform::utf8_path(board));
  if (!bound) {
    if (endpoint_refusal_status(bound.error()))
      return {JlcpcbSnapshotOutcome::MidpointsUnavailable{bound.error().describe(": ")}};
    warn_ipc_unreachable(ipc_address, bound.error());
    return {ipc::classify_ipc_error(std::move(bound).error())};
  }
  session->remember_live_board(platform::utf8_path(board));
  auto read = board::read_jlcpcb_midpoints(client, *bound);
  if (!read) {
    warn_ipc_unreachable(ipc_address, read.error());
    return {ipc::classify_ipc_error(std::move(read).error())};
  }
  return {JlcpcbLiveSnapshot{std::move(read->board_text), std::move(read->midpoints)}};
}

Error jlcpcb_snapshot_refusal(const JlcpcbSnapshotOutcome& failed) {
  constexpr std::string_view kPrefix =
      "JLCPCB assembly requires native midpoint geometry from the exact board open in KiCad with IPC enabled; no "
      "package was exported. ";
  // An unavailable outcome fills in only the text and keeps the kind Other, so it ends at the
  // handler error below; a classified failure replaces the whole value.
  ipc::IpcFailureClass failure{ipc::IpcFailureClass::Kind::Other, "", std::nullopt};
  if (const auto* unavailable = std::get_if<JlcpcbSnapshotOutcome::MidpointsUnavailable>(&failed.value))
    failure.text = unavailable->message;
  else if (const auto* classified = std::get_if<ipc::IpcFailureClass>(&failed.value))
    failure = *classified;
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return board_target_refusal(*failure.binding);
  std::string message = std::string(kPrefix) + failure.text;
  if (failure.kind == ipc::IpcFailureClass::Kind::Unreachable)
    return refuse(ToolError::editor_unavailable("pcbnew", failure.text), std::move(message));
  return refuse(ToolError::handler_error("native_midpoint_unavailable: " + failure.text), std::move(message));
}

Result<MaterialisedBoard> materialise_snapshot_board(const fs::path& board, std::string_view board_text) {
  TOLVANE_ASSIGN_OR_RETURN(auto folder, cli::create_unique_dir(platform::temp_dir(), ".tmp"));
  if (board.filename().empty()) return fail("board missing filename");
  MaterialisedBoard out{std::move(folder), {}};
  out.board = out.folder.path() / board.filename();
  TOLVANE_TRY(sexp::create_file_with_tempfile(out.board, board_text));
  fs::path project = board;
  project.replace_extension("kicad_pro");
  auto info = platform::file_system().path_info(project);
  // Only ENOENT and ENOTDIR mean that the board has no project file. Another error, such as
  // EACCES, ends the call, since going on would drop the project's settings unnoticed.
  if (!info && info.error() != ENOENT && info.error() != ENOTDIR)
    return fail(Error("inspect project file " + platform::display_path(project))
                    .caused_by(Error(platform::os_error_text(info.error()))));
  if (info) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_bytes(project));
    // The copy takes its stem from the temporary board: amp.kicad_pcb gets amp.kicad_pro beside
    // it, the name under which KiCad looks for a board's project.
    fs::path copy = out.board;
    copy.replace_extension("kicad_pro");
    TOLVANE_TRY(sexp::create_file_with_tempfile(copy, text));
  }
  return out;
}

}  // namespace tolvane::core::manufacturing
