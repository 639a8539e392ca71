// run_design_review: the whole saved design reviewed in one call. Every audit
// runs once on one design graph, the board's own checks follow, and one
// status and verdict say how much of the design the review could speak for.
// Only a missing schematic, an unreadable hierarchy and an undefined variant
// end the call with an error; anything else that could not be checked is a
// diagnostic that keeps the verdict at INCOMPLETE.
#include <algorithm>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "tolvane_core/tools/graph_answer.hpp"
#include "design_review_steps.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core::design_review {
namespace {

constexpr const char* kLogTarget = "tolvane_core::tools::design_review";
// The verdict review_answer starts from; it is replaced only when the status is "complete".
constexpr const char* kIncomplete = "INCOMPLETE \u2014 review could not evaluate the full design";

// The text of the first content item of a failed graph build.
std::string failure_text(const Error& error) {
  // Only an error that carries a refusal is turned into a tool answer to take its text from; any
  // other error describes itself. A refusal whose answer has no content gives an empty string.
  const Refusal* refusal = refusal_of(error);
  if (!refusal) return error.describe();
  const CallToolResult failure = refusal_answer(*refusal);
  if (failure.content.empty()) return {};
  if (!failure.content.front().is_text()) return "the design graph could not be built";
  return failure.content.front().text;
}

// Turns a severity into an ascending sort key: errors 0, warnings 1, everything else 2. A finding
// without a severity passes a null json, which ranks as other.
int finding_order(const json& finding) {
  SeverityRank rank = severity_rank(finding.contains("severity") ? finding["severity"] : json());
  return rank == SeverityRank::error ? 0 : rank == SeverityRank::warning ? 1 : 2;
}

struct Coverage {
  std::size_t sheet_instances = 0;
  std::size_t schematic_files = 0;
  SymbolCensus census;
};

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The order here is also the order of the tallies, and through the stable sort in
// review_answer it decides which of two equally severe findings is listed first.
const ReviewAudits& review_audits() {
  static const ReviewAudits audits = {{{"decoupling", findings_of_audit<decoupling_audit>},
                                       {"connections", findings_of_audit<connections_audit>},
                                       {"power_rails", findings_of_audit<power_rails_audit>},
                                       {"bom_health", findings_of_audit<bom_health_audit>},
                                       {"single_pin_nets", findings_of_audit<single_pin_nets_audit>}}};
  return audits;
}

Result<DesignReviewRequest> read_design_review(const json& args) {
  DesignReviewRequest request;
  // A value that is not a string is ignored rather than refused, so the request keeps its default
  // filter. The board below is treated the same way: a non-string board means no board is
  // reviewed.
  if (auto it = args.find("severity_filter"); it != args.end() && it->is_string())
    request.severity_filter = it->get<std::string>();
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  if (auto it = args.find("board"); it != args.end() && it->is_string()) request.board = it->get<std::string>();
  TOLVANE_ASSIGN_OR_RETURN(request.variant, optional_text_arg(args, "variant"));
  // The board's audit runs for the fab house the arguments name, as
  // audit_manufacturing would for the same arguments.
  if (request.board) {
    // Left at its default when there is no board; review_board, the one reader of this field here,
    // runs only when a board is set.
    TOLVANE_ASSIGN_OR_RETURN(request.manufacturing, read_manufacturing_audit(args));
  }
  return request;
}

ToolAnswer run_design_review(const DesignReviewRequest& request, const ServerContext& context) {
  return run_design_review_with(request, context, review_audits());
}

namespace {

// What the review's steps gather, before it is counted and ordered.
struct ReviewGathered {
  // The json fields start as null and stay so when their step fails or does not run, and
  // review_answer passes them on unchanged. A null therefore reads as "not evaluated", not as an
  // empty result.
  std::vector<AuditTally> tallies;
  std::vector<json> diagnostics;
  json connectivity = nullptr;
  json board_coverage = nullptr;
  json drc_block = nullptr;
};

// The schematic's census over its hierarchy and every audit on one design
// graph; a graph that cannot be built fails each audit with a diagnostic.
Result<Coverage> review_schematic(const DesignReviewRequest& request, const ServerContext& context,
                                  const ReviewAudits& audits, ReviewGathered& g) {
  const std::string* schematic = &request.schematic;
  ReviewScope scope = build_review_scope(platform::utf8_path(*schematic));
  // This assignment replaces whatever diagnostics were gathered before, so the schematic step has
  // to run before any step that appends.
  g.diagnostics = std::move(scope.diagnostics);
  Coverage coverage{scope.sheet_instances, scope.files.size(), {}};
  for (const auto& instance : scope.instances)
    census_sheet_symbols(instance, coverage.census, g.diagnostics, &scope.trees);

  // The tallies are created before the graph is loaded, one per audit in the same order. A failed
  // load thus still has a tally to mark for each audit, and on success g.tallies[i] belongs to
  // audits[i].
  for (const ReviewAudit& audit : audits) g.tallies.push_back(AuditTally{audit.name, {}, 0, 0, 0});

  // The sheets the walk parsed, and those its design's read parsed, serve
  // the design graph's reads of them.
  schematic::ParsedSchematicFiles walked;
  // The trees are moved, not copied, so this must wait until the census, which is given
  // scope.trees, has finished. Clearing the containers afterwards leaves no moved-from trees
  // behind in scope.
  for (auto& [file, tree] : scope.trees.own) walked.trees.emplace_back(file, std::move(tree));
  scope.trees.own.clear();
  if (scope.trees.design) {
    for (auto& [file, tree] : scope.trees.design->trees) walked.trees.emplace_back(file, std::move(tree));
    scope.trees.design.reset();
  }

  auto load = open_design_graph(context, *schematic, &walked);
  if (!load) {
    // Each audit is counted as requested and failed although none ran, while the shared cause is
    // reported once below. With the five standard audits that is requested 5, failed 5 and a
    // single diagnostic; without a board nothing completes and the status becomes "failed".
    for (AuditTally& tally : g.tallies) {
      ++tally.requested;
      ++tally.failed;
    }
    g.diagnostics.push_back(review_diagnostic(
        "design_graph_unavailable", *schematic,
        "decoupling, connection, power rail, BOM and single-pin net audits could not run: " +
            failure_text(load.error())));
  } else {
    const DesignGraph& graph = *load->graph;
    // An undefined variant returns from the function before any audit is recorded. The check needs
    // the graph, so when the graph could not be built the variant is not examined and the call
    // still ends in an answer.
    TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(graph, request.variant));
    // Each audit succeeds or fails on its own: record_schematic_audit turns a failure into a
    // diagnostic and the loop goes on to the next one.
    for (std::size_t i = 0; i < audits.size(); ++i)
      record_schematic_audit(g.tallies[i], *schematic, audits[i].routine(graph, std::nullopt, variant),
                             g.diagnostics);
    g.connectivity = graph_evidence_json(graph_evidence(graph));
  }

  // These checks apply whether or not the graph was built. Audits may find nothing to complain
  // about in an empty design, so without the diagnostic five completed audits with no findings
  // would read as "complete" and "NO ISSUES RAISED".
  if (coverage.census.symbol_instances == 0)
    g.diagnostics.push_back(review_diagnostic("zero_symbol_instances", *schematic,
                                              "no symbol instances were found in the schematic hierarchy"));
  if (coverage.census.named_nets == 0)
    g.diagnostics.push_back(
        review_diagnostic("zero_named_nets", *schematic, "no named nets were found in the schematic hierarchy"));

  return coverage;
}

// The board's counts, its manufacturing audit and its DRC.
void review_board(const std::string& board, const DesignReviewRequest& request, const ServerContext& context,
                  ReviewGathered& g) {
  auto counts = read_board_counts(platform::utf8_path(board));
  // Failing to read the counts does not end the board step: the coverage stays null, and the
  // manufacturing audit and DRC still run and report for themselves.
  if (!counts) {
    g.diagnostics.push_back(review_diagnostic("board_parse_failed", board, counts.error().message()));
  } else {
    // Missing pads are reported only when there are footprints, so a board without footprints gets
    // one diagnostic for one cause.
    if (counts->footprints == 0) {
      g.diagnostics.push_back(review_diagnostic("zero_footprints", board, "the supplied board contains no footprints"));
    } else if (counts->pads == 0) {
      g.diagnostics.push_back(review_diagnostic(
          "zero_pads", board,
          "the supplied board has " + std::to_string(counts->footprints) +
              " footprints but no pads; the board was not read correctly, so this review cannot speak for it"));
    }
    g.board_coverage =
        json{{"footprints", counts->footprints}, {"pads", counts->pads}, {"named_nets", counts->named_nets}};
  }

  AuditTally manufacturing{"manufacturing", {}, 0, 0, 0};
  // The audit is called as the tool itself would be, so its answer is a tool result whose text has
  // to be parsed back into findings. Its failure lands in the tally and does not stop DRC.
  read_audit_tool_result(manufacturing, board, audit_manufacturing(request.manufacturing, context), g.diagnostics);
  g.tallies.push_back(std::move(manufacturing));

  ReviewDrcStep drc = review_drc_step(board, context);
  for (json& d : drc.diagnostics) g.diagnostics.push_back(std::move(d));
  // When DRC could not run there is no tally, so it appears in neither the requested nor the
  // failed total. Its diagnostic alone then keeps the status from "complete".
  if (drc.findings) {
    AuditTally tally{"drc", std::move(*drc.findings), 1, 1, 0};
    g.tallies.push_back(std::move(tally));
  }
  if (drc.block) g.drc_block = std::move(*drc.block);
}

// Counts, filter, order, status and verdict of what the steps gathered.
ToolAnswer review_answer(const DesignReviewRequest& request, const Coverage& coverage, ReviewGathered g) {
  const std::string& severity_filter = request.severity_filter;
  // An unrecognised filter ranks as other, the same rank as any finding that is neither an error
  // nor a warning, so such a filter hides nothing.
  const SeverityRank min_severity = severity_rank(std::string_view(severity_filter));
  json audit_summary = json::object();
  std::uint64_t requested = 0, completed = 0, failed = 0;
  std::vector<json> gathered;
  for (const AuditTally& tally : g.tallies) {
    audit_summary[tally.name] = audit_tally_status(tally);
    requested += tally.requested;
    completed += tally.completed;
    failed += tally.failed;
    // Findings are copied from the tallies, tally by tally, which fixes the order that the stable
    // sort later keeps within each severity.
    gathered.insert(gathered.end(), tally.findings.begin(), tally.findings.end());
  }
  std::size_t errors = 0, warnings = 0, info = 0;
  std::vector<json> listed;
  // Every finding is counted before the filter applies, so the totals and the verdict cover hidden
  // findings too. With the filter "error", no errors and three warnings, the list is empty but
  // warnings is 3 and the verdict can still be NEEDS ATTENTION.
  for (json& finding : gathered) {
    SeverityRank rank = severity_rank(finding.contains("severity") ? finding["severity"] : json());
    if (rank == SeverityRank::error) ++errors;
    else if (rank == SeverityRank::warning) ++warnings;
    else ++info;
    // The comparison relies on the numeric order of SeverityRank, where a more severe rank must
    // have the higher value. The finding is moved only after its rank was read.
    if (static_cast<int>(rank) >= static_cast<int>(min_severity)) listed.push_back(std::move(finding));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const json& a, const json& b) { return finding_order(a) < finding_order(b); });

  std::string status;
  std::string verdict = kIncomplete;
  // Tested first, so a review in which nothing completed is "failed" rather than "partial". After
  // that one diagnostic is enough for "partial": six audits completed, none failed and one
  // zero_named_nets diagnostic still leave the verdict INCOMPLETE.
  if (completed == 0) {
    status = "failed";
  } else if (failed > 0 || !g.diagnostics.empty()) {
    status = "partial";
  } else {
    status = "complete";
    // Errors are tested before warnings, so a design with both is NOT READY.
    verdict = errors > 0     ? "NOT READY \u2014 critical issues must be fixed before manufacturing"
              : warnings > 0 ? "NEEDS ATTENTION \u2014 review warnings before manufacturing"
                             : "NO ISSUES RAISED \u2014 the checks that ran found nothing; this is not a sign-off";
  }
  OutcomeStatus outcome_status = status == "failed"    ? OutcomeStatus::Failed
                                 : status == "partial" ? OutcomeStatus::Partial
                                                       : OutcomeStatus::Complete;
  // Stays empty for a complete review, so the outcome carries retry advice only when something
  // failed or raised a diagnostic.
  std::optional<json> retry;
  if (status != "complete") {
    retry = json{{"safe", true},
                 {"scope", "failed_checks"},
                 {"instruction", "rerun only the unavailable or failed checks after resolving their diagnostics"}};
  }

  const SymbolCensus& census = coverage.census;
  // The larger parts are moved into the answer, but the diagnostics are copied because their
  // number is read again for the outcome below.
  json review{
      {"status", status},
      {"verdict", verdict},
      {"errors", errors},
      {"warnings", warnings},
      {"info", info},
      {"severity_filter", severity_filter},
      {"findings", std::move(listed)},
      {"audits", std::move(audit_summary)},
      {"connectivity", std::move(g.connectivity)},
      {"coverage",
       {{"schematic",
         {{"sheet_instances", coverage.sheet_instances},
          {"schematic_files", coverage.schematic_files},
          {"symbol_instances", census.symbol_instances},
          {"resolved_symbols", census.resolved_symbols},
          {"unresolved_symbols", census.unresolved_symbols},
          {"named_nets", census.named_nets},
          {"multi_unit_symbols", census.multi_unit_symbols}}},
        {"board", std::move(g.board_coverage)}}},
      {"drc", std::move(g.drc_block)},
      {"diagnostics", g.diagnostics}};
  json outcome = outcome_build(outcome_status, request.schematic,
                               "saved_schematic_hierarchy_and_optional_saved_board", requested, completed, failed,
                               std::move(retry));
  outcome["diagnostic_count"] = g.diagnostics.size();
  return outcome_attach(json_text_result(json{{"design_review", std::move(review)}}), std::move(outcome));
}

}  // namespace

ToolAnswer run_design_review_with(const DesignReviewRequest& request, const ServerContext& context,
                                  const ReviewAudits& audits) {
  log::info(kLogTarget, "[BETA] Running full design review");
  ReviewGathered gathered;
  // The schematic comes first, and an error from it returns before the board is touched. Without a
  // board the answer's board coverage and drc stay null, and no diagnostic is added for their
  // absence.
  TOLVANE_ASSIGN_OR_RETURN(const Coverage coverage, review_schematic(request, context, audits, gathered));
  if (request.board) review_board(*request.board, request, context, gathered);
  return review_answer(request, coverage, std::move(gathered));
}

}  // namespace tolvane::core::design_review
