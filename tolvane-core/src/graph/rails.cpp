// The rail walk: one notion of the rail a net belongs to, across the fuses,
// ferrite beads, inductors, zero-ohm links, bridged jumpers and shunts that
// split one supply into several nets, with the rail's name and the pull-up
// walk from a signal net.
#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_set>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

using sexp::netlist_component_dnp;
using sexp::netlist_component_value;

// The pointer refers to the set inside the graph and is valid only while the graph lives
// unchanged. On success it is not null.
Result<const std::set<std::size_t>*> nets_of(const DesignGraph& graph, const std::string& reference) {
  auto it = graph.nets_of_part.find(reference);
  if (it == graph.nets_of_part.end())
    return fail("the design graph lists no nets for part " + text::debug_quoted(reference) +
                ", though one of its pins sits on a net");
  return &it->second;
}

Result<std::size_t> net_position(const DesignGraph& graph, const std::string& name) {
  auto it = graph.net_index.find(name);
  if (it == graph.net_index.end())
    return fail("the design graph has no net named " + text::debug_quoted(name) + " (no entry found for key)");
  return it->second;
}

// The net on the other side of a part of exactly two nets, one of them `here`.
std::optional<std::size_t> far_net(const std::set<std::size_t>& nets, std::size_t here) {
  // A set of positions {3, 8} seen from 8 gives 3. A part with both pins on one net has a set of
  // one and leads nowhere, as does a part with three or more nets.
  if (nets.size() != 2 || !nets.contains(here)) return std::nullopt;
  return *nets.begin() == here ? *std::next(nets.begin()) : *nets.begin();
}

// Fuses, ferrite beads and inductors qualify by prefix whatever their value. Other parts depend on
// the value: a zero-ohm link, or a resistor whose value reads as a shunt.
bool is_series_kind(std::string_view reference, std::string_view value) {
  std::string_view prefix = reference_prefix(reference);
  if (prefix == "FB" || prefix == "F" || prefix == "L") return true;
  if (is_zero_ohm_link(reference, value)) return true;
  return prefix == "R" && is_shunt_value(value);
}

// Breadth first over net positions; `visit` sees each net once, in queue
// order, and returns the far nets to queue (or fails).
template <typename Visit>
Status breadth_first(const DesignGraph& graph, std::size_t start, Visit visit) {
  // An invalid start position fails here, before `visit` runs.
  TOLVANE_TRY(net_at(graph, start));
  std::unordered_set<std::size_t> visited{start};
  std::deque<std::size_t> queue{start};
  while (!queue.empty()) {
    std::size_t n = queue.front();
    queue.pop_front();
    TOLVANE_ASSIGN_OR_RETURN(auto next, visit(n));
    for (std::size_t m : next) {
      // A net is marked when it is queued, not when it is taken out, so two parts leading to the
      // same net cannot queue it twice, and loops of series parts come to an end.
      if (visited.insert(m).second) queue.push_back(m);
    }
  }
  return ok();
}

}  // namespace

// Collects the whole rail in one pass. The start net is the first member and the rest follow in
// breadth-first order. Parts not fitted in the variant are noted but neither crossed nor counted
// as capacitors, loads, drivers or test points, so an unfitted fuse ends the rail.
Result<RailTrace> walk_rail(const DesignGraph& graph, std::size_t start, const OptionalVariant& variant) {
  RailTrace trace;
  std::unordered_set<std::string> crossed;
  TOLVANE_TRY(breadth_first(graph, start, [&](std::size_t n) -> Result<std::vector<std::size_t>> {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, n));
    trace.member_nets.push_back(net->name);
    std::vector<std::size_t> next;
    for (const DesignPin& pin : net->nodes) {
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      const std::string& value = netlist_component_value(*part, variant);
      if (netlist_component_dnp(*part, variant)) {
        trace.dnp_skipped.emplace(pin.reference, value);
        continue;
      }
      // An ambiguous reference is never crossed, but its pins are still sorted into loads, drivers
      // and the other lists below.
      if (!graph.ambiguous_references.contains(pin.reference) && is_series_kind(pin.reference, value)) {
        TOLVANE_ASSIGN_OR_RETURN(auto nets, nets_of(graph, pin.reference));
        if (auto m = far_net(*nets, n)) {
          TOLVANE_ASSIGN_OR_RETURN(auto far, net_at(graph, *m));
          // A crossed part is met again from its other side. With FB1 between nets A and B and a
          // walk from A, it is recorded once, as A to B; the second meeting offers A again, which
          // is already visited.
          if (crossed.insert(pin.reference).second)
            trace.series_elements.push_back({pin.reference, value, net->name, far->name});
          next.push_back(*m);
        }
      }
      std::string_view prefix = reference_prefix(pin.reference);
      if (prefix == "TP" || cli::unicode_upper(value).find("TESTPOINT") != std::string::npos)
        trace.test_points.insert(pin.reference);
      if (prefix == "C") trace.capacitors.emplace(pin.reference, value);
      // Only the load and driver lists ignore no-connect pins; the steps above have already
      // handled the part.
      if (pin.no_connect) continue;
      if (pin.pin_type == "power_in")
        trace.load_pins.push_back({pin.reference, pin.pin, net->name, pin.pin_function});
      else if (pin.pin_type == "power_out")
        trace.drivers.push_back({pin.reference, pin.pin, net->name, pin.pin_function});
    }
    return next;
  }));
  return trace;
}

// Narrower than walk_rail: only fitted zero-ohm links are crossed, so a ferrite bead, fuse,
// inductor or shunt ends the group. Returns net positions, not names, with the start first.
Result<std::vector<std::size_t>> rail_nets_via_series_parts(const DesignGraph& graph, std::size_t start,
                                                            const OptionalVariant& variant) {
  std::vector<std::size_t> order;
  TOLVANE_TRY(breadth_first(graph, start, [&](std::size_t n) -> Result<std::vector<std::size_t>> {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, n));
    order.push_back(n);
    std::vector<std::size_t> next;
    for (const DesignPin& pin : net->nodes) {
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (netlist_component_dnp(*part, variant) || graph.ambiguous_references.contains(pin.reference)) continue;
      if (!is_zero_ohm_link(pin.reference, netlist_component_value(*part, variant))) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto nets, nets_of(graph, pin.reference));
      if (auto m = far_net(*nets, n)) next.push_back(*m);
    }
    return next;
  }));
  return order;
}

// An empty list gives an empty name. Any listed name that the graph does not know fails the call.
Result<std::string> pick_rail_name(const DesignGraph& graph, const std::vector<std::string>& names) {
  if (names.empty()) return std::string();
  // Smaller ranks first: user names, local names, busier nets, shorter names.
  auto rank = [&](const std::string& name) -> Result<std::tuple<bool, bool, long long, std::size_t>> {
    TOLVANE_ASSIGN_OR_RETURN(auto position, net_position(graph, name));
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, position));
    // Tuples compare from left to right and false sorts before true, so a name without the "Net-("
    // prefix beats one with it whatever the pin counts. The count is negated to put busier nets
    // first: 12 pins give -12, ahead of -3 for 3 pins. The cast comes before the minus because
    // negating an unsigned size would wrap.
    return std::tuple{name.starts_with("Net-("), name.find('/') != std::string::npos,
                      -static_cast<long long>(net->nodes.size()), name.size()};
  };
  auto best_rank = rank(names.front());
  TOLVANE_TRY(best_rank);
  std::size_t best = 0;
  for (std::size_t i = 1; i < names.size(); ++i) {
    auto r = rank(names[i]);
    TOLVANE_TRY(r);
    // Strictly smaller, so on a tie the earlier name stays.
    if (*r < *best_rank) {
      best = i;
      best_rank = std::move(r);
    }
  }
  return names[best];
}

Result<std::string> rail_name_for_net(const RailNamingContext& context, std::size_t net) {
  TOLVANE_ASSIGN_OR_RETURN(auto trace, walk_rail(context.graph, net, context.variant));
  return rail_name_for_net(context, net, trace);
}

// For callers that already hold the trace. It must come from a walk that began at `net`, which is
// indexed directly when every member net is excluded.
Result<std::string> rail_name_for_net(const RailNamingContext& context, std::size_t net, const RailTrace& trace) {
  std::vector<std::string> names;
  for (const std::string& name : trace.member_nets) {
    TOLVANE_ASSIGN_OR_RETURN(auto position, net_position(context.graph, name));
    if (!context.excluded.contains(position)) names.push_back(name);
  }
  if (names.empty()) return context.graph.nets[net].name;  // the net the walk started from
  // Sorting makes a tie in rank go to the name that is first in text order, not to whichever net
  // the walk reached first.
  std::sort(names.begin(), names.end());
  return pick_rail_name(context.graph, names);
}

// True when each fitted part on the net, power_in pins aside, is a resistor with exactly two nets
// whose other net is ground. A supply pin with R3 to ground passes.
Result<bool> net_has_only_ground_resistors(const DesignGraph& graph, const DesignNet& net,
                                           const OptionalVariant& variant) {
  TOLVANE_ASSIGN_OR_RETURN(auto here, net_position(graph, net.name));
  bool considered = false;
  for (const DesignPin& pin : net.nodes) {
    if (pin.pin_type == "power_in") continue;
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
    if (netlist_component_dnp(*part, variant)) continue;
    considered = true;
    if (reference_prefix(pin.reference) != "R") return false;
    TOLVANE_ASSIGN_OR_RETURN(auto nets, nets_of(graph, pin.reference));
    if (nets->size() != 2) return false;
    for (std::size_t other : *nets) {
      if (other == here) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto far, net_at(graph, other));
      if (!is_ground_net(*far)) return false;
    }
  }
  // A net with nothing but power_in pins or unfitted parts has no resistor to judge by and gives
  // false.
  return considered;
}

// The test keeps a reference to the graph and its own copy of the variant, so the graph must
// outlive the returned function.
NetTest power_rail_test(const DesignGraph& graph, const OptionalVariant& variant) {
  return [&graph, variant](const DesignNet& net) { return is_power_rail_net(graph, net, variant); };
}

// Ground is checked first, so a ground net passes without the rail check. The graph is held by
// reference here as well.
NetTest ground_or_power_rail_test(const DesignGraph& graph, const OptionalVariant& variant) {
  return [&graph, variant](const DesignNet& net) -> Result<bool> {
    if (is_ground_net(net)) return true;
    return is_power_rail_net(graph, net, variant);
  };
}

// Each result pairs a net that passes `test` with the part that leads into it. With R1 from SIG to
// N1 and R2 from N1 to +3V3, the walk records R2 with +3V3, not R1. The start net itself is not
// tested.
Result<std::set<ReferenceNet>> trace_net_to_rail(const DesignGraph& graph, std::size_t start,
                                                 const OptionalVariant& variant, const NetTest& test) {
  std::set<ReferenceNet> found;
  // Whether the walk goes on into a net: only ordinary signal nets.
  auto leads_on = [&](const DesignNet& net) -> Result<bool> {
    // Stopping at ground and power rails keeps the walk from entering a supply and listing the
    // pull-ups of unrelated signals. Such a net can still be recorded, since the test in `reach`
    // does not depend on this.
    if (is_ground_net(net)) return false;
    TOLVANE_ASSIGN_OR_RETURN(auto rail, is_power_rail_net(graph, net, variant));
    return !rail;
  };
  TOLVANE_TRY(breadth_first(graph, start, [&](std::size_t n) -> Result<std::vector<std::size_t>> {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, n));
    std::vector<std::size_t> next;
    for (const DesignPin& pin : net->nodes) {
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (netlist_component_dnp(*part, variant)) continue;
      const bool ambiguous = graph.ambiguous_references.contains(pin.reference);
      const bool link = !ambiguous && is_zero_ohm_link(pin.reference, netlist_component_value(*part, variant));
      std::string_view prefix = reference_prefix(pin.reference);
      if (!link && prefix != "R" && prefix != "RN" && prefix != "RP") continue;
      TOLVANE_ASSIGN_OR_RETURN(auto nets, nets_of(graph, pin.reference));
      // Visits a far net m: records it when it passes the test, and queues it
      // when the walk may go on through it.
      auto reach = [&](std::size_t m, bool may_lead_on) -> Status {
        TOLVANE_ASSIGN_OR_RETURN(auto far, net_at(graph, m));
        TOLVANE_ASSIGN_OR_RETURN(auto passes, test(*far));
        if (passes) found.emplace(pin.reference, far->name);
        if (!may_lead_on) return ok();
        TOLVANE_ASSIGN_OR_RETURN(auto on, leads_on(*far));
        if (on) next.push_back(m);
        return ok();
      };
      if (link) {
        if (auto m = far_net(*nets, n)) {
          TOLVANE_TRY(reach(*m, true));
          continue;
        }
      }
      if (prefix != "R" && prefix != "RN" && prefix != "RP") continue;
      // Only an unambiguous resistor with two nets is walked through. Networks (RN, RP) have no
      // known pairing of pins here, so each of their other nets is tested but none is entered.
      const bool walk_through = prefix == "R" && nets->size() == 2 && !ambiguous;
      for (std::size_t m : *nets) {
        if (m == n) continue;
        TOLVANE_TRY(reach(m, walk_through));
      }
    }
    return next;
  }));
  return found;
}

}  // namespace tolvane::core
