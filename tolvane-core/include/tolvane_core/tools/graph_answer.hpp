// The provenance every design-graph answer carries, which the design-graph,
// schematic-analysis and design-review toolsets all write.
#pragma once

#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// {"connectivity_source", "design_hash", "exporter",
// "excludes_unsaved_editor_state", "warnings"}.
inline json graph_evidence_json(const GraphEvidence& evidence) {
  return json{{"connectivity_source", "kicad_netlist"},
              {"design_hash", evidence.design_hash},
              {"exporter", evidence.exporter},
              {"excludes_unsaved_editor_state", true},
              {"warnings", evidence.warnings}};
}

// Merges the graph's evidence into an object answer, replacing keys of the
// same names; any other JSON value is left as it is.
inline void attach_graph_evidence(json& answer, const DesignGraph& graph) {
  if (!answer.is_object()) return;
  json evidence = graph_evidence_json(graph_evidence(graph));  // held here: a range-for over a temporary's items() dangles
  for (auto& [key, value] : evidence.items()) answer[key] = std::move(value);
}

}  // namespace tolvane::core
