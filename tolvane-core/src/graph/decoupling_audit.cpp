// The decoupling audit: every supply pin shares its rail (its net and the
// nets zero-ohm links and bridged jumpers join to it) with a fitted
// capacitor, and, when the graph carries the saved board's pads, the nearest
// such capacitor sits within 10 mm of the pin.
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// Walks the nets, leaving out ground nets and those that hold only ground resistors, and asks of
// each supply pin whether the rail around its net holds a capacitor. A pin without one becomes a
// finding at once; a pin with one counts as a pass and, when the graph has board pads, goes on to
// BoardCheck, which collects the pins beyond the limit in far_pins. After the net loop those pins
// are grouped into one finding per net, and last come the ICs for which no power pin was seen. A
// failed lookup on the way ends the whole audit with its error.
constexpr double kFarPinLimitMm = 10.0;
constexpr const char* kCategory = "decoupling";

// (reference, pin label, net position), compared in that order.
using PinOnNet = std::tuple<std::string, std::string, std::size_t>;

struct FarEntry {
  double distance = 0;
  std::string capacitor;
};

std::string pin_label_text(const DesignPin& pin) { return pin.pin_function ? *pin.pin_function : pin.pin; }

// A pin typed power_in counts whatever its name. For other types the function name decides, so
// such a pin without a function name is not a supply pin.
bool is_power_pin(const DesignPin& pin) {
  if (pin.pin_type == "power_in") return true;
  return pin.pin_function && classify_supply_pin(*pin.pin_function, pin.pin_type);
}

// Whole millimetres, an exact half to the even neighbour.
std::string whole_mm(double mm) {
  double floor = std::floor(mm);
  double rest = mm - floor;
  // 10.3 gives 10, 10.5 gives 10 because 10 is even, and 11.5 gives 12 because 11 is odd.
  double whole = rest > 0.5 ? floor + 1 : rest < 0.5 ? floor : (std::fmod(floor, 2.0) == 0 ? floor : floor + 1);
  return std::to_string(static_cast<long long>(whole));
}

std::string decoupling_recommendation(std::string_view reference, std::string_view label) {
  return "Add a 100nF ceramic capacitor close to " + std::string(reference) + " pin '" + std::string(label) + "'";
}

// Holds only references: the pads belong to the graph, the counter and the map to
// decoupling_audit, so it must not outlive that call. Each run ends in one of three ways: the pin
// is counted as not on the board, it lies within the limit and leaves no trace, or it is kept in
// far_pins.
struct BoardCheck {
  const BoardPadIndex& pads;
  std::size_t& pins_not_on_board;
  std::map<PinOnNet, FarEntry>& far_pins;

  void run(const DesignPin& pin, const DesignNet& net, PinOnNet key, const std::set<std::string>& capacitors,
           const std::set<std::string>& rail_names) {
    if (pads.by_reference.empty()) {
      ++pins_not_on_board;
      return;
    }
    const BoardPad* own = nullptr;
    if (auto it = pads.by_reference.find(pin.reference); it != pads.by_reference.end()) {
      for (std::size_t position : it->second) {
        if (position >= pads.pads.size()) continue;
        const BoardPad& pad = pads.pads[position];
        // Pad number and net must both match, so a pad that the board still has on another net
        // counts as not on the board. If several pads match, the distance is measured from the
        // first one listed.
        if (pad.pad == pin.pin && pad.net == net.name) {
          own = &pad;
          break;
        }
      }
    }
    if (!own) {
      ++pins_not_on_board;
      return;
    }
    auto nearest = nearest_rail_capacitor(pads, *own, capacitors, rail_names);
    if (!nearest) {
      ++pins_not_on_board;
      return;
    }
    // The limit itself passes: a pin at exactly 10.0 mm is not far.
    if (nearest->distance <= kFarPinLimitMm) return;
    // Pins of one part with the same label on the same net share a key, and the farthest of them
    // is kept: 12 mm followed by 15 mm leaves 15 mm.
    auto [it, inserted] = far_pins.try_emplace(std::move(key), FarEntry{nearest->distance, nearest->capacitor});
    if (!inserted && nearest->distance > it->second.distance) it->second = FarEntry{nearest->distance, nearest->capacitor};
  }
};

}  // namespace

Result<DecouplingReport> decoupling_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                          const std::optional<std::string>& variant) {
  std::unordered_set<std::string> typed_power_parts;
  std::set<PinOnNet> reported;
  std::map<PinOnNet, FarEntry> far_pins;
  DecouplingReport report;
  std::size_t& total_power_pins = report.total_power_pins;
  std::size_t& pass_count = report.pass_count;
  std::vector<AuditFinding>& findings = report.findings;
  report.pcb_distance_checked = graph.board_pads.has_value();
  std::optional<BoardCheck> board;
  if (graph.board_pads) board.emplace(BoardCheck{*graph.board_pads, report.pins_not_on_board, far_pins});

  for (std::size_t n = 0; n < graph.nets.size(); ++n) {
    const DesignNet& net = graph.nets[n];
    // Must run before the ground and strap tests skip the net: a part whose only typed power pin
    // sits on ground still counts as typed and is not listed as unchecked at the end.
    for (const auto& pin : net.nodes)
      if (pin.pin_type == "power_in" || pin.pin_type == "power_out") typed_power_parts.insert(pin.reference);
    if (is_ground_net(net)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto strapped, net_has_only_ground_resistors(graph, net, variant));
    if (strapped) continue;

    // The rail is walked once the net has a pin to check: most nets have none.
    std::optional<std::set<std::string>> capacitors;
    std::set<std::string> rail_names;
    auto walk_rail_of_net = [&]() -> tolvane::Status {
      TOLVANE_ASSIGN_OR_RETURN(auto rail, rail_nets_via_series_parts(graph, n, variant));
      TOLVANE_ASSIGN_OR_RETURN(auto found, capacitors_on_nets(graph, variant, rail));
      TOLVANE_ASSIGN_OR_RETURN(auto names, net_names_at(graph, rail));
      capacitors = std::move(found);
      rail_names.insert(names.begin(), names.end());
      return tolvane::ok();
    };

    for (const auto& pin : net.nodes) {
      if (!is_power_pin(pin) || pin.no_connect) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (sexp::netlist_component_dnp(*part, variant)) continue;
      if (is_connector_reference(pin.reference)) continue;
      if (!part_passes_file_filter(*part, file_filter)) continue;
      // Tested before total_power_pins is raised, so these pins are neither passes nor findings
      // and show up only in their own counter.
      if (pin_meets_inductor_or_diode(net.nodes, pin)) {
        ++report.power_pins_not_loads;
        continue;
      }
      ++total_power_pins;
      // This adds the parts known only by a pin's name; parts with a typed pin were added at the
      // top of the net loop.
      typed_power_parts.insert(pin.reference);
      const bool typed = pin.pin_type == "power_in";
      if (!typed) ++report.name_matched_pins;
      std::string label = pin_label_text(pin);
      PinOnNet key{pin.reference, label, n};
      // Unset means the rail has not been walked yet, while an empty set means it was walked and
      // has no capacitor. Keeping the two apart limits the walk to once per net.
      if (!capacitors) {
        TOLVANE_TRY(walk_rail_of_net());
      }
      if (!capacitors->empty()) {
        ++pass_count;
        if (board) board->run(pin, net, std::move(key), *capacitors, rail_names);
        continue;
      }
      // Equal labels of one part on one net give one finding, although each pin was counted: two
      // bare VDD pins on U1 raise total_power_pins by 2 and the findings by 1.
      if (!reported.insert(key).second) continue;
      AuditFinding& finding = findings.emplace_back(AuditFinding{
          .severity = typed ? "error" : "warning",
          .category = kCategory,
          .issue = "Power pin '" + label + "' on " + pin.reference + " has no decoupling capacitor (net: " + net.name +
                   ")",
          .recommendation = decoupling_recommendation(pin.reference, label)});
      set_finding_part(finding, *part);
      finding.evidence = typed ? "pin_type" : "pin_name";
    }
  }

  // One finding per net whose pins lie far from their capacitors, in net order.
  std::map<std::size_t, std::vector<std::pair<const PinOnNet*, const FarEntry*>>> far_by_net;
  // The groups point into far_pins, which must not change from here on. Its key order carries
  // over, so each group is sorted by reference, then label.
  for (const auto& [key, entry] : far_pins) far_by_net[std::get<2>(key)].push_back({&key, &entry});
  for (const auto& [n, group] : far_by_net) {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, n));
    std::size_t worst = 0;
    // On equal distances the later entry wins: of 12, 15 and 15 mm the third is named as the
    // worst.
    for (std::size_t i = 1; i < group.size(); ++i)
      if (group[i].second->distance >= group[worst].second->distance) worst = i;
    const auto& [reference, label, net_position] = *group[worst].first;
    const FarEntry& far = *group[worst].second;
    std::string issue;
    std::string recommendation;
    if (group.size() == 1) {
      issue = "Power pin '" + label + "' on " + reference + " is " + whole_mm(far.distance) +
              " mm from its nearest capacitor, " + far.capacitor + " (net: " + net->name + ")";
      recommendation = decoupling_recommendation(reference, label);
    } else {
      std::set<std::string> references;
      // A part with several far pins is named once, so the list can be shorter than the pin count
      // that opens the sentence.
      for (const auto& [key, entry] : group) references.insert(std::get<0>(*key));
      issue = std::to_string(group.size()) + " power pins on net " + net->name + " are over " +
              whole_mm(kFarPinLimitMm) + " mm from a capacitor, up to " + whole_mm(far.distance) + " mm (" +
              reference + " pin '" + label + "' to " + far.capacitor +
              "): " + text::joined(references, ", ");
      recommendation = "Add a 100nF ceramic capacitor close to each of these pins";
    }
    // The finding is filed under the part of the worst pin; the rows carry every pin of the group
    // with its own capacitor and distance.
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, reference));
    std::vector<FarPin> rows;
    rows.reserve(group.size());
    for (const auto& [key, entry] : group)
      rows.push_back(FarPin{std::get<0>(*key), std::get<1>(*key), entry->capacitor, entry->distance});
    AuditFinding& finding = findings.emplace_back(AuditFinding{
        .severity = "warning", .category = kCategory, .issue = std::move(issue), .recommendation = std::move(recommendation)});
    set_finding_part(finding, *part);
    finding.evidence = "board_distance";
    finding.pins = std::move(rows);
  }

  // ICs none of whose pins is typed or named as power were never checked.
  std::vector<std::string> unchecked;
  for (const auto& part : graph.parts) {
    const std::string_view prefix = reference_prefix(part.reference);
    if (prefix != "U" && prefix != "IC") continue;
    // The same two exemptions as in the net loop, so a part that was left out there on purpose is
    // not reported as unchecked.
    if (sexp::netlist_component_dnp(part, variant) || !part_passes_file_filter(part, file_filter)) continue;
    if (!typed_power_parts.contains(part.reference)) unchecked.push_back(part.reference);
  }
  if (!unchecked.empty()) {
    findings.push_back(AuditFinding{
        .severity = "warning",
        .category = kCategory,
        .issue = std::to_string(unchecked.size()) +
                 " ICs have no pin typed or named as power, so their decoupling wasn't checked: " +
                 text::joined(unchecked, ", "),
        .recommendation = "Set each supply pin's electrical type to power input in the symbol",
        .evidence = "no_power_pins"});
  }
  report.unchecked_ics = unchecked.size();
  return report;
}

}  // namespace tolvane::core
