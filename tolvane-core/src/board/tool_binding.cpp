// The answer of a tool whose body this build does not carry.
#include "tolvane_core/board/tool_binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core {

ToolHandler not_built_tool(std::string name) {
  return [name = std::move(name)](const json&, std::shared_ptr<ServerContext>) -> Result<CallToolResult> {
    return tool_not_available_result(name);
  };
}

}  // namespace tolvane::core
