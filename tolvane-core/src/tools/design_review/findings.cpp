// The review's bookkeeping: severity ranks, tallies, diagnostics and the
// reader of an audit's tool result.
#include <string>

#include "design_review.hpp"

namespace tolvane::core {
namespace {

// The first problem that keeps a tool result from being a findings document,
// checked in a fixed order; the parsed findings array otherwise.
Result<json> findings_document(const CallToolResult& result) {
  // The order matters: front() needs content that is not empty, and the error branch quotes
  // first.text, so the text check has to come before it. An error result whose first item is not
  // text is therefore reported as non-text content.
  if (result.content.empty()) return fail("audit returned no content");
  const Content& first = result.content.front();
  if (!first.is_text()) return fail("audit returned non-text content");
  if (result.is_error) return fail("audit returned an error result: " + first.text);
  json document;
  try {
    document = json::parse(first.text);
  } catch (const json::exception& e) {
    return fail("audit result was not valid JSON: " + parse_failure_text(first.text, e));
  }
  if (!document.is_object()) return fail("audit result did not contain a findings array");
  auto it = document.find("findings");
  if (it == document.end() || !it->is_array()) return fail("audit result did not contain a findings array");
  // One element that is not an object rejects the whole document, before any finding is handed on.
  // read_audit_tool_result writes keys into each element, and nlohmann's operator[] with a string
  // key throws on a string, number or array.
  for (const auto& finding : *it)
    if (!finding.is_object()) return fail("audit findings must be JSON objects");
  return std::move(*it);
}

}  // namespace

// The match is exact and case-sensitive: "Error", "info" and an empty string all rank as other.
SeverityRank severity_rank(std::string_view severity) {
  if (severity == "error") return SeverityRank::error;
  if (severity == "warning") return SeverityRank::warning;
  return SeverityRank::other;
}

SeverityRank severity_rank(const json& severity) {
  if (!severity.is_string()) return SeverityRank::other;
  return severity_rank(std::string_view(severity.get_ref<const std::string&>()));
}

json review_diagnostic(std::string_view code, std::string_view source, std::string message) {
  return json{{"code", std::string(code)}, {"source", std::string(source)}, {"message", std::move(message)}};
}

// Each call raises requested by one and exactly one of completed and failed, so requested stays
// equal to their sum. A failure adds one diagnostic and no findings; a success adds its findings,
// possibly none, and no diagnostic.
void read_audit_tool_result(AuditTally& tally, std::string_view source, const Result<CallToolResult>& outcome,
                            std::vector<json>& diagnostics) {
  ++tally.requested;
  if (!outcome) {
    ++tally.failed;
    json diagnostic = review_diagnostic("audit_failed", source, outcome.error().message());
    diagnostic["audit"] = tally.name;
    diagnostics.push_back(std::move(diagnostic));
    return;
  }
  auto findings = findings_document(*outcome);
  if (!findings) {
    ++tally.failed;
    json diagnostic = review_diagnostic("invalid_audit_result", source, findings.error().message());
    diagnostic["audit"] = tally.name;
    diagnostics.push_back(std::move(diagnostic));
    return;
  }
  ++tally.completed;
  for (auto& finding : *findings) {
    // Assigning by key replaces an "audit" or "source" the finding already carried, so both name
    // this run.
    finding["audit"] = tally.name;
    finding["source"] = std::string(source);
    tally.findings.push_back(std::move(finding));
  }
}

// Keeps the same counts as read_audit_tool_result, but the findings arrive typed, so there is no
// document to validate. Only the audit's name is added to a finding here; the source appears just
// in a failure's diagnostic.
void record_schematic_audit(AuditTally& tally, std::string_view source, const Result<std::vector<AuditFinding>>& result,
                            std::vector<json>& diagnostics) {
  ++tally.requested;
  if (!result) {
    ++tally.failed;
    json diagnostic = review_diagnostic("audit_failed", source, result.error().message());
    diagnostic["audit"] = tally.name;
    diagnostics.push_back(std::move(diagnostic));
    return;
  }
  ++tally.completed;
  for (const AuditFinding& element : *result) {
    json finding = audit_finding_json(element);
    finding["audit"] = tally.name;
    tally.findings.push_back(std::move(finding));
  }
}

json audit_tally_status(const AuditTally& tally) {
  // With no failure the status is "complete", even for a tally that was never requested. One
  // failure and no completion gives "failed"; one of each gives "partial".
  const char* status = tally.failed == 0 ? "complete" : tally.completed == 0 ? "failed" : "partial";
  return json{{"status", status},
              {"requested", tally.requested},
              {"completed", tally.completed},
              {"failed", tally.failed},
              {"findings", tally.findings.size()}};
}

}  // namespace tolvane::core
