// The connection, text, layout and validation tools of sch_batch through the
// tool-call pipeline, on small sheets written as KiCad 9 writes them. A
// refused call leaves the file byte for byte as it was.
#include <gtest/gtest.h>

#include <cmath>

#include "../../support/library_support.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;
using tolvane::test::read_text;
using tolvane::test::write_text;

// Counts by restarting the search one character after each hit, so overlapping matches count too:
// "aa" is found twice in "aaa". No match gives 0.
std::size_t batch2_count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A test writes a sheet, calls a tool on it, then checks both the JSON reply and the file read
// back from disk. The fixture is built anew for each test, so no sheet carries over from one test
// to the next.
class BatchConnect : public ::testing::Test {
 protected:
  // The schematic path becomes a default argument, which is why most calls below leave it out.
  // Only the path is set here; the test has to write the sheet itself before it calls a tool.
  void SetUp() override { tools_.set_defaults({{"schematic", sheet_.string()}}); }
  // Replaces the whole file, so a second call within one test starts from a new sheet and drops
  // what earlier tool calls wrote.
  void sheet(const std::vector<std::string>& items) { write_text(sheet_, sch::sheet_text(items)); }
  // Parses the file afresh on each call, so it sees what reached the disk and not what the tool
  // reported. A parse failure is recorded as a test failure and gives an empty list, so the caller
  // can go on without touching a missing tree.
  std::vector<sexp::LabelItem> labels() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_labels(tree->root()) : std::vector<sexp::LabelItem>{};
  }
  // Works as labels() does, for wire segments. Tests that index the result also depend on the
  // order in which it lists them.
  std::vector<sexp::SegmentItem> wires() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_wires(tree->root()) : std::vector<sexp::SegmentItem>{};
  }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  // Built from dir_, so dir_ must stay declared above it: members are initialised in declaration
  // order.
  fs::path sheet_ = dir_.path() / "main.kicad_sch";
  tolvane::test::ToolCall tools_{{"sch_batch"}};
};

// R1 at (101.6, 50.8): pin 1 ends at (101.6, 46.99) facing up, pin 2 at (101.6, 54.61) facing down.
std::string batch2_r1() { return sch::placed("Device:R", "R1", "10k", {.x = 101.6, .y = 50.8}); }
// Test:P at (20, 20): its one pin ends at (20, 20) and faces left.
std::string batch2_p1() { return sch::placed("Test:P", "P1", "P", {.x = 20, .y = 20}); }

// ---- batch_connect_to_net ----

TEST_F(BatchConnect, LabelsOnThePinEndsInTheCompactFormAndRepeatsDeduplicated) {
  sheet({batch2_r1(), batch2_p1()});
  const std::string before = read_text(sheet_);
  // Five entries: two good pins, a repeat of the first, a part that isn't on the sheet and a pin
  // number R1 doesn't have.
  json r = tools_.ok("batch_connect_to_net", {{"net_name", "SIG"},
                                       {"pins",
                                        {{{"reference", "R1"}, {"pin_number", "1"}},
                                         {{"reference", "P1"}, {"pin_number", "1"}},
                                         {{"reference", "R1"}, {"pin_number", "1"}},
                                         {{"reference", "R9"}, {"pin_number", "1"}},
                                         {{"reference", "R1"}, {"pin_number", "7"}}}}});
  // The repeat is counted as added although it writes nothing: 3 entries here, but 2 labels in the
  // file below. The two bad entries go to errors instead.
  EXPECT_EQ(r["added_count"], 3);
  // With neither stub_length nor direction in the call, the reply leaves both keys out. The next
  // test passes a direction and gets both.
  EXPECT_FALSE(r.contains("stub_length"));
  EXPECT_FALSE(r["added"][0].contains("direction"));
  EXPECT_EQ(r["added"][0], (json{{"reference", "R1"}, {"pin", "1"}, {"x", 101.6}, {"y", 46.99}, {"rotation", 0.0}}));
  EXPECT_EQ(r["added"][1]["rotation"], 180.0) << "a pin facing left reads left";
  EXPECT_EQ(r["added"][2]["deduplicated"], true);
  // A part or pin that can't be found doesn't stop the others; each gives one message, in the
  // order of the pins argument.
  EXPECT_EQ(r["errors"], json::array({"Component 'R9' not found", "Pin '7' not found on 'R1' (unit 1)"}));
  auto ls = labels();
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an empty
  // one.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].text, "SIG");
  // Only label items came in; everything else is as it was.
  const std::string after = read_text(sheet_);
  // The opening parenthesis is part of the needle, so a global_label item with the same text would
  // not be counted.
  EXPECT_EQ(batch2_count_of(after, "(label \"SIG\""), 2u);
  EXPECT_EQ(after.size() > before.size(), true);
  // Both sides are cut at the offset R1's symbol had in the old text. Labels inserted right at
  // that point therefore don't show up as a difference, while a change to anything ahead of it
  // does.
  EXPECT_EQ(after.substr(0, before.find("\t(symbol\n\t\t(lib_id \"Device:R\")")),
            before.substr(0, before.find("\t(symbol\n\t\t(lib_id \"Device:R\")")));
}

TEST_F(BatchConnect, AnExplicitDirectionGivesTheFullFormAndANearLabelCountsAsPresent) {
  // The label sits 0.005 mm off the pin end (101.6, 46.99) on both axes, and it is a global label
  // while the call asks for the default kind. Neither keeps it from counting as the label already
  // there.
  sheet({batch2_r1(), sch::global_label("SIG", 101.605, 46.985)});
  json r = tools_.ok("batch_connect_to_net",
              {{"net", "SIG"}, {"direction", "left"}, {"pins", {{{"reference", "R1"}, {"pin_number", "1"}}}}});
  // Giving a direction is enough to get the full form; the stub length is then reported as 0.
  EXPECT_EQ(r["stub_length"], 0.0);
  EXPECT_EQ(r["label_type"], "net_label");
  EXPECT_EQ(r["added"][0]["direction"], "left");
  EXPECT_EQ(r["added"][0]["deduplicated"], true);
  EXPECT_EQ(labels().size(), 1u) << "nothing written";
}

TEST_F(BatchConnect, StubsInTheModelAndAutoTurnsSquareWhenBlocked) {
  // A wire end of another net at the end of R1 pin 1's upward stub.
  sheet({batch2_r1(), sch::wire(101.6, 44.45, 90, 44.45), sch::label("OTHER", 90, 44.45)});
  // Y grows downward, so a 2.54 stub up from pin 1 ends at 46.99 - 2.54 = 44.45, exactly where the
  // OTHER wire ends. That would join two nets, so the call has to choose another side.
  json r = tools_.ok("batch_connect_to_net", {{"net_name", "SIG"},
                                       {"stub_length", 2.54},
                                       {"pins", {{{"reference", "R1"}, {"pin_number", "1"}}}}});
  ASSERT_EQ(r["added"].size(), 1u) << r.dump();
  EXPECT_EQ(r["added"][0]["direction"], "right");
  // The stub runs square to the pin instead: 101.6 + 2.54 = 104.14, with y unchanged.
  EXPECT_EQ(r["added"][0]["wire"], (json{{"x1", 101.6}, {"y1", 46.99}, {"x2", 104.14}, {"y2", 46.99}}));
  auto ws = wires();
  // The OTHER wire that was already there plus the new stub; likewise the two labels are OTHER and
  // SIG.
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(labels().size(), 2u);

  // Every candidate blocked: three reasons for the pin, in candidate order, and nothing written.
  sheet({batch2_r1(), sch::wire(101.6, 44.45, 90, 44.45), sch::label("OTHER", 90, 44.45), sch::label("A", 104.14, 46.99),
         sch::label("B", 99.06, 46.99), batch2_p1()});
  const std::string before = read_text(sheet_);
  // Label A blocks the right stub at 104.14 and label B the left one at 101.6 - 2.54 = 99.06,
  // while up is blocked as before. The missing part Q1 would alone be a mere error entry, but a
  // blocked pin refuses the whole call.
  json e = tools_.refused("batch_connect_to_net", {{"net_name", "SIG"},
                                            {"stub_length", 2.54},
                                            {"pins",
                                             {{{"reference", "R1"}, {"pin_number", "1"}},
                                              {{"reference", "Q1"}, {"pin_number", "1"}}}}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  // Up, right and left give one reason each; down, back past the part, is not tried. Q1 adds no
  // reason.
  ASSERT_EQ(e["error"]["reasons"].size(), 3u) << e.dump();
  EXPECT_TRUE(e["error"]["reasons"][0].get<std::string>().starts_with("a stub up from R1.1 to (101.6, 44.45) would also join"));
  EXPECT_TRUE(e["message"].get<std::string>().ends_with(
      "Nothing was written. Try a longer or shorter stub_length, another direction, or move the part."));
  EXPECT_EQ(read_text(sheet_), before);
}

TEST_F(BatchConnect, GlobalLabelsAreWrittenThroughTheModel) {
  sheet({batch2_r1()});
  json r = tools_.ok("batch_connect_to_net", {{"net_name", "VBUS"},
                                       {"label_type", "global_label"},
                                       {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}}}});
  EXPECT_EQ(r["label_type"], "global_label");
  auto ls = labels();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].kind, sexp::LabelKind::global);
  // The call names no shape, so input is what a global label gets by default.
  EXPECT_NE(read_text(sheet_).find("(shape input)"), std::string::npos);
}

TEST_F(BatchConnect, TheNetNameAndPinsArgumentsAreTheBodysToRefuse) {
  sheet({batch2_r1()});
  // net_name and net are two spellings of one argument. With neither given, the refusal names
  // net_name.
  json e = tools_.refused("batch_connect_to_net", {{"pins", json::array()}});
  EXPECT_EQ(e["error"]["field"], "net_name");
  // When the two spellings disagree, the refusal names net, the second spelling.
  e = tools_.refused("batch_connect_to_net", {{"net_name", "A"}, {"net", "B"}, {"pins", json::array()}});
  EXPECT_EQ(e["error"]["field"], "net");
  // Equal values are accepted, and an empty pin list is a call with nothing to do, not an error:
  // it succeeds with empty lists and a count of 0.
  json r = tools_.ok("batch_connect_to_net", {{"net_name", "A"}, {"net", "A"}, {"pins", json::array()}});
  EXPECT_EQ(r, (json{{"net", "A"}, {"added", json::array()}, {"added_count", 0}, {"errors", json::array()}}));
}

// ---- batch_connect_pins ----

TEST_F(BatchConnect, PairsAreWiredCornerFirstAndLaterPairsSeeEarlierWires) {
  sheet({batch2_r1(), sch::placed("Device:R", "R2", "1k", {.x = 127, .y = 76.2}), batch2_p1()});
  // The second pair names two missing parts. Only the first of them, Q1, is reported, and the good
  // pair is still wired.
  json r = tools_.ok("batch_connect_pins", {{"connections",
                                      {{{"ref1", "R1"}, {"pin1", "2"}, {"ref2", "R2"}, {"pin2", "1"}},
                                       {{"ref1", "Q1"}, {"pin1", "1"}, {"ref2", "Q2"}, {"pin2", "1"}}}}});
  // connected_count counts pairs, not segments: the one pair here is drawn as two wires.
  EXPECT_EQ(r, (json{{"connected_count", 1}, {"errors", json::array({"Component 'Q1' not found"})}}));
  auto ws = wires();
  ASSERT_EQ(ws.size(), 2u);
  // From R1.2 (101.6, 54.61) across to the corner (127, 54.61), then down to R2.1 (127, 72.39).
  EXPECT_DOUBLE_EQ(ws[0].x2, 127);
  EXPECT_DOUBLE_EQ(ws[0].y2, 54.61);
  // R2 stands at y 76.2 and its pin 1 ends 3.81 above that, at 72.39.
  EXPECT_DOUBLE_EQ(ws[1].y2, 72.39);

}

// Unlike a missing part, which only costs its own pair, a pair that would join another net refuses
// the call, including pairs planned before it.
TEST_F(BatchConnect, ALaterPairRunningIntoAnEarlierPairsWireRefusesTheWholeCall) {
  // R5.1 (139.7, 54.61) left to the corner (114.3, 54.61), then down to R6.1
  // (114.3, 66.04): clear on the sheet as read, but it runs through the
  // corner (127, 54.61) of the R1.2-R2.1 wire and turns inside that wire.
  sheet({batch2_r1(), sch::placed("Device:R", "R2", "1k", {.x = 127, .y = 76.2}),
         sch::placed("Device:R", "R5", "1k", {.x = 143.51, .y = 54.61, .angle = 90}),
         sch::placed("Device:R", "R6", "1k", {.x = 114.3, .y = 69.85})});
  const std::string before = read_text(sheet_);
  const json first{{"ref1", "R1"}, {"pin1", "2"}, {"ref2", "R2"}, {"pin2", "1"}};
  const json second{{"ref1", "R5"}, {"pin1", "1"}, {"ref2", "R6"}, {"pin2", "1"}};
  // The order matters: the second pair is checked against the sheet plus the wires planned for the
  // first, none of which are in the file yet.
  json e = tools_.refused("batch_connect_pins", {{"connections", {first, second}}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  ASSERT_EQ(e["error"]["reasons"].size(), 1u) << e.dump();
  EXPECT_TRUE(e["error"]["reasons"][0].get<std::string>().starts_with(
      "R5.1 to R6.1 would also join a wire end at (127, 54.61)"))
      << e.dump();
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("batch_connect_pins refused: R5.1 to R6.1"));
  EXPECT_EQ(read_text(sheet_), before);
  // Run alone on the same unchanged file, the second pair goes through. That shows the clash came
  // from the first pair's wires and not from anything on the sheet.
  json r = tools_.ok("batch_connect_pins", {{"connections", {second}}});
  EXPECT_EQ(r["connected_count"], 1);
  EXPECT_EQ(wires().size(), 2u);
}

TEST_F(BatchConnect, APairWithBothPinsMissingReportsTheFirst) {
  sheet({batch2_r1()});
  // Uses call() and reads the result by hand, because here the error flag is set while the body
  // keeps the usual shape of count and errors. With no pair connected the call counts as failed;
  // one good pair, as in the test further up, is enough for success.
  CallToolResult r = tools_.call(
      "batch_connect_pins", json{{"schematic", sheet_.string()},
                                 {"connections", {{{"ref1", "X1"}, {"pin1", "1"}, {"ref2", "X2"}, {"pin2", "1"}}}}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(json::parse(*r.first_text()), (json{{"connected_count", 0}, {"errors", json::array({"Component 'X1' not found"})}}));
}

// ---- connect_passthrough ----

TEST_F(BatchConnect, APassThroughStubPointsAwayFromThePinItStartsOn) {
  sheet({batch2_p1()});
  // The x value is rounded to four decimals, 20.00004 to 20.0, which puts the root on P1's pin
  // end. That pin faces left, so with no direction given the stub goes left, to 20 - 2.54 = 17.46.
  json r = tools_.ok("connect_passthrough", {{"net_name", "THRU"}, {"x", 20.00004}, {"y", 20}});
  EXPECT_EQ(r["direction"], "left");
  EXPECT_EQ(r["label_rotation"], 180.0);
  EXPECT_EQ(r["stub_root"], (json{{"x", 20.0}, {"y", 20.0}}));
  EXPECT_EQ(r["label_position"], (json{{"x", 17.46}, {"y", 20.0}}));
  // No pin ends at (10, 20), and the given direction decides: up means a smaller y, 20 - 2.54 =
  // 17.46.
  r = tools_.ok("connect_passthrough", {{"net_name", "THRU"}, {"x", 10}, {"y", 20}, {"direction", "up"}});
  EXPECT_EQ(r["label_position"], (json{{"x", 10.0}, {"y", 17.46}}));
  EXPECT_EQ(r["label_rotation"], 0.0);
  // With neither a pin at the point nor a direction in the call, the stub goes right.
  r = tools_.ok("connect_passthrough", {{"net_name", "THRU"}, {"x", -0.00001}, {"y", 5}});
  EXPECT_EQ(r["direction"], "right");
  // Compared as printed text because -0.0 equals 0.0 as a number. Rounding -0.00001 could leave a
  // negative zero, which would print as "-0.0".
  EXPECT_EQ(r["stub_root"]["x"].dump(), "0.0");
  // The sheet isn't rewritten between the three calls, so their wires and labels add up, one of
  // each per call.
  EXPECT_EQ(wires().size(), 3u);
  EXPECT_EQ(labels().size(), 3u);
}

// ---- add_schematic_text ----

TEST_F(BatchConnect, TextItemsAreComposedEscapedAndJustified) {
  sheet({batch2_r1()});
  // The text holds a quote, a backslash, a tab and a CR LF pair, each of which needs its own
  // treatment in the file.
  json r = tools_.ok("add_schematic_text", {{"text", "a\"b\\c\td\r\ne"}, {"x", 10.123456}, {"y", -0.00001}});
  EXPECT_EQ(r["font"], "(font (size 1.27 1.27))");
  EXPECT_EQ(r["justify"], "left bottom");
  EXPECT_EQ(r["x"], 10.1235);
  EXPECT_EQ(r["y"].dump(), "0.0");
  // The reply returns the text as it was given. The file, checked below, holds it escaped, with CR
  // LF turned into a single \n.
  EXPECT_EQ(r["added"], "a\"b\\c\td\r\ne");
  const std::string text = read_text(sheet_);
  // On lines of its own before the first symbol, laid out as the sheet is.
  const std::string item = "\n\t(text \"a\\\"b\\\\c\\td\\ne\"\n\t\t(at 10.1235 0 0)\n\t\t(effects\n\t\t\t(font\n"
                           "\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n\t\t\t(justify left bottom)\n\t\t)\n\t\t(uuid \"" +
                           r["uuid"].get<std::string>() + "\")\n\t)\n\t(symbol";
  EXPECT_NE(text.find(item), std::string::npos) << text;

  // Sets each font option at once and gives justify in mixed case and reverse order. The file must
  // still read (justify left bottom), horizontal token first.
  r = tools_.ok("add_schematic_text", {{"text", "t"}, {"x", 0}, {"y", 0}, {"size", 2}, {"thickness", 0.254}, {"bold", true},
                                {"italic", true}, {"color", {255, 0, 0, 0.5}}, {"justify", "Bottom LEFT"}});
  EXPECT_EQ(r["font"], "(font (size 2 2) (thickness 0.254) (bold yes) (italic yes) (color 255 0 0 0.5))");
  EXPECT_NE(read_text(sheet_).find("(color 255 0 0 0.5)\n\t\t\t)\n\t\t\t(justify left bottom)\n\t\t)"),
            std::string::npos);

  // Each refusal names the argument it is about.
  struct Case {
    // Merged over a set of valid arguments, so each case has just one thing wrong with it.
    json extra;
    std::string field;
    std::string problem;
  };
  // The bad token is quoted as the caller typed it, as in 'TOP'. The message for thickness 251 is
  // taken from the shared value range, so this case follows that limit if its wording changes,
  // while 0 has a message of its own.
  const std::vector<Case> refusals = {
      {{{"justify", "left right"}}, "justify",
       "names 'left' and 'right' on the same axis - use at most one horizontal (left, right) and one vertical "
       "(top, bottom) token"},
      {{{"justify", "top TOP"}}, "justify",
       "names 'top' and 'TOP' on the same axis - use at most one horizontal (left, right) and one vertical "
       "(top, bottom) token"},
      {{{"justify", "middle"}}, "justify", "has an unknown token 'middle' - use left, right, top, bottom, or center"},
      {{{"justify", "center top"}}, "justify",
       "has an unknown token 'center' - use left, right, top, bottom, or center"},
      {{{"thickness", 0}}, "thickness", "must be a positive number, got 0"},
      {{{"thickness", 251}}, "thickness", sexp::value_range(sexp::ValueKind::thickness).refusal},
      {{{"color", {256, 0, 0}}}, "color", "channels are whole numbers from 0 to 255, got 256"},
      {{{"color", {1.5, 0, 0}}}, "color", "channels are whole numbers from 0 to 255, got 1.5"},
      {{{"color", {-1, 0, 0}}}, "color", "channels are whole numbers from 0 to 255, got -1"},
      {{{"color", {0, 0, 0, 2}}}, "color", "alpha runs from 0 to 1, got 2"},
  };
  const std::string before = read_text(sheet_);
  for (const Case& c : refusals) {
    json args{{"text", "t"}, {"x", 0}, {"y", 0}};
    // update() adds the keys of the case to the three valid ones and would overwrite a key present
    // in both.
    args.update(c.extra);
    const json refused = tools_.refused("add_schematic_text", args);
    EXPECT_EQ(refused["message"], "Argument '" + c.field + "' is invalid: " + c.problem) << c.extra.dump();
    EXPECT_EQ(refused["error"]["field"], c.field) << c.extra.dump();
  }
  // One comparison after the loop covers all the cases, since a write by any of them would still
  // be in the file.
  EXPECT_EQ(read_text(sheet_), before);
  // Center is valid only on its own: "center top" is refused above. Spaces and case don't matter,
  // and the reply gives the argument back untouched.
  r = tools_.ok("add_schematic_text", {{"text", "t"}, {"x", 0}, {"y", 0}, {"justify", " CENTER "}});
  EXPECT_EQ(r["justify"], " CENTER ");
  // Centred text is written with no justify item at all: effects closes right after font.
  EXPECT_NE(read_text(sheet_).find("(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n\t\t)"),
            std::string::npos);
}

// ---- get_schematic_layout ----

TEST_F(BatchConnect, LayoutBoxesFollowRotationAndMirrorAndAnEmptySheetIsZeros) {
  sheet({});
  json r = tools_.ok("get_schematic_layout", json::object());
  // Compared as a string so that the form of the numbers counts too: an empty sheet gives 0, not
  // 0.0, which a JSON comparison would treat as equal.
  EXPECT_EQ(r["bounding_box"].dump(), R"({"height":0,"width":0,"x_max":0,"x_min":0,"y_max":0,"y_min":0})");
  EXPECT_EQ(r["component_count"], 0);
  EXPECT_EQ(r["wire_count"], 0);

  // Device:R's library box: its rectangle (-1.016, -2.54)-(1.016, 2.54) and
  // pins reaching y = +-3.81.
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 100, .y = 50}),
         sch::placed("Device:R", "R2", "1k", {.x = 100, .y = 50, .angle = 90}),
         sch::placed("Lost:Part", "X1", "x", {.x = 10, .y = 200}), sch::wire(0, 0, 5, 0), sch::label("N", 1, 2)});
  r = tools_.ok("get_schematic_layout", {{"include_labels", false}});
  // R1 is upright, so its box is the library box moved to (100, 50): 100 - 1.016 = 98.984 across
  // and 50 - 3.81 = 46.19 to the upper pin end.
  EXPECT_EQ(r["components"][0]["bounds"],
            (json{{"x_min", 98.984}, {"y_min", 46.19}, {"x_max", 101.016}, {"y_max", 53.81}, {"width", 2.032},
                  {"height", 7.62}}));
  // Turned by 90 degrees, the long side lies along x: 100 - 3.81 = 96.19, and 50 + 1.016 = 51.016
  // in y.
  EXPECT_EQ(r["components"][1]["bounds"]["x_min"], 96.19);
  EXPECT_EQ(r["components"][1]["bounds"]["y_max"], 51.016);
  // Lost:Part gives no box to work from, so its bounds are null and the part is listed by
  // reference instead of failing the call.
  EXPECT_EQ(r["components"][2]["bounds"], nullptr);
  EXPECT_EQ(r["bounds_unresolved"], json::array({"X1"}));
  EXPECT_EQ(r["bounds_resolved"], 2);
  // X1 still counts by its position (10, 200), which sets both of these edges. The wire from x 0
  // to 5 and the label at x 1 don't widen the box, or x_min would be lower.
  EXPECT_EQ(r["bounding_box"]["x_min"], 10.0);
  EXPECT_EQ(r["bounding_box"]["y_max"], 200.0);
  EXPECT_EQ(r["wires"][0]["x2"], 5.0);
  // Turning labels off removes the list and its count from the reply, rather than leaving them
  // empty.
  EXPECT_FALSE(r.contains("labels"));
  EXPECT_FALSE(r.contains("label_count"));
}

// ---- validation ----

TEST_F(BatchConnect, WireEndsFloatUnlessSomethingTouchesThem) {
  sheet({sch::wire(0, 0, 10, 0),      // ends: (0, 0) floating, (10, 0) on the diagonal's middle: floating
         sch::wire(5, -5, 15, 5),     // diagonal: both ends floating
         sch::wire(20, 0, 20, 10),    // (20, 0) on the next wire's middle: connected
         sch::wire(15, 0, 25, 0),     // (15, 0), (25, 0) floating
         sch::wire(40, 40, 40, 40)});  // zero length: its ends meet
  json r = tools_.ok("validate_wire_connections", json::object());
  EXPECT_EQ(r["valid"], false);
  std::vector<std::pair<double, double>> ends;
  for (const json& e : r["floating_endpoints"]) ends.emplace_back(e["x"].get<double>(), e["y"].get<double>());
  // The order is part of the check: wire by wire as on the sheet, start before end. Of the ten
  // ends seven float; (20, 0) and both ends of the zero-length wire don't.
  EXPECT_EQ(ends, (std::vector<std::pair<double, double>>{{0, 0}, {10, 0}, {5, -5}, {15, 5}, {20, 10}, {15, 0}, {25, 0}}));
  // Zero is refused as well as negative values, so the tolerance has to be above 0.
  for (double t : {0.0, -1.0}) {
    json e = tools_.refused("validate_wire_connections", {{"tolerance", t}});
    EXPECT_EQ(e["error"]["field"], "tolerance");
  }
}

TEST_F(BatchConnect, PinsWithNothingOnThemAreReportedUnlessExempt) {
  // The no-connect mark sits on R1's pin 2 and exempts it. That leaves R1's pin 1 and the pin of
  // the GND symbol as the two open ones.
  sheet({batch2_r1(), sch::placed("power:GND", "#PWR01", "GND", {.x = 50, .y = 50}), sch::no_connect(101.6, 54.61)});
  json r = tools_.ok("validate_component_connections", json::object());
  ASSERT_EQ(r["unconnected_count"], 2) << r.dump();
  EXPECT_EQ(r["unconnected_pins"][0],
            (json{{"reference", "R1"}, {"value", "10k"}, {"pin", "1"}, {"pin_name", "~"}, {"pin_type", "passive"},
                  {"x", 101.6}, {"y", 46.99}}));
  EXPECT_EQ(r["unconnected_pins"][1]["pin_type"], "power_in");
  // Drops the GND symbol's power_in pin and keeps R1's passive one.
  r = tools_.ok("validate_component_connections", {{"ignore_power_pins", true}});
  EXPECT_EQ(r["unconnected_count"], 1);
  // Limits the check to R1, which also leaves one pin, this time because the GND symbol isn't
  // looked at.
  r = tools_.ok("validate_component_connections", {{"references", {"R1"}}});
  EXPECT_EQ(r["unconnected_count"], 1);
  // A reference that names no part is no part without open pins.
  json refused = tools_.refused("validate_component_connections", {{"references", {"R9"}}});
  EXPECT_EQ(refused["error"]["field"], "references");
  EXPECT_EQ(refused["message"], "Argument 'references' is invalid: 'R9' names no part on this sheet; nothing was checked");
}

// KiCad joins only points equal in its 0.1 um unit: a wire end 5 um off a
// pin end is on nothing, and both validators say so; on the pin end it is
// connected.
TEST_F(BatchConnect, AWireEndFiveMicrometresOffAPinIsNotOnIt) {
  // Coordinates are in millimetres, so 0.005 is 5 um, or 50 of KiCad's units. The same offset on
  // each axis still counts as present when batch_connect_to_net looks for an existing label, so
  // the two checks must not be taken for one another.
  for (const double gap : {0.005, 0.0}) {
    sheet({batch2_r1(), sch::wire(90, 46.99, 101.6 - gap, 46.99)});
    // This local hides the fixture's wires() inside the loop, so that helper can't be called here.
    json wires = tools_.ok("validate_wire_connections", json::object());
    json pins = tools_.ok("validate_component_connections", json::object());
    std::vector<std::string> open_pins;
    for (const json& p : pins["unconnected_pins"]) open_pins.push_back(p["pin"].get<std::string>());
    // The far end at (90, 46.99) floats in both runs. The near end joins it only when it stops
    // short at 101.595.
    EXPECT_EQ(wires["floating_count"], gap > 0 ? 2 : 1) << gap << " " << wires.dump();
    // Pin 2 has nothing on it in either run, so it stays in both lists; only pin 1 depends on the
    // gap.
    const std::vector<std::string> expected = gap > 0 ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{"2"};
    EXPECT_EQ(open_pins, expected) << gap;
  }
}

}  // namespace
}  // namespace tolvane::core::test
