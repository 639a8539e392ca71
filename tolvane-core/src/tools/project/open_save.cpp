// open_project reports whether the running KiCad can be reached and which
// boards it has open; every reachability problem is part of a successful
// answer, since "KiCad is not there" is information, not an error of the
// call. save_project asks KiCad to save the one board it has open.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/kicad/legacy_design.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;
namespace {

// The message is built before reason is moved into the structured error; the other way round it
// would read a moved-from string.
Error bad_path(std::string reason) {
  std::string message = "Argument 'path' " + reason;
  return refuse(ToolError::invalid_argument("path", std::move(reason)), std::move(message));
}

// The extension of the last component; a name whose only dot leads it has none.
std::string extension_of(const std::string& path) {
  // "amp.KICAD_PRO" gives "kicad_pro", without the dot and in lower case; "amp", "amp." and
  // ".kicad_pro" all give an empty string, which read_open_project then refuses.
  std::string name = platform::path_bytes(platform::utf8_path(path).filename());
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

// The ping outcome decides first; requested and bound count only when KiCad answered, and bound
// only when a board was asked for.
std::string reachability_message(const ipc::IpcPingOutcome& ping, bool requested, bool bound) {
  using Kind = ipc::IpcPingOutcome::Kind;
  if (ping.kind == Kind::reachable) {
    if (!requested) return "KiCad IPC is available; open PCB documents are listed in open_boards.";
    return bound ? "The requested board is open in KiCad." : "KiCad IPC is available, but the requested board is not open.";
  }
  // Handled before the transport classes, because a request that may have arrived must not be
  // answered with the advice to start KiCad.
  if (ping.kind == Kind::request_failed)
    return "The KiCad IPC request did not complete and may have reached the endpoint; a KiCad status in "
           "ipc_failure proves receipt, and KiCad may still be starting.";
  switch (ping.transport_class) {
    case ipc::IpcTransportClass::access_denied:
      return "The KiCad IPC endpoint refused this account, likely a different account or a restrictive ACL; run "
             "Tolvane as the same operating-system user as KiCad. See ipc_failure.";
    case ipc::IpcTransportClass::handshake_failed:
      return "A listener at the KiCad IPC address did not complete NNG's handshake, so it is probably not KiCad; "
             "see ipc_failure.";
    default:
      return "KiCad IPC is not reachable. Start KiCad and enable the IPC API, or work in file-only mode.";
  }
}

// The path is optional: a missing or null one leaves the request empty, and open_project then
// reports only on KiCad itself. A path of another type is refused, not ignored.
Result<OpenProjectRequest> read_open_project(const json& args) {
  OpenProjectRequest request;
  if (auto it = args.find("path"); it != args.end() && !it->is_null()) {
    // Trimming serves this test only, so a path of blanks counts as empty while an accepted path
    // is kept exactly as given.
    if (!it->is_string() || text::trim_unicode(it->get_ref<const std::string&>()).empty())
      return std::unexpected(bad_path("must be a non-empty .kicad_pro or .kicad_pcb path"));
    request.path = it->get<std::string>();
    std::string ext = extension_of(*request.path);
    // Both accepted forms lead to a board path: "amp.kicad_pro" becomes "amp.kicad_pcb", and a
    // board path is taken as it stands. Whether the file exists is not checked here.
    if (ext == "kicad_pro") request.board = platform::utf8_path(*request.path).replace_extension(".kicad_pcb");
    else if (ext == "kicad_pcb") request.board = platform::utf8_path(*request.path);
    else {
      // A KiCad 5 project is told as such, as every tool that takes one tells it.
      TOLVANE_TRY(legacy_project_refused("path", platform::utf8_path(*request.path)));
      return std::unexpected(bad_path("must end in .kicad_pro or .kicad_pcb"));
    }
  }
  return request;
}

Result<SaveProjectRequest> read_save_project(const json&) { return SaveProjectRequest{}; }

// Two independent jobs: asking KiCad what it has open, then finishing interrupted transactions in
// the project's folder. The second runs even when KiCad can't be reached.
ToolAnswer open_project(const OpenProjectRequest& request, const ServerContext& ctx) {
  const std::optional<std::string>& requested_path = request.path;
  const std::optional<fs::path>& requested_board = request.board;

  ipc::IpcClient client = ipc::client_from_env(ctx.options.ipc_address);
  ipc::IpcPingOutcome ping = ipc::ping(client);
  const bool reachable = ping.kind == ipc::IpcPingOutcome::Kind::reachable;

  json open_boards = json::array();
  json open_boards_error = nullptr;
  // Has three states: null when no board was asked for or KiCad was not reachable, true when the
  // board was bound, and false when binding failed, with the reason in requested_check_error.
  json requested_open = nullptr;
  json requested_check_error = nullptr;
  bool bound = false;
  if (reachable) {
    // A failed listing does not stop the check of the requested board. It leaves open_boards empty
    // with a count of 0, so open_boards_error is what tells it from KiCad having no board open.
    if (auto boards = ipc::list_open_documents(client)) {
      for (const auto& b : *boards) open_boards.push_back(path_text(b));
    } else {
      open_boards_error = boards.error().describe();
    }
    if (requested_board) {
      if (auto doc = ipc::bind_live_board(client, *requested_board)) {
        bound = true;
        // Remembered only once the bind has succeeded, so a board KiCad did not confirm is never
        // recorded from here.
        remember_live_board(*requested_board);
      } else {
        requested_check_error = doc.error().describe();
      }
      requested_open = bound;
    }
  }

  json failure = nullptr;
  // The failure record is carried over through its JSON text; it stays null when the ping
  // succeeded.
  if (!reachable) failure = json::parse(ipc::ipc_failure_kind(ping).dump());
  // The entries of a braced list are evaluated in order, so open_board_count must stay ahead of
  // the entry that moves open_boards away; behind it, the count would come from a moved-from
  // array.
  json result = {
      {"ipc_address", client.socket_address()},
      {"ipc_available", reachable},
      {"ipc_failure", std::move(failure)},
      {"kicad_ui_running", reachable},
      {"message", reachability_message(ping, requested_board.has_value(), bound)},
      {"open_board_count", open_boards.size()},
      {"open_boards", std::move(open_boards)},
      {"open_boards_error", std::move(open_boards_error)},
      {"requested_board", requested_board ? json(path_text(*requested_board)) : json(nullptr)},
      {"requested_check_error", std::move(requested_check_error)},
      {"requested_open", std::move(requested_open)},
      {"requested_path", requested_path ? json(*requested_path) : json(nullptr)},
  };
  // Opening a project finishes a multi-file change that a killed server left
  // in its folder, before any tool can write a file the journal covers.
  fs::path folder = requested_path ? platform::utf8_path(*requested_path).parent_path() : fs::path();
  // A bare "amp.kicad_pro" has an empty parent path, which stands for the current directory.
  if (requested_path && folder.empty()) folder = ".";
  // A folder that does not exist is skipped without a word, since it can hold no journal.
  if (requested_path && platform::is_directory(folder)) {
    // The result is only added to the answer: recovered_transactions appears when at least one
    // change was finished, transaction_recovery_error when recovery failed, and neither when
    // nothing was pending. The call itself succeeds in all three cases.
    if (auto recovered = sexp::recover_pending_transactions(folder)) {
      if (!recovered->empty()) {
        json ids = json::array();
        for (const auto& r : *recovered) ids.push_back(r.id);
        result["recovered_transactions"] = std::move(ids);
      }
    } else {
      result["transaction_recovery_error"] =
          recovered.error().message() + "; every file is whole. Run `tolvane transaction status " +
          path_text(folder) + "` to see the journal's files.";
    }
  }
  return json_text_result(result);
}

// Takes no path, so what gets saved is the board KiCad holds. A failed save returns from
// TOLVANE_TRY, and the success text is reached only after KiCad has accepted the request.
ToolAnswer save_project(const SaveProjectRequest&, const ServerContext& ctx) {
  ipc::IpcClient client = ipc::client_from_env(ctx.options.ipc_address);
  TOLVANE_TRY(ipc::save_document(client));
  return text_result("Board saved successfully.");
}

}  // namespace tolvane::core::project
