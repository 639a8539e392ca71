// design_graph_status: what the design graph holds and where the toolset's
// answers come from, with the legend of the words the other answers use.
#include <set>

#include "tolvane_sexp/path_text.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

// Fixed: it explains the other answers and doesn't depend on the design.
json legend() {
  // The braces become objects because each entry is a pair that starts with a text; an entry of
  // another shape would turn its whole level into an array. The names under "inferred" are keys of
  // other answers, such as those trace_rail_result writes, so renaming a key there means renaming
  // it here.
  return json{
      {"facts",
       "KiCad's own: its netlist's parts, pins and nets, the saved board's items and classes, and its DRC and ERC "
       "reports. Anything else sits under an `inferred` key or is an audit finding or power_tree stage with its "
       "`evidence`."},
      {"inferred",
       {{"member_nets",
         "Nets joined through a fitted series element: an inductor, ferrite, fuse, 0 ohm part, bridged jumper or "
         "current-sense resistor, known by reference prefix and value."},
        {"series_elements", "The parts crossed to reach member_nets, by the same rule."},
        {"capacitors",
         "Fitted parts with a C reference: on any member net for a rail; for one net, on it or on a net tied to it by "
         "a 0 ohm part or bridged jumper. Their other pin isn't checked."},
        {"capacitor_count", "How many capacitors the same rule finds."},
        {"pull_ups",
         "Fitted resistors from this signal to a supply, past direct links and series resistors. A supply has a "
         "fitted power pin or a supply-like name."},
        {"test_points", "Fitted parts on the rail with a TP reference or TESTPOINT in their value."},
        {"dnp_skipped", "Series elements not crossed because they aren't fitted."},
        {"ground",
         "A net named like ground, or with a ground-named power pin and no supply-like name. It decides which nets "
         "the audits, capacitors and pull_ups treat as rails."}}},
      {"notes", "The designer's own words on the sheets. KiCad doesn't check them."}};
}

}  // namespace

// Opens the graph and counts what it holds, with no variant applied since the request has none.
// Opening the graph is the only step that can return a failure.
ToolAnswer design_graph_status(const StatusRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  // Pins are counted through the nets, so two nets with 3 and 2 nodes give 5, and a pin that is on
  // no net isn't included.
  std::size_t pins = 0;
  for (const auto& net : graph.nets) pins += net.nodes.size();
  // Counts distinct sheet names among the parts: ten parts on one sheet add one, and a sheet
  // without parts adds none. The views point at text the graph owns, so load must outlive the set.
  std::set<std::string_view> sheets;
  std::size_t dnp = 0;
  for (const auto& part : graph.parts) {
    sheets.insert(part.sheet_names);
    // This is the part's own flag, so a part left out only in some variant isn't counted.
    if (part.dnp) ++dnp;
  }
  // Parts off the board have their own count and aren't included in components, sheets or
  // dnp_components. board_pads is null when the graph has no pad data, which differs from 0 for
  // data that lists no pads.
  json answer{{"root_schematic", sexp::display_path(graph.root)},
              {"from_cache", load.from_cache},
              {"built_ms", graph.built_ms},
              {"components", graph.parts.size()},
              {"nets", graph.nets.size()},
              {"pins", pins},
              {"sheets", sheets.size()},
              {"dnp_components", dnp},
              {"parts_off_board", graph.off_board_parts.size()},
              {"variants", graph.variants},
              {"files", graph.design_files.size()},
              {"board_pads", graph.board_pads ? json(graph.board_pads->pads.size()) : json(nullptr)},
              {"layers", legend()}};
  attach_graph_evidence(answer, graph);
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
