// The answer a refusal gives, for the binder, the pipeline and the handlers
// that answer one themselves: the tool side of tool/refusal.hpp.
#pragma once

#include <string>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

// The answer: is_error, through exactly the builders the form names.
CallToolResult refusal_answer(const Refusal& refusal);
// The diagnostic its answer shows: the "message" of the JSON the answer
// gives, else the answer's text.
std::string refusal_shown_message(const Refusal& refusal);

}  // namespace tolvane::core
