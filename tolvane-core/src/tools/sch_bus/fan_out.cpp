// Fanning pins out onto a bus: per pin a wire stub towards the bus, a bus
// entry whose other end lies on it, and a label naming the member, all in
// one write. The bus itself is given by its line and is not looked for.
#include <cmath>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_bus/bus_tools.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::sch_bus {
namespace {

// An entry spans this distance on both axes, so a stub has to stop this far short of the bus line
// for the entry's other end to land on it.
constexpr double kEntryOffset = 2.54;
constexpr double kStubTolerance = 0.01;

// A value of another type reads the same as an absent one, so a bus_y given as a string counts as
// not given in the check for exactly one bus line.
std::optional<double> number_argument(const json& arguments, const char* key) {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The returned pointer refers into `item` and is valid only as long as that value lives; null
// stands for a missing key, a value that is no string, or an item that is no object.
const json* string_member(const json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto found = item.find(key);
  return found != item.end() && found->is_string() ? &*found : nullptr;
}

// One fan-out already planned in this call: its pin, the wire-side end of its
// entry, and its member name.
struct PlannedFanOut {
  sexp::Point pin;
  sexp::Point entry;
  std::string net;
};

// Compares each axis by itself, so the reach is a small square around the point and not a circle.
bool fan_out_near(sexp::Point a, sexp::Point b) {
  return std::fabs(a.x - b.x) <= kStubTolerance && std::fabs(a.y - b.y) <= kStubTolerance;
}

// Whether p lies on the stub from `pin` to `entry` (its ends included); a
// stub of no length is its one point.
bool fan_out_on_stub(sexp::Point p, sexp::Point pin, sexp::Point entry) {
  if (fan_out_near(pin, entry)) return fan_out_near(p, pin);
  return segment_passes_through(sexp::SegmentItem{std::nullopt, pin.x, pin.y, entry.x, entry.y}, p.x, p.y,
                                kStubTolerance);
}

std::string fan_out_point_text(sexp::Point p) { return sexp::point_text(p.x, p.y); }

}  // namespace

Result<ConnectPinsToBusRequest> read_connect_pins_to_bus(const json& arguments) {
  ConnectPinsToBusRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(arguments, "schematic"));
  auto connections = arguments.find("connections");
  if (connections == arguments.end() || !connections->is_array()) {
    return std::unexpected(refuse_text("Missing 'connections' array"));
  }
  request.bus_y = number_argument(arguments, "bus_y");
  request.bus_x = number_argument(arguments, "bus_x");
  // Equal flags mean that both were given or neither was; past this point the code may take bus_x
  // as set whenever bus_y is not.
  if (request.bus_y.has_value() == request.bus_x.has_value()) {
    return std::unexpected(refuse_text("Give exactly one of 'bus_y' (horizontal bus) or 'bus_x' (vertical bus)"));
  }
  for (auto [key, v] : {std::pair{"bus_x", request.bus_x}, {"bus_y", request.bus_y}})
    if (auto problem = v ? coordinate_problem(*v) : std::nullopt)
      return std::unexpected(refuse_argument(key, std::move(*problem)));
  for (const json& item : *connections) {
    const json* reference = string_member(item, "reference");
    const json* pin_number = string_member(item, "pin_number");
    const json* net = string_member(item, "net");
    // The empty slot keeps the entry's place in the list, and connect_pins_to_bus turns it into an
    // error line without giving up the rest.
    if (reference == nullptr || pin_number == nullptr || net == nullptr) {
      request.connections.emplace_back();
      continue;
    }
    request.connections.emplace_back(PinToBus{reference->get<std::string>(), pin_number->get<std::string>(),
                                              net->get<std::string>()});
  }
  return request;
}

// Plans every connection in turn against the sheet and the fan-outs accepted before it, gathering
// the new items as text. A connection that fails adds to `errors` and is skipped, while a failed
// read, parse or write ends the whole call. The file is written once, after the loop, so the order
// of the connections decides which of two clashing pins is kept.
Result<CallToolResult> connect_pins_to_bus(const ConnectPinsToBusRequest& request, const ServerContext&) {
  const std::string& schematic = request.schematic;
  const auto& bus_y = request.bus_y;
  const auto& bus_x = request.bus_x;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(schematic)));
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::unexpected(refuse_text("Parse error: " + tree.error().message()));
  const sexp::SexpNode root = tree->root();
  const SheetDesignReading design = sheet_design_reading(platform::utf8_path(schematic), root);
  const NamedParts parts(design.project, root, design.table);
  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");

  std::string inserted;
  std::vector<PlannedFanOut> planned;
  // Where the entries meet the bus: KiCad joins the second entry on one bus
  // segment only where the segment ends, as its editor leaves a bus.
  std::vector<sexp::Point> bus_sides;
  NetJoinCheck joins = sheet_join_check(root);
  ShortNames short_names(platform::utf8_path(schematic), root, design.trees);
  json connected = json::array();
  json errors = json::array();
  for (const auto& connection : request.connections) {
    if (!connection) {
      errors.push_back("Each connection needs reference, pin_number and net");
      continue;
    }
    const std::string& ref = connection->reference;
    const std::string& number = connection->pin_number;
    // The part by the designator KiCad reads (on a KiCad 6 sheet, the root's
    // table's); one that names several parts is refused.
    auto named = parts.units(ref);
    if (!named) {
      errors.push_back(several_parts_text(named.error()));
      continue;
    }
    // Stays empty both when no part has the designator and when the part has no such pin; the two
    // share one error text.
    std::optional<sexp::Point> pin_at;
    if (!named->empty())
      if (auto unit = component_units(*named, lib_symbols, ref, number))
        pin_at = sexp::pin_position(unit->pin, unit->placement);
    if (!pin_at) {
      errors.push_back("Pin " + number + " of '" + ref + "' not found");
      continue;
    }
    // Rounded first, so that the stub, the label and the collision checks all work from the same
    // coordinates.
    const double px = round4(pin_at->x);
    const double py = round4(pin_at->y);
    double ex = px;
    double ey = py;
    sexp::BusEntryDirection direction;
    double angle;
    // The entry goes on the pin's side of the bus and leans towards it. With bus_y 100, a pin at y
    // 80 gets its entry at 97.46, down_right, and one at y 120 gets it at 102.54, up_left; either
    // way the far end comes out at y 100. The stub keeps the pin's x, and the label is turned to
    // run along it.
    if (bus_y) {
      const bool below = *bus_y > py;
      ey = round4(below ? *bus_y - kEntryOffset : *bus_y + kEntryOffset);
      direction = below ? sexp::BusEntryDirection::down_right : sexp::BusEntryDirection::up_left;
      angle = 90;
    } else {
      // The same along x: with bus_x 50, a pin at x 30 gets its entry at 47.46, and the far end
      // lies at x 50, 2.54 below the pin's y.
      const bool right = *bus_x > px;
      ex = round4(right ? *bus_x - kEntryOffset : *bus_x + kEntryOffset);
      direction = right ? sexp::BusEntryDirection::down_right : sexp::BusEntryDirection::up_left;
      angle = 0;
    }
    const std::string& net_text = connection->net;
    // The stub, its entry and the label at the pin must join nothing of
    // another net: neither what the sheet holds nor another pin's fan-out of
    // this call (pins in a line across the bus share one stub line).
    const sexp::Point pin_point{px, py}, entry_point{ex, ey};
    std::vector<std::string> reasons;
    std::vector<RouteSegment> stub;
    // A pin that already sits where the entry starts still needs its one point checked, so it goes
    // in as a segment of no length.
    if (!fan_out_near(pin_point, entry_point)) stub.push_back(RouteSegment{px, py, ex, ey});
    else stub.push_back(RouteSegment{px, py, px, py});
    reasons = route_collisions(root, stub, {pin_point}, net_text);
    for (const PlannedFanOut& other : planned) {
      // Fan-outs of the same net may touch, since joining them changes nothing.
      if (other.net == net_text) continue;
      // Testing the ends of each stub against the other is enough here: all stubs of one call run
      // the same way, so two that overlap have an end of one on the other. With bus_y 100, pins at
      // (20, 60) and (20, 80) both run down x 20 to y 97.46, and the second pin lies on the first
      // stub.
      const bool touches = fan_out_on_stub(other.pin, pin_point, entry_point) ||
                           fan_out_on_stub(other.entry, pin_point, entry_point) ||
                           fan_out_on_stub(pin_point, other.pin, other.entry) ||
                           fan_out_on_stub(entry_point, other.pin, other.entry);
      if (touches)
        reasons.push_back("the fan-out of " + other.net + " from " + fan_out_point_text(other.pin) + " to " +
                          fan_out_point_text(other.entry));
    }
    // The check for joined names runs only for a stub that passed the geometric tests. The label's
    // point is tried first, then the wire, which is left out when the stub has no length.
    if (reasons.empty()) {
      const sexp::Point at[] = {pin_point};
      std::optional<NamedShort> named = joins.join_points(at, net_text_of(net_text));
      if (!named && !fan_out_near(pin_point, entry_point)) named = joins.add_wire(px, py, ex, ey);
      if (named) {
        errors.push_back("Pin " + number + " of '" + ref + "' not connected: a label " + net_text + " on it would join " +
                         short_names.text(*named) + ". " + std::string(kNamedShortHint));
        continue;
      }
    }
    if (!reasons.empty()) {
      const std::string joined = text::joined(reasons, ", ");
      errors.push_back("Pin " + number + " of '" + ref + "' not connected: its stub from " +
                       fan_out_point_text(pin_point) + " to " + fan_out_point_text(entry_point) +
                       " would also join " + joined +
                       ". Lay the pins along the bus (a row of pins onto a horizontal bus, a column onto a vertical "
                       "one), or give the pin its own net label with connect_to_net.");
      continue;
    }
    // Recorded only once accepted, so a refused pin never blocks a later one.
    planned.push_back(PlannedFanOut{pin_point, entry_point, net_text});
    // Without this test, a pin at the entry's start would get a wire of no length; the entry then
    // begins at the pin itself.
    if (std::fabs(px - ex) > kStubTolerance || std::fabs(py - ey) > kStubTolerance) {
      inserted += "\n  " + sexp::wire_text(px, py, ex, ey);
    }
    inserted += "\n  " + sexp::bus_entry_text(ex, ey, direction);
    // The entry's far end, worked out from its direction; only the two directions chosen above can
    // occur. An entry at (20, 97.46) going down_right meets the bus at (22.54, 100).
    bus_sides.push_back(direction == sexp::BusEntryDirection::down_right
                            ? sexp::Point{round4(ex + kEntryOffset), round4(ey + kEntryOffset)}
                            : sexp::Point{round4(ex - kEntryOffset), round4(ey - kEntryOffset)});
    inserted += "\n  " + sexp::label_text(net_text, px, py, angle, sexp::document_format_version(text));
    connected.push_back({{"entry_at", point_json(ex, ey)},
                         {"net", net_text},
                         {"pin", number},
                         {"pin_at", point_json(px, py)},
                         {"reference", ref}});
  }
  // The cuts are worked out against positions in `text`, so they are applied before the new items
  // go in. The write still compares the file with the uncut `text`. When no pin was accepted, it
  // goes ahead with nothing to insert.
  const std::string cut = sexp::apply_edits(text, wire_cut_edits(text, root, bus_sides, nullptr, {}, "bus"));
  TOLVANE_TRY(write_inserted(schematic, "connect_pins_to_bus", text, inserted, cut));
  // Taken before `connected` is moved into the answer, after which its size would no longer be the
  // count.
  const std::size_t count = connected.size();
  json answer{{"connected", std::move(connected)}, {"connected_count", count}, {"errors", std::move(errors)}};
  put_each_use(answer, uses_changed_together(design.project, design.trees.get()));
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_bus
