#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_sexp/wire_grid.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

namespace {

std::vector<sexp::Point> junctions_of(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  return tree ? sexp::read_junctions(tree->root()) : std::vector<sexp::Point>{};
}

std::string without(std::string text, const std::string& item) {
  auto at = text.find(item);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.erase(at, item.size());
  return text;
}

// A pin end at (x, y): Test:P has one pin at its origin.
std::string pin_at(double x, double y, const char* reference = "P1") {
  return placed("Test:P", reference, "P", {.x = x, .y = y});
}

// One probed dot: the sheet, the dot's item text and the probe.
struct DotCase {
  const char* name;
  std::vector<std::string> items;  // besides the dot at (10, 10)
  bool kept;
};

}  // namespace

TEST(InsertionAnchor, IsTheFirstPlacedSymbolNeverALibraryDefinitionOrInstanceList) {
  std::string sheet = sheet_text({"\t(symbol_instances\n\t\t(path \"/x\"\n\t\t\t(reference \"R9\")\n\t\t)\n\t)\n",
                                  wire(0, 0, 10, 0), placed("Device:R", "R1", "10k", {.x = 50, .y = 50})});
  std::size_t anchor = insertion_anchor(sheet);
  EXPECT_EQ(sheet.substr(anchor, 9), "(symbol\n\t");
  EXPECT_NE(sheet.substr(anchor, 200).find("(lib_id \"Device:R\")"), std::string::npos);
  EXPECT_GT(anchor, sheet.find("(symbol_instances"));

  // The item goes on a line of its own in front of the symbol's, in the
  // sheet's indentation; a second item follows the first.
  std::string once = insert_before_first_symbol(sheet, "(A)");
  std::string twice = insert_before_first_symbol(once, "(B)");
  EXPECT_EQ(twice, sheet.substr(0, anchor) + "(A)\n\t(B)\n\t" + sheet.substr(anchor));
  // Items that do not read as lists go in as they are.
  EXPECT_EQ(insert_before_first_symbol(sheet, "(A"), sheet.substr(0, anchor) + "(A" + sheet.substr(anchor));
}

TEST(InsertionAnchor, WithoutPlacedSymbolsIsTheLastClosingParenthesis) {
  std::string sheet = sheet_text({wire(0, 0, 10, 0)});
  std::string out = insert_before_first_symbol(sheet, "X");
  EXPECT_EQ(out, sheet.substr(0, sheet.size() - 2) + "X)\n");
  EXPECT_EQ(insert_before_first_symbol("no list", "X"), "no listX");
  // Unparsable text: the raw scan still finds the final ")".
  EXPECT_EQ(insert_before_first_symbol("(kicad_sch (a \"b) )", "X"), "(kicad_sch (a \"b) X)");
}

TEST(InsertWireText, AddsTheWireAndTheDotsItNeeds) {
  // A pin inside the new wire gets a dot; a pin at its end does not.
  std::string sheet = sheet_text({pin_at(10, 7.62), pin_at(10, 0, "P2"), placed("Device:R", "R1", "1k", {.x = 80, .y = 80})});
  std::string out = insert_wire_text(sheet, 10, 0, 10, 20);
  auto tree = sexp::sexp_parse(out);
  ASSERT_TRUE(tree);
  // The new wire goes in cut at the pin, as two wires meeting there.
  auto wires = sexp::read_wires(tree->root());
  ASSERT_EQ(wires.size(), 2u);
  EXPECT_EQ((std::vector<double>{wires[0].y1, wires[0].y2, wires[1].y1, wires[1].y2}),
            (std::vector<double>{0, 7.62, 7.62, 20}));
  auto dots = junctions_of(out);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0], (sexp::Point{10, 7.62}));
  // Wire first, then its dot, both in front of the first placed symbol.
  std::size_t w = out.find("(wire"), j = out.find("(junction"), s = out.find("(symbol\n\t\t(lib_id");
  EXPECT_LT(w, j);
  EXPECT_LT(j, s);
  EXPECT_EQ(out.substr(0, sheet.find("\t(symbol\n\t\t(lib_id") + 1), sheet.substr(0, sheet.find("\t(symbol\n\t\t(lib_id") + 1));
}

TEST(InsertWireText, AWireEndOnTheNewWireGetsADotUnlessOneIsThere) {
  std::string sheet = sheet_text({wire(5, 10, 5, 0)});
  EXPECT_EQ(junctions_of(insert_wire_text(sheet, 0, 10, 20, 10)), (std::vector<sexp::Point>{{5, 10}}));
  std::string dotted = sheet_text({wire(5, 10, 5, 0), junction(5.005, 10)});
  EXPECT_EQ(junctions_of(insert_wire_text(dotted, 0, 10, 20, 10)).size(), 1u);
  // Text that does not parse still gets its wire, but no dots.
  std::string broken = "(kicad_sch (wire (pts (xy 5 10) (xy 5 0))) \"open";
  std::string out = insert_wire_text(broken, 0, 10, 20, 10);
  EXPECT_NE(out.find("(wire", out.find("(wire") + 1), std::string::npos);
  EXPECT_EQ(out.find("(junction"), std::string::npos);
}

TEST(ReconcileJunctions, NoProbePointsLeavesEvenUnparsableTextAlone) {
  std::string broken = "(kicad_sch (junction (at 1 1)";
  auto r = reconcile_junctions(broken, {});
  EXPECT_EQ(r.text, broken);
  EXPECT_EQ(r.added + r.pruned, 0u);
  std::string sheet = sheet_text({junction(10, 10)});
  std::vector<sexp::Point> probe{{10, 10}};
  EXPECT_EQ(reconcile_junctions(broken, probe).text, broken);
}

// The dot at (10, 10), probed there, in a sheet whose pin positions are known
// (R9 far away has resolvable pins) unless the case says otherwise.
TEST(ReconcileJunctions, DecisionTableForAnExistingDot) {
  const std::string far_r = placed("Device:R", "R9", "1k", {.x = 200, .y = 200});
  const std::vector<DotCase> cases = {
      // Fewer than three ways meet: the ends join without a dot.
      {"corner of two wires", {wire(0, 10, 10, 10), wire(10, 10, 10, 30), far_r}, false},
      {"crossing of two wires", {wire(0, 10, 20, 10), wire(10, 0, 10, 30), far_r}, true},
      {"a wire ending on another's middle", {wire(0, 10, 20, 10), wire(10, 10, 10, 30), far_r}, true},
      {"three wire ends", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), wire(10, 10, 10, 30), far_r}, true},
      {"free end of one wire", {wire(0, 10, 10, 10), far_r}, false},
      {"one wire and a pin end", {wire(0, 10, 10, 10), pin_at(10, 10)}, false},
      {"a pin end inside one wire", {wire(0, 10, 20, 10), pin_at(10, 10)}, true},
      {"a corner and a pin end", {wire(0, 10, 10, 10), wire(10, 10, 10, 30), pin_at(10, 10)}, true},
      {"one wire and only a label", {wire(0, 10, 10, 10), label("N", 10, 10), far_r}, false},
      {"one wire and a sheet pin", {wire(0, 10, 10, 10), sheet_with_pins(10, 5, {{10, 10}}), far_r}, false},
      {"a corner and a sheet pin", {wire(0, 10, 10, 10), wire(10, 10, 10, 30), sheet_with_pins(10, 5, {{10, 10}}), far_r}, true},
      {"no wire at all", {pin_at(10, 10)}, false},
      {"a bus runs through", {bus(0, 10, 20, 10), far_r}, true},
      {"diagonal wire does not count", {wire(0, 0, 10, 10), wire(10, 10, 20, 10), far_r}, false},
      {"pins unknown: symbols without definitions", {wire(0, 10, 10, 10), placed("Lib:Missing", "U1", "X", {.x = 80, .y = 80})}, true},
  };
  for (const DotCase& c : cases) {
    std::string dot = junction(10, 10);
    std::vector<std::string> items = c.items;
    items.insert(items.begin(), dot);
    std::string sheet = sheet_text(items);
    std::vector<sexp::Point> probe{{10, 10}};
    auto r = reconcile_junctions(sheet, probe);
    EXPECT_EQ(r.added, 0u) << c.name;
    if (c.kept) {
      EXPECT_EQ(r.pruned, 0u) << c.name;
      EXPECT_EQ(r.text, sheet) << c.name;
    } else {
      EXPECT_EQ(r.pruned, 1u) << c.name;
      EXPECT_EQ(r.text, without(sheet, dot)) << c.name;  // the dot and its line, nothing else
    }
  }
}

// A dot that goes where two pieces of one wire meet in line takes the cut
// with it: the pieces are one wire again, the first in the text keeping its
// place, UUID and the ends that stay. Where anything else meets there, or a
// piece has no UUID, the pieces stay apart.
TEST(ReconcileJunctions, PiecesInLineAreOneWireAgainWhenTheirDotGoes) {
  const std::string far_r = placed("Device:R", "R9", "1k", {.x = 200, .y = 200});
  struct JoinCase {
    const char* name;
    std::vector<std::string> items;  // besides the dot at (10, 10)
    std::vector<std::array<double, 4>> wires;  // the wires after, in the text's order
  };
  const std::string uuidless = "\t(wire\n\t\t(pts\n\t\t\t(xy 10 10) (xy 20 10)\n\t\t)\n\t)\n";
  const std::vector<JoinCase> cases = {
      {"two pieces", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), far_r}, {{0, 10, 20, 10}}},
      {"each its own way", {wire(10, 10, 0, 10), wire(20, 10, 10, 10), far_r}, {{20, 10, 0, 10}}},
      {"upright, the far piece second", {wire(10, 10, 10, 30), wire(10, 0, 10, 10), far_r}, {{10, 0, 10, 30}}},
      {"three pieces, one dot going", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), wire(20, 10, 30, 10), far_r},
       {{0, 10, 20, 10}, {20, 10, 30, 10}}},
      {"a label where they meet", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), label("N", 10, 10), far_r},
       {{0, 10, 20, 10}}},
      {"a corner stays a corner", {wire(0, 10, 10, 10), wire(10, 10, 10, 30), far_r}, {{0, 10, 10, 10}, {10, 10, 10, 30}}},
      {"a no-connect flag there", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), no_connect(10, 10), far_r},
       {{0, 10, 10, 10}, {10, 10, 20, 10}}},
      {"a piece without a uuid", {wire(0, 10, 10, 10), uuidless, far_r}, {{0, 10, 10, 10}, {10, 10, 20, 10}}},
  };
  for (const JoinCase& c : cases) {
    std::string dot = junction(10, 10);
    std::vector<std::string> items = c.items;
    items.insert(items.begin(), dot);
    const std::string sheet = sheet_text(items);
    const std::vector<sexp::Point> probe{{10, 10}};
    auto r = reconcile_junctions(sheet, probe);
    EXPECT_EQ(r.pruned, 1u) << c.name;
    EXPECT_EQ(r.added, 0u) << c.name;
    auto tree = sexp::sexp_parse(r.text);
    ASSERT_TRUE(tree) << c.name;
    EXPECT_TRUE(sexp::read_junctions(tree->root()).empty()) << c.name;
    std::vector<std::array<double, 4>> wires;
    for (const auto& w : sexp::read_wires(tree->root())) wires.push_back({w.x1, w.y1, w.x2, w.y2});
    EXPECT_EQ(wires, c.wires) << c.name;
  }
  // The wire kept is the first of the two, byte for byte but its moved end;
  // the second goes with its line.
  const std::string first = wire(0, 10, 10, 10), second = wire(10, 10, 20, 10);
  const std::string dot = junction(10, 10);
  const std::string sheet = sheet_text({dot, first, second, far_r});
  std::string joined = without(without(sheet, dot), second);
  joined.replace(joined.find("(xy 0 10) (xy 10 10)"), 20, "(xy 0 10) (xy 20 10)");
  const std::vector<sexp::Point> probe{{10, 10}};
  EXPECT_EQ(reconcile_junctions(sheet, probe).text, joined);
}

// A pin end moving along a wire it was cut at: the dot and the cut go with
// it in one upkeep, the pieces taking the new cut in order.
TEST(ReconcileJunctions, ADotAndItsCutMoveAlongTheWireWithThePin) {
  const std::string dot = junction(10, 10);
  const std::string a = wire(0, 10, 10, 10), b = wire(10, 10, 30, 10);
  const std::string home = pin_at(10, 10), away = pin_at(20, 10);
  const std::string before = sheet_text({dot, a, b, home});
  std::string after = before;
  after.replace(after.find(home), home.size(), away);
  auto r = reconcile_junctions_after_edit(before, after);
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(r.added, 1u);
  auto wires_and_dots = [](const std::string& text) {
    auto tree = sexp::sexp_parse(text);
    EXPECT_TRUE(tree);
    std::vector<std::array<double, 4>> wires;
    std::vector<std::string> uuids;
    if (!tree) return std::tuple{wires, uuids, std::vector<sexp::Point>{}};
    for (const auto& w : sexp::read_wires(tree->root())) {
      wires.push_back({w.x1, w.y1, w.x2, w.y2});
      uuids.push_back(w.uuid.value_or(""));
    }
    return std::tuple{wires, uuids, sexp::read_junctions(tree->root())};
  };
  const auto [wires, uuids, dots] = wires_and_dots(r.text);
  EXPECT_EQ(wires, (std::vector<std::array<double, 4>>{{0, 10, 20, 10}, {20, 10, 30, 10}}));
  EXPECT_EQ(dots, (std::vector<sexp::Point>{{20, 10}}));
  // And back: the wires as they were, UUIDs included, and the dot where it was.
  std::string back = r.text;
  back.replace(back.find(away), away.size(), home);
  auto home_again = reconcile_junctions_after_edit(r.text, back);
  EXPECT_EQ(home_again.pruned, 1u);
  EXPECT_EQ(home_again.added, 1u);
  EXPECT_EQ(wires_and_dots(home_again.text), wires_and_dots(before));
  EXPECT_EQ(std::get<1>(wires_and_dots(before)), uuids);
}

TEST(ReconcileJunctions, APinEndInsideOneWireGetsADot) {
  std::string sheet = sheet_text({wire(0, 10, 20, 10), pin_at(10.00004, 10)});
  std::vector<sexp::Point> probe{{10.00004, 10}, {10.00001, 10.00002}};
  auto r = reconcile_junctions(sheet, probe);
  EXPECT_EQ(r.added, 1u);  // both probes round to one point
  EXPECT_EQ(r.pruned, 0u);
  EXPECT_EQ(junctions_of(r.text), (std::vector<sexp::Point>{{10, 10}}));
  EXPECT_LT(r.text.find("(junction"), r.text.find("(symbol\n\t\t(lib_id"));
  // The wire is cut at the dot: KiCad joins a pin to a wire at its ends.
  auto cut = sexp::sexp_parse(r.text);
  ASSERT_TRUE(cut);
  auto pieces = sexp::read_wires(cut->root());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ((std::vector<double>{pieces[0].x1, pieces[0].x2, pieces[1].x1, pieces[1].x2}),
            (std::vector<double>{0, 10, 10, 20}));

  struct NoDot {
    const char* name;
    std::vector<std::string> items;
  };
  const std::vector<NoDot> none = {
      {"no-connect flag there", {wire(0, 10, 20, 10), pin_at(10, 10), no_connect(10, 10)}},
      {"pin at the wire's end", {wire(0, 10, 10, 10), pin_at(10, 10)}},
      {"pin at a T of two wires", {wire(0, 10, 20, 10), wire(10, 10, 10, 30), pin_at(10, 10)}},
      {"no pin, only a wire", {wire(0, 10, 20, 10), placed("Device:R", "R9", "1k", {.x = 200, .y = 200})}},
      {"diagonal wire", {wire(0, 0, 20, 20), pin_at(10, 10)}},
      {"pins unknown", {wire(0, 10, 20, 10), placed("Lib:Missing", "U1", "X", {.x = 10, .y = 10})}},
  };
  for (const NoDot& c : none) {
    std::string s = sheet_text(c.items);
    std::vector<sexp::Point> p{{10, 10}};
    auto out = reconcile_junctions(s, p);
    EXPECT_EQ(out.added, 0u) << c.name;
    EXPECT_EQ(out.text, s) << c.name;
  }
}

TEST(ReconcileJunctions, ARemovalFromOneProbeBeatsAKeepFromAnother) {
  // The dot at (10.005, 10) is near both probes: (10, 10) sees one wire and
  // nothing else (remove); (10.009, 10) also sees the vertical wire (keep).
  std::string dot = junction(10.005, 10);
  std::string sheet = sheet_text({dot, wire(10, 10, 20, 10), wire(10.015, 10, 10.015, 0),
                                  placed("Device:R", "R9", "1k", {.x = 200, .y = 200})});
  std::vector<sexp::Point> probes{{10.009, 10}, {10, 10}, {10.001, 10}};
  auto r = reconcile_junctions(sheet, probes);
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(r.text, without(sheet, dot));
}

TEST(ReconcileJunctions, DotsAwayFromProbesAndUnreadableDotsStay) {
  std::string lonely = junction(50, 50);  // nothing justifies it, but it is not probed
  std::string no_at = "\t(junction\n\t\t(diameter 0)\n\t\t(uuid \"5c0e0000-0000-4000-8000-00000000ffff\")\n\t)\n";
  std::string sheet = sheet_text({lonely, no_at, junction(10, 10), wire(0, 10, 10, 10),
                                  placed("Device:R", "R9", "1k", {.x = 200, .y = 200})});
  std::vector<sexp::Point> probe{{10, 10}, {0, 0}};
  auto r = reconcile_junctions(sheet, probe);
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_NE(r.text.find(lonely), std::string::npos);
  EXPECT_NE(r.text.find(no_at), std::string::npos);
}

// A dot is a list that opens with "(junction" outside a string, wherever it
// stands; a list the text holds otherwise is no dot. The dot at (10, 10)
// sees one wire end only, so where it is read it goes with its line.
TEST(ReconcileJunctions, DotsAreTheJunctionListsOfTheText) {
  const std::string far_r = placed("Device:R", "R9", "1k", {.x = 200, .y = 200});
  const std::string named = placed("Device:R", "R8", "junction", {.x = 150, .y = 150});
  const std::string uuid = "(uuid \"5c0e0000-0000-4000-8000-00000000fffe\")";
  const std::string nested = "\n\t\t(junction (at 10 10) " + uuid + ")";
  const std::string dot = junction(10, 10);
  struct Case {
    const char* name;
    std::string dot;
    std::vector<std::string> others;
    std::string removed;  // none when the dot is not read
  };
  const std::vector<Case> cases = {
      {"a dot of the sheet", dot, {far_r}, dot},
      {"a dot beside a part whose value names a junction", dot, {far_r, named}, dot},
      {"a dot inside another item", "\t(frobnicate" + nested + "\n\t)\n", {far_r, junction(50, 50)}, nested},
      {"a list whose name is quoted", "\t(\"junction\" (at 10 10) " + uuid + ")\n", {far_r}, ""},
      {"a list whose name comes after a space", "\t( junction (at 10 10) " + uuid + ")\n", {far_r}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> items = c.others;
    items.insert(items.begin(), {c.dot, wire(0, 10, 10, 10)});
    const std::string sheet = sheet_text(items);
    std::vector<sexp::Point> probe{{10, 10}};
    auto r = reconcile_junctions(sheet, probe);
    EXPECT_EQ(r.added, 0u) << c.name;
    EXPECT_EQ(r.pruned, c.removed.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.text, c.removed.empty() ? sheet : without(sheet, c.removed)) << c.name;
  }
}

TEST(ReconcileJunctionsAfterEdit, FollowsAMovedPin) {
  // P1's pin sat inside the wire with a dot; it moves inside another wire.
  std::string dot = junction(10, 10);
  std::string before = sheet_text({wire(0, 10, 20, 10), wire(0, 40, 20, 40), dot, pin_at(10, 10)});
  std::string after = before;
  after.replace(after.find("(at 10 10 0)\n\t\t(unit"), 12, "(at 12 40 0)");
  auto r = reconcile_junctions_after_edit(before, after);
  EXPECT_EQ(r.pruned, 1u);
  EXPECT_EQ(r.added, 1u);
  EXPECT_EQ(junctions_of(r.text), (std::vector<sexp::Point>{{12, 40}}));

  // A before text without wires: the after text is not even looked at.
  std::string no_wires = sheet_text({pin_at(10, 10)});
  std::string with_wires = sheet_text({wire(0, 10, 20, 10), pin_at(10, 10)});
  auto untouched = reconcile_junctions_after_edit(no_wires, with_wires);
  EXPECT_EQ(untouched.text, with_wires);
  EXPECT_EQ(untouched.added + untouched.pruned, 0u);
  // A pin that stayed yields no probe.
  auto same = reconcile_junctions_after_edit(with_wires, with_wires);
  EXPECT_EQ(same.text, with_wires);
  EXPECT_EQ(same.added, 0u);
}

TEST(PruneOrphanedJunctions, JudgesOnlyDotsTheCutWiresTouched) {
  sexp::SegmentItem cut{std::nullopt, 10, 10, 10, 30};
  std::vector<sexp::SegmentItem> removed{cut};
  const std::string far_r = placed("Device:R", "R9", "1k", {.x = 200, .y = 200});
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"T lost its stem, no pin", {wire(0, 10, 20, 10), far_r}, false},
      {"T lost its stem, pin end there", {wire(0, 10, 20, 10), pin_at(10, 10)}, true},
      {"T lost its stem, pins unknown", {wire(0, 10, 20, 10), placed("Lib:Missing", "U1", "X", {.x = 80, .y = 80})}, true},
      {"T lost its stem, no symbols at all", {wire(0, 10, 20, 10)}, false},
      {"two wires still meet in a line", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), far_r}, false},
      {"three wires still meet", {wire(0, 10, 10, 10), wire(10, 10, 20, 10), wire(10, 10, 10, 0), far_r}, true},
      {"no wire left", {far_r}, false},
  };
  for (const Case& c : cases) {
    std::string dot = junction(10, 10);
    std::vector<std::string> items = c.items;
    items.push_back(dot);
    std::string sheet = sheet_text(items);
    auto r = prune_orphaned_junctions(sheet, removed);
    EXPECT_EQ(r.pruned, c.kept ? 0u : 1u) << c.name;
    EXPECT_EQ(r.text, c.kept ? sheet : without(sheet, dot)) << c.name;
  }
  // A dot no cut wire touched is never judged.
  std::string lonely = sheet_text({junction(50, 50), far_r});
  EXPECT_EQ(prune_orphaned_junctions(lonely, removed).text, lonely);
  EXPECT_EQ(prune_orphaned_junctions(lonely, {}).pruned, 0u);
}

namespace {

// Wires in line along rows and columns (many to a row), short, zero-length
// and slanted ones, and points at their ends, on their insides and just in
// or out of the tolerance.
TEST(WireCutEdits, CutEachWireWhereAScanOfEveryWireFindsItsInside) {
  struct W {
    double x1, y1, x2, y2;
  };
  std::vector<W> wires;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 12; ++c) wires.push_back({c * 5.08, r * 2.54, c * 5.08 + 5.08, r * 2.54});
  for (int c = 0; c < 8; ++c) wires.push_back({c * 7.62 + 1.27, -2.54, c * 7.62 + 1.27, 15.24});
  wires.push_back({3.81, 3.81, 3.81, 3.81});
  wires.push_back({0, 0, 10.16, 7.62});
  wires.push_back({20.32, 1.27, 20.325, 11.43});  // all but vertical
  wires.push_back({-1e6, 6.35, 1e6, 6.35});        // across the whole sheet
  std::vector<std::string> items;
  for (const W& w : wires) items.push_back(wire(w.x1, w.y1, w.x2, w.y2));
  const std::string text = sheet_text(items);
  auto tree = sexp::sexp_parse(text);
  ASSERT_TRUE(tree);
  std::vector<sexp::Point> points;
  for (int i = -4; i < 130; ++i)
    for (int j = -4; j < 16; ++j) {
      const double x = i * 0.635, y = j * 1.27;
      points.push_back({x, y});
      if ((i + j) % 5 == 0) points.push_back({x + 0.009, y - 0.009});
      if ((i + j) % 7 == 0) points.push_back({x - 0.011, y + 0.011});
    }
  points.push_back({std::numeric_limits<double>::quiet_NaN(), 1.27});

  std::vector<WireCut> cuts;
  wire_cut_edits(text, tree->root(), points, &cuts);
  std::vector<std::pair<std::string, std::vector<sexp::Point>>> expected;
  for (const sexp::SegmentItem& s : sexp::read_wires(tree->root())) {
    std::vector<sexp::Point> touching;
    for (const sexp::Point& p : points)
      if (std::isfinite(p.x) && std::isfinite(p.y) && sexp::segment_touches(s, p, 0.01)) touching.push_back(p);
    std::vector<sexp::Point> at = cut_points_on(s, touching, 0.01);
    if (!at.empty()) expected.emplace_back(s.uuid.value_or(""), std::move(at));
  }
  ASSERT_EQ(cuts.size(), expected.size());
  ASSERT_GT(cuts.size(), 80u);
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].uuid, expected[i].first);
    ASSERT_EQ(cuts[i].at.size(), expected[i].second.size()) << i;
    for (std::size_t k = 0; k < cuts[i].at.size(); ++k) {
      EXPECT_EQ(cuts[i].at[k].x, expected[i].second[k].x);
      EXPECT_EQ(cuts[i].at[k].y, expected[i].second[k].y);
    }
  }
}

}  // namespace
