// The finding's part and the file filter of the schematic audits.
#include "tolvane_core/graph/audit_findings.hpp"

namespace tolvane::core {

void set_finding_part(AuditFinding& finding, const DesignPart& part) {
  finding.component = part.reference;
  finding.place = FindingPlace{part.sheetfile, part.sheet_tstamps};
}

bool part_passes_file_filter(const DesignPart& part, const AuditFileFilter& file_filter) {
  if (!file_filter) return true;
  if (!part.sheet_tstamps) return false;
  for (const auto& path : *file_filter)
    if (path == *part.sheet_tstamps) return true;
  return false;
}

}  // namespace tolvane::core
