// A deterministic spring-embedder plan for the footprints of a saved board, a
// deprecated diagnostic: footprints are pulled toward those they share nets
// with, pushed apart and off the edges, snapped to a 0.5 mm grid and pushed
// out of each other's way. The plan is written to the saved board only when
// nothing blocks it and no editor holds the board.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

// 0 for no-connect nets, 5 for differential halves, 3 for supplies and
// ground, 1 for any other net; by the upper-cased name.
double net_spring_weight(std::string_view net);

struct MoveSummary {
  std::string reference;
  double displacement = 0;
  double x = 0, y = 0;  // the new origin
  bool inside = true;
};

// Why a refinement plan may not be applied, in the order the checks run.
std::vector<std::string> force_directed_blocking_reasons(std::optional<double> max_displacement, bool converged,
                                                         std::int64_t iterations_run, std::int64_t score_before,
                                                         std::int64_t score_after, std::string_view verdict_after,
                                                         const std::vector<MoveSummary>& moves);

// What `refine_placement_force_directed` is asked: the iterations (300 by
// default, at most 10000), whether only to plan, the largest displacement a
// plan may make, the references that stay, and those that may move (every
// one when none are named).
struct RefinePlacementRequest {
  std::string board;
  std::int64_t iterations = 300;
  bool dry_run = true;
  std::optional<double> max_displacement;
  std::set<std::string> locked;
  std::optional<std::set<std::string>> references;
};
Result<RefinePlacementRequest> read_refine_placement_force_directed(const json& args);
ToolAnswer refine_placement_force_directed(const RefinePlacementRequest& request, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
