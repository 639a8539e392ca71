// The edges of a sheet box and the sides that name them. KiCad keeps a sheet
// pin on the edge its angle selects: a pin whose position is off that edge is
// moved onto it, and one beyond an end is clamped to the corner, which can
// merge nets. These checks keep a pin where a tool writes it, and let the
// validator find stored pins that KiCad would move.
#include <algorithm>
#include <cmath>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace {

// A position this close to an edge is on it: well below the 0.0001 mm that
// a schematic stores, well above the error of adding a box size to a corner.
constexpr double kEdgeTolerance = 0.000001;

}  // namespace

SheetBox sheet_box(const schematic::Sheet& sheet) { return {sheet.at.x, sheet.at.y, sheet.width, sheet.height}; }

std::optional<SheetEdge> sheet_edge(const SheetBox& box, std::string_view side) {
  if (side == "right") return SheetEdge{"x", "y", box.x + box.width, box.y, box.y + box.height};
  if (side == "left") return SheetEdge{"x", "y", box.x, box.y, box.y + box.height};
  if (side == "top") return SheetEdge{"y", "x", box.y, box.x, box.x + box.width};
  if (side == "bottom") return SheetEdge{"y", "x", box.y + box.height, box.x, box.x + box.width};
  return std::nullopt;
}

Result<double> side_angle(std::string_view side) {
  if (side == "right") return 0.0;
  if (side == "top") return 90.0;
  if (side == "left") return 180.0;
  if (side == "bottom") return 270.0;
  return std::unexpected(refuse_argument(
      "side", "'" + std::string(side) + "' is not a sheet edge \u2014 must be one of: right, left, top, bottom"));
}

std::optional<std::string> side_of_angle(std::optional<double> angle) {
  if (!angle) return std::nullopt;
  if (*angle == 0) return "right";
  if (*angle == 90) return "top";
  if (*angle == 180) return "left";
  if (*angle == 270) return "bottom";
  return std::nullopt;
}

std::optional<std::string> side_at_point(const SheetBox& box, double x, double y) {
  for (const char* side : {"left", "right", "top", "bottom"})
    if (sheet_edge(box, side) && check_sheet_pin_placement(box, "", side, x, y)) return std::string(side);
  return std::nullopt;
}

Status check_sheet_pin_placement(const SheetBox& box, std::string_view sheet_name, std::string_view side, double x,
                                 double y) {
  auto edge = sheet_edge(box, side);
  if (!edge) return ok();
  const double on_fixed = edge->fixed_axis == "x" ? x : y;
  const double on_free = edge->fixed_axis == "x" ? y : x;
  const std::string quoted_side = "'" + std::string(side) + "'";
  const std::string quoted_sheet = "'" + std::string(sheet_name) + "'";
  // Written as "not within" so that a coordinate that is not a number misses too.
  if (!(std::fabs(on_fixed - edge->fixed) <= kEdgeTolerance)) {
    return std::unexpected(refuse_argument(
        edge->fixed_axis, edge->fixed_axis + " = " + sexp::shortest_decimal(on_fixed) + " is not on the " +
                              quoted_side + " edge of sheet " + quoted_sheet + ", which is " + edge->fixed_axis +
                              " = " + sexp::shortest_decimal(edge->fixed) +
                              ". KiCad relocates a sheet pin whose position and side disagree, so the pin would not "
                              "stay where this call puts it"));
  }
  if (!(on_free >= edge->free_min - kEdgeTolerance && on_free <= edge->free_max + kEdgeTolerance)) {
    return std::unexpected(refuse_argument(
        edge->free_axis, edge->free_axis + " = " + sexp::shortest_decimal(on_free) + " is past the end of the " +
                             quoted_side + " edge of sheet " + quoted_sheet + ", which runs from " +
                             edge->free_axis + " = " + sexp::shortest_decimal(edge->free_min) + " to " +
                             sexp::shortest_decimal(edge->free_max) +
                             ". KiCad clamps a sheet pin to the nearest corner rather than leaving it off the box, so "
                             "the pin would not stay where this call puts it"));
  }
  return ok();
}

void place_pins_on_edges(schematic::Sheet& sheet) {
  const SheetBox box = sheet_box(sheet);
  for (schematic::SheetPin& pin : sheet.pins) {
    const std::optional<std::string> side = side_of_angle(pin.at.angle);
    const std::optional<SheetEdge> edge = side ? sheet_edge(box, *side) : std::nullopt;
    if (!edge) continue;
    double& fixed = edge->fixed_axis == "x" ? pin.at.x : pin.at.y;
    double& free = edge->fixed_axis == "x" ? pin.at.y : pin.at.x;
    fixed = edge->fixed;
    free = std::clamp(free, edge->free_min, edge->free_max);
  }
}

json sheet_edge_json(const SheetEdge& edge, std::string_view side) {
  return json{{"side", std::string(side)},
              {"axis", edge.fixed_axis},
              {"coordinate", finite_number(edge.fixed)},
              {"span_axis", edge.free_axis},
              {"span_start", finite_number(edge.free_min)},
              {"span_end", finite_number(edge.free_max)}};
}

}  // namespace tolvane::core::sch_hierarchy
