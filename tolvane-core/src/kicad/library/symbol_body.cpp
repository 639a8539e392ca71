/*
 * Builds the S-expression text of one symbol unit, its outline and its pins, together with the
 * outline's bounds and the final pin positions. generate_unit_body checks the pin types and then
 * picks one of three ways: the caller's own graphics, a fixed logic or opamp glyph, or a rectangle
 * sized around the pins. A glyph whose pins do not fit it falls back to the rectangle and says so
 * in the note. All three ways write pins through add_pin, so text and position list stay in step.
 * No state is kept between calls.
 */
#include "tolvane_core/kicad/library/symbol_body.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

// Serves both as the spacing between neighbouring pins and as the length of a pin that gives none.
constexpr double kPitch = 2.54;
constexpr double kHalfPitch = 1.27;
constexpr double kDegree = 0.017453292519943295;
// Slot positions come from floating-point sums, so two of them count as the same place when they
// differ by less than this.
constexpr double kSameValue = 1e-9;

constexpr std::array<std::string_view, 12> kElectricalTypes{
    "input", "output",      "bidirectional", "tri_state",      "passive",      "free",
    "unspecified", "power_in", "power_out",   "open_collector", "open_emitter", "no_connect",
};

// Styles that may be written as they are; pin_style_token turns any other into "line".
constexpr std::array<std::string_view, 8> kShapedStyles{
    "clock", "inverted", "input_low", "clock_low", "non_logic", "output_low", "inverted_clock", "edge_clock_high",
};

// Negative zero compares equal to zero, so this replaces it with plain 0.0; std::ceil(-0.4), for
// one, gives -0.0.
double no_negative_zero(double v) { return v == 0 ? 0.0 : v; }
using text::round4;

// A symbol library's numbers at the schematic's resolution, as KiCad writes
// them.
std::string shortest(double value) { return sexp::format_coord(value); }

std::string point_text(const char* head, double x, double y) {
  return std::string("(") + head + " " + shortest(x) + " " + shortest(y) + ")";
}

// Counts what takes up width on the drawing: one per UTF-8 scalar, without the overbar markup.
// "~{RESET}" counts as 5.
std::size_t name_characters(std::string_view name) {
  std::size_t count = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte belongs to the scalar before it
    if (c == '~' || c == '{' || c == '}') continue;
    ++count;
  }
  return count;
}

// ---- glyphs ----

struct GlyphGeometry {
  // Exact number of input pins the glyph takes; glyph_body relies on it to stay inside
  // input_points, which holds two.
  std::size_t inputs;
  // Used only when the output pin brings no style of its own.
  std::string_view output_style;
  std::array<std::pair<double, double>, 2> input_points;
  double input_length;
  double output_length;
  double power_x;
  // Outer end of the upper power pin; the lower one sits at the negated value.
  double power_y;
  std::array<double, 4> box;  // min x, min y, max x, max y
};

constexpr std::array<std::pair<double, double>, 2> kOneInput{{{-7.62, 0}, {0, 0}}};
constexpr std::array<std::pair<double, double>, 2> kTwoInputs{{{-7.62, 2.54}, {-7.62, -2.54}}};
constexpr std::array<double, 4> kGateBox{-3.81, -3.81, 3.81, 3.81};

// Pin positions are the outer, connecting ends, and the lengths are chosen so the inner ends meet
// the outline. An opamp input starts at x -7.62 and is 2.54 long, reaching the triangle's edge at
// -5.08; its power pin starts at y 5.08 and ends at 2.54, where the slanted side crosses x 0. The
// longer inputs of the or gates, 4.52, reach the curved back edge at about x -3.1. Changing an
// outline therefore means changing these numbers too.
GlyphGeometry glyph_geometry(Glyph glyph) {
  switch (glyph) {
    case Glyph::Opamp: return {2, "line", kTwoInputs, 2.54, 2.54, 0, 5.08, {-5.08, -5.08, 5.08, 5.08}};
    case Glyph::Buffer:
    case Glyph::Schmitt: return {1, "line", kOneInput, 3.81, 3.81, 0, 4.445, kGateBox};
    case Glyph::Inverter:
    case Glyph::SchmittInverter: return {1, "inverted", kOneInput, 3.81, 3.81, 0, 4.445, kGateBox};
    case Glyph::And: return {2, "line", kTwoInputs, 3.81, 3.81, 0, 6.35, kGateBox};
    case Glyph::Nand: return {2, "inverted", kTwoInputs, 3.81, 3.81, 0, 6.35, kGateBox};
    case Glyph::Or: return {2, "line", kTwoInputs, 4.52, 3.81, -0.635, 6.35, kGateBox};
    case Glyph::Nor: return {2, "inverted", kTwoInputs, 4.52, 3.81, -0.635, 6.35, kGateBox};
    case Glyph::Xor: return {2, "line", kTwoInputs, 4.445, 3.81, -0.635, 6.35, {-4.4196, -3.81, 3.81, 3.81}};
    case Glyph::Xnor: return {2, "inverted", kTwoInputs, 4.445, 3.81, -0.635, 6.35, {-4.4196, -3.81, 3.81, 3.81}};
    default: return {0, "line", kOneInput, 0, 0, 0, 0, {0, 0, 0, 0}};
  }
}

std::string shape_line(const std::string& shape) { return "\n      " + shape; }

std::string glyph_arc(std::pair<double, double> start, std::pair<double, double> mid, std::pair<double, double> end,
                      std::string_view fill) {
  return "(arc " + point_text("start", start.first, start.second) + " " + point_text("mid", mid.first, mid.second) +
         " " + point_text("end", end.first, end.second) + " (stroke (width 0.254) (type default)) (fill (type " +
         std::string(fill) + ")))";
}

// The points are copied into a vector because glyph_polyline_text takes a span over contiguous
// storage.
std::string glyph_poly(std::initializer_list<std::pair<double, double>> points, std::string_view fill,
                       double width = 0.254) {
  std::vector<std::pair<double, double>> list(points);
  return glyph_polyline_text(list, width, fill);
}

// Inverting and plain glyphs share one outline: the inversion is shown by the output pin's
// "inverted" style from glyph_geometry, not by a shape here. The Schmitt variants add two unfilled
// strokes over the buffer triangle.
std::string glyph_outline(Glyph glyph) {
  const std::string buffer = glyph_poly({{-3.81, 3.81}, {-3.81, -3.81}, {3.81, 0}, {-3.81, 3.81}}, "background");
  switch (glyph) {
    case Glyph::Opamp:
      return shape_line(glyph_poly({{-5.08, 5.08}, {5.08, 0}, {-5.08, -5.08}, {-5.08, 5.08}}, "background"));
    case Glyph::Buffer:
    case Glyph::Inverter: return shape_line(buffer);
    case Glyph::Schmitt:
    case Glyph::SchmittInverter:
      return shape_line(buffer) +
             shape_line(glyph_poly({{-2.54, -1.27}, {-0.635, -1.27}, {-0.635, 1.27}, {0, 1.27}}, "none")) +
             shape_line(glyph_poly({{-1.905, -1.27}, {-1.905, 1.27}, {-0.635, 1.27}}, "none"));
    case Glyph::And:
    case Glyph::Nand:
      return shape_line(glyph_arc({0, 3.81}, {3.7934, 0}, {0, -3.81}, "background")) +
             shape_line(glyph_poly({{0, 3.81}, {-3.81, 3.81}, {-3.81, -3.81}, {0, -3.81}}, "background"));
    case Glyph::Or:
    case Glyph::Nor: return or_gate_outline_text();
    case Glyph::Xor:
    case Glyph::Xnor:
      // The extra arc behind the body sets this glyph's wider box, min x -4.4196. The two short
      // strokes at y 2.54 and -2.54 end at x -3.175, where the input pins end as well.
      return shape_line(glyph_arc({-4.4196, 3.81}, {-3.2033, 0}, {-4.4196, -3.81}, "none")) + or_gate_outline_text() +
             shape_line(glyph_poly({{-3.81, 2.54}, {-3.175, 2.54}}, "background")) +
             shape_line(glyph_poly({{-3.81, -2.54}, {-3.175, -2.54}}, "background"));
    default: return {};
  }
}

// Unsupported covers valid electrical types such as passive or bidirectional that have no place on
// a glyph; a single such pin makes glyph_body draw a rectangle.
enum class GlyphRole { Input, Output, Power, Unsupported };

GlyphRole glyph_role(const SymbolPin& pin) {
  const std::string& t = pin.type;
  if (t == "input") return GlyphRole::Input;
  if (t == "output" || t == "tri_state" || t == "open_collector" || t == "open_emitter") return GlyphRole::Output;
  if (t == "power_in" || t == "power_out") return GlyphRole::Power;
  return GlyphRole::Unsupported;
}

// The text gets the coordinates as passed in, while the recorded pin holds them rounded by
// new_placed_pin. Text and record are appended together, so body.pins lists the pins in the order
// they are written.
void add_pin(UnitBody& body, const SymbolPin& pin, std::string_view type, std::string_view style, double x, double y,
             double angle, double length, std::string_view name_size) {
  PlacedPin placed = new_placed_pin(pin, x, y);
  body.text += pin_text(type, style, x, y, angle, length, placed.name, placed.number, name_size);
  body.pins.push_back(std::move(placed));
}

// Sorts the pins by role first and draws only if the counts fit the glyph exactly: the right
// number of inputs, one output, at most two power pins and nothing else. Coordinates supplied with
// the pins do not move them here; they survive only as the requested position in PlacedPin.
Result<UnitBody> glyph_body(std::span<const SymbolPin> pins, Glyph glyph, bool fit_names) {
  const GlyphGeometry g = glyph_geometry(glyph);
  const std::string name(glyph_name(glyph));
  std::vector<const SymbolPin*> inputs, outputs, power;
  std::size_t unsupported = 0;
  for (const auto& pin : pins) {
    switch (glyph_role(pin)) {
      case GlyphRole::Input: inputs.push_back(&pin); break;
      case GlyphRole::Output: outputs.push_back(&pin); break;
      case GlyphRole::Power: power.push_back(&pin); break;
      case GlyphRole::Unsupported: ++unsupported; break;
    }
  }
  // Only the first mismatch found is reported, in the order inputs, output, unsupported types,
  // power pins.
  std::optional<std::string> mismatch;
  if (inputs.size() != g.inputs) {
    mismatch = "glyph '" + name + "' expects " + std::to_string(g.inputs) + " input pin(s) but " +
               std::to_string(inputs.size()) + " were given; drew a rectangle instead";
  } else if (outputs.size() != 1) {
    mismatch = "glyph '" + name + "' expects exactly 1 output pin but " + std::to_string(outputs.size()) +
               " were given; drew a rectangle instead";
  } else if (unsupported != 0) {
    mismatch = "glyph '" + name + "' only supports input/output/power pins; drew a rectangle instead";
  } else if (power.size() > 2) {
    // A third would land on the first one's place and join its net.
    mismatch = "glyph '" + name + "' has room for 2 power pins, one above and one below, but " +
               std::to_string(power.size()) + " were given; drew a rectangle instead";
  }
  // A mismatch is not a failure: the caller gets a usable rectangle body holding all the pins,
  // with the reason in its note.
  if (mismatch) {
    UnitBody body = layout_rectangle_body(pins, fit_names);
    body.note = std::move(mismatch);
    return body;
  }

  UnitBody body;
  body.has_body = true;
  body.min_x = g.box[0];
  body.min_y = g.box[1];
  body.max_x = g.box[2];
  body.max_y = g.box[3];
  body.body_kind = name;
  body.text = glyph_outline(glyph);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const SymbolPin& pin = *inputs[k];
    add_pin(body, pin, "input", pin_style_token(pin.style), g.input_points[k].first,
            g.input_points[k].second, 0, g.input_length, "0.762");
  }
  const SymbolPin& out = *outputs.front();
  // A style on the pin wins over the glyph's own, even one that pin_style_token reduces to "line";
  // a nand given such a style is drawn without its inversion mark.
  const std::string_view out_style = out.style ? pin_style_token(out.style) : g.output_style;
  add_pin(body, out, out.type, out_style, 7.62, 0, 180, g.output_length, "0.762");
  // The first power pin goes above the body pointing down (270), the second below pointing up
  // (90), whether they are power_in or power_out.
  for (std::size_t k = 0; k < power.size(); ++k) {
    const SymbolPin& pin = *power[k];
    const bool above = k % 2 == 0;
    add_pin(body, pin, pin.type, pin_style_token(pin.style), g.power_x,
            above ? g.power_y : -g.power_y, above ? 270 : 90, kPitch, "0.762");
  }
  return body;
}

// ---- drawn bodies ----

constexpr std::array<std::string_view, 4> kLineFields{"type", "start", "end", "stroke_width_mm"};
constexpr std::array<std::string_view, 5> kArcFields{"type", "start", "mid", "end", "stroke_width_mm"};
constexpr std::array<std::string_view, 5> kCircleFields{"type", "center", "radius_mm", "stroke_width_mm", "fill"};
constexpr std::array<std::string_view, 5> kRectFields{"type", "start", "end", "stroke_width_mm", "fill"};
constexpr std::array<std::string_view, 4> kPolyFields{"type", "points", "stroke_width_mm", "fill"};

// The first point sets all four bounds, so a drawing that lies away from the origin is not
// stretched to include it. With no points the bounds stay zero and any stays false.
struct Box {
  bool any = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void add(double x, double y) {
    if (!any) {
      min_x = max_x = x;
      min_y = max_y = y;
      any = true;
      return;
    }
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
};

std::string xy(std::pair<double, double> p) { return sexp::format_coord(p.first) + " " + sexp::format_coord(p.second); }

// The shape must already hold the points its type needs: two for rect, three for arc, one for
// circle. A type that is not line, poly, rect or arc is written as a circle.
std::string drawn_item_text(const DrawnShape& item, Box& box) {
  const std::string& t = item.type;
  for (const auto& [x, y] : item.points)
    if (t != "circle") box.add(x, y);
  std::string head;
  if (t == "line" || t == "poly") {
    head = "      (polyline\n        (pts";
    for (const auto& p : item.points) head += " (xy " + xy(p) + ")";
    head += ")";
  } else if (t == "rect") {
    head = "      (rectangle (start " + xy(item.points[0]) + ") (end " + xy(item.points[1]) + ")";
  } else if (t == "arc") {
    head = "      (arc (start " + xy(item.points[0]) + ") (mid " + xy(item.points[1]) + ") (end " + xy(item.points[2]) +
           ")";
  } else {
    const auto c = item.points[0];
    const double r = item.radius;
    box.add(c.first - r, c.second - r);
    box.add(c.first + r, c.second + r);
    head = "      (circle (center " + xy(c) + ") (radius " + sexp::format_coord(r) + ")";
  }
  return "\n" + head + "\n        (stroke (width " + sexp::format_coord(item.stroke_width) +
         ") (type default))\n        (fill (type " + item.fill + "))\n      )";
}

// Writes pins exactly where the caller put them and fails on the first one lacking x or y, since
// no layout step fills gaps here. The bounds come from the graphics alone; pins do not widen them.
// An empty graphics list gives pins without a body, has_body being false.
Result<UnitBody> drawn_body(std::span<const SymbolPin> pins, Glyph glyph, const std::vector<DrawnShape>& graphics) {
  UnitBody body;
  Box box;
  for (const auto& item : graphics) body.text += drawn_item_text(item, box);
  body.has_body = !graphics.empty();
  body.min_x = box.min_x;
  body.min_y = box.min_y;
  body.max_x = box.max_x;
  body.max_y = box.max_y;
  for (const auto& pin : pins) {
    if (!pin.x || !pin.y) {
      return fail("pin \"" + pin.number +
                  "\" has no numeric x and y, and a drawn body writes pin coordinates exactly as supplied");
    }
    add_pin(body, pin, pin.type, pin_style_token(pin.style), *pin.x, *pin.y, pin.angle.value_or(0),
            pin.length.value_or(kPitch), "1.27");
  }
  body.body_kind = "graphics";
  if (glyph != Glyph::None) {
    body.note = "glyph '" + std::string(glyph_name(glyph)) + "' was not drawn: this unit supplies its own graphics";
  }
  return body;
}

std::string joined_types() { return text::joined(kElectricalTypes, ", "); }

}  // namespace

// The angle is the direction from the connecting end towards the body, so 0 means a pin on the
// left. Any turn is reduced first, -90 becoming 270 and thus Top, and a deviation under one degree
// is accepted. A slanted pin, at 45 for example, belongs to no side.
std::optional<PinSide> pin_side(double angle) {
  double d = std::fmod(angle, 360.0);
  if (d < 0) d += 360;
  auto near = [d](double target) {
    const double off = std::abs(d - target);
    // The second test catches angles just below a full turn: 359.5 is 359.5 away from 0 by
    // subtraction, yet only half a degree off.
    return off < 1 || off > 359;
  };
  if (near(0)) return PinSide::Left;
  if (near(180)) return PinSide::Right;
  if (near(90)) return PinSide::Bottom;
  if (near(270)) return PinSide::Top;
  return std::nullopt;
}

// Returns a view of the constant table or a literal, never of the argument, so the result outlives
// the pin it was asked for.
std::string_view pin_style_token(const std::optional<std::string>& style) {
  if (style) {
    for (auto token : kShapedStyles)
      if (token == *style) return token;
  }
  return "line";
}

// has_requested needs both coordinates; with just one supplied, the missing one reads as 0 and the
// flag stays false.
PlacedPin new_placed_pin(const SymbolPin& pin, double x, double y) {
  PlacedPin placed;
  placed.has_requested = pin.x.has_value() && pin.y.has_value();
  placed.requested_x = pin.x.value_or(0);
  placed.requested_y = pin.y.value_or(0);
  placed.number = pin.number;
  placed.name = pin.name;
  placed.x = round4(x);
  placed.y = round4(y);
  return placed;
}

std::string pin_text(std::string_view type, std::string_view style, double x, double y, double angle, double length,
                     std::string_view name, std::string_view number, std::string_view name_size) {
  const std::string size(name_size);
  std::string out;
  out.reserve(256);
  out += "\n    (pin ";
  out += type;
  out += ' ';
  out += style;
  out += " (at " + sexp::format_coord(x) + " " + sexp::format_coord(y) + " " + sexp::format_coord(angle) + ")";
  out += "\n      (length " + sexp::format_coord(length) + ")";
  // A name of "~" is written as an empty string, matching pin_name_extent, which gives it no
  // width.
  out += "\n      (name " + sexp_quote_string(name == "~" ? std::string_view() : name) + " (effects (font (size " +
         size + " " + size + "))))";
  out += "\n      (number " + sexp_quote_string(number) + " (effects (font (size 1.27 1.27))))";
  out += "\n    )";
  return out;
}

// Finds the body size at which names facing each other do not meet: rows looks at left and right
// pins sharing a y, otherwise at bottom and top pins sharing an x. Each character counts 1.27 *
// 1.05. "IN" opposite "OUT" needs 2.667 + 4.0005 plus a 2.54 gap, and with the fixed 2.032 that
// makes 11.2395. Without any name to fit the result is 0, which asks for no widening.
double pin_name_extent(std::span<const NameExtentPin> pins, bool rows) {
  struct Need {
    double low = 0;   // left or bottom
    double high = 0;  // right or top
  };
  std::unordered_map<std::int64_t, Need> needs;
  for (const auto& pin : pins) {
    if (!pin.side) continue;
    const bool horizontal = *pin.side == PinSide::Left || *pin.side == PinSide::Right;
    if (horizontal != rows) continue;
    if (pin.name.empty() || pin.name == "~") continue;
    const double width = static_cast<double>(name_characters(pin.name)) * 1.27 * 1.05;
    if (width == 0) continue;
    // Positions are keyed in whole thousandths, so tiny floating-point differences do not split
    // one row into two.
    const std::int64_t key = std::llround((rows ? pin.y : pin.x) * 1000);
    Need& need = needs[key];
    double& slot = (*pin.side == PinSide::Left || *pin.side == PinSide::Bottom) ? need.low : need.high;
    slot = std::max(slot, width);
  }
  double largest = 0;
  bool any = false;
  for (const auto& [key, need] : needs) {
    double sum = need.low + need.high + (need.low > 0 && need.high > 0 ? kPitch : 0);
    if (sum > 0) {
      any = true;
      largest = std::max(largest, sum);
    }
  }
  return any ? 2.032 + largest : 0;
}

// Works in a fixed order: give each pin lacking one a slot along its side, size the rectangle from
// the pins' inner ends, widen it for names, then move the pins out to the final edges. Names are
// measured after the slots because facing pins are matched by position, and the edges must be
// final before pins are attached.
UnitBody layout_rectangle_body(std::span<const SymbolPin> pins, bool fit_names) {
  struct Work {
    const SymbolPin* pin;
    std::string name;
    std::string number;
    double x, y, angle, length;
    std::optional<PinSide> side;
    // Whether the coordinate along the pin's side was supplied: y for left and right, x for bottom
    // and top. The other coordinate is recomputed from the edge in any case.
    bool free_given;
  };
  std::vector<Work> work;
  work.reserve(pins.size());
  for (const auto& pin : pins) {
    Work w{&pin,
           pin.name,
           pin.number,
           pin.x.value_or(0),
           pin.y.value_or(0),
           pin.angle.value_or(0),
           pin.length.value_or(kPitch),
           std::nullopt,
           false};
    w.side = pin_side(w.angle);
    if (w.side) {
      const bool horizontal = *w.side == PinSide::Left || *w.side == PinSide::Right;
      w.free_given = (horizontal ? pin.y : pin.x).has_value();
    }
    work.push_back(std::move(w));
  }

  for (PinSide side : {PinSide::Left, PinSide::Right, PinSide::Bottom, PinSide::Top}) {
    const bool horizontal = side == PinSide::Left || side == PinSide::Right;
    std::vector<double> taken;
    std::vector<std::string_view> omitted;
    std::unordered_set<std::string_view> seen;
    for (const auto& w : work) {
      if (w.side != side) continue;
      if (w.free_given) {
        taken.push_back(horizontal ? w.y : w.x);
      } else if (seen.insert(w.number).second) {
        omitted.push_back(w.number);
      }
    }
    if (omitted.empty()) continue;
    std::unordered_map<std::string_view, double> slots;
    // Starts half the span above zero so the slots centre on it: three pins get 2.54, 0 and -2.54.
    // Left and right sides fill downwards, bottom and top from right to left.
    double m = static_cast<double>(omitted.size() - 1) * kHalfPitch;
    for (auto number : omitted) {
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (std::abs(taken[i] - m) < kSameValue) {
          m -= kPitch;
          // The taken values are unsorted, so the lowered m may equal one already passed. The
          // index wraps to 0 on the loop's increment. With 1.27 taken and two pins to place, m
          // moves from 1.27 to -1.27 and the second pin gets -3.81.
          i = static_cast<std::size_t>(-1);  // test again from the first taken value
        }
      }
      const double slot = round4(m);
      taken.push_back(slot);
      slots.emplace(number, slot);
      m = slot - kPitch;
    }
    for (auto& w : work) {
      if (w.side != side || w.free_given) continue;
      (horizontal ? w.y : w.x) = slots.at(w.number);
    }
  }

  UnitBody body;
  body.body_kind = "rectangle";
  // Without pins there is nothing to size a rectangle from, so the body stays without text.
  if (work.empty()) return body;

  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::array<bool, 4> has_side{};
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto& w = work[i];
    const double a = w.angle * kDegree;
    // The inner end of the pin, where it should touch the body. Left and right pins with no x and
    // length 2.54 have inner ends at 2.54 and -2.54, which gives a body 5.08 wide.
    const double ix = w.x + w.length * std::cos(a);
    const double iy = w.y + w.length * std::sin(a);
    if (i == 0) {
      min_x = max_x = ix;
      min_y = max_y = iy;
    } else {
      min_x = std::min(min_x, ix);
      max_x = std::max(max_x, ix);
      min_y = std::min(min_y, iy);
      max_y = std::max(max_y, iy);
    }
    if (w.side) has_side[static_cast<std::size_t>(*w.side)] = true;
  }
  // The indexes rely on PinSide counting Left, Right, Bottom, Top from 0. A side without pins gets
  // one pitch of extra room, so pins on one side alone still get a body with depth.
  double left = has_side[0] ? min_x : min_x - kPitch;
  double right = has_side[1] ? max_x : max_x + kPitch;
  double bottom = has_side[2] ? min_y : min_y - kPitch;
  double top = has_side[3] ? max_y : max_y + kPitch;
  auto at_least_pitch = [](double& low, double& high) {
    if (high - low < kPitch) {
      const double c = (low + high) / 2;
      low = c - kHalfPitch;
      high = c + kHalfPitch;
    }
  };
  at_least_pitch(left, right);
  at_least_pitch(bottom, top);

  if (fit_names) {
    std::vector<NameExtentPin> extent;
    extent.reserve(work.size());
    for (const auto& w : work) extent.push_back({w.side, w.x, w.y, w.name});
    // Grows around the centre and rounds each edge outwards to the 1.27 grid, so the result may
    // exceed the need: 11.2395 around 0 gives edges at -6.35 and 6.35. It never shrinks a body.
    auto widen = [](double& low, double& high, double need) {
      if (high - low >= need) return;
      const double c = (low + high) / 2;
      low = no_negative_zero(std::floor((c - need / 2) / kHalfPitch) * kHalfPitch);
      high = no_negative_zero(std::ceil((c + need / 2) / kHalfPitch) * kHalfPitch);
    };
    widen(left, right, pin_name_extent(extent, true));
    widen(bottom, top, pin_name_extent(extent, false));
  }

  // Replaces even a supplied coordinate across the side, so pins always touch the final edge: with
  // the left edge at -6.35, a pin 2.54 long connects at x -8.89. Pins belonging to no side stay
  // where they are.
  for (auto& w : work) {
    if (!w.side) continue;
    switch (*w.side) {
      case PinSide::Left: w.x = left - w.length; break;
      case PinSide::Right: w.x = right + w.length; break;
      case PinSide::Bottom: w.y = bottom - w.length; break;
      case PinSide::Top: w.y = top + w.length; break;
    }
  }

  body.text = "\n      (rectangle (start " + shortest(left) + " " + shortest(bottom) + ") (end " + shortest(right) + " " +
              shortest(top) +
              ")\n        (stroke (width 0.254) (type default))\n        (fill (type background))\n      )";
  for (const auto& w : work) {
    add_pin(body, *w.pin, w.pin->type, pin_style_token(w.pin->style), w.x, w.y, w.angle, w.length, "1.27");
  }
  body.has_body = true;
  body.min_x = left;
  body.min_y = bottom;
  body.max_x = right;
  body.max_y = top;
  return body;
}

// The spans point at constants and stay valid for the whole run. An unknown type gives nullopt,
// which is distinct from a kind with fields.
std::optional<std::span<const std::string_view>> drawing_kind_fields(std::string_view type) {
  if (type == "line") return std::span<const std::string_view>(kLineFields);
  if (type == "arc") return std::span<const std::string_view>(kArcFields);
  if (type == "circle") return std::span<const std::string_view>(kCircleFields);
  if (type == "rect") return std::span<const std::string_view>(kRectFields);
  if (type == "poly") return std::span<const std::string_view>(kPolyFields);
  return std::nullopt;
}

std::string glyph_polyline_text(std::span<const std::pair<double, double>> points, double stroke_width,
                                std::string_view fill) {
  std::string out = "(polyline (pts";
  for (const auto& [x, y] : points) out += " " + point_text("xy", x, y);
  out += ") (stroke (width " + shortest(stroke_width) + ") (type default)) (fill (type " + std::string(fill) + ")))";
  return out;
}

// Shared by the or, nor, xor and xnor glyphs. The last polyline follows the curved back edge in
// short steps and, filled as background, covers the area between the back and the front arcs.
std::string or_gate_outline_text() {
  return shape_line(glyph_arc({-3.81, 3.81}, {-2.589, 0}, {-3.81, -3.81}, "none")) +
         shape_line(glyph_poly({{-3.81, 3.81}, {-0.635, 3.81}}, "background")) +
         shape_line(glyph_poly({{-3.81, -3.81}, {-0.635, -3.81}}, "background")) +
         shape_line(glyph_arc({3.81, 0}, {2.1855, -2.584}, {-0.6096, -3.81}, "background")) +
         shape_line(glyph_arc({-0.6096, 3.81}, {2.1928, 2.5924}, {3.81, 0}, "background")) +
         shape_line(glyph_poly({{-0.635, 3.81},
                                {-3.81, 3.81},
                                {-3.81, 3.81},
                                {-3.556, 3.4036},
                                {-3.0226, 2.2606},
                                {-2.6924, 1.0414},
                                {-2.6162, -0.254},
                                {-2.7686, -1.4986},
                                {-3.175, -2.7178},
                                {-3.81, -3.81},
                                {-3.81, -3.81},
                                {-0.635, -3.81}},
                               "background", -25.4));
}

// The comparison is exact and case-sensitive; the near miss "not_connected" gets a hint in the
// message.
std::optional<std::string> pin_type_problem(const SymbolPin& pin) {
  const std::string& type = pin.type;
  if (std::find(kElectricalTypes.begin(), kElectricalTypes.end(), type) != kElectricalTypes.end()) return std::nullopt;
  const std::string hint = type == "not_connected" ? " (did you mean \"no_connect\"?)" : "";
  return "invalid pin electrical type \"" + type + "\" on pin \"" + pin.number + "\"" + hint +
         " — KiCAD accepts exactly one of: " + joined_types();
}

// Types are checked before any drawing, so one bad pin fails the whole unit whichever way it would
// be drawn. A non-null graphics pointer wins over the glyph, even when the list is empty.
Result<UnitBody> generate_unit_body(std::span<const SymbolPin> pins, Glyph glyph, bool fit_names,
                                    const std::vector<DrawnShape>* graphics) {
  for (const auto& pin : pins)
    if (auto problem = pin_type_problem(pin)) return fail(std::move(*problem));
  if (graphics) return drawn_body(pins, glyph, *graphics);
  const auto code = static_cast<int>(glyph);
  // Codes 1 to 11 are the glyphs from opamp to xnor; "rectangle" is 0 and, like None, goes to the
  // rectangle layout. A new glyph needs this range extended as well.
  if (code >= 1 && code <= 11) return glyph_body(pins, glyph, fit_names);
  return layout_rectangle_body(pins, fit_names);
}

}  // namespace tolvane::core
