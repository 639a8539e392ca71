// The descriptor builders of the 22 toolsets, one per toolset module.
#pragma once

#include <vector>

#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {

// Each builder takes no arguments and returns its toolset's descriptors by value, so a caller owns
// the list it gets and may join several into one. The declarations share only ToolDefinition,
// which keeps the toolset modules from needing each other's headers here. A new toolset needs its
// builder declared in this list, and the count in the comment at the top raised with it.
std::vector<ToolDefinition> project_tools();
std::vector<ToolDefinition> editor_navigation_tools();
std::vector<ToolDefinition> sch_components_tools();
std::vector<ToolDefinition> sch_wiring_tools();
std::vector<ToolDefinition> sch_bus_tools();
std::vector<ToolDefinition> sch_analysis_tools();
std::vector<ToolDefinition> sch_batch_tools();
std::vector<ToolDefinition> sch_export_tools();
std::vector<ToolDefinition> sch_hierarchy_tools();
std::vector<ToolDefinition> pcb_board_tools();
std::vector<ToolDefinition> pcb_components_tools();
std::vector<ToolDefinition> pcb_routing_tools();
std::vector<ToolDefinition> placement_tools();
std::vector<ToolDefinition> pcb_export_tools();
std::vector<ToolDefinition> library_tools();
std::vector<ToolDefinition> integration_tools();
std::vector<ToolDefinition> verification_tools();
std::vector<ToolDefinition> config_tools();
std::vector<ToolDefinition> design_graph_tools();
std::vector<ToolDefinition> design_review_tools();
std::vector<ToolDefinition> templates_tools();
std::vector<ToolDefinition> manufacturing_tools();

}  // namespace tolvane::core
