// The answer of copper the contact rule (board/copper_contact.hpp) refuses.
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/pcb_routing/routing_tools.hpp"

namespace tolvane::core::pcb_routing {

// The reasons go out twice: as a list in the plan_blocked error, and joined by "; " in the text.
// There nothing comes before guidance, as in "add_via refused: a; b. No via was added. Place it
// clear of other nets' copper."
CallToolResult copper_refusal_result(const std::string& operation, const std::vector<std::string>& reasons,
                                     std::string_view guidance, std::string_view nothing) {
  return tool_error_result(ToolError::plan_blocked(operation, reasons),
                           operation + " refused: " + text::joined(reasons, "; ") + ". " + std::string(nothing) + " " +
                               std::string(guidance));
}

}  // namespace tolvane::core::pcb_routing
