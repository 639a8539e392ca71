// run_drc: one DRC run summarised for interactive work: counts per category,
// the findings at or above a severity, at most `limit` of them.
#include "run_drc.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/board/drc_summary.hpp"

namespace tolvane::core::verification {

namespace {

constexpr std::size_t kDefaultLimit = 50;

// A non-negative whole number written as an integer; anything else the default.
std::size_t limit_argument(const json& args) {
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return kDefaultLimit;
}

}  // namespace

Result<CallToolResult> run_drc(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  const std::string severity = board::severity_argument(args);
  const int minimum = board::drc_severity_rank(severity);
  const std::size_t limit = limit_argument(args);

  board::EngineOutcome outcome = board::run_drc_engine(*board, ctx, args);
  if (auto* answer = std::get_if<CallToolResult>(&outcome.value)) return std::move(*answer);
  if (auto* failure = std::get_if<Error>(&outcome.value)) return std::unexpected(std::move(*failure));
  const board::DrcRun& run = std::get<board::DrcRun>(outcome.value);

  if (auto published = board::publish_drc_report(run, *board, args)) {
    if (auto* result = std::get_if<CallToolResult>(&*published)) return std::move(*result);
    return std::unexpected(std::move(std::get<Error>(*published)));
  }

  const auto kept = board::findings_at_least(run.report, minimum);
  std::size_t errors = 0, warnings = 0;
  for (const auto* f : kept) {
    errors += f->severity == "error";
    warnings += f->severity == "warning";
  }
  const std::size_t shown = std::min(limit, kept.size());
  json listed = json::array();
  for (std::size_t i = 0; i < shown; ++i) listed.push_back(board::finding_json(*kept[i]));

  json result = board::report_summary_json(run);
  result["total_violations"] = board::total_findings(run.report);
  result["filtered_count"] = kept.size();
  result["errors"] = errors;
  result["warnings"] = warnings;
  result["severity_filter"] = severity;
  result["shown"] = shown;
  result["truncated"] = limit < kept.size();
  result["violations"] = std::move(listed);
  return json_text_result(result);
}

}  // namespace tolvane::core::verification
