// The body of one generated symbol unit, as text and placed pins: the
// rectangle sized to the pins and their names (slots for pins without an
// edge coordinate, fitting, snapping), the op-amp and gate outlines with
// their pin placement and fall-backs, and the caller's own drawn shapes.
// Rectangle corners are written with four decimals, pin coordinates in their
// shortest form; the goldens keep the two apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tolvane_core/kicad/library/symbol_body.hpp"
#include "tolvane_core/tool/json.hpp"

using namespace tolvane::core;

namespace {

// Pins written as the tool takes them, each member it leaves out none.
std::vector<SymbolPin> pins_from(std::string_view text) {
  std::vector<SymbolPin> out;
  // Malformed text throws here, which fails the test that passed it. Pins keep their order, and
  // the expected points rely on that.
  for (const json& pin : json::parse(text)) {
    SymbolPin& p = out.emplace_back();
    if (pin.contains("number")) p.number = pin["number"];
    if (pin.contains("name")) p.name = pin["name"];
    if (pin.contains("type")) p.type = pin["type"];
    if (pin.contains("style")) p.style = pin["style"];
    // The first pair spells out its type and the other three braces take it over. A coordinate
    // that is left out stays unset instead of becoming 0: the layout gives a slot to a pin without
    // y, while "y":0 is a place the caller chose.
    for (auto [key, field] : {std::pair{"x", &SymbolPin::x}, {"y", &SymbolPin::y}, {"angle", &SymbolPin::angle},
                              {"length", &SymbolPin::length}})
      if (pin.contains(key)) p.*field = pin[key].get<double>();
  }
  return out;
}

// Coordinates and lengths are passed as text, so the spelling of each number is checked along with
// its value. The name's font size can be chosen because gate outlines write names at 0.762 while
// the number stays at 1.27.
std::string pin_golden(const std::string& type, const std::string& style, const std::string& at,
                       const std::string& length, const std::string& name, const std::string& number,
                       const std::string& name_size = "1.27") {
  return "\n    (pin " + type + " " + style + " (at " + at + ")\n      (length " + length + ")\n      (name \"" + name +
         "\" (effects (font (size " + name_size + " " + name_size + "))))\n      (number \"" + number +
         "\" (effects (font (size 1.27 1.27))))\n    )";
}

// Takes the corners as text as well. The rectangle opens the body, so tests compare it with the
// first characters of the body's text.
std::string rect_golden(const std::string& start, const std::string& end) {
  return "\n      (rectangle (start " + start + ") (end " + end +
         ")\n        (stroke (width 0.254) (type default))\n        (fill (type background))\n      )";
}

struct BodyPoint {
  double x, y;
};

// Points are matched by index, so the placed pins must come back in the order they were given. On
// a size mismatch ASSERT_EQ leaves this helper before the loop can read past the shorter list.
void expect_points(const UnitBody& body, const std::vector<BodyPoint>& expected) {
  ASSERT_EQ(body.pins.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ(body.pins[i].x, expected[i].x) << "pin " << i;
    EXPECT_DOUBLE_EQ(body.pins[i].y, expected[i].y) << "pin " << i;
  }
}

// Neither pin has a coordinate. The angle alone puts OUT on the right, and IN, which has no angle,
// falls on the left.
const std::vector<SymbolPin> kInOut = pins_from(
    R"([{"number":"1","name":"IN","type":"input"},{"number":"2","name":"OUT","type":"output","angle":180}])");

}  // namespace

TEST(SymbolBody, RectangleFittedToInAndOutNames) {
  // The names share one row, so the width needed is 2.032 + 5 * 1.3335 + 2.54 = 11.2395. Half of
  // that is 5.62, and the next multiple of 1.27 is 6.35. The pins are moved out with the edge to
  // 6.35 + 2.54 = 8.89, so they still end on the box.
  UnitBody body = layout_rectangle_body(kInOut, true);
  const std::string expected =
      "\n      (rectangle (start -6.35 -2.54) (end 6.35 2.54)"
      "\n        (stroke (width 0.254) (type default))"
      "\n        (fill (type background))"
      "\n      )"
      "\n    (pin input line (at -8.89 0 0)"
      "\n      (length 2.54)"
      "\n      (name \"IN\" (effects (font (size 1.27 1.27))))"
      "\n      (number \"1\" (effects (font (size 1.27 1.27))))"
      "\n    )"
      "\n    (pin output line (at 8.89 0 180)"
      "\n      (length 2.54)"
      "\n      (name \"OUT\" (effects (font (size 1.27 1.27))))"
      "\n      (number \"2\" (effects (font (size 1.27 1.27))))"
      "\n    )";
  EXPECT_EQ(body.text, expected);
  EXPECT_TRUE(body.has_body);
  EXPECT_EQ(body.body_kind, "rectangle");
  EXPECT_FALSE(body.note);
  expect_points(body, {{-8.89, 0}, {8.89, 0}});
  for (const auto& p : body.pins) {
    // The points above were worked out by the layout, not asked for, and the record says so. The
    // zeros are just the resting value, which is why has_requested must be read before them.
    EXPECT_FALSE(p.has_requested);
    EXPECT_EQ(p.requested_x, 0);
    EXPECT_EQ(p.requested_y, 0);
  }
  EXPECT_NEAR(body.min_x, -6.35, 1e-9);
  EXPECT_NEAR(body.max_x, 6.35, 1e-9);
}

TEST(SymbolBody, RectangleWithoutFittingKeepsThePinBox) {
  // The same pins without regard to their names: the box stays at 2.54 each way, and the pins
  // connect one pin length further out, at 5.08.
  UnitBody body = layout_rectangle_body(kInOut, false);
  EXPECT_EQ(body.text.substr(0, rect_golden("-2.54 -2.54", "2.54 2.54").size()),
            rect_golden("-2.54 -2.54", "2.54 2.54"));
  expect_points(body, {{-5.08, 0}, {5.08, 0}});
}

// The pins are JSON text for pins_from, and placed lists their expected points in the same order.
// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct RectangleCase {
  const char* label;
  const char* pins;
  bool fit;
  std::vector<BodyPoint> placed;
  std::string start, end;  // the rectangle corners as written
};

class RectangleLayout : public ::testing::TestWithParam<RectangleCase> {};

TEST_P(RectangleLayout, SlotsBoxAndSnapping) {
  const RectangleCase& c = GetParam();
  UnitBody body = layout_rectangle_body(pins_from(c.pins), c.fit);
  // Just the leading rectangle is compared as text; the pins that follow it are checked through
  // their points.
  EXPECT_EQ(body.text.substr(0, rect_golden(c.start, c.end).size()), rect_golden(c.start, c.end));
  expect_points(body, c.placed);
}

// Free slots are centred on 0 and go down in steps of 2.54. In fourth_slot_skips_zero three pins
// need a slot: they start at 2.54, find 0 taken, and go on to -2.54 and -5.08. The box reaches
// 2.54 past the outermost pins, so it runs from -7.62 to 5.08. For the pin at 45 degrees the
// corners are 1.7961 - 2.54 = -0.7439 and 1.7961 + 2.54 = 4.3361, which shows that a box around
// such a pin is not snapped.
INSTANTIATE_TEST_SUITE_P(
    SymbolBody, RectangleLayout,
    ::testing::Values(
        RectangleCase{"three_left_one_right",
                      R"([{"number":"1","name":"P","type":"input"},{"number":"2","name":"Q","type":"input"},
                          {"number":"3","name":"R","type":"input"},
                          {"number":"4","name":"Y","type":"output","angle":180}])",
                      true,
                      {{-6.35, 2.54}, {-6.35, 0}, {-6.35, -2.54}, {6.35, 0}},
                      "-3.81 -5.08",
                      "3.81 5.08"},
        // Slots step past a value a pin of the side already uses.
        RectangleCase{"slots_around_taken_zero",
                      R"([{"number":"1","name":"~","type":"input"},{"number":"2","name":"~","type":"input","y":0},
                          {"number":"3","name":"~","type":"input"}])",
                      true,
                      {{0, 1.27}, {0, 0}, {0, -1.27}},
                      "2.54 -3.81",
                      "5.08 3.81"},
        RectangleCase{"fourth_slot_skips_zero",
                      R"([{"number":"1","name":"~","type":"input"},{"number":"2","name":"~","type":"input","y":0},
                          {"number":"3","name":"~","type":"input"},{"number":"4","name":"~","type":"input"}])",
                      true,
                      {{0, 2.54}, {0, 0}, {0, -2.54}, {0, -5.08}},
                      "2.54 -7.62",
                      "5.08 5.08"},
        // Stacked pins: one number, one slot, one point.
        RectangleCase{"shared_slot",
                      R"([{"number":"1","name":"~","type":"passive"},{"number":"1","name":"~","type":"passive"},
                          {"number":"2","name":"~","type":"passive"}])",
                      true,
                      {{0, 1.27}, {0, 1.27}, {0, -1.27}},
                      "2.54 -3.81",
                      "5.08 3.81"},
        // Left pins at x 0 only: the box starts at their inner ends.
        RectangleCase{"left_pins_only", R"([{"number":"1","name":"~","type":"input","x":0,"y":0}])", true,
                      {{0, 0}}, "2.54 -2.54", "5.08 2.54"},
        // A pin at 45 degrees sits on no edge: it keeps its place, yet its
        // inner end (1.7961, 1.7961) bounds the box.
        RectangleCase{"pin_at_45_degrees", R"([{"number":"1","name":"~","type":"input","angle":45}])", true,
                      {{0, 0}}, "-0.7439 -0.7439", "4.3361 4.3361"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SymbolBody, NameExtentCountsOverbarNamesWithoutTheirMarks) {
  // The marks around RESET draw a bar and take no width, so 5 characters count and not 8. The lone
  // "~" means no name and adds nothing on its own row.
  const std::vector<NameExtentPin> pins{{PinSide::Left, 0, 0, "~{RESET}"}, {PinSide::Left, 0, -2.54, "~"}};
  EXPECT_NEAR(pin_name_extent(pins, true), 2.032 + 5 * 1.27 * 1.05, 1e-12);
  // With the flag off the names claim no width at all, not even the fixed 2.032.
  EXPECT_EQ(pin_name_extent(pins, false), 0);
  // Left and right on one row add up, with the gap between them.
  const std::vector<NameExtentPin> row{{PinSide::Left, 0, 0, "A"}, {PinSide::Right, 0, 0.0004, "BB"}};
  // The rows differ by 0.0004 and still count as one, so a rounding difference cannot hide a clash
  // of names. The sum is 2.032 + 4.0005 + 2.54 = 8.5725.
  EXPECT_NEAR(pin_name_extent(row, true), 2.032 + 3 * 1.3335 + 2.54, 1e-12);
}

TEST(SymbolBody, TildeNameIsWrittenEmptyAndAnEmptyListHasNoBody) {
  UnitBody body = layout_rectangle_body(pins_from(R"([{"number":"1","name":"~","type":"passive"}])"), true);
  // The text gets an empty name, while the pin on record keeps the "~" it was given, as the next
  // check shows. Code that compares names has to know which of the two it holds.
  EXPECT_NE(body.text.find("(name \"\" (effects"), std::string::npos) << body.text;
  EXPECT_EQ(body.pins[0].name, "~");

  // Without pins there is nothing to size a box to, so no default rectangle is drawn.
  UnitBody empty = layout_rectangle_body({}, true);
  EXPECT_FALSE(empty.has_body);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.pins.empty());
}

TEST(SymbolBody, PinSidesAndStyles) {
  // The angle points from the connection point into the body, so a pin at 0 stands on the left.
  // Angles are brought into one turn first, 450 becoming 90 and -90 becoming 270, and half a
  // degree off an axis is still accepted. An angle such as 45 belongs to no side.
  EXPECT_EQ(pin_side(0), PinSide::Left);
  EXPECT_EQ(pin_side(-0.5), PinSide::Left);
  EXPECT_EQ(pin_side(359.5), PinSide::Left);
  EXPECT_EQ(pin_side(-180), PinSide::Right);
  EXPECT_EQ(pin_side(450), PinSide::Bottom);
  EXPECT_EQ(pin_side(-90), PinSide::Top);
  EXPECT_EQ(pin_side(45), std::nullopt);
  EXPECT_EQ(pin_style_token("inverted"), "inverted");
  EXPECT_EQ(pin_style_token("line"), "line");
  // An unknown style quietly becomes "line". Compare the electrical type, where an unknown word is
  // an error.
  EXPECT_EQ(pin_style_token("bubble"), "line");
  EXPECT_EQ(pin_style_token(std::nullopt), "line");
}

// ---- glyphs ----

TEST(SymbolBody, BufferGlyphGolden) {
  // Neither pin has an angle. In an outline the electrical type decides the place: the input goes
  // left at angle 0 and the output right at 180.
  auto body = generate_unit_body(
      pins_from(R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"Y","type":"output"}])"),
      Glyph::Buffer, true, nullptr);
  ASSERT_TRUE(body) << body.error().message();
  const std::string expected =
      "\n      (polyline (pts (xy -3.81 3.81) (xy -3.81 -3.81) (xy 3.81 0) (xy -3.81 3.81)) (stroke (width 0.254) "
      "(type default)) (fill (type background)))" +
      pin_golden("input", "line", "-7.62 0 0", "3.81", "A", "1", "0.762") +
      pin_golden("output", "line", "7.62 0 180", "3.81", "Y", "2", "0.762");
  // The pins are 3.81 long so that they meet the outline: from -7.62 to the flat side at -3.81,
  // and from 7.62 to the tip at 3.81.
  EXPECT_EQ(body->text, expected);
  expect_points(*body, {{-7.62, 0}, {7.62, 0}});
  EXPECT_FALSE(body->pins[0].has_requested);
  EXPECT_EQ(body->body_kind, "buffer");
  EXPECT_FALSE(body->note);
  // The extent is that of the drawn triangle. The pins reach out to 7.62 and are not part of it.
  EXPECT_EQ(body->min_x, -3.81);
  EXPECT_EQ(body->max_y, 3.81);
}

TEST(SymbolBody, NandGlyphBubblesTheOutputAndPutsPowerTopAndBottom) {
  // GND brings coordinates of its own, to show that an outline places its pins itself whatever the
  // caller wrote.
  std::vector<SymbolPin> pins = pins_from(R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"},
      {"number":"3","name":"Y","type":"output"},{"number":"14","name":"VCC","type":"power_in"},
      {"number":"7","name":"GND","type":"power_in","x":1,"y":2}])");
  auto body = generate_unit_body(pins, Glyph::Nand, true, nullptr);
  ASSERT_TRUE(body) << body.error().message();
  const std::string outline =
      "\n      (arc (start 0 3.81) (mid 3.7934 0) (end 0 -3.81) (stroke (width 0.254) (type default)) (fill (type "
      "background)))"
      "\n      (polyline (pts (xy 0 3.81) (xy -3.81 3.81) (xy -3.81 -3.81) (xy 0 -3.81)) (stroke (width 0.254) (type "
      "default)) (fill (type background)))";
  // The first power pin goes above and the second below. Each starts at 6.35 and is 2.54 long, so
  // it ends at 3.81, the edge of the body. Pins are written in the order given, not grouped by
  // side.
  EXPECT_EQ(body->text, outline + pin_golden("input", "line", "-7.62 2.54 0", "3.81", "A", "1", "0.762") +
                            pin_golden("input", "line", "-7.62 -2.54 0", "3.81", "B", "2", "0.762") +
                            pin_golden("output", "inverted", "7.62 0 180", "3.81", "Y", "3", "0.762") +
                            pin_golden("power_in", "line", "0 6.35 270", "2.54", "VCC", "14", "0.762") +
                            pin_golden("power_in", "line", "0 -6.35 90", "2.54", "GND", "7", "0.762"));
  EXPECT_EQ(body->body_kind, "nand");
  // The caller's own point stays on record for the answer.
  EXPECT_TRUE(body->pins[4].has_requested);
  EXPECT_EQ(body->pins[4].requested_x, 1);

  // The inverted style is just the default for this output. A style the caller names wins, even
  // when it is plain "line".
  pins[2].style = "line";
  auto plain = generate_unit_body(pins, Glyph::Nand, true, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->text.find("(pin output line (at 7.62 0 180)"), std::string::npos);
}

TEST(SymbolBody, OrAndXorOutlines) {
  auto xnor = generate_unit_body(
      pins_from(R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"},
          {"number":"3","name":"Y","type":"open_collector"}])"),
      Glyph::Xnor, true, nullptr);
  ASSERT_TRUE(xnor);
  const std::string or_outline = or_gate_outline_text();
  EXPECT_NE(or_outline.find("(xy -3.81 -3.81) (xy -0.635 -3.81)) (stroke (width -25.4) (type default))"),
            std::string::npos);
  EXPECT_EQ(std::count(or_outline.begin(), or_outline.end(), '\n'), 6);
  // The text before the shared outline must be exactly the extra arc behind the inputs. If the
  // outline were absent, find would return npos, the whole body would be compared, and the check
  // would fail.
  EXPECT_EQ(xnor->text.substr(0, xnor->text.find(or_outline)),
            "\n      (arc (start -4.4196 3.81) (mid -3.2033 0) (end -4.4196 -3.81) (stroke (width 0.254) (type "
            "default)) (fill (type none)))");
  // The back of this gate is curved, so the inputs run 0.635 further than those of the NAND gate:
  // -7.62 + 4.445 = -3.175.
  EXPECT_NE(xnor->text.find(pin_golden("input", "line", "-7.62 2.54 0", "4.445", "A", "1", "0.762")), std::string::npos);
  // An open collector counts as the gate's output and gets the bubble like a plain output.
  EXPECT_NE(xnor->text.find("(pin open_collector inverted (at 7.62 0 180)"), std::string::npos);
  // The extra arc reaches further left than the gate itself, and the extent has to include it.
  EXPECT_EQ(xnor->min_x, -4.4196);
}

// The note is compared in full because it is the caller's one explanation of why another shape was
// drawn.
struct FallbackCase {
  Glyph glyph;
  const char* pins;
  const char* note;
};

class GlyphFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(GlyphFallback, DrawsARectangleWithANote) {
  auto body = generate_unit_body(pins_from(GetParam().pins), GetParam().glyph, true, nullptr);
  // Pins that do not suit the outline are not an error: the call succeeds, and body_kind and note
  // carry the news.
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body_kind, "rectangle");
  ASSERT_TRUE(body->note);
  EXPECT_EQ(*body->note, GetParam().note);
  // rfind with position 0 tries the start of the text alone, so this means "begins with".
  EXPECT_EQ(body->text.rfind("\n      (rectangle", 0), 0u);
}

// Each case breaks one condition: too many inputs, no output, or a pin type the outline has no
// place for. In the last one the two inputs and the output would suit an AND gate, and the passive
// pin alone rules it out.
INSTANTIATE_TEST_SUITE_P(
    SymbolBody, GlyphFallback,
    ::testing::Values(
        FallbackCase{Glyph::Inverter,
                     R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"},
                         {"number":"3","name":"Y","type":"output"}])",
                     "glyph 'inverter' expects 1 input pin(s) but 2 were given; drew a rectangle instead"},
        FallbackCase{Glyph::Opamp,
                     R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"}])",
                     "glyph 'opamp' expects exactly 1 output pin but 0 were given; drew a rectangle instead"},
        FallbackCase{Glyph::And,
                     R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"},
                         {"number":"3","name":"Y","type":"output"},{"number":"4","name":"P","type":"passive"}])",
                     "glyph 'and' only supports input/output/power pins; drew a rectangle instead"}));

// A glyph has one place above and one below for power pins: a third would
// sit on the first one's point and join its net, so the rectangle is drawn.
TEST(SymbolBody, APowerPinPastTheGlyphsTwoPlacesTakesARectangle) {
  // V2 is a power_out pin, so both power types draw on the same two places.
  const std::vector<SymbolPin> pins = pins_from(R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"Y","type":"output"},
      {"number":"3","name":"V1","type":"power_in"},{"number":"4","name":"V2","type":"power_out"}])");
  auto two = generate_unit_body(pins, Glyph::Schmitt, true, nullptr);
  ASSERT_TRUE(two);
  // The slanted edges of the buffer's triangle are 1.905 from the axis at x 0, and 4.445 lies 2.54
  // beyond that. This is why these power pins sit closer than the 6.35 of the NAND gate.
  expect_points(*two, {{-7.62, 0}, {7.62, 0}, {0, 4.445}, {0, -4.445}});
  std::vector<SymbolPin> three = pins;
  three.push_back(pins_from(R"([{"number":"5","name":"V3","type":"power_in"}])")[0]);
  auto body = generate_unit_body(three, Glyph::Schmitt, true, nullptr);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body_kind, "rectangle");
  // The note is optional, and an empty one is unequal to any text, so this also checks that a note
  // is present.
  EXPECT_EQ(body->note, "glyph 'schmitt' has room for 2 power pins, one above and one below, but 3 were given; drew a "
                        "rectangle instead");
}

// ---- pin types and drawn bodies ----

TEST(SymbolBody, PinTypeIsOneOfKiCadsTwelve) {
  // The order is part of the expected message. A type added or moved in the list changes this
  // text.
  const std::string types =
      "input, output, bidirectional, tri_state, passive, free, unspecified, power_in, power_out, open_collector, "
      "open_emitter, no_connect";
  auto nc = generate_unit_body(pins_from(R"([{"number":"5","name":"A","type":"not_connected"}])"), Glyph::None,
                               true, nullptr);
  ASSERT_FALSE(nc);
  // The near miss gets a suggestion while "NC" below gets none, so both forms of the message are
  // pinned down.
  EXPECT_EQ(nc.error().message(), "invalid pin electrical type \"not_connected\" on pin \"5\" (did you mean "
                                  "\"no_connect\"?) — KiCAD accepts exactly one of: " + types);
  // This pin has no number, and the message still names it, as pin "1".
  auto other = generate_unit_body(pins_from(R"([{"name":"A","type":"NC"}])"), Glyph::None, true, nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "invalid pin electrical type \"NC\" on pin \"1\" — KiCAD accepts exactly one of: " +
                                         types);
  // A missing type differs from a wrong one: the pin is taken as passive and no error is raised.
  auto untyped = generate_unit_body(pins_from(R"([{"number":"1","name":"A"}])"), Glyph::None, true, nullptr);
  ASSERT_TRUE(untyped);
  EXPECT_NE(untyped->text.find("(pin passive line"), std::string::npos);
}

TEST(SymbolBody, DrawnShapesAndPinsAsSupplied) {
  // The values after the points are the radius, the stroke width and the fill. The radius matters
  // for the circle and is 0 for the other two. The x of 1.23456 is there to be rounded to four
  // decimals, 1.2346.
  const std::vector<DrawnShape> graphics = {{"line", {{-1, 0}, {1.23456, 0}}, 0, 0.254, "none"},
                                             {"circle", {{1, 2}}, 0.5, 0, "outline"},
                                             {"rect", {{-2, -1}, {0, 1}}, 0, 0.1, "background"}};
  const std::vector<SymbolPin> pins = pins_from(
      R"([{"number":"1","name":"A","type":"passive","x":-5,"y":0.5,"angle":0,"length":3,"style":"clock"}])");
  auto body = generate_unit_body(pins, Glyph::Opamp, true, &graphics);
  ASSERT_TRUE(body) << body.error().message();
  // The shapes come first in the order given and the pins after them. The pin's place, length and
  // style are copied without snapping or a move to an edge.
  const std::string expected =
      "\n      (polyline\n        (pts (xy -1 0) (xy 1.2346 0))\n        (stroke (width 0.254) (type default))"
      "\n        (fill (type none))\n      )"
      "\n      (circle (center 1 2) (radius 0.5)\n        (stroke (width 0) (type default))"
      "\n        (fill (type outline))\n      )"
      "\n      (rectangle (start -2 -1) (end 0 1)\n        (stroke (width 0.1) (type default))"
      "\n        (fill (type background))\n      )" +
      pin_golden("passive", "clock", "-5 0.5 0", "3", "A", "1");
  EXPECT_EQ(body->text, expected);
  EXPECT_EQ(body->body_kind, "graphics");
  ASSERT_TRUE(body->note);
  EXPECT_EQ(*body->note, "glyph 'opamp' was not drawn: this unit supplies its own graphics");
  // The rectangle gives the lower bounds. The circle gives the upper ones, 1 + 0.5 = 1.5 and 2 +
  // 0.5 = 2.5, ahead of the line's end at 1.2346. The pin at x -5 does not widen the extent.
  EXPECT_EQ(body->min_x, -2);
  EXPECT_EQ(body->min_y, -1);
  EXPECT_EQ(body->max_x, 1.5);
  EXPECT_EQ(body->max_y, 2.5);

  // Even a plain rectangle is reported as not drawn, since the caller asked for it by name. Just
  // Glyph::None, where nothing was asked for, leaves the note empty.
  auto rect_glyph = generate_unit_body(pins, Glyph::Rectangle, true, &graphics);
  ASSERT_TRUE(rect_glyph);
  EXPECT_EQ(*rect_glyph->note, "glyph 'rectangle' was not drawn: this unit supplies its own graphics");
  auto no_glyph = generate_unit_body(pins, Glyph::None, true, &graphics);
  ASSERT_TRUE(no_glyph);
  EXPECT_FALSE(no_glyph->note);
}

TEST(SymbolBody, EmptyGraphicsDrawNothingButPinsStillNeedCoordinates) {
  // An empty list is not the same as a null pointer. Null asks for a generated body, while a list
  // with no shapes means the caller wants none, so no rectangle may step in.
  const std::vector<DrawnShape> graphics;
  auto empty = generate_unit_body(pins_from(R"([{"number":"1","name":"A","type":"input","x":0,"y":0}])"),
                                  Glyph::None, true, &graphics);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_body);
  // The pin has x but no y. A generated body would find it a slot; here the request fails, because
  // a place chosen for the caller would not be the one supplied.
  auto missing = generate_unit_body(pins_from(R"([{"number":"7","name":"A","type":"input","x":0}])"), Glyph::None,
                                    true, &graphics);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "pin \"7\" has no numeric x and y, and a drawn body writes pin coordinates exactly as supplied");
}

TEST(SymbolBody, DrawingKindFields) {
  auto rect = drawing_kind_fields("rect");
  ASSERT_TRUE(rect);
  // The order of the fields is compared too, not just which ones there are.
  EXPECT_EQ(std::vector<std::string_view>(rect->begin(), rect->end()),
            (std::vector<std::string_view>{"type", "start", "end", "stroke_width_mm", "fill"}));
  // Kinds are matched with case, and an unknown one gives an empty result instead of an empty list
  // of fields.
  EXPECT_FALSE(drawing_kind_fields("Rect"));
  EXPECT_FALSE(drawing_kind_fields("curve"));
}
