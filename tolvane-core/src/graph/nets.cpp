// The nets of the whole design that match a name, pin type, net class or
// sheet, counted by class.
#include <algorithm>
#include <array>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/rules.hpp"

namespace tolvane::core {
namespace {

// Selects the nets that pass every given filter and totals their pins and classes. Variant, net
// class and sheet are first checked against the design, so an unknown one ends in an error instead
// of an empty selection, while a name that matches no net simply selects nothing. The pin type is
// taken as given; is_kicad_pin_type is there to test one beforehand.
constexpr std::array<std::string_view, 12> kPinTypes = {
    "input",       "output",    "bidirectional", "tri_state",      "passive",      "free",
    "unspecified", "power_in",  "power_out",     "open_collector", "open_emitter", "no_connect"};

}  // namespace

bool is_kicad_pin_type(std::string_view type) {
  return std::find(kPinTypes.begin(), kPinTypes.end(), type) != kPinTypes.end();
}

Result<NetSelection> select_nets(const DesignGraph& graph, const NetQuery& query) {
  NetSelection selection;
  TOLVANE_ASSIGN_OR_RETURN(selection.variant, check_design_variant(graph, query.variant));

  NetFilters filters;
  filters.pin_type = query.pin_type;
  filters.net_class = query.netclass;
  if (filters.net_class && !net_class_in_design(graph, *filters.net_class))
    return std::unexpected(netclass_not_in_design(*filters.net_class, graph));
  filters.sheet = query.sheet;
  if (filters.sheet) {
    const bool on_some = std::any_of(graph.parts.begin(), graph.parts.end(),
                                     [&](const DesignPart& part) { return part_on_sheet(part, *filters.sheet); });
    if (!on_some) return std::unexpected(sheet_not_in_design(*filters.sheet, graph.parts));
  }
  if (query.name) filters.name_pattern = cli::unicode_lower(*query.name);

  for (std::size_t i = 0; i < graph.nets.size(); ++i) {
    const DesignNet& net = graph.nets[i];
    if (!net_matches_filters(net, filters, graph, selection.variant)) continue;
    // Positions into graph.nets, in rising order; they hold only as long as that list is
    // unchanged.
    selection.nets.push_back(i);
    selection.pins += net.nodes.size();
    // Nets without a class are counted under "none", so the class counts add up to the number of
    // selected nets.
    ++selection.by_class[net.net_class ? *net.net_class : std::string("none")];
  }
  return selection;
}

}  // namespace tolvane::core
