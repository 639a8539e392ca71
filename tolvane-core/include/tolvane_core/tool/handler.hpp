// The message layer both transports share: one parsed JSON value in, at most
// one JSON-RPC response out, and the road of one tools/call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

struct CallToolParams {
  std::string name;
  std::optional<json> arguments;
};

// Parses one message text as exactly one JSON value. Nesting deeper than 128
// levels is refused (as the reader's depth limit) rather than risking the
// stack; the error text ends with " at line L column C".
Result<json> parse_json_message(std::string_view text);

// None means nothing is sent (notifications, responses, non-objects).
std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context);

// The text of a response on the wire (compact; envelope members in order).
Result<std::string> response_wire_text(const JsonRpcResponse& response);

CallToolResult serve_tool_call(const std::shared_ptr<ServerContext>& context, CallToolParams params);

CallStatus call_status_of_result(const CallToolResult& result);
std::uint64_t result_text_bytes(const CallToolResult& result);

inline constexpr const char* kProtocolVersion = "2025-06-18";

}  // namespace tolvane::core
