/*
 * Builds the error for a wiring plan that was turned down, with the reasons both as one readable
 * message and as a list in the structured error.
 */
#include "tolvane_core/schematic/wiring_refusal.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {

Error plan_refused(std::string_view what, std::vector<std::string> reasons, std::string_view hint) {
  // Joined before the return statement moves the reasons away.
  const std::string joined = text::joined(reasons, "; ");
  std::string message = std::string(what) + " refused: " + joined + ". Nothing was written. " + std::string(hint);
  return refuse(ToolError::plan_blocked(std::string(what), std::move(reasons)), std::move(message));
}

}  // namespace tolvane::core
