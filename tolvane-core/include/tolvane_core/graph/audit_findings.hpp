// The finding every design audit reports and the contract of a schematic
// audit routine: what the design graph's audits give the design review.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ---- findings ----

// One finding. Its JSON form has exactly these five keys (sorted), with
// `component` null when the finding concerns no one part; producers then add
// their own keys (`source`, `sheet_instance_path`, `evidence`, ...).
struct AuditFinding {
  std::string severity;  // "error", "warning" or "info"
  std::string category;  // "bom", "decoupling", "connection", "power" or "dfm"
  std::optional<std::string> component;
  std::string issue;           // one sentence: what is wrong
  std::string recommendation;  // one sentence: what to do about it
};

json audit_finding_json(const AuditFinding& finding);
// The manufacturing audit keeps records and writes its list at the end.
json audit_findings_json(const std::vector<AuditFinding>& findings);

// The JSON form of a finding with `component` null. Every caller appends it
// to its findings at once and may then set added keys on it (setting a key
// replaces the value there, so `component` is set the same way).
json make_audit_finding(std::string_view severity, std::string_view category, std::string issue,
                        std::string recommendation);

// Sets `component` to the part's reference, `source` to the schematic file
// that holds its symbol and `sheet_instance_path` to its sheet instance
// (each null when the part has none): the keys every finding about a part
// carries.
void set_finding_part(json& finding, const DesignPart& part);

// ---- the audit-routine contract ----

// Sheet instance paths in the netlist's form ("/", "/<uuid>/"); present, the
// audit looks only at parts on those instances, absent at every part.
using AuditFileFilter = std::optional<std::vector<std::string>>;

// A schematic audit: the graph (whole design, read only), the file filter and
// the variant (one the design defines) give the audit result, which begins
// with `audit_scope_record` and ends with the audit's counters and `summary`.
// An audit finds nothing rather than fail on any input; a failure is a broken
// invariant of the graph (a pin's reference or a rail's net the graph lacks),
// which ends that one audit and never the process.
using AuditRoutine = Result<json> (*)(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                      const std::optional<std::string>& variant);

// No filter, or the part's sheet instance path is one of the filter's paths
// (a part without one, or an empty filter, fails).
bool part_passes_file_filter(const DesignPart& part, const AuditFileFilter& file_filter);

}  // namespace tolvane::core
