// What KiCad's own DRC (of the saved board beside a design's root) and ERC
// (of the saved root schematic) found, tied to the design's parts and nets.
// Each check runs at most once per design graph: its findings are built when
// the run is stored on the graph, and every later query only filters, counts
// and groups them until a design file changes and a new graph is built.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace tolvane::core {

struct BoardFacts;

// One DRC report entry or one ERC violation, tied to parts and nets.
struct CheckFinding {
  std::string check;  // "drc" or "erc"
  std::string rule;
  std::string severity;  // as the report wrote it
  std::string description;
  std::vector<std::string> items;  // one line per report item, in report order
  std::set<std::string> references;
  std::set<std::string> nets;  // "{slash}" read as "/"
  std::size_t untied_items = 0;
};

// The stored outcome of one check on one design graph; never changed once stored.
struct CheckRun {
  std::vector<CheckFinding> findings;  // in report order
  std::vector<std::string> notes;      // what the check left unchecked
};

// ---- findings ----

// Adds one report item: its line ("<text>" or "<text> @ <x>,<y>"), its part
// and its net; an item with neither counts as untied.
void add_finding_item(CheckFinding& finding, std::string_view description, const std::optional<cli::ReportPos>& pos,
                      const std::optional<std::string>& reference, const std::optional<std::string>& net);
// Items tied by the board item their UUID names, else by the "[net]" of their
// text; "Missing footprint <ref>" names that part.
CheckFinding finding_from_drc(const cli::DrcViolation& entry, const BoardFacts& board);
// One finding per violation, in report order. Items are tied by reading
// KiCad's item text ("Symbol U1A Pin 3 ...", "Label 'EN'") against the graph;
// the first item's text is trimmed off the description.
std::vector<CheckFinding> findings_from_erc_report(const cli::ErcReport& report, const DesignGraph& graph);

// The filters of query_checks, as given; `severity` is "error" or "warning".
struct CheckQuery {
  PageRequest page;
  std::optional<std::string> reference;
  std::optional<std::string> net;
  std::optional<std::string> severity;
  std::optional<std::string> rule;
};

// The findings of the checks that ran that pass the query's filters, in
// their order: the reference and net filters checked against the design, the
// board and the findings (an unknown one refused).
Result<std::vector<const CheckFinding*>> matching_findings(const DesignGraph& graph, const BoardFacts* board,
                                                          const std::vector<const CheckFinding*>& findings,
                                                          const CheckQuery& query);

// ---- the stored runs ----

using CheckRunOutcome = Result<std::shared_ptr<const CheckRun>>;

// The graph's DRC run: the board facts, then kicad-cli's DRC of the saved
// board (its report in a private temporary folder, never beside the board).
// `board`: the board's tree as the call parsed it before (DesignGraphLoad).
CheckRunOutcome join_drc_with_board_facts(const DesignGraph& graph, const ServerContext& context,
                                          std::shared_ptr<const sexp::SexpTree> board = nullptr);
// The graph's ERC run: kicad-cli's ERC of the root schematic into a fresh
// "tolvane-erc-" folder, always removed. `remove_folder` replaces the removal
// (a test makes it fail).
CheckRunOutcome run_erc_to_temp_report(const DesignGraph& graph, const ServerContext& context,
                                       const cli::RemoveFolder& remove_folder = {});

// Runs both steps side by side and returns when both have ended, the DRC's
// result first. Neither is cancelled when the other fails.
template <typename DrcStep, typename ErcStep>
auto join_drc_and_erc(DrcStep&& drc, ErcStep&& erc) {
  auto erc_result = std::async(std::launch::async,
                               [&erc, documents = sexp::CallDocuments::current(),
                                folders = sexp::CallFolders::current()] {
                                 sexp::CallDocuments::Lend lend(documents);
                                 sexp::CallFolders::Lend lend_folders(folders);
                                 return std::forward<ErcStep>(erc)();
                               });
  auto drc_result = std::forward<DrcStep>(drc)();
  return std::pair{std::move(drc_result), erc_result.get()};
}

}  // namespace tolvane::core
