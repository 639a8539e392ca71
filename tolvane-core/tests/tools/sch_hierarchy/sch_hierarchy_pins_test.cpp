// The edges of a sheet box (the 1e-6 mm placement rule, corners, the refusal
// texts) and validate_sheet_pins: pin rotations and positions, pin names
// against the child's hierarchical labels, and the files it cannot read.
#include <gtest/gtest.h>

#include "../../../src/tools/sch_hierarchy/hierarchy_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/sch_hierarchy_support.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::core::sch_hierarchy;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;
using h::kRoot;
using h::spec;

namespace {

// Position 50, 50 with width 80 and height 50: the vertical edges are at x = 50 and x = 130, the
// horizontal ones at y = 50 and y = 100.
const SheetBox kBox{50, 50, 80, 50};

// Gives nullopt for an accepted placement and the parsed JSON refusal otherwise, so
// EXPECT_FALSE(refusal(...)) reads as "accepted". The sheet name "Amp" shows up in the messages.
std::optional<json> refusal(std::string_view side, double x, double y) {
  auto r = check_sheet_pin_placement(kBox, "Amp", side, x, y);
  if (r) return std::nullopt;
  return json::parse(*tolvane::test::answer_of(r.error()).first_text());
}

TEST(SheetEdges, EachSideNamesItsEdgeAndAngle) {
  struct Case {
    const char* side;
    double angle;
    const char* fixed_axis;
    double fixed, free_min, free_max;
  };
  // Each row holds the edge's fixed coordinate and the range along it. For "right", x is fixed at
  // 50 + 80 = 130 and y runs from 50 to 100. y grows downwards, so "top" is the edge at y = 50.
  for (const Case& c : {Case{"right", 0, "x", 130, 50, 100}, Case{"top", 90, "y", 50, 50, 130},
                        Case{"left", 180, "x", 50, 50, 100}, Case{"bottom", 270, "y", 100, 50, 130}}) {
    auto edge = sheet_edge(kBox, c.side);
    ASSERT_TRUE(edge) << c.side;
    EXPECT_EQ(edge->fixed_axis, c.fixed_axis);
    EXPECT_EQ(edge->free_axis, std::string(c.fixed_axis) == "x" ? "y" : "x");
    EXPECT_EQ(edge->fixed, c.fixed);
    EXPECT_EQ(edge->free_min, c.free_min);
    EXPECT_EQ(edge->free_max, c.free_max);
    // The two conversions are checked as inverses of each other for the four sides.
    EXPECT_EQ(side_angle(c.side), c.angle);
    EXPECT_EQ(side_of_angle(c.angle), c.side);
  }
  // Side names are case-sensitive.
  EXPECT_FALSE(sheet_edge(kBox, "Right"));
  // An angle has to be exactly one of the four. 360 is not reduced to 0, -90 is not turned into
  // 270, and 90.5 is not rounded to 90.
  for (double angle : {360.0, -90.0, 90.5, 45.0}) EXPECT_FALSE(side_of_angle(angle)) << angle;
  // A pin stored without a rotation has no side, and none is assumed for it.
  EXPECT_FALSE(side_of_angle(std::nullopt));
  auto bad = side_angle("middle");
  ASSERT_FALSE(bad);
  EXPECT_EQ(json::parse(*tolvane::test::answer_of(bad.error()).first_text())["message"],
            "Argument 'side' is invalid: 'middle' is not a sheet edge \u2014 must be one of: right, left, top, bottom");
}

TEST(SheetEdges, APinWithinAMillionthOfAMillimetreIsOnTheEdge) {
  // Off by 0.0000005 mm, half the tolerance. The next line applies the same tolerance past the end
  // of the edge, at y = 100.
  EXPECT_FALSE(refusal("right", 130.0000005, 60));
  EXPECT_FALSE(refusal("right", 130, 100.0000005));
  // A corner belongs to both edges that meet there.
  EXPECT_FALSE(refusal("right", 130, 100));
  EXPECT_FALSE(refusal("bottom", 130, 100));

  // Off by 0.00001 mm, ten times the tolerance. The field named is the axis that is fixed on this
  // edge, with the value it should have.
  auto off = refusal("right", 130.00001, 60);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["error"]["field"], "x");
  EXPECT_EQ((*off)["message"],
            "Argument 'x' is invalid: x = 130.00001 is not on the 'right' edge of sheet 'Amp', which is x = 130. KiCad "
            "relocates a sheet pin whose position and side disagree, so the pin would not stay where this call puts "
            "it");
  // y = 50 is right for the top edge, so the fixed axis passes and the free one fails. The refusal
  // then names x and gives the range instead of a single coordinate.
  auto past = refusal("top", 130.00001, 50);
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)["error"]["field"], "x");
  EXPECT_EQ((*past)["error"]["reason"],
            "x = 130.00001 is past the end of the 'top' edge of sheet 'Amp', which runs from x = 50 to 130. KiCad clamps "
            "a sheet pin to the nearest corner rather than leaving it off the box, so the pin would not stay where "
            "this call puts it");
  // The start of the range is checked like its end: 49.99999 is 0.00001 mm before y = 50.
  auto before = refusal("left", 50, 49.99999);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["error"]["field"], "y");
  // The placement check lets an unknown side through without a refusal. Rejecting the name is the
  // work of side_angle, so a caller needs both.
  EXPECT_FALSE(refusal("sideways", 0, 0));
}

using Validation = h::ToolTest;

TEST_F(Validation, PinsOffTheirEdgeOrWithoutASideAreReported) {
  h::SheetSpec s = spec("Amp", "amp.kicad_sch", 1);
  // One pin per case. OK and NEAR pass. FLIP claims the left edge but stands at x = 130, NOROT has
  // no rotation, ODD stands on the left edge with an angle of 360, OFF misses x = 130 by 0.00001,
  // and CORNER is as far past y = 100. That makes five issues.
  s.pins = {{"OK", 130, 60, "0"}, {"FLIP", 130, 70, "180"}, {"NOROT", 130, 80, ""}, {"ODD", 50, 60, "360"},
            {"NEAR", 130.0000005, 90, "0"}, {"OFF", 130.00001, 90, "0"}, {"CORNER", 130, 100.00001, "0"}};
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(s)}));
  std::vector<std::string> labels;
  // The child gets a label for each pin name, so the name comparison adds no issue to the count.
  // labels.size() is read before the push, which puts the labels at y = 10, 20, 30 and so on.
  for (const h::Pin& pin : s.pins) labels.push_back(h::hierarchical_label(pin.name, 10, 10 + labels.size() * 10.0));
  write("amp.kicad_sch", h::schematic(h::uuid_of(9), labels));
  json result = tools_->ok("validate_sheet_pins", {{"schematic", root}});
  // ASSERT, because the checks below index into the list.
  ASSERT_EQ(result["issue_count"], 5) << result;
  const json& issues = result["issues"];
  EXPECT_EQ(issues[0]["pin"], "FLIP");
  EXPECT_EQ(issues[0]["kind"], "pin_position_mismatch");
  EXPECT_EQ(issues[0]["schematic"], root);
  EXPECT_EQ(issues[0]["sheet"], "Amp");
  EXPECT_EQ(issues[0]["file"], "amp.kicad_sch");
  // The expected edge follows from the stored rotation, not from where the pin stands: 180 means
  // left, so x = 50 is expected although the pin is at x = 130.
  EXPECT_EQ(issues[0]["expected_edge"], json::parse(R"({"axis":"x","coordinate":50,"side":"left","span_axis":"y",
                                                        "span_end":100,"span_start":50})"));
  EXPECT_EQ(issues[0]["stored_position"], json::parse(R"({"rotation":180,"x":130,"y":70})"));
  EXPECT_EQ(issues[0]["recovery"],
            "Choose the intended side and an on-edge position with edit_sheet_pin, then inspect the KiCad netlist "
            "before continuing; this validator does not repair pins");
  EXPECT_EQ(issues[1]["pin"], "NOROT");
  EXPECT_EQ(issues[1]["kind"], "invalid_pin_rotation");
  // Without a valid rotation there is no side to expect, so the edge is null and not a guess from
  // the position.
  EXPECT_TRUE(issues[1]["expected_edge"].is_null());
  EXPECT_TRUE(issues[1]["stored_position"]["rotation"].is_null());
  // ODD's position would fit the left edge, yet the rotation alone makes it an issue, and of the
  // rotation kind.
  EXPECT_EQ(issues[2]["pin"], "ODD");
  EXPECT_EQ(issues[2]["kind"], "invalid_pin_rotation");
  EXPECT_EQ(issues[3]["pin"], "OFF");
  EXPECT_EQ(issues[4]["pin"], "CORNER");
  EXPECT_EQ(issues[4]["kind"], "pin_position_mismatch");
}

TEST_F(Validation, PinNamesAndChildLabelsAreComparedByteForByte) {
  h::SheetSpec s = spec("Bus", "bus.kicad_sch", 1);
  // Two SCL pins are matched by the one SCL label, so neither is reported. "vcc" and "VCC" do not
  // match each other and turn up on both sides of the issue.
  s.pins = {{"SDA", 130, 60}, {"SCL", 130, 70}, {"SCL", 130, 80}, {"vcc", 130, 90}};
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(s)}));
  write("bus.kicad_sch",
        h::schematic(h::uuid_of(9), {h::hierarchical_label("SCL", 10, 10), h::hierarchical_label("INT", 10, 20),
                                     h::hierarchical_label("INT", 10, 30), h::hierarchical_label("VCC", 10, 40)}));
  json result = tools_->ok("validate_sheet_pins", {{"schematic", root}});
  ASSERT_EQ(result["issue_count"], 1) << result;
  const json& issue = result["issues"][0];
  // A name mismatch is one issue for the whole sheet with just four members: the sheet, the file
  // and the two lists. It has no "kind", unlike the pin position issues.
  EXPECT_EQ(issue.size(), 4u) << issue;
  EXPECT_EQ(issue["sheet"], "Bus");
  EXPECT_EQ(issue["file"], "bus.kicad_sch");
  // Read into sets, so the comparison depends neither on the order of the names nor on repeats.
  auto labels = issue["labels_without_pins"].get<std::set<std::string>>();
  auto pins = issue["pins_without_labels"].get<std::set<std::string>>();
  EXPECT_EQ(labels, (std::set<std::string>{"INT", "VCC"}));
  EXPECT_EQ(pins, (std::set<std::string>{"SDA", "vcc"}));
}

TEST_F(Validation, IssuesComeDepthFirstAndAMissingChildEndsItsSheet) {
  h::SheetSpec gone = spec("Gone", "gone.kicad_sch", 1);
  // Pin X claims the right edge but stands at 0, 0. Its position can be checked without the child
  // file, so this issue comes before the one about the missing file.
  gone.pins = {{"X", 0, 0, "0"}};
  h::SheetSpec sub = spec("Sub", "sub.kicad_sch", 2);
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(gone), h::sheet(sub)}));
  h::SheetSpec inner = spec("Inner", "sub.kicad_sch", 3);  // a cycle: still compared, not walked
  inner.pins = {{"LOOP", 130, 60}};
  write("sub.kicad_sch", h::schematic(h::uuid_of(9), {h::sheet(inner)}));
  json result = tools_->ok("validate_sheet_pins", {{"schematic", root}});
  const json& issues = result["issues"];
  // X's position, Gone's missing file and Inner's pin name make three. Walking into Inner would
  // read sub.kicad_sch again and report LOOP once more at each level.
  ASSERT_EQ(result["issue_count"], 3) << result;
  EXPECT_EQ(issues[0]["pin"], "X");
  EXPECT_EQ(issues[1], json::parse(R"({"error":"child file not found on disk","file":"gone.kicad_sch","sheet":"Gone"})"));
  // Sub's own pins match its child's (no) labels; inside it, Inner's pin has no label.
  EXPECT_EQ(issues[2]["sheet"], "Inner");
  EXPECT_EQ(issues[2]["pins_without_labels"], json::array({"LOOP"}));
  EXPECT_EQ(issues[2]["labels_without_pins"], json::array());
}

TEST_F(Validation, AFileThatCannotBeReadFailsTheWholeCheck) {
  // The outer list is never closed. A child that is present but unreadable fails the call, while a
  // child that is absent becomes an issue in the list.
  write("broken.kicad_sch", "(kicad_sch (version 20250114)\n");
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(spec("B", "broken.kicad_sch", 1))}));
  json answer = refused("validate_sheet_pins", {{"schematic", root}});
  EXPECT_EQ(answer["error"]["kind"], "handler_error") << answer;

  // The root in that state too: an empty list would call the design sound.
  answer = refused("validate_sheet_pins", {{"schematic", (dir_ / "broken.kicad_sch").string()}});
  EXPECT_EQ(answer["error"]["kind"], "handler_error") << answer;
  EXPECT_NE(answer["message"].get<std::string>().find("Parse error"), std::string::npos) << answer;

  // The counterpart to the broken root: one that can be read and has no sheets gives an empty list
  // and a count of 0.
  const std::string empty = write("empty.kicad_sch", h::schematic(kRoot, {}));
  EXPECT_EQ(tools_->ok("validate_sheet_pins", {{"schematic", empty}}), json::parse(R"({"issue_count":0,"issues":[]})"));
  const std::string missing = (dir_ / "nope.kicad_sch").string();
  CallToolResult r = tools_->call("validate_sheet_pins", {{"schematic", missing}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Schematic '" + missing + "' not found");
}

}  // namespace
