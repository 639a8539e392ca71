// The small operations of the library module and its symbol-text readers.
#include <gtest/gtest.h>

#include "../support/library_support.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"

using namespace library_test;
using namespace tolvane::core;
using tolvane::core::json;
namespace sexp = tolvane::sexp;

namespace {

// Folds a parse failure into a single "<error> ..." item, so a failed comparison prints the
// message and an emptiness check cannot pass on text that failed to parse.
std::vector<std::string> names_of(std::string_view text) {
  auto names = library_symbol_names(text);
  return names ? *names : std::vector<std::string>{"<error> " + names.error().message()};
}

// Needs a result that carries a text item, because first_text() is dereferenced. A result not
// marked as an error is recorded as a test failure but still parsed.
json error_json(const tolvane::core::CallToolResult& r) {
  EXPECT_TRUE(r.is_error);
  return json::parse(*r.first_text());
}

// The answer a refusal gives.
json error_json(const tolvane::Error& failure) {
  // refusal_of gives null for an error that carries no refusal. ADD_FAILURE is used because
  // gtest's fatal assertions only work in functions returning void, and this one must return a
  // value.
  const tolvane::core::Refusal* refusal = tolvane::core::refusal_of(failure);
  if (refusal == nullptr) {
    ADD_FAILURE() << "not a refusal: " << failure.message();
    return json();
  }
  return error_json(tolvane::core::refusal_answer(*refusal));
}

}  // namespace

TEST(LibrarySymbolNames, TopLevelNamesSortedByBytesEachOnce) {
  EXPECT_EQ(names_of(cli_test::read_file(library_fixtures() / "Device.kicad_sym")),
            (std::vector<std::string>{"C", "R"}))
      << "the unit symbols R_0_1 and R_1_1 are not listed";
  // A quoted and a bare name are read alike, and the repeated "R" is listed once.
  EXPECT_EQ(names_of("(kicad_symbol_lib (symbol \"R\") (symbol Q) (symbol \"R\"))"),
            (std::vector<std::string>{"Q", "R"}));
  // Byte order puts "B" (0x42) before "a" (0x61). A symbol with no second element, or with a list
  // in its place, adds no name and is no error.
  EXPECT_EQ(names_of("(kicad_symbol_lib (symbol \"a\") (symbol \"B\") (symbol) (symbol (x)))"),
            (std::vector<std::string>{"B", "a"}));
  EXPECT_TRUE(names_of("(kicad_symbol_lib (version 20241209))").empty());
  // Both lists are left unclosed. Only the start of the message is compared, so the parser's
  // wording after the offset is free to change.
  auto broken = library_symbol_names("(kicad_symbol_lib (symbol \"R\"");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to parse .kicad_sym library: Parse error at offset 0: "))
      << broken.error().message();
}

TEST(SymbolTextErrors, Texts) {
  tolvane::Error parse("Parse error at offset 0: bad");
  EXPECT_EQ(symbol_not_in_library_error("R").message(), "Symbol 'R' not found in library");
  // The two parse errors differ only in the quoted nickname; both append the wrapped error's
  // message unchanged.
  EXPECT_EQ(named_library_parse_error("Device", parse).message(),
            "failed to parse .kicad_sym library 'Device': Parse error at offset 0: bad");
  EXPECT_EQ(library_parse_error(parse).message(), "failed to parse .kicad_sym library: Parse error at offset 0: bad");
}

TEST(CollectPinNodes, EveryPinBeneathTheNodeDepthFirst) {
  // Covers a pin within a pin, a quoted "pin" head, a pin under a list that is not a symbol, a pin
  // with nothing after its head, and an empty list, which must be passed over.
  auto tree = sexp::sexp_parse(
      "(pin outer (symbol \"A_1_1\" (pin passive (number \"1\")) (\"pin\" quoted (pin inner))) (x (pin deep)) (pin) ())");
  ASSERT_TRUE(tree);
  std::vector<sexp::SexpNode> pins;
  collect_pin_nodes(tree->root(), pins);
  std::vector<std::string> seen;
  // A bare (pin) has no element 1, so it is shown as "<empty>" instead of being dereferenced.
  for (auto p : pins) seen.emplace_back(p.element(1) ? p.element(1)->text() : "<empty>");
  EXPECT_EQ(seen, (std::vector<std::string>{"passive", "quoted", "inner", "deep", "<empty>"}))
      << "the root, although a pin, is not tested";
}

TEST(TwoRowPinLayout, DistinctNumbersAlternateBetweenTheRows) {
  // pins[0] never gets a number, yet it is expected in the place of "1": the test relies on that
  // being the default number of a SymbolPin.
  std::vector<SymbolPin> pins(3);
  pins[0].name = "A";
  pins[1].number = "2";
  pins[2].number = "3";
  pins[2].x = 9;
  pins[2].style = "clock";
  auto placed = two_row_pin_layout(pins, {"1", "2", "3"}, 2, 1);
  struct Place {
    double x, y, angle;
  };
  // The arguments 2 and 1 fit the places in the top and bottom rows. Numbers 1 and 3 take the top
  // row, 2.54 apart and centred on 0, so x is -1.27 and 1.27; number 2 is alone in the bottom row
  // at x 0.
  const std::vector<Place> expected{{-1.27, 7.62, 270}, {0, -7.62, 90}, {1.27, 7.62, 270}};
  ASSERT_EQ(placed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The coordinates are optionals, and an empty one never equals a number, so a pin left without
    // a place fails here.
    EXPECT_EQ(placed[i].x, expected[i].x) << i;
    EXPECT_EQ(placed[i].y, expected[i].y) << i;
    EXPECT_EQ(placed[i].angle, expected[i].angle) << i;
    EXPECT_EQ(placed[i].length, 2.54) << i;
  }
  EXPECT_EQ(placed[0].name, "A") << "other members stay as they were";
  EXPECT_EQ(placed[2].style, "clock");

  // Pins sharing a number share a place; a number not laid out stays put.
  std::vector<SymbolPin> twins(4);
  // twins[0] and twins[2] keep the default number and so form the pair that shares a place.
  twins[1].number = "2";
  twins[3].number = "9";
  auto shared = two_row_pin_layout(twins, {"1", "2"}, 1, 1);
  EXPECT_EQ(shared[0].x, shared[2].x);
  EXPECT_EQ(shared[0].y, shared[2].y);
  // The equalities above would also hold for two empty coordinates; this one proves that a place
  // was given. With one place in each row, both rows sit at x 0.
  EXPECT_EQ(shared[0].x, 0.0);
  EXPECT_EQ(shared[1].y, -7.62);
  EXPECT_EQ(shared[1].x, 0.0);
  // "9" is not among the numbers laid out, so the coordinate that was never set stays empty.
  EXPECT_FALSE(shared[3].x);
}

TEST(ReindentLine, TwoSpacesBecomeOneUnit) {
  struct Case {
    const char* line;
    const char* unit;
    const char* expected;
  };
  // Only leading spaces are converted, two at a time. Three spaces give one unit and the odd one
  // is dropped, while a line that starts with a tab has no leading spaces and stays as it is.
  for (const Case& c : std::vector<Case>{{"   (pin x)", "\t", "\t(pin x)"},
                                         {"    (at 0 0)", "\t", "\t\t(at 0 0)"},
                                         {"      )", "  ", "      )"},
                                         {"    ", "\t", "\t\t"},
                                         {"\t  x", "\t", "\t  x"},
                                         {"x  y", "\t", "x  y"},
                                         {"", "\t", ""}})
    EXPECT_EQ(reindent_line(c.line, c.unit), c.expected) << '"' << c.line << '"';
}

TEST(GlyphNames, ExactNamesRoundTrip) {
  // The order here must match the Glyph enumerators, because the loop casts each index to a Glyph
  // and back.
  const std::vector<std::string> names{"rectangle", "opamp", "buffer", "inverter", "schmitt", "schmitt_inverter",
                                       "and",       "nand",  "or",     "nor",      "xor",     "xnor"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(parse_glyph_name(names[i])), i);
    EXPECT_EQ(glyph_name(static_cast<Glyph>(i)), names[i]);
  }
  for (const char* other : {"OpAmp", "Rectangle", "", "nand "}) EXPECT_EQ(parse_glyph_name(other), Glyph::None) << other;
  // The twelve names take values 0 to 11, so None comes directly after the last. A glyph added
  // before None needs its name in the list above and a new number here.
  EXPECT_EQ(static_cast<int>(Glyph::None), 12);
  EXPECT_EQ(glyph_name(Glyph::None), "");
}

TEST(CheckDrawnPinCoordinates, FirstMissingCoordinateIsNamed) {
  auto pin_at = [](std::optional<double> x, std::optional<double> y) {
    SymbolPin pin;
    pin.x = x;
    pin.y = y;
    return pin;
  };
  EXPECT_TRUE(check_drawn_pin_coordinates({}, "pins"));
  EXPECT_TRUE(check_drawn_pin_coordinates(std::vector{pin_at(1, 2.5)}, "pins"));
  // The second pin lacks y and the third lacks x. Only the earlier pin is reported, with the field
  // path built from the given prefix, the pin's index and the coordinate.
  auto bad = check_drawn_pin_coordinates(std::vector{pin_at(1, 2), pin_at(1, std::nullopt), pin_at(std::nullopt, 1)},
                                         "units[1].pins");
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_json(bad.error())["error"]["field"], "units[1].pins[1].y");
  EXPECT_EQ(error_json(bad.error())["message"],
            "Argument 'units[1].pins[1].y' is invalid: missing or not a number; a drawn body writes pin coordinates "
            "exactly as supplied");
  // A default pin has neither coordinate, which shows that x is checked before y.
  auto x_first = check_drawn_pin_coordinates(std::vector{SymbolPin{}}, "pins");
  ASSERT_FALSE(x_first);
  EXPECT_EQ(error_json(x_first.error())["error"]["field"], "pins[0].x");
}

TEST(NamesContaining, LowerCasedNamesContainingTheQuery) {
  std::vector<std::string> names{"R", "R_Small", "LM358", "Résistance"};
  // The empty query is contained in every name, so the whole list comes back in its given order
  // and spelling.
  EXPECT_EQ(names_containing(names, ""), names);
  EXPECT_EQ(names_containing(names, "r_s"), (std::vector<std::string>{"R_Small"}));
  EXPECT_EQ(names_containing(names, "ré"), (std::vector<std::string>{"Résistance"}));
  EXPECT_TRUE(names_containing(names, "R").empty()) << "the query is taken as already lower-cased";
}

TEST(SymbolPinSummaries, PinItemsAsWritten) {
  // The second pin has an x that is not a number and the third has no y. In both, the pair falls
  // back to 0, so the valid 1 and 3 are dropped too. A list where a name or type is expected reads
  // as empty.
  auto tree = sexp::sexp_parse(
      "(symbol (pin power_in line (at 1.5 -2.54 90) (name \"VCC\") (number \"8\"))"
      " (pin (at x 1)) (pin passive (name (x)) (at 3)))");
  ASSERT_TRUE(tree);
  std::vector<sexp::SexpNode> pins;
  collect_pin_nodes(tree->root(), pins);
  std::vector<std::string> seen;
  for (const auto& pin : symbol_pin_summaries(pins))
    seen.push_back(pin.name + "|" + pin.number + "|" + pin.type + "|" + sexp::fixed_decimals(pin.x, 2) + "|" +
                   sexp::fixed_decimals(pin.y, 2));
  EXPECT_EQ(seen, (std::vector<std::string>{"VCC|8|power_in|1.50|-2.54", "|||0.00|0.00", "||passive|0.00|0.00"}));
}

TEST(FindNodeNamed, WalkResumesAfterTheNodeFound) {
  auto tree = sexp::sexp_parse("(lib (symbol (x) R) (symbol) (symbol \"R\") x (property R) (symbol R))");
  ASSERT_TRUE(tree);
  std::vector<sexp::SexpNode> nodes(tree->root().begin(), tree->root().end());
  // The cursor is advanced by each call, so repeating the same call gives the next match.
  std::size_t cursor = 0;
  // Skips (symbol (x) R), whose second element is a list, and the bare (symbol).
  auto first = find_node_named(nodes, "R", cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source_text(), "(symbol \"R\")");
  // The head of a node is not tested: a property with "R" as its second element matches as a
  // symbol does.
  auto second = find_node_named(nodes, "R", cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source_text(), "(property R)");
  auto third = find_node_named(nodes, "R", cursor);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->source_text(), "(symbol R)");
  EXPECT_FALSE(find_node_named(nodes, "R", cursor));
}

TEST(LibraryOps, PathsAndVariables) {
  // One candidate per root, in the order of the roots. They are expected although the test creates
  // none of these folders, so the list says nothing about what exists.
  EXPECT_EQ(footprint_file_candidates({"/a", "/b"}, "Resistor_SMD", "R.kicad_mod"),
            (std::vector<fs::path>{"/a/Resistor_SMD.pretty/R.kicad_mod", "/b/Resistor_SMD.pretty/R.kicad_mod"}));
  EXPECT_TRUE(footprint_file_candidates({}, "L", "F.kicad_mod").empty());
  // A variable is "${" or "$(" anywhere in the text; a lone dollar sign, $HOME without brackets,
  // or braces without a dollar sign do not count.
  for (const char* yes : {"${KIPRJMOD}/x", "a$(HOME)"}) EXPECT_TRUE(has_path_variable(yes)) << yes;
  for (const char* no : {"$HOME/x", "/libs/x.pretty", "{x}", "$"}) EXPECT_FALSE(has_path_variable(no)) << no;
}
