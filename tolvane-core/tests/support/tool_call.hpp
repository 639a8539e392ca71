// The frame of the tests that call tools as a client does: a server context
// of the test's own with the named toolsets loaded, and calls through the
// whole pipeline (serve_tool_call: lookup, schema check, handler, shaping of
// a failure), so that a test sees the answer a client gets. Beside it, for
// the tests that must go past the pipeline: a handler handed the frame's
// context straight (a tool not published, arguments the schema refuses), and
// a body's outcome checked as its table row answers it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::test {

// An answer's text as JSON, failing the test unless its is_error is
// `want_error` or when the text is not JSON; `what` names the call.
inline core::json answer_json(const core::CallToolResult& answer, const std::string& what, bool want_error) {
  const std::string* t = answer.first_text();
  const std::string text = t ? *t : std::string();
  if (answer.is_error != want_error)
    ADD_FAILURE() << what << (want_error ? " answered without refusing: " : " refused: ") << text;
  core::json value = core::json::parse(text, nullptr, false);
  if (value.is_discarded()) ADD_FAILURE() << what << " answered a text that is not JSON: " << text;
  return value;
}

class ToolCall {
 public:
  explicit ToolCall(std::initializer_list<std::string_view> toolsets = {}, core::ServerOptions options = {})
      : context_(std::make_shared<core::ServerContext>()) {
    context_->options = std::move(options);
    context_->router = std::make_shared<core::ToolsetRouter>();
    context_->design_graphs = core::make_design_graph_cache();
    // A name that is no toolset fails the test rather than leaving its tools
    // unloaded. `ToolCall t{{"a", "b"}}` is such a name: a string_view is also
    // made from two pointers, so it names the text between the two literals;
    // two toolsets are named with parentheses, `ToolCall t({"a", "b"})`. The
    // empty name that `ToolCall t{{}}` gives stands for none.
    for (std::string_view toolset : toolsets)
      if (!toolset.empty() && !context_->router->load(std::string(toolset)))
        ADD_FAILURE() << "no toolset named '" << toolset << "'";
    context_->observability = std::make_shared<core::Observability>(std::nullopt);
  }

  // Its options (kicad_cli, ipc_address, project_dir …) and services, for a
  // test to set before it calls.
  core::ServerContext& context() { return *context_; }
  const std::shared_ptr<core::ServerContext>& shared() const { return context_; }

  // Arguments every later call takes unless it gives its own: the one sheet
  // or board a test works on. A tool whose schema has no such argument (the
  // project's save beside a board's edits) is called without it.
  void set_defaults(core::json defaults) { defaults_ = std::move(defaults); }

  core::CallToolResult call(const std::string& tool, core::json args = core::json::object()) {
    return core::serve_tool_call(context_, {tool, with_defaults(tool, std::move(args))});
  }

  // One call's answer whole, for a test that judges either outcome of it (a
  // refusal on one KiCad, a change on another) or reads its text and its JSON.
  struct Answer {
    bool is_error = false;
    std::string text;
    core::json value;  // the text as JSON, null when it is not JSON
  };
  Answer answer(const std::string& tool, core::json args = core::json::object()) {
    core::CallToolResult result = call(tool, std::move(args));
    Answer a;
    a.is_error = result.is_error;
    if (const std::string* t = result.first_text()) a.text = *t;
    a.value = core::json::parse(a.text, nullptr, false);
    if (a.value.is_discarded()) a.value = nullptr;
    return a;
  }

  // The tool's handler handed this frame's context straight, past lookup,
  // schema and shaping: for a tool that is not published, or arguments the
  // schema would refuse. The defaults are not added.
  core::ToolAnswer handle(const core::ToolDefinition& tool, const core::json& args) {
    return (*tool.handler)(args, context_);
  }

  // The loaded tool's handler run straight on this context, past the schema
  // check and the shaping of a failure: for what a body refuses on its own.
  core::ToolAnswer handle(const std::string& tool, const core::json& args) {
    std::shared_ptr<const core::ToolDefinition> definition = context_->router->get_tool(tool);
    if (!definition) {
      ADD_FAILURE() << tool << " is not a loaded tool";
      return std::unexpected(Error(tool + " is not a loaded tool"));
    }
    return (*definition->handler)(args, context_);
  }

  // The result of one tools/call sent as a client sends it, a JSON-RPC
  // line, and read back off the wire (its id checked against the request's).
  core::json over_rpc(const std::string& tool, core::json args = core::json::object()) {
    const core::json request{{"jsonrpc", "2.0"},
                             {"id", ++rpc_id_},
                             {"method", "tools/call"},
                             {"params", {{"name", tool}, {"arguments", with_defaults(tool, std::move(args))}}}};
    auto response = core::handle_message(core::json::parse(request.dump()), context_);
    if (!response) {
      ADD_FAILURE() << tool << " got no response";
      return core::json();
    }
    auto wire = core::response_wire_text(*response);
    if (!wire) {
      ADD_FAILURE() << tool << "'s response has no wire text: " << wire.error().describe(": ");
      return core::json();
    }
    core::json answer = core::json::parse(*wire);
    EXPECT_EQ(answer["id"], rpc_id_) << tool;
    return answer["result"];
  }

  // The text of the answer's first item (empty when it has none).
  std::string text(const std::string& tool, core::json args = core::json::object()) {
    core::CallToolResult answer = call(tool, std::move(args));
    const std::string* t = answer.first_text();
    return t ? *t : std::string();
  }

  // The answer's text as JSON, failing the test when the tool refused.
  core::json ok(const std::string& tool, core::json args = core::json::object()) {
    return parsed(tool, std::move(args), false);
  }

  // The same, failing the test unless the tool refused.
  core::json refused(const std::string& tool, core::json args = core::json::object()) {
    return parsed(tool, std::move(args), true);
  }

  // The text of a refusal as it is, JSON or not, failing the test unless the
  // tool refused: for the refusals worded as a plain sentence.
  std::string refused_text(const std::string& tool, core::json args = core::json::object()) {
    core::CallToolResult answer = call(tool, std::move(args));
    const std::string* t = answer.first_text();
    const std::string text = t ? *t : std::string();
    if (!answer.is_error) ADD_FAILURE() << tool << " answered without refusing: " << text;
    return text;
  }

  // A refusal's "message" when it is JSON that has one, else its text as it
  // is, failing the test unless the tool refused.
  std::string refused_message(const std::string& tool, core::json args = core::json::object()) {
    const std::string text = refused_text(tool, std::move(args));
    core::json value = core::json::parse(text, nullptr, false);
    return value.is_object() && value.contains("message") && value["message"].is_string()
               ? value["message"].get<std::string>()
               : text;
  }

 private:
  core::json with_defaults(const std::string& tool, core::json args) const {
    if (!args.is_object() || defaults_.empty()) return args;
    std::shared_ptr<const core::ToolDefinition> definition = context_->router->get_tool(tool);
    const core::json* properties = nullptr;
    if (definition && definition->input_schema.is_object()) {
      auto found = definition->input_schema.find("properties");
      if (found != definition->input_schema.end() && found->is_object()) properties = &*found;
    }
    for (const auto& [key, value] : defaults_.items())
      if (!args.contains(key) && (properties == nullptr || properties->contains(key))) args[key] = value;
    return args;
  }

  core::json parsed(const std::string& tool, core::json args, bool want_error) {
    const std::string what = tool + " " + args.dump();
    return answer_json(call(tool, std::move(args)), what, want_error);
  }

  std::shared_ptr<core::ServerContext> context_;
  core::json defaults_ = core::json::object();
  int rpc_id_ = 0;
};

// A body's or an engine's outcome as its table row answers it (a refusal as
// its value), for the tests that run one past the pipeline: its JSON, failing
// the test when it refused or failed.
inline core::json ok_answer(core::ToolAnswer outcome) {
  const core::ToolAnswer answer = core::answered(std::move(outcome));
  if (!answer) {
    ADD_FAILURE() << "failed: " << answer.error().describe(": ");
    return core::json();
  }
  return answer_json(*answer, "the body", false);
}

// The text of a refusal as it is, JSON or not, failing the test unless the
// outcome is one.
inline std::string refused_answer_text(core::ToolAnswer outcome) {
  const core::ToolAnswer answer = core::answered(std::move(outcome));
  if (!answer) {
    ADD_FAILURE() << "failed without a refusal: " << answer.error().describe(": ");
    return std::string();
  }
  const std::string* t = answer->first_text();
  const std::string text = t ? *t : std::string();
  if (!answer->is_error) ADD_FAILURE() << "answered without refusing: " << text;
  return text;
}

// The same refusal as JSON, failing the test when it is not JSON.
inline core::json refused_answer(core::ToolAnswer outcome) {
  const core::ToolAnswer answer = core::answered(std::move(outcome));
  if (!answer) {
    ADD_FAILURE() << "failed without a refusal: " << answer.error().describe(": ");
    return core::json();
  }
  return answer_json(*answer, "the body", true);
}

}  // namespace tolvane::test
