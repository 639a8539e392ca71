// The live stackup read: the exact board bound at its KiCad, remembered as
// seen live, and its stackup asked for.
#include "tolvane_core/board/stackup.hpp"

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::board {

StackupReadOutcome stackup_read_job(std::string ipc_address, std::string board, BoardSession* session) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(ipc_address));
  const std::filesystem::path path = platform::utf8_path(board);
  auto bound = bind_board_at_its_kicad(client, ipc_address, path);
  if (!bound) {
    if (endpoint_refusal_status(bound.error()) != nullptr)
      return {StackupReadOutcome::NotServed{bound.error().describe(": ")}};
    warn_ipc_unreachable(ipc_address, bound.error());
    return {ipc::classify_ipc_error(std::move(bound).error())};
  }
  session->remember_live_board(path);
  auto stackup = ipc::read_board_stackup_record(client, *bound);
  if (!stackup) return {StackupReadOutcome::ReadFailed{stackup.error().describe(": ")}};
  return {StackupReadOutcome::Read{std::move(*stackup)}};
}

}  // namespace tolvane::core::board
