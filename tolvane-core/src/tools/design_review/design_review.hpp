// The design review's shared frame: the answers of the schematic audits
// (whose findings and reports are the design graph's, in
// graph/audit_findings.hpp), the single-audit procedure that four of the
// toolset's tools share, and the records with which a full review accounts
// for the audits it ran (tallies, diagnostics, severity ranks).
//
// Everything here works on JSON values and the immutable design graph; it
// touches no file, no KiCad and no other thread, except `open_single_audit`,
// which obtains the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/graph/audit_findings.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ---- the single-audit tools ----

enum class SchematicScope : std::uint8_t { file, hierarchy };

// `schematic_scope`: absent or null is "file"; "file" or "hierarchy" exactly;
// another text is invalid_argument "expected 'file' or 'hierarchy'", another
// JSON type "expected a string".
Result<SchematicScope> read_schematic_scope(const json& arguments);

// The request of audit_decoupling, audit_connections, audit_power_rails and
// check_bom_health: the scope (read before `schematic`, so a bad scope is
// told even without one), `schematic` (missing: the MissingArgument failure)
// and the variant, checked once the design graph is built.
struct SingleAuditRequest {
  SchematicScope scope = SchematicScope::file;
  std::string schematic;
  std::optional<std::string> variant;
};
Result<SingleAuditRequest> read_single_audit(const json& arguments);

// What a single-audit call audits: the design graph (its refusal
// unchanged), the variant (its refusal unchanged), and in "file" scope the
// file's sheet instances as the filter.
struct SingleAuditDesign {
  DesignGraphLoad load;
  std::optional<std::string> variant;
  AuditFileFilter file_filter;
};
Result<SingleAuditDesign> open_single_audit(const SingleAuditRequest& request, const ServerContext& context);

// What an audit ran on.
struct AuditFrame {
  const DesignGraph& graph;
  const AuditFileFilter& file_filter;
  const std::optional<std::string>& variant;
};

// The answer of one audit: the scope record ({"audit", "schematic_scope",
// "status", "variant", "coverage", "findings", "sheet_results",
// "diagnostics"} and the graph's evidence), then the audit's counters and
// its `summary`.
json audit_answer(const AuditFrame& frame, const BomHealthReport& report);
json audit_answer(const AuditFrame& frame, const ConnectionsReport& report);
json audit_answer(const AuditFrame& frame, const DecouplingReport& report);
json audit_answer(const AuditFrame& frame, const PowerRailsReport& report);

// The body of the single-audit tool of one audit, for the descriptor table:
// the audit over the whole graph with the design's filter, answered as
// compact JSON. A failed audit is the call's failure, which the pipeline
// answers as handler_error.
template <auto Audit>
ToolAnswer single_audit(const SingleAuditRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto design, open_single_audit(request, context));
  const AuditFrame frame{*design.load.graph, design.file_filter, design.variant};
  TOLVANE_ASSIGN_OR_RETURN(auto report, Audit(frame.graph, frame.file_filter, frame.variant));
  return json_text_result(audit_answer(frame, report));
}

// ---- findings ----

// {"severity", "category", "component" (null when none), "issue",
// "recommendation"}, with "source" and "sheet_instance_path" (each null when
// the part has none) for a finding about a part, "evidence" and "pins"
// ({"reference", "pin", "mm" (one decimal, halves away from zero),
// "capacitor"} per pin) where the finding has them.
json audit_finding_json(const AuditFinding& finding);
// The manufacturing audit keeps records and writes its list at the end.
json audit_findings_json(const std::vector<AuditFinding>& findings);

// A schematic audit as the full review runs it: its findings alone.
using AuditRoutine = Result<std::vector<AuditFinding>> (*)(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                                          const std::optional<std::string>& variant);
template <auto Audit>
Result<std::vector<AuditFinding>> findings_of_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                                    const std::optional<std::string>& variant) {
  TOLVANE_ASSIGN_OR_RETURN(auto report, Audit(graph, file_filter, variant));
  return std::move(report.findings);
}

// ---- the full review's bookkeeping ----

// 2 for "error", 1 for "warning", 0 for any other text or a severity that is
// missing or not a text; only the exact lower-case texts count.
enum class SeverityRank : std::uint8_t { other = 0, warning = 1, error = 2 };
SeverityRank severity_rank(std::string_view severity);
SeverityRank severity_rank(const json& severity);

// One audit's part in a review.
struct AuditTally {
  // "decoupling", "connections", "power_rails", "bom_health",
  // "single_pin_nets", "manufacturing" or "drc".
  std::string name;
  // Each finding carries `audit` with the tally's name.
  std::vector<json> findings;
  std::uint64_t requested = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
};

// {"code", "source", "message"}; callers add `audit`, `sheet_instance_path`,
// `reference` or `library_symbol` where their diagnostic carries one.
json review_diagnostic(std::string_view code, std::string_view source, std::string message);

// One run of an audit that the review called as a tool, read into its tally:
// a failure gives `audit_failed` (the failure's own message, not its causes);
// a result that is no usable findings document gives `invalid_audit_result`
// and none of its findings; otherwise each finding is copied with `audit` and
// `source` set.
void read_audit_tool_result(AuditTally& tally, std::string_view source, const Result<CallToolResult>& outcome,
                            std::vector<json>& diagnostics);

// One run of a schematic audit that the review called directly. A run
// that gave findings counts as completed, and its findings are written with
// `audit` set; a failed run counts as failed and gives `audit_failed` with
// the source (the schematic) and the failure's own message.
void record_schematic_audit(AuditTally& tally, std::string_view source, const Result<std::vector<AuditFinding>>& result,
                            std::vector<json>& diagnostics);

// {"status", "requested", "completed", "failed", "findings"}: "complete"
// while nothing failed (also when never requested), "failed" when runs failed
// and none completed, else "partial"; `findings` counts them all.
json audit_tally_status(const AuditTally& tally);

}  // namespace tolvane::core
