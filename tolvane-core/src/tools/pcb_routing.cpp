// The pcb_routing toolset. Its tools arrive with the toolset's own work; until then
// the toolset is registered and loads with no tools.
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {

std::vector<ToolDefinition> routing_tools() { return {}; }

}  // namespace tolvane::core
