// The parts of a DRC answer that run_drc and get_drc_violations both write:
// the two toolsets answer from one run of the board engine, and refuse alike
// a report that could not be published after KiCad saved the board.
#pragma once

#include <cmath>
#include <string>
#include <utility>

#include "tolvane_core/board/drc.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {

// {source, live_board_synced, zones_refilled, zone_refill_source}: kicad-cli
// always reads the saved file.
inline json drc_source_evidence_json(const board::DrcSourceEvidence& evidence) {
  return json{{"source", "saved_file"},
              {"live_board_synced", evidence.live_board_synced},
              {"zones_refilled", evidence.zones_refilled},
              {"zone_refill_source", evidence.zone_refill_source ? json(*evidence.zone_refill_source) : json()}};
}

// The run's full report published where the request names one. Once KiCad
// saved the board for the run, a failure is the refusal that tells the client
// not to redo the save but to mend the output; before that, the failure as it
// is.
inline Status publish_drc_report_or_refuse(const board::DrcRun& run, const board::DrcRequest& request) {
  Status published = board::publish_drc_report(run, request);
  if (published || !run.evidence.live_board_synced) return published;
  const std::string output = platform::path_bytes(*request.output);
  return std::unexpected(refuse_with_body(
      json{{"board", platform::path_bytes(request.board)},
           {"error", serialize_tool_error(ToolError::handler_error("could not write DRC report to " + output + ": " +
                                                                   published.error().describe(": ")))},
           {"message",
            "Board synchronization and CLI DRC completed, but optional report publication failed. Do not repeat "
            "refill/save blindly; correct the output destination and recover the report from the already-saved "
            "board."},
           {"source_evidence", drc_source_evidence_json(run.evidence)}}));
}

// source, the evidence, the category counts, categories_not_reported and the
// parity diagnostic, from the unfiltered report.
inline json report_summary_json(const board::DrcRun& run) {
  const cli::DrcReport& r = run.report;
  json out = drc_source_evidence_json(run.evidence);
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
