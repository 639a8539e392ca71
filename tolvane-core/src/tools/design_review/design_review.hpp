// The design review's shared frame (the finding every audit reports and the
// contract of a schematic audit routine are the design graph's, in
// graph/audit_findings.hpp): the single-audit procedure that four of the
// toolset's tools share, and the records with which a full review
// accounts for the audits it ran (tallies, diagnostics, severity ranks).
//
// Everything here works on JSON values and the immutable design graph; it
// touches no file, no KiCad and no other thread, except `run_single_audit`,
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

// The procedure they share: the design graph (its refusal unchanged), the
// variant (its refusal unchanged), then the routine over the whole graph
// with the file's sheet instances as filter in "file" scope, answered as
// compact JSON. A failed routine is the call's failure, which the pipeline
// answers as handler_error.
ToolAnswer run_single_audit(const SingleAuditRequest& request, const ServerContext& context, AuditRoutine routine);

// The body of the single-audit tool of one routine, for the descriptor table.
template <AuditRoutine Routine>
ToolAnswer single_audit(const SingleAuditRequest& request, const ServerContext& context) {
  return run_single_audit(request, context, Routine);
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

// One run of a schematic audit routine that the review called directly. A
// result counts as completed whatever it holds, and the elements of its
// `findings` array (when it has one) are copied with `audit` set; a failed
// routine counts as failed and gives `audit_failed` with the source (the
// schematic) and the failure's own message.
void record_schematic_audit(AuditTally& tally, std::string_view source, const Result<json>& result,
                            std::vector<json>& diagnostics);

// {"status", "requested", "completed", "failed", "findings"}: "complete"
// while nothing failed (also when never requested), "failed" when runs failed
// and none completed, else "partial"; `findings` counts them all.
json audit_tally_status(const AuditTally& tally);

}  // namespace tolvane::core
