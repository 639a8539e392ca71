// JSON-RPC and MCP method handling. Every problem becomes an error response;
// nothing here ends a transport.
#include "tolvane_core/mcp/handler.hpp"

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/request_stop.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/log.hpp"

namespace tolvane::core {
namespace {

constexpr const char* kTarget = "tolvane_core::mcp::handler";
constexpr std::int32_t kInvalidRequest = -32600;

constexpr const char* kInstructions =
    "Tolvane's tools come in toolsets: load_toolset makes a toolset's tools callable, and list_toolboxes lists "
    "them. Loaded toolsets last only as long as this server process, and a resumed conversation or a reconnect "
    "starts a new one with none loaded. So when tools you used earlier are missing or reported as disconnected, "
    "Tolvane has not gone away: call load_toolset again and carry on. A subagent can only call toolsets loaded "
    "before it starts, so load them first.";

std::string invalid_type(const json& v, const std::string& expected) {
  return "invalid type: " + unexpected_value_text(v) + ", expected " + expected;
}

struct Request {
  json id;  // null when absent
  bool has_id = false;
  std::string method;
  json params;  // null when absent
};

// What JSON-RPC 2.0 allows as an id: a string, a number or null.
bool is_allowed_id(const json& id) { return id.is_string() || id.is_number() || id.is_null(); }

Result<Request> read_request(const json& msg) {
  Request r;
  auto j = msg.find("jsonrpc");
  if (j == msg.end()) return fail("missing field `jsonrpc`");
  if (!j->is_string()) return fail(invalid_type(*j, "a string"));
  if (j->get<std::string>() != "2.0") return fail("invalid value: " + unexpected_value_text(*j) + ", expected \"2.0\"");
  auto m = msg.find("method");
  if (!m->is_string()) return fail(invalid_type(*m, "a string"));
  r.method = m->get<std::string>();
  if (auto id = msg.find("id"); id != msg.end()) {
    if (!is_allowed_id(*id)) return fail(invalid_type(*id, "a string, a number or null"));
    r.has_id = true;
    r.id = *id;
  }
  if (auto p = msg.find("params"); p != msg.end()) r.params = *p;
  return r;
}

Result<CallToolParams> read_call_params(const json& params) {
  CallToolParams out;
  if (params.is_object()) {
    auto n = params.find("name");
    if (n == params.end()) return fail("missing field `name`");
    if (!n->is_string()) return fail(invalid_type(*n, "a string"));
    out.name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) out.arguments = *a;
    return out;
  }
  if (params.is_array()) {
    if (params.empty()) return fail("invalid length 0, expected struct CallToolParams with 2 elements");
    if (params.size() > 2)
      return fail("invalid length " + std::to_string(params.size()) + ", expected fewer elements in array");
    if (!params[0].is_string()) return fail(invalid_type(params[0], "a string"));
    out.name = params[0].get<std::string>();
    if (params.size() == 2 && !params[1].is_null()) out.arguments = params[1];
    return out;
  }
  return fail(invalid_type(params, "struct CallToolParams"));
}

json initialize(const json& params, ServerContext& ctx) {
  std::string client;
  if (params.is_object()) {
    auto ci = params.find("clientInfo");
    if (ci != params.end() && ci->is_object()) {
      auto n = ci->find("name");
      if (n != ci->end() && n->is_string()) client = n->get<std::string>();
    }
  }
  log::info(kTarget, "MCP client: " + (client.empty() ? std::string("(unnamed)") : client));
  if (client_caches_tool_list(client)) {
    log::info(kTarget, "client caches its tool list; loading every toolset before the first tools/list");
    ctx.router->load_all();
  }
  std::string instructions = kInstructions;
  if (ctx.guidance) {
    if (auto notice = ctx.guidance->take_guidance_notice()) instructions += "\n\n" + *notice;
  }
  return json{{"protocolVersion", kProtocolVersion},
              {"capabilities", {{"tools", {{"listChanged", true}}}}},
              {"serverInfo", {{"name", "tolvane"}, {"version", kTolvaneVersion}}},
              {"instructions", instructions}};
}

json list_tools(ServerContext& ctx) {
  json tools = json::array();
  for (const auto& t : meta_tool_list()) tools.push_back(t.to_json());
  for (const auto& t : ctx.router->loaded_tools()) tools.push_back(tool_to_mcp(t).to_json());
  return json{{"tools", std::move(tools)}};
}

}  // namespace

namespace {

// The response's text with a number id written as the request wrote it: the
// wire form begins with "jsonrpc" and then "id", so the id's place is known.
std::string wire_text(const JsonRpcResponse& response) {
  if (!response.id_text) return response.to_wire().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  JsonRpcResponse placed = response;
  placed.id = nullptr;
  std::string text = placed.to_wire().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":null)";
  if (text.starts_with(kHead)) text.replace(kHead.size() - 4, 4, *response.id_text);
  return text;
}

}  // namespace

Result<std::string> response_wire_text(const JsonRpcResponse& response) {
  try {
    return wire_text(response);
  } catch (const std::exception& e) {
    return fail(std::string("response cannot be written as JSON: ") + e.what());
  }
}

namespace {

// The id a refusal carries: the message's own when it gave one JSON-RPC
// allows, so that the client waiting on that id gets its answer; null
// otherwise (an id that is no id cannot be answered by).
json given_id(const json& message) {
  if (!message.is_object()) return nullptr;
  auto id = message.find("id");
  return id == message.end() || !is_allowed_id(*id) ? json(nullptr) : *id;
}

// The response carries the id's own text when its id is a number, which can
// only be the request's.
void keep_id_text(std::optional<JsonRpcResponse>& response, const std::optional<std::string>& id_text) {
  if (response && id_text && response->id.is_number()) response->id_text = id_text;
}

// The text of the number that a member "id" of the object at `at` holds; the
// text is JSON the reader accepted, so it is walked without checks. The last
// member of a name counts, as it does for the reader.
class IdTextScanner {
 public:
  explicit IdTextScanner(std::string_view text) : text_(text) {}

  std::vector<std::optional<std::string>> scan() {
    std::vector<std::optional<std::string>> out;
    blanks();
    if (peek() == '{') {
      out.push_back(object_id());
    } else if (peek() == '[') {
      ++at_;
      blanks();
      while (at_ < text_.size() && peek() != ']') {
        if (peek() == '{') out.push_back(object_id());
        else {
          skip_value();
          out.emplace_back();
        }
        blanks();
        if (peek() == ',') ++at_;
        blanks();
      }
    }
    return out;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  std::string_view string_token() {
    const std::size_t start = at_++;
    for (bool escaped = false; at_ < text_.size(); ++at_) {
      if (escaped) escaped = false;
      else if (text_[at_] == '\\') escaped = true;
      else if (text_[at_] == '"') break;
    }
    ++at_;
    return text_.substr(start, at_ - start);
  }
  std::string_view scalar_token() {
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",]} \t\n\r").find(text_[at_]) == std::string_view::npos) ++at_;
    return text_.substr(start, at_ - start);
  }
  void skip_value() {
    blanks();
    const char c = peek();
    if (c == '"') {
      string_token();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      blanks();
      while (at_ < text_.size() && peek() != close) {
        if (c == '{') {
          string_token();
          blanks();
          ++at_;  // ':'
        }
        skip_value();
        blanks();
        if (peek() == ',') ++at_;
        blanks();
      }
      ++at_;
    } else {
      scalar_token();
    }
  }
  std::optional<std::string> object_id() {
    std::optional<std::string> id;
    ++at_;
    blanks();
    while (at_ < text_.size() && peek() != '}') {
      std::string_view key = string_token();
      blanks();
      ++at_;  // ':'
      blanks();
      bool is_id = key == "\"id\"";
      if (!is_id && key.find('\\') != std::string_view::npos) {
        // "\u0069d" is the key "id" to the reader.
        try {
          is_id = json::parse(key).get<std::string>() == "id";
        } catch (const json::exception&) {
        }
      }
      const char c = peek();
      if (is_id && (c == '-' || (c >= '0' && c <= '9'))) {
        id = std::string(scalar_token());
      } else {
        if (is_id) id.reset();
        skip_value();
      }
      blanks();
      if (peek() == ',') ++at_;
      blanks();
    }
    ++at_;
    return id;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

JsonRpcResponse invalid_request(const json& message, const std::string& why) {
  return jsonrpc_error_response(given_id(message), {kInvalidRequest, "Invalid request: " + why, {}});
}

// A client's answer to a request of the server's own: it is never answered.
bool is_response(const json& message) {
  return message.is_object() && !message.contains("method") && (message.contains("result") || message.contains("error"));
}

std::optional<JsonRpcResponse> dispatch_message(const json& message, const std::shared_ptr<ServerContext>& context) {
  if (!message.is_object()) return invalid_request(message, "a message is a JSON object, not " + unexpected_value_text(message));
  if (is_response(message)) return std::nullopt;
  if (!message.contains("method")) return invalid_request(message, "missing field `method`");
  auto request = read_request(message);
  if (!request) return invalid_request(message, request.error().message());

  // A notification (no "id" member) is never answered, whatever its method.
  const bool notification = !request->has_id;
  json id = request->id;
  const std::string& method = request->method;
  log::debug(kTarget, "Handling method: " + method);

  auto answer = [&](json result) -> std::optional<JsonRpcResponse> {
    if (notification) return std::nullopt;
    return jsonrpc_result_response(id, std::move(result));
  };
  auto failure = [&](int code, std::string text, std::optional<json> data = std::nullopt) -> std::optional<JsonRpcResponse> {
    if (notification) return std::nullopt;
    return jsonrpc_error_response(id, {code, std::move(text), std::move(data)});
  };

  ServerContext& ctx = *context;
  if (method == "initialize") return answer(initialize(request->params, ctx));
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "ping") return answer(json::object());
  if (method == "tools/list") return answer(list_tools(ctx));
  if (method == "tools/call") {
    auto params = read_call_params(request->params);
    if (!params) return failure(-32603, params.error().message());
    CallToolResult result = serve_tool_call(context, std::move(*params));
    return answer(result.to_json());
  }
  if (method == "prompts/list") return answer(json{{"prompts", json::array()}});
  if (method == "resources/list") return answer(json{{"resources", json::array()}});
  if (method == "resources/read") {
    // The server offers no resources, so every read names one that does not
    // exist; MCP's own error for that carries the URI asked for. (A result
    // without "contents" is refused by the clients.)
    json uri = nullptr;
    if (request->params.is_object()) {
      if (auto it = request->params.find("uri"); it != request->params.end() && it->is_string()) uri = *it;
    }
    return failure(-32002, "Resource not found", json{{"uri", std::move(uri)}});
  }

  log::warn(kTarget, "Unknown method: " + method);
  return failure(-32601, "Method not found: " + method);
}

}  // namespace

Result<IncomingMessage> read_incoming_message(std::string_view text) {
  TOLVANE_ASSIGN_OR_RETURN(auto value, parse_json_message(text));
  IncomingMessage message{std::move(value), {}};
  if (message.value.is_object() || message.value.is_array()) message.id_texts = IdTextScanner(text).scan();
  return message;
}

std::optional<JsonRpcResponse> handle_message(const IncomingMessage& message,
                                              const std::shared_ptr<ServerContext>& context) {
  auto response = handle_message(message.value, context);
  if (message.value.is_object() && !message.id_texts.empty()) keep_id_text(response, message.id_texts.front());
  return response;
}

std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context) {
  if (message.is_array()) return invalid_request(message, batch_refusal_text());
  // No failure while handling one message may end the transport: whatever
  // escapes is answered as an internal error and serving goes on.
  try {
    return dispatch_message(message, context);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("message handling failed: ") + e.what());
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    return jsonrpc_error_response(given_id(message), {-32603, std::string("Internal error: ") + e.what(), {}});
  } catch (...) {
    log::error(kTarget, "message handling failed");
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    return jsonrpc_error_response(given_id(message), {-32603, "Internal error", {}});
  }
}

MessageAnswer answer_message(const json& value, const std::shared_ptr<ServerContext>& context) {
  return answer_message(IncomingMessage{value, {}}, context);
}

MessageAnswer parse_error_answer(std::string_view why) {
  MessageAnswer out;
  out.responses.push_back(jsonrpc_error_response(nullptr, {-32700, "Parse error: " + std::string(why), {}}));
  out.refused = true;
  return out;
}

MessageAnswer answer_message(const IncomingMessage& message, const std::shared_ptr<ServerContext>& context) {
  const json& value = message.value;
  auto id_text = [&](std::size_t index) {
    return index < message.id_texts.size() ? message.id_texts[index] : std::nullopt;
  };
  MessageAnswer out;
  if (!value.is_array()) {
    if (auto response = handle_message(message, context)) out.responses.push_back(std::move(*response));
    out.refused = !out.responses.empty() && out.responses.front().error && out.responses.front().error->code == kInvalidRequest;
    return out;
  }
  out.refused = true;
  // An empty array is no batch at all: JSON-RPC answers it with one refusal.
  if (value.empty()) {
    out.responses.push_back(invalid_request(value, "an empty array is neither a request nor a batch"));
    return out;
  }
  // The protocol version this server speaks has no batches, so none of the
  // members runs; each one a client waits on gets its own refusal, in the
  // array JSON-RPC answers a batch with. Notifications and the client's own
  // responses get nothing, as they would on their own.
  out.as_array = true;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const json& member = value[index];
    if (is_response(member)) continue;
    if (member.is_object() && member.contains("method") && !member.contains("id")) {
      if (auto notification = read_request(member); notification) continue;
    }
    std::optional<JsonRpcResponse> refusal = invalid_request(member, batch_refusal_text());
    keep_id_text(refusal, id_text(index));
    out.responses.push_back(std::move(*refusal));
  }
  return out;
}

std::string batch_refusal_text() {
  return std::string("batches are not part of MCP protocol version ") + kProtocolVersion + "; send each message on its own";
}

Result<std::string> answer_wire_text(const MessageAnswer& answer) {
  if (!answer.as_array) {
    if (answer.responses.empty()) return fail("there is no response to write");
    return response_wire_text(answer.responses.front());
  }
  try {
    std::string list = "[";
    for (const auto& response : answer.responses) {
      if (list.size() > 1) list += ',';
      list += wire_text(response);
    }
    return list + "]";
  } catch (const std::exception& e) {
    return fail(std::string("response cannot be written as JSON: ") + e.what());
  }
}

std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context,
                                              std::stop_token stop) {
  RequestStopScope scope(std::move(stop));
  return handle_message(message, context);
}

}  // namespace tolvane::core
