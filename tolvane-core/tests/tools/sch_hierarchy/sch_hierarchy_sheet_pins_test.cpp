// Sheet pins added, edited and deleted by hand, and imported from the child's
// hierarchical labels: placement on (and past) the edges of the box, the
// import's slots and its refusal as a whole, and every refusal leaving the
// parent byte for byte as it was.
#include <gtest/gtest.h>

#include "../../support/sch_hierarchy_support.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;
using h::kRoot;
using h::spec;

namespace {

// Holds a root with one sheet "A" and remembers its path and text. path_ and original_ belong to
// the latest write_design, so a test that needs other pins or another height calls it again before
// using them. The child file is not created until a test calls write_child.
class SheetPins : public h::ToolTest {
 protected:
  // The base class is set up first, since write_design goes through its write helper.
  void SetUp() override {
    h::ToolTest::SetUp();
    write_design({});
  }
  // Sheet "A" at (50, 50), 80 x `height`, pointing at child.kicad_sch.
  void write_design(std::vector<h::Pin> pins, double height = 50) {
    h::SheetSpec a = spec("A", "child.kicad_sch", 1);
    a.height = height;
    a.pins = std::move(pins);
    // Kept as the reference for refusals, which have to leave the parent exactly like this.
    original_ = h::schematic(kRoot, {h::sheet(a)});
    path_ = write("demo.kicad_sch", original_);
  }
  void write_child(const std::vector<std::string>& labels) {
    std::vector<std::string> items;
    double y = 10;
    // y is raised before use, so the labels stand at 12.54, 15.08 and so on in the order given. A
    // repeated name makes a repeated label.
    for (const std::string& label : labels) items.push_back(h::hierarchical_label(label, 20, y += 2.54));
    write("child.kicad_sch", h::schematic("5bee0000-0000-4000-8000-00000000cccc", items));
  }
  json args(json more) {
    json out{{"schematic", path_}, {"sheet_name", "A"}};
    // args({}) passes a null value, not an empty object, and update throws on null. For an object,
    // its members override the defaults above.
    if (more.is_object()) out.update(more);
    return out;
  }
  std::vector<schematic::SheetPin> stored_pins() {
    auto model = schematic::read_schematic_document(path_);
    EXPECT_TRUE(model) << model.error().message();
    // The pins keep their file order, so after an add the new pin is the last. The sheet is
    // fetched with at(0), which throws if the file holds none.
    return model ? model->sheets.at(0).pins : std::vector<schematic::SheetPin>{};
  }
  // For refusals that are a bare sentence; those with a JSON body go through refused instead.
  std::string refusal_text(const std::string& tool, json a) {
    core::CallToolResult r = tools_->call(tool, std::move(a));
    EXPECT_TRUE(r.is_error);
    return *r.first_text();
  }
  std::string original_;
  std::string path_;
};

TEST_F(SheetPins, AStatedSideKeepsThePinOnThatEdgeAndRefusesTheAxisThatMisses) {
  struct Case {
    const char* side;
    double x, y;
    const char* refused_field;  // nullptr: accepted
  };
  // The refused field is the axis that misses. For "top", y = 50.5 misses the edge's line at y =
  // 50, while x = 130.0001 runs past its end at x = 130.
  const Case cases[] = {
      {"right", 130, 60, nullptr}, {"right", 130, 100.0000005, nullptr},
      {"right", 129.99, 60, "x"},  {"right", 130, 100.0001, "y"},
      {"left", 50, 50, nullptr},   {"left", 50, 49.9999, "y"},
      {"top", 60, 50, nullptr},    {"top", 60, 50.5, "y"},
      {"top", 130.0001, 50, "x"},  {"bottom", 50, 100, nullptr},
      {"bottom", 49, 100, "x"},
  };
  int k = 0;
  for (const Case& c : cases) {
    // A new name per row keeps the refusal of a taken name from hiding the placement result.
    const std::string name = "P" + std::to_string(++k);
    // Read anew for each row, because the accepted rows before it have added pins to the file.
    const std::string before = read(path_);
    json a = args({{"pin_name", name}, {"pin_type", "input"}, {"x", c.x}, {"y", c.y}, {"side", c.side}});
    if (!c.refused_field) {
      json result = tools_->ok("add_sheet_pin", a);
      EXPECT_EQ(result["side"], c.side) << name;
      continue;
    }
    json e = refused("add_sheet_pin", a);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << name;
    EXPECT_EQ(e["error"]["field"], c.refused_field) << name;
    EXPECT_EQ(read(path_), before) << name;
  }
  // The corner of two edges is on both; past-the-end names the free axis in full.
  json e = refused("add_sheet_pin",
                   args({{"pin_name", "Q"}, {"pin_type", "input"}, {"x", 130}, {"y", 101}, {"side", "right"}}));
  EXPECT_EQ(e["message"],
            "Argument 'y' is invalid: y = 101 is past the end of the 'right' edge of sheet 'A', which runs from y = 50 "
            "to 100. KiCad clamps a sheet pin to the nearest corner rather than leaving it off the box, so the pin "
            "would not stay where this call puts it");
}

// Without a side, a pin on an edge of the box takes that edge (KiCad would
// otherwise move it there and merge what it meets); elsewhere it is "right".
TEST_F(SheetPins, WithoutASideAPinOnAnEdgeTakesThatEdge) {
  struct Case {
    double x, y;
    const char* side;
    double angle;
  };
  // The corner at 50, 50 lies on the left and top edges, and left wins. The point 90, 75 is inside
  // the box, on no edge, and falls back to right with angle 0.
  const Case cases[] = {{50, 60, "left", 180},  {130, 60, "right", 0},  {60, 50, "top", 90},
                        {60, 100, "bottom", 270}, {50, 50, "left", 180}, {90, 75, "right", 0}};
  int k = 0;
  for (const Case& c : cases) {
    const std::string name = "E" + std::to_string(++k);
    json result = tools_->ok("add_sheet_pin", args({{"pin_name", name}, {"pin_type", "input"}, {"x", c.x}, {"y", c.y}}));
    EXPECT_EQ(result["side"], c.side) << name;
    EXPECT_EQ(stored_pins().back().at.angle, c.angle) << name;
  }
}

// With no side given, x = 12.34567 is accepted although the box begins at x = 50. Four decimals
// are kept: x becomes 12.3457, and y = -0.00004 becomes 0.
TEST_F(SheetPins, WithoutASideThePinIsWrittenWhereItIsGivenRoundedToTheResolution) {
  json result =
      tools_->ok("add_sheet_pin", args({{"pin_name", "EN"}, {"pin_type", "output"}, {"x", 12.34567}, {"y", -0.00004}}));
  EXPECT_EQ(result,
            json::parse(R"({"added_pin":"EN","pin_type":"output","sheet":"A","side":"right","x":12.3457,"y":0.0,)"
                        R"("pins_off_wires":[],"pins_onto_wires":[],"nets_changed":[]})"));
  auto pins = stored_pins();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].shape, "output");
  EXPECT_EQ(pins[0].at.angle, 0.0);
  // A pin added by the tool is written without effects, unlike an edited pin, which keeps those it
  // had.
  EXPECT_FALSE(pins[0].effects.has_value());
  // -0.00004 rounds to negative zero, which compares equal to 0.0, so the sign has to be tested by
  // itself.
  EXPECT_FALSE(std::signbit(pins[0].at.y));
}

// A coordinate beyond KiCad's 32-bit nanometres is refused before it could be
// rounded to infinity (or written as zero).
TEST_F(SheetPins, ACoordinateThatDoesNotSurviveTheRoundingIsRefusedNotWrittenAsZero) {
  // Scaling 1e305 by 10000 to round to four decimals gives 1e309, more than a double can hold. The
  // add runs first and is refused, which leaves the name EN free for the edit's turn.
  for (const char* tool : {"add_sheet_pin", "edit_sheet_pin"}) {
    json a = args({{"pin_name", "EN"}, {"pin_type", "input"}, {"x", 130}, {"y", 1e305}});
    // An edit needs a pin to work on, so EN is added at a valid place before the file's text is
    // recorded. pin_type is dropped to leave the coordinates as the sole change.
    if (std::string(tool) == "edit_sheet_pin") {
      tools_->ok("add_sheet_pin", args({{"pin_name", "EN"}, {"pin_type", "input"}, {"x", 130}, {"y", 60}}));
      a.erase("pin_type");
    }
    const std::string before = read(path_);
    json e = refused(tool, a);
    // The limit is the largest signed 32-bit number, 2147483647, taken as nanometres and given in
    // millimetres.
    EXPECT_EQ(e["message"], "Argument 'y' is invalid: must be within \u00b12147.483647 mm, KiCad's coordinate range")
        << tool;
    EXPECT_EQ(read(path_), before) << tool;
  }
}

TEST_F(SheetPins, ARenameOntoAnotherPinsNameIsRefusedAsATakenName) {
  // Neither call states a side, and both fail on the name alone. The add puts its pin at 1, 1,
  // which is off the box but would be accepted.
  write_design({{"EN", 130, 55}, {"CLK", 130, 60}});
  const std::string taken = "Sheet 'A' already has a pin named 'CLK'";
  EXPECT_EQ(refusal_text("edit_sheet_pin", args({{"pin_name", "EN"}, {"new_name", "CLK"}})), taken);
  EXPECT_EQ(refusal_text("add_sheet_pin", args({{"pin_name", "CLK"}, {"pin_type", "input"}, {"x", 1}, {"y", 1}})),
            taken);
  EXPECT_EQ(read(path_), original_);

  // Its own name is no clash: counted as changed and written.
  json same = tools_->ok("edit_sheet_pin", args({{"pin_name", "EN"}, {"new_name", "EN"}}));
  EXPECT_EQ(same["changed_fields"], json::array({"name"}));
  // Names are compared with case, so "en" is a real change. The edit is made in place: the pin is
  // still the first of the two.
  json renamed = tools_->ok("edit_sheet_pin", args({{"pin_name", "EN"}, {"new_name", "en"}, {"pin_type", "output"}}));
  EXPECT_EQ(renamed["pin"]["name"], "en");
  EXPECT_EQ(renamed["pin"]["pin_type"], "output");
  auto pins = stored_pins();
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].name, "en");
  EXPECT_TRUE(pins[0].effects.has_value()) << "an edited pin keeps its effects";
}

TEST_F(SheetPins, EditingTheSideChecksTheMovedPositionAndAnUnchangedSideWritesNothing) {
  write_design({{"EN", 130, 55}});
  // A field can be requested without being changed. The pin is already on the right edge, so
  // changed_fields is empty and the file is left alone.
  json same = tools_->ok("edit_sheet_pin", args({{"pin_name", "EN"}, {"side", "right"}}));
  EXPECT_EQ(same["requested_fields"], json::array({"side"}));
  EXPECT_EQ(same["changed_fields"], json::array());
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(read(path_), original_);

  // With side alone, the pin's stored position is checked against the new edge: x = 130 is not the
  // left edge's x = 50, so x is named.
  json off = refused("edit_sheet_pin", args({{"pin_name", "EN"}, {"side", "left"}}));
  EXPECT_EQ(off["error"]["field"], "x");
  EXPECT_EQ(read(path_), original_);

  // Moving to another edge takes the position and the side in one call, since either alone would
  // disagree with the other. x and y are reported together as "position".
  json moved = tools_->ok("edit_sheet_pin", args({{"pin_name", "EN"}, {"x", 50}, {"y", 70}, {"side", "left"}}));
  EXPECT_EQ(moved["changed_fields"], json::array({"position", "side"}));
  EXPECT_EQ(moved["pin"], json::parse(R"({"name":"EN","pin_type":"input","side":"left","x":50,"y":70})"));

  // A position is a pair. x without y counts as no change at all, hence "x+y" in the text.
  EXPECT_EQ(refusal_text("edit_sheet_pin", args({{"pin_name", "EN"}, {"x", 1}})),
            "No fields to change \u2014 provide at least one of: new_name, pin_type, side, x+y");
}

TEST_F(SheetPins, DeletingRemovesEveryPinOfTheName) {
  // The two EN pins surround CLK, so removing both must not disturb the pin between them.
  write_design({{"EN", 130, 55}, {"CLK", 130, 60}, {"EN", 130, 65}});
  EXPECT_EQ(tools_->ok("delete_sheet_pin", args({{"pin_name", "EN"}})),
            json::parse(R"({"deleted_pin":"EN","sheet":"A","pins_off_wires":[],"pins_onto_wires":[],
                            "nets_changed":[]})"));
  auto pins = stored_pins();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].name, "CLK");
  // Deleting again is a refusal, not a silent success, once no pin of that name is left.
  EXPECT_EQ(refusal_text("delete_sheet_pin", args({{"pin_name", "EN"}})), "Pin 'EN' not found on sheet 'A'");
}

TEST_F(SheetPins, AnImportStacksNewPinsAtThePitchFromTheEdgeStart) {
  write_design({}, 20);
  // The second EN finds its name taken by the pin the same import has just made, so it lands in
  // skipped_existing although the sheet had no pins before.
  write_child({"EN", "CLK", "EN", "DATA"});
  json result = tools_->ok("import_sheet_pins", args({}));
  // The answer says where each pin stands, as the file holds it.
  EXPECT_EQ(result, json::parse(R"({"imported_pins":["EN","CLK","DATA"],"sheet":"A","side":"right",
                                    "pins":[{"name":"EN","pin_type":"input","x":130.0,"y":52.54},
                                            {"name":"CLK","pin_type":"input","x":130.0,"y":55.08},
                                            {"name":"DATA","pin_type":"input","x":130.0,"y":57.62}],
                                    "skipped_existing":["EN"],
                                    "pins_off_wires":[],"pins_onto_wires":[],"nets_changed":[]})"));
  auto pins = stored_pins();
  ASSERT_EQ(pins.size(), 3u);
  // The first slot is one pitch of 2.54 below the edge's start at y = 50, not on the corner: 50 +
  // 2.54 = 52.54, then 55.08 and 57.62. The values are compared exactly, so they must be stored
  // rounded.
  const double ys[] = {52.54, 55.08, 57.62};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pins[i].at.x, 130);
    EXPECT_EQ(pins[i].at.y, ys[i]);
    EXPECT_EQ(pins[i].at.angle, 0.0);
    EXPECT_EQ(pins[i].shape, "input");
  }
  // A second import finds every name taken and writes nothing.
  const std::string after = read(path_);
  json again = tools_->ok("import_sheet_pins", args({}));
  // With nothing imported no side was used, so the answer gives null instead of the default
  // "right".
  EXPECT_EQ(again["side"], nullptr);
  EXPECT_EQ(again["imported_pins"], json::array());
  EXPECT_EQ(again["pins"], json::array());
  EXPECT_EQ(again["nets_changed"], json::array());
  EXPECT_EQ(read(path_), after);
}

TEST_F(SheetPins, AnImportThatWouldPassTheCornerIsRefusedEntire) {
  // The left edge runs from y = 50 to 55. EN would fit at 52.54, but CLK at 55.08 would not. The
  // one that fits is not written either, so the import either happens whole or not at all.
  write_design({}, 5);
  write_child({"EN", "CLK"});
  EXPECT_EQ(refusal_text("import_sheet_pins", args({{"side", "left"}})),
            "The 'left' edge of sheet 'A' holds 1 sheet pins at 2.54 mm apart and is empty, so 'CLK' and everything "
            "after it would be placed past a corner. KiCad clamps such a pin back onto the box, piling the overflow "
            "on the corner instead of leaving it where it was written, so the import is refused entire and nothing "
            "was written. Enlarge the sheet with edit_sheet, or import onto more than one side.");
  EXPECT_EQ(read(path_), original_);
}

TEST_F(SheetPins, AnImportContinuesAfterTheFurthestPinAndNamesTheGapsItLeaves) {
  // Capacity 5; pins at slots 1 and 4, one on another side that blocks nothing.
  write_design({{"A1", 130, 52.54}, {"A4", 130, 60.16}, {"T", 60, 50, "90"}}, 12.7);
  write_child({"EN", "CLK"});
  EXPECT_EQ(refusal_text("import_sheet_pins", args({})),
            "The 'right' edge of sheet 'A' holds 5 sheet pins at 2.54 mm apart and is already filled through slot 4, "
            "so 'CLK' and everything after it would be placed past a corner. KiCad clamps such a pin back onto the "
            "box, piling the overflow on the corner instead of leaving it where it was written, so the import is "
            "refused entire and nothing was written. 2 slot(s) before it are empty, but an import continues after "
            "the furthest pin rather than filling gaps, so moving or deleting the outlying pin is the smaller fix "
            "here. Enlarge the sheet with edit_sheet, or import onto more than one side.");
  EXPECT_EQ(read(path_), original_);
  write_child({"EN"});
  // One pin still fits: slot 5 is 50 + 5 * 2.54 = 62.7, exactly the corner, which counts as on the
  // edge. It goes there and not into the gap at slot 2.
  tools_->ok("import_sheet_pins", args({}));
  EXPECT_EQ(stored_pins().back().at.y, 62.7);
}

TEST_F(SheetPins, KicadsLockOnTheParentRefusesWithNothingChanged) {
  // The lock file stands beside the parent and carries its full name between "~" and ".lck". The
  // parent is the file that both calls below would write.
  tolvane::test::write_text(dir_ / "~demo.kicad_sch.lck", "{}");
  write_child({"EN"});
  json e = refused("add_sheet_pin", args({{"pin_name", "EN"}, {"pin_type", "input"}, {"x", 130}, {"y", 60}}));
  EXPECT_EQ(e["error"]["kind"], "conflict");
  // The import would have a pin to add, so the conflict comes from the lock and not from having
  // nothing to do.
  json i = refused("import_sheet_pins", args({}));
  EXPECT_EQ(i["error"]["kind"], "conflict");
  EXPECT_EQ(read(path_), original_);
}

}  // namespace
