// The integration toolset inside: its full descriptor table and the bodies
// of the tools whose operations this build carries.
#pragma once

#include <cstdint>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core::integration {

// All nine descriptors in their published order; a tool whose operation is not
// in this build answers "not available in this build".
std::vector<ToolDefinition> integration_descriptor_table();
// Whether the operation of the named tool is in this build.
bool integration_operation_built(std::string_view tool);

Result<CallToolResult> download_jlcpcb_database_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> jlcpcb_database_stats_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> search_jlcpcb_parts_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> get_jlcpcb_part_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> suggest_jlcpcb_alternatives_body(const json& args, const ServerContext& ctx);

// The argument as an unsigned integer; the fallback for anything but a
// non-negative JSON integer (the schemas set no minimum on every limit).
std::uint64_t unsigned_or(const json& args, const char* key, std::uint64_t fallback);

}  // namespace tolvane::core::integration
