// Tool results and content, and the JSON-RPC response records the transports
// write. A tool that fails answers with a CallToolResult whose is_error is
// true, never with a JSON-RPC error.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core {

struct Content {
  enum class Type { Text, Image };
  Type type = Type::Text;
  std::string text;       // Text
  std::string data;       // Image: base64 of the image file
  std::string mime_type;  // Image

  static Content make_text(std::string text) { return Content{Type::Text, std::move(text), {}, {}}; }
  static Content make_image(std::string data, std::string mime_type) {
    return Content{Type::Image, {}, std::move(data), std::move(mime_type)};
  }
  bool is_text() const { return type == Type::Text; }
  json to_json() const;
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;

  json to_json() const;  // {"content":[...],"isError":bool}
  // The text of the first content item when it is a text item.
  const std::string* first_text() const;
};

// One text item with the value's compact JSON (keys sorted); empty text when
// the value cannot be written.
CallToolResult json_text_result(const json& value);
// A text item and an image item (base64 data), in that order.
CallToolResult json_text_result_with_image(const json& value, std::string base64_png,
                                           std::string mime_type = "image/png");
// One image item alone (base64 data), as the board view answers.
CallToolResult image_result(std::string base64_data, std::string mime_type);
// One text item with a typed record written directly, its members in their
// declared order (the editor observation records); JSON values nested inside
// keep their sorted keys. Empty text when the record cannot be written.
CallToolResult record_json_text_result(const ordered_json& record);
template <typename Record>
  requires requires(const Record& r) { { to_json(r) } -> std::convertible_to<ordered_json>; }
CallToolResult record_json_text_result(const Record& record) {
  return record_json_text_result(ordered_json(to_json(record)));
}
CallToolResult text_result(std::string text);
CallToolResult error_text_result(std::string text);
// The first text item of a nested result's content, or "unknown error".
std::string first_error_message(const std::vector<Content>& content);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json> data;
};

// ---- a structured tool error as an answer ----

// {"error": <error>, "message": <message>} as the single text item, is_error true.
CallToolResult tool_error_result(const ToolError& error, std::string message);

// Argument complaints: "Argument '<field>' is invalid: <problem>".
CallToolResult invalid_argument_result(std::string field, std::string problem);

// The answer of a tool whose descriptor is published but whose handler this
// build does not carry: unsupported_capability naming the tool, nothing read
// or written.
CallToolResult tool_not_available_result(std::string_view tool);

struct JsonRpcResponse {
  json id;  // the request's id, or null
  std::optional<json> result;
  std::optional<JsonRpcError> error;
  // A number id as the request wrote it, written in place of `id`: the JSON
  // reader keeps a number only as a 64-bit integer or a double, and a client
  // matches its answer by the id it sent (an id of 30 digits would come back
  // rounded).
  std::optional<std::string> id_text;

  // The wire form: "jsonrpc", "id", then "result" or "error" (inside: "code",
  // "message", "data"), in that order; values keep their keys sorted.
  ordered_json to_wire() const;
};

JsonRpcResponse jsonrpc_result_response(json id, json result);
JsonRpcResponse jsonrpc_error_response(json id, JsonRpcError error);

}  // namespace tolvane::core
