// power_tree: the design's power stages as the graph's power rules find them,
// the source rails that feed them, and the parts that look like stages but
// can't be paired.
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/power.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

Result<json> power_tree_result(const PowerTree& tree) {
  const DesignGraph& graph = *tree.graph;
  auto stages = stage_rows(graph, tree.variant, tree.stages);
  if (!stages) return stages;
  std::set<std::string> outputs;
  stage_output_names(tree.stages, outputs);
  SourceMap sources;
  for (const auto& [key, stage] : tree.stages)
    for (const std::string& input : stage.inputs)
      if (!outputs.contains(input)) sources[input].insert(key.first);
  auto source = source_rows(graph, tree.variant, sources);
  if (!source) return source;
  auto unresolved = unresolved_rows(graph, tree.variant, tree.unresolved);
  if (!unresolved) return unresolved;
  return json{{"stages", std::move(*stages)},
              {"sources", std::move(*source)},
              {"unresolved", std::move(*unresolved)},
              {"limits",
               "Regulators built from discrete transistors and parts whose pins are named differently aren't "
               "recognized, so a rail missing here may still be driven."}};
}

Result<CallToolResult> power_tree(const DesignGraphCall& call) {
  auto variant = check_design_variant(call.arguments, call.graph());
  if (!variant) return std::move(variant.error());
  auto tree = analyse_power_tree(call.load.graph, *variant);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto answer = power_tree_result(*tree);
  if (!answer) return std::unexpected(std::move(answer.error()));
  attach_graph_evidence(*answer, call.graph());
  return json_text_result(*answer);
}

}  // namespace tolvane::core::design_graph
