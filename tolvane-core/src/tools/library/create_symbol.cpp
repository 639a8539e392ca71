// `create_symbol`: one new schematic symbol written into a `.kicad_sym`
// library. The arguments are checked again in a fixed order, the units are
// chosen (one unit; an amplifier-style part split into its signal and power
// units; or the caller's units with an optional shared power unit), each
// unit's body is generated, and the finished symbol goes to the library
// through the guarded insertion, which refuses a duplicate name. The answer
// gives every pin's final position, since a rectangle body moves pins to fit
// their names.
#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/tool/format_record.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tools/library/library_tools.hpp"
#include "tolvane_core/kicad/library/symbol_body.hpp"
#include "tools/library/symbol_insert.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {

// Reports where the pin ended up, and adds `requested` when that is more than 1e-6 mm from where
// the caller asked. A missing `requested` therefore means that no position was asked for or that
// the pin landed on it.
json placed_pin_json(const PlacedPin& pin) {
  json out{{"number", pin.number}, {"name", pin.name}, {"x", pin.x}, {"y", pin.y}};
  if (pin.has_requested && std::hypot(pin.x - pin.requested_x, pin.y - pin.requested_y) > 1e-6)
    out["requested"] = json{{"x", pin.requested_x}, {"y", pin.requested_y}};
  return out;
}

namespace {

// Distances up to this many millimetres count as no movement, for the fit note and for stacked
// pins alike. placed_pin_json uses the same number as a literal, so change both together, or the
// note may count a pin whose answer shows no `requested`.
constexpr double kMoved = 1e-6;

// Picks the pins that go to the second unit when an amplifier-style part is split, going by
// electrical type and not by pin name.
bool is_power_pin(const SymbolPin& pin) { return pin.type == "power_in" || pin.type == "power_out"; }

// A pin's numbers within what KiCad takes (its symbol loader refuses a pin
// pointing anywhere but 0, 90, 180 or 270 degrees); a multiple of 90 is
// stored as one of the four.
std::optional<Error> validate_pin_list(json& list, const std::string& label, bool coordinates) {
  for (std::size_t j = 0; j < list.size(); ++j) {
    // Builds the path that a refusal names. With label "units[1].pins" and j = 2 it is
    // "units[1].pins[2]", to which the field name is added.
    const std::string at = label + "[" + std::to_string(j) + "]";
    json& pin = list[j];
    if (!pin.is_object()) return refuse_argument(at, "must be an object");
    for (const char* key : {"number", "name", "type"}) {
      auto it = pin.find(key);
      if (it == pin.end() || !it->is_string()) return refuse_argument(at + "." + key, "missing or not a string");
    }
    using sexp::ValueKind;
    // Checks the ranges of whichever numbers are present, including x and y in lists that do not
    // require them.
    for (auto [key, kind] : {std::pair{"x", ValueKind::coordinate}, {"y", ValueKind::coordinate},
                             {"angle", ValueKind::right_angle}, {"length", ValueKind::clearance}}) {
      auto it = pin.find(key);
      // A missing or non-numeric value passes here. pin_of later reads it as not given, so an
      // angle sent as a string has the same effect as no angle.
      if (it == pin.end() || !it->is_number()) continue;
      if (auto problem = sexp::value_problem(kind, it->get<double>()))
        return refuse_argument(at + "." + key, std::move(*problem));
      // Writes the normalised angle back into the caller's list, so later steps see 0, 90, 180 or
      // 270; -90 becomes 270. The dereference relies on value_problem having refused other angles
      // just above.
      if (kind == ValueKind::right_angle) *it = *sexp::right_angle(it->get<double>());
    }
    // `coordinates` is set for the shared power pins alone; for the other lists x and y may be
    // left out at this stage.
    if (!coordinates) continue;
    for (const char* key : {"x", "y"}) {
      auto it = pin.find(key);
      if (it == pin.end() || !it->is_number()) return refuse_argument(at + "." + key, "missing or not a number");
    }
  }
  return std::nullopt;
}

// An absent or null list is empty; anything but an array is refused.
Result<json> optional_array(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return json::array();
  if (!it->is_array()) return std::unexpected(refuse_argument(key, "must be an array when provided"));
  // Returns a copy, which the callers need because validate_pin_list rewrites angles while `args`
  // is const.
  return *it;
}

// The three pin arguments after validation, with angles normalised. A list the caller left out is
// an empty array here, so readers test for emptiness and not for null.
struct SymbolPinArrays {
  json pins;
  json units;
  json power_pins;
};

// Checks pins, then units, then power_pins, and stops at the first problem, so this order decides
// which of several bad arguments is reported.
Result<SymbolPinArrays> read_symbol_pin_arrays(const json& args) {
  SymbolPinArrays out;
  TOLVANE_ASSIGN_OR_RETURN(auto pins, optional_array(args, "pins"));
  if (auto bad = validate_pin_list(pins, "pins", false)) return std::unexpected(std::move(*bad));
  TOLVANE_ASSIGN_OR_RETURN(auto units, optional_array(args, "units"));
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::string label = "units[" + std::to_string(i) + "]";
    json& unit = units[i];
    if (!unit.is_object()) return std::unexpected(refuse_argument(label, "must be an object"));
    // The iterator points into the local `units` copy, so the angles that validate_pin_list
    // rewrites through it end up in the returned arrays.
    auto unit_pins = unit.find("pins");
    if (unit_pins == unit.end() || !unit_pins->is_array()) {
      return std::unexpected(refuse_argument(label + ".pins", "missing or not an array"));
    }
    if (auto bad = validate_pin_list(*unit_pins, label + ".pins", false)) return std::unexpected(std::move(*bad));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto power, optional_array(args, "power_pins"));
  if (auto bad = validate_pin_list(power, "power_pins", true)) return std::unexpected(std::move(*bad));
  out.pins = std::move(pins);
  out.units = std::move(units);
  out.power_pins = std::move(power);
  return out;
}

// A `graphics` member: none when absent or null, the list when an array.
Result<std::optional<json>> graphics_member(const json& object, const std::string& label) {
  auto it = object.find("graphics");
  // An empty optional means no drawing was given. An empty array is different: it comes back as a
  // present list with no primitives and still counts as graphics in read_create_symbol.
  if (it == object.end() || it->is_null()) return std::optional<json>();
  if (!it->is_array()) return std::unexpected(refuse_text(label + " 'graphics' must be an array of drawing primitives"));
  // Every number of a primitive within what KiCad takes for it.
  const std::string prefix = label == "top-level" ? std::string() : label.substr(0, label.size() - 1) + ".";
  using sexp::ValueKind;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    // An entry that is not an object is passed over here; primitive_problem refuses it when the
    // shapes are built.
    if (!item.is_object()) continue;
    // For the label "unit 2:" the colon is swapped for a dot, so the first primitive's fields are
    // reported under "unit 2.graphics[0]."; for the top level it is "graphics[0].".
    const std::string at = prefix + "graphics[" + std::to_string(i) + "].";
    // A size at or below 0 is left to the body's own refusal, which says
    // what the primitive needs.
    auto check = [&](const json& value, const std::string& field, ValueKind kind) -> std::optional<Error> {
      // Coordinates of either sign are range-checked, while a size has to be above 0 to be checked
      // here. A value that is not a number also passes, and primitive_problem reports it.
      if (!value.is_number() || (kind != ValueKind::coordinate && !(value.get<double>() > 0))) return std::nullopt;
      if (auto problem = sexp::value_problem(kind, value.get<double>())) return refuse_argument(field, *problem);
      return std::nullopt;
    };
    // Checks whichever axes are present. A point that is no object, or that lacks an axis, is left
    // to primitive_problem.
    auto point = [&](const json& value, const std::string& field) -> std::optional<Error> {
      if (!value.is_object()) return std::nullopt;
      for (const char* axis : {"x", "y"})
        if (value.contains(axis))
          if (auto bad = check(value[axis], field + "." + axis, ValueKind::coordinate)) return bad;
      return std::nullopt;
    };
    // Tries the point names of every kind of primitive, because the entry's type has not been
    // validated yet at this stage.
    for (const char* key : {"start", "end", "mid", "center"})
      if (item.contains(key))
        if (auto bad = point(item[key], at + key)) return std::unexpected(std::move(*bad));
    if (auto points = item.find("points"); points != item.end() && points->is_array())
      for (std::size_t k = 0; k < points->size(); ++k)
        if (auto bad = point((*points)[k], at + "points[" + std::to_string(k) + "]")) return std::unexpected(std::move(*bad));
    for (auto [key, kind] : {std::pair{"radius_mm", ValueKind::width}, {"stroke_width_mm", ValueKind::thickness}})
      if (item.contains(key))
        if (auto bad = check(item[key], at + key, kind)) return std::unexpected(std::move(*bad));
  }
  return std::optional<json>(*it);
}

// Returns a pointer into `object`, valid as long as that object lives unchanged. A member holding
// JSON null gives a non-null pointer to a null value, so callers that treat null as absent must
// test is_null themselves.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fallback also replaces a value of the wrong type, so callers that must tell missing from
// mistyped have to check beforehand.
std::string text_member(const json& object, const char* key, std::string_view fallback) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Absent, null and non-numeric all give an empty optional; a number is returned without any range
// check.
std::optional<double> given_number(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value && value->is_number()) return value->get<double>();
  return std::nullopt;
}

// Needs both axes: {"x": 1} alone gives no point instead of a point with y at 0.
std::optional<std::pair<double, double>> point_of(const json& value) {
  auto x = given_number(value, "x");
  auto y = given_number(value, "y");
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// Escapes quotes and backslashes so that the quoted text in a refusal has a clear end; other
// characters pass through unchanged.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What keeps a drawn primitive from KiCad's symbol syntax, the first
// problem only; none when it can be drawn.
std::optional<std::string> primitive_problem(const json& item, std::size_t i) {
  const std::string at = "graphics[" + std::to_string(i) + "]";
  if (!item.is_object()) return at + ": each entry must be an object describing one primitive";
  const std::string t = text_member(item, "type", "");
  // The kind's list of permitted fields serves two purposes: no list means an unknown type, and
  // the loop further down refuses keys that are not on it.
  auto fields = drawing_kind_fields(t);
  if (!fields) return at + ": unknown type " + quoted_for_message(t) + " — expected one of line, arc, rect, circle, poly";
  const std::string head = at + " (" + t + ")";
  const json* fill = member(item, "fill");
  const bool stroke_only = t == "line" || t == "arc";
  // Runs before the unknown-field loop so that a fill on a line or an arc gets the advice to use
  // 'poly' instead of the general message. A null fill is let through at this step.
  if (stroke_only && fill && !fill->is_null()) {
    return head + ": '" + t + "' takes no 'fill' — use 'poly' for a filled shape";
  }
  for (const auto& [key, value] : item.items()) {
    if (std::find(fields->begin(), fields->end(), key) != fields->end()) continue;
    std::string list;
    for (auto f : *fields) list += (list.empty() ? "" : ", ") + std::string(f);
    return at + "." + key + " (" + t + "): unknown field — " + t + " takes " + list;
  }
  // Collects the named points this kind needs. For a poly the list stays empty, and its `points`
  // array is checked separately below.
  std::vector<const char*> points;
  if (t == "arc") points = {"start", "mid", "end"};
  if (t == "line" || t == "rect") points = {"start", "end"};
  if (t == "circle") points = {"center"};
  for (const char* p : points) {
    const json* value = member(item, p);
    if (!value || !point_of(*value)) return head + ": '" + p + "' must be an object with numeric x and y";
  }
  if (t == "circle") {
    auto radius = given_number(item, "radius_mm");
    if (!radius) return head + ": 'radius_mm' is required and must be a number";
    if (!(*radius > 0)) return head + ": 'radius_mm' must be greater than 0";
  }
  if (t == "poly") {
    const json* list = member(item, "points");
    // A missing `points`, or one that is not an array, counts as 0 entries, so it gets the same
    // refusal as a short list, ending in "got 0".
    const std::size_t n = list && list->is_array() ? list->size() : 0;
    if (n <= 2) return head + ": 'points' needs at least 3 entries, got " + std::to_string(n) + " — use type 'line' for two";
    for (std::size_t j = 0; j < n; ++j) {
      if (!point_of((*list)[j])) return head + ": points[" + std::to_string(j) + "] must have numeric x and y";
    }
  }
  auto width = given_number(item, "stroke_width_mm");
  if (!width) return head + ": 'stroke_width_mm' is required and must be a number";
  // A width of exactly 0 is accepted; graphics_member does not range-check it either.
  if (*width < 0) return head + ": 'stroke_width_mm' cannot be negative";
  // A null fill is treated like an absent one. Line and arc may then go without, while rect,
  // circle and poly must name a fill, even if it is "none".
  if (fill && !fill->is_null()) {
    const bool known = fill->is_string() && (*fill == "none" || *fill == "outline" || *fill == "background");
    if (!known) return head + ": 'fill' must be \"none\", \"outline\" or \"background\", got " + fill->dump();
  } else if (!stroke_only) {
    return head + ": 'fill' is required and must be \"none\", \"outline\" or \"background\"";
  }
  return std::nullopt;
}

// Turns a pin object into a SymbolPin. The lists read by read_symbol_pin_arrays already have
// string number, name and type, so these fallbacks do not apply to them. Numbers that were not
// given stay empty, which lets later steps tell "not given" from 0.
SymbolPin pin_of(const json& pin) {
  SymbolPin out;
  out.number = text_member(pin, "number", "1");
  out.name = text_member(pin, "name", "~");
  out.type = text_member(pin, "type", "passive");
  if (const json* style = member(pin, "style"); style && style->is_string()) out.style = style->get<std::string>();
  out.x = given_number(pin, "x");
  out.y = given_number(pin, "y");
  out.angle = given_number(pin, "angle");
  out.length = given_number(pin, "length");
  return out;
}

// Keeps the caller's order, which matters later: the power layout takes pin numbers in the order
// first seen, and a connection clash is reported for the earliest pins.
std::vector<SymbolPin> pins_of(const json& list) {
  std::vector<SymbolPin> out;
  out.reserve(list.size());
  for (const auto& pin : list) out.push_back(pin_of(pin));
  return out;
}

// Stops at the first pin whose type is refused, in list order.
Status check_pin_types(const std::vector<SymbolPin>& pins) {
  for (const SymbolPin& pin : pins)
    if (auto problem = pin_type_problem(pin)) return std::unexpected(refuse_text(std::move(*problem)));
  return {};
}

// The drawn list as shapes, each primitive checked first.
Result<std::optional<std::vector<DrawnShape>>> drawn_shapes(const std::optional<json>& graphics) {
  // No graphics gives an empty optional, which makes create_symbol pass a null drawing to the body
  // generator. An empty list gives an empty vector and so a non-null pointer.
  if (!graphics) return std::nullopt;
  // The whole list is checked before any shape is built. The second loop depends on that: it
  // indexes const JSON and dereferences optionals without testing, which is undefined for a
  // missing member.
  for (std::size_t i = 0; i < graphics->size(); ++i)
    if (auto problem = primitive_problem((*graphics)[i], i)) return std::unexpected(refuse_text(std::move(*problem)));
  std::vector<DrawnShape> shapes;
  for (const json& item : *graphics) {
    DrawnShape shape;
    shape.type = item["type"].get<std::string>();
    // The points are appended in the order of the calls below, so an arc is stored as start, mid,
    // end, and a reader of DrawnShape has to rely on that order.
    const auto point = [&](const char* key) { shape.points.push_back(*point_of(item[key])); };
    if (shape.type == "line" || shape.type == "rect") {
      point("start");
      point("end");
    } else if (shape.type == "arc") {
      point("start");
      point("mid");
      point("end");
    } else if (shape.type == "circle") {
      point("center");
      shape.radius = item["radius_mm"].get<double>();
    } else {
      for (const auto& p : item["points"]) shape.points.push_back(*point_of(p));
    }
    shape.stroke_width = item["stroke_width_mm"].get<double>();
    // "none" and a missing fill both leave shape.fill at its initial state.
    if (const json* fill = member(item, "fill"); fill && fill->is_string() && (*fill == "background" || *fill == "outline"))
      shape.fill = fill->get<std::string>();
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// Arranges power pins in two rows counted by distinct pin number, so pins that repeat a number do
// not add to the row sizes. With an odd count the first row size gets the extra one: 5 numbers
// give 3 and 2.
std::vector<SymbolPin> layout_power_unit(const std::vector<SymbolPin>& pins) {
  std::vector<std::string> distinct;
  std::unordered_map<std::string, bool> seen;
  for (const auto& pin : pins)
    if (seen.emplace(pin.number, true).second) distinct.push_back(pin.number);
  const std::size_t d = distinct.size();
  return two_row_pin_layout(pins, distinct, d - d / 2, d / 2);
}

// Two pins of a unit on one connection point are one net in KiCad's
// netlist. They may share it when they have one number (KiCad's duplicate
// pins) or one name and were both asked for at that very point (stacked
// pins). The first other pair, per point its first pin and the first later
// one that may not join it, is refused. The placed points are rounded to four
// decimals, so points within 1e-6 mm are equal.
Status check_distinct_connection_points(const std::vector<PlacedPin>& pins, const std::string& field) {
  struct PointKey {
    double x, y;
    bool operator==(const PointKey&) const = default;
  };
  // Hashing exact doubles works because the coordinates are already rounded. 0.0 and -0.0 compare
  // equal and hash alike, so they count as one point.
  struct PointHash {
    std::size_t operator()(const PointKey& k) const {
      return std::hash<double>()(k.x) * 31 ^ std::hash<double>()(k.y);
    }
  };
  // An equal number is enough by itself. An equal name needs both pins to have been asked for at
  // one point, so same-named pins that the body merely moved together still clash.
  auto stacked = [](const PlacedPin& a, const PlacedPin& b) {
    return a.number == b.number || (a.name == b.name && a.has_requested && b.has_requested &&
                                    std::hypot(a.requested_x - b.requested_x, a.requested_y - b.requested_y) <= kMoved);
  };
  std::unordered_map<PointKey, std::size_t, PointHash> first_at;
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t j = 0; j < pins.size(); ++j) {
    // Keeps the index of the first pin on each point. Later pins are compared with that one and
    // not with each other.
    auto [it, inserted] = first_at.try_emplace(PointKey{pins[j].x, pins[j].y}, j);
    if (inserted || stacked(pins[it->second], pins[j])) continue;
    // Prefers the clash whose first pin comes earliest. If pins 1 and 2 share one point and pins 0
    // and 5 another, (1, 2) is found first and then replaced by (0, 5). The strict comparison
    // keeps the earliest later pin when the first pin is the same.
    if (!best || it->second < best->first) best = std::pair{it->second, j};
  }
  if (!best) return {};
  const PlacedPin& a = pins[best->first];
  const PlacedPin& b = pins[best->second];
  return std::unexpected(refuse_argument(
      field, "pins " + a.number + " (" + a.name + ") and " + b.number + " (" + b.name + ") would both connect at " +
                 sexp::point_text(a.x, a.y) +
                 ", which joins them in KiCad's netlist: a pin's `angle` picks the body edge it sits on (0, the "
                 "default, the left edge; 180 the right; 90 the bottom; 270 the top) and its x or y where along "
                 "that edge. Give them distinct angles or positions, or one name and one requested point to stack "
                 "them"));
}

// Explains moved pins to the caller, for rectangle bodies alone. The count is of moved pins, while
// the total after "of" is every pin of the unit, including pins that had no requested position.
std::optional<std::string> pin_fit_note(const UnitBody& body, const std::string& label) {
  if (body.body_kind != "rectangle") return std::nullopt;
  std::size_t moved = 0;
  double largest = 0;
  for (const auto& pin : body.pins) {
    // A pin without a requested position was placed freely, so there is nothing to measure a move
    // against.
    if (!pin.has_requested) continue;
    const double distance = std::hypot(pin.x - pin.requested_x, pin.y - pin.requested_y);
    if (distance <= kMoved) continue;
    ++moved;
    largest = std::max(largest, distance);
  }
  if (moved == 0) return std::nullopt;
  return label + ": the body was sized to fit the pin names, moving " + std::to_string(moved) + " of " +
         std::to_string(body.pins.size()) + " pins by up to " + sexp::fixed_decimals(largest, 2) +
         " mm; the resolved positions are in `units`";
}

// Lists the pins in the order the generated body holds them. `unit` is the number shown to the
// caller, which for a one-unit symbol differs from the number in the sub-symbol name.
json unit_result_json(const UnitBody& body, std::size_t unit) {
  json pins = json::array();
  for (const auto& pin : body.pins) pins.push_back(placed_pin_json(pin));
  return json{{"body", body.body_kind}, {"pins", std::move(pins)}, {"unit", unit}};
}

// Names the sub-symbol in KiCad's form of name, unit and body style: "AMP" with unit 2 becomes
// "AMP_2_1". The block starts with a line break and ends without one, so blocks can be joined
// directly.
std::string symbol_unit_block(std::string_view name, std::size_t unit, std::string_view body_text) {
  return "\n    (symbol " + sexp_quote_string(std::string(name) + "_" + std::to_string(unit) + "_1") +
         std::string(body_text) + "\n    )";
}

// A field as KiCad writes one: the hide flag inside the effects, as the
// library's format spells it.
std::string symbol_property_line(std::string_view name, std::string_view value, double y, bool hidden,
                                 std::uint32_t version) {
  // The spelling of the flag depends on the library's version: "(hide yes)" where the boolean form
  // is known, a bare "hide" otherwise.
  const bool boolean_hide = sexp::format_knows(sexp::FormatFileKind::symbol_library, version,
                                               sexp::FormatConstruct::boolean_hide);
  return "\n    (property " + sexp_quote_string(name) + " " + sexp_quote_string(value) + " (at 0 " +
         sexp::format_coord(y) + " 0) (effects (font (size 1.27 1.27))" +
         (hidden ? (boolean_hide ? " (hide yes)" : " hide") : "") + "))";
}

// The units as they are built, in unit order.
struct Units {
  // Collects what create_symbol needs from the units: warnings, answer entries, the sub-symbol
  // text in file order and the number of units. finish must be called in unit order, because text
  // and answers are appended.
  std::vector<std::string> warnings;
  json answers = json::array();
  std::string text;
  // The first finished unit is kept because its extents decide where the Reference and Value
  // fields go.
  std::optional<UnitBody> first;
  std::size_t count = 0;

  // Finishes one unit: its note (when collected), its fit note, its answer
  // and its sub-symbol.
  void finish(UnitBody body, std::string_view name, std::size_t number, const std::string& label,
              std::optional<std::string> note_prefix, bool collect_note = true) {
    // The note gets the prefix when several caller-defined units make it unclear which one is
    // meant. The shared power unit passes collect_note as false, so its note is dropped while its
    // fit note is still reported.
    if (collect_note && body.note) warnings.push_back(note_prefix ? *note_prefix + *body.note : *body.note);
    if (auto fit = pin_fit_note(body, label)) warnings.push_back(std::move(*fit));
    // A symbol with a single unit is written with number 0, which KiCad reads as common to all
    // units, but the answer calls it unit 1.
    answers.push_back(unit_result_json(body, number == 0 ? 1 : number));
    text += symbol_unit_block(name, number, body.text);
    ++count;
    // Has to stay the last use of `body`, since the move empties the text and pins read above.
    if (!first) first = std::move(body);
  }
};

// Generates one unit and turns the generator's error into a refusal with the same message. A null
// `graphics` means that no drawing was given.
Result<UnitBody> body_of(std::span<const SymbolPin> pins, Glyph glyph, bool fit, const std::vector<DrawnShape>* graphics) {
  auto body = generate_unit_body(pins, glyph, fit, graphics);
  if (!body) return std::unexpected(refuse_text(body.error().message()));
  return std::move(*body);
}

}  // namespace

Result<CreateSymbolRequest> read_create_symbol(const json& args) {
  CreateSymbolRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.library_path, text_arg(args, "library_path"));

  auto name_it = args.find("name");
  if (name_it == args.end() || !name_it->is_string())
    return std::unexpected(refuse_argument("name", "missing or not a string"));
  request.name = name_it->get<std::string>();
  // An empty name is refused here, while an empty reference_prefix below is accepted as long as it
  // is a string.
  if (request.name.empty()) return std::unexpected(refuse_argument("name", "must not be empty"));
  if (has_control_character(request.name)) {
    return std::unexpected(
        refuse_argument("name", "must not contain control characters such as a tab or a line break"));
  }
  auto prefix_it = args.find("reference_prefix");
  if (prefix_it == args.end() || !prefix_it->is_string()) {
    return std::unexpected(refuse_argument("reference_prefix", "missing or not a string"));
  }
  request.reference_prefix = prefix_it->get<std::string>();

  // A value of the wrong type is treated as not given and gets the fallback. An empty string
  // counts as given and is kept, so an empty `value` does not turn into the name.
  auto text_or = [&](const char* key, const std::string& fallback) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  request.value = text_or("value", request.name);
  request.datasheet = text_or("datasheet", "");
  // A lone "~" is KiCad's older way of writing an empty field, so it is stored as empty.
  if (request.datasheet == "~") request.datasheet.clear();
  // Nothing but a JSON false switches the option off; a missing key, null or the text "false"
  // leaves the names or numbers shown.
  auto is_false = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && !it->get<bool>();
  };
  request.show_pin_names = !is_false("show_pin_names");
  request.show_pin_numbers = !is_false("show_pin_numbers");

  TOLVANE_ASSIGN_OR_RETURN(SymbolPinArrays arrays, read_symbol_pin_arrays(args));
  if (auto it = args.find("glyph"); it != args.end() && it->is_string()) request.glyph = it->get<std::string>();
  TOLVANE_ASSIGN_OR_RETURN(std::optional<json> graphics, graphics_member(args, "top-level"));
  // Refused instead of ignored, so the caller learns that the drawing would not appear. An empty
  // top-level list counts as given and is refused too.
  if (graphics && !arrays.units.empty()) {
    return std::unexpected(refuse_text(
        "top-level 'graphics' has no effect when 'units' is given: move it to the unit that should carry it, as "
        "units[].graphics"));
  }
  request.pins = pins_of(arrays.pins);
  request.power_pins = pins_of(arrays.power_pins);
  if (arrays.units.empty()) {
    // Runs for drawn bodies only; without graphics, pins may go on to create_symbol with no x or
    // y.
    if (graphics) TOLVANE_TRY(check_drawn_pin_coordinates(request.pins, "pins"));
    TOLVANE_TRY(check_pin_types(request.pins));
    TOLVANE_ASSIGN_OR_RETURN(request.graphics, drawn_shapes(graphics));
    return request;
  }
  for (std::size_t i = 0; i < arrays.units.size(); ++i) {
    const json& unit = arrays.units[i];
    // The reference is good for this pass of the loop only, since the next emplace_back may move
    // the vector's elements.
    SymbolUnitRequest& read = request.units.emplace_back();
    read.pins = pins_of(unit["pins"]);
    if (auto it = unit.find("glyph"); it != unit.end() && it->is_string()) read.glyph = it->get<std::string>();
    // Drawing refusals count units from 1 ("unit 1:"), while the argument paths in the next checks
    // count from 0 ("units[0].pins").
    TOLVANE_ASSIGN_OR_RETURN(std::optional<json> unit_graphics,
                             graphics_member(unit, "unit " + std::to_string(i + 1) + ":"));
    if (unit_graphics) TOLVANE_TRY(check_drawn_pin_coordinates(read.pins, "units[" + std::to_string(i) + "].pins"));
    TOLVANE_TRY(check_pin_types(read.pins));
    TOLVANE_ASSIGN_OR_RETURN(read.graphics, drawn_shapes(unit_graphics));
  }
  TOLVANE_TRY(check_pin_types(request.power_pins));
  return request;
}

// Builds and checks all units in memory, then assembles the symbol text in the library's format,
// and inserts it as the last step that can be refused. Later units rely on earlier ones having
// been finished, because `units` accumulates their text and answers.
ToolAnswer create_symbol(const CreateSymbolRequest& request, const ServerContext& ctx) {
  // The name as the library holds it, which a lib_id names it by.
  const std::string name = sexp::escape_kicad_library_name(request.name);
  const bool show_pin_names = request.show_pin_names;
  const bool show_pin_numbers = request.show_pin_numbers;
  // The body is sized to the pin names only when they are shown; with hidden names there is no
  // text to make room for.
  const bool fit = show_pin_names;

  Units units;
  if (name != request.name) {
    units.warnings.push_back("the library holds the name as " + debug_quoted(name) +
                             ", as KiCad writes the characters its library ids cannot hold; KiCad shows it as " +
                             debug_quoted(request.name) + ", and a lib_id names it as <library>:" + name);
  }
  Glyph glyph = Glyph::None;
  if (request.glyph) {
    glyph = parse_glyph_name(*request.glyph);
    // An unrecognised name is a warning, not a refusal, and the symbol is still made. "none" as a
    // Glyph value therefore stands for both no request and an unknown name.
    if (glyph == Glyph::None) units.warnings.push_back("unknown glyph '" + *request.glyph + "'; used a rectangle");
  }

  std::size_t power_pin_count = 0;
  // The split below compares enumerator values as integers, so adding to or reordering Glyph can
  // change which parts are split.
  const int glyph_code = static_cast<int>(glyph);
  if (request.units.empty()) {
    std::vector<SymbolPin> signal;
    std::vector<SymbolPin> power;
    // Each group keeps the order of the request. The groups are used only if the part is split;
    // otherwise request.pins goes to the body whole.
    for (const auto& pin : request.pins) (is_power_pin(pin) ? power : signal).push_back(pin);
    power_pin_count = power.size();
    // Splits only a glyph with code 1 to 5, without a drawing and with at least one power pin.
    // Three signal pins and two supply pins then give unit 1 with three pins and unit 2 with two.
    if (glyph_code >= 1 && glyph_code <= 5 && !request.graphics && !power.empty()) {
      TOLVANE_ASSIGN_OR_RETURN(auto unit1, body_of(signal, glyph, fit, nullptr));
      TOLVANE_TRY(check_distinct_connection_points(unit1.pins, "pins"));
      units.finish(std::move(unit1), name, 1, "unit 1", std::nullopt);
      TOLVANE_ASSIGN_OR_RETURN(auto unit2, body_of(layout_power_unit(power), Glyph::None, fit, nullptr));
      TOLVANE_TRY(check_distinct_connection_points(unit2.pins, "pins"));
      units.finish(std::move(unit2), name, 2, "unit 2", std::nullopt);
    } else {
      // All pins stay together in request order, power pins included. Unit number 0 makes the
      // sub-symbol "<name>_0_1".
      TOLVANE_ASSIGN_OR_RETURN(auto unit, body_of(request.pins, glyph, fit, request.graphics ? &*request.graphics : nullptr));
      TOLVANE_TRY(check_distinct_connection_points(unit.pins, "pins"));
      units.finish(std::move(unit), name, 0, "unit 1", std::nullopt);
    }
  } else {
    for (std::size_t i = 0; i < request.units.size(); ++i) {
      const SymbolUnitRequest& unit = request.units[i];
      const std::size_t n = i + 1;
      const std::string label = "unit " + std::to_string(n);
      // A unit without its own glyph takes the symbol-wide one. An unknown name on a unit gives a
      // rectangle and does not fall back to the symbol-wide glyph.
      Glyph unit_glyph = glyph;
      if (unit.glyph) {
        unit_glyph = parse_glyph_name(*unit.glyph);
        if (unit_glyph == Glyph::None) {
          units.warnings.push_back(label + ": unknown glyph '" + *unit.glyph + "'; used a rectangle");
          unit_glyph = Glyph::Rectangle;
        }
      }
      TOLVANE_ASSIGN_OR_RETURN(auto body, body_of(unit.pins, unit_glyph, fit, unit.graphics ? &*unit.graphics : nullptr));
      TOLVANE_TRY(check_distinct_connection_points(body.pins, "units[" + std::to_string(i) + "].pins"));
      units.finish(std::move(body), name, n, label, label + ": ");
    }
    // With caller-defined units this counts the shared power_pins list, whatever the types in it;
    // supply pins inside the units themselves are not added.
    power_pin_count = request.power_pins.size();
    if (!request.power_pins.empty()) {
      // The shared power unit comes after the caller's units: with three units it is number 4.
      const std::size_t m = request.units.size() + 1;
      // Power pins none of which says where it points are laid out in two rows.
      const bool no_angles = std::none_of(request.power_pins.begin(), request.power_pins.end(),
                                          [](const SymbolPin& pin) { return pin.angle.has_value(); });
      // One pin with an angle is enough to keep all the pins as the caller gave them, since a
      // two-row layout would override that choice.
      const std::vector<SymbolPin> pins = no_angles ? layout_power_unit(request.power_pins) : request.power_pins;
      TOLVANE_ASSIGN_OR_RETURN(auto body, body_of(pins, Glyph::None, fit, nullptr));
      TOLVANE_TRY(check_distinct_connection_points(body.pins, "power_pins"));
      units.finish(std::move(body), name, m, "unit " + std::to_string(m), std::nullopt, false);
    }
  }

  // The dereference holds because each path above finishes at least one unit or returns early with
  // a refusal.
  const UnitBody& first = *units.first;
  // Puts the Reference 2.54 mm above the body and the Value 2.54 mm below it: extents of 5.08 and
  // -5.08 give 7.62 and -7.62. Without a body they sit at 2.54 and -2.54.
  const double reference_y = first.has_body ? first.max_y + 2.54 : 2.54;
  const double value_y = first.has_body ? first.min_y - 2.54 : -2.54;

  // The symbol holds to the format of the library it goes into: an existing
  // library keeps its own, a new one gets the installed KiCad's. A token the
  // library's KiCad does not know makes that KiCad refuse the whole library.
  const sexp::KicadFileFormat new_format = new_file_format(ctx, sexp::FormatFileKind::symbol_library);
  const std::uint32_t version = symbol_library_version(platform::utf8_path(request.library_path), new_format);
  auto knows = [&](sexp::FormatConstruct c) {
    return sexp::format_knows(sexp::FormatFileKind::symbol_library, version, c);
  };
  // Hiding pin names or numbers depends on a different format construct than hiding a property, so
  // it is looked up separately from symbol_property_line.
  const std::string hidden = knows(sexp::FormatConstruct::boolean_pin_hide) ? " (hide yes)" : " hide";
  std::string text = "  (symbol " + sexp_quote_string(name);
  if (!show_pin_numbers) text += "\n    (pin_numbers" + hidden + ")";
  // pin_names is written even when the names are shown, because it carries the offset; pin_numbers
  // appears only to hide them.
  text += "\n    (pin_names (offset " + sexp::format_coord(1.016) + ")" + (show_pin_names ? "" : hidden) + ")";
  if (knows(sexp::FormatConstruct::exclude_from_sim)) text += "\n    (exclude_from_sim no)";
  text += "\n    (in_bom yes)\n    (on_board yes)";
  if (knows(sexp::FormatConstruct::in_pos_files)) text += "\n    (in_pos_files yes)";
  if (knows(sexp::FormatConstruct::duplicate_pin_numbers_are_jumpers))
    text += "\n    (duplicate_pin_numbers_are_jumpers no)";
  text += symbol_property_line("Reference", request.reference_prefix, reference_y, false, version);
  text += symbol_property_line("Value", request.value, value_y, false, version);
  text += symbol_property_line("Footprint", "", 0, true, version);
  text += symbol_property_line("Datasheet", request.datasheet, 0, true, version);
  text += symbol_property_line("Description", "", 0, true, version);
  text += units.text;
  if (knows(sexp::FormatConstruct::embedded_fonts)) text += "\n    (embedded_fonts no)";
  text += "\n  )";

  // Reached after every unit has passed its checks, so a refusal above returns before the
  // insertion is attempted. The name passed is the escaped one, the same as in the symbol text.
  TOLVANE_TRY(insert_symbol_into_library(platform::utf8_path(request.library_path), name, text, new_format));

  // `symbol` is the escaped name, ready for use in a lib_id. The unit count comes from its own
  // counter because the answers array is moved into this object. A version with no known major
  // release is reported as the oldest known one.
  json answer = {{"library", request.library_path},   {"power_pin_count", power_pin_count},
                 {"success", true},            {"symbol", name},
                 {"unit_count", units.count},  {"units", std::move(units.answers)},
                 {"format", format_record(sexp::KicadFileFormat{
                                sexp::kicad_major_of_version(sexp::FormatFileKind::symbol_library, version)
                                    .value_or(sexp::kOldestKnownKicadMajor),
                                version, ""})}};
  // The key is left out when there is nothing to warn about, so clients must not expect an empty
  // list.
  if (!units.warnings.empty()) answer["warnings"] = units.warnings;
  return text_result(answer.dump());
}

}  // namespace tolvane::core::library
