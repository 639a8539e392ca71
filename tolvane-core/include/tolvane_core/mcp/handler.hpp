// The message layer both transports share: one parsed JSON value in (read by
// parse_json_message, tool/json.hpp), at most one JSON-RPC response out.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// One message as a transport read it: its JSON value, and the text of each
// number id in it exactly as the client wrote it, which the answer carries
// back (the JSON reader keeps numbers as 64-bit integers or doubles, so an
// id of 30 digits, or 1.0, would come back changed).
struct IncomingMessage {
  json value;
  // For an object, one entry; for an array, one per member; none where the
  // member is not an object or its id is not a number.
  std::vector<std::optional<std::string>> id_texts;
};
// Parses a message (parse_json_message) and keeps its number ids' texts.
Result<IncomingMessage> read_incoming_message(std::string_view text);

// None means nothing is sent (notifications, the client's own responses).
// A value that is not a request gets -32600 Invalid Request, with the id it
// gave (null when it gave none, or one JSON-RPC 2.0 does not allow: neither a
// string, nor a number, nor null); an array is refused whole, as a batch.
std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context);
std::optional<JsonRpcResponse> handle_message(const IncomingMessage& message,
                                              const std::shared_ptr<ServerContext>& context);
// The same for a transport that can tell when the request's client has gone:
// `stop` is requested then, and what the call started ends with it.
std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context,
                                              std::stop_token stop);

// What one JSON value a transport read gets back: nothing, one response, or,
// for a batch, one response per member a client waits on, sent as one array.
// `refused` when the value was not a request at all (the HTTP transport
// answers those with 400, as MCP's HTTP transport asks).
struct MessageAnswer {
  std::vector<JsonRpcResponse> responses;
  bool as_array = false;
  bool refused = false;
  bool empty() const { return responses.empty(); }
};
MessageAnswer answer_message(const json& value, const std::shared_ptr<ServerContext>& context);
MessageAnswer answer_message(const IncomingMessage& message, const std::shared_ptr<ServerContext>& context);

// The answer to a message that is not JSON (or not UTF-8): -32700 "Parse
// error: <why>" with a null id, refused, on both transports (the HTTP one
// sends it with 400, as MCP's HTTP transport asks).
MessageAnswer parse_error_answer(std::string_view why);

// The text of an answer on the wire: the response, or the batch's array.
Result<std::string> answer_wire_text(const MessageAnswer& answer);

// Why a batch is refused: the protocol version this server speaks has none.
std::string batch_refusal_text();

// The text of a response on the wire (compact; envelope members in order).
Result<std::string> response_wire_text(const JsonRpcResponse& response);

inline constexpr const char* kProtocolVersion = "2025-06-18";

}  // namespace tolvane::core
