// The answers of the schematic audits and the JSON form of a finding.
#include <cmath>
#include <string>

#include "tolvane_core/tools/graph_answer.hpp"
#include "design_review.hpp"

namespace tolvane::core {
namespace {

// Turns the reports of the schematic audits into the JSON records that callers receive. Each
// audit_answer overload starts from audit_scope_json, which writes the scope, coverage, findings
// and graph evidence, and then adds its own counters and summary. The report's type picks the
// overload, which is how the single_audit template reaches the right one without naming the audit.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json far_pin_rows(const std::vector<FarPin>& pins) {
  json rows = json::array();
  // Distances are rounded to tenths, halves away from zero: 3.25 becomes 32.5, then 33, then 3.3,
  // while 3.24 gives 3.2.
  for (const auto& pin : pins)
    rows.push_back(json{{"reference", pin.reference},
                        {"pin", pin.pin},
                        {"mm", std::round(pin.distance * 10.0) / 10.0},
                        {"capacitor", pin.capacitor}});
  return rows;
}

// The record every audit answer begins with. With a filter the scope is
// "file", without "hierarchy".
json audit_scope_json(const AuditFrame& frame, std::string_view audit, const std::vector<AuditFinding>& findings) {
  // Uses the same filter that single_audit gives the audit, so the counts and the findings
  // describe the same scope.
  const AuditCoverage coverage = audit_coverage(frame.graph, frame.file_filter);
  // Scope depends on whether a filter is present, not on what it holds. Both sheet counts come
  // from one number and so agree. The status is a starting value, which the decoupling answer may
  // lower.
  json record{{"audit", std::string(audit)},
              {"schematic_scope", frame.file_filter ? "file" : "hierarchy"},
              {"status", "complete"},
              {"variant", optional_text(frame.variant)},
              {"coverage",
               {{"sheet_instances", coverage.sheet_instances},
                {"audited_sheet_instances", coverage.sheet_instances},
                {"schematic_files", coverage.schematic_files},
                {"symbol_instances", coverage.symbol_instances}}},
              {"findings", audit_findings_json(findings)},
              {"sheet_results", json::array()},
              {"diagnostics", json::array()}};
  attach_graph_evidence(record, frame.graph);
  return record;
}

}  // namespace

json audit_finding_json(const AuditFinding& finding) {
  json out{{"severity", finding.severity},
           {"category", finding.category},
           {"component", optional_text(finding.component)},
           {"issue", finding.issue},
           {"recommendation", finding.recommendation}};
  // A finding without a place gets neither key; one whose place lacks a source or path gets that
  // key as null. Readers can tell the two cases apart.
  if (finding.place) {
    out["source"] = optional_text(finding.place->source);
    out["sheet_instance_path"] = optional_text(finding.place->sheet_instance_path);
  }
  if (finding.evidence) out["evidence"] = *finding.evidence;
  // Pins that are present but empty still give "pins": [], as the rows start out as an array.
  if (finding.pins) out["pins"] = far_pin_rows(*finding.pins);
  return out;
}

json audit_findings_json(const std::vector<AuditFinding>& findings) {
  json out = json::array();
  for (const auto& finding : findings) out.push_back(audit_finding_json(finding));
  return out;
}

json audit_answer(const AuditFrame& frame, const BomHealthReport& report) {
  json result = audit_scope_json(frame, "bom_health", report.findings);
  result["total_components"] = report.total_components;
  result["missing_mpn"] = report.missing_mpn;
  result["missing_footprint"] = report.missing_footprint;
  result["missing_value"] = report.missing_value;
  // With 12 components, 5 findings, 3 missing footprints and 2 missing values this reads "12
  // components, 5 issues. 3 missing footprints, 2 missing values." Missing part numbers appear
  // only in the missing_mpn counter.
  result["summary"] = std::to_string(report.total_components) + " components, " +
                      std::to_string(report.findings.size()) + " issues. " + std::to_string(report.missing_footprint) +
                      " missing footprints, " + std::to_string(report.missing_value) + " missing values.";
  return result;
}

json audit_answer(const AuditFrame& frame, const ConnectionsReport& report) {
  json result = audit_scope_json(frame, "connections", report.findings);
  result["summary"] = std::to_string(report.findings.size()) + " connection issues found.";
  return result;
}

json audit_answer(const AuditFrame& frame, const DecouplingReport& report) {
  // The record arrives as "complete". Two unchecked ICs with no power pins make it "partial"; two
  // with 8 power pins leave it, and unchecked_ics still reports them.
  json result = audit_scope_json(frame, "decoupling", report.findings);
  // ICs left unchecked while no pin was checked at all: the audit spoke for
  // none of the design's supplies.
  if (report.unchecked_ics > 0 && report.total_power_pins == 0) result["status"] = "partial";
  result["scope"] = "schematic_connectivity";
  result["pcb_distance_checked"] = report.pcb_distance_checked;
  result["pins_not_on_board"] = report.pins_not_on_board;
  result["pass_count"] = report.pass_count;
  result["total_power_pins"] = report.total_power_pins;
  result["name_matched_pins"] = report.name_matched_pins;
  result["power_pins_not_loads"] = report.power_pins_not_loads;
  result["unchecked_ics"] = report.unchecked_ics;
  // The counts are written as text and never divided, so a design without power pins simply reads
  // "0/0".
  result["summary"] = std::to_string(report.pass_count) + "/" + std::to_string(report.total_power_pins) +
                      " power pins have decoupling. " + std::to_string(report.findings.size()) + " issues found.";
  return result;
}

json audit_answer(const AuditFrame& frame, const PowerRailsReport& report) {
  json result = audit_scope_json(frame, "power_rails", report.findings);
  result["summary"] = std::to_string(report.findings.size()) + " power rail issues found across " +
                      std::to_string(report.power_nets.size()) + " rails.";
  result["power_nets"] = report.power_nets;
  return result;
}

}  // namespace tolvane::core
