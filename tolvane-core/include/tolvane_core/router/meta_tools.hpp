// The seven meta tools, answered by the router itself and always listed first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

struct ServerContext;

std::vector<McpTool> meta_tool_list();

// None when the name is not exactly one of the seven meta tools.
std::optional<CallToolResult> call_meta_tool(const std::string& name, const json& arguments,
                                             const std::shared_ptr<ServerContext>& context);

std::optional<json> toolset_summary(const std::string& name);

// Compiles the meta tools' schemas, keyed by tool name.
std::map<std::string, std::shared_ptr<const SchemaValidator>> compile_meta_tool_validators();

// The runtime and installation report of get_installation_info.
json installation_report(const ServerContext& context);

}  // namespace tolvane::core
