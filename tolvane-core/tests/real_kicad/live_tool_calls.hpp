// Shared by the live real-KiCad cases: the shared tool-call frame with every
// toolset loaded, bound to one KiCad's API.
#pragma once

#include <string>

#include "../support/tool_call.hpp"
#include "tolvane_core/router/meta_tools.hpp"

namespace live_kicad_test {

using tolvane::core::json;
using LiveAnswer = tolvane::test::ToolCall::Answer;

// A server with every toolset, bound to the KiCad API at `address` (empty:
// the KiCad found as a client finds one).
class LiveServer : public tolvane::test::ToolCall {
 public:
  explicit LiveServer(const std::string& address) : ToolCall({}) {
    context().router->load_all();
    context().meta_tool_validators = tolvane::core::compile_meta_tool_validators();
    context().options.ipc_address = address;
  }
};

}  // namespace live_kicad_test
