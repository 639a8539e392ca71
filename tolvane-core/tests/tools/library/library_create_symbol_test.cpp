// create_symbol through the tool-call pipeline and, for arguments the schema
// already refuses, through its handler alone: the symbol text it writes, the
// three roads to its units (one unit, the op-amp power split, explicit units
// with a shared power unit), its refusals, and the insertion into a library:
// a new CR LF library in a missing folder, an LF two-space library keeping
// its layout, duplicates, the guarded write and its read-back.
#include <gtest/gtest.h>

#include <set>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/parser.hpp"
#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"
#include "../../support/tool_call.hpp"
#include "../../../src/tools/library/library_tools.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

const char* const kProperties =
    "\n    (property \"Footprint\" \"\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))"
    "\n    (property \"Datasheet\" \"\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))"
    "\n    (property \"Description\" \"\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))";

// The smallest symbol, as generated for a KiCad 9 library: two spaces per
// level, LF.
std::string smallest_symbol(const std::string& name, const std::string& prefix) {
  return "  (symbol \"" + name +
         "\"\n    (pin_names (offset 1.016))\n    (exclude_from_sim no)\n    (in_bom yes)\n    (on_board yes)"
         "\n    (property \"Reference\" \"" +
         prefix +
         "\" (at 0 2.54 0) (effects (font (size 1.27 1.27))))"
         "\n    (property \"Value\" \"" +
         name + "\" (at 0 -2.54 0) (effects (font (size 1.27 1.27))))" + kProperties + "\n    (symbol \"" + name +
         "_0_1\"\n    )\n    (embedded_fonts no)\n  )";
}

json in_out_pins() {
  return json::parse(
      R"([{"number":"1","name":"IN","type":"input"},{"number":"2","name":"OUT","type":"output","angle":180}])");
}

}  // namespace

struct DrawnFailure {
  const char* label;
  const char* graphics;
  const char* message;
};

class DrawnBodyFailure : public ::testing::TestWithParam<DrawnFailure> {};

// The request refuses the first bad primitive, before anything is drawn or
// written.
TEST_P(DrawnBodyFailure, IsReportedForTheFirstBadPrimitive) {
  const json args = {{"library_path", "/x/lib.kicad_sym"},
                     {"name", "G"},
                     {"reference_prefix", "U"},
                     {"graphics", json::parse(GetParam().graphics)}};
  auto read = library::read_create_symbol(args);
  ASSERT_FALSE(read);
  EXPECT_EQ(*tolvane::test::answer_of(read.error()).first_text(), GetParam().message);
}

#define S0 R"("start":{"x":0,"y":0})"
#define E1 R"("end":{"x":1,"y":1})"

INSTANTIATE_TEST_SUITE_P(
    CreateSymbolRequest, DrawnBodyFailure,
    ::testing::Values(
        DrawnFailure{"rect_without_fill", "[{\"type\":\"rect\"," S0 "," E1 ",\"stroke_width_mm\":0.2}]",
                     "graphics[0] (rect): 'fill' is required and must be \"none\", \"outline\" or \"background\""},
        DrawnFailure{"line_with_fill", "[{\"type\":\"line\"," S0 "," E1 ",\"stroke_width_mm\":0.2,\"fill\":\"none\"}]",
                     "graphics[0] (line): 'line' takes no 'fill' — use 'poly' for a filled shape"},
        DrawnFailure{"line_with_null_fill",
                     "[{\"type\":\"line\"," S0 "," E1 ",\"stroke_width_mm\":0.2,\"fill\":null}]",
                     "graphics[0].fill (line): unknown field — line takes type, start, end, stroke_width_mm"},
        DrawnFailure{"poly_of_two_points",
                     R"([{"type":"poly","points":[{"x":0,"y":0},{"x":1,"y":0}],"stroke_width_mm":0.2,"fill":"none"}])",
                     "graphics[0] (poly): 'points' needs at least 3 entries, got 2 — use type 'line' for two"},
        DrawnFailure{"circle_of_radius_zero",
                     R"([{"type":"circle","center":{"x":0,"y":0},"radius_mm":0,"stroke_width_mm":0.2,"fill":"none"}])",
                     "graphics[0] (circle): 'radius_mm' must be greater than 0"},
        DrawnFailure{"unknown_type", R"([{"type":"spline\"x"}])",
                     "graphics[0]: unknown type \"spline\\\"x\" — expected one of line, arc, rect, circle, poly"},
        DrawnFailure{"not_an_object", R"([3])",
                     "graphics[0]: each entry must be an object describing one primitive"},
        DrawnFailure{"solid_fill_on_second",
                     "[{\"type\":\"line\"," S0 "," E1 ",\"stroke_width_mm\":0},{\"type\":\"rect\"," S0 "," E1
                     ",\"stroke_width_mm\":0.2,\"fill\":\"solid\"}]",
                     "graphics[1] (rect): 'fill' must be \"none\", \"outline\" or \"background\", got \"solid\""},
        DrawnFailure{"negative_stroke", "[{\"type\":\"arc\"," S0 ",\"mid\":{\"x\":1,\"y\":2}," E1
                                        ",\"stroke_width_mm\":-1}]",
                     "graphics[0] (arc): 'stroke_width_mm' cannot be negative"},
        DrawnFailure{"point_without_y", R"([{"type":"rect","start":{"x":0},"end":{"x":1,"y":1}}])",
                     "graphics[0] (rect): 'start' must be an object with numeric x and y"}),
    [](const auto& info) { return std::string(info.param.label); });

#undef S0
#undef E1

namespace {

class CreateSymbol : public ::testing::Test {
 protected:
  static constexpr const char* kTool = "create_symbol";
  void SetUp() override {
    // No kicad-cli: a new library gets KiCad 9.0's format, whatever is installed.
    tools_.context().options.kicad_cli = (dir_ / "no-kicad-cli").string();
  }
  void TearDown() override { set_footprint_edit_test_hooks({}); }

  json args(const std::string& name, json extra = json::object()) {
    json a = {{"library_path", lib_.string()}, {"name", name}, {"reference_prefix", "U"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // The handler alone, for arguments the schema would refuse first.
  CallToolResult direct(json a) {
    auto r = tools_.handle("create_symbol", a);
    EXPECT_TRUE(r.has_value());
    return r ? *r : error_text_result(r.error().message());
  }
  // The symbol's own text in the library, from its "(symbol" line on.
  std::string symbol_in_file(const std::string& name) {
    const std::string text = read_file(lib_);
    const std::size_t at = text.find("(symbol \"" + name + "\"");
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path lib_ = dir_ / "new/folder/My.kicad_sym";
  tolvane::test::ToolCall tools_{{"library"}};
};

json invalid(const std::string& field, const std::string& reason) {
  return json{{"error", {{"field", field}, {"kind", "invalid_argument"}, {"reason", reason}}},
              {"message", "Argument '" + field + "' is invalid: " + reason}};
}

}  // namespace

// ---- the symbol text and the answer ----

TEST_F(CreateSymbol, SmallestCallStartsACrLfTabLibraryInAMissingFolder) {
  json answer = tools_.ok(kTool, args("X"));
  EXPECT_EQ(answer, json::parse(R"({"library":)" + json(lib_.string()).dump() + R"(,"power_pin_count":0,"success":true,
      "symbol":"X","unit_count":1,"units":[{"body":"rectangle","pins":[],"unit":1}],
      "format":{"kicad":"9.0","version":20241209}})"));
  std::string expected = smallest_symbol("X", "U");
  std::string tabbed;
  for (std::size_t i = 0; i < expected.size();) {
    std::size_t spaces = 0;
    while (expected[i + spaces] == ' ') ++spaces;
    tabbed += std::string(spaces / 2, '\t');
    std::size_t end = expected.find('\n', i);
    if (end == std::string::npos) end = expected.size();
    tabbed += expected.substr(i + spaces, end - i - spaces);
    if (end < expected.size()) tabbed += "\r\n";
    i = end + 1;
  }
  EXPECT_EQ(read_file(lib_), "(kicad_symbol_lib\r\n\t(version 20241209)\r\n\t(generator \"tolvane\")\r\n"
                             "\t(generator_version \"9.0\")\r\n" +
                                 tabbed + "\r\n)\r\n");
  EXPECT_EQ(tabbed.substr(0, 16), "\t(symbol \"X\"\r\n\t\t");
}

TEST_F(CreateSymbol, LfTwoSpaceLibraryKeepsItsLayout) {
  lib_ = dir_ / "two.kicad_sym";
  const std::string before =
      "(kicad_symbol_lib\n  (version 20241209)\n  (generator \"kicad_symbol_editor\")\n  (symbol \"R\"\n"
      "    (symbol \"R_0_1\"\n    )\n  )";
  write_file(lib_, before + "\n)\n");
  tools_.ok(kTool, args("X"));
  EXPECT_EQ(read_file(lib_), before + "\n" + smallest_symbol("X", "U") + "\n)\n");
}

// A symbol holds to the format of the library it goes into: KiCad 10's
// tokens only into a KiCad 10 library, none of KiCad 8's or 9's into a KiCad 6
// one (a token its KiCad does not know makes it refuse the whole library).
TEST_F(CreateSymbol, TheSymbolHoldsToTheLibrarysFormat) {
  struct Case {
    std::string version;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"20251024", {"(in_pos_files yes)", "(duplicate_pin_numbers_are_jumpers no)", "(embedded_fonts no)",
                    "(pin_numbers (hide yes))"}, {}},
      {"20241209", {"(exclude_from_sim no)", "(embedded_fonts no)", "(pin_numbers (hide yes))"},
       {"in_pos_files", "duplicate_pin_numbers_are_jumpers"}},
      {"20211014", {"(pin_numbers hide)", "(effects (font (size 1.27 1.27)) hide)"},
       {"in_pos_files", "exclude_from_sim", "embedded_fonts", "(hide yes)", "show_name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    lib_ = dir_ / ("v" + c.version + ".kicad_sym");
    write_file(lib_, "(kicad_symbol_lib (version " + c.version + ") (generator \"x\"))");
    json answer = tools_.ok(kTool, args("X", {{"show_pin_numbers", false}}));
    EXPECT_EQ(answer["format"]["version"], std::stoul(c.version));
    const std::string text = symbol_in_file("X");
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

TEST_F(CreateSymbol, OneLineRootGetsTheSymbolBeforeItsParenthesis) {
  lib_ = dir_ / "one.kicad_sym";
  write_file(lib_, "(kicad_symbol_lib (version 20241209) (generator \"x\"))");
  tools_.ok(kTool, args("X"));
  const std::string text = read_file(lib_);
  EXPECT_EQ(text.rfind("(kicad_symbol_lib (version 20241209) (generator \"x\")\n\t(symbol \"X\"\n\t\t(pin_names", 0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 5), "\n\t)\n)");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(CreateSymbol, PropertiesFlagsAndDatasheet) {
  tools_.ok(kTool, args("A", {{"datasheet", "~"}, {"show_pin_numbers", false}}));
  const std::string a = symbol_in_file("A");
  EXPECT_NE(a.find("(symbol \"A\"\r\n\t\t(pin_numbers (hide yes))\r\n\t\t(pin_names (offset 1.016))\r\n"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("(property \"Value\" \"A\""), std::string::npos);
  EXPECT_NE(a.find("(property \"Datasheet\" \"\" "), std::string::npos);

  tools_.ok(kTool, args("B", {{"datasheet", "~~"}, {"value", "10k"}, {"show_pin_names", false}, {"pins", in_out_pins()}}));
  const std::string b = symbol_in_file("B");
  EXPECT_NE(b.find("(pin_names (offset 1.016) (hide yes))"), std::string::npos);
  EXPECT_NE(b.find("(property \"Datasheet\" \"~~\" "), std::string::npos);
  EXPECT_NE(b.find("(property \"Value\" \"10k\" (at 0 -5.08 0)"), std::string::npos);
  EXPECT_NE(b.find("(property \"Reference\" \"U\" (at 0 5.08 0)"), std::string::npos);
  // Names hidden: the body is not widened to them.
  EXPECT_NE(b.find("(pin input line (at -5.08 0 0)"), std::string::npos) << b;
}

TEST(PlacedPinJson, RequestedOnlyWhenThePinMoved) {
  PlacedPin pin{true, 0, 0, "1", "IN", 0, 0.0000005};
  EXPECT_EQ(library::placed_pin_json(pin).dump(), R"({"name":"IN","number":"1","x":0.0,"y":5e-07})");
  pin.y = 2.54;
  EXPECT_EQ(library::placed_pin_json(pin).dump(), R"({"name":"IN","number":"1","requested":{"x":0.0,"y":0.0},"x":0.0,"y":2.54})");
  pin.has_requested = false;
  EXPECT_FALSE(library::placed_pin_json(pin).contains("requested"));
}

TEST_F(CreateSymbol, FittedPinsAnswerTheirFinalPlaceAndTheMove) {
  json pins = in_out_pins();
  // IN's inner end then meets OUT's at x -2.54: the box is centred there and
  // widened to the names, so both pins move, IN (requested) by 6.35 mm.
  pins[0]["x"] = -5.08;
  pins[0]["y"] = 0;
  json answer = tools_.ok(kTool, args("F", {{"pins", pins}}));
  EXPECT_EQ(answer["units"][0]["pins"][0],
            json::parse(R"({"name":"IN","number":"1","x":-11.43,"y":0.0,"requested":{"x":-5.08,"y":0}})"));
  EXPECT_EQ(answer["units"][0]["pins"][1], json::parse(R"({"name":"OUT","number":"2","x":6.35,"y":0.0})"));
  EXPECT_EQ(answer["warnings"], json::parse(R"(["unit 1: the body was sized to fit the pin names, moving 1 of 2 pins by )"
                                            R"(up to 6.35 mm; the resolved positions are in `units`"])"));
  const std::string f = symbol_in_file("F");
  EXPECT_NE(f.find("\t\t(symbol \"F_0_1\"\r\n\t\t\t(rectangle (start -8.89 -2.54) (end 3.81 2.54)\r\n"),
            std::string::npos)
      << f;
}

TEST_F(CreateSymbol, NameCharacters) {
  for (const char* bad : {"A\tB", "A\nB", "A\x7f", "A\xc2\x85"}) {
    EXPECT_EQ(json::parse(tools_.refused_text(kTool, args(bad))),
              invalid("name", "must not contain control characters such as a tab or a line break"))
        << bad;
  }
  EXPECT_EQ(json::parse(tools_.refused_text(kTool, args(""))), invalid("name", "must not be empty"));
  tools_.ok(kTool, args("A\xc2\xa0" "B"));
  EXPECT_FALSE(fs::exists(dir_ / "new/folder/My.kicad_sym.bad"));
}

TEST_F(CreateSymbol, HandlerRechecksWhatTheSchemaAdmits) {
  json a = args("X");
  a.erase("library_path");
  auto missing = tools_.handle("create_symbol", a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required argument: 'library_path'");
  a = args("X");
  a["name"] = 3;
  EXPECT_EQ(json::parse(*direct(a).first_text()), invalid("name", "missing or not a string"));
  a = args("X");
  a.erase("reference_prefix");
  EXPECT_EQ(json::parse(*direct(a).first_text()), invalid("reference_prefix", "missing or not a string"));
  EXPECT_EQ(json::parse(*direct(args("X", {{"pins", 3}})).first_text()),
            invalid("pins", "must be an array when provided"));
  EXPECT_EQ(json::parse(*direct(args("X", {{"units", json::array({3})}})).first_text()),
            invalid("units[0]", "must be an object"));
  EXPECT_EQ(json::parse(*direct(args("X", {{"units", json::parse(R"([{"glyph":"and"}])")}})).first_text()),
            invalid("units[0].pins", "missing or not an array"));
  EXPECT_EQ(json::parse(*direct(args("X", {{"pins", json::parse(R"([{"number":"1","name":"A"}])")}})).first_text()),
            invalid("pins[0].type", "missing or not a string"));
  EXPECT_EQ(json::parse(*direct(args("X", {{"power_pins", json::parse(R"([{"number":"1","name":"V","type":"power_in",
                                                                          "x":0}])")}}))
                             .first_text()),
            invalid("power_pins[0].y", "missing or not a number"));
  CallToolResult graphics = direct(args("X", {{"graphics", 3}}));
  EXPECT_TRUE(graphics.is_error);
  EXPECT_EQ(*graphics.first_text(), "top-level 'graphics' must be an array of drawing primitives");
  EXPECT_FALSE(fs::exists(lib_));
}

TEST_F(CreateSymbol, WarningsKeepTheirOrder) {
  json units = json::parse(R"([
      {"glyph":"nope","pins":[{"number":"1","name":"IN","type":"input","x":0,"y":0}]},
      {"glyph":"inverter","pins":[{"number":"2","name":"A","type":"input"},{"number":"3","name":"B","type":"input"},
                                  {"number":"4","name":"Y","type":"output","angle":180}]}])");
  CallToolResult r = direct(args("W", {{"glyph", "bogus"}, {"units", units}}));
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json answer = json::parse(*r.first_text());
  EXPECT_EQ(answer["warnings"],
            json::parse(R"([
      "unknown glyph 'bogus'; used a rectangle",
      "unit 1: unknown glyph 'nope'; used a rectangle",
      "unit 1: the body was sized to fit the pin names, moving 1 of 1 pins by up to 1.27 mm; the resolved positions are in `units`",
      "unit 2: glyph 'inverter' expects 1 input pin(s) but 2 were given; drew a rectangle instead"])"))
      << answer.dump();
  EXPECT_EQ(answer["units"][0]["body"], "rectangle");
}

// ---- the roads to the units ----

TEST_F(CreateSymbol, OpampSplitsOffItsPowerPins) {
  json pins = json::parse(R"([{"number":"3","name":"+","type":"input"},{"number":"2","name":"-","type":"input"},
      {"number":"1","name":"~","type":"output"},{"number":"8","name":"V+","type":"power_in"}])");
  json answer = tools_.ok(kTool, args("OA", {{"glyph", "opamp"}, {"pins", pins}}));
  EXPECT_EQ(answer["unit_count"], 2);
  EXPECT_EQ(answer["power_pin_count"], 1);
  EXPECT_EQ(answer["units"][0]["body"], "opamp");
  EXPECT_EQ(answer["units"][0]["pins"].size(), 3u);
  EXPECT_EQ(answer["units"][1]["body"], "rectangle");
  EXPECT_EQ(answer["units"][1]["unit"], 2);
  EXPECT_EQ(answer["units"][1]["pins"][0],
            json::parse(R"({"name":"V+","number":"8","x":0.0,"y":8.89,"requested":{"x":0.0,"y":7.62}})"));
  EXPECT_EQ(answer["warnings"][0], "unit 2: the body was sized to fit the pin names, moving 1 of 1 pins by up to "
                                   "1.27 mm; the resolved positions are in `units`");
  const std::string text = symbol_in_file("OA");
  EXPECT_NE(text.find("(symbol \"OA_1_1\"\r\n\t\t\t(polyline (pts (xy -5.08 5.08)"), std::string::npos) << text;
  EXPECT_NE(text.find("(symbol \"OA_2_1\"\r\n\t\t\t(rectangle"), std::string::npos);
  EXPECT_NE(text.find("(pin power_in line (at 0 8.89 270)"), std::string::npos);
  // The glyph's box sets the properties.
  EXPECT_NE(text.find("(property \"Reference\" \"U\" (at 0 7.62 0)"), std::string::npos);

  json drawn = args("OB", {{"glyph", "opamp"},
                           {"pins", json::parse(R"([{"number":"8","name":"V+","type":"power_in","x":0,"y":5}])")},
                           {"graphics", json::array()}});
  EXPECT_EQ(tools_.ok(kTool, drawn)["unit_count"], 1);
  EXPECT_EQ(tools_.ok(kTool, args("OC", {{"glyph", "and"}, {"pins", pins}}))["unit_count"], 1);
}

TEST_F(CreateSymbol, EmptyUnitsAreAbsentAndPowerPinsNeedUnits) {
  json power = json::parse(R"([{"number":"8","name":"V+","type":"power_in","x":0,"y":5}])");
  json answer = tools_.ok(kTool, args("E", {{"units", json::array()}, {"power_pins", power}, {"pins", in_out_pins()}}));
  EXPECT_EQ(answer["unit_count"], 1);
  EXPECT_EQ(answer["power_pin_count"], 0);
  EXPECT_NE(symbol_in_file("E").find("(symbol \"E_0_1\""), std::string::npos);
}

TEST_F(CreateSymbol, ExplicitUnitsWithASharedPowerUnit) {
  json unit = json::parse(R"({"glyph":"opamp","pins":[{"number":"3","name":"+","type":"input"},
      {"number":"2","name":"-","type":"input"},{"number":"1","name":"~","type":"output"}]})");
  json power = json::parse(R"([{"number":"8","name":"V+","type":"power_in","x":5,"y":5},
      {"number":"4","name":"V-","type":"power_in","x":5,"y":5}])");
  json answer = tools_.ok(kTool, args("DUAL", {{"units", json::array({unit, unit})}, {"power_pins", power}}));
  EXPECT_EQ(answer["unit_count"], 3);
  EXPECT_EQ(answer["power_pin_count"], 2);
  EXPECT_EQ(answer["units"][2]["unit"], 3);
  EXPECT_EQ(answer["units"][2]["pins"], json::parse(R"([{"name":"V+","number":"8","x":0.0,"y":7.62},
                                                      {"name":"V-","number":"4","x":0.0,"y":-7.62}])"));
  EXPECT_FALSE(answer.contains("warnings")) << answer.dump();
  const std::string text = symbol_in_file("DUAL");
  for (const char* unit_name : {"DUAL_1_1", "DUAL_2_1", "DUAL_3_1"})
    EXPECT_NE(text.find(std::string("(symbol \"") + unit_name + "\""), std::string::npos) << unit_name;
  EXPECT_NE(text.find("(pin power_in line (at 0 7.62 270)"), std::string::npos) << text;
  EXPECT_NE(text.find("(pin power_in line (at 0 -7.62 90)"), std::string::npos);
}

// A unit never puts two pins on one connection point, where KiCad's netlist
// would join them, unless they share a number or are stacked (one name, one
// requested point): the call is refused naming the pair and writes nothing.
TEST_F(CreateSymbol, PinsOnOnePointOnlyWhenAsked) {
  auto pin = [](const char* number, const char* name, json extra = json::object()) {
    json p = {{"number", number}, {"name", name}, {"type", "passive"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  const json left = {{"x", -5.08}, {"y", 0}};
  const json right = {{"x", 5.08}, {"y", 0}};
  json right_facing = right;
  right_facing["angle"] = 180;
  const json top = {{"x", 0}, {"y", 5.08}, {"angle", 270}};
  json unit = {{"pins", json::array({pin("1", "A"), pin("2", "B", left), pin("3", "C", right)})}};
  const json drawn = json::parse(R"([{"type":"rect","start":{"x":-2.54,"y":-2.54},"end":{"x":2.54,"y":2.54},
      "stroke_width_mm":0.254,"fill":"background"}])");
  struct Case {
    const char* what;
    json extra;
    std::string field;              // empty: placed
    std::string pair;               // the pair the refusal names
    std::size_t distinct_points = 0;  // placed: over every unit's pins
  };
  const std::vector<Case> cases = {
      {"x alone does not pick the edge", {{"pins", {pin("1", "IN", left), pin("2", "OUT", right)}}},
       "pins", "pins 1 (IN) and 2 (OUT)"},
      {"the angle does", {{"pins", {pin("1", "IN", left), pin("2", "OUT", right_facing)}}}, "", "", 2},
      {"one number is one pin", {{"pins", {pin("1", "A"), pin("1", "A")}}}, "", "", 1},
      {"stacked", {{"pins", {pin("5", "GND", left), pin("6", "GND", left), pin("1", "IN")}}}, "", "", 2},
      {"two names asked at one point", {{"pins", {pin("5", "GND", left), pin("6", "VCC", left)}}},
       "pins", "pins 5 (GND) and 6 (VCC)"},
      {"one name, points apart", {{"pins", {pin("5", "GND", left), pin("6", "GND", {{"x", -7.62}, {"y", 0}})}}},
       "pins", "pins 5 (GND) and 6 (GND)"},
      {"a drawn body", {{"graphics", drawn}, {"pins", {pin("1", "A", left), pin("2", "B", left)}}},
       "pins", "pins 1 (A) and 2 (B)"},
      {"in a unit", {{"units", json::array({unit})}}, "units[0].pins", "pins 2 (B) and 3 (C)"},
      {"the shared power unit",
       {{"units", json::array({json{{"pins", json::array({pin("1", "A")})}}})},
        {"power_pins", {pin("8", "VCC", top), pin("9", "VDD", top)}}},
       "power_pins", "pins 8 (VCC) and 9 (VDD)"},
      {"a gate's power pins past its two places",
       {{"units", json::array({json{{"glyph", "and"},
                                {"pins", json::parse(R"([{"number":"1","name":"A","type":"input"},
                                    {"number":"2","name":"B","type":"input"},{"number":"3","name":"Y","type":"output"},
                                    {"number":"14","name":"VCC","type":"power_in"},
                                    {"number":"7","name":"GND","type":"power_in"},
                                    {"number":"15","name":"VDD","type":"power_in"}])")}}})}},
       "", "", 6},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "P" + std::to_string(n++);
    if (!c.field.empty()) {
      json refused = json::parse(tools_.refused_text(kTool, args(name, c.extra)));
      EXPECT_EQ(refused["error"]["field"], c.field) << refused.dump();
      const std::string reason = refused["error"]["reason"];
      EXPECT_EQ(reason.rfind(c.pair + " would both connect at (", 0), 0u) << reason;
      EXPECT_NE(reason.find("which joins them in KiCad's netlist"), std::string::npos) << reason;
      EXPECT_EQ(symbol_in_file(name), "");
      continue;
    }
    json answer = tools_.ok(kTool, args(name, c.extra));
    std::set<std::pair<double, double>> points;
    for (const auto& u : answer["units"])
      for (const auto& p : u["pins"]) points.emplace(p["x"].get<double>(), p["y"].get<double>());
    EXPECT_EQ(points.size(), c.distinct_points) << answer.dump();
  }
  // The way the refusal names: the pin meant for the right edge faces left.
  json placed = tools_.ok(kTool, args("IO", {{"pins", {pin("1", "IN", left), pin("2", "OUT", right_facing)}}}));
  EXPECT_LT(placed["units"][0]["pins"][0]["x"].get<double>(), 0) << placed.dump();
  EXPECT_GT(placed["units"][0]["pins"][1]["x"].get<double>(), 0) << placed.dump();
}

TEST_F(CreateSymbol, GraphicsRefusalsWithUnits) {
  json unit = json::parse(R"({"pins":[{"number":"1","name":"A","type":"passive","x":0}],"graphics":[]})");
  EXPECT_EQ(tools_.refused_text(kTool, args("G", {{"units", json::array({unit})}, {"graphics", json::array()}})),
            "top-level 'graphics' has no effect when 'units' is given: move it to the unit that should carry it, as "
            "units[].graphics");
  EXPECT_EQ(json::parse(tools_.refused_text(kTool, args("G", {{"units", json::array({unit})}}))),
            invalid("units[0].pins[0].y", "missing or not a number; a drawn body writes pin coordinates exactly as "
                                          "supplied"));
  EXPECT_EQ(json::parse(tools_.refused_text(kTool, args("G", {{"pins", json::parse(R"([{"number":"1","name":"A","type":"input"}])")},
                                           {"graphics", json::array()}}))),
            invalid("pins[0].x", "missing or not a number; a drawn body writes pin coordinates exactly as supplied"));
  json bad = json::parse(R"([{"type":"circle","center":{"x":0,"y":0},"radius_mm":0,"stroke_width_mm":0,
      "fill":"none"}])");
  // The schema refuses a zero radius first; the handler says why on its own.
  CallToolResult radius = direct(args("G", {{"graphics", bad}}));
  EXPECT_TRUE(radius.is_error);
  EXPECT_EQ(*radius.first_text(), "graphics[0] (circle): 'radius_mm' must be greater than 0");
  EXPECT_TRUE(tools_.call(kTool, args("G", {{"graphics", bad}})).is_error);
  EXPECT_FALSE(fs::exists(lib_));
}

// ---- the library ----

TEST_F(CreateSymbol, LibraryRefusals) {
  lib_ = dir_ / "empty.kicad_sym";
  write_file(lib_, "");
  json empty = json::parse(tools_.refused_text(kTool, args("X")));
  EXPECT_EQ(empty["error"]["field"], "library_path");
  EXPECT_EQ(empty["error"]["reason"].get<std::string>().rfind("'" + lib_.string() +
                                                                  "' does not parse as a symbol library: ",
                                                              0),
            0u)
      << empty.dump();

  lib_ = dir_ / "sheet.kicad_sym";
  write_file(lib_, "(kicad_sch (version 20250114))\n");
  EXPECT_EQ(json::parse(tools_.refused_text(kTool, args("X"))),
            invalid("library_path", "'" + lib_.string() + "' is not a (kicad_symbol_lib \u2026) symbol library"));
  EXPECT_EQ(read_file(lib_), "(kicad_sch (version 20250114))\n");
}

TEST_F(CreateSymbol, DuplicatesAreTopLevelAndCaseSensitive) {
  lib_ = dir_ / "dup.kicad_sym";
  const std::string text =
      "(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol R\n\t\t(symbol \"R_0_1\"\n\t\t)\n\t)\n"
      "\t(symbol \"Q\"\n\t)\n)\n";
  write_file(lib_, text);
  for (const char* name : {"R", "Q"}) {
    EXPECT_EQ(json::parse(tools_.refused_text(kTool, args(name))),
              invalid("name", std::string("the library already holds a symbol named \"") + name +
                                  "\"; KiCad would keep only one of the two and drop the other when it saves"));
  }
  EXPECT_EQ(read_file(lib_), text);
  tools_.ok(kTool, args("R_0_1"));
  tools_.ok(kTool, args("r"));
  auto names = library_symbol_names(read_file(lib_));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Q", "R", "R_0_1", "r"}));
}

// KiCad loads no library with a symbol name its library ids cannot hold: the
// name goes in as KiCad's symbol editor writes it, and is found again so.
TEST_F(CreateSymbol, NamesAreWrittenAsKicadEscapesThem) {
  json answer = tools_.ok(kTool, args("A\"B:C"));
  EXPECT_EQ(answer["symbol"], "A{dblquote}B{colon}C");
  EXPECT_EQ(answer["warnings"][0], "the library holds the name as \"A{dblquote}B{colon}C\", as KiCad writes the "
                                   "characters its library ids cannot hold; KiCad shows it as \"A\\\"B:C\", and a "
                                   "lib_id names it as <library>:A{dblquote}B{colon}C");
  const std::string text = read_file(lib_);
  EXPECT_NE(text.find("(symbol \"A{dblquote}B{colon}C\""), std::string::npos) << text;
  EXPECT_NE(text.find("(symbol \"A{dblquote}B{colon}C_0_1\""), std::string::npos) << text;
  EXPECT_NE(text.find("(property \"Value\" \"A\\\"B:C\""), std::string::npos) << text;
  for (const char* again : {"A\"B:C", "A{dblquote}B{colon}C"}) {
    EXPECT_EQ(json::parse(tools_.refused_text(kTool, args(again))),
              invalid("name", "the library already holds a symbol named \"A{dblquote}B{colon}C\"; KiCad would keep "
                              "only one of the two and drop the other when it saves"))
        << again;
  }
  EXPECT_FALSE(tools_.ok(kTool, args("Plain")).contains("warnings"));
}

TEST_F(CreateSymbol, FileChangedBeforeTheWriteIsAConflict) {
  lib_ = dir_ / "busy.kicad_sym";
  write_file(lib_, "(kicad_symbol_lib\n\t(version 20241209)\n)\n");
  const std::string newer = "(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol \"Other\")\n)\n";
  set_footprint_edit_test_hooks({[&](const fs::path&) { write_file(lib_, newer); }, nullptr});
  json conflict = json::parse(tools_.refused_text(kTool, args("X")));
  EXPECT_EQ(conflict["error"]["kind"], "conflict");
  EXPECT_EQ(conflict["error"]["paths"], json::array({lib_.string()}));
  EXPECT_EQ(read_file(lib_), newer);

  // A new library whose file appeared meanwhile is not replaced either.
  lib_ = dir_ / "fresh.kicad_sym";
  json created = json::parse(tools_.refused_text(kTool, args("X")));
  EXPECT_EQ(created["error"]["kind"], "conflict");
  EXPECT_EQ(read_file(lib_), newer);
}

TEST_F(CreateSymbol, FailedReadBackIsUncertain) {
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("disk gone"); }});
  json r = json::parse(tools_.refused_text(kTool, args("X")));
  // The answer names the library as the caller wrote it.
  EXPECT_EQ(r["error"], (json{{"kind", "mutation_outcome_uncertain"},
                              {"operation", "create_symbol"},
                              {"path", lib_.string()},
                              {"reason", "the library could not be read back: disk gone"}}));
  EXPECT_EQ(r["message"], "create_symbol wrote '" + lib_.string() +
                              "', but could not confirm the result: the library could not be read back: disk gone. "
                              "The change may or may not be on disk; read the file before retrying.");
}

TEST_F(CreateSymbol, GeneratedLibrariesRoundTrip) {
  json nand = json::parse(R"([{"number":"1","name":"A","type":"input"},{"number":"2","name":"B","type":"input"},
      {"number":"3","name":"~{Y}","type":"output"},{"number":"14","name":"VCC","type":"power_in"},
      {"number":"7","name":"GND","type":"power_in"}])");
  tools_.ok(kTool, args("NAND", {{"glyph", "nand"}, {"pins", nand}}));
  tools_.ok(kTool, args("XOR", {{"glyph", "xor"}, {"pins", nand}}));
  json drawn = json::parse(R"([{"type":"arc","start":{"x":0,"y":1},"mid":{"x":1,"y":0},"end":{"x":0,"y":-1},
      "stroke_width_mm":0.254},{"type":"poly","points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}],
      "stroke_width_mm":0.1,"fill":"outline"}])");
  tools_.ok(kTool, args("DRAWN", {{"graphics", drawn}, {"pins", json::parse(R"([{"number":"1","name":"A","type":"input","x":-2,"y":0}])")}}));
  auto tree = tolvane::sexp::sexp_parse(read_file(lib_));
  ASSERT_TRUE(tree) << tree.error().message();
  auto names = library_symbol_names(read_file(lib_));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"DRAWN", "NAND", "XOR"}));

  CallToolResult deleted =
      tools_.call("delete_symbol", json{{"library_path", lib_.string()}, {"symbol_name", "NAND"}});
  ASSERT_FALSE(deleted.is_error) << *deleted.first_text();
  names = library_symbol_names(read_file(lib_));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"DRAWN", "XOR"}));
}
