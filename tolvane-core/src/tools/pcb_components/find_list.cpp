// find_component and get_component_list: reads of the board KiCad holds open,
// with no saved-file road. Rows keep KiCad's order; nothing is filtered,
// merged or sorted, so a reference held twice shows twice.
#include <filesystem>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {

// Both tools build their rows here, so a footprint looked up alone and the same one in a list
// carry identical keys. The numbers pass through as the summary holds them, with no rounding or
// unit change.
json footprint_summary_json(const ipc::FootprintSummary& summary) {
  return json{{"reference", summary.reference},
              {"value", summary.value},
              {"footprint", summary.footprint},
              {"x", summary.position.x},
              {"y", summary.position.y},
              {"rotation", summary.orientation},
              {"layer", summary.layer}};
}

// Reads the board's whole footprint list and scans it, so one lookup costs as much as a listing.
// The match is exact text, case included.
ToolAnswer find_component(const ReferenceRequest& request, const LiveBoardContext& context) {
  const std::string& wanted = request.reference;
  auto attempt = attempt_live_board_for<ipc::FootprintSummary>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<ipc::FootprintSummary> {
        // The board the binding resolved: its open documents are not asked again.
        TOLVANE_ASSIGN_OR_RETURN(auto all, ipc::read_footprint_summaries(client, document));
        // The first match in list order wins: with R1 at indexes 2 and 5, the one at 2 is
        // returned. It can be moved out because the list ends with this lambda.
        for (auto& s : all)
          if (s.reference == wanted) return std::move(s);
        // A miss fails the job, so it leaves through the error branch below and the empty data is
        // never dereferenced.
        return fail("Footprint '" + wanted + "' not found");
      });
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(attempt.outcome)));
  return json_text_result(footprint_summary_json(*attempt.data));
}

Result<BoardRequest> read_board_request(const json& args) {
  BoardRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

// A board without footprints is a success here: count 0 and an empty array.
ToolAnswer get_component_list(const BoardRequest& request, const LiveBoardContext& context) {
  auto attempt = attempt_live_board_for<std::vector<ipc::FootprintSummary>>(
      context, platform::utf8_path(request.board),
      [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::read_footprint_summaries(client, document);
      });
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(live_only_failure(attempt.outcome)));
  json rows = json::array();
  for (const auto& summary : *attempt.data) rows.push_back(footprint_summary_json(summary));
  // Taken before the answer is built, because rows is moved into that same expression.
  const std::size_t count = rows.size();
  return json_text_result(json{{"count", count}, {"components", std::move(rows)}});
}

}  // namespace tolvane::core::pcb_components
