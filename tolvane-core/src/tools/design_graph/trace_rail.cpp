// trace_rail: one net followed across the design and through its series
// parts, with the rail's drivers, loads, capacitors, the DNP parts passed
// over and, with a saved board, where the rail's pads sit.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

std::optional<CallToolResult> trace_rail_precheck(const json& arguments) {
  auto limit = get_unit_number_arg(arguments, "limit");
  if (!limit) return std::move(limit.error());
  return std::nullopt;
}

Result<CallToolResult> trace_rail(const DesignGraphCall& call) {
  const DesignGraph& graph = call.graph();
  const std::string net = optional_text_argument(call.arguments, "net").value_or("");
  auto limit = get_unit_number_arg(call.arguments, "limit");
  if (!limit) return std::move(limit.error());
  auto variant = check_design_variant(call.arguments, graph);
  if (!variant) return std::move(variant.error());
  auto start = resolve_net_name(graph, net);
  if (!start) return std::move(start.error());
  auto trace = walk_rail(graph, *start, *variant);
  if (!trace) return std::unexpected(std::move(trace.error()));
  const std::size_t cap = limit->value_or(50);
  json answer = trace_rail_result(*trace, net, *variant, cap);
  if (graph.board_pads) {
    auto lines = board_pad_lines(*graph.board_pads, trace->member_nets);
    if (!lines) return std::unexpected(std::move(lines.error()));
    answer["board_pads"] = truncated_list(*lines, cap);
  }
  attach_graph_evidence(answer, graph);
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
