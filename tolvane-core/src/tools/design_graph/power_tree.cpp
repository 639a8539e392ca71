// power_tree: the design's power stages as the graph's power rules find them,
// the source rails that feed them, and the parts that look like stages but
// can't be paired.
#include "tolvane_core/graph/rails.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

// Builds the three row lists in turn and returns the first failure unchanged, so no partial tree
// is ever answered. A source rail is an input that no stage drives: with U1 taking VIN to 5V and
// U2 taking 5V to 3V3, only VIN is a source, fed to U1.
Result<json> power_tree_result(const PowerTree& tree) {
  const DesignGraph& graph = *tree.graph;
  auto stages = stage_rows(graph, tree.variant, tree.stages);
  if (!stages) return stages;
  std::set<std::string> outputs;
  // Every stage's output has to be in the set before the loop below tests inputs against it, or a
  // rail driven by a later stage would be listed as a source.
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

ToolAnswer power_tree(const PowerTreeRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(*load.graph, request.variant));
  // The variant is checked first, and the tree carries it on, so stages, values and source rails
  // are all read for the same variant.
  TOLVANE_ASSIGN_OR_RETURN(auto tree, analyse_power_tree(load.graph, variant));
  TOLVANE_ASSIGN_OR_RETURN(auto answer, power_tree_result(tree));
  attach_graph_evidence(answer, *load.graph);
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
