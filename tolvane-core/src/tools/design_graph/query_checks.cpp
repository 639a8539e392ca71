// query_checks: which checks a call runs, the runs themselves through the
// graph's stored cells, and the answer over their findings.
#include <algorithm>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/checks.hpp"
#include "tools/design_graph/tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::design_graph {

std::optional<CallToolResult> query_checks_precheck(const json& arguments) {
  if (auto check = optional_text_argument(arguments, "check"); check && *check != "drc" && *check != "erc")
    return invalid_argument_result("check", "must be drc or erc");
  if (auto severity = optional_text_argument(arguments, "severity");
      severity && *severity != "error" && *severity != "warning")
    return invalid_argument_result("severity", "must be error or warning");
  return std::nullopt;
}

Result<CallToolResult> query_checks(const DesignGraphCall& call) {
  // The handler frame refuses these before the graph is built; a direct
  // call of this body refuses them the same way.
  if (auto refusal = query_checks_precheck(call.arguments)) return std::move(*refusal);
  const DesignGraph& graph = call.graph();
  const auto check = optional_text_argument(call.arguments, "check");

  fs::path board = graph.root;
  board.replace_extension("kicad_pcb");
  const bool has_board = std::find(graph.design_files.begin(), graph.design_files.end(), board) !=
                         graph.design_files.end();

  std::vector<std::string> notes;
  std::shared_ptr<const CheckRun> drc;
  std::shared_ptr<const CheckRun> erc;
  auto run_drc = [&] { return join_drc_with_board_facts(graph, call.context); };
  auto run_erc = [&] { return run_erc_to_temp_report(graph, call.context); };
  if (check == "drc") {
    auto run = run_drc();
    if (!run) return std::move(run.error());
    drc = std::move(*run);
  } else if (check == "erc") {
    auto run = run_erc();
    if (!run) return std::move(run.error());
    erc = std::move(*run);
  } else if (has_board) {
    auto [drc_run, erc_run] = join_drc_and_erc(run_drc, run_erc);
    if (!drc_run) return std::move(drc_run.error());
    if (!erc_run) return std::move(erc_run.error());
    drc = std::move(*drc_run);
    erc = std::move(*erc_run);
  } else {
    notes.push_back("drc: this design has no board beside its root");
    auto run = run_erc();
    if (!run) return std::move(run.error());
    erc = std::move(*run);
  }

  std::vector<const CheckFinding*> findings;
  for (const auto* run : {drc.get(), erc.get()}) {
    if (!run) continue;
    notes.insert(notes.end(), run->notes.begin(), run->notes.end());
    for (const auto& finding : run->findings) findings.push_back(&finding);
  }

  std::shared_ptr<const BoardFacts> facts;
  if (has_board) {
    auto loaded = load_board_facts(graph);
    if (!loaded) return std::move(loaded.error());
    facts = std::move(*loaded);
  }

  auto answer = answer_check_query(graph, facts.get(), findings, notes, call.arguments);
  if (!answer) return std::move(answer.error());
  return json_text_result(*answer);
}

}  // namespace tolvane::core::design_graph
