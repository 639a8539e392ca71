// The bodies of the design_graph tools this build carries, bound by the
// toolset's descriptor table.
#pragma once

#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/power.hpp"

namespace tolvane::core::design_graph {

Result<CallToolResult> design_graph_status(const DesignGraphCall& call);
Result<CallToolResult> query_board(const DesignGraphCall& call);
Result<CallToolResult> query_sheets(const DesignGraphCall& call);
// `check` ("drc" or "erc") and `severity` ("error" or "warning") refused
// before the design graph is built or anything runs.
std::optional<CallToolResult> query_checks_precheck(const json& arguments);
Result<CallToolResult> query_checks(const DesignGraphCall& call);
Result<CallToolResult> trace_rail(const DesignGraphCall& call);
// A `limit` that is no whole 32-bit number is refused before any netlist export.
std::optional<CallToolResult> trace_rail_precheck(const json& arguments);
Result<CallToolResult> power_tree(const DesignGraphCall& call);
// power_tree's answer over the analysed stages: {"stages", "sources",
// "unresolved", "limits"}.
Result<json> power_tree_result(const PowerTree& tree);

}  // namespace tolvane::core::design_graph
