// query_checks: which checks a call runs, the runs themselves through the
// graph's stored cells, and the answer over their findings.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "tolvane_core/graph/rules.hpp"
#include "tools/design_graph/tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::design_graph {
namespace {

using SummaryKey = std::tuple<std::string, std::string, std::string>;          // check, rule, severity
using GroupKey = std::tuple<std::string, std::string, std::string, std::string>;  // severity, check, rule, description

// [check, rule, severity, quantity, description, parts, nets, items|null] of
// a non-empty group of identical findings.
json finding_detail_row(const std::vector<const CheckFinding*>& group) {
  // The group must not be empty. Any member can supply check, rule, severity and description,
  // because checks_answer groups on exactly those four.
  const CheckFinding& first = *group.front();
  // Sets, so a part or net named by several findings appears once, in sorted order.
  std::set<std::string> references;
  std::set<std::string> nets;
  for (const CheckFinding* finding : group) {
    references.insert(finding->references.begin(), finding->references.end());
    nets.insert(finding->nets.begin(), finding->nets.end());
  }
  json items = nullptr;
  // Item texts are listed for at most four findings; a fifth turns the cell into null, while
  // quantity, parts and nets still cover the whole group. The limit counts findings, not lines:
  // four findings with two items each give eight lines.
  if (group.size() <= 4) {
    items = json::array();
    for (const CheckFinding* finding : group)
      for (const auto& line : finding->items) items.push_back(line);
  }
  return json::array({first.check, first.rule, first.severity, group.size(), first.description,
                      reference_ranges_text(std::vector<std::string>(references.begin(), references.end())),
                      json(nets), std::move(items)});
}

}  // namespace

Result<json> checks_answer(const DesignGraph& graph, const BoardFacts* board,
                           const std::vector<const CheckFinding*>& findings,
                           const std::vector<std::string>& not_checked, const CheckQuery& query) {
  // Filtering comes first, so match_count and both answer shapes below cover the same findings. It
  // counts single findings, not the groups a detail page shows.
  TOLVANE_ASSIGN_OR_RETURN(auto matching, matching_findings(graph, board, findings, query));
  json answer{{"match_count", matching.size()}};
  // Attached before the rows are paged, so that the evidence is already part of the answer
  // page_rows fills.
  attach_graph_evidence(answer, graph);
  if (!not_checked.empty()) answer["not_checked"] = not_checked;

  if (!query.page.detail) {
    // Only checks with a matching finding get an entry. A check that ran and matched nothing has
    // no counts object, which is different from being named in not_checked.
    std::map<std::string, json> per_check;
    std::map<SummaryKey, std::size_t> lines;
    for (const CheckFinding* finding : matching) {
      // The zeroed counts are stored only on a check's first finding; later ones get the existing
      // object back by reference.
      json& counts = per_check.try_emplace(finding->check, json{{"errors", 0}, {"warnings", 0}, {"untied_items", 0}})
                         .first->second;
      // A finding of any other severity adds to neither counter, but still adds its untied items
      // and its line below.
      if (finding->severity == "error") counts["errors"] = counts["errors"].get<std::size_t>() + 1;
      if (finding->severity == "warning") counts["warnings"] = counts["warnings"].get<std::size_t>() + 1;
      counts["untied_items"] = counts["untied_items"].get<std::size_t>() + finding->untied_items;
      // A new key starts at zero, so two DRC errors of one rule end as a single line with quantity
      // 2.
      ++lines[{finding->check, finding->rule, finding->severity}];
    }
    // Each check's name becomes a top-level key beside match_count and lines, so a check must not
    // share a name with one of those.
    for (auto& [check, counts] : per_check) answer[check] = std::move(counts);
    answer["columns"] = json::array({"check", "rule", "severity", "quantity"});
    json rows = json::array();
    for (const auto& [key, quantity] : lines)
      rows.push_back(json::array({std::get<0>(key), std::get<1>(key), std::get<2>(key), quantity}));
    answer["lines"] = std::move(rows);
    return answer;
  }

  // Severity leads the key and the map sorts by text, so groups of "error" come before those of
  // "warning" and land on the earlier pages.
  std::map<GroupKey, std::vector<const CheckFinding*>> grouped;
  for (const CheckFinding* finding : matching)
    grouped[{finding->severity, finding->check, finding->rule, finding->description}].push_back(finding);
  // Gives the groups positions, which the page offset needs. The pointers lead into grouped, so
  // that map must stay alive and unchanged until the page is written.
  std::vector<const std::vector<const CheckFinding*>*> groups;
  groups.reserve(grouped.size());
  for (const auto& [key, group] : grouped) groups.push_back(&group);
  // These names must stay in the order in which finding_detail_row writes its cells.
  answer["columns"] = json::array({"check", "rule", "severity", "quantity", "description", "parts", "nets", "items"});
  // A detail row is never refused, so neither is the page.
  (void)page_rows(answer, "lines", groups.size(), query.page.offset,
                  [&](std::size_t i) -> Result<json> { return finding_detail_row(*groups[i]); });
  return answer;
}

// Chooses the checks, gathers their findings and notes, and loads board facts when there is a
// board. Each step returns at its first failure, so a failed run gives an error rather than an
// answer with that check left out.
ToolAnswer query_checks(const QueryChecksRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  const DesignGraph& graph = *load.graph;
  const auto& check = request.check;

  // The board is expected beside the root under the same stem: amp.kicad_sch gives amp.kicad_pcb.
  // It counts only if the graph lists that path among its design files; the disk isn't consulted
  // here.
  fs::path board = graph.root;
  board.replace_extension("kicad_pcb");
  const bool has_board = std::find(graph.design_files.begin(), graph.design_files.end(), board) !=
                         graph.design_files.end();

  std::vector<std::string> notes;
  std::shared_ptr<const CheckRun> drc;
  std::shared_ptr<const CheckRun> erc;
  // These only wrap the runs; nothing starts until a branch below calls one or hands both to
  // join_drc_and_erc.
  auto run_drc = [&] { return join_drc_with_board_facts(graph, context, load.board_tree); };
  auto run_erc = [&] { return run_erc_to_temp_report(graph, context); };
  // An explicit request for DRC runs it whether or not has_board is set; only the call without a
  // check falls back to ERC alone.
  if (check == "drc") {
    TOLVANE_ASSIGN_OR_RETURN(drc, run_drc());
  } else if (check == "erc") {
    TOLVANE_ASSIGN_OR_RETURN(erc, run_erc());
  } else if (has_board) {
    auto [drc_run, erc_run] = join_drc_and_erc(run_drc, run_erc);
    // Both results are in hand by now, so if both runs failed, the DRC failure is the one
    // returned.
    TOLVANE_ASSIGN_OR_RETURN(drc, std::move(drc_run));
    TOLVANE_ASSIGN_OR_RETURN(erc, std::move(erc_run));
  } else {
    // The note reaches the caller under not_checked, so that an answer without DRC findings isn't
    // taken for a passed DRC.
    notes.push_back("drc: this design has no board beside its root");
    TOLVANE_ASSIGN_OR_RETURN(erc, run_erc());
  }

  // The pointers lead into the runs that drc and erc hold, so both must stay in scope until
  // checks_answer returns.
  std::vector<const CheckFinding*> findings;
  for (const auto* run : {drc.get(), erc.get()}) {
    // A check that wasn't run left its pointer null.
    if (!run) continue;
    notes.insert(notes.end(), run->notes.begin(), run->notes.end());
    for (const auto& finding : run->findings) findings.push_back(&finding);
  }

  // Stays null for a design without a board, and checks_answer then passes a null board on to the
  // matching.
  std::shared_ptr<const BoardFacts> facts;
  if (has_board) {
    TOLVANE_ASSIGN_OR_RETURN(facts, load_board_facts(graph, load.board_tree.get()));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto answer, checks_answer(graph, facts.get(), findings, notes, check_query_of(request)));
  return json_text_result(answer);
}

}  // namespace tolvane::core::design_graph
