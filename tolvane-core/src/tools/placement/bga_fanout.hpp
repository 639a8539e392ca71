// The fan-out of a BGA footprint: its pad pitch detected from the saved
// board, a via and a stub for every pad inside the outer ring, and, on
// request, those items created on the board KiCad holds open in one undo step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::placement {

// The smallest gap between distinct values (values nearer than 0.02 mm are
// one), when every gap is a whole number of it; none for a single value.
std::optional<double> axis_pitch(std::vector<double> values);
// The mean of the x and y pitches when they agree within 0.05 mm.
std::optional<double> grid_pitch(const std::vector<double>& xs, const std::vector<double>& ys);
// Ascending, values nearer than 0.02 mm to the last kept one dropped.
std::vector<double> distinct_coordinates(std::vector<double> values);

// What `plan_bga_fanout` is asked: the board and the BGA, the via strategy
// ("dogbone" or "inline"), and whether to lay the plan on the live board.
struct BgaFanoutRequest {
  std::string board;
  std::string reference;
  std::string strategy = "dogbone";
  bool apply = false;
};
Result<BgaFanoutRequest> read_plan_bga_fanout(const json& args);
ToolAnswer plan_bga_fanout(const BgaFanoutRequest& request, const LiveBoardContext& live);

}  // namespace tolvane::core::placement
