// Single-pin nets of one saved sheet: the scan by labels and connectivity,
// the candidate object of one label group, and the reference and position of
// a placed symbol.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/cli_support.hpp"
#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/single_pin.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::test {
namespace {

using cli_test::TempFolder;
using cli_test::write_file;
namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;

// Test:P has one pin "A" at its origin, so a part placed at (x, y) has its
// pin there.
std::string pin_part(const char* reference, double x, double y) {
  return sch::placed("Test:P", reference, "x", {.x = x, .y = y});
}

std::vector<SinglePinCandidate> scan(const TempFolder& dir, const std::vector<std::string>& items) {
  static int files = 0;
  fs::path path = dir / ("scan" + std::to_string(++files) + ".kicad_sch");
  write_file(path, sch::sheet_text(items));
  auto rows = sheet_single_pin_nets(path);
  EXPECT_TRUE(rows) << rows.error().describe();
  return rows ? *rows : std::vector<SinglePinCandidate>{};
}

SheetScanPin component_pin(const char* reference, const char* pin, const char* name, double x, double y) {
  return SheetScanPin{reference, pin, name, x, y};
}

SheetScanPin sheet_pin(double x, double y) { return SheetScanPin{std::nullopt, "", "", x, y}; }

// ---- the sheet scan ----

TEST(SheetSinglePinNets, GroupsLabelsByTextAndCountsPinsOnTheSheet) {
  TempFolder dir;
  std::vector<SinglePinCandidate> rows = scan(
      dir, {
               // A label touching nothing.
               sch::label("LONE", 100, 100),
               // Two EN labels on separate wires, one reaching P1, the other nothing: one group.
               sch::wire(10, 10, 30, 10), sch::label("EN", 10, 10), pin_part("P1", 30, 10),
               sch::wire(10, 50, 30, 50), sch::label("EN", 10, 50),
               // A global label and a local one of one name reaching a sheet pin.
               sch::wire(10, 70, 30, 70), sch::global_label("IRQ", 10, 70), sch::label("IRQ", 20, 70),
               sch::sheet_with_pins(30, 65, {{30, 70}}),
               // A power symbol's own pin is no connection; P2 on its wire is.
               sch::placed("power:GND", "#PWR01", "GND", {.x = 50, .y = 80}), sch::wire(50, 80, 60, 80),
               pin_part("P2", 60, 80),
               // Two pins on one label's net: no candidate.
               sch::wire(10, 90, 30, 90), sch::label("BUSY", 10, 90), pin_part("P3", 10, 90), pin_part("P4", 30, 90),
               // Pins reached through two labels of one text on separate wires count together.
               sch::label("SPLIT", 70, 10), pin_part("P5", 70, 10), sch::label("SPLIT", 90, 10), pin_part("P6", 90, 10),
               // A bus-form label is scanned like any other; the confirmation drops it.
               sch::label("D[0..7]", 120, 120),
           });
  std::vector<std::string> nets;
  for (const SinglePinCandidate& row : rows) nets.push_back(row.net);
  // Named as KiCad's netlist names them: a local label under the sheet's
  // path, a global name or power symbol without one.
  EXPECT_EQ(nets, (std::vector<std::string>{"/D[0..7]", "/EN", "GND", "IRQ", "/LONE"}));
  ASSERT_EQ(rows.size(), 5u);

  EXPECT_EQ(rows[1], (SinglePinCandidate{.net = "/EN",
                                         .sheet_net = "EN",
                                         .kind = sexp::LabelKind::local,
                                         .x = 10,
                                         .y = 10,
                                         .label_kinds = {"NetLabel"},
                                         .cross_sheet_unverified = false,
                                         .pin_count = 1,
                                         .label_count = 2,
                                         .pin = component_pin("P1", "1", "A", 30, 10)}));
  EXPECT_EQ(rows[2].kind, sexp::LabelKind::power);
  EXPECT_EQ(rows[2].sheet_net, std::nullopt) << "a power name is KiCad's net name as it stands";
  EXPECT_TRUE(rows[2].cross_sheet_unverified);
  EXPECT_EQ(rows[2].pin, component_pin("P2", "1", "A", 60, 80));
  EXPECT_EQ(rows[3].label_kinds, (std::set<std::string>{"GlobalLabel", "NetLabel"}));
  EXPECT_EQ(rows[3].kind, sexp::LabelKind::local) << "local labels are collected before global ones";
  EXPECT_TRUE(rows[3].cross_sheet_unverified);
  EXPECT_EQ(rows[3].label_count, 2u);
  EXPECT_EQ(rows[3].pin, sheet_pin(30, 70));
  EXPECT_EQ(rows[4].pin, std::nullopt);
  EXPECT_EQ(rows[4].pin_count, 0u);
  EXPECT_EQ(rows[4].label_count, 1u);
  EXPECT_EQ(rows[4].kicad_net, std::nullopt) << "only the netlist's confirmation ties a row to a net";
}

TEST(SheetSinglePinNets, AnUnreadableSheetIsTheFailure) {
  TempFolder dir;
  write_file(dir / "bad.kicad_sch", "(kicad_sch (version 20250114)");
  EXPECT_FALSE(sheet_single_pin_nets(dir / "bad.kicad_sch"));
  EXPECT_FALSE(sheet_single_pin_nets(dir / "missing.kicad_sch"));
}

// ---- the candidate of one group, the reference of one symbol ----

TEST(SinglePinCandidate, CountsPinsAcrossEveryRootOfTheGroup) {
  PinsByRoot pins;
  pins[PointKey{1, 1}].push_back(SheetScanPin{"R1", "2", "~", 1.5, 2.5});
  pins[PointKey{3, 3}].push_back(sheet_pin(7, 8));
  SinglePinLabelGroup group{"SIG", {{1, 1}, {2, 2}}, 2, {"NetLabel", "GlobalLabel"}, 10, 20, sexp::LabelKind::local,
                            true};
  auto candidate = single_pin_candidate(group, pins);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(*candidate, (SinglePinCandidate{.net = "SIG",
                                            .sheet_net = std::nullopt,
                                            .kind = sexp::LabelKind::local,
                                            .x = 10,
                                            .y = 20,
                                            .label_kinds = {"GlobalLabel", "NetLabel"},
                                            .cross_sheet_unverified = true,
                                            .pin_count = 1,
                                            .label_count = 2,
                                            .pin = SheetScanPin{"R1", "2", "~", 1.5, 2.5}}));
  group.roots.push_back({3, 3});
  EXPECT_FALSE(single_pin_candidate(group, pins)) << "a second pin, at another root, ends the candidate";
  group.roots = {{3, 3}};
  EXPECT_EQ(single_pin_candidate(group, pins)->pin, sheet_pin(7, 8));
  group.roots = {{9, 9}};
  group.kicad_name = "/SIG";
  auto none = single_pin_candidate(group, pins);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pin_count, 0u);
  EXPECT_EQ(none->pin, std::nullopt);
  EXPECT_EQ(none->net, "/SIG");
  EXPECT_EQ(none->sheet_net, "SIG") << "the labels' text is kept where KiCad names the net otherwise";
}

}  // namespace
}  // namespace tolvane::core::test
