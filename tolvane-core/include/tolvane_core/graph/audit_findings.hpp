// The finding every design audit reports, what each schematic audit of the
// design graph gives, and the file filter those audits share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ---- findings ----

// Where the part a finding is about lives: the schematic file that holds its
// symbol and its sheet instance, each none when the netlist gives none.
struct FindingPlace {
  std::optional<std::string> source;
  std::optional<std::string> sheet_instance_path;
};

// A supply pin far from its nearest capacitor.
struct FarPin {
  std::string reference;
  std::string pin;  // the pin as the audit names it: its name, else its number
  std::string capacitor;
  double distance = 0;  // millimetres, not rounded
};

// One finding. `component` is none when the finding concerns no one part;
// a finding about one part has its reference there and its place.
struct AuditFinding {
  std::string severity;  // "error", "warning" or "info"
  std::string category;  // "bom", "decoupling", "connection", "power" or "dfm"
  std::optional<std::string> component;
  std::string issue;           // one sentence: what is wrong
  std::string recommendation;  // one sentence: what to do about it
  std::optional<FindingPlace> place;
  // What the finding was told by ("pin_type", "pin_name", "net_name",
  // "board_distance", "no_power_pins", "dnp").
  std::optional<std::string> evidence;
  // The pins of a board-distance finding.
  std::optional<std::vector<FarPin>> pins;
};

// Sets `component` to the part's reference and `place` to where it lives:
// what every finding about a part carries.
void set_finding_part(AuditFinding& finding, const DesignPart& part);

// ---- what the schematic audits give ----

// The findings of an audit, in the order it reports them.
struct AuditReport {
  std::vector<AuditFinding> findings;
};

struct BomHealthReport : AuditReport {
  std::size_t total_components = 0;
  std::size_t missing_mpn = 0;
  std::size_t missing_footprint = 0;
  std::size_t missing_value = 0;
};

struct ConnectionsReport : AuditReport {};

struct DecouplingReport : AuditReport {
  bool pcb_distance_checked = false;
  std::size_t pins_not_on_board = 0;
  std::size_t pass_count = 0;
  std::size_t total_power_pins = 0;
  std::size_t name_matched_pins = 0;
  std::size_t power_pins_not_loads = 0;
  std::size_t unchecked_ics = 0;
};

struct PowerRailsReport : AuditReport {
  std::vector<std::string> power_nets;  // each rail judged, by name, in the order judged
};

// ---- the file filter ----

// Sheet instance paths in the netlist's form ("/", "/<uuid>/"); present, the
// audit looks only at parts on those instances, absent at every part.
//
// A schematic audit takes the graph (whole design, read only), the file
// filter and the variant (one the design defines). It finds nothing rather
// than fail on any input; a failure is a broken invariant of the graph (a
// pin's reference or a rail's net the graph lacks), which ends that one audit
// and never the process.
using AuditFileFilter = std::optional<std::vector<std::string>>;

// No filter, or the part's sheet instance path is one of the filter's paths
// (a part without one, or an empty filter, fails).
bool part_passes_file_filter(const DesignPart& part, const AuditFileFilter& file_filter);

}  // namespace tolvane::core
