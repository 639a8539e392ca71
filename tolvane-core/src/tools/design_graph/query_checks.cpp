// query_checks: which checks a call runs, the runs themselves through the
// graph's stored cells, and the answer over their findings.
#include <algorithm>

#include "tools/design_graph/tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::design_graph {

ToolAnswer query_checks(const QueryChecksRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  const auto& check = request.check;

  fs::path board = graph.root;
  board.replace_extension("kicad_pcb");
  const bool has_board = std::find(graph.design_files.begin(), graph.design_files.end(), board) !=
                         graph.design_files.end();

  std::vector<std::string> notes;
  std::shared_ptr<const CheckRun> drc;
  std::shared_ptr<const CheckRun> erc;
  auto run_drc = [&] { return join_drc_with_board_facts(graph, context, load.board_tree); };
  auto run_erc = [&] { return run_erc_to_temp_report(graph, context); };
  if (check == "drc") {
    TOLVANE_ASSIGN_OR_RETURN(drc, run_drc());
  } else if (check == "erc") {
    TOLVANE_ASSIGN_OR_RETURN(erc, run_erc());
  } else if (has_board) {
    auto [drc_run, erc_run] = join_drc_and_erc(run_drc, run_erc);
    if (!drc_run) return std::unexpected(std::move(drc_run).error());
    if (!erc_run) return std::unexpected(std::move(erc_run).error());
    drc = std::move(*drc_run);
    erc = std::move(*erc_run);
  } else {
    notes.push_back("drc: this design has no board beside its root");
    TOLVANE_ASSIGN_OR_RETURN(erc, run_erc());
  }

  std::vector<const CheckFinding*> findings;
  for (const auto* run : {drc.get(), erc.get()}) {
    if (!run) continue;
    notes.insert(notes.end(), run->notes.begin(), run->notes.end());
    for (const auto& finding : run->findings) findings.push_back(&finding);
  }

  std::shared_ptr<const BoardFacts> facts;
  if (has_board) {
    TOLVANE_ASSIGN_OR_RETURN(facts, load_board_facts(graph, load.board_tree.get()));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto answer,
                           answer_check_query(graph, facts.get(), findings, notes, check_query_of(request)));
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
