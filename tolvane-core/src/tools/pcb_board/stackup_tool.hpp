// get_board_stackup, the pcb_board toolset's live stackup read: its
// descriptor, its `expected` argument and its handler.
#pragma once

#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/stackup.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_board {

ToolDefinition get_board_stackup_definition();

// The checked `expected` argument, or the invalid_argument result that ends
// the call before KiCad is asked.
struct StackupRequest {
  std::string board;
  board::ExpectedStackup expected;
};

// The `expected` argument: not given or null expects nothing; a value the
// schema would refuse is refused as an invalid_argument naming its field.
Result<board::ExpectedStackup> parse_expected_stackup(const json& args);
Result<StackupRequest> read_board_stackup(const json& args);

Result<CallToolResult> get_board_stackup(const StackupRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::pcb_board
