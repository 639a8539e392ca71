// KiCad's own DRC in the review: its entries become findings, its counts a
// block, and every class of problem it did not report a diagnostic, so that
// a verdict never claims more than DRC checked.
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "design_review_steps.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::design_review {
namespace {

// The severity is copied as DRC wrote it and is ranked later with the other audits' findings. An
// entry without a position gets a null location, so the key is present either way.
json drc_finding(const cli::DrcViolation& entry) {
  json items = json::array();
  for (const cli::ReportItem& item : entry.items) items.push_back(cli::report_item_json(item));
  return json{{"severity", entry.severity},
              {"category", "drc"},
              {"rule", entry.rule},
              {"message", entry.description},
              {"location", entry.pos ? json{{"x", entry.pos->x}, {"y", entry.pos->y}} : json(nullptr)},
              {"items", std::move(items)}};
}

json drc_diagnostic(const std::string& code, const std::string& board, std::string message) {
  return json{{"code", code}, {"source", board}, {"message", std::move(message)}};
}

}  // namespace

// A failed report yields one diagnostic and leaves block and findings unset. A report that lacks a
// category still yields both, plus a diagnostic for each missing category; review_answer then
// cannot call the review complete, however few problems DRC found.
ReviewDrcStep fold_drc_report(const std::string& board, const Result<cli::DrcReport>& report) {
  ReviewDrcStep step;
  if (!report) {
    step.diagnostics.push_back(drc_diagnostic(
        "drc_unavailable", board,
        "DRC could not run, so no verdict here accounts for design rule violations or unrouted nets: " +
            report.error().describe()));
    return step;
  }
  if (!report->unconnected_items) {
    step.diagnostics.push_back(drc_diagnostic(
        "drc_category_not_reported", board,
        "kicad-cli did not report 'unconnected_items', so this review cannot speak to that class of problem"));
  }
  if (!report->schematic_parity) {
    step.diagnostics.push_back(drc_diagnostic(
        "drc_category_not_reported", board,
        report->schematic_parity_diagnostic
            ? "schematic parity was not checked: " + *report->schematic_parity_diagnostic +
                  "; this review cannot speak to whether the board matches its schematic"
            : std::string("kicad-cli did not report 'schematic_parity', so this review cannot speak to that class "
                          "of problem")));
  }
  // The error count spans all three lists, so it can exceed design_rule_violations, which counts
  // only the first list whatever the severity. Two violations, one of them an error, with three
  // unconnected items that are errors give errors 4 and design_rule_violations 2.
  std::size_t errors = 0;
  std::vector<json> findings;
  auto fold = [&](const std::vector<cli::DrcViolation>& entries) {
    for (const cli::DrcViolation& entry : entries) {
      if (entry.severity == "error") ++errors;
      findings.push_back(drc_finding(entry));
    }
  };
  fold(report->violations);
  // Both lists are optional and may be dereferenced only after this test; an absent one adds no
  // findings, and its diagnostic has already been recorded above.
  if (report->unconnected_items) fold(*report->unconnected_items);
  if (report->schematic_parity) fold(*report->schematic_parity);
  // For the last two counts null and 0 differ: null means the category was not reported, 0 that it
  // was reported and held no entries.
  step.block = json{
      {"errors", errors},
      {"design_rule_violations", report->violations.size()},
      {"unconnected_items", report->unconnected_items ? json(report->unconnected_items->size()) : json(nullptr)},
      {"schematic_parity", report->schematic_parity ? json(report->schematic_parity->size()) : json(nullptr)}};
  // Set even when the list is empty, because review_board takes the presence of findings as the
  // sign that DRC ran and then counts it as a completed audit.
  step.findings = std::move(findings);
  return step;
}

ReviewDrcStep review_drc_step(const std::string& board, const ServerContext& context) {
  // The report goes to a private temporary folder of the run, never beside
  // the user's board.
  return fold_drc_report(board, cli::run_cli_drc(context.options.kicad_cli, platform::utf8_path(board), false,
                                                 cli::saved_board_owner_index_reader()));
}

}  // namespace tolvane::core::design_review
