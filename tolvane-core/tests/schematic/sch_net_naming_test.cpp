// Net names as KiCad's netlist gives them, on small hand-made designs. Each
// expected name is what `kicad-cli sch export netlist` of KiCad 9.0.8 (and
// 10.0.7) gives for the same items.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

// A placed symbol with a hidden power-input pin named `pin_name` at its origin.
std::string hidden_pin_definition(const std::string& pin_name) {
  return "\t\t(symbol \"Test:H_" + pin_name +
         "\"\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n\t\t\t(symbol \"H_" + pin_name +
         "_1_1\"\n\t\t\t\t(pin power_in line\n\t\t\t\t\t(at 0 0 90)\n\t\t\t\t\t(length 0)\n\t\t\t\t\t(hide yes)\n"
         "\t\t\t\t\t(name \"" +
         pin_name + "\"\n" + effects("\t\t\t\t\t\t") + "\t\t\t\t\t)\n\t\t\t\t\t(number \"1\"\n" +
         effects("\t\t\t\t\t\t") + "\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";
}

// The sheet text with extra definitions among its embedded ones and its own
// UUID (a child sheet's differs from the root's).
std::string sheet_file_text(const std::vector<std::string>& items, const std::vector<std::string>& definitions = {},
                            const std::string& uuid = "") {
  std::string text = sheet_text(items);
  const std::size_t at = text.find("\t\t(symbol \"Test:P\"");
  std::string extra;
  for (const std::string& d : definitions) extra += d;
  text.insert(at, extra);
  if (!uuid.empty()) {
    const std::string root_uuid = "(uuid \"5c0e0000-0000-4000-8000-000000000000\")";
    text.replace(text.find(root_uuid), root_uuid.size(), "(uuid \"" + uuid + "\")");
  }
  return text;
}

struct Named {
  sexp::LoadedSexpDocument document;
  std::vector<sexp::LabelItem> entries;
  SchematicConnectivity model;
  SheetNetNaming naming;
  // KiCad's name of the net at (x, y) in the sheet's first use.
  std::optional<std::string> at(double x, double y) {
    return naming.name_of(0, connectivity_find_root(model, schematic_point_key(x, y)));
  }
};

Named name_file(const fs::path& file) {
  auto document = sexp::load_sexp_document(file);
  EXPECT_TRUE(document) << file;
  Named n{std::move(*document), {}, {}, {}};
  n.entries = sexp::collect_net_labels(n.document.root());
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(n.document.root());
  n.model = build_sch_connectivity(n.document.root(), wires, n.entries);
  n.naming = name_sheet_nets(file, n.document.root(), n.entries, n.model);
  return n;
}

// A design of a root sheet placing one sheet "Sub" (sub.kicad_sch) whose pin
// P1 stands at (50, 10) on the root; on the sub-sheet its hierarchical label
// P1 stands at (10, 10).
struct TwoSheets {
  tolvane::test::TempDir dir{"tolvane-net-naming"};
  fs::path root = dir.path() / "design.kicad_sch";
  fs::path sub = dir.path() / "sub.kicad_sch";
  TwoSheets(std::vector<std::string> root_items, std::vector<std::string> sub_items,
            const std::vector<std::string>& definitions = {}) {
    root_items.push_back(sheet_with_pins(50, 5, {{50, 10}}));
    root_items.push_back(wire(30, 10, 50, 10));
    sub_items.push_back(hierarchical_label("P1", 10, 10));
    sub_items.push_back(wire(10, 10, 30, 10));
    tolvane::test::write_text(dir.path() / "design.kicad_pro", "{}\n");
    tolvane::test::write_text(root, sheet_file_text(root_items, definitions));
    tolvane::test::write_text(sub, sheet_file_text(sub_items, definitions, "5c0e0000-0000-4000-8000-0000000000aa"));
  }
};

}  // namespace

// On the wires of one sheet: the rank of the driver first, then among equals
// the smaller text; a power symbol before a hidden power pin of any text.
TEST(SchNetNaming, OneSheetTakesTheStrongestDriverThenTheSmallerText) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> definitions;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two power symbols",
       {wire(0, 0, 10, 0), placed("power:GND", "#PWR01", "VCC", {.x = 0, .y = 0}),
        placed("power:GND", "#PWR02", "+5V", {.x = 10, .y = 0})},
       {},
       "+5V"},
      {"a power symbol before a hidden pin of a smaller name",
       {wire(0, 0, 10, 0), placed("power:GND", "#PWR01", "ZZZ", {.x = 0, .y = 0}),
        placed("Test:H_AAA", "U1", "H", {.x = 10, .y = 0})},
       {hidden_pin_definition("AAA")},
       "ZZZ"},
      {"a hidden pin before a local label",
       {wire(0, 0, 10, 0), label("AA", 0, 0), placed("Test:H_ZZ", "U1", "H", {.x = 10, .y = 0})},
       {hidden_pin_definition("ZZ")},
       "ZZ"},
      {"a global label before a power symbol",
       {wire(0, 0, 10, 0), global_label("GZ", 0, 0), placed("power:GND", "#PWR01", "PA", {.x = 10, .y = 0})},
       {},
       "GZ"},
      {"a local label carries the root's path", {wire(0, 0, 10, 0), label("LB", 0, 0), label("LA", 10, 0)}, {}, "/LA"},
      {"byte order, not letter order", {wire(0, 0, 10, 0), label("a5", 0, 0), label("B5", 10, 0)}, {}, "/B5"},
      {"a local label before a hierarchical one",
       {wire(0, 0, 10, 0), hierarchical_label("HA", 0, 0), label("LZ", 10, 0)},
       {},
       "/LZ"},
  };
  for (const Case& c : cases) {
    tolvane::test::TempDir dir("tolvane-net-naming");
    const fs::path file = dir.path() / "alone.kicad_sch";
    tolvane::test::write_text(file, sheet_file_text(c.items, c.definitions));
    Named n = name_file(file);
    ASSERT_EQ(n.naming.uses.size(), 1u) << c.name;
    EXPECT_EQ(n.naming.uses[0].sheet_path, "/") << c.name;
    EXPECT_EQ(n.at(0, 0), c.expected) << c.name;
    EXPECT_EQ(n.at(10, 0), c.expected) << c.name;
  }
}

// Through a sheet pin the net is one, named by its strongest driver on either
// side; among equals the one nearer the root names it.
TEST(SchNetNaming, ASheetPinJoinsTheNetsOfBothSheetsUnderOneName) {
  struct Case {
    const char* name;
    std::vector<std::string> root_items;
    std::vector<std::string> sub_items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the root's label before the sub-sheet's of a smaller text", {label("RZ", 30, 10)}, {label("CA", 30, 10)},
       "/RZ"},
      {"the root's label before the sub-sheet's hierarchical label", {label("VPP/MCLR", 30, 10)}, {}, "/VPP{slash}MCLR"},
      {"the sub-sheet's label before the root's sheet pin", {}, {label("CQ", 30, 10)}, "/Sub/CQ"},
      {"the sub-sheet's hierarchical label alone", {}, {}, "/Sub/P1"},
      {"the sub-sheet's power symbol before the root's label",
       {label("RL", 30, 10)},
       {placed("power:GND", "#PWR01", "+PW", {.x = 30, .y = 10})},
       "+PW"},
      {"the root's power symbol before the sub-sheet's of a smaller name",
       {placed("power:GND", "#PWR01", "ZZP", {.x = 30, .y = 10})},
       {placed("power:GND", "#PWR02", "AAP", {.x = 30, .y = 10})},
       "ZZP"},
  };
  for (const Case& c : cases) {
    TwoSheets design(c.root_items, c.sub_items);
    Named root = name_file(design.root);
    Named sub = name_file(design.sub);
    ASSERT_EQ(sub.naming.uses.size(), 1u) << c.name;
    EXPECT_EQ(sub.naming.uses[0].sheet_path, "/Sub/") << c.name;
    EXPECT_TRUE(sub.naming.uses[0].instance_path.starts_with("/5c0e0000-0000-4000-8000-000000000000/")) << c.name;
    EXPECT_EQ(root.at(30, 10), c.expected) << c.name;
    EXPECT_EQ(sub.at(10, 10), c.expected) << c.name;
    EXPECT_EQ(sub.at(30, 10), c.expected) << c.name;
  }
}

// A sheet that no project places is its own root.
TEST(SchNetNaming, ASheetAloneIsItsOwnRoot) {
  tolvane::test::TempDir dir("tolvane-net-naming");
  const fs::path file = dir.path() / "alone.kicad_sch";
  tolvane::test::write_text(file, sheet_file_text({wire(0, 0, 10, 0), hierarchical_label("H", 0, 0)}));
  Named n = name_file(file);
  EXPECT_EQ(n.at(10, 0), "/H");
  // A point of no net with a driver has no name here: its pins name it.
  EXPECT_EQ(n.at(70, 70), std::nullopt);
}

// Buses through sheet pins, on the design in fixtures/net_naming/group_buses,
// with the names KiCad 9.0.8's and 10.0.7's netlists give it: a member that a
// sheet carries only on buses still joins the sheets above and below it
// (FP0 on the root, IO0 on the leaf); a member takes the rank of its bus's
// strongest label (Beta's F0 on a locally labelled bus before Alpha's
// hierarchical F0); a label on a member of a bus that no label names gives
// up its name to the sheets' (the root's G.S); alias members of a labelled
// bus take the root's name; and KiCad 9 joins no member whose group prefix or
// own name holds markup, where KiCad 10 does.
TEST(SchNetNaming, BusesThroughSheetPinsAsEachKicadNamesThem) {
  struct Case {
    const char* file;
    double x, y;
    const char* kicad9;
    const char* kicad10;
  };
  const std::vector<Case> cases = {
      {"buses.kicad_sch", 40, 46.19, "/G.~{R}", "/Alpha/G.~{R}"},
      {"buses.kicad_sch", 40, 53.81, "/Alpha/G.S", "/Alpha/G.S"},
      {"alpha.kicad_sch", 40, 96.19, "/Alpha/G.~{R}", "/Alpha/G.~{R}"},
      {"alpha.kicad_sch", 40, 103.81, "/Alpha/G.S", "/Alpha/G.S"},
      {"alpha.kicad_sch", 60, 96.19, "/X", "/X"},
      {"alpha.kicad_sch", 80, 96.19, "/Beta/F0", "/Beta/F0"},
      {"alpha.kicad_sch", 80, 103.81, "/Beta/F1", "/Beta/F1"},
      {"alpha.kicad_sch", 100, 96.19, "/Alpha/P_{A}.X", "/Alpha/P_{A}.X"},
      {"beta.kicad_sch", 40, 146.19, "/Beta/G.~{R}", "/Alpha/G.~{R}"},
      {"beta.kicad_sch", 40, 153.81, "/Alpha/G.S", "/Alpha/G.S"},
      {"beta.kicad_sch", 60, 146.19, "/X", "/X"},
      {"beta.kicad_sch", 60, 153.81, "/Y", "/Y"},
      {"beta.kicad_sch", 80, 146.19, "/Beta/P_{A}.X", "/Alpha/P_{A}.X"},
      {"beta.kicad_sch", 80, 153.81, "/Beta/P_{A}.Y", "/Alpha/P_{A}.Y"},
      {"leaf.kicad_sch", 40, 96.19, "/FP0", "/FP0"},
      {"leaf.kicad_sch", 40, 103.81, "/FP1", "/FP1"},
  };
  const fs::path folder = fs::path(TOLVANE_TEST_FIXTURES) / "net_naming" / "group_buses";
  const std::optional<int> machine = found_kicad_major();
  for (int major : {9, 10}) {
    set_found_kicad_major_for_testing(major);
    for (const Case& c : cases) {
      Named n = name_file(folder / c.file);
      EXPECT_EQ(n.at(c.x, c.y), major == 9 ? c.kicad9 : c.kicad10)
          << "KiCad " << major << ", " << c.file << " (" << c.x << ", " << c.y << ")";
    }
  }
  set_found_kicad_major_for_testing(machine);
}

// A refusal to join two nets names each as the sheet does and, where the
// design names it otherwise than the sheet's text with its path, as KiCad
// does.
TEST(SchNetNaming, AShortNamesBothNetsAsTheSheetAndAsKicadDoes) {
  TwoSheets design({label("VPP/MCLR", 30, 10)}, {wire(30, 20, 40, 20), label("Q", 40, 20)});
  auto document = sexp::load_sexp_document(design.sub);
  ASSERT_TRUE(document);
  NetJoinCheck check = sheet_join_check(document->root());
  const std::optional<NamedShort> s = check.add_wire(30, 10, 30, 20);
  ASSERT_TRUE(s);
  const std::string text = ShortNames(design.sub, document->root()).text(*s);
  EXPECT_NE(text.find("net 'P1' (KiCad's '/VPP{slash}MCLR')"), std::string::npos) << text;
  EXPECT_NE(text.find("net 'Q'"), std::string::npos) << text;
  EXPECT_EQ(text.find("/Sub/Q"), std::string::npos) << text;
}
