// query_board and query_sheets: answers from what the saved board and the
// saved sheets hold, each read once per design graph.
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

ToolAnswer query_board(const QueryBoardRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto facts, load_board_facts(*load.graph, load.board_tree.get()));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, query_board_facts(*load.graph, *facts, request.query));
  return json_text_result(answer);
}

ToolAnswer query_sheets(const QuerySheetsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto items, load_sheet_items(*load.graph, load.sheet_trees));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, core::query_sheets(*load.graph, *items, request.query));
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
