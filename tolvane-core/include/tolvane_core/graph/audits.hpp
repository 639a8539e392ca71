// The schematic audits of the design review that read the design graph's
// supplies (decoupling and power rails), and the services they share with
// the graph: net names at graph positions and the nearest capacitor pad of a
// rail on the saved board.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/audit_findings.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ---- capacitor distances ----

// The names of the nets at the positions, in the positions' order (a repeated
// position gives its name again). A position outside the graph's nets is a
// broken invariant, which fails.
Result<std::vector<std::string>> net_names_at(const DesignGraph& graph, const std::vector<std::size_t>& positions);
Result<std::vector<std::string>> net_names_at(const DesignGraph& graph, const std::set<std::size_t>& positions);

// The capacitor's pads (in the index's order) whose net is one of the rail's
// net names, exactly; none when the board has no such footprint.
std::vector<const BoardPad*> rail_capacitor_pads(const BoardPadIndex& pads, std::string_view capacitor,
                                                 const std::set<std::string>& rail_net_names);

struct NearestCapacitor {
  double distance = 0;  // millimetres, not rounded
  std::string capacitor;
};
// Of the capacitors' pads on the rail's nets (capacitors in byte order, each
// one's pads in index order), the one nearest the pin's pad; on equal
// distances the earlier stays. None when no capacitor has a pad on the rail.
std::optional<NearestCapacitor> nearest_rail_capacitor(const BoardPadIndex& pads, const BoardPad& pin_pad,
                                                       const std::set<std::string>& capacitors,
                                                       const std::set<std::string>& rail_net_names);

// ---- the audits ----

// Every supply pin (typed "power_in", or named as a supply input) of a fitted,
// non-connector part shares its rail (its net and the nets zero-ohm links and
// bridged jumpers join to it) with a fitted capacitor; with the saved board's
// pads, the nearest such capacitor lies within 10 mm. ICs none of whose pins
// is typed or named as power are listed as unchecked.
Result<DecouplingReport> decoupling_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                          const std::optional<std::string>& variant);

// Ground pins on a supply net, then each rail (walked across fitted series
// parts) judged once: no decoupling, under 1 uF in all, more than 8 power
// pins per capacitor, no test point.
Result<PowerRailsReport> power_rails_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                           const std::optional<std::string>& variant);

// The net is not strapped to ground through resistors and has a connected
// "power_in" or "power_out" pin of a fitted part that feeds no inductor or
// diode.
Result<bool> net_carries_supply_pin(const DesignGraph& graph, const std::optional<std::string>& variant,
                                    const DesignNet& net);

}  // namespace tolvane::core
