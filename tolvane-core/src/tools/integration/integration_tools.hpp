// The integration toolset inside: its full descriptor table and the bodies
// of the tools whose operations this build carries.
#pragma once

#include <vector>

#include "tolvane_core/server_context.hpp"
#include "tolvane_core/tool.hpp"

namespace tolvane::core::integration {

// All nine descriptors in their published order; a tool whose operation is not
// in this build answers "not available in this build".
std::vector<ToolDefinition> integration_descriptor_table();
// Whether the operation of the named tool is in this build.
bool integration_operation_built(std::string_view tool);

Result<CallToolResult> download_jlcpcb_database_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> jlcpcb_database_stats_body(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::integration
