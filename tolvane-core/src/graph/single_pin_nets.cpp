// Single-pin nets against KiCad's netlist. A sheet alone cannot tell a label
// without partner from one whose net goes on in another sheet; the netlist of
// the whole design can, so every candidate of the sheet scan is tied to its
// netlist net where one can be found and judged by that net's pins. The
// design review's audit of the same kind reads the netlist alone.
#include <set>
#include <unordered_map>

#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/single_pin.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_sexp/netlist.hpp"

namespace tolvane::core {
namespace {

// The net's name after its last "/", for nets that have one: a name ending
// in "/<E>" where E holds no "/" has E as exactly that segment.
std::unordered_map<std::string_view, std::vector<std::size_t>> nets_by_last_segment(const DesignGraph& graph) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < graph.nets.size(); ++i) {
    std::string_view name = graph.nets[i].name;
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) out[name.substr(slash + 1)].push_back(i);
  }
  return out;
}

// The sheet paths (by sheet names) under which the scanned file is used.
std::set<std::string> sheet_prefixes(const DesignGraph& graph,
                                     const std::optional<std::vector<std::string>>& sheet_instance_paths) {
  std::set<std::string> prefixes;
  if (!sheet_instance_paths) {
    for (const DesignPart& part : graph.parts) prefixes.insert(part.sheet_names);
    return prefixes;
  }
  const std::set<std::string> wanted(sheet_instance_paths->begin(), sheet_instance_paths->end());
  for (const DesignPart& part : graph.parts)
    if (part.sheet_tstamps && wanted.contains(*part.sheet_tstamps)) prefixes.insert(part.sheet_names);
  return prefixes;
}

}  // namespace

ConfirmedSinglePinNets confirm_single_pin_nets(const DesignGraph& graph,
                                               const std::optional<std::vector<std::string>>& sheet_instance_paths,
                                               std::vector<SinglePinCandidate> rows) {
  const std::set<std::string> prefixes = sheet_prefixes(graph, sheet_instance_paths);
  std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> by_segment;

  ConfirmedSinglePinNets out;
  for (SinglePinCandidate& row : rows) {
    // The labels' own text, and KiCad's name of their net where the scan
    // gave it.
    const std::string label = row.sheet_net.value_or(row.net);
    std::optional<std::string> kicad_name;
    if (row.sheet_net) kicad_name = row.net;
    if (looks_like_bus_name(label)) continue;

    std::optional<std::size_t> found;
    if (row.pin && row.pin->reference) {
      // An ambiguous reference has no entry here and falls to the name.
      if (auto it = graph.pin_net.find(PinKey{*row.pin->reference, row.pin->number}); it != graph.pin_net.end())
        found = it->second;
    }
    const std::string escaped = netlist_name_text(label);
    if (!found && kicad_name)
      if (auto it = graph.net_index.find(*kicad_name); it != graph.net_index.end()) found = it->second;
    if (!found) {
      std::vector<std::string> candidates;
      for (const std::string& prefix : prefixes) candidates.push_back(prefix + escaped);
      candidates.push_back(escaped);
      for (const std::string& candidate : candidates) {
        auto it = graph.net_index.find(candidate);
        if (it == graph.net_index.end()) continue;
        if (!found || graph.nets[it->second].nodes.size() >= graph.nets[*found].nodes.size()) found = it->second;
      }
    }
    if (!found) {
      if (!by_segment) by_segment = nets_by_last_segment(graph);
      auto it = by_segment->find(escaped);
      if (it != by_segment->end() && it->second.size() == 1) found = it->second.front();
    }
    if (!found) {
      out.rows.push_back(std::move(row));
      continue;
    }

    const DesignNet& net = graph.nets[*found];
    const std::size_t pin_count = net.nodes.size();
    if (pin_count >= 2) continue;
    if (pin_count == 1) {
      const DesignPin& pin = net.nodes.front();
      if (pin.no_connect) continue;
      if (pin_named_after_net(label, pin)) {
        out.spare_pin_labels.push_back(label);
        continue;
      }
    }
    row.kicad_net = net.name;
    row.pin_count = pin_count;
    row.cross_sheet_unverified = false;
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<AuditReport> single_pin_nets_audit(const DesignGraph& graph, const AuditFileFilter& scope,
                                          const std::optional<std::string>& variant) {
  std::optional<std::string_view> in_variant;
  if (variant) in_variant = *variant;
  AuditReport report;
  for (const DesignNet& net : graph.nets) {
    if (net.nodes.size() != 1) continue;
    const DesignPin& pin = net.nodes.front();
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
    // KiCad names nets that carry no label itself; only a label can be misspelt.
    if (net.name.starts_with("unconnected-") || net.name.starts_with("Net-(")) continue;
    if (pin.no_connect || sexp::netlist_component_dnp(*part, in_variant)) continue;
    if (!part_passes_file_filter(*part, scope)) continue;
    if (is_ground_net(net)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto rail, is_power_rail_net(graph, net, variant));
    if (rail || pin_named_after_net(net_name_last_segment(net.name), pin)) continue;
    AuditFinding& finding = report.findings.emplace_back(AuditFinding{
        .severity = "warning",
        .category = "connection",
        .issue = "Net '" + net.name + "' reaches only " + pin.reference + "." + pin.pin,
        .recommendation = "Check the label on '" + net.name + "': another label may be spelled differently"});
    set_finding_part(finding, *part);
  }
  return report;
}

}  // namespace tolvane::core
