// Bus entries: the 45-degree tick between a wire end and a bus. The entry is
// written as asked; the report names which end touches a bus.
#include <algorithm>
#include <cmath>

#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tools/sch_bus/bus_tools.hpp"

namespace tolvane::core::sch_bus {
namespace {

// Slack in millimetres for every comparison in point_on_bus, both across the bus line and past its
// two ends.
constexpr double kOnBusTolerance = 0.01;
constexpr double kEntryOffset = 2.54;

// The notes go out only where the geometry cannot tell the two sides apart, so the caller knows
// the reported sides rest on the convention.
const char* const kBothEndsNote =
    "both ends of this entry touch a bus; sides are reported from the documented convention (x/y = wire side)";
const char* const kNoBusNote =
    "no bus touches this entry; sides are reported from the documented convention (x/y = wire side)";

}  // namespace

// Sorts each bus by the coordinate its two ends share: x makes it vertical, y horizontal, and a
// slanted one matches nothing. The point must then lie within the tolerance of the line and of the
// span between the ends, which may come in either order. For a bus from (10, 50) to (10, 20), the
// point (10.005, 35) is on it and (10.02, 35) is not.
bool point_on_bus(const std::vector<sexp::SegmentItem>& buses, double x, double y) {
  const double t = kOnBusTolerance;
  for (const auto& b : buses) {
    if (std::fabs(b.x1 - b.x2) < t) {
      if (std::fabs(x - b.x1) <= t && std::min(b.y1, b.y2) - t <= y && y <= std::max(b.y1, b.y2) + t) return true;
    } else if (std::fabs(b.y1 - b.y2) < t) {
      if (std::fabs(y - b.y1) <= t && std::min(b.x1, b.x2) - t <= x && x <= std::max(b.x1, b.x2) + t) return true;
    }
  }
  return false;
}

Result<AddBusEntryRequest> read_add_bus_entry(const json& arguments) {
  AddBusEntryRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(arguments, "schematic"));
  const char* keys[] = {"x", "y"};
  for (int i = 0; i < 2; ++i) {
    auto found = arguments.find(keys[i]);
    if (found == arguments.end() || !found->is_number()) {
      return std::unexpected(refuse_argument(keys[i], "missing or not a number"));
    }
    // The range is checked on the rounded value, the one the file keeps.
    request.wire_end[i] = round4(found->get<double>());
    if (auto problem = coordinate_problem(request.wire_end[i])) {
      return std::unexpected(refuse_argument(keys[i], std::move(*problem)));
    }
  }
  // A direction that is absent or not a string leaves the default down_right; only a string that
  // names no direction is refused.
  if (auto given = arguments.find("direction"); given != arguments.end() && given->is_string()) {
    const std::string name = given->get<std::string>();
    auto parsed = sexp::bus_entry_direction_from_name(name);
    if (!parsed) {
      return std::unexpected(
          refuse_text("Unknown direction '" + name + "'. Valid: down_right, down_left, up_right, up_left"));
    }
    request.direction = *parsed;
  }
  return request;
}

Result<CallToolResult> add_bus_entry(const AddBusEntryRequest& request, const ServerContext&) {
  const auto& w = request.wire_end;
  const auto direction = request.direction;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(request.schematic)));
  TOLVANE_TRY(write_inserted(request.schematic, "add_bus_entry", text, sexp::bus_entry_text(w[0], w[1], direction)));

  // The far end of the tick follows from the direction, with y growing down the sheet: a wire end
  // at (100, 50) and up_right give (102.54, 47.46).
  const bool right = direction == sexp::BusEntryDirection::down_right || direction == sexp::BusEntryDirection::up_right;
  const bool down = direction == sexp::BusEntryDirection::down_right || direction == sexp::BusEntryDirection::down_left;
  const double b[2] = {round4(w[0] + (right ? kEntryOffset : -kEntryOffset)),
                       round4(w[1] + (down ? kEntryOffset : -kEntryOffset))};
  bool w_on = false;
  bool b_on = false;
  std::vector<SheetUse> uses;
  // This is the text read before the insertion. It still serves for the test, since the new entry
  // adds no bus segment of its own.
  if (auto tree = sexp::sexp_parse(text)) {
    const auto buses = sexp::read_buses(tree->root());
    w_on = point_on_bus(buses, w[0], w[1]);
    b_on = point_on_bus(buses, b[0], b[1]);
    uses = uses_changed_together(platform::utf8_path(request.schematic), tree->root());
  }
  json result = {{"added", "bus_entry"}};
  // The sides are swapped only when the given point alone touches a bus. In the other three cases
  // x/y stays the wire side, and a note is added when both ends or neither end touch one.
  if (w_on && !b_on) {
    result["wire_side"] = point_json(b[0], b[1]);
    result["bus_side"] = point_json(w[0], w[1]);
  } else {
    result["wire_side"] = point_json(w[0], w[1]);
    result["bus_side"] = point_json(b[0], b[1]);
    if (w_on) result["note"] = kBothEndsNote;
    if (!w_on && !b_on) result["note"] = kNoBusNote;
  }
  put_each_use(result, uses);
  return json_text_result(result);
}

}  // namespace tolvane::core::sch_bus
