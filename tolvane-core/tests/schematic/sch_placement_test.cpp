// Placing a library symbol on a loaded sheet, the instance-record check that
// comes first, and the read-back proof of the saved file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "../support/board_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/sch_placement_support.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

using namespace placement_test;
using schematic::InstanceContext;
using schematic::Schematic;
using schematic::SchematicSymbol;

// Used in two ways: property_at fills it with absolute sheet coordinates, while the table of the
// rotation test holds offsets from the symbol. A value-initialised one is all zeros.
struct At {
  double x, y, angle;
};

// Gives the first property of that name, or null. The pointer goes into the symbol's own list, so
// it must not be kept across a change to that list or to the model's list of symbols.
const schematic::SymbolProperty* property(const SchematicSymbol& s, std::string_view name) {
  for (const auto& p : s.properties)
    if (p.name == name) return &p;
  return nullptr;
}

// Reads the "at" list of the property, whose child 0 is the keyword itself and whose children 1 to
// 3 are x, y and angle. A missing property or position records a test failure and returns zeros,
// so the calling test goes on and reports its other checks too.
At property_at(const SchematicSymbol& s, std::string_view name) {
  const auto* p = property(s, name);
  EXPECT_NE(p, nullptr) << name;
  if (!p) return {};
  for (const auto& c : p->children)
    if (c.is_list_named("at"))
      return {*schematic::parse_number(c.children[1].text), *schematic::parse_number(c.children[2].text),
              *schematic::parse_number(c.children[3].text)};
  ADD_FAILURE() << name << " has no position";
  return {};
}

// The presence of a "hide" list directly under the property is what counts; its value is not read.
// A missing property also reads as not hidden, so an expected false does not by itself show that
// the field exists.
bool property_hidden(const SchematicSymbol& s, std::string_view name) {
  const auto* p = property(s, name);
  if (!p) return false;
  for (const auto& c : p->children)
    if (c.is_list_named("hide")) return true;
  return false;
}

// A sheet that is its own root and is used once: the path of the use and the list of paths both
// hold "/" plus the root uuid. The instance records expected in the tests below are built from the
// same string.
InstanceContext standalone_context() { return InstanceContext{"main", std::string("/") + kRootUuid, {std::string("/") + kRootUuid}, false}; }

// Sets the library symbol, the point and the rotation. Reference, value, unit, mirror and the rest
// keep the defaults of the type, and tests that need them set them on the returned copy.
SymbolPlacementSpec spec(std::string lib_id, double x, double y, double rotation = 0) {
  SymbolPlacementSpec s;
  s.lib_id = std::move(lib_id);
  s.x = x;
  s.y = y;
  s.rotation = rotation;
  return s;
}

// The step is 1.27. The point 10 is 7.87 steps from zero and goes to 8 steps, 10.16. The point
// 0.635 is exactly half a step and goes outwards to 1.27, and -0.635 mirrors it to -1.27.
TEST(Placement, SnapsToTheGridAwayFromZeroWithoutNegativeZero) {
  struct Case {
    double in, out;
  };
  for (Case c : {Case{10, 10.16}, Case{-0.5, 0}, Case{0.635, 1.27}, Case{-0.635, -1.27}, Case{25.4, 25.4}}) {
    EXPECT_EQ(snap_to_grid(c.in), c.out) << c.in;
    // Negative zero compares equal to zero, so the check above would let it pass. The sign bit is
    // looked at separately, because such a value prints as "-0".
    EXPECT_FALSE(std::signbit(snap_to_grid(c.in)) && c.out == 0) << c.in;
  }
  EXPECT_EQ(round4(-0.00001), 0);
  EXPECT_FALSE(std::signbit(round4(-0.00001)));
}

// A part on the grid goes where the point asked snaps, half a step away from
// zero wherever it stood; a part off the grid keeps its own offset from it.
TEST(Placement, MovesLandOnTheGridThePartStandsOn) {
  struct Case {
    double requested, current, out;
  };
  // For a part at 102.235, half a step off the grid, the request 110 is 7.765 away, about 6.11
  // steps; six steps give 102.235 + 7.62 = 109.855. From 50, the request 10 is about 31.496 steps
  // back; 31 steps give 50 - 39.37 = 10.63. For 0.635 the answer is 1.27 from both 0 and 2.54,
  // though rounding the distance from 2.54, which is -1.5 steps, away from zero would give 0.
  for (Case c : {Case{0.635, 0, 1.27}, Case{0.635, 2.54, 1.27}, Case{-0.635, 0, -1.27}, Case{-0.635, -2.54, -1.27},
                 Case{1.905, 2.54, 2.54}, Case{1.905, 0, 2.54}, Case{-0.3, 5.08, 0}, Case{10, 0, 10.16},
                 Case{10, 20.32, 10.16}, Case{102.235, 102.235, 102.235}, Case{110, 102.235, 109.855},
                 Case{102.3, 102.235, 102.235}, Case{10, 50, 10.63}, Case{50.8, 50.8, 50.8}}) {
    EXPECT_EQ(snap_keeping_grid_offset(c.requested, c.current), c.out) << c.requested << " from " << c.current;
    EXPECT_FALSE(std::signbit(snap_keeping_grid_offset(c.requested, c.current)) && c.out == 0) << c.requested;
  }
}

// Library y points up and sheet y points down, so a Reference at (0, 3.81) in the library stands
// at (0, -3.81) on an unturned symbol. The cases give the offsets after the rotation and the
// mirror were applied.
TEST(Placement, FieldsTurnWithRotationAndMirror) {
  Workspace w;
  struct Case {
    double rotation;
    std::optional<std::string> mirror;
    At reference;  // offsets from the snapped position
    At value;
  };
  // The library gives Reference and Value no position: (0, 3.81) and (0, -3.81).
  const std::vector<Case> cases = {
      {0, std::nullopt, {0, -3.81, 0}, {0, 3.81, 0}},
      {90, std::nullopt, {-3.81, 0, 0}, {3.81, 0, 0}},
      {0, "x", {0, 3.81, 0}, {0, -3.81, 0}},
      {90, "y", {3.81, 0, 0}, {-3.81, 0, 0}},
  };
  // The last case fixes the order of the two operations. Rotation by 90 takes the Reference from
  // (0, -3.81) to (-3.81, 0), and the mirror "y" then flips it to (3.81, 0). Mirroring first would
  // change nothing at x = 0, and the rotation would leave the field on the wrong side, at (-3.81,
  // 0).
  for (const Case& c : cases) {
    Schematic model = w.load();
    auto s = spec("Lib:R", 100, 50, c.rotation);
    s.mirror = c.mirror;
    auto placed = build_symbol_from_library("add_schematic_component", model, standalone_context(), s, w.resolver());
    ASSERT_TRUE(placed);
    const SchematicSymbol& symbol = model.symbols.back();
    // The request (100, 50) is off the grid: 100 is 78.74 steps and goes to 79, which is 100.33,
    // and 50 is 39.37 steps and goes to 39, which is 49.53. Field offsets are measured from these
    // values and not from the request.
    EXPECT_EQ(symbol.at.x, 100.33);
    EXPECT_EQ(symbol.at.y, 49.53);
    At r = property_at(symbol, "Reference"), v = property_at(symbol, "Value");
    // Subtracting the position brings in floating point error, so the offsets are compared within
    // a small tolerance.
    EXPECT_NEAR(r.x - 100.33, c.reference.x, 1e-9) << c.rotation;
    EXPECT_NEAR(r.y - 49.53, c.reference.y, 1e-9) << c.rotation;
    EXPECT_NEAR(v.x - 100.33, c.value.x, 1e-9) << c.rotation;
    EXPECT_NEAR(v.y - 49.53, c.value.y, 1e-9) << c.rotation;
    // The text angle stays 0 even where the symbol is turned by 90; the field's position moves,
    // its angle does not.
    EXPECT_EQ(r.angle, 0);
  }

  // Library angles are reduced into [0, 180) and do not follow the rotation.
  Schematic model = w.load();
  // The rotation of 270 would show if it leaked into the angles. Added and reduced the same way,
  // 90 + 270 = 360 would give 0 for the Reference, and 0 + 270 would give 90 for the Value, the
  // two expected results swapped.
  ASSERT_TRUE(build_symbol_from_library("op", model, standalone_context(), spec("Lib:Angled", 0, 0, 270), w.resolver()));
  EXPECT_EQ(property_at(model.symbols.back(), "Reference").angle, 90);
  EXPECT_EQ(property_at(model.symbols.back(), "Value").angle, 0);
}

TEST(Placement, DefaultsFieldsOrderAndInstanceRecords) {
  Workspace w;
  Schematic model = w.load();
  auto placed = build_symbol_from_library("op", model, standalone_context(), spec("Lib:R", 10, 20), w.resolver());
  ASSERT_TRUE(placed);
  // No reference was asked for, so the part starts unannotated, with a question mark after its
  // letter.
  EXPECT_EQ(placed->reference, "R?");
  EXPECT_EQ(placed->value, "R");  // the library Value is empty: the symbol name
  EXPECT_EQ(placed->footprint, "Resistor_SMD:R_0402");
  const SchematicSymbol& s = model.symbols.back();
  EXPECT_EQ(s.uuid, placed->uuid);
  std::vector<std::string> names;
  for (const auto& p : s.properties) names.push_back(p.name);
  // The five standard fields come first, in this order, and the library's extra field MPN follows
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"Reference", "Value", "Footprint", "Datasheet", "Description", "MPN"}));
  EXPECT_FALSE(property_hidden(s, "Reference"));
  EXPECT_TRUE(property_hidden(s, "Footprint"));
  EXPECT_TRUE(property_hidden(s, "MPN"));
  At mpn = property_at(s, "MPN");
  // The extra field keeps its place relative to the symbol. The origin snaps from (10, 20) to
  // (10.16, 20.32), and the field stands 2.54 to the right and 1.27 above, at (12.70, 19.05).
  EXPECT_NEAR(mpn.x, 10.16 + 2.54, 1e-9);
  EXPECT_NEAR(mpn.y, 20.32 - 1.27, 1e-9);
  EXPECT_EQ(mpn.angle, 90);
  // A sheet with one use gives one record. It must carry the project, path, reference and unit
  // together, as the read-back and the metadata check below work from these records.
  auto records = schematic::symbol_instances(s);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].project, "main");
  EXPECT_EQ(records[0].path, std::string("/") + kRootUuid);
  EXPECT_EQ(records[0].reference, "R?");
  EXPECT_EQ(records[0].unit, 1u);

  // An empty given value is kept empty.
  auto empty = spec("Lib:R", 0, 0);
  // An empty string is a value that was given, unlike a value left out, which falls back to the
  // symbol's name as in the first part of this test.
  empty.value = "";
  auto second = build_symbol_from_library("op", model, standalone_context(), empty, w.resolver());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, "");
}

TEST(Placement, ReferenceConflictsAllowOnlyOtherUnitsOfOneSymbol) {
  Workspace w;
  Schematic model = w.load();
  // Every call works on the same model, so each successful placement is part of the starting state
  // of the next one and the order of the calls matters. The point 25.4 is 20 whole steps, so the
  // refusal can quote the coordinates unchanged.
  auto place = [&](std::string lib_id, std::string reference, std::uint32_t unit) {
    auto s = spec(std::move(lib_id), 25.4, 25.4);
    s.reference = std::move(reference);
    s.unit = unit;
    return build_symbol_from_library("add_schematic_component", model, standalone_context(), s, w.resolver());
  };
  ASSERT_TRUE(place("Lib:R", "R1", 1));
  auto taken = place("Lib:R", "R1", 1);
  ASSERT_FALSE(taken);
  // The refusal says who holds the reference, as a machine-readable reason, and the message
  // repeats this with the consequence and the two ways out.
  json e = error_json(taken.error());
  EXPECT_EQ(e["error"], (json{{"kind", "plan_blocked"},
                              {"operation", "add_schematic_component"},
                              {"reasons", {"Lib:R 'R' unit 1 at (25.4, 25.4) already holds 'R1'"}}}));
  EXPECT_EQ(e["message"],
            "Not written: Lib:R 'R' unit 1 at (25.4, 25.4) already holds 'R1' on this sheet. KiCad would merge the "
            "parts into one and drop one from the netlist. Give reference a designator no other part holds, or 'R?' "
            "and number it with annotate_schematic.");
  EXPECT_FALSE(place("Lib:Dual", "R1", 2)) << "another library symbol never shares a reference";

  ASSERT_TRUE(place("Lib:Dual", "U1", 1));
  EXPECT_TRUE(place("Lib:Dual", "U1", 2)) << "another unit of the same symbol may share U1";
  // Unit 2 of U1 was placed by the line above, so the same unit a second time is a conflict
  // although the library symbol matches.
  EXPECT_FALSE(place("Lib:Dual", "U1", 2));
  // Unannotated references never conflict.
  EXPECT_TRUE(place("Lib:R", "R?", 1));
  EXPECT_TRUE(place("Lib:R", "R?", 1));

  // A reference held only under another sheet instance path is free here.
  InstanceContext elsewhere{"main", "/other", {"/other"}, false};
  // R1 was recorded earlier under the root path alone, so a sheet used at "/other" does not see
  // it.
  auto s = spec("Lib:R", 0, 0);
  s.reference = "R1";
  EXPECT_TRUE(build_symbol_from_library("op", model, elsewhere, s, w.resolver()));
  // One recorded under this path for another project (a sheet copied from
  // it) is what KiCad shows here: taken.
  InstanceContext copied{"copy", std::string("/") + kRootUuid, {std::string("/") + kRootUuid}, false};
  s.reference = "U1";
  // U1 was recorded for project "main", while this context is called "copy". The paths are equal,
  // and the path decides, so the project name does not free the designator.
  EXPECT_FALSE(build_symbol_from_library("op", model, copied, s, w.resolver()));
}

TEST(Placement, HashReferencesAndUnitRange) {
  using tolvane::test::answer_of;
  Workspace w;
  Schematic model = w.load();
  // The library's reference is "#PWR". Asking for "PWR1" loses the mark, which is refused before a
  // symbol is added; "#PWR1" is accepted further down.
  auto pwr = spec("Lib:PWR", 0, 0);
  pwr.reference = "PWR1";
  auto refused = build_symbol_from_library("op", model, standalone_context(), pwr, w.resolver());
  ASSERT_FALSE(refused);
  json e = error_json(refused.error());
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"},
                              {"field", "reference"},
                              {"reason", "'Lib:PWR' has no part on the board, so its reference keeps the '#'"}}));
  EXPECT_EQ(e["message"],
            "'PWR1' drops the '#' from Lib:PWR's reference #PWR, and without it KiCad expects a footprint for it on "
            "the board. Use '#PWR?' to have it annotated, or leave 'reference' out.");
  pwr.reference = "#PWR1";
  ASSERT_TRUE(build_symbol_from_library("op", model, standalone_context(), pwr, w.resolver()));
  EXPECT_TRUE(property_hidden(model.symbols.back(), "Reference")) << "a #PWR reference is hidden";

  // Units count from 1. Zero tests the lower bound, and unit 3 of a symbol with two units tests
  // the upper one. The message names the valid range in both cases.
  auto zero = spec("Lib:R", 0, 0);
  zero.unit = 0;
  auto bad_unit = build_symbol_from_library("op", model, standalone_context(), zero, w.resolver());
  ASSERT_FALSE(bad_unit);
  EXPECT_EQ(*answer_of(bad_unit.error()).first_text(),
            "Invalid unit 0 for 'Lib:R': the symbol has 1 unit(s) (valid: 1..=1).");
  EXPECT_TRUE(answer_of(bad_unit.error()).is_error);
  auto three = spec("Lib:Dual", 0, 0);
  three.unit = 3;
  EXPECT_EQ(*answer_of(build_symbol_from_library("op", model, standalone_context(), three, w.resolver()).error())
                 .first_text(),
            "Invalid unit 3 for 'Lib:Dual': the symbol has 2 unit(s) (valid: 1..=2).");

  // The nickname before the colon is looked up first, so an unknown library gets its own message
  // and the symbol name plays no part in it.
  auto missing = build_symbol_from_library("op", model, standalone_context(), spec("Nope:R", 0, 0), w.resolver());
  ASSERT_FALSE(missing);
  EXPECT_EQ(*answer_of(missing.error()).first_text(),
            "Library 'Nope' not found in the project or global sym-lib-table, nor as 'Nope.kicad_symdir'/"
            "'Nope.kicad_sym' in the installed KiCad symbol libraries (lib_id 'Nope:R'). Register it with "
            "register_symbol_library, or set " +
                tolvane::core::kicad_variable_for_message("SYMBOL_DIR") + " for a non-standard install.");
  auto absent = build_symbol_from_library("op", model, standalone_context(), spec("Lib:Q", 0, 0), w.resolver());
  EXPECT_THAT(*answer_of(absent.error()).first_text(),
              ::testing::StartsWith("Library symbol 'Lib:Q' not found in library 'Lib'."));
  // The issue list answers the same question without placing anything and opens with the same
  // words as the refusal. Reading it with at(0) makes an empty list fail the test instead of
  // reading past its end.
  EXPECT_THAT(library_symbol_missing_issue("Lib:Q", w.resolver()).at(0),
              ::testing::StartsWith("Library symbol 'Lib:Q' not found in library 'Lib'."));
  std::string suggested = *answer_of(
      build_symbol_from_library("op", model, standalone_context(), spec("Lib:Dua", 0, 0), w.resolver()).error())
                               .first_text();
  // The start and the end of the message are checked separately, which leaves room for further
  // suggestions after "Lib:Dual".
  EXPECT_THAT(suggested, ::testing::StartsWith("Library symbol 'Lib:Dua' not found in library 'Lib'. Did you mean: Lib:Dual"));
  EXPECT_THAT(suggested, ::testing::EndsWith("? (KiCAD 10 renamed several older symbol names)"));
  // Without a colon the whole lib_id is the nickname.
  EXPECT_THAT(library_symbol_missing_issue("R", w.resolver()).at(0),
              ::testing::StartsWith("Library 'R' not found in the project or global sym-lib-table"));
}

// A placed symbol with the given instance records (project, path, reference, unit).
SchematicSymbol stale_symbol(std::string reference, std::uint32_t unit,
                             std::vector<std::tuple<std::string, std::string, std::string, std::uint32_t>> records) {
  // The Reference field and the unit are set apart from the records, so a test can make them
  // disagree. The uuid is built from the reference, "uuid-R1" for R1, and the expected messages
  // below depend on that.
  SchematicSymbol s;
  s.lib_id = "Lib:R";
  s.unit = unit;
  s.uuid = "uuid-" + reference;
  s.properties.push_back(schematic::new_symbol_property("Reference", reference));
  for (const auto& [project, path, ref, u] : records) schematic::set_symbol_instance(s, project, path, ref, u);
  return s;
}

// Eleven symbols go in and three are reported. R8 and R13 have two records for the root path,
// under different project names, and R10 has a record with an empty reference. The other eight
// pass, R5 among them with no record at all.
TEST(InstanceMetadata, DiagnosesGroupedAndCounted) {
  const std::string root = std::string("/") + kRootUuid;
  Schematic model;
  // Counted by path alone, whatever project name the record carries.
  model.symbols.push_back(stale_symbol("R1", 1, {{"other", root, "R1", 1}}));
  // No record of this project's path: KiCad shows the Reference field there.
  model.symbols.push_back(stale_symbol("R5", 1, {}));
  model.symbols.push_back(stale_symbol("R6", 1, {{"main", root, "R6", 2}}));
  model.symbols.push_back(stale_symbol("R7", 1, {{"main", root, "C7", 1}}));
  model.symbols.push_back(stale_symbol("R8", 1, {{"main", root, "R8", 1}, {"other", root, "R8", 1}}));
  // A record of another project's path is that project's business.
  model.symbols.push_back(stale_symbol("R9", 1, {{"main", root, "R9", 1}, {"other", "/gone", "C1", 2}}));
  model.symbols.push_back(stale_symbol("R10", 1, {{"main", root, "", 1}}));
  model.symbols.push_back(stale_symbol("R11", 1, {{"main", root, "C11", 2}}));
  model.symbols.push_back(stale_symbol("R12", 1, {{"main", root, "R12", 3}}));
  model.symbols.push_back(stale_symbol("R13", 1, {{"a", root, "R13", 1}, {"b", root, "R13", 1}}));
  model.symbols.push_back(stale_symbol("R?", 1, {{"main", root, "R?", 1}}));
  // One call looks at the whole model and gathers its findings in a single refusal, in file order,
  // instead of stopping at the first stale symbol.
  auto checked = check_symbol_instance_metadata("/p/main.kicad_sch", model, standalone_context());
  ASSERT_FALSE(checked);
  // A record's unit and designator are what KiCad reads of the use (R6,
  // R7, R11, R12): only a record KiCad cannot read and two of one path are
  // stale.
  const std::string expected =
      "placed-symbol instance metadata disagrees with project 'main': 3 of 11 placed symbols are stale; the records "
      "of [main:" + root + "] must each name a reference and a unit, once per path; R8: observed [main:" + root +
      ", other:" + root + "]; R10: missing or malformed project/path/reference/unit metadata; R13: observed [a:" +
      root + ", b:" + root + "]";
  json e = error_json(::tolvane::test::answer_of(schematic_ownership_refusal(checked.error())));
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["error"]["reason"], expected);
  EXPECT_EQ(e["message"], "Schematic '" + tolvane::test::shown_path("/p/main.kicad_sch") + "' does not match its structurally observed target state: " +
                              expected + ".");

  // A symbol without a Reference is named by its UUID.
  Schematic unnamed;
  unnamed.symbols.push_back(stale_symbol("R1", 1, {{"main", root, "", 1}}));
  // Dropping the properties takes away the Reference field but leaves the uuid, which was derived
  // from the reference when the symbol was built.
  unnamed.symbols.back().properties.clear();
  auto by_uuid = check_symbol_instance_metadata("/p/main.kicad_sch", unnamed, standalone_context());
  ASSERT_FALSE(by_uuid);
  EXPECT_THAT(by_uuid.error().message(),
              ::testing::HasSubstr("1 of 1 placed symbols are stale; the records of [main:" + root +
                                   "] must each name a reference and a unit, once per path; "
                                   "uuid-R1: missing or malformed project/path/reference/unit metadata"));

  // A part whose record names it otherwise than its Reference field, or
  // shows another unit, is read by its record, as KiCad reads it.
  Schematic fine;
  // Three records that pass: one that agrees, one that names L01 where the field says J10, and one
  // that shows unit 2 where the symbol says unit 1.
  fine.symbols.push_back(stale_symbol("R9", 1, {{"main", root, "R9", 1}}));
  fine.symbols.push_back(stale_symbol("J10", 1, {{"main", root, "L01", 1}}));
  fine.symbols.push_back(stale_symbol("U1", 1, {{"main", root, "U1", 2}}));
  EXPECT_TRUE(check_symbol_instance_metadata("/p/main.kicad_sch", fine, standalone_context()));
}

// Here a symbol's records must agree with its own fields, which is stricter than the check of a
// whole sheet above. The pairs come back sorted by project, so "a" leads although "b" was recorded
// first.
TEST(InstanceMetadata, OneSymbolsPairsAndTheirRefusals) {
  auto paths = symbol_instance_paths("/p/a.kicad_sch", stale_symbol("R1", 1, {{"b", "/z", "R1", 1}, {"a", "/y", "R1", 1}}));
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<InstancePair>{{"a", "/y"}, {"b", "/z"}}));
  // The record says R2 and the Reference field says R1, which is refused as unresolved.
  auto conflicting = symbol_instance_paths("/p/a.kicad_sch", stale_symbol("R1", 1, {{"a", "/y", "R2", 1}}));
  EXPECT_EQ(conflicting.error(),
            SchematicTargetError::unresolved(tolvane::test::shown_path("/p/a.kicad_sch"), "component UUID uuid-R1 has a conflicting instance reference"));
  // The reference agrees but the record shows unit 2 against the symbol's unit 1. This is answered
  // as an ambiguity that quotes the record.
  auto repeated = symbol_instance_paths("/p/a.kicad_sch", stale_symbol("R1", 1, {{"a", "/y", "R1", 2}}));
  EXPECT_EQ(repeated.error(),
            SchematicTargetError::ambiguous(
                "component UUID uuid-R1 instance records",
                {"SymbolInstance { project: Some(\"a\"), path: Some(\"/y\"), reference: Some(\"R1\"), unit: Some(2) }"}));
}

TEST(ItemIndex, ARepeatedUuidIsIndexedAndAnEditAddressedToItIsAmbiguous) {
  std::string text = blank_sheet(
      "\t(wire\n\t\t(pts\n\t\t\t(xy 0 0) (xy 10 0)\n\t\t)\n\t\t(uuid \"dup\")\n\t)\n"
      "\t(junction\n\t\t(at 5 0)\n\t\t(uuid \"dup\")\n\t)\n"
      "\t(junction\n\t\t(at 7 0)\n\t\t(uuid \"own\")\n\t)\n");
  // KiCad reads the file: it is indexed, the first item under the UUID and
  // the other as its repeat.
  auto index = index_schematic_items_by_uuid("/p/a.kicad_sch", text);
  ASSERT_TRUE(index) << index.error().target;
  // Three items make two entries: "dup" covers the wire and the first junction, and "own" is the
  // other junction.
  ASSERT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at("dup").kind, "wire");
  ASSERT_EQ(index->at("dup").repeats.size(), 1u);
  EXPECT_EQ(index->at("dup").repeats[0].kind, "junction");
  // An entry without repeats gives no refusal, so edits addressed to this uuid can go on although
  // the same file holds a repeated one.
  EXPECT_FALSE(repeated_uuid_refusal("own", index->at("own")));
  auto refusal = repeated_uuid_refusal("dup", index->at("dup"));
  ASSERT_TRUE(refusal);
  json e = error_json(tolvane::test::answer_of(target_refused(*refusal)));
  // The candidates list the first item and then its repeats, each with a point so that a reader
  // can find it. For the wire this is its first point, (0, 0).
  EXPECT_EQ(e["error"]["candidates"], (json{"wire at (0, 0)", "junction at (5, 0)"}));
  EXPECT_THAT(e["message"].get<std::string>(),
              ::testing::StartsWith("cannot safely resolve schematic UUID dup (KiCad reads the file"));
  // The tree's index holds the same, and says the same.
  auto tree = sexp::sexp_parse(text);
  ASSERT_TRUE(tree);
  // The index can be built from text or from a parsed tree. Both must lead to the same refusal, or
  // the answer would depend on which of the two a tool happens to use.
  auto by_node = index_schematic_tree_by_uuid("/p/a.kicad_sch", tree->root());
  ASSERT_TRUE(by_node);
  auto tree_refusal = repeated_uuid_refusal("dup", by_node->at("dup"));
  ASSERT_TRUE(tree_refusal);
  EXPECT_EQ(*tree_refusal, *refusal);
  // A change to the repeat is a change of the entry.
  std::string moved = text;
  // The search text "(at 5 0)" is 8 characters long and is replaced by one of equal length, so
  // nothing else in the sheet changes. The moved junction is the repeat and not the first item.
  moved.replace(moved.find("(at 5 0)"), 8, "(at 6 0)");
  auto after = index_schematic_items_by_uuid("/p/a.kicad_sch", moved);
  ASSERT_TRUE(after);
  // Comparing entries therefore also notices a change to a repeat, while "own", which was not
  // touched, stays equal.
  EXPECT_NE(after->at("dup"), index->at("dup"));
  EXPECT_EQ(after->at("own"), index->at("own"));

  auto fine = index_schematic_items_by_uuid("/p/a.kicad_sch", blank_sheet("\t(junction\n\t\t(at 5 0)\n\t\t(uuid \"j\")\n\t)\n"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 1u);  // the root's own uuid is no item
  EXPECT_EQ(fine->at("j").kind, "junction");
  EXPECT_EQ(index_schematic_items_by_uuid("/p/a.kicad_sch", "(other)").error().reason,
            "the kicad_sch root is missing or malformed");

  // The second point lies 0.005 and 0.01 from the first and is taken for the same one; the third
  // lies 0.02 away and stays. The first point of such a group is the one kept.
  std::vector<sexp::Point> points{{0, 0}, {0.005, -0.01}, {0.02, 0}};
  EXPECT_EQ(unique_points(points), (std::vector<sexp::Point>{{0, 0}, {0.02, 0}}));
}

TEST(ItemIndex, TheModelsNodeOfAParsedItemIsTheModelsReadOfItsText) {
  // The model's value of an item its tree holds is what the model's reader
  // makes of the item's text read from inside as many lists, refusals
  // included: escapes and a vertical tab inside strings, a bare word, and
  // lists nested to the model's limit and one past it.
  const auto nested = [](std::size_t levels) {
    // Builds one "x" inside the given number of lists: nested(2) is "((x))".
    return std::string(levels, '(') + "x" + std::string(levels, ')');
  };
  // The limit counts the lists around the item together with its own. One outer list and limit - 1
  // inner ones are still read, while one outer list and limit inner ones are one too many.
  const std::size_t limit = schematic::kMaxNestingDepth;
  struct Case {
    const char* what;
    std::string text;
    std::size_t lists_around;
    bool read;
  };
  const Case cases[] = {
      {"a symbol", "(symbol (lib_id \"Device:R\") (at 1 2 90) (mirror x) (property \"Value\" \"a\\\"b\\\\c\")\n"
                   "\t(uuid \"u1\") (dnp no))",
       0, true},
      {"a vertical tab in a string", "(text \"a\vb\" (uuid u2))", 1, true},
      {"lists to the limit", nested(limit), 0, true},
      {"lists past the limit", nested(limit + 1), 0, false},
      {"lists to the limit inside one", nested(limit - 1), 1, true},
      {"lists past the limit inside one", nested(limit), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This parse must succeed even for the cases past the limit, because the limit is the model's
    // and not the parser's. The refusal is expected from the two conversions below.
    auto tree = sexp::sexp_parse(c.text);
    ASSERT_TRUE(tree) << tree.error().message();
    auto of_tree = model_node_of_item(tree->root(), c.lists_around);
    auto of_text = schematic::parse_model_node(c.text, c.lists_around);
    // Both outcomes are compared with the expected one before either is dereferenced, so a case
    // where both wrongly agree also fails.
    ASSERT_EQ(of_text.has_value(), c.read);
    ASSERT_EQ(of_tree.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*of_tree, *of_text);
    }
    else EXPECT_EQ(of_tree.error().message(), of_text.error().message());
  }
}

TEST(TargetErrors, MessagesOfBothKinds) {
  // The target and the reason are separate keys, and the message joins them. The path appears in
  // its shown form in both places, so the test computes it instead of writing it out.
  json stale = error_json(tolvane::test::answer_of(target_refused(target_error_reason("/p/a.kicad_sch", "bound unit missing from readback"))));
  EXPECT_EQ(stale, (json{{"error", {{"kind", "stale_target"}, {"target", tolvane::test::shown_path("/p/a.kicad_sch")}, {"reason", "bound unit missing from readback"}}},
                         {"message", "cannot safely resolve " + tolvane::test::shown_path("/p/a.kicad_sch") + ": bound unit missing from readback"}}));
  // With candidates instead of a reason, the message starts with the same words and ends in the
  // list of candidates.
  json one = error_json(tolvane::test::answer_of(target_refused(SchematicTargetError::ambiguous("t", {"u1"}))));
  EXPECT_EQ(one["message"], "cannot safely resolve t: more than one schematic item identifies the target: u1");
}

// A read-back of one unit.
ComponentReadback one_unit_record(double x) {
  // The unit number, y and rotation are left at their defaults, which an intent left at its own
  // defaults matches. "Extra" is a field no intent below asks for; the comparison must let it
  // pass.
  UnitReadback unit;
  unit.uuid = "u";
  unit.lib_id = "Lib:R";
  unit.x = x;
  unit.instance_paths = {{"main", "/r"}};
  unit.fields = {{"Reference", "R1"}, {"Extra", "kept"}};
  ComponentReadback record;
  record.units = {unit};
  return record;
}

TEST(Readback, ToleranceAndTheFirstDifferingKey) {
  SymbolPlacementRequest intent;
  intent.uuid = "u";
  intent.lib_id = "Lib:R";
  intent.instances = {{"main", "/r"}};
  intent.fields = {{"Reference", "R1"}};
  // The intent's x is 0. A difference of 0.0000005 passes and 0.000001 is refused, so the allowed
  // difference ends below one millionth.
  EXPECT_TRUE(compare_bound_units("/p/a.kicad_sch", one_unit_record(0.0000005), {intent}));
  auto off = compare_bound_units("/p/a.kicad_sch", one_unit_record(0.000001), {intent});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().reason, "observed x differs from bound intent for UUID u");

  // Both the unit and the lib_id are wrong here, and the reason names the unit. One key is
  // reported, the first to differ in the order of comparison.
  SymbolPlacementRequest wrong = intent;
  wrong.unit = 2;
  wrong.lib_id = "Lib:Q";
  EXPECT_EQ(compare_bound_units("/p/a.kicad_sch", one_unit_record(0), {wrong}).error().reason,
            "observed unit differs from bound intent for UUID u");
  SymbolPlacementRequest mirrored = intent;
  mirrored.mirror = "x";
  EXPECT_EQ(compare_bound_units("/p/a.kicad_sch", one_unit_record(0), {mirrored}).error().reason,
            "observed mirror differs from bound intent for UUID u");
  SymbolPlacementRequest valued = intent;
  valued.fields["Value"] = "10k";
  EXPECT_EQ(compare_bound_units("/p/a.kicad_sch", one_unit_record(0), {valued}).error().reason,
            "observed property Value differs from bound intent for UUID u");
  // Units are matched by uuid. No unit is called "v", so there is nothing to compare and the
  // reason speaks of the missing unit.
  SymbolPlacementRequest other = intent;
  other.uuid = "v";
  EXPECT_EQ(compare_bound_units("/p/a.kicad_sch", one_unit_record(0), {other}).error().reason,
            "bound unit missing from readback");
  // A path the file writes otherwise is compared as it is written ("//s" as "/s").
  SymbolPlacementRequest unrooted = intent;
  unrooted.instances = {{"main", "//r"}};
  ComponentReadback written = one_unit_record(0);
  written.units[0].instance_paths = {{"main", "/r"}};
  EXPECT_TRUE(compare_bound_units("/p/a.kicad_sch", written, {unrooted}));
  SymbolPlacementRequest elsewhere = intent;
  elsewhere.instances = {{"main", "/q"}};
  EXPECT_EQ(compare_bound_units("/p/a.kicad_sch", one_unit_record(0), {elsewhere}).error().reason,
            "observed instance_paths differs from bound intent for UUID u");
  // Nothing asked and nothing read is a match.
  EXPECT_TRUE(compare_bound_units("/p/a.kicad_sch", ComponentReadback{}, {}));
}

TEST(Readback, PlacedSavedAndProvenFromTheFile) {
  Workspace w;
  Schematic model = w.load();
  // The context comes from the sheet itself and supplies the project and the paths. The same one
  // serves the placement, the intent and the read-back, so all three speak of the same use.
  auto context = schematic::symbol_instance_context(w.sheet, model);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->project, "main");
  ASSERT_TRUE(check_symbol_instance_metadata(w.sheet, model, *context));
  auto s = spec("Lib:R", 10, 20, 90);
  s.reference = "R1";
  s.mirror = "y";
  auto placed = build_symbol_from_library("add_schematic_component", model, *context, s, w.resolver());
  ASSERT_TRUE(placed);
  // The model must be saved before it is loaded again below, since the proof is about the file and
  // not about the model in memory.
  ASSERT_TRUE(schematic::save_schematic(model));
  // The intent carries the snapped point. With the raw 10 and 20 it would differ from the 10.16
  // and 20.32 that were written, and the read-back would refuse a correct placement.
  SymbolPlacementRequest intent = placement_request(placed->uuid, *context, "Lib:R", snap_to_grid(10), snap_to_grid(20), 90,
                                              s.mirror, placed->reference, placed->value, placed->footprint, 1);

  Schematic observed = w.load();
  auto record = placement_readback(w.sheet, observed, intent, *context);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_EQ(record->component.units.size(), 1u);
  const UnitReadback& unit = record->component.units[0];
  EXPECT_EQ(unit.lib_id, "Lib:R");
  EXPECT_EQ(record->component.reference, "R1");
  EXPECT_EQ(unit.x, 10.16);
  EXPECT_EQ(unit.y, 20.32);
  EXPECT_EQ(unit.rotation, 90.0);
  EXPECT_FALSE(unit.mirror_x);
  EXPECT_TRUE(unit.mirror_y);
  EXPECT_EQ(record->project, "main");
  EXPECT_EQ(record->instance_paths, (std::vector<std::string>{std::string("/") + kRootUuid}));
  // The sheet has one use, so the record adds no references per use and no list of instances.
  EXPECT_TRUE(record->use_references.empty());
  EXPECT_FALSE(record->component.instances);
  EXPECT_TRUE(unit.field_placements.at("Footprint").hide);
  EXPECT_FALSE(unit.field_placements.at("Reference").hide);
  // The intent does not mention this field; it came from the library symbol and is reported as the
  // file shows it.
  EXPECT_EQ(unit.fields.at("MPN"), "RC0402");

  // The intent the file does not show is refused with the key that differs.
  SymbolPlacementRequest moved = intent;
  // One grid step is far beyond the tolerance, and x is now the sole difference from what was
  // saved.
  moved.x += 1.27;
  auto refused = placement_readback(w.sheet, observed, moved, *context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_json(tolvane::test::answer_of(refused.error()))["error"]["reason"],
            "observed x differs from bound intent for UUID " + placed->uuid);

  // A batch reads every unit back from one index; one failing intent does not
  // touch the others.
  auto batch = placement_readbacks(w.sheet, observed, {moved, intent}, *context);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_FALSE(batch[0]);
  ASSERT_TRUE(batch[1]);
  EXPECT_EQ(placement_record_json(*batch[1]), placement_record_json(*record));

  // A model read from another file is never taken as proof.
  auto elsewhere = placement_readback(w.dir / "other.kicad_sch", observed, intent, *context);
  EXPECT_EQ(error_json(tolvane::test::answer_of(elsewhere.error()))["error"]["reason"], "placement readback came from a different schematic");

  // The component as the text shows it.
  auto observation = component_mutation_readback(w.sheet, read_file(w.sheet), "R1");
  ASSERT_TRUE(observation) << observation.error().reason;
  ASSERT_EQ(observation->units.size(), 1u);
  EXPECT_EQ(observation->units[0].mirror, "y");
  EXPECT_EQ(observation->units[0].instances, intent.instances);
  EXPECT_EQ(observation->units[0].fields.at("Value"), "R");
  EXPECT_EQ(component_mutation_readback(w.sheet, read_file(w.sheet), "R2").error().reason, "component R2 is not present");
}

// The record an edit proves itself by, read back from the saved file as the
// edit tools read it.
TEST(Readback, UnitsOrderedAndDuplicateFieldsAmbiguous) {
  Workspace w;
  Schematic model = w.load();
  auto context = schematic::symbol_instance_context(w.sheet, model);
  ASSERT_TRUE(context);
  std::vector<std::string> uuids;
  std::vector<SymbolPlacementRequest> intents;
  // Unit 2 is placed first, so uuids[0] and intents[0] belong to unit 2 and uuids[1] to unit 1.
  // The checks below use these positions.
  for (std::uint32_t unit : {2u, 1u}) {
    auto s = spec("Lib:Dual", 10, 10 * unit);
    s.reference = "U1";
    s.unit = unit;
    auto placed = build_symbol_from_library("op", model, *context, s, w.resolver());
    ASSERT_TRUE(placed);
    uuids.push_back(placed->uuid);
    // The placed x and y are already snapped, so the intent can take them as they are.
    intents.push_back(placement_request(placed->uuid, *context, "Lib:Dual", placed->x, placed->y, 0, std::nullopt,
                                        placed->reference, placed->value, placed->footprint, unit));
  }
  ASSERT_TRUE(schematic::save_schematic(model));
  // The record of one component, the units bound as `units`.
  auto read_back = [&](const Schematic& observed, std::string reference, std::vector<SymbolPlacementRequest> units) {
    // One bound component goes in, so the list has one result, which is moved out before the
    // temporary list ends.
    return std::move(verify_read_component_edits(w.sheet, observed, {BoundComponent{reference, units}}).front());
  };
  const Schematic saved = w.load();
  auto record = read_back(saved, "U1", intents);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_EQ(record->units.size(), 2u);
  // The record is sorted by unit number, although both the file and the intents hold unit 2 first.
  EXPECT_EQ(record->units[0].unit, 1u);
  EXPECT_EQ(record->units[0].uuid, uuids[1]);
  EXPECT_EQ(record->units[1].unit, 2u);
  // The same intent given twice is an ambiguity, and the uuid is listed once for each of the two
  // bindings.
  EXPECT_EQ(error_json(tolvane::test::answer_of(read_back(saved, "U1", {intents[0], intents[0]}).error()))["error"]["candidates"],
            (json{uuids[0], uuids[0]}));
  // The uuids lead to the component U1, and the asked reference is compared with its case, so "u1"
  // is refused.
  EXPECT_EQ(error_json(tolvane::test::answer_of(read_back(saved, "u1", intents).error()))["error"]["reason"],
            "bound component UUIDs resolve to U1, not u1");

  // The last symbol of the model is unit 1, placed second. It gets another Value besides the one
  // it has, and the file then holds both.
  model.symbols.back().properties.push_back(schematic::new_symbol_property("Value", "again"));
  ASSERT_TRUE(schematic::save_schematic(model));
  auto twice = read_back(w.load(), "U1", intents);
  // The refusal names the component, the unit and the repeated field. The two candidates are the
  // same uuid, once for each Value found on that symbol.
  EXPECT_EQ(error_json(tolvane::test::answer_of(twice.error()))["error"],
            (json{{"kind", "ambiguous_target"}, {"target", "component U1 unit 1 field Value"}, {"candidates", {uuids[1], uuids[1]}}}));
}

// Another writer replaces the sheet right after our rename put it in place.
class OverwrittenAfterRename : public tolvane::test::PathFileSystem {
 public:
  // Limits the interference to one path, so renames of other files behave as usual.
  fs::path target;
  // The real rename runs first, and the foreign text is written after it succeeded. The result
  // handed back is still that success, so the save goes on and finds the difference when it reads
  // the file back.
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::rename(from, to);
    if (r && to == target) write_file(to, blank_sheet("\t(text \"someone else\")\n"));
    return r;
  }
};

TEST(Readback, ASaveWhoseReadBackDiffersIsUncertain) {
  Workspace w;
  Schematic model = w.load();
  auto context = schematic::symbol_instance_context(w.sheet, model);
  ASSERT_TRUE(context);
  ASSERT_TRUE(build_symbol_from_library("add_schematic_component", model, *context, spec("Lib:R", 10, 20), w.resolver()));
  OverwrittenAfterRename files;
  files.target = w.sheet;
  // Declared outside the block so that the error is still there once the replaced file system is
  // no longer in use.
  std::optional<schematic::SchematicError> failure;
  {
    // The replacement covers the save alone. The sheet was loaded and the symbol built before it,
    // and the answers are checked after it ends. The object "files" is declared earlier and so
    // outlives the scope.
    platform::ScopedFileSystem scope(files);
    auto saved = schematic::save_schematic(model);
    ASSERT_FALSE(saved);
    failure = saved.error();
  }
  // The rename did happen, so the tool cannot answer that nothing was written. The answer says
  // that the outcome is uncertain and names the file.
  auto refusal = uncertain_write_refusal("add_schematic_component", w.sheet, *failure);
  ASSERT_TRUE(refusal) << failure->message();
  json e = error_json(::tolvane::test::answer_of(*refusal));
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["path"], w.sheet.string());
  EXPECT_THAT(e["error"]["reason"].get<std::string>(), ::testing::StartsWith("the file was replaced but reads back different text"));
  // The same failure passed up as a plain error is answered the same way.
  auto passed_up = uncertain_write_refusal("add_schematic_component", schematic::to_error(*failure));
  ASSERT_TRUE(passed_up);
  EXPECT_EQ(error_json(::tolvane::test::answer_of(*passed_up)), e);
  // A save refused before anything was written stays what it was.
  EXPECT_FALSE(uncertain_write_refusal("op", w.sheet, schematic::SchematicError{schematic::SchematicError::Conflict{w.sheet}}));
}

TEST(LibraryText, EmbeddingReportsWhatHappened) {
  Workspace w;
  std::string text = blank_sheet();
  ASSERT_TRUE(embed_library_symbol_text(text, "Lib:R", w.resolver()));
  EXPECT_NE(text.find("\"Lib:R\""), std::string::npos);
  std::string again = text;
  // True means that the definition is in the text, not that the text changed: embedding the same
  // symbol again succeeds and leaves the text as it was.
  EXPECT_TRUE(embed_library_symbol_text(again, "Lib:R", w.resolver()));
  EXPECT_EQ(again, text);
  std::string unchanged = text;
  // An unknown symbol gives false, and the caller's string must not be left half edited.
  EXPECT_FALSE(embed_library_symbol_text(unchanged, "Lib:Q", w.resolver()));
  EXPECT_EQ(unchanged, text);
  // No lib_symbols list and no place to put one: nothing was embedded, so false.
  std::string no_place = "(kicad_sch (version 1))";
  EXPECT_FALSE(embed_library_symbol_text(no_place, "Lib:R", w.resolver()));
  EXPECT_EQ(no_place, "(kicad_sch (version 1))");
  // This sheet also lacks a lib_symbols list, but its version stands on a line of its own and the
  // list can be added. The result is parsed again to show that it is still a valid schematic.
  std::string no_list = "(kicad_sch\n\t(version 20250114)\n)\n";
  ASSERT_TRUE(embed_library_symbol_text(no_list, "Lib:R", w.resolver()));
  EXPECT_TRUE(schematic::parse_schematic_text("/p/a.kicad_sch", no_list));
  EXPECT_NE(no_list.find("(lib_symbols\n"), std::string::npos);
}

TEST(ReadbackFailureMessage, FromJsonTextOrNothing) {
  // A refusal says what its answer says: the message of its JSON, else its
  // text; any other failure gives its own message.
  EXPECT_EQ(readback_failure_message(target_refused(target_error_reason("/p", "gone"))),
            "cannot safely resolve " + tolvane::test::shown_path("/p") + ": gone");
  // The message key of the body is used, and its error key is passed over.
  EXPECT_EQ(readback_failure_message(refuse_with_body(json{{"error", "x"}, {"message", "from the body"}})),
            "from the body");
  EXPECT_EQ(readback_failure_message(refuse_text("plain")), "plain");
  // This text is valid JSON but an array, so there is no message to take from it and the text is
  // returned whole.
  EXPECT_EQ(readback_failure_message(refuse_text("[\"not\", \"an object\"]")), "[\"not\", \"an object\"]");
  EXPECT_EQ(readback_failure_message(Error("the file could not be read")), "the file could not be read");
}

}  // namespace
}  // namespace tolvane::core::test

namespace tolvane::core::test {
namespace {

using namespace placement_test;

// A sheet used twice: the reference asked for goes to the named use (the
// first path when none is named), every other use takes the next free
// designator of the design, and a further unit of a part placed already
// takes that part's designator in every use.
TEST(Placement, EachUseOfASheetGetsADesignatorOfItsOwn) {
  Workspace w;
  Schematic model = w.load();
  const std::string first = std::string("/") + kRootUuid + "/aa", second = std::string("/") + kRootUuid + "/bb";
  // One sheet with two uses: the second member is the use that takes the asked reference when none
  // is named, here "aa", and the list holds both.
  InstanceContext context{"main", first, {first, second}, true};
  SheetProject project;
  project.root_schematic = w.sheet;
  project.instance_paths = {first};
  // The set is shared through a pointer by the placements below, and it must outlive the specs
  // that point to it. Its contents carry over from one placement to the next.
  DesignDesignators designators = DesignDesignators::of_design(project);
  designators.take("R1");  // held by a part of another sheet

  auto r = spec("Lib:R", 10, 10);
  r.reference = "R5";
  r.designators = &designators;
  auto placed = build_symbol_from_library("add_schematic_component", model, context, r, w.resolver());
  ASSERT_TRUE(placed);
  // The first use gets R5 as asked. R1 is held elsewhere, so the second use takes the next free
  // number, R2.
  EXPECT_EQ(placed->instance_references,
            (std::vector<std::pair<std::string, std::string>>{{first, "R5"}, {second, "R2"}}));

  r.reference = "R6";
  // Naming the second use turns the roles round: it gets R6, and the first use takes a free
  // number. R1, R2 and R5 are taken by now, which leaves R3.
  r.instance_path = second;
  placed = build_symbol_from_library("add_schematic_component", model, context, r, w.resolver());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->instance_references,
            (std::vector<std::pair<std::string, std::string>>{{first, "R3"}, {second, "R6"}}));

  auto unit_a = spec("Lib:Dual", 30, 10);
  unit_a.reference = "U1";
  unit_a.designators = &designators;
  placed = build_symbol_from_library("add_schematic_component", model, context, unit_a, w.resolver());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->instance_references[1].second, "U2");
  // A copy of the first unit's spec, with the same reference and the same set of designators. Only
  // the unit and y differ.
  auto unit_b = unit_a;
  unit_b.unit = 2;
  unit_b.y = 40;
  placed = build_symbol_from_library("add_schematic_component", model, context, unit_b, w.resolver());
  ASSERT_TRUE(placed);
  // Unit 2 joins the part already there: the second use stays U2, where a fresh search for a free
  // number would have split the part in two.
  EXPECT_EQ(placed->instance_references,
            (std::vector<std::pair<std::string, std::string>>{{first, "U1"}, {second, "U2"}}));

  // Unannotated, every use stays unannotated.
  auto unnumbered = spec("Lib:R", 50, 10);
  // Having a set of designators does not by itself number a part; without an asked reference no
  // number is drawn from it.
  unnumbered.designators = &designators;
  placed = build_symbol_from_library("add_schematic_component", model, context, unnumbered, w.resolver());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->instance_references,
            (std::vector<std::pair<std::string, std::string>>{{first, "R?"}, {second, "R?"}}));
}

}  // namespace
}  // namespace tolvane::core::test
