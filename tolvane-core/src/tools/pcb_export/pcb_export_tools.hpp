// The handler bodies of the pcb_export toolset. Each runs kicad-cli once (the
// Gerber tool twice, with its drill files) with the paths exactly as the
// client sent them, and answers with the arguments it acted on; kicad-cli's
// own output text is never part of a result.
#pragma once

#include "tolvane_core/json.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_core/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_export {

// Staged beside their target, verified and only then moved into place.
Result<CallToolResult> export_gerber(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_pdf(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_bom(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_position_file(const json& args, const ServerContext& ctx);

// kicad-cli writes the requested path itself.
Result<CallToolResult> export_svg(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_netlist(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_dxf(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_3d(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_odb(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_gencad(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_ipc2581(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::pcb_export
