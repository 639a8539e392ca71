// One coordinate of an element of a tool's `points` argument, in millimetres,
// checked against the range a board coordinate can take in KiCad (signed
// 32-bit nanometres) before anything converts it.
#pragma once

#include <cstddef>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// The field is "points[<index>].<axis>": a member that is missing or not a
// number gives "must be a number", one that is not finite or beyond the limit
// "must be within ±2147.483647 mm, KiCad's coordinate range", each an
// invalid_argument Refusal.
Result<double> read_point_coordinate(std::size_t index, const json& point, std::string_view axis);

}  // namespace tolvane::core
