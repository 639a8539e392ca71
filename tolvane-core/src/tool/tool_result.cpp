// Tool results and JSON-RPC responses.
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

// Whatever is not text is written as an image, so a new content type needs its own branch here.
json Content::to_json() const {
  if (type == Type::Text) return json{{"type", "text"}, {"text", text}};
  return json{{"type", "image"}, {"data", data}, {"mimeType", mime_type}};
}

json CallToolResult::to_json() const {
  json items = json::array();
  for (const auto& c : content) items.push_back(c.to_json());
  return json{{"content", std::move(items)}, {"isError", is_error}};
}

// The pointer refers into this result and holds while its content is left unchanged. It is null
// for an empty result and for one that starts with an image, even if text follows.
const std::string* CallToolResult::first_text() const {
  if (content.empty() || !content.front().is_text()) return nullptr;
  return &content.front().text;
}

CallToolResult json_text_result(const json& value) {
  return CallToolResult{{Content::make_text(compact(value))}, false};
}

// The text comes first, so first_text and first_error_message find the JSON rather than stopping
// at the image.
CallToolResult json_text_result_with_image(const json& value, std::string base64_png, std::string mime_type) {
  return CallToolResult{{Content::make_text(compact(value)),
                         Content::make_image(std::move(base64_png), std::move(mime_type))},
                        false};
}

CallToolResult image_result(std::string base64_data, std::string mime_type) {
  return CallToolResult{{Content::make_image(std::move(base64_data), std::move(mime_type))}, false};
}

CallToolResult record_json_text_result(const ordered_json& record) {
  return CallToolResult{{Content::make_text(compact(record))}, false};
}

CallToolResult text_result(std::string text) { return CallToolResult{{Content::make_text(std::move(text))}, false}; }

CallToolResult error_text_result(std::string text) {
  return CallToolResult{{Content::make_text(std::move(text))}, true};
}

// Looks at the first item alone; an empty list or a leading image gives the fixed text.
std::string first_error_message(const std::vector<Content>& content) {
  if (!content.empty() && content.front().is_text()) return content.front().text;
  return "unknown error";
}

namespace {
// A tool's text may carry bytes that are not UTF-8 (read from a file or the
// OS); they are replaced so that one such answer cannot end the transport.
ordered_json wire_value(const json& value) {
  // The round trip through text also converts json to ordered_json; keys inside the value keep the
  // order in which dump wrote them.
  return ordered_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}
}  // namespace

// Writes the members in a fixed order: jsonrpc, id, then result or error. It does not check that
// exactly one of the last two is set; the two builders below see to that.
ordered_json JsonRpcResponse::to_wire() const {
  ordered_json out = ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = wire_value(id);
  if (result) out["result"] = wire_value(*result);
  if (error) {
    ordered_json e = ordered_json::object();
    e["code"] = error->code;
    e["message"] = error->message;
    // "data" is left out when absent rather than sent as null.
    if (error->data) e["data"] = wire_value(*error->data);
    out["error"] = std::move(e);
  }
  return out;
}

JsonRpcResponse jsonrpc_result_response(json id, json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse jsonrpc_error_response(json id, JsonRpcError error) {
  return JsonRpcResponse{std::move(id), std::nullopt, std::move(error)};
}

}  // namespace tolvane::core
