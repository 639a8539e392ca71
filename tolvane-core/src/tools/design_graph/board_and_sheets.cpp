// query_board and query_sheets: answers from what the saved board and the
// saved sheets hold, each read once per design graph.
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/sheets.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

Result<CallToolResult> query_board(const DesignGraphCall& call) {
  auto facts = load_board_facts(call.graph());
  if (!facts) return std::move(facts.error());
  auto answer = query_board_facts(call.graph(), **facts, call.arguments);
  if (!answer) return std::move(answer.error());
  return json_text_result(*answer);
}

Result<CallToolResult> query_sheets(const DesignGraphCall& call) {
  auto items = load_sheet_items(call.graph());
  if (!items) return std::move(items.error());
  auto answer = query_sheets_body(call.graph(), **items, call.arguments);
  if (!answer) return std::move(answer.error());
  return json_text_result(*answer);
}

}  // namespace tolvane::core::design_graph
