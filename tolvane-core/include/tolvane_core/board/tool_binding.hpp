// How a toolset's descriptor table turns a plain handler body into a
// ToolHandler, and the handler of a tool whose body is not in this build.
// Every call works on its own copy of the arguments (an object, even when the
// client sent none) and its own reference to the context, both released when
// the body returns; nothing is kept between calls.
#pragma once

#include <memory>
#include <string>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/board/live_board.hpp"

namespace tolvane::core {

using ContextToolBody = Result<CallToolResult> (*)(const json&, const ServerContext&);
using LiveBoardToolBody = Result<CallToolResult> (*)(const json&, const LiveBoardContext&);

inline json object_arguments(const json& arguments) {
  return arguments.is_object() ? arguments : json::object();
}

inline ToolHandler bind_context_body(ContextToolBody body) {
  return [body](const json& arguments, std::shared_ptr<ServerContext> context) -> Result<CallToolResult> {
    const json args = object_arguments(arguments);
    return body(args, *context);
  };
}

inline ToolHandler bind_live_board_body(LiveBoardToolBody body) {
  return [body](const json& arguments, std::shared_ptr<ServerContext> context) -> Result<CallToolResult> {
    const json args = object_arguments(arguments);
    return body(args, live_board_context(*context));
  };
}

// "<tool> is not available in this build", as an error result; the tool's
// schema is still published and its arguments still checked.
ToolHandler not_built_tool(std::string name);

}  // namespace tolvane::core
