// query_components, query_nets and get_component_context: each writes its
// answer from what the design graph selects for the query.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

// Passed to similar_part_references when get_component_context refuses an unknown reference.
constexpr std::size_t kSimilarReferences = 8;

}  // namespace

// Writes the counts first, then one of two endings: totals by prefix and part number, or the named
// columns with a page of lines. match_count and line_count both describe the full selection,
// whatever the offset.
Result<json> components_answer(const DesignGraph& graph, const ComponentQuery& query) {
  TOLVANE_ASSIGN_OR_RETURN(ComponentSelection selection, select_components(graph, query));
  json answer{{"match_count", selection.matches}, {"line_count", selection.lines.size()}};
  // The key is left out when no variant applies, whereas nets_answer writes it as null.
  if (selection.variant) answer["variant"] = *selection.variant;
  attach_graph_evidence(answer, graph);
  if (!query.page.detail) {
    answer["with_part_number"] = selection.with_part_number;
    answer["by_prefix"] = selection.by_prefix;
    return answer;
  }
  const ComponentLineColumns& columns = selection.columns;
  // The optional names must follow in the order of the cells page_component_lines writes from the
  // same columns. With dnp set, off_board unset and one part number column, the header has 4 + 1 +
  // 1 = 6 names.
  json names = json::array({"quantity", "references", "value", "footprint"});
  if (columns.dnp) names.push_back("dnp");
  if (columns.off_board) names.push_back("off_board");
  for (const auto& name : columns.part_number_columns) names.push_back(name);
  answer["columns"] = std::move(names);
  // Comes last, when the evidence and the header are already in the answer that the page is added
  // to.
  page_component_lines(answer, query.page.offset, selection.lines, columns);
  return answer;
}

// The variant, the counts and by_netclass are written with or without detail, which only adds the
// rows. by_netclass starts as an object, so a query that matches no net still answers {} there.
Result<json> nets_answer(const DesignGraph& graph, const NetQuery& query) {
  TOLVANE_ASSIGN_OR_RETURN(NetSelection selection, select_nets(graph, query));
  json answer{{"variant", selection.variant ? json(*selection.variant) : json(nullptr)},
              {"match_count", selection.nets.size()},
              {"pin_count", selection.pins},
              {"by_netclass", json::object()}};
  for (const auto& [name, count] : selection.by_class) answer["by_netclass"][name] = count;
  attach_graph_evidence(answer, graph);

  if (query.page.detail) {
    // After the provenance: the page budget counts the whole answer.
    TOLVANE_TRY(net_rows_page(answer, query.page.offset, graph, selection.nets, selection.variant));
  }
  return answer;
}

ToolAnswer query_components(const QueryComponentsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, components_answer(*load.graph, request.query));
  return json_text_result(answer);
}

ToolAnswer query_nets(const QueryNetsRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, nets_answer(*load.graph, request.query));
  return json_text_result(answer);
}

// Looks the reference up among the off-board parts, then in the netlist's index, and refuses it
// with suggestions if neither has it. The variant is checked before that, so a call with both
// wrong hears about the variant.
ToolAnswer get_component_context(const ComponentContextRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  const std::string& reference = request.reference;
  TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(graph, request.variant));
  // The match is exact and case-sensitive. The pin filter plays no part in an off-board answer.
  for (const auto& part : graph.off_board_parts)
    if (part.reference == reference) return json_text_result(off_board_part_record(graph, part, variant));
  // Testing the index first separates an unknown reference, which earns a refusal with
  // suggestions, from a failure inside part_by_reference, which is returned as it is.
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
