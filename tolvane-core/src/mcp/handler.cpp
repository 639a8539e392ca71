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

Result<Request> read_request(const json& msg) {
  Request r;
  auto j = msg.find("jsonrpc");
  if (j == msg.end()) return fail("missing field `jsonrpc`");
  if (!j->is_string()) return fail(invalid_type(*j, "a string"));
  auto m = msg.find("method");
  if (!m->is_string()) return fail(invalid_type(*m, "a string"));
  r.method = m->get<std::string>();
  if (auto id = msg.find("id"); id != msg.end()) {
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

Result<std::string> response_wire_text(const JsonRpcResponse& response) {
  try {
    return response.to_wire().dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("response cannot be written as JSON: ") + e.what());
  }
}

namespace {

// The id a refusal carries: the message's own when it gave one, so that the
// client waiting on that id gets its answer; null otherwise.
json given_id(const json& message) {
  if (!message.is_object()) return nullptr;
  auto id = message.find("id");
  return id == message.end() ? json(nullptr) : *id;
}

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

std::optional<JsonRpcResponse> handle_message(const json& message, const std::shared_ptr<ServerContext>& context) {
  if (message.is_array()) return invalid_request(message, batch_refusal_text());
  // No failure while handling one message may end the transport: whatever
  // escapes is answered as an internal error and serving goes on.
  try {
    return dispatch_message(message, context);
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("message handling failed: ") + e.what());
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    json id = message["id"];
    return jsonrpc_error_response(std::move(id), {-32603, std::string("Internal error: ") + e.what(), {}});
  } catch (...) {
    log::error(kTarget, "message handling failed");
    if (!message.is_object() || !message.contains("id")) return std::nullopt;
    json id = message["id"];
    return jsonrpc_error_response(std::move(id), {-32603, "Internal error", {}});
  }
}

MessageAnswer answer_message(const json& value, const std::shared_ptr<ServerContext>& context) {
  MessageAnswer out;
  if (!value.is_array()) {
    if (auto response = handle_message(value, context)) out.responses.push_back(std::move(*response));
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
  for (const auto& member : value) {
    if (is_response(member)) continue;
    if (member.is_object() && member.contains("method") && !member.contains("id")) {
      if (auto notification = read_request(member); notification) continue;
    }
    out.responses.push_back(invalid_request(member, batch_refusal_text()));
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
    ordered_json list = ordered_json::array();
    for (const auto& response : answer.responses) list.push_back(response.to_wire());
    return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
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
