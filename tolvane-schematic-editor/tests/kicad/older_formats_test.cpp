// A KiCad 6 hierarchy, and a KiCad 7 sheet, judged by KiCad 9 and 10: what
// the model says each use of each part reads is what their netlists hold,
// a change written as the model plans it (the sheet's fields and the root's
// table, in one transaction) is what they read afterwards, the change back
// gives every file byte for byte, and an edit on bare uuids loads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
namespace sexp = tolvane::sexp;
using namespace tolvane::schematic;

namespace {

// The design below `root`, each of its files read and parsed here.
SchResult<std::optional<DesignInstances>> design_below(const fs::path& root) {
  return read_design_instances(root, {}, std::make_shared<ParsedSchematicFiles>());
}


using tolvane::test::read_text;
using tolvane::test::write_text;

const fs::path kFormats = TOLVANE_FORMAT_FIXTURES;
const fs::path kKicad6 = kFormats / "kicad6-sch-20211123" / "hierarchy";
const fs::path kKicad7 = kFormats / "kicad7-sch-20230121" / "bare_uuids";

constexpr std::string_view kAmp1 = "/e4425e35-9392-4da4-93b7-dfb360d17d9e";
constexpr std::string_view kAmp2 = "/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b";
constexpr std::string_view kAmpR = "c81b83cf-09da-4b61-b9af-ff29ad8d5e91";
constexpr std::string_view kAmpU = "8c3a25cb-c869-406b-b825-554af15c6c9e";
constexpr std::string_view kRootR = "50236af1-763b-4977-b316-da67b6c8956a";

// The two-unit part's pins by unit, as its library symbol has them.
const std::map<std::uint32_t, std::vector<std::string>> kDualPins = {{1, {"1", "2"}}, {2, {"3", "4"}}};

fs::path copy_hierarchy(const fs::path& into) {
  fs::create_directories(into);
  for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch", "kicad6_hier.kicad_pro"})
    fs::copy_file(kKicad6 / name, into / name, fs::copy_options::overwrite_existing);
  return into / "kicad6_hier.kicad_sch";
}

// Every use of every part of the design, as the model reads it, against the
// netlist: the reference in the use's sheet with the value and footprint
// read, and the two-unit part's pins of the unit read on that sheet's nets.
void expect_readings_as_netlist(const kit::Kicad& kicad, const fs::path& root, std::size_t uses = 5) {
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  auto design = design_below(root);
  ASSERT_TRUE(design) << design.error().message();
  ASSERT_TRUE(design->has_value());
  const DesignInstances& d = **design;
  std::set<fs::path> files;
  for (const SheetUse& u : d.sheets) files.insert(u.file);
  std::size_t checked = 0;
  for (const fs::path& file : files) {
    auto doc = sexp::load_sexp_document(file);
    ASSERT_TRUE(doc) << doc.error().message();
    for (const sexp::PlacedSymbolItem& item : sexp::read_placed_symbols(doc->root())) {
      for (const auto& [use, reading] : d.readings(part_fields(item), file)) {
        SCOPED_TRACE(use.names + " " + item.reference + " read as " + reading.reference);
        // KiCad lists a part whose units stand on several sheets once, under
        // the sheet of one of them; its units are checked by their pins.
        const bool units = item.lib_id.ends_with(":Dual");
        const kit::NetlistComponent* comp = nullptr;
        for (const auto& c : netlist->components)
          if (c.ref == reading.reference && (units || c.sheet_path == use.names)) comp = &c;
        ASSERT_NE(comp, nullptr) << "no " << reading.reference << " in " << use.names;
        EXPECT_EQ(comp->value, reading.value);
        EXPECT_EQ(comp->footprint, reading.footprint);
        if (units) {
          // Two uses of one unit put a pin on a net of each sheet.
          for (const std::string& pin : kDualPins.at(reading.unit)) {
            bool on_sheet = false;
            for (const auto& net : netlist->nets)
              for (const auto& node : net.nodes)
                on_sheet = on_sheet || (node.ref == reading.reference && node.pin == pin && net.name.starts_with(use.names));
            EXPECT_TRUE(on_sheet) << "pin " << pin << " on no net of " << use.names;
          }
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, uses);
}

// The root's text without the table entry of one use of a part.
std::string without_entry(std::string text, std::string_view sheet, std::string_view part) {
  const std::string path = "    (path \"" + std::string(sheet) + "/" + std::string(part) + "\"";
  const std::size_t at = text.find(path);
  return text.erase(at, text.find("    )\n", at) + 6 - at);
}

class Kicad6Hierarchy : public ::testing::TestWithParam<kit::Version> {};

TEST_P(Kicad6Hierarchy, EachUseReadsAsKicadReadsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  struct Variant {
    const char* name;
    std::function<std::string(std::string)> root;
  };
  const std::vector<Variant> variants = {
      {"as written", [](std::string t) { return t; }},
      // amp2 moves left of amp1: amp1's entry now gives the value.
      {"amp2 on the left",
       [](std::string t) {
         const std::string from = "(sheet (at 127 88.9)";
         return t.replace(t.find(from), from.size(), "(sheet (at 50.8 88.9)");
       }},
      // The last use's entry gives no value: the one before it does.
      {"amp2's value empty",
       [](std::string t) {
         const std::string from = "(value \"470k\") (footprint \"Resistor_SMD:R_0603_1608Metric\")";
         return t.replace(t.find(from), from.size(), "(value \"\") (footprint \"Resistor_SMD:R_0603_1608Metric\")");
       }},
      // A use without an entry takes the last entry's reference and unit.
      {"amp1's R unrecorded", [](std::string t) { return without_entry(t, kAmp1, kAmpR); }},
      {"amp1's U unrecorded", [](std::string t) { return without_entry(t, kAmp1, kAmpU); }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const fs::path root = copy_hierarchy(dir.path() / v.name);
    write_text(root, v.root(read_text(root)));
    expect_readings_as_netlist(kicad, root);
  }
}

TEST_P(Kicad6Hierarchy, APartPlacedInAReusedSheetReadsItsReferenceInEachUse) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path root = copy_hierarchy(dir.path() / "placed");
  const fs::path amp = root.parent_path() / "amp.kicad_sch";
  const std::string amp_text = read_text(amp);
  const std::string fresh = "00000000-1111-4222-8333-444444444444";
  const std::string part =
      "(symbol (lib_id \"Device:R\") (at 127 101.6 0) (unit 1)\n"
      "    (in_bom yes) (on_board yes)\n"
      "    (uuid " + fresh + ")\n"
      "    (property \"Reference\" \"R?\" (id 0) (at 129.54 100.33 0)\n      (effects (font (size 1.27 1.27)) (justify left))\n    )\n"
      "    (property \"Value\" \"1k\" (id 1) (at 129.54 102.87 0)\n      (effects (font (size 1.27 1.27)) (justify left))\n    )\n"
      "    (property \"Footprint\" \"Resistor_SMD:R_0603_1608Metric\" (id 2) (at 125.222 101.6 90)\n      (effects (font (size 1.27 1.27)) hide)\n    )\n"
      "    (property \"Datasheet\" \"~\" (id 3) (at 127 101.6 0)\n      (effects (font (size 1.27 1.27)) hide)\n    )\n"
      "    (pin \"1\" (uuid 00000000-1111-4222-8333-444444444445))\n"
      "    (pin \"2\" (uuid 00000000-1111-4222-8333-444444444446))\n  )";
  auto insert = sexp::insert_item_command(amp_text, part, sexp::ItemPlacement::automatic(), "Add part");
  ASSERT_TRUE(insert) << insert.error().message();
  auto placed = sexp::apply_schematic_command("amp.kicad_sch", amp_text, *insert);
  ASSERT_TRUE(placed) << placed.error().message();
  auto design = design_below(root);
  ASSERT_TRUE(design && design->has_value());
  auto table = plan_use_records(**design, {{amp, fresh, std::string(kAmp1), "R12", 1, "1k", "Resistor_SMD:R_0603_1608Metric"},
                                           {amp, fresh, std::string(kAmp2), "R13", 1, "1k", "Resistor_SMD:R_0603_1608Metric"}});
  ASSERT_TRUE(table && *table) << (table ? "" : table.error().message());
  std::vector<sexp::JournalEntry> writes(1);
  writes[0].path = amp;
  writes[0].expected = amp_text;
  writes[0].replacement = placed->new_text;
  writes.push_back(std::move(**table));
  ASSERT_TRUE(sexp::commit_file_transaction(root.parent_path(), std::move(writes)));
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  ASSERT_TRUE(netlist->component("R12") && netlist->component("R13"));
  EXPECT_EQ(netlist->component("R12")->sheet_path, "/amp1/");
  EXPECT_EQ(netlist->component("R13")->sheet_path, "/amp2/");
  EXPECT_EQ(netlist->component("R13")->value, "1k");
  EXPECT_FALSE(netlist->component("R?"));
  expect_readings_as_netlist(kicad, root, 7);
}

INSTANTIATE_TEST_SUITE_P(Versions, Kicad6Hierarchy, TOLVANE_KICAD_VERSIONS);

// A sheet kept in a folder of its own and used by two projects: what the
// model reads as each project's record of each part is what each project's
// netlist holds.
class SharedSheet : public ::testing::TestWithParam<kit::Version> {};

TEST_P(SharedSheet, EachProjectReadsItsOwnRecords) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  fs::copy(kFormats / "kicad9-sch-20250114" / "shared_sheet", dir.path(), fs::copy_options::recursive);
  for (const char* project : {"alpha", "beta"}) {
    SCOPED_TRACE(project);
    const fs::path root = dir.path() / project / (std::string(project) + ".kicad_sch");
    auto netlist = kit::netlist(kicad, root);
    ASSERT_TRUE(netlist) << netlist.error();
    ParsedSchematicFiles parsed;
    auto uses = design_sheet_uses(root, {}, parsed);
    ASSERT_TRUE(uses) << uses.error().message();
    const auto keys = uses_of_file(*uses, dir.path() / "shared" / "keys.kicad_sch");
    ASSERT_EQ(keys.size(), 1u);
    auto sheet = read_schematic_document(keys[0]->file);
    ASSERT_TRUE(sheet) << sheet.error().message();
    std::size_t checked = 0;
    for (const SchematicSymbol& s : sheet->symbols) {
      const std::vector<SymbolInstance> records = symbol_instances(s);
      auto record = std::find_if(records.begin(), records.end(), [&](const SymbolInstance& r) {
        return r.project == std::optional<std::string>(project) && r.path == keys[0]->instance_path;
      });
      ASSERT_NE(record, records.end()) << s.uuid;
      const kit::NetlistComponent* comp = netlist->component(record->reference.value_or(""));
      ASSERT_NE(comp, nullptr) << record->reference.value_or("");
      EXPECT_EQ(comp->sheet_path, keys[0]->names);
      ++checked;
    }
    EXPECT_EQ(checked, netlist->components.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SharedSheet, TOLVANE_KICAD_VERSIONS);

class BareUuidEdits : public ::testing::TestWithParam<kit::Version> {};

// Rotating a part of a KiCad 7 sheet through the model and saving: KiCad
// loads the file, every uuid is still bare, and rotating back gives the file.
TEST_P(BareUuidEdits, ARotationLoadsAndTheRotationBackIsTheFile) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path sheet = dir.path() / "kicad7_sheet.kicad_sch";
  fs::copy_file(kKicad7 / "kicad7_sheet.kicad_sch", sheet);
  fs::copy_file(kKicad7 / "kicad7_sheet.kicad_pro", dir.path() / "kicad7_sheet.kicad_pro");
  const std::string original = read_text(sheet);
  auto turn = [&](double angle) {
    auto model = read_schematic_document(sheet);
    ASSERT_TRUE(model) << model.error().message();
    for (auto& s : model->symbols)
      if (s.uuid == "c8d47a2a-634e-4096-b526-f5b9d51f126a") rotate_symbol(s, angle);
    ASSERT_TRUE(save_schematic(*model));
  };
  turn(90);
  EXPECT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
  EXPECT_EQ(read_text(sheet).find("(uuid \""), std::string::npos);
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_TRUE(netlist->component("R1"));
  turn(0);
  EXPECT_EQ(read_text(sheet), original);
}

INSTANTIATE_TEST_SUITE_P(Versions, BareUuidEdits, TOLVANE_KICAD_VERSIONS);

}  // namespace
