// trace_rail: one net followed across the design and through its series
// parts, with the rail's drivers, loads, capacitors, the DNP parts passed
// over and, with a saved board, where the rail's pads sit.
#include "tolvane_core/graph/rails.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

ToolAnswer trace_rail(const TraceRailRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(graph, request.variant));
  TOLVANE_ASSIGN_OR_RETURN(auto start, resolve_net_name(graph, request.net));
  TOLVANE_ASSIGN_OR_RETURN(auto trace, walk_rail(graph, start, variant));
  const std::size_t cap = request.limit;
  json answer = trace_rail_result(trace, request.net, variant, cap);
  if (graph.board_pads) {
    TOLVANE_ASSIGN_OR_RETURN(auto lines, board_pad_lines(*graph.board_pads, trace.member_nets));
    answer["board_pads"] = truncated_list(lines, cap);
  }
  attach_graph_evidence(answer, graph);
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
