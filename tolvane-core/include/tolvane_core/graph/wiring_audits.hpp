// The design review's wiring and BOM audits on the design graph: connections
// (merged references, crossed and unpulled I2C lines, floating reset inputs),
// BOM health (value, footprint, part number) and single-pin nets. Each is a
// schematic audit (graph/audit_findings.hpp): it reads the immutable graph
// only and finds nothing rather than fail; a failure is a broken invariant of
// the graph, which ends that one audit. The design-review toolset writes what
// they find.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/audit_findings.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ---- BOM health ----

// The part's fields that carry a part number (`is_part_number_field`), in
// field-name order, as (name, value).
std::vector<std::pair<std::string, std::string>> part_number_fields(const std::map<std::string, std::string>& fields);

// Every part that is bought and placed (not excluded from the BOM, fitted in
// the variant, inside the filter) is counted; a value that is blank or "~"
// is a warning, a footprint that is missing or "~" an error, and a U or IC
// part without a part number a warning. Audit key "bom_health".
Result<BomHealthReport> bom_health_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                              const std::optional<std::string>& variant);

// ---- single-pin nets ----

// The review's "single_pin_nets" audit (audit_single_pin_nets of the
// design graph's single-pin checks): one warning per named netlist net with exactly one pin, except nets KiCad
// names itself ("Net-(", "unconnected-"), no-connect pins, parts not fitted
// or outside the scope, ground and power rails, and a pin named like the
// net's last segment (a spare pin, not an input).
Result<AuditReport> single_pin_nets_audit(const DesignGraph& graph, const AuditFileFilter& scope,
                                          const std::optional<std::string>& variant);

// ---- connections ----

// The parts with a pin whose (upper-cased) name has the word SDA, and those
// with one that has SCL, over every pin of the design. An I2C part is in both.
struct I2cPartSets {
  std::set<std::string> sda;
  std::set<std::string> scl;
  bool is_i2c_part(const std::string& reference) const;
};
I2cPartSets i2c_part_sets(const DesignGraph& graph);

// The upper-cased pin name has the line word, on an I2C part.
bool is_i2c_line_pin(std::string_view upper_name, std::string_view word, const std::string& reference,
                     const I2cPartSets& sets);
// No "OUT" anywhere, and "RESET" anywhere or an ASCII-alphanumeric run that is
// RST, NRST, RSTN, RSTB or PERST ("MCU_RST" is one, "RSTOUT" is none).
bool is_reset_pin_name(std::string_view upper_name);

// What picks the pins of one line on one net.
struct BusPinSelection {
  std::string_view net_upper;                // the net's name, upper-cased
  std::span<const std::string_view> words;   // the line's words
  const AuditFileFilter& file_filter;
  const std::optional<std::string>& variant;
  // The line's pin-name test, given the upper-cased pin name and the pin.
  std::function<bool(std::string_view upper_name, const DesignPin& pin)> name_test;
};
// The pin belongs to the line: it has a name, is not no-connect, its part is
// fitted, no connector and inside the filter, its name passes the line's
// test, and a multi-function name (holding "/" or starting "IO_") is on a net
// whose name holds one of the line's words. A pin whose part the graph lacks
// is a broken invariant.
Result<bool> is_i2c_bus_pin(const DesignGraph& graph, const DesignPin& pin, const BusPinSelection& selection);

// "U1.5, U2.7".
std::string pin_labels_of(const std::vector<const DesignPin*>& pins);

// The "warning" that the line on this net has no pull-up, about the first
// picked pin's part, appended to `findings`.
Status push_pullup_finding(const DesignGraph& graph, const DesignNet& net, const std::vector<const DesignPin*>& pins,
                           std::string_view label, std::string recommendation,
                           std::vector<AuditFinding>& findings);

// Audit key "connections": references KiCad merges; then, net by net, I2C
// lines and undriven reset inputs without pull-up; then zero-ohm links
// joining SDA to SCL, part by part; then I2C pins on a net named for the
// other line, net by net.
Result<ConnectionsReport> connections_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                            const std::optional<std::string>& variant);

}  // namespace tolvane::core
