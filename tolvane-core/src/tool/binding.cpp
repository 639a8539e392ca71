/*
 * Adapts tool arguments and outcomes at the edge of a handler, and supplies a handler for tools
 * that are not built.
 */
#include "tolvane_core/tool/binding.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core {

json object_arguments(const json& arguments) { return arguments.is_object() ? arguments : json::object(); }

ToolAnswer answered(ToolAnswer outcome) {
  if (outcome) return outcome;
  // An error that carries a refusal becomes an answer; other errors stay errors.
  if (const Refusal* refusal = refusal_of(outcome.error())) return refusal_answer(*refusal);
  return outcome;
}

ToolHandler not_built_tool(std::string name) {
  return [name = std::move(name)](const json&, std::shared_ptr<ServerContext>) -> ToolAnswer {
    return tool_not_available_result(name);
  };
}

}  // namespace tolvane::core
