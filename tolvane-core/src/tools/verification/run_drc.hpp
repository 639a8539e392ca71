// run_drc: the DRC run of board/drc.hpp summarised for interactive work.
#pragma once

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::verification {

Result<CallToolResult> run_drc(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::verification
