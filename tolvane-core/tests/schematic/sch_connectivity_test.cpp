#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

SchematicConnectivity model_of(const Sheet& s) { return build_sch_connectivity(s.root(), s.wires, s.labels); }

bool same_net(SchematicConnectivity& m, sexp::Point a, sexp::Point b) {
  return connectivity_find_root(m, schematic_point_key(a.x, a.y)) == connectivity_find_root(m, schematic_point_key(b.x, b.y));
}

// The name of the net at the point's micrometre key, found as the tools find it.
std::optional<std::string> net_name_at_point(SchematicConnectivity& m, double x, double y) {
  return net_name_of_root(m, connectivity_find_root(m, schematic_point_key(x, y)));
}

// Positions of the segments through the point, in the order the index visits them.
std::vector<std::size_t> segment_index_hits(const SegmentIndex& index, double px, double py) {
  std::vector<std::size_t> out;
  visit_segment_hits(index, px, py, [&](std::size_t i) {
    out.push_back(i);
    return true;
  });
  return out;
}

std::set<std::pair<std::int64_t, std::int64_t>> as_set(const std::vector<PointKey>& keys) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  for (const PointKey& k : keys) out.insert({k.x, k.y});
  return out;
}

}  // namespace

TEST(SchConnectivity, PointKeysAreKicadUnitsRoundingHalvesAwayAndSaturating) {
  struct Case {
    double mm;
    std::int64_t key;
  };
  const Case cases[] = {
      {0.00025, 3},  {-0.00025, -3}, {0.00024, 2},          {1.00004, 10000},  {-2.54, -25400},
      {1e30, kMax},  {-1e30, kMin},  {kInf, kMax},          {-kInf, kMin},     {kNaN, 0},
      {9.3e14, kMax}, {-9.3e14, kMin}, {9.2e14, 9200000000000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schematic_point_key(c.mm, 0).x, c.key) << c.mm;
    EXPECT_EQ(schematic_point_key(0, c.mm).y, c.key) << c.mm;
  }
}

// Which points share a net, on small sheets of the situations that decide it.
TEST(SchConnectivity, WhatJoinsAndWhatDoesNot) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    sexp::Point a, b;
    bool joined;
  };
  const std::vector<Case> cases = {
      {"crossing in the middles", {wire(0, 10, 20, 10), wire(10, 0, 10, 20)}, {0, 10}, {10, 0}, false},
      {"crossing with a junction",
       {wire(0, 10, 20, 10), wire(10, 0, 10, 20), junction(10, 10)}, {0, 10}, {10, 0}, true},
      {"crossing with a label on it",
       {wire(0, 10, 20, 10), wire(10, 0, 10, 20), label("X", 10, 10)}, {20, 10}, {10, 20}, true},
      {"T without a dot", {wire(0, 10, 20, 10), wire(10, 10, 10, 20)}, {0, 10}, {10, 20}, false},
      {"T with a junction", {wire(0, 10, 20, 10), wire(10, 10, 10, 20), junction(10, 10)}, {0, 10}, {10, 20}, true},
      {"T with a label", {wire(0, 10, 20, 10), wire(10, 10, 10, 20), label("T", 10, 10)}, {0, 10}, {10, 20}, true},
      // KiCad joins within one of its units (0.1 µm), and not at two.
      {"label 0.0001 mm beside a wire", {wire(0, 10, 20, 10), label("L", 5, 10.0001)}, {5, 10.0001}, {20, 10}, true},
      {"label 0.0001 mm past a wire's end", {wire(0, 10, 20, 10), label("L", 20.0001, 10)}, {20.0001, 10}, {0, 10},
       true},
      {"label 0.0002 mm past a wire's end", {wire(0, 10, 20, 10), label("L", 20.0002, 10)}, {20.0002, 10}, {0, 10},
       false},
      {"label 0.0002 mm beside a wire", {wire(0, 10, 20, 10), label("L", 5, 10.0002)}, {5, 10.0002}, {20, 10}, false},
      {"label 0.005 mm beside a wire", {wire(0, 10, 20, 10), label("L", 5, 10.005)}, {5, 10.005}, {20, 10}, false},
      {"label 0.005 mm past a wire's end", {wire(0, 10, 20, 10), label("L", 20.005, 10)}, {20.005, 10}, {0, 10}, false},
      {"label 0.02 mm beside a wire", {wire(0, 10, 20, 10), label("L", 5, 10.02)}, {5, 10.02}, {20, 10}, false},
      {"label on the inside of a diagonal wire", {wire(0, 0, 10, 10), label("D", 5, 5)}, {5, 5}, {0, 0}, false},
      {"label on a diagonal wire's end", {wire(0, 0, 10, 10), label("D", 10, 10)}, {10, 10}, {0, 0}, true},
      {"sheet pin on a wire's middle", {wire(0, 10, 20, 10), sheet_with_pins(8, 2, {{8, 10}})}, {8, 10}, {0, 10},
       false},
      {"sheet pin on a wire's end", {wire(0, 10, 20, 10), sheet_with_pins(20, 5, {{20, 10}})}, {20, 10}, {0, 10},
       true},
      {"two wires labelled CLK", {wire(0, 0, 10, 0), wire(0, 20, 10, 20), label("CLK", 0, 0), label("CLK", 10, 20)},
       {10, 0}, {0, 20}, true},
      {"CLK and clk", {wire(0, 0, 10, 0), wire(0, 20, 10, 20), label("CLK", 0, 0), label("clk", 10, 20)}, {10, 0},
       {0, 20}, false},
      {"a global label and a power symbol of one text",
       {wire(0, 0, 10, 0), global_label("GND", 0, 0), placed("power:GND", "#PWR01", "GND", {.x = 50, .y = 50})},
       {10, 0}, {50, 50}, true},
      {"a wire of zero length on another wire's end", {wire(0, 0, 10, 0), wire(10, 0, 10, 0)}, {0, 0}, {10, 0}, true},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    SchematicConnectivity m = model_of(s);
    EXPECT_EQ(same_net(m, c.a, c.b), c.joined) << c.name;
  }
}

// A junction on the inside of an unbroken wire, as each KiCad's netlist reads
// it: KiCad 9 keeps the wire only from its start up to the junction nearest
// the start, KiCad 10 the whole wire.
TEST(SchConnectivity, AJunctionOnAWiresInsideJoinsAsTheChosenKicadReadsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    sexp::Point a, b;
    bool kicad9, kicad10;
  };
  const std::vector<Case> cases = {
      {"the far end of a wire past a T's dot",
       {wire(0, 0, 20.32, 0), wire(10.16, 0, 10.16, 10.16), junction(10.16, 0)}, {0, 0}, {20.32, 0}, false, true},
      {"the branch of a T with its dot", {wire(0, 0, 20.32, 0), wire(10.16, 0, 10.16, 10.16), junction(10.16, 0)},
       {0, 0}, {10.16, 10.16}, true, true},
      {"the far end past two dots", {wire(0, 0, 30.48, 0), junction(20.32, 0), junction(10.16, 0)}, {0, 0},
       {30.48, 0}, false, true},
      {"the second dot of two", {wire(0, 0, 30.48, 0), junction(20.32, 0), junction(10.16, 0)}, {0, 0}, {20.32, 0},
       false, true},
      {"the first dot of two", {wire(0, 0, 30.48, 0), junction(20.32, 0), junction(10.16, 0)}, {0, 0}, {10.16, 0},
       true, true},
      {"a wire drawn the other way keeps its own start",
       {wire(30.48, 0, 0, 0), junction(10.16, 0), junction(20.32, 0)}, {30.48, 0}, {20.32, 0}, true, true},
      {"past the dot of a wire drawn the other way", {wire(30.48, 0, 0, 0), junction(10.16, 0), junction(20.32, 0)},
       {30.48, 0}, {10.16, 0}, false, true},
      {"a dot on a wire's end", {wire(0, 0, 20.32, 0), junction(20.32, 0)}, {0, 0}, {20.32, 0}, true, true},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    for (const auto rule : {MidWireJunctions::cut_wire, MidWireJunctions::join_wire}) {
      SchematicConnectivity m = build_sch_connectivity(s.root(), s.wires, s.labels, rule);
      EXPECT_EQ(same_net(m, c.a, c.b), rule == MidWireJunctions::cut_wire ? c.kicad9 : c.kicad10)
          << c.name << (rule == MidWireJunctions::cut_wire ? " (KiCad 9)" : " (KiCad 10)");
    }
  }
  // The installed KiCad decides; without one, the sheet's format.
  const std::optional<int> machine = found_kicad_major();
  const Sheet nine = parse_sheet({});
  for (const auto& [major, rule] : {std::pair{std::optional<int>(9), MidWireJunctions::cut_wire},
                                    std::pair{std::optional<int>(10), MidWireJunctions::join_wire},
                                    std::pair{std::optional<int>(), MidWireJunctions::cut_wire}}) {
    set_found_kicad_major_for_testing(major);
    EXPECT_EQ(mid_wire_junctions(nine.root()), rule) << major.value_or(0);
  }
  set_found_kicad_major_for_testing(machine);
}

TEST(SchConnectivity, NetNamesFollowKindPriorityThenByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a global label beats a net label", {wire(0, 0, 10, 0), global_label("VCC", 0, 0), label("ABC", 10, 0)}, "VCC"},
      {"the smaller text of one kind", {wire(0, 0, 10, 0), label("B", 0, 0), label("A", 10, 0)}, "A"},
      {"a power symbol beats a net label",
       {wire(0, 0, 10, 0), label("AGND", 0, 0), placed("power:GND", "#PWR01", "GND", {.x = 10, .y = 0})}, "GND"},
      {"a net label beats a hierarchical label", {wire(0, 0, 10, 0), hierarchical_label("X", 0, 0), label("Y", 10, 0)},
       "Y"},
      {"a proper prefix is smaller", {wire(0, 0, 10, 0), label("AB", 0, 0), label("A", 10, 0)}, "A"},
      // Only the first entry of a text at one point is kept, with its kind:
      // the global label standing under the net label VCC adds nothing.
      {"one text twice at one point keeps the first kind",
       {wire(0, 0, 10, 0), label("VCC", 0, 0), global_label("VCC", 0, 0), label("ABC", 10, 0)}, "ABC"},
      {"wires and junctions only", {wire(0, 0, 10, 0), wire(10, 0, 10, 10), junction(10, 0)}, std::nullopt},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    SchematicConnectivity m = model_of(s);
    EXPECT_EQ(net_name_at_point(m, 0, 0), c.expected) << c.name;
    EXPECT_EQ(net_name_at_point(m, 10, 0), c.expected) << c.name;
    EXPECT_EQ(net_name_of_root(m, connectivity_find_root(m, schematic_point_key(10, 0))), c.expected) << c.name;
  }
}

// KiCad reads "VPP{slash}MCLR" as VPP/MCLR: the two labels are one net.
TEST(SchConnectivity, EscapedLabelTextIsTheTextKicadReads) {
  Sheet s = parse_sheet({wire(0, 0, 10, 0), label("VPP{slash}MCLR", 0, 0), wire(50, 0, 60, 0),
                         label("VPP/MCLR", 60, 0)});
  SchematicConnectivity m = model_of(s);
  EXPECT_TRUE(same_net(m, {10, 0}, {50, 0}));
  EXPECT_EQ(net_name_at_point(m, 10, 0), "VPP/MCLR");
  EXPECT_EQ(as_set(net_member_keys(m, "VPP{slash}MCLR")), as_set(net_member_keys(m, "VPP/MCLR")));
  EXPECT_EQ(net_member_keys(m, "VPP/MCLR").size(), 4u);
}

// A net of pins alone is called as KiCad calls it, after its best pin: one
// that has a name before one known by its pad number, then the smaller text;
// "unconnected-" when the pin is alone or a no-connect flag stands on the
// net; never after a power flag; after the sheet pin it runs into.
TEST(SchPinNets, NetsOfPinsAloneTakeKicadsNames) {
  // Device:R at (x, y) has pin 1 at (x, y - 3.81) and pin 2 at (x, y + 3.81);
  // Test:P's pin "A" is at its origin; Amp:Dual unit 1 has its output (no
  // name) at (x + 7.62, y) and "+" at (x - 7.62, y - 2.54).
  struct Case {
    const char* name;
    std::vector<std::string> items;
    sexp::Point at;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two resistors", {placed("Device:R", "R2", "1k", {.x = 10, .y = 10}), placed("Device:R", "R1", "1k", {.x = 30, .y = 10}),
                         wire(10, 13.81, 30, 13.81)},
       {10, 13.81}, "Net-(R1-Pad2)"},
      {"a pin alone", {placed("Device:R", "R1", "1k", {.x = 10, .y = 10})}, {10, 6.19}, "unconnected-(R1-Pad1)"},
      {"a dangling wire", {placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), wire(10, 6.19, 10, 0)}, {10, 0},
       "unconnected-(R1-Pad1)"},
      {"a no-connect flag on the net",
       {placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), placed("Device:R", "R2", "1k", {.x = 30, .y = 10}),
        wire(10, 13.81, 30, 13.81), no_connect(30, 13.81)},
       {10, 13.81}, "unconnected-(R1-Pad2)"},
      {"a named pin first", {placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), placed("Test:P", "P9", "P", {.x = 10, .y = 13.81})},
       {10, 13.81}, "Net-(P9-A)"},
      {"pins that meet end on end", {placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), placed("Device:R", "R2", "1k", {.x = 10, .y = 17.62})},
       {10, 13.81}, "Net-(R1-Pad2)"},
      {"a unit's letter before a pin name",
       {placed("Amp:Dual", "U1", "Dual", {.x = 50, .y = 50}), wire(42.38, 47.46, 30, 47.46), placed("Device:R", "R1", "1k", {.x = 30, .y = 51.27})},
       {30, 47.46}, "Net-(U1A-+)"},
      {"not after a power flag",
       {placed("Test:P", "#FLG01", "PWR_FLAG", {.x = 10, .y = 13.81}), placed("Device:R", "R1", "1k", {.x = 10, .y = 10})},
       {10, 13.81}, "Net-(R1-Pad2)"},
      {"into a sheet", {placed("Device:R", "R1", "1k", {.x = 10, .y = 10}), wire(10, 13.81, 40, 13.81), sheet_with_pins(40, 10, {{40, 13.81}})},
       {10, 13.81}, "Sub/P1"},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    SchematicConnectivity m = model_of(s);
    const SheetPinNets pins = sheet_pin_nets(s.root(), m);
    EXPECT_EQ(sheet_net_name(m, pins, connectivity_find_root(m, schematic_point_key(c.at.x, c.at.y))), c.expected)
        << c.name;
  }
  EXPECT_EQ(unit_letters(1), "A");
  EXPECT_EQ(unit_letters(26), "Z");
  EXPECT_EQ(unit_letters(27), "AA");
}

TEST(SchConnectivity, QueriesAreExactToKicadsUnitAndTakeInUnknownPoints) {
  Sheet empty = parse_sheet({});
  SchematicConnectivity e = model_of(empty);
  EXPECT_TRUE(e.parent.empty());
  EXPECT_EQ(connectivity_find_root(e, schematic_point_key(3, 4)), schematic_point_key(3, 4));
  EXPECT_EQ(net_name_at_point(e, 3, 4), std::nullopt);
  EXPECT_TRUE(net_member_keys(e, "VCC").empty());

  Sheet s = parse_sheet({wire(0, 0, 10, 0), label("SIG", 10, 0)});
  SchematicConnectivity m = model_of(s);
  EXPECT_EQ(net_name_at_point(m, 10, 0), "SIG");
  std::size_t known = m.parent.size();
  EXPECT_EQ(net_name_at_point(m, 10.0002, 0), std::nullopt) << "0.2 micrometre off is another point";
  EXPECT_EQ(m.parent.size(), known + 1) << "the queried point is now a one-point net";
  EXPECT_EQ(net_name_at_point(m, 10.0002, 0), std::nullopt);
  EXPECT_EQ(m.parent.size(), known + 1) << "a second query finds it again";
  EXPECT_EQ(net_name_at_point(m, 10.00004, 0), "SIG") << "0.04 micrometre rounds onto the wire end's key";
}

TEST(SchConnectivity, NetMemberKeysAndPointsWithRootIn) {
  // Three wires in one net, VCC standing on the middle of the first (not on an
  // end), and an unrelated wire.
  Sheet s = parse_sheet({wire(0, 0, 10, 0), wire(10, 0, 20, 0), wire(20, 0, 20, 10), label("VCC", 5, 0),
                         wire(50, 50, 60, 50), label("OTHER", 50, 50)});
  SchematicConnectivity m = model_of(s);
  auto members = net_member_keys(m, "VCC");
  EXPECT_EQ(members.size(), as_set(members).size()) << "each point once";
  EXPECT_EQ(as_set(members), (std::set<std::pair<std::int64_t, std::int64_t>>{
                                 {0, 0}, {100000, 0}, {200000, 0}, {200000, 100000}, {50000, 0}}));
  EXPECT_TRUE(net_member_keys(m, "vcc").empty());
  EXPECT_TRUE(net_member_keys(m, "NONE").empty());

  // A point taken in by a query counts as its own one-point net.
  connectivity_find_root(m, schematic_point_key(99, 99));
  std::unordered_set<PointKey, PointKeyHash> roots{connectivity_find_root(m, schematic_point_key(99, 99)),
                                                   connectivity_find_root(m, schematic_point_key(50, 50))};
  EXPECT_EQ(as_set(points_with_root_in(m, roots)),
            (std::set<std::pair<std::int64_t, std::int64_t>>{{990000, 990000}, {500000, 500000}, {600000, 500000}}));
}

// Coordinates beyond the 64-bit range saturate into the last keys and
// buckets; nothing overflows and the sheet still reads.
TEST(SchConnectivity, HugeAndNotANumberCoordinates) {
  Sheet s = parse_sheet({wire(1e30, 0, 1e30, 10), label("FAR", 1e30, 5), wire(-1e30, -1e30, -1e30, 5),
                         label("NEAR", -1e30, 0), wire(0, 0, 10, 0), junction(1e30, 1e30)});
  SchematicConnectivity m = model_of(s);
  EXPECT_EQ(net_name_at_point(m, 1e30, 10), "FAR") << "a label on a vertical wire in the last column joins it";
  EXPECT_EQ(net_name_at_point(m, -1e30, 5), "NEAR");
  EXPECT_EQ(net_name_at_point(m, kNaN, kNaN), std::nullopt);

  std::vector<sexp::SegmentItem> segments{{std::nullopt, 1e300, 0, 1e300, 10}, {std::nullopt, 0, -1e300, 10, -1e300},
                                          {std::nullopt, kNaN, 0, kNaN, 10}};
  auto index = build_segment_index(segments, 0.01);
  ASSERT_TRUE(index);
  EXPECT_EQ(segment_index_hits(*index, 1e300, 5), (std::vector<std::size_t>{0}));
  EXPECT_EQ(segment_index_hits(*index, 5, -1e300), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(segment_index_hits(*index, kNaN, 5).empty()) << "not-a-number never passes";
  EXPECT_TRUE(segment_index_hits(*index, kInf, kInf).empty());
  EXPECT_TRUE(segment_index_hits(*index, -kInf, -kInf).empty());
}

TEST(SchConnectivity, SegmentIndexFindsEachPassingSegmentOnce) {
  // A vertical and a horizontal segment crossing at a bucket corner, a
  // diagonal one through the same point, and one a bucket away.
  std::vector<sexp::SegmentItem> segments{{std::nullopt, 1.0, 0, 1.0, 2},
                                          {std::nullopt, 0, 1.0, 2, 1.0},
                                          {std::nullopt, 0, 0, 2, 2},
                                          {std::nullopt, 1.011, 0, 1.011, 2}};
  auto index = build_segment_index(segments, 0.01);
  ASSERT_TRUE(index);
  auto hits = segment_index_hits(*index, 1.0, 1.0);
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(segment_index_hits(*index, 1.005, 2.01), (std::vector<std::size_t>{0, 3})) << "ends widened by T";
  EXPECT_TRUE(segment_index_hits(*index, 1.5, 1.5).empty()) << "a diagonal is never found";
  EXPECT_FALSE(segment_index_hit(*index, 1.0, 2.02));

  for (double t : {0.0, -0.01, kNaN, kInf, -kInf}) {
    auto bad = build_segment_index(segments, t);
    ASSERT_FALSE(bad) << t;
    EXPECT_NE(bad.error().find<InvalidTolerance>(), nullptr);
  }
}

// Wires entered far end first make every point's parent the next point
// along: one chain of parent links as long as the sheet. The label at the
// far end walks it all during the build.
TEST(SchConnectivity, LongChainOfWires) {
  constexpr int kSegments = 100000;
  std::vector<sexp::SegmentItem> wires;
  wires.reserve(kSegments);
  for (int i = kSegments - 1; i >= 0; --i) wires.push_back({std::nullopt, i * 2.54, 0, (i + 1) * 2.54, 0});
  std::vector<sexp::LabelItem> labels{{"END", std::nullopt, kSegments * 2.54, 0, 0, sexp::LabelKind::local}};
  auto tree = sexp::sexp_parse("(kicad_sch)");
  ASSERT_TRUE(tree);
  SchematicConnectivity m = build_sch_connectivity(tree->root(), wires, labels);
  EXPECT_EQ(net_name_at_point(m, 0, 0), "END");
  EXPECT_EQ(net_member_keys(m, "END").size(), static_cast<std::size_t>(kSegments + 1));

  // A chain that no build step walks: the first query meets it whole.
  SchematicConnectivity bare;
  for (int i = 1; i <= kSegments; ++i) bare.parent[PointKey{i, 0}] = PointKey{i - 1, 0};
  bare.parent[PointKey{0, 0}] = PointKey{0, 0};
  EXPECT_EQ(connectivity_find_root(bare, PointKey{kSegments, 0}), (PointKey{0, 0}));
  EXPECT_EQ((bare.parent[PointKey{kSegments / 2, 0}]), (PointKey{0, 0})) << "the path is compressed";
}
