// run_drc: one DRC run summarised for interactive work: counts per category,
// the findings at or above a severity, at most `limit` of them.
#include "run_drc.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tools/drc_answer.hpp"

namespace tolvane::core::verification {

Result<RunDrcRequest> read_run_drc(const json& args) {
  RunDrcRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.drc.board, path_arg(args, "board"));
  // A severity that is no text counts as the default, never as a refusal.
  TOLVANE_ASSIGN_OR_RETURN(auto severity, optional_text_arg(args, "severity"));
  r.severity = severity.value_or("warning");
  // A negative or fractional limit is the default: the schema lets it through.
  TOLVANE_ASSIGN_OR_RETURN(r.limit, count_arg(args, "limit", 50, OutOfRange::UseFallback));
  // Sync first: a client that sends both wrong hears about sync_live_board.
  TOLVANE_ASSIGN_OR_RETURN(r.drc.sync_live_board,
                           flag_arg(args, "sync_live_board", false, FlagRefusal::NoWorkApplied));
  TOLVANE_ASSIGN_OR_RETURN(r.drc.refill_zones, flag_arg(args, "refill_zones", false, FlagRefusal::NoWorkApplied));
  TOLVANE_ASSIGN_OR_RETURN(r.drc.output, optional_path_arg(args, "output"));
  return r;
}

ToolAnswer run_drc(const RunDrcRequest& r, const ServerContext& ctx) {
  TOLVANE_ASSIGN_OR_RETURN(auto run, board::run_drc_check(r.drc, ctx.options.kicad_cli, live_board_context(ctx)));
  TOLVANE_TRY(publish_drc_report_or_refuse(run, r.drc));

  const auto kept = board::findings_at_least(run.report, board::drc_severity_rank(r.severity));
  std::size_t errors = 0, warnings = 0;
  for (const auto* f : kept) {
    errors += f->severity == "error";
    warnings += f->severity == "warning";
  }
  const std::size_t shown = std::min(r.limit, kept.size());
  json listed = json::array();
  for (std::size_t i = 0; i < shown; ++i) listed.push_back(drc_finding_json(*kept[i]));

  json result = report_summary_json(run);
  result["total_violations"] = board::total_findings(run.report);
  result["filtered_count"] = kept.size();
  result["errors"] = errors;
  result["warnings"] = warnings;
  result["severity_filter"] = r.severity;
  result["shown"] = shown;
  result["truncated"] = r.limit < kept.size();
  result["violations"] = std::move(listed);
  return json_text_result(result);
}

}  // namespace tolvane::core::verification
