// The finding record and the file filter of the audit-routine contract.
#include "tolvane_core/graph/audit_findings.hpp"

#include <algorithm>

namespace tolvane::core {
namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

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

}  // namespace tolvane::core
