// Commands on the bound board as a whole: save, whole-file snapshot, zone
// refill, and the wait until KiCad answers item queries for the board.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tolvane_ipc/client.hpp"

namespace tolvane::ipc {

// Retries only while KiCad answers AS_BUSY, 50 ms apart, until `limit` passes.
Status wait_for_board_ready(const IpcClient& client, std::chrono::nanoseconds limit);

inline constexpr std::chrono::seconds kBoardReadyLimit{60};

// Both wait for readiness (60 s unless told otherwise) before sending anything;
// the refill then waits as long for KiCad's reply, which comes once the zones
// are filled.
Status save_document(const IpcClient& client);
Status refill_zones_request(const IpcClient& client, std::chrono::nanoseconds ready_limit = kBoardReadyLimit);

// The same on a board already resolved, with no request for the open
// documents: readiness is waited for only after KiCad answers AS_BUSY, and
// the refill is then sent again.
Status wait_for_board_ready(const IpcClient& client, const DocumentSpecifier& board, std::chrono::nanoseconds limit);
Status refill_zones_request(const IpcClient& client, const DocumentSpecifier& board,
                            std::chrono::nanoseconds ready_limit = kBoardReadyLimit);

// The reply message of SaveDocumentToString as received (not decoded).
Result<std::optional<AnyItem>> save_document_to_string(const IpcClient& client,
                                                       std::optional<DocumentSpecifier> document);

struct SavedDocument {
  std::optional<DocumentSpecifier> document;
  std::string contents;
};
Result<SavedDocument> decode_saved_document_response(std::optional<AnyItem> payload);

// The board file text as KiCad holds it; an empty text is an error.
Result<std::string> capture_board_snapshot(const IpcClient& client,
                                           std::optional<DocumentSpecifier> document);
Result<std::string> snapshot_bound_board(const IpcClient& client);

}  // namespace tolvane::ipc
