// The parts of a DRC answer that run_drc and get_drc_violations both write:
// the two toolsets answer from one run of the board engine.
#pragma once

#include <cmath>

#include "tolvane_core/board/drc.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// source, the evidence, the category counts, categories_not_reported and the
// parity diagnostic, from the unfiltered report.
inline json report_summary_json(const board::DrcRun& run) {
  const cli::DrcReport& r = run.report;
  json out = board::evidence_json(run.evidence);
  out["design_rule_violations"] = r.violations.size();
  out["unconnected_items"] = r.unconnected_items ? json(r.unconnected_items->size()) : json();
  out["schematic_parity"] = r.schematic_parity ? json(r.schematic_parity->size()) : json();
  out["categories_not_reported"] = cli::missing_drc_sections(r);
  out["schematic_parity_diagnostic"] = r.schematic_parity_diagnostic ? json(*r.schematic_parity_diagnostic) : json();
  return out;
}

// {"severity", "rule", "description", "pos" ({"x", "y"}, a coordinate that is
// no finite number null; null without a position), "items"}.
inline json drc_finding_json(const cli::DrcViolation& finding) {
  json items = json::array();
  for (const auto& item : finding.items) items.push_back(cli::report_item_json(item));
  json pos;
  if (finding.pos) {
    auto coordinate = [](double v) { return std::isfinite(v) ? json(v) : json(); };
    pos = json{{"x", coordinate(finding.pos->x)}, {"y", coordinate(finding.pos->y)}};
  }
  return json{{"severity", finding.severity},
              {"rule", finding.rule},
              {"description", finding.description},
              {"pos", pos},
              {"items", items}};
}

}  // namespace tolvane::core
