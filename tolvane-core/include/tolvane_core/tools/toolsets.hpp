// The descriptor builders of the 22 toolsets, one per toolset module.
#pragma once

#include <vector>

#include "tolvane_core/tool.hpp"

namespace tolvane::core {

std::vector<ToolDefinition> project_tool_definitions();
std::vector<ToolDefinition> editor_tools();
std::vector<ToolDefinition> component_tools();
std::vector<ToolDefinition> wiring_tools();
std::vector<ToolDefinition> sch_bus_tool_definitions();
std::vector<ToolDefinition> sch_analysis_tool_definitions();
std::vector<ToolDefinition> sch_batch_tool_definitions();
std::vector<ToolDefinition> export_tools();
std::vector<ToolDefinition> sheet_tools();
std::vector<ToolDefinition> pcb_board_tool_definitions();
std::vector<ToolDefinition> pcb_components_tool_definitions();
std::vector<ToolDefinition> routing_tools();
std::vector<ToolDefinition> placement_tool_definitions();
std::vector<ToolDefinition> pcb_export_tool_definitions();
std::vector<ToolDefinition> library_tool_definitions();
std::vector<ToolDefinition> integration_tool_definitions();
std::vector<ToolDefinition> verification_tool_definitions();
std::vector<ToolDefinition> config_tool_definitions();
std::vector<ToolDefinition> design_graph_tool_definitions();
std::vector<ToolDefinition> design_review_tool_definitions();
std::vector<ToolDefinition> templates_tool_definitions();
std::vector<ToolDefinition> manufacturing_tool_definitions();

}  // namespace tolvane::core
