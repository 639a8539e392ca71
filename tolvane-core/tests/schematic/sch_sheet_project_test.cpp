// Which instance records of a sheet's symbols count (those of the project the
// sheet belongs to, by instance path), and the designators of a whole design.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

const std::string kOwnPath = "/5c0e0000-0000-4000-8000-000000000000";
const std::string kSubUuid = "5c0e0000-0000-4000-8000-0000000000aa";

// A placed symbol with a further record, of another project and its path,
// after its own; `own` replaces the reference of its own record.
std::string with_record(std::string symbol, const std::string& project, const std::string& path,
                        const std::string& reference, const std::string& own = "") {
  const std::string close = "\t\t\t)\n\t\t)\n\t)\n";
  const std::size_t at = symbol.rfind(close);
  symbol.insert(at + 5, "\t\t\t(project \"" + project + "\"\n\t\t\t\t(path \"" + path + "\"\n\t\t\t\t\t(reference \"" +
                            reference + "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n");
  if (!own.empty()) {
    const std::string first = "(reference \"";
    const std::size_t r = symbol.find(first, symbol.find("(instances")) + first.size();
    symbol.replace(r, symbol.find('"', r) - r, own);
  }
  return symbol;
}

std::string with_uuid(std::string text, const std::string& uuid) {
  const std::string root_uuid = "(uuid \"5c0e0000-0000-4000-8000-000000000000\")";
  text.replace(text.find(root_uuid), root_uuid.size(), "(uuid \"" + uuid + "\")");
  return text;
}

}  // namespace

// A sheet copied from another project carries that project's records: only
// its own path counts, so each part is named as KiCad names it (a part that
// shows R7 is not R1 because another project called it so).
TEST(SheetProject, ASheetAloneReadsItsOwnRecordsOnly) {
  tolvane::test::TempDir dir("tolvane-sheet-project");
  const fs::path file = dir.path() / "copied.kicad_sch";
  const std::string r7 = with_record(placed("Device:R", "R7", "1k", {10, 10}), "old", "/0ld", "R1");
  const std::string r1 = with_record(placed("Device:R", "R1", "2k", {30, 10}), "old", "/0ld", "R3");
  tolvane::test::write_text(file, sheet_text({r7, r1}));
  auto document = sexp::load_sexp_document(file);
  ASSERT_TRUE(document);
  const sexp::SexpNode root = document->root();

  const SheetProject project = sheet_project(file, root);
  EXPECT_TRUE(project.alone);
  EXPECT_EQ(project.name, "copied");
  EXPECT_EQ(project.instance_paths, std::vector<std::string>{kOwnPath});
  EXPECT_TRUE(project.counts(kOwnPath));
  EXPECT_FALSE(project.counts("/0ld"));

  const std::vector<PlacedSymbolPins> symbols = find_lib_symbol(root);
  ASSERT_EQ(symbols.size(), 2u);
  // R1 and R7 are each shown by a symbol; no part of this project is R3.
  auto parts = SheetPartNets::load(file);
  ASSERT_TRUE(parts) << parts.error().message();
  for (const char* shown : {"R1", "R7"}) {
    const SheetPart part = parts->part(shown);
    EXPECT_TRUE(part.found) << shown;
    EXPECT_EQ(part.pins.size(), 2u) << shown;
  }
  const SheetPart r3 = parts->part("R3");
  EXPECT_FALSE(r3.found);
  EXPECT_TRUE(r3.pins.empty());

  // A symbol that records no path of the project shows its Reference field.
  sexp::SexpNode first = *sexp::sexp_find_child(root, "symbol");
  EXPECT_EQ(counted_instance_records(project, first).size(), 1u);
  EXPECT_EQ(symbol_instance_records(first).size(), 2u);
  EXPECT_EQ(reference_in_use(first, "/0ld"), "R1");
  EXPECT_EQ(reference_in_use(first, "/elsewhere"), "R7");
}

// A part is found by the records that count, as SheetPartNets reads them: a
// designator another project gave it on a copied sheet names nothing, in the
// lookup of one reference and in the index of many alike.
TEST(SheetProject, APartIsNamedOnlyByTheRecordsThatCount) {
  tolvane::test::TempDir dir("tolvane-sheet-project");
  const fs::path file = dir.path() / "copied.kicad_sch";
  const std::string r7 = with_record(placed("Device:R", "R7", "1k", {10, 10}), "old", "/0ld", "R1");
  const std::string r2 = with_record(placed("Device:R", "R2", "2k", {30, 10}), "old", "/0ld", "R99");
  // A part whose field reads "R?" is named by its own record.
  const std::string r5 = with_record(placed("Device:R", "R?", "3k", {50, 10}), "old", "/0ld", "R98", "R5");
  tolvane::test::write_text(file, sheet_text({r7, r2, r5}));
  auto document = sexp::load_sexp_document(file);
  ASSERT_TRUE(document);
  const sexp::SexpNode root = document->root();
  const SheetProject project = sheet_project(file, root);
  const NamedParts parts(project, root);

  struct Case {
    const char* reference;
    std::optional<double> x;  // of the part it names; none when it names none
  };
  for (const Case& c : {Case{"R7", 10.0}, Case{"R2", 30.0}, Case{"R5", 50.0}, Case{"R1", std::nullopt},
                        Case{"R99", std::nullopt}, Case{"R98", std::nullopt}}) {
    auto one = named_part_units(project, root, c.reference);
    auto many = parts.units(c.reference);
    ASSERT_TRUE(one && many) << c.reference;
    for (const auto* named : {&*one, &*many}) {
      ASSERT_EQ(named->size(), c.x ? 1u : 0u) << c.reference;
      if (c.x) {
        EXPECT_EQ(named->front().item.x, *c.x) << c.reference;
      }
    }
  }
}

// A sheet placed twice by its project has two uses; the design's designators
// are those of every use.
TEST(SheetProject, ASheetUsedTwiceAndTheDesignatorsOfTheDesign) {
  tolvane::test::TempDir dir("tolvane-sheet-project");
  const fs::path root_file = dir.path() / "design.kicad_sch";
  const fs::path sub_file = dir.path() / "sub.kicad_sch";
  const std::string first_sheet = sheet_with_pins(50, 5, {});
  const std::string second_sheet = sheet_with_pins(50, 40, {});
  tolvane::test::write_text(dir.path() / "design.kicad_pro", "{}\n");
  tolvane::test::write_text(root_file, sheet_text({first_sheet, second_sheet, placed("Device:R", "R2", "1k", {10, 10}),
                                                   placed("power:GND", "#PWR01", "GND", {20, 20})}));
  auto uuid_of = [](const std::string& sheet) {
    const std::size_t at = sheet.find("(uuid \"") + 7;
    return sheet.substr(at, sheet.find('"', at) - at);
  };
  const std::string use_a = kOwnPath + "/" + uuid_of(first_sheet), use_b = kOwnPath + "/" + uuid_of(second_sheet);
  // R1 in one use, R101 in the other; a record of another project is not read.
  std::string r1 = with_record(placed("Device:R", "R1", "1k", {10, 10}), "design", use_a, "R1", "R1");
  r1 = with_record(r1, "design", use_b, "R101");
  r1 = with_record(r1, "old", "/0ld/x", "R3");
  tolvane::test::write_text(sub_file, with_uuid(sheet_text({r1}), kSubUuid));

  auto document = sexp::load_sexp_document(sub_file);
  ASSERT_TRUE(document);
  const SheetProject project = sheet_project(sub_file, document->root());
  EXPECT_FALSE(project.alone);
  EXPECT_EQ(project.name, "design");
  EXPECT_EQ(project.instance_paths, (std::vector<std::string>{std::min(use_a, use_b), std::max(use_a, use_b)}));
  EXPECT_TRUE(project.counts(use_a));
  EXPECT_TRUE(project.counts(use_b));
  EXPECT_FALSE(project.counts(kOwnPath));

  DesignDesignators designators = DesignDesignators::of_design(project);
  for (const char* held : {"R1", "R101", "R2", "#PWR01"}) EXPECT_TRUE(designators.holds(held)) << held;
  // The fixture's own record of the sub-sheet's root path is no use of it.
  EXPECT_FALSE(designators.holds("R3"));
  EXPECT_EQ(designators.highest_number(), 101u);
  EXPECT_EQ(designators.take_next("R"), "R3");
  EXPECT_EQ(designators.take_next("R"), "R4");
  EXPECT_EQ(designators.take_next("#PWR"), "#PWR02");
  EXPECT_EQ(designators.take_next("C"), "C1");
  designators.take("C2");
  EXPECT_EQ(designators.take_next("C"), "C3");
  // Held by a part of another sheet; another unit of the same symbol may
  // share it, but not a second part of that symbol.
  EXPECT_EQ(designators.held_elsewhere("R2", "Device:C", 1, sub_file).size(), 1u);
  EXPECT_TRUE(designators.held_elsewhere("R2", "Device:R", 2, sub_file).empty());
  EXPECT_EQ(designators.held_elsewhere("R2", "Device:R", 1, sub_file).size(), 1u);
  EXPECT_TRUE(designators.held_elsewhere("R101", "Device:C", 1, sub_file).empty());
}

namespace {

// The spread of a part over its design: U1's unit B stands on a sheet placed
// twice, whose other use shows it as U2's, whose unit A stands on a third
// sheet (the KiCad 9 fixture multi_unit); a KiCad 6 part whose two units are
// one symbol of a sheet used twice stays on that sheet.
TEST(PartSpread, TheUnitsOfAPartAndOfThePartsSharingThemOverEverySheet) {
  tolvane::test::TempDir dir;
  tolvane::test::IsolatedState state;
  const fs::path formats = TOLVANE_FORMAT_FIXTURES;
  fs::copy(formats / "kicad9-sch-20250114" / "multi_unit", dir.path() / "dual", fs::copy_options::recursive);
  const fs::path root = dir.path() / "dual" / "dual.kicad_sch";
  auto document = sexp::load_sexp_document(root);
  ASSERT_TRUE(document);
  const SheetProject project = sheet_project(root, document->root());
  auto spread = part_spread(project, root, "U1", "Test:Dual");
  ASSERT_TRUE(spread) << spread.error().message();
  EXPECT_EQ(spread->parts, (std::vector<std::string>{"U1", "U2"}));
  std::vector<std::string> files;
  for (const PartUnitsInFile& f : spread->files) {
    files.push_back(f.file.filename().string() + " " + std::to_string(f.uuids.size()) + " " +
                    std::to_string(f.asked.size()));
  }
  // Each file once, in the walk's order; the units U1 shows are those a
  // rename of U1 reaches.
  EXPECT_EQ(files, (std::vector<std::string>{"dual.kicad_sch 1 1", "half.kicad_sch 1 1", "other.kicad_sch 1 0"}));
  auto placed = sexp::read_placed_symbols(document->root());
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(has_several_units(document->root(), placed.front()));

  fs::copy(formats / "kicad6-sch-20211123" / "hierarchy", dir.path() / "six", fs::copy_options::recursive);
  const fs::path amp = dir.path() / "six" / "amp.kicad_sch";
  auto six = sexp::load_sexp_document(amp);
  ASSERT_TRUE(six);
  auto one_symbol = part_spread(sheet_project(amp, six->root()), amp, "U1", "kicad6_hier:Dual");
  ASSERT_TRUE(one_symbol) << one_symbol.error().message();
  EXPECT_EQ(one_symbol->parts, (std::vector<std::string>{"U1"}));
  ASSERT_EQ(one_symbol->files.size(), 1u);
  EXPECT_EQ(one_symbol->files.front().file.filename(), "amp.kicad_sch");
  EXPECT_EQ(one_symbol->files.front().uuids.size(), 1u);
}

}  // namespace
