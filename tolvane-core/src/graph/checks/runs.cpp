// The DRC and ERC runs stored on a design graph: each fills its once-only
// cell at most once, single-flight; a failed run, or one during which a
// design file changed, stores nothing.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/checks.hpp"
#include "tolvane_core/graph/rules.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {

CheckRunOutcome join_drc_with_board_facts(const DesignGraph& graph, const ServerContext& context,
                                          std::shared_ptr<const sexp::SexpTree> board_tree) {
  return graph.drc_run.get_or_fill([&]() -> CheckRunOutcome {
    // The board the facts are read from, when they parse it, serves the
    // DRC's owners too.
    TOLVANE_ASSIGN_OR_RETURN(auto facts, load_board_facts(graph, board_tree.get(), board_tree ? nullptr : &board_tree));
    fs::path board = graph.root;
    board.replace_extension("kicad_pcb");
    // The report goes into a private folder of the run, never beside the
    // board, so a user's own <stem>.drc.json is neither replaced nor removed.
    auto report = cli::run_cli_drc(context.options.kicad_cli, board, false, cli::saved_board_owner_index_reader(board_tree),
                                   graph.sheet_files.get());
    if (!report) return std::unexpected(refuse_text("KiCad's DRC failed: " + report.error().describe()));
    TOLVANE_TRY(ensure_design_unchanged(graph, "the DRC ran"));

    auto run = std::make_shared<CheckRun>();
    run->notes = drc_missing_section_note(cli::missing_drc_sections(*report));
    if (report->schematic_parity_diagnostic) run->notes.push_back(*report->schematic_parity_diagnostic);
    const BoardFacts& board_facts = *facts;
    auto add = [&](const std::vector<cli::DrcViolation>& entries) {
      for (const auto& entry : entries) run->findings.push_back(finding_from_drc(entry, board_facts));
    };
    add(report->violations);
    if (report->unconnected_items) add(*report->unconnected_items);
    if (report->schematic_parity) add(*report->schematic_parity);
    return std::shared_ptr<const CheckRun>(std::move(run));
  });
}

CheckRunOutcome run_erc_to_temp_report(const DesignGraph& graph, const ServerContext& context,
                                       const cli::RemoveFolder& remove_folder) {
  return graph.erc_run.get_or_fill([&]() -> CheckRunOutcome {
    auto report = cli::run_erc_to_temp_report(context.options.kicad_cli, graph.root, remove_folder, graph.sheet_files.get());
    if (!report) return std::unexpected(refuse_text("KiCad's ERC failed: " + report.error().describe()));
    TOLVANE_TRY(ensure_design_unchanged(graph, "the ERC ran"));
    auto run = std::make_shared<CheckRun>();
    run->findings = findings_from_erc_report(*report, graph);
    return std::shared_ptr<const CheckRun>(std::move(run));
  });
}

}  // namespace tolvane::core
