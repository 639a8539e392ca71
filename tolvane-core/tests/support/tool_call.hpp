// The frame of the tests that call tools as a client does: a server context
// of the test's own with the named toolsets loaded, and calls through the
// whole pipeline (serve_tool_call: lookup, schema check, handler, shaping of
// a failure), so that a test sees the answer a client gets.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::test {

class ToolCall {
 public:
  explicit ToolCall(std::initializer_list<std::string_view> toolsets, core::ServerOptions options = {})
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

  core::CallToolResult call(const std::string& tool, core::json args = core::json::object()) {
    return core::serve_tool_call(context_, {tool, std::move(args)});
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

 private:
  core::json parsed(const std::string& tool, core::json args, bool want_error) {
    core::CallToolResult answer = call(tool, std::move(args));
    const std::string* t = answer.first_text();
    const std::string text = t ? *t : std::string();
    if (answer.is_error != want_error)
      ADD_FAILURE() << tool << (want_error ? " answered without refusing: " : " refused: ") << text;
    core::json value = core::json::parse(text, nullptr, false);
    if (value.is_discarded()) ADD_FAILURE() << tool << " answered a text that is not JSON: " << text;
    return value;
  }

  std::shared_ptr<core::ServerContext> context_;
};

}  // namespace tolvane::test
