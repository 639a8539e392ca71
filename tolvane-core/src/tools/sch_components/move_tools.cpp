// The move family of the component tools. move_connected only refuses: it
// once moved a symbol and left every wire behind while claiming the
// connections were kept, which is worse than no tool at all.
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {

Result<CallToolResult> move_connected(const json&, const ServerContext&) {
  // The runs of ten blanks are part of the text clients have always been given.
  return error_text_result(
      "move_connected is not implemented: it used to move the symbol and leave          every wire behind while "
      "reporting the connections preserved. Use          move_schematic_component (moves the symbol only), then "
      "re-route or use          connect_pins for the affected nets. Wire-carrying moves are not          supported "
      "by this version of the server.");
}

}  // namespace tolvane::core::sch_components
