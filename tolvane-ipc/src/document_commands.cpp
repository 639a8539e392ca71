#include "tolvane_ipc/document_commands.hpp"

#include <algorithm>
#include <thread>

#include "kiapi/board/commands.pb.h"
#include "kiapi/common/envelope.pb.h"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc {
namespace {

constexpr auto kReadyPause = std::chrono::milliseconds(50);

bool is_busy(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* status = e->payload<ApiStatusError>(); status && status->code == kiapi::common::AS_BUSY)
      return true;
  }
  return false;
}

// The attempt, again after a pause for as long as KiCad answers it busy and
// the limit allows: a board is ready once a read of it is answered.
template <typename Attempt>
Status until_not_busy(std::chrono::nanoseconds limit, Attempt attempt) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    Status tried = attempt();
    if (tried) return ok();
    if (is_busy(tried.error()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(kReadyPause);
      continue;
    }
    return fail(Error("board readiness could not be established").caused_by(std::move(tried).error()));
  }
}

// Board texts: few and small on any board, and an item type every KiCad
// lists (KiCad 9 refuses a list of dimensions alone).
Status read_board_texts(const IpcClient& client, DocumentSpecifier board) {
  TOLVANE_TRY(get_items_of_type(client, std::move(board), object_type::text));
  return ok();
}

}  // namespace

Status wait_for_board_ready(const IpcClient& client, std::chrono::nanoseconds limit) {
  return until_not_busy(limit, [&]() -> Status {
    TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
    return read_board_texts(client, std::move(board));
  });
}

Status save_document(const IpcClient& client) {
  TOLVANE_TRY(wait_for_board_ready(client, kBoardReadyLimit));
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  kiapi::common::commands::SaveDocument request;
  *request.mutable_document() = std::move(board);
  TOLVANE_TRY(send_command(client, request));
  return ok();
}

Status wait_for_board_ready(const IpcClient& client, const DocumentSpecifier& board, std::chrono::nanoseconds limit) {
  return until_not_busy(limit, [&] { return read_board_texts(client, board); });
}

namespace {

// KiCad fills the zones before it replies, and on a board of many zones (or a
// loaded machine) that takes longer than the 30 s any other request is given:
// the refill's reply is waited for as long as readiness would be, so a refill
// KiCad completes is not reported as failed while it is still filling.
Result<std::optional<AnyItem>> send_refill(const IpcClient& client, const kiapi::board::commands::RefillZones& request,
                                           std::chrono::nanoseconds ready_limit) {
  return exchange(client, request.GetDescriptor()->full_name(), request, ready_limit);
}

}  // namespace

Status refill_zones_request(const IpcClient& client, const DocumentSpecifier& board,
                            std::chrono::nanoseconds ready_limit) {
  const auto deadline = Clock::now() + ready_limit;
  // An empty zone list asks KiCad to refill every zone of the board. KiCad
  // answers a request it is too busy to run AS_BUSY and runs none of it, so
  // the refill is sent again once KiCad answers a plain read.
  kiapi::board::commands::RefillZones request;
  *request.mutable_board() = board;
  while (true) {
    auto reply = send_refill(client, request, ready_limit);
    if (reply) return ok();
    if (!is_busy(reply.error()) || Clock::now() >= deadline) return fail(reply.error());
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    TOLVANE_TRY(wait_for_board_ready(client, board, std::max(left, std::chrono::nanoseconds(0))));
  }
}

Status refill_zones_request(const IpcClient& client, std::chrono::nanoseconds ready_limit) {
  TOLVANE_TRY(wait_for_board_ready(client, ready_limit));
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  // An empty zone list asks KiCad to refill every zone of the board.
  kiapi::board::commands::RefillZones request;
  *request.mutable_board() = std::move(board);
  TOLVANE_TRY(send_refill(client, request, ready_limit));
  return ok();
}

Result<std::optional<AnyItem>> save_document_to_string(const IpcClient& client,
                                                       std::optional<DocumentSpecifier> document) {
  kiapi::common::commands::SaveDocumentToString request;
  if (document) *request.mutable_document() = std::move(*document);
  return send_command(client, request);
}

Result<SavedDocument> decode_saved_document_response(std::optional<AnyItem> payload) {
  TOLVANE_ASSIGN_OR_RETURN(auto message, require_response_payload(std::move(payload), "SaveDocumentToString"));
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, decode_any<kiapi::common::commands::SavedDocumentResponse>(message));
  SavedDocument out;
  if (decoded.has_document()) out.document = decoded.document();
  out.contents = std::move(*decoded.mutable_contents());
  return out;
}

Result<std::string> capture_board_snapshot(const IpcClient& client, std::optional<DocumentSpecifier> document) {
  TOLVANE_ASSIGN_OR_RETURN(auto reply, save_document_to_string(client, std::move(document)));
  TOLVANE_ASSIGN_OR_RETURN(auto saved, decode_saved_document_response(std::move(reply)));
  if (saved.contents.empty()) return fail("KiCad returned an empty PCB snapshot");
  return std::move(saved.contents);
}

Result<std::string> snapshot_bound_board(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return capture_board_snapshot(client, std::move(board));
}

}  // namespace tolvane::ipc
