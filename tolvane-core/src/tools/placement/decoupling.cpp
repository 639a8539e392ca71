/*
 * Indexes the pads by net and by footprint, then looks at each capacitor whose value has a
 * distance limit and picks the IC it serves. The walk runs from the lookup tables, through one
 * candidate rail per IC, to the nearest candidate. A capacitor with no candidate gets a reason in
 * words, and one beyond its limit is tested against the connectors before it counts as too far.
 * The tables only borrow text from the caller's footprints and pad index, while the results own
 * their strings, so the inputs must stay unchanged during the call but not after it.
 */
#include "tools/placement/decoupling.hpp"

#include <cmath>
#include <compare>
#include <set>

#include "tolvane_platform/text.hpp"
#include "tools/placement/board_readers.hpp"

namespace tolvane::core::placement {
namespace {

using NameSet = std::set<std::string_view>;

// The keys and set entries are views, so these tables must not outlive the footprints and pad
// index they were built from.
struct Maps {
  std::map<std::string_view, NameSet> nets_of_reference;
  std::map<std::string_view, NameSet> references_of_net;
  std::map<std::string_view, NameSet> through_hole_nets;
  std::map<std::string_view, std::uint8_t> side_of_reference;
};

Maps working_maps(const std::vector<sexp::FootprintBox>& footprints, const sexp::PadNetIndex& pad_nets) {
  Maps m;
  for (const auto& [net, pads] : pad_nets.pads_by_net) {
    for (const sexp::PadRecord& pad : pads) {
      // The sets fold repeated pads: an IC with six pads on one rail adds a single reference to
      // that rail's count.
      m.nets_of_reference[pad.reference].insert(net);
      m.references_of_net[net].insert(pad.reference);
      if (pad.through_hole) m.through_hole_nets[pad.reference].insert(net);
    }
  }
  for (const sexp::FootprintBox& fp : footprints) {
    if (fp.reference) m.side_of_reference[*fp.reference] = fp.side;
  }
  return m;
}

// A missing key yields one shared empty set, so callers can hold the reference and the const map
// gains no entry.
const NameSet& lookup(const std::map<std::string_view, NameSet>& map, std::string_view key) {
  static const NameSet kNone;
  auto it = map.find(key);
  return it == map.end() ? kNone : it->second;
}

std::size_t reference_count(const Maps& m, std::string_view net) { return lookup(m.references_of_net, net).size(); }

// Zero when the point is inside the box or on its edge. For a box 0..10 by 0..5 and the point (13,
// 9), dx is 3, dy is 4 and the distance 5.
double distance_to_box(double cx, double cy, const sexp::FootprintBox& box) {
  double dx = std::fmax(std::fmax(cx - box.max_x, box.min_x - cx), 0.0);
  double dy = std::fmax(std::fmax(cy - box.max_y, box.min_y - cy), 0.0);
  return std::hypot(dx, dy);
}

// The count includes the capacitor itself, and the limit is inclusive: a rail with 8 references
// passes, one with 9 does not.
bool low_fanout_rail(const Maps& m, std::string_view net) {
  return !is_ground_net_name(net) && reference_count(m, net) <= kRailFanoutLimit;
}

struct Candidate {
  const sexp::FootprintBox* ic = nullptr;
  std::string_view rail;
  std::size_t count = 0;
  double distance = 0;
};

// The rail this IC shares with the capacitor that joins the fewest references; none when they
// share only ground or crowded nets.
std::optional<Candidate> ic_rail_candidate(const Maps& m, const NameSet& cap_nets, double cx, double cy,
                                           const sexp::FootprintBox& ic) {
  const NameSet& ic_nets = lookup(m.nets_of_reference, *ic.reference);
  if (ic_nets.empty()) return std::nullopt;
  std::optional<Candidate> best;
  for (std::string_view net : cap_nets) {
    if (!ic_nets.contains(net) || !low_fanout_rail(m, net)) continue;
    std::size_t count = reference_count(m, net);
    // Nets are walked in byte order, so the first of equal counts stays.
    if (!best || count < best->count) best = Candidate{&ic, net, count, 0};
  }
  // The distance depends on the IC and not on the rail, so it is measured once, after the rail is
  // settled.
  if (best) best->distance = distance_to_box(cx, cy, ic);
  return best;
}

// True for an empty `inner`; the connector search relies on being reached only for a capacitor
// that has nets.
bool includes(const NameSet& outer, const NameSet& inner) {
  for (std::string_view n : inner) {
    if (!outer.contains(n)) return false;
  }
  return true;
}

struct ConnectorHit {
  const sexp::FootprintBox* connector = nullptr;
  double distance = 0;
};

// A connector qualifies only when it carries all of the capacitor's nets, ground included. Of
// equally near ones, the first in board order stays.
std::optional<ConnectorHit> nearest_interface_connector(const Maps& m,
                                                        const std::vector<const sexp::FootprintBox*>& connectors,
                                                        const NameSet& cap_nets, std::uint8_t cap_side, double cx,
                                                        double cy) {
  std::optional<ConnectorHit> best;
  for (const sexp::FootprintBox* j : connectors) {
    if (!includes(lookup(m.nets_of_reference, *j->reference), cap_nets)) continue;
    auto side = m.side_of_reference.find(*j->reference);
    bool same_side = side != m.side_of_reference.end() && side->second == cap_side;
    // From the other side of the board, surface pads do not count: each capacitor net must reach
    // the connector through a through-hole pad.
    if (!same_side && !includes(lookup(m.through_hole_nets, *j->reference), cap_nets)) continue;
    double d = distance_to_box(cx, cy, *j);
    if (!best || std::strong_order(d, best->distance) < 0) best = ConnectorHit{j, d};
  }
  return best;
}

// Tests run from the capacitor's own nets outwards to the ICs, so the first reason that holds is
// the most basic one.
std::string unassociated_reason(const Maps& m, const NameSet& cap_nets,
                                const std::vector<const sexp::FootprintBox*>& ics) {
  if (cap_nets.empty()) return "the capacitor has no named pad nets";
  NameSet non_ground;
  for (std::string_view n : cap_nets) {
    if (!is_ground_net_name(n)) non_ground.insert(n);
  }
  if (non_ground.empty()) return "the capacitor exposes only ground-like nets; ground alone does not identify an IC";
  bool any_low = false;
  // One rail within the limit is enough to go on to the ICs.
  for (std::string_view n : non_ground) any_low = any_low || reference_count(m, n) <= kRailFanoutLimit;
  if (!any_low) {
    return "every non-ground net exceeds the conservative fanout limit of " + std::to_string(kRailFanoutLimit) +
           " references";
  }
  for (const sexp::FootprintBox* ic : ics) {
    const NameSet& ic_nets = lookup(m.nets_of_reference, *ic->reference);
    for (std::string_view n : non_ground) {
      if (ic_nets.contains(n) && reference_count(m, n) <= kRailFanoutLimit)
        return "no conservative capacitor-to-IC association could be proved";
    }
  }
  return "no IC shares a non-ground, low-fanout rail with the capacitor";
}

}  // namespace

// Compares normalised text, not quantities: " 100nF " becomes "100n" and gives 2.5, while "100 nF"
// keeps its inner space and gives none.
std::optional<double> capacitor_distance_limit(std::string_view value) {
  std::size_t start = 0;
  std::size_t end = value.size();
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (start < end && space(value[start])) ++start;
  while (end > start && space(value[end - 1])) --end;
  std::string v;
  for (std::size_t i = start; i < end; ++i) {
    char c = value[i];
    // The micro sign, U+00B5, is C2 B5 in UTF-8.
    if (static_cast<unsigned char>(c) == 0xc2 && i + 1 < end && static_cast<unsigned char>(value[i + 1]) == 0xb5) {
      v.push_back('u');
      ++i;
      continue;
    }
    v.push_back(text::ascii_lower(c));
  }
  // The text is lower case by now, so this drops the unit of both "1uF" and "1UF".
  if (!v.empty() && v.back() == 'f') v.pop_back();
  if (v == "100n" || v == "0.1u" || v == ".1u") return 2.5;
  if (v == "1u" || v == "1000n") return 5.0;
  if (v == "10u") return 10.0;
  return std::nullopt;
}

DecouplingAnalysis associate_decoupling_caps(const std::vector<sexp::FootprintBox>& footprints,
                                             const sexp::PadNetIndex& pad_nets,
                                             const std::map<std::string, std::string>& values) {
  DecouplingAnalysis out;
  // Without any values no capacitor could get a limit, so the tables are not built.
  if (values.empty()) return out;
  Maps m = working_maps(footprints, pad_nets);
  std::vector<const sexp::FootprintBox*> ics;
  std::vector<const sexp::FootprintBox*> connectors;
  for (const sexp::FootprintBox& fp : footprints) {
    if (!fp.reference) continue;
    std::string_view prefix = reference_prefix(*fp.reference);
    // The whole prefix must match, so a reference such as UA1 is not taken as an IC.
    if (prefix == "U")
      ics.push_back(&fp);
    else if (prefix == "J")
      connectors.push_back(&fp);
  }
  for (const sexp::FootprintBox& cap : footprints) {
    if (!cap.reference || reference_prefix(*cap.reference) != "C") continue;
    auto value = values.find(*cap.reference);
    if (value == values.end()) continue;
    std::optional<double> limit = capacitor_distance_limit(value->second);
    if (!limit) continue;
    // Distances start at the centre of the capacitor's box, not at its footprint origin or a pad.
    double cx = (cap.min_x + cap.max_x) * 0.5;
    double cy = (cap.min_y + cap.max_y) * 0.5;
    const NameSet& cap_nets = lookup(m.nets_of_reference, *cap.reference);
    std::optional<Candidate> chosen;
    if (!cap_nets.empty()) {
      for (const sexp::FootprintBox* ic : ics) {
        std::optional<Candidate> c = ic_rail_candidate(m, cap_nets, cx, cy, *ic);
        if (!c) continue;
        if (!chosen) {
          chosen = c;
          continue;
        }
        // Nearest first, then the rail with fewer references, then the lower reference in byte
        // order, where "U10" comes before "U2". The result therefore does not depend on the order
        // of the ICs.
        auto by_distance = std::strong_order(c->distance, chosen->distance);
        bool better = by_distance < 0 ||
                      (by_distance == 0 && (c->count < chosen->count ||
                                            (c->count == chosen->count && *c->ic->reference < *chosen->ic->reference)));
        if (better) chosen = c;
      }
    }
    if (!chosen) {
      out.unassociated.push_back(*cap.reference);
      out.unassociated_reasons.push_back({*cap.reference, value->second, unassociated_reason(m, cap_nets, ics)});
      continue;
    }
    DecouplingAssociation a{
        *cap.reference,   value->second, *chosen->ic->reference, std::string(chosen->rail), chosen->count,
        chosen->distance, *limit,        "within_limit"};
    // A distance equal to the limit is still within it.
    if (a.distance_mm > a.limit_mm) {
      auto hit = nearest_interface_connector(m, connectors, cap_nets, cap.side, cx, cy);
      // The connector is held to the same limit. A 100nF capacitor 4 mm from its IC is an
      // interface filter with a connector at 2 mm, and too far with one at 3 mm.
      if (hit && hit->distance <= a.limit_mm) {
        a.status = "interface_filter";
        out.interface_filtered.push_back({a.reference, a.value, *hit->connector->reference, hit->distance, *limit});
      } else {
        a.status = "too_far";
        // Copied after the status is set and before `a` is moved into the full list below.
        out.too_far.push_back(a);
      }
    }
    out.associations.push_back(std::move(a));
  }
  return out;
}

}  // namespace tolvane::core::placement
