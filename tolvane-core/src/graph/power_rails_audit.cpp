// The power-rails audit: each supply rail (a supply net with the nets that
// fitted series parts join to it) judged once for decoupling, bulk
// capacitance, power pins per capacitor and a test point, after the ground
// pins that sit on a supply net.
#include <set>
#include <unordered_set>

#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// Passes over the nets twice. The first pass reports power_in pins with a ground name on a supply
// net. The second picks the nets that count as supplies, by pin or by name, walks each out to its
// whole rail and judges that rail as one. The visited set takes in the names of all nets a walk
// reached, so a rail is not judged again from another of its nets. A failed lookup in either pass
// ends the audit with its error.
constexpr const char* kCategory = "power";
constexpr double kBulkLimitUf = 1.0;
constexpr std::size_t kPinsPerCapacitor = 8;

std::string pin_label_text(const DesignPin& pin) { return pin.pin_function ? *pin.pin_function : pin.pin; }

bool names_ground(std::string_view pin_function) {
  // A substring test that ignores case: "AGND" and "gnd_1" count as ground, "VSS" does not.
  const std::string upper = text::ascii_upper(pin_function);
  return upper.find("GND") != std::string::npos || upper.find("GROUND") != std::string::npos;
}

// The rail's net with this name. Rail names come from the graph's own nets,
// so a miss is a broken invariant, which ends the audit.
Result<const DesignNet*> rail_net(const DesignGraph& graph, const std::string& name) {
  auto it = graph.net_index.find(name);
  if (it == graph.net_index.end())
    return fail("the design graph has no net " + text::debug_quoted(name) + ", although its rail walk reached it");
  return net_at(graph, it->second);
}

Result<bool> fitted(const DesignGraph& graph, const DesignPin& pin, const std::optional<std::string>& variant) {
  TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
  return !sexp::netlist_component_dnp(*part, variant);
}

// A finding about a whole rail, which concerns no one part.
AuditFinding rail_finding(std::string severity, std::string issue, std::string recommendation) {
  return AuditFinding{.severity = std::move(severity),
                      .category = kCategory,
                      .issue = std::move(issue),
                      .recommendation = std::move(recommendation)};
}

}  // namespace

// One connected, fitted power_in or power_out pin is enough, unless the inductor-or-diode test
// sets it aside. A net with only ground resistors is ruled out before its pins are looked at.
Result<bool> net_carries_supply_pin(const DesignGraph& graph, const std::optional<std::string>& variant,
                                    const DesignNet& net) {
  TOLVANE_ASSIGN_OR_RETURN(auto strapped, net_has_only_ground_resistors(graph, net, variant));
  if (strapped) return false;
  for (const auto& pin : net.nodes) {
    if (pin.pin_type != "power_in" && pin.pin_type != "power_out") continue;
    if (pin.no_connect) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto is_fitted, fitted(graph, pin, variant));
    if (!is_fitted) continue;
    if (!pin_meets_inductor_or_diode(net.nodes, pin)) return true;
  }
  return false;
}

Result<PowerRailsReport> power_rails_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                           const std::optional<std::string>& variant) {
  PowerRailsReport report;
  std::vector<AuditFinding>& findings = report.findings;

  // Ground pins wired to a supply.
  for (const auto& net : graph.nets) {
    const std::string_view segment = net_name_last_segment(net.name);
    // Only the last segment of the net name is judged. Names with a leading minus are passed over,
    // so a ground-named pin on a net such as -12V is not reported.
    if (!is_power_net_name(segment) || segment.starts_with('-')) continue;
    for (const auto& pin : net.nodes) {
      if (pin.pin_type != "power_in" || !pin.pin_function || !names_ground(*pin.pin_function)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      if (sexp::netlist_component_dnp(*part, variant) || !part_passes_file_filter(*part, file_filter)) continue;
      AuditFinding& finding = findings.emplace_back(AuditFinding{
          .severity = "error",
          .category = kCategory,
          .issue = "Ground pin '" + pin_label_text(pin) + "' on " + pin.reference + " is on supply net '" + net.name +
                   "'",
          .recommendation = "Connect " + pin.reference + " pin " + pin.pin + " to ground"});
      set_finding_part(finding, *part);
      finding.evidence = "pin_type";
    }
  }

  const RailNamingContext naming{graph, {}, variant};
  std::unordered_set<std::string> visited;
  for (std::size_t n = 0; n < graph.nets.size(); ++n) {
    const DesignNet& net = graph.nets[n];
    if (visited.contains(net.name) || is_ground_net(net)) continue;
    const bool named = is_power_net_name(net_name_last_segment(net.name));
    bool populated = false;
    if (named) {
      for (const auto& pin : net.nodes) {
        TOLVANE_ASSIGN_OR_RETURN(auto is_fitted, fitted(graph, pin, variant));
        if (is_fitted) {
          populated = true;
          break;
        }
      }
    }
    TOLVANE_ASSIGN_OR_RETURN(auto carries, net_carries_supply_pin(graph, variant, net));
    // A name alone makes a supply only if a fitted part sits on the net, so a named net whose
    // parts are all left out in this variant is skipped. A net that carries a supply pin has a
    // fitted part by definition.
    if (!carries && !(named && populated)) continue;

    TOLVANE_ASSIGN_OR_RETURN(auto rail, walk_rail(graph, n, variant));
    // Marked before the scope test below, so a rail outside the file filter is not walked again
    // from its other nets.
    for (const auto& name : rail.member_nets) visited.insert(name);

    // The rail's nets, by name, in rail order.
    std::vector<const DesignNet*> members;
    members.reserve(rail.member_nets.size());
    for (const auto& name : rail.member_nets) {
      TOLVANE_ASSIGN_OR_RETURN(auto member, rail_net(graph, name));
      members.push_back(member);
    }

    // The name is the weaker evidence. One member net with a supply pin raises it to "pin_type",
    // which turns a missing capacitor from a warning into an error.
    const char* evidence = "net_name";
    for (const DesignNet* member : members) {
      TOLVANE_ASSIGN_OR_RETURN(auto member_carries, net_carries_supply_pin(graph, variant, *member));
      if (member_carries) {
        evidence = "pin_type";
        break;
      }
    }

    // With a filter, a single matching part on any member net, fitted or not, brings the rail into
    // scope. The rail is then judged whole, including its parts from other files.
    bool in_scope = !file_filter;
    if (file_filter) {
      for (const DesignNet* member : members) {
        for (const auto& pin : member->nodes) {
          TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
          if (part_passes_file_filter(*part, file_filter)) {
            in_scope = true;
            break;
          }
        }
        if (in_scope) break;
      }
    }
    if (!in_scope) continue;

    // Named as the power tree names it: on a full tie the bytewise smallest
    // name, whatever net the walk started from.
    TOLVANE_ASSIGN_OR_RETURN(auto rail_name, rail_name_for_net(naming, n, rail));

    // Holds references, not pins, so an IC with six supply pins counts once. Two entries mean that
    // the rail links at least two parts, which the capacitor checks below ask for.
    std::set<std::string> supplied;
    bool has_load = false;
    for (const DesignNet* member : members) {
      const bool power_like = is_power_net_name(net_name_last_segment(member->name));
      for (const auto& pin : member->nodes) {
        if (pin.no_connect) continue;
        TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
        if (sexp::netlist_component_dnp(*part, variant)) continue;
        // A connector is added to supplied but doesn't set has_load, so a rail with one connector
        // and nothing else is not reported for lacking capacitors.
        if (is_connector_reference(pin.reference)) {
          supplied.insert(pin.reference);
          continue;
        }
        if (pin_meets_inductor_or_diode(member->nodes, pin)) continue;
        const std::string_view prefix = reference_prefix(pin.reference);
        // A pin is a load by its type, by its function name or, only on a net named as power, as a
        // passive or unspecified pin of a U or IC part. The last case catches symbols whose pins
        // were never given a power type.
        const bool load = pin.pin_type == "power_in" ||
                          (pin.pin_function && classify_supply_pin(*pin.pin_function, pin.pin_type)) ||
                          (power_like && (prefix == "U" || prefix == "IC") &&
                           (pin.pin_type == "passive" || pin.pin_type == "unspecified"));
        if (load) {
          supplied.insert(pin.reference);
          has_load = true;
        } else if (pin.pin_type == "power_out") {
          supplied.insert(pin.reference);
        }
      }
    }

    // Findings from this index on belong to this rail and get its evidence at the end of the loop;
    // earlier ones must keep their own.
    const std::size_t first_rail_finding = findings.size();
    const std::string& name = rail_name;
    const std::size_t caps = rail.capacitors.size();
    if (caps == 0 && (supplied.size() >= 2 || has_load)) {
      findings.push_back(rail_finding(std::string_view(evidence) == "pin_type" ? "error" : "warning",
                                      "Power rail '" + name + "' has no decoupling capacitors",
                                      "Add at least one 100nF ceramic cap on the '" + name + "' rail"));
    } else if (caps > 0 && supplied.size() >= 2) {
      double total_uf = 0;
      bool readable = true;
      // One unreadable value drops the check, because a partial sum could fall under the limit
      // when the rail does not. Three 100nF parts sum to 0.3 and are reported; with a 10uF part
      // added, 10.3 is not.
      for (const auto& [reference, value] : rail.capacitors) {
        auto uf = find_capacitance_in_text(value);
        if (!uf) {
          readable = false;
          break;
        }
        total_uf += *uf;
      }
      if (readable && total_uf < kBulkLimitUf)
        findings.push_back(rail_finding("info", "Power rail '" + name + "' has under 1 uF of capacitance",
                                        "Check the '" + name + "' rail's bulk capacitance against the current it draws"));
    }
    // Counts pins, unlike supplied, and takes them from the rail walk's own list, with connectors
    // left out.
    std::size_t power_pins = 0;
    for (const auto& load : rail.load_pins)
      if (!is_connector_reference(load.reference)) ++power_pins;
    // Two capacitors allow 16 pins: 16 pass and 17 are reported. A rail without capacitors is left
    // to the check above.
    if (caps > 0 && power_pins > kPinsPerCapacitor * caps)
      findings.push_back(rail_finding("warning",
                                      "Power rail '" + name + "' has " + std::to_string(power_pins) + " power pins on " +
                                          std::to_string(caps) + " capacitors",
                                      "Check that the '" + name + "' rail has enough local decoupling"));
    if (rail.test_points.empty())
      findings.push_back(rail_finding("info", "Power rail '" + name + "' has no test point",
                                      "Add a test point on '" + name + "' for debugging"));
    for (std::size_t i = first_rail_finding; i < findings.size(); ++i) findings[i].evidence = evidence;
    // Reached for each rail in scope, so one without findings is listed too.
    report.power_nets.push_back(name);
  }
  return report;
}

}  // namespace tolvane::core
