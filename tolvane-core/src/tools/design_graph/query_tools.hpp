// The handlers of the design_graph tools that query parts and nets, bound by
// the toolset's descriptor table.
#pragma once

#include "tolvane_core/graph/frame.hpp"

namespace tolvane::core::design_graph {

Result<CallToolResult> query_components(const DesignGraphCall& call);
std::optional<CallToolResult> query_nets_precheck(const json& arguments);
Result<CallToolResult> query_nets(const DesignGraphCall& call);
Result<CallToolResult> get_component_context(const DesignGraphCall& call);

}  // namespace tolvane::core::design_graph
