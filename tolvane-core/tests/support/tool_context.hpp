// The server context of a test's own, as tests that build their calls
// themselves take it; the frame of tests/support/tool_call.hpp makes it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "tool_call.hpp"

namespace tolvane::test {

inline std::shared_ptr<core::ServerContext> tool_context(std::initializer_list<std::string_view> toolsets) {
  return ToolCall(toolsets).shared();
}

}  // namespace tolvane::test
