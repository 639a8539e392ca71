// The synchronisation of a DRC run with the board open in KiCad: kicad-cli
// checks a file, so the open board is saved through KiCad and the saved file
// is proven to hold the live document before anything is checked.
#include <chrono>

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tolvane_core/board/drc.hpp"

namespace tolvane::core::board {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(60);

// The saved text when the saved board equals the live one.
Result<std::string> save_and_prove(const ipc::IpcClient& client, const fs::path& board, bool refill_zones) {
  if (refill_zones) {
    TOLVANE_TRY(ipc::refill_zones_request(client));
    TOLVANE_TRY(ipc::wait_for_board_ready(client, kReadyLimit));
  }
  TOLVANE_TRY(ipc::save_document(client));
  TOLVANE_TRY(ipc::wait_for_board_ready(client, kReadyLimit));
  TOLVANE_ASSIGN_OR_RETURN(auto live, ipc::snapshot_bound_board(client));
  TOLVANE_ASSIGN_OR_RETURN(auto saved, cli::read_utf8_file(board));
  TOLVANE_ASSIGN_OR_RETURN(auto live_tree, sexp::sexp_parse(live));
  TOLVANE_ASSIGN_OR_RETURN(auto saved_tree, sexp::parse_board_text(saved, board));
  if (!same_board_tree(live_tree.root(), saved_tree.root()))
    return fail("saved PCB does not match the observed live document");
  return saved;
}

}  // namespace

Result<std::string> sync_drc_source(fs::path board, bool refill_zones, std::string ipc_address,
                                    BoardSession* session) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(ipc_address));
  auto bound = bind_board_at_its_kicad(client, ipc_address, board);
  if (!bound) {
    if (endpoint_refusal_status(bound.error()))
      return std::unexpected(
          drc_board_sync_refused({ipc::IpcFailureClass::Kind::Other, bound.error().describe(": "), std::nullopt}));
    warn_ipc_unreachable(ipc_address, bound.error());
    return std::unexpected(drc_board_sync_refused(ipc::classify_ipc_error(std::move(bound).error())));
  }
  session->remember_live_board(board);
  auto saved = save_and_prove(client, board, refill_zones);
  if (!saved)
    return std::unexpected(drc_unverified_error(platform::path_bytes(board), "synchronize_drc_source",
                                                saved.error().message()));
  return std::move(*saved);
}

}  // namespace tolvane::core::board
