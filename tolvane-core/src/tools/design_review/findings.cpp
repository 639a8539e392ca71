// The finding record, the file filter of the audit-routine contract, and the
// review's bookkeeping: severity ranks, tallies, diagnostics and the reader
// of an audit's tool result.
#include <optional>
#include <string>

#include "tolvane_core/tools/design_review.hpp"

namespace tolvane::core {
namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The first problem that keeps a tool result from being a findings document,
// checked in a fixed order; the parsed findings array otherwise.
std::expected<json, std::string> findings_document(const CallToolResult& result) {
  if (result.content.empty()) return std::unexpected("audit returned no content");
  const Content& first = result.content.front();
  if (!first.is_text()) return std::unexpected("audit returned non-text content");
  if (result.is_error) return std::unexpected("audit returned an error result: " + first.text);
  json document;
  try {
    document = json::parse(first.text);
  } catch (const json::exception& e) {
    return std::unexpected("audit result was not valid JSON: " + parse_failure_text(first.text, e));
  }
  if (!document.is_object()) return std::unexpected("audit result did not contain a findings array");
  auto it = document.find("findings");
  if (it == document.end() || !it->is_array()) return std::unexpected("audit result did not contain a findings array");
  for (const auto& finding : *it)
    if (!finding.is_object()) return std::unexpected("audit findings must be JSON objects");
  return std::move(*it);
}

}  // namespace

json audit_finding_json(const AuditFinding& finding) {
  return json{{"severity", finding.severity},
              {"category", finding.category},
              {"component", optional_text(finding.component)},
              {"issue", finding.issue},
              {"recommendation", finding.recommendation}};
}

json audit_findings_json(const std::vector<AuditFinding>& findings) {
  json out = json::array();
  for (const auto& finding : findings) out.push_back(audit_finding_json(finding));
  return out;
}

json make_audit_finding(std::string_view severity, std::string_view category, std::string issue,
                        std::string recommendation) {
  return audit_finding_json(AuditFinding{std::string(severity), std::string(category), std::nullopt,
                                         std::move(issue), std::move(recommendation)});
}

void set_finding_part(json& finding, const DesignPart& part) {
  finding["component"] = part.reference;
  finding["source"] = optional_text(part.sheetfile);
  finding["sheet_instance_path"] = optional_text(part.sheet_tstamps);
}

bool part_passes_file_filter(const DesignPart& part, const AuditFileFilter& file_filter) {
  if (!file_filter) return true;
  if (!part.sheet_tstamps) return false;
  for (const auto& path : *file_filter)
    if (path == *part.sheet_tstamps) return true;
  return false;
}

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
    json diagnostic = review_diagnostic("invalid_audit_result", source, std::move(findings.error()));
    diagnostic["audit"] = tally.name;
    diagnostics.push_back(std::move(diagnostic));
    return;
  }
  ++tally.completed;
  for (auto& finding : *findings) {
    finding["audit"] = tally.name;
    finding["source"] = std::string(source);
    tally.findings.push_back(std::move(finding));
  }
}

void record_schematic_audit(AuditTally& tally, std::string_view source, const Result<json>& result,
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
  if (!result->is_object()) return;
  auto it = result->find("findings");
  if (it == result->end() || !it->is_array()) return;
  for (const auto& element : *it) {
    json finding = element;
    // A finding is an object by contract; anything else is kept as it came,
    // since there is no key to set on it.
    if (finding.is_object()) finding["audit"] = tally.name;
    tally.findings.push_back(std::move(finding));
  }
}

json audit_tally_status(const AuditTally& tally) {
  const char* status = tally.failed == 0 ? "complete" : tally.completed == 0 ? "failed" : "partial";
  return json{{"status", status},
              {"requested", tally.requested},
              {"completed", tally.completed},
              {"failed", tally.failed},
              {"findings", tally.findings.size()}};
}

}  // namespace tolvane::core
