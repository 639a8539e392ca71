// The DSN document and its text: the worked demo board byte for byte, the
// numbers and names, locked wiring, and the read-back of every written text.
#include <gtest/gtest.h>

#include <cmath>

#include "../support/specctra_support.hpp"
#include "../support/test_support.hpp"
#include "tolvane_core/routing/dsn/dsn_writer.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {
namespace {

using namespace test;

// Checks how a KiCad board snapshot becomes Specctra DSN text. The board cases run one path: a
// small board is built as text, read_routing_model makes a model of it, build_dsn_document a
// document, and write_dsn_text the string that is searched for exact fragments. Other cases call
// the number, name and parsing helpers directly, or fill a DsnDocument by hand to reach refusals.
// Lengths go in as millimetres and come out as micrometres, with y negated.
const std::filesystem::path kFixtures = std::filesystem::path(TOLVANE_TEST_FIXTURES) / "specctra";

Result<std::string> dsn_of(const Result<RoutingModel>& model) {
  if (!model) return std::unexpected(model.error());
  auto doc = build_dsn_document(*model);
  if (!doc) return std::unexpected(doc.error());
  return write_dsn_text(std::move(*doc));
}

// Folds success and failure into one string, so a test compares a refusal the way it compares DSN
// text. The minimum width of 0 raises no class, so the widths in the text come from the rules
// alone.
std::string dsn_text_of(std::string_view snapshot,
                        std::map<std::string, NetRules, std::less<>> rules = rules_for({"GND", "VCC"}),
                        std::string board_path = "/work/demo.kicad_pcb") {
  auto model = read_routing_model(std::move(board_path), snapshot, std::move(rules), BoardMinTrackWidth{"p", 0});
  auto text = dsn_of(model);
  return text ? *text : "error: " + text.error().describe();
}

TEST(SpecctraDsn, DemoBoardByteForByte) {
  std::string expected = tolvane::test::read_text(kFixtures / "demo.dsn");
  // KiCad 10 names nets in every clause and keeps no net table: same DSN.
  for (const char* file : {"demo.kicad_pcb", "demo.kicad10.kicad_pcb"}) {
    std::string snapshot = tolvane::test::read_text(kFixtures / file);
    EXPECT_EQ(dsn_text_of(snapshot, rules_for({"GND", "VCC"}), "/home/me/demo/demo.kicad_pcb"), expected) << file;
  }
  std::string got = dsn_text_of(tolvane::test::read_text(kFixtures / "demo.kicad_pcb"));
  EXPECT_TRUE(got.ends_with(")\n") && !got.ends_with("\n\n"));

  // The text reads back as one (pcb ...) document with the parser section's
  // quoting character intact.
  auto tree = parse_normalized_dsn(got);
  ASSERT_TRUE(tree) << tree.error().describe();
  auto root = tree->root();
  EXPECT_TRUE(root.has_head("pcb"));
  auto parser = sexp::sexp_find_child(root, "parser");
  ASSERT_TRUE(parser);
  EXPECT_EQ(sexp::sexp_child_value(*parser, "string_quote"), std::string_view("\""));
}

// The expected texts are plain decimals without an exponent, however large or small the value:
// 1e21 is a 1 and 21 zeros. The sign of negative zero is kept.
TEST(SpecctraDsn, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{250, "250"}, {0.5, "0.5"}, {1270, "1270"}, {0.0000001, "0.0000001"}, {-0.0, "-0"},
               {-825, "-825"}, {3.061616997868383e-14, "0.00000000000003061616997868383"}, {1e21, "1000000000000000000000"}};
  for (const Case& c : cases) EXPECT_EQ(format_dsn_number(c.v), c.text);
  EXPECT_EQ(format_dsn_number32(10.0f), "10");
  // A float holds 24 significant bits, so 16777217 (2^24 + 1) is already rounded to 16777216
  // before the formatter sees it.
  EXPECT_EQ(format_dsn_number32(float(16777217)), "16777216");
  EXPECT_EQ(format_dsn_number32(float(250)), "250");
}

TEST(SpecctraDsn, NamesQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string_view name;
    bool quoted;
  } cases[] = {{"GND", false}, {"Net-(R1-Pad1)", true}, {"my net", true}, {"", true}, {"a\tb", false},
               {"\"", false}, {"+3V3", false}};
  // The empty name needs quotes or its token would vanish. A tab or a quote gives false: the
  // predicate tells only whether quotes are to be added, not whether the name can be written.
  for (const Case& c : cases) EXPECT_EQ(dsn_name_needs_quotes(c.name), c.quoted) << c.name;
  EXPECT_EQ(dsn_board_name("/home/me/my board.kicad_pcb"), "my board.kicad_pcb");
  // With no usable last path component the fixed name board.kicad_pcb stands in; the same happens
  // below for a name holding a quote, which quoting could not protect.
  EXPECT_EQ(dsn_board_name("/home/me/"), "board.kicad_pcb");
#ifndef _WIN32
  // Only a Linux path holds bytes that are not UTF-8 (a Windows one is UTF-16).
  EXPECT_EQ(dsn_board_name("/home/me/a\xff.kicad_pcb"), "board.kicad_pcb");
#endif
  EXPECT_EQ(dsn_board_name("/home/me/a\"b.kicad_pcb"), "board.kicad_pcb");

  std::string pads = smd_pad("1", "0 0", "(net \"Net-(R1-Pad1)\")") + smd_pad("2", "1 0", "(net \"Net-(R1-Pad1)\")");
  std::string text = dsn_text_of(outlined_board(footprint("R1", pads)), rules_for({"Net-(R1-Pad1)"}),
                                 "/work/my board.kicad_pcb");
  EXPECT_TRUE(text.starts_with("(pcb \"my board.kicad_pcb\"\n")) << text;
  EXPECT_NE(text.find("\n    (net \"Net-(R1-Pad1)\"\n      (pins R1-1 R1-2)\n    )\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    (class tolvane_class_0001 \"Net-(R1-Pad1)\"\n"), std::string::npos) << text;
}

TEST(SpecctraDsn, PadShapesAndRotatedPins) {
  // Pad 1 is turned by 90 degrees in its footprint. The turn is expected on the pin, so the
  // padstack shape still runs along x.
  std::string pads = smd_pad("1", "0 0 90", "(net 1 \"GND\")", "oval", "1.5 1") +
                     smd_pad("2", "2 0", "(net 1 \"GND\")", "oval", "1.5 1.5") +
                     smd_pad("3", "4 0", "(net 1 \"GND\")", "roundrect", "1 1", "(roundrect_rratio 0.5)");
  std::string text = dsn_text_of(outlined_board(footprint("U1", pads)));
  // A pin with a rotation takes three lines.
  EXPECT_NE(text.find("\n      (pin tolvane_pad_0002\n        (rotate 90) 1 0 0\n      )\n"), std::string::npos) << text;
  // An oval is a stroke as wide as its short side: 1.5 by 1 mm gives width 1000 and ends at plus
  // and minus (1500 - 1000) / 2 = 250. With equal sides the stroke has no length, hence the circle
  // for pad 2.
  EXPECT_NE(text.find("(path F.Cu 1000 -250 -0 250 0)"), std::string::npos) << text;
  EXPECT_NE(text.find("(circle F.Cu 1500)"), std::string::npos) << text;
  // A ratio of 0.5 on a 1 mm square makes the corner radius 500 um, so the four arcs meet in a
  // circle.
  auto poly = text.find("(polygon F.Cu 0 500 0 ");
  ASSERT_NE(poly, std::string::npos) << text;
  std::string line = text.substr(poly, text.find(')', poly) - poly);
  // The slice stops before the closing parenthesis. One space precedes the layer, one the width 0,
  // and two each of the 37 points, which makes 76.
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2 + 2 * 37);
  // 500 times the cosine of 90 degrees is not exactly zero in double arithmetic; the tiny
  // remainder is written out in full, not snapped to 0.
  EXPECT_NE(line.find(" 0.00000000000003061616997868383 500"), std::string::npos) << line;
}

// A footprint placed off the whole micrometre, and a pad half a micrometre
// off, are written to the nanometre, as KiCad's own export writes them
// (StickHub's D15 at 147.152792 mm), never rounded.
TEST(SpecctraDsn, PositionsAreWrittenToTheNanometre) {
  std::string pads = smd_pad("1", "-0.5425 -0.5", "(net 1 \"GND\")") + smd_pad("2", "0.5425 -0.5", "(net 2 \"VCC\")");
  std::string text = dsn_text_of(outlined_board(footprint("D15", pads, "147.152792 86.15")));
  EXPECT_NE(text.find("(place D15 147152.792 -86150 front 0)"), std::string::npos) << text;
  EXPECT_NE(text.find(" 1 -542.5 500)"), std::string::npos) << text;
  EXPECT_NE(text.find(" 2 542.5 500)"), std::string::npos) << text;
}

TEST(SpecctraDsn, LockedWiringIsFixed) {
  std::string part = footprint("R1", smd_pad("1", "0 0", "(net 1 \"GND\")") + smd_pad("2", "1 0", "(net 2 \"VCC\")"));
  std::string track = "\t(segment\n\t\t(start 1 2)\n\t\t(end 5.0004 2)\n\t\t(width 0.3)\n\t\t(locked yes)\n"
                      "\t\t(layer \"B.Cu\")\n\t\t(net 2)\n\t)\n";
  std::string via = "\t(via\n\t\t(at 3 4)\n\t\t(size 0.6)\n\t\t(drill 0.3)\n\t\t(layers \"F.Cu\" \"B.Cu\")\n"
                    "\t\t(locked yes)\n\t\t(net 1)\n\t)\n";
  std::string text = dsn_text_of(outlined_board(part + track + via));
  // The track's end keeps its 0.4 um: the wiring is where the board has it.
  EXPECT_NE(text.find("\n  (wiring\n    (wire\n      (path B.Cu 300 1000 -2000 5000.4 -2000)\n      (net VCC)\n"
                      "      (type fix)\n    )\n    (via tolvane_via_0001 3000 -4000\n      (net GND)\n"
                      "      (type fix)\n    )\n  )\n)\n"),
            std::string::npos)
      << text;

  std::string big_via = via;
  // Only the size is enlarged: the first 0.6 in the text is the size, and the drill stays 0.3. The
  // error gives size and drill of the board's via, then of the rule.
  big_via.replace(big_via.find("0.6"), 3, "0.8");
  EXPECT_EQ(dsn_text_of(outlined_board(part + big_via)),
            "error: locked via on net 'GND' is 800:300 um, but its effective via rule is 600:300 um");
  std::string stray = track;
  stray.replace(stray.find("(net 2)"), 7, "(net 5)");
  EXPECT_EQ(dsn_text_of(outlined_board(part + stray)), "error: locked track uses unknown routing net '5'");
}

TEST(SpecctraDsn, TwoClassesAndTheDefaultRule) {
  std::string part = footprint("R1", smd_pad("1", "0 0", "(net 1 \"GND\")") + smd_pad("2", "1 0", "(net 2 \"VCC\")"));
  auto rules = rules_for({"GND", "VCC"});
  // Unequal widths split the two nets into classes. VCC comes out as class 0001 with 200 um and
  // GND as 0002 with 250, so the numbering does not follow net names; the board-wide rule takes
  // the 200 too. Via padstacks also come in twos, though only the track widths were changed.
  rules["GND"].track_width_mm = 0.25;
  rules["VCC"].track_width_mm = 0.2;
  std::string text = dsn_text_of(outlined_board(part), rules);
  EXPECT_NE(text.find("\n    (via tolvane_via_0001 tolvane_via_0002)\n    (rule\n      (width 200)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("(class tolvane_class_0001 VCC\n      (circuit\n        (use_via tolvane_via_0001)\n      )\n"
                      "      (rule\n        (width 200)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(class tolvane_class_0002 GND\n"), std::string::npos) << text;
  // Every pad padstack comes before every via padstack.
  EXPECT_LT(text.find("(padstack tolvane_pad_0001"), text.find("(padstack tolvane_via_0001"));
}

TEST(SpecctraDsn, WriterRefusesWhatDoesNotReadBack) {
  EXPECT_EQ(build_dsn_document(RoutingModel{}).error().describe(), "routing model has no rule class");

  DsnDocument open_only;
  // The open list must be caught while serialising, before any text is parsed; the error counts
  // the one unclosed list.
  open_only.open("pcb");
  EXPECT_EQ(write_dsn_text(open_only).error().describe(), "serialize Specctra DSN: 1 list(s) were left open");

  // A name the model would have refused: its quote ends the token and the
  // rest reads as structure, which the read-back catches.
  DsnDocument injected;
  injected.open("pcb");
  injected.open("net");
  // Written out, this gives "a" (rule (width 1)) "b c". Its parentheses balance, so
  // well-formedness alone would not show that the structure has changed.
  injected.name("a\" (rule (width 1)) \"b c");
  injected.close();
  injected.close();
  auto r = write_dsn_text(injected);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().describe().starts_with("generated DSN failed parser round-trip: ")) << r.error().describe();

  DsnDocument other_root;
  other_root.open("session");
  other_root.close();
  EXPECT_EQ(write_dsn_text(other_root).error().describe(),
            "generated DSN failed parser round-trip: Specctra export root is not 'pcb'");
}

TEST(SpecctraDsn, NormalisationQuotesOnlyTheLoneQuote) {
  // Two uses of the quote in one text: the single one after string_quote has to be wrapped, while
  // the pair around a b must stay as delimiters, so the value comes back without them.
  auto tree = parse_normalized_dsn("(pcb x (parser (string_quote \")) (net \"a b\"))");
  ASSERT_TRUE(tree) << tree.error().describe();
  auto net = sexp::sexp_find_child(tree->root(), "net");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->element(1)->text(), "a b");
  auto bad = parse_normalized_dsn("(pcb (net \"a)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().describe().starts_with("parse normalized Specctra S-expression: ")) << bad.error().describe();
}

}  // namespace
}  // namespace tolvane::core::routing
