// query_components, query_nets and get_component_context: each turns the
// graph query's answer object into the tool's compact JSON text.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

constexpr std::size_t kSimilarReferences = 8;

}  // namespace

ToolAnswer query_components(const QueryComponentsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, core::query_components(*load.graph, request.query));
  return json_text_result(answer);
}

ToolAnswer query_nets(const QueryNetsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, core::query_nets(*load.graph, request.query));
  return json_text_result(answer);
}

ToolAnswer get_component_context(const ComponentContextRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  const std::string& reference = request.reference;
  TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(graph, request.variant));
  for (const auto& part : graph.off_board_parts)
    if (part.reference == reference) return json_text_result(off_board_part_record(graph, part, variant));
  if (graph.part_index.contains(reference)) {
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, reference));
    TOLVANE_ASSIGN_OR_RETURN(auto answer, component_context_record(graph, *part, variant, request.pin_filter));
    return json_text_result(answer);
  }
  const auto similar = similar_part_references(graph, reference, kSimilarReferences);
  return std::unexpected(
      refuse(ToolError::invalid_argument("reference", "no part with this reference in KiCad's netlist"),
             "No part '" + reference + "'. Similar references: " + quoted_list_text(similar)));
}

}  // namespace tolvane::core::design_graph
