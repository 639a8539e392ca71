// query_components, query_nets and get_component_context: each turns its
// body's answer object into the tool's compact JSON text, and passes a
// refusal through as it is.
#include "tools/design_graph/query_tools.hpp"

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/queries.hpp"

namespace tolvane::core::design_graph {
namespace {

constexpr std::size_t kSimilarReferences = 8;

}  // namespace

Result<CallToolResult> query_components(const DesignGraphCall& call) {
  auto answer = query_components_body(call.graph(), call.arguments);
  if (!answer) return std::move(answer.error());
  return json_text_result(*answer);
}

std::optional<CallToolResult> query_nets_precheck(const json& arguments) {
  return core::query_nets_precheck(arguments);
}

Result<CallToolResult> query_nets(const DesignGraphCall& call) {
  auto answer = query_nets_body(call.graph(), call.arguments);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::move(answer->error());
  return json_text_result(**answer);
}

Result<CallToolResult> get_component_context(const DesignGraphCall& call) {
  const DesignGraph& graph = call.graph();
  const std::string reference = optional_text_argument(call.arguments, "reference").value_or("");
  auto variant = check_design_variant(call.arguments, graph);
  if (!variant) return std::move(variant.error());
  for (const auto& part : graph.off_board_parts)
    if (part.reference == reference) return json_text_result(off_board_part_record(graph, part, *variant));
  if (graph.part_index.contains(reference)) {
    auto part = part_by_reference(graph, reference);
    if (!part) return std::unexpected(std::move(part.error()));
    auto answer = component_context_record(graph, **part, *variant,
                                           optional_text_argument(call.arguments, "pin_filter"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return json_text_result(*answer);
  }
  const auto similar = similar_part_references(graph, reference, kSimilarReferences);
  return tool_error_result(
      ToolError::invalid_argument("reference", "no part with this reference in KiCad's netlist"),
      "No part '" + reference + "'. Similar references: " + quoted_list_text(similar));
}

}  // namespace tolvane::core::design_graph
