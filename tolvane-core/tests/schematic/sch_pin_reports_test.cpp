// Pin reports of placed components and the junctions added where a newly
// placed symbol's pins land inside wires.
#include <gtest/gtest.h>

#include "../support/cli_support.hpp"
#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::test {
namespace {

using namespace tolvane::test::sch;
namespace fs = std::filesystem;
using cli_test::read_file;
using cli_test::TempFolder;
using cli_test::write_file;

// The sheet as KiCad reads it alone, its own root, as when no project is found beside it.
SheetProject sheet_alone(const fs::path& file, sexp::SexpNode root) {
  // An empty path for a root without a uuid still gives one instance path, "/". With the uuid "ab"
  // the path is "/ab", the form in which a root sheet's symbols record their use, so the report
  // has one use to look at.
  SheetProject project;
  project.alone = true;
  project.name = file.stem().string();
  project.root_schematic = file;
  project.instance_paths = {"/" + std::string(sexp::sexp_child_value(root, "uuid").value_or(""))};
  return project;
}

// The braces after the value are x, y, rotation and unit. Unit 2 is written first, at (100, 50),
// and unit 1 second, at (50, 50) turned by 90. The report's own x and rotation must therefore come
// from the second symbol, while its list of units keeps the order of the file.
TEST(PinReport, UnitsInFileOrderPrimaryIsLowestUnit) {
  Sheet s = parse_sheet({placed("Amp:Dual", "U1", "Dual", {100, 50, 0, 2}), placed("Amp:Dual", "U1", "Dual", {50, 50, 90, 1})});
  auto report = pin_locations_report(sheet_alone("t.kicad_sch", s.root()), s.root(), "U1");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->x, 50.0);
  EXPECT_EQ(report->rotation, 90.0);
  ASSERT_EQ(report->units.size(), 2u);
  EXPECT_EQ(report->units[0].unit, 2u);
  EXPECT_EQ(report->units[1].unit, 1u);
  // Unit 2: supply pins 8 and 4, then 5, 6, 7.
  ASSERT_EQ(report->units[0].pins.size(), 5u);
  const PlacedPinLocation& first = report->units[0].pins[0];
  EXPECT_EQ(first.number, "8");
  EXPECT_EQ(first.name, "V+");
  EXPECT_EQ(first.unit, 2u);
  // The pin stands 2.54 to the left of the symbol's origin and 7.62 above it: 100 - 2.54 = 97.46
  // and 50 - 7.62 = 42.38. Sheet y grows downwards, so "above" is a subtraction. The sums are
  // floating point, hence the comparison that allows a few last bits.
  EXPECT_DOUBLE_EQ(first.x, 97.46);
  EXPECT_DOUBLE_EQ(first.y, 42.38);
  EXPECT_EQ(first.orientation_degrees, 90);
  EXPECT_DOUBLE_EQ(first.length_mm, 3.81);
  EXPECT_EQ(report->units[1].pins.size(), 5u);
}

// P1 has the lib_id "Other:Renamed" but names "Test:P" as its embedded definition, so finding pins
// shows that this name is looked up in place of the lib_id. R9 and X1 fail for different reasons,
// a definition without pins and no definition at all, and each keeps a message of its own.
TEST(PinReport, LibNameChoosesTheDefinitionAndStubsAreRefused) {
  Sheet s = parse_sheet({placed("Other:Renamed", "P1", "P", {10, 10, 0, 1, nullptr, "Test:P"}),
                         placed("Device:R_Alias", "R9", "R", {20, 20}), placed("Nope:X", "X1", "X", {0, 0})});
  auto p = pin_locations_report(sheet_alone("t.kicad_sch", s.root()), s.root(), "P1");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_FALSE(p->units.empty());
  ASSERT_FALSE(p->units[0].pins.empty());
  EXPECT_EQ(p->units[0].pins[0].x, 10.0);
  EXPECT_EQ(pin_locations_report(sheet_alone("t.kicad_sch", s.root()), s.root(), "R9").error().message(),
            "Component 'R9' unit 1: the embedded definition for 'Device:R_Alias' is an (extends \"Device:R\") stub "
            "with no pins — re-add the component so the definition is embedded in full");
  EXPECT_EQ(pin_locations_report(sheet_alone("t.kicad_sch", s.root()), s.root(), "X1").error().message(),
            "Component 'X1' unit 1 has no embedded definition for 'Nope:X' in this schematic's lib_symbols — re-add "
            "it with a valid lib_id");
  // A batch answers one result per requested reference, in the order asked. The repeated P1 is
  // answered twice and the unknown Q7 fails in its own slot without spoiling its neighbours.
  auto batch = batch_pin_locations(sheet_alone("t.kicad_sch", s.root()), s.root(), {"P1", "Q7", "P1"});
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_FALSE(batch[1]);
  EXPECT_EQ(batch[1].error().message(), "Component 'Q7' not found");
  // Both results are checked before the lines below dereference them, as a failed one holds no
  // report.
  ASSERT_TRUE(batch[0] && batch[2]);
  EXPECT_EQ(batch[0]->reference, "P1");
  EXPECT_EQ(batch[2]->reference, "P1");
  EXPECT_EQ(batch[0]->units.size(), batch[2]->units.size());
}

// The junctions the symbols' pins need, added to the sheet's model and the
// model saved when there are any, as a placing tool does with its part.
Result<std::vector<sexp::Point>> junctions_saved(const fs::path& sheet, const std::vector<std::string>& uuids) {
  auto model = schematic::read_schematic_document(sheet);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  auto added = add_pin_junctions_to_model(*model, uuids);
  // A failure and an empty list both return before the save, so a call with nothing to add leaves
  // the bytes of the file alone. The tests below compare file texts and rely on this.
  if (!added || added->empty()) return added;
  if (auto saved = schematic::save_schematic(*model); !saved)
    return std::unexpected(schematic::to_error(saved.error()));
  return added;
}

// Takes the symbol written last, so a test that wants a certain part must put it at the end of its
// items. The text must parse and hold at least one symbol with a uuid, as nothing here checks for
// it. The string is copied out before the temporary list of symbols goes away.
std::string uuid_of_last_symbol(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  return *sexp::read_placed_symbols(tree->root()).back().uuid;
}

TEST(PinJunctions, OnlyTheNewSymbolsPinsGetJunctions) {
  TempFolder t;
  // Two unannotated resistors whose upper pins (y - 3.81) sit mid-wire, and a
  // third "R?" placed the same way on its own wire, whose lower pin ends a
  // short wire.
  std::vector<std::string> items = {wire(0, 46.19, 40, 46.19), placed("Device:R", "R?", "10k", {10, 50}),
                                    placed("Device:R", "R?", "10k", {20, 50}), wire(50, 46.19, 90, 46.19),
                                    wire(60, 53.81, 70, 53.81), placed("Device:R", "R?", "10k", {60, 50})};
  // The three parts share the reference "R?", so the uuid is what tells them apart. A choice by
  // reference would also put junctions at x = 10 and x = 20, where the upper pins of the other two
  // lie inside the first wire.
  std::string text = sheet_text(items);
  fs::path sheet = t / "main.kicad_sch";
  write_file(sheet, text);
  std::string third = uuid_of_last_symbol(text);
  auto added = junctions_saved(sheet, {third});
  ASSERT_TRUE(added) << added.error().describe();
  // The upper pin is at 50 - 3.81 = 46.19, inside the wire from x = 50 to 90. The lower pin, at
  // 53.81, meets the first point of the wire from x = 60 to 70.
  EXPECT_EQ(*added, (std::vector<sexp::Point>{{60, 46.19}})) << "a pin on a wire's end gets none";
  EXPECT_EQ(junction_point_rows(*added), (json{{{"x", 60.0}, {"y", 46.19}}}));
  // The file is read again, because the returned list alone would not show that the junction was
  // saved.
  auto tree = sexp::sexp_parse(read_file(sheet));
  EXPECT_EQ(sexp::read_junctions(tree->root()), (std::vector<sexp::Point>{{60, 46.19}}));

  // Nothing more to add: the file is not written again.
  std::string before = read_file(sheet);
  // The sheet now holds a junction at (60, 46.19), and that is enough for the same pin to need no
  // second one.
  auto again = junctions_saved(sheet, {third});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(read_file(sheet), before);
}

TEST(PinJunctions, SeveralNewSymbolsFromOneRead) {
  TempFolder t;
  std::string text = sheet_text({wire(0, 46.19, 40, 46.19), placed("Device:R", "R?", "10k", {10, 50}),
                                 placed("Device:R", "R?", "10k", {20, 50}), placed("Device:R", "R?", "10k", {30, 50})});
  fs::path sheet = t / "main.kicad_sch";
  write_file(sheet, text);
  auto tree = sexp::sexp_parse(text);
  auto symbols = sexp::read_placed_symbols(tree->root());
  // The uuids are handed over in reverse, the part at x = 30 before the one at x = 10, so the
  // expected list can tell file order from request order.
  auto added = junctions_saved(sheet, {*symbols[2].uuid, *symbols[0].uuid});
  ASSERT_TRUE(added) << added.error().describe();
  EXPECT_EQ(*added, (std::vector<sexp::Point>{{10, 46.19}, {30, 46.19}})) << "file order, and the part at 20 left alone";
  auto after = sexp::sexp_parse(read_file(sheet));
  EXPECT_EQ(sexp::read_junctions(after->root()).size(), 2u);
}

// The diagonal runs from (0, 36.19) to (20, 56.19), so at x = 10 it is at 36.19 + 10 = 46.19,
// exactly on the resistor's upper pin. The pin still gets no junction, and the file must keep its
// text to the byte.
TEST(PinJunctions, DiagonalWiresAndSheetsWithoutWires) {
  TempFolder t;
  std::string text = sheet_text({wire(0, 36.19, 20, 56.19), placed("Device:R", "R1", "10k", {10, 50})});
  write_file(t / "a.kicad_sch", text);
  auto none = junctions_saved(t / "a.kicad_sch", {uuid_of_last_symbol(text)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(read_file(t / "a.kicad_sch"), text);

  std::string bare = sheet_text({placed("Device:R", "R1", "10k", {10, 50})});
  write_file(t / "b.kicad_sch", bare);
  // A sheet without wires is a success with an empty list, whereas a file that cannot be read is a
  // failure. Callers can tell the two apart.
  EXPECT_TRUE(junctions_saved(t / "b.kicad_sch", {uuid_of_last_symbol(bare)})->empty());
  EXPECT_FALSE(junctions_saved(t / "missing.kicad_sch", {"x"}));
}

}  // namespace
}  // namespace tolvane::core::test
