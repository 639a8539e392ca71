// The message layer both transports share: one parsed JSON value in (read by
// parse_json_message, tool/json.hpp), at most one JSON-RPC response out.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// None means nothing is sent (notifications, responses, non-objects).
std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context);
// The same for a transport that can tell when the request's client has gone:
// `stop` is requested then, and what the call started ends with it.
std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context,
                                              std::stop_token stop);

// The text of a response on the wire (compact; envelope members in order).
Result<std::string> response_wire_text(const JsonRpcResponse& response);

inline constexpr const char* kProtocolVersion = "2025-06-18";

}  // namespace tolvane::core
