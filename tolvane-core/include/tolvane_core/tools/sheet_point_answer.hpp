// The points a schematic edit added or carried, as the toolsets that make the
// same change show them alike: the junctions placed where a pin lands inside a
// wire (sch_components, sch_wiring), and the no-connect markers that followed
// their pins (sch_components, sch_batch).
#pragma once

#include <vector>

#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_sexp/geometry.hpp"

namespace tolvane::core {

// {x, y} per point, in order.
inline json junction_point_rows(const std::vector<sexp::Point>& points) {
  json out = json::array();
  for (const auto& p : points) out.push_back(json{{"x", p.x}, {"y", p.y}});
  return out;
}

// {from, to, uuid} per marker moved, in order (uuid null for a flag without
// one).
inline json no_connect_move_rows(const std::vector<NoConnectMove>& moves) {
  json out = json::array();
  for (const NoConnectMove& mv : moves)
    out.push_back(json{{"from", {{"x", mv.from_x}, {"y", mv.from_y}}},
                       {"to", {{"x", mv.to_x}, {"y", mv.to_y}}},
                       {"uuid", mv.uuid.empty() ? json(nullptr) : json(mv.uuid)}});
  return out;
}

}  // namespace tolvane::core
