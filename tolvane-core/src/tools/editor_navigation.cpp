// The editor_navigation toolset. Its tools arrive with the toolset's own work; until then
// the toolset is registered and loads with no tools.
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {

std::vector<ToolDefinition> editor_tools() { return {}; }

}  // namespace tolvane::core
