// The road of one tools/call, from its parameters to exactly one result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

struct ServerContext;

struct CallToolParams {
  std::string name;
  std::optional<json> arguments;
};

CallToolResult serve_tool_call(const std::shared_ptr<ServerContext>& context, CallToolParams params);

}  // namespace tolvane::core
