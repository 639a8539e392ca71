// The parts of a DRC result that both DRC tools answer with.
#pragma once

#include "tolvane_core/board/drc.hpp"

namespace tolvane::core::board {

// source, the evidence, the category counts, categories_not_reported and the
// parity diagnostic, from the unfiltered report.
inline json report_summary_json(const DrcRun& run) {
  const cli::DrcReport& r = run.report;
  json out = evidence_json(run.evidence);
  out["design_rule_violations"] = r.violations.size();
  out["unconnected_items"] = r.unconnected_items ? json(r.unconnected_items->size()) : json();
  out["schematic_parity"] = r.schematic_parity ? json(r.schematic_parity->size()) : json();
  out["categories_not_reported"] = cli::missing_drc_sections(r);
  out["schematic_parity_diagnostic"] = r.schematic_parity_diagnostic ? json(*r.schematic_parity_diagnostic) : json();
  return out;
}

}  // namespace tolvane::core::board
