/*
 * Fetches one axis value of a point from JSON tool arguments, or returns a refusal whose field
 * name locates it, such as points[3].x for index 3.
 */
#include "tolvane_core/tool/point_coordinate.hpp"

#include <string>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"

namespace tolvane::core {

Result<double> read_point_coordinate(std::size_t index, const json& point, std::string_view axis) {
  std::string field = "points[" + std::to_string(index) + "]." + std::string(axis);
  const json* value = nullptr;
  if (point.is_object()) {
    if (auto it = point.find(axis); it != point.end()) value = &*it;
  }
  // A point that is not an object and a missing axis both leave value null, so they share this
  // refusal.
  if (value == nullptr || !value->is_number())
    return std::unexpected(refuse_argument(std::move(field), "must be a number"));
  const double mm = value->get<double>();
  if (auto problem = coordinate_problem(mm)) return std::unexpected(refuse_argument(std::move(field), *problem));
  return mm;
}

}  // namespace tolvane::core
