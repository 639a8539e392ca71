// The bodies of the design_graph tools this build carries, bound by the
// toolset's descriptor table.
#pragma once

#include "tolvane_core/tools/design_graph_frame.hpp"

namespace tolvane::core::design_graph_tools {

Result<CallToolResult> design_graph_status(const DesignGraphCall& call);
Result<CallToolResult> query_board(const DesignGraphCall& call);
Result<CallToolResult> query_sheets(const DesignGraphCall& call);

}  // namespace tolvane::core::design_graph_tools
