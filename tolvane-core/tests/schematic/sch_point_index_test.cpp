/*
 * Checks how pins are found for placed symbols, and how a point index over a sheet answers which
 * pins, labels, junctions, wires and bus entries lie at a point. Sheets are built from item text,
 * parsed, then indexed with a given tolerance; queries take that index and a point in the sheet's
 * coordinates. Matching works through a grid of cells, so the tests fix the visiting order and the
 * extremes as well as the answers. The index refers to lists of the parsed sheet, so the two are
 * held together and the sheet must outlive it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/point_index.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

namespace {

// A sheet with the index built over it; the index refers to the sheet's lists.
struct Indexed {
  Sheet sheet;
  // Declared after the sheet, so it is destroyed first and never outlives the lists it refers to.
  SchematicPointIndex index;
};

// Puts the sheet on the heap before building, so what the index refers to keeps its address when
// the pointer is returned. A failed build is reported by EXPECT, since ASSERT needs a void
// function; the caller then goes on with an empty index.
std::unique_ptr<Indexed> index_of(const std::vector<std::string>& items, double tolerance) {
  auto out = std::make_unique<Indexed>(Indexed{parse_sheet(items), {}});
  auto built = build_point_index(out->sheet.root(), out->sheet.wires, out->sheet.buses, out->sheet.labels, tolerance);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  if (built) out->index = std::move(*built);
  return out;
}

// The entries of the grid near the point, each once, as the tools walk them.
std::size_t count_near(const PointGrid& grid, double x, double y) {
  std::size_t n = 0;
  // The walk holds its own position: each call of next moves it on, and a false result ends it, so
  // a second count needs a new walk.
  GridNearWalk walk = grid_points_within_tolerance(grid, x, y);
  while (grid_points_within_tolerance_next(walk)) ++n;
  return n;
}

std::vector<std::string> numbers_of(const std::vector<sexp::LibPinItem>& pins) {
  std::vector<std::string> out;
  for (const auto& p : pins) out.push_back(p.number);
  return out;
}

}  // namespace

TEST(SchLibraryPins, FindLibSymbolPairsPlacedSymbolsWithTheirUnitsPins) {
  Sheet s = parse_sheet({
      placed("Device:R", "R1", "10k", {.x = 100, .y = 50}),
      placed("Missing:X", "X1", "?", {.x = 0, .y = 0}),
      placed("Device:R", "R2", "1k", {.x = 100, .y = 50, .angle = 90, .mirror = "y"}),
      placed("Device:R", "P1", "alt", {.x = 5, .y = 5, .lib_name = "Test:P"}),
      placed("Amp:Dual", "U1", "LM358", {.x = 100, .y = 100, .unit = 2}),
      placed("Device:R_Alias", "R3", "stub", {.x = 0, .y = 0}),
  });
  auto found = find_lib_symbol(s.root());
  // Six symbols are placed and five come back, so from X1 on the positions in the result are one
  // less than in the list above. ASSERT stops here because the lines below index into it.
  ASSERT_EQ(found.size(), 5u) << "a symbol whose definition is not embedded is left out";
  EXPECT_EQ(found[0].symbol.reference, "R1");
  EXPECT_EQ(pin_points(found[0]), (std::vector<sexp::Point>{{100, 46.19}, {100, 53.81}}));
  EXPECT_EQ(found[1].symbol.reference, "R2");
  // The order of the two steps shows here. The quarter turn lays pin 1 at x = 96.19 and the mirror
  // then carries it across 100 to 103.81; mirroring first would leave the upright pins where they
  // were and end at 96.19.
  EXPECT_EQ(pin_points(found[1]), (std::vector<sexp::Point>{{103.81, 50}, {96.19, 50}})) << "rotated, then mirrored";
  EXPECT_EQ(numbers_of(found[2].pins), (std::vector<std::string>{"1"})) << "lib_name names the definition";
  EXPECT_EQ(numbers_of(found[3].pins), (std::vector<std::string>{"8", "4", "5", "6", "7"}))
      << "unit 2 with the pins shared by every unit, not those of unit 1";
  EXPECT_EQ(found[4].symbol.reference, "R3");
  // Unlike a missing definition, one that only extends another keeps its symbol in the result,
  // with no pins.
  EXPECT_TRUE(found[4].pins.empty()) << "extends is not followed";
}

// Whether a pin end at (10, 10) counts as connected.
TEST(SchPointIndex, PinEndConnected) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    double tolerance;
    bool connected;
  };
  // The pin ends at the symbol's own position, so a second one turned by 180 still meets it at
  // (10, 10).
  const std::string pin = placed("Test:P", "P1", "A", {.x = 10, .y = 10});
  const std::vector<Case> cases = {
      {"alone", {pin}, 0.01, false},
      {"two pin ends on one point", {pin, placed("Test:P", "P2", "B", {.x = 10, .y = 10, .angle = 180})}, 0.01, true},
      {"on a label", {pin, label("SIG", 10, 10)}, 0.01, true},
      {"on a power symbol's pin", {pin, placed("power:GND", "#PWR01", "GND", {.x = 10, .y = 10})}, 0.01, true},
      {"on a sheet pin", {pin, sheet_with_pins(10, 5, {{10, 10}})}, 0.01, true},
      {"a wire end 0.005 mm off on both axes", {pin, wire(10.005, 10.005, 30, 10.005)}, 0.01, true},
      {"a wire end 0.02 mm off on one axis", {pin, wire(10.02, 10, 30, 10)}, 0.01, false},
      {"a label 0.8 T off on both axes", {pin, label("SIG", 10.04, 10.04)}, 0.05, true},
      {"a label just beyond T", {pin, label("SIG", 10.051, 10)}, 0.05, false},
      {"on the middle of a wire", {pin, wire(0, 10, 20, 10)}, 0.01, false},
      {"on the middle of a wire with a junction", {pin, wire(0, 10, 20, 10), junction(10, 10)}, 0.01, true},
      {"on a junction without a wire", {pin, junction(10, 10)}, 0.01, false},
      {"on a junction beside a diagonal wire", {pin, wire(0, 0, 20, 20), junction(10, 10)}, 0.01, false},
      {"on a no-connect flag", {pin, no_connect(10, 10)}, 0.01, false},
      {"on a bus", {pin, bus(0, 10, 20, 10)}, 0.01, false},
      {"on a bus entry's wire side", {pin, bus(7.46, 0, 7.46, 20), bus_entry(7.46, 7.46, 2.54, 2.54)}, 0.01, false},
  };
  for (const Case& c : cases) {
    auto ix = index_of(c.items, c.tolerance);
    // The query gets only a point, and the pin under test is itself in the index: one pin end
    // there must not count, two must. Tolerance applies to each axis by itself: the label 0.04 off
    // on both is 0.057 away in a straight line, yet matches at 0.05.
    EXPECT_EQ(point_index_is_connected(ix->index, 10, 10), c.connected) << c.name;
  }
}

TEST(SchPointIndex, WireQueries) {
  auto ix = index_of({wire(0, 10, 10, 10), wire(10, 10, 10, 20), wire(10, 10, 20, 10), wire(0, 0, 8, 8)}, 0.05);
  const SchematicPointIndex& i = ix->index;
  // The first wire's end and the starts of the second and third meet here; wires sharing a point
  // keep separate entries.
  EXPECT_EQ(count_near(i.wire_end_grid, 10, 10), 3u);
  EXPECT_EQ(count_near(i.wire_end_grid, 5, 10), 0u);
  EXPECT_EQ(count_near(i.wire_end_grid, 8, 8), 1u) << "a diagonal wire's ends are in the grid";

  // The two answers differ only at wire ends: `interior` leaves out the ends and what is within
  // tolerance of them, while `any` takes both ends and middle.
  struct Probe {
    double x, y;
    bool interior, any;
  };
  const Probe probes[] = {
      {20, 10, false, true},     // an end
      {19.97, 10, false, true},  // within T of the end
      {15, 10, true, true},      // the middle
      {15, 10.04, true, true},   // within T across
      {15, 10.06, false, false},
      {4, 4, false, false},  // inside the diagonal
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(point_index_probe(i, p.x, p.y), p.interior) << p.x << "," << p.y;
    EXPECT_EQ(point_index_wire_at(i, p.x, p.y), p.any) << p.x << "," << p.y;
  }
  EXPECT_FALSE(point_grid_probe(i, 15, 10)) << "wires are not buses";
}

TEST(SchPointIndex, BusEntryWireSides) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    // An entry end goes into the grid only when the other end is on a bus and it is not, so both
    // or neither on a bus gives 0.
    std::size_t wire_sides;
  };
  const std::vector<Case> cases = {
      {"one end on a bus", {bus(0, 0, 0, 20), bus_entry(0, 10, 2.54, 2.54)}, 1},
      {"across two buses", {bus(0, 0, 0, 20), bus(2.54, 0, 2.54, 20), bus_entry(0, 10, 2.54, 2.54)}, 0},
      {"on no bus", {bus(0, 0, 0, 20), bus_entry(50, 50, 2.54, 2.54)}, 0},
      {"the bus-side end second", {bus(0, 0, 0, 20), bus_entry(2.54, 12.54, -2.54, -2.54)}, 1},
  };
  for (const Case& c : cases) {
    auto ix = index_of(c.items, 0.01);
    std::size_t n = 0;
    // Sums over every cell, so an entry stored at a wrong place is counted too.
    for (const auto& [cell, entries] : ix->index.bus_entry_grid.cells) n += entries.size();
    EXPECT_EQ(n, c.wire_sides) << c.name;
    // Both single-sided cases describe the same entry from opposite ends: (0, 10) plus 2.54 gives
    // (2.54, 12.54), and that point minus 2.54 gives (0, 10). The wire side must not depend on
    // which end is written first.
    if (c.wire_sides == 1) {
      EXPECT_TRUE(grid_any_near(ix->index.bus_entry_grid, 2.54, 12.54)) << c.name;
      EXPECT_TRUE(point_grid_probe(ix->index, 0, 10)) << c.name;
    }
  }
}

TEST(SchPointIndex, ItemsAtListPinsAndJunctionsInIndexOrder) {
  // Pins 0..7 are R1..R4's pins 1 and 2; R4, turned half round, puts its pin 2
  // (position 7) on R2's pin 2 (position 3).
  auto ix = index_of({placed("Device:R", "R1", "1k", {.x = 0, .y = 50}),
                      placed("Device:R", "R2", "1k", {.x = 20, .y = 50}),
                      placed("Device:R", "R3", "1k", {.x = 40, .y = 50}),
                      placed("Device:R", "R4", "1k", {.x = 20, .y = 57.62, .angle = 180}), junction(20, 53.81),
                      junction(20, 53.8)},
                     0.05);
  ASSERT_EQ(ix->index.pins.size(), 8u);
  // R2's pin 2 is at 50 + 3.81 and R4's, turned, at 57.62 - 3.81, both 53.81.
  PointItems items = point_index_items_at(ix->index, 20, 53.81);
  ASSERT_EQ(items.pins.size(), 2u);
  // Compares addresses: the result points into the index's own pin list, so it is valid only while
  // that list stays in place.
  EXPECT_EQ(items.pins[0], &ix->index.pins[3]);
  EXPECT_EQ(items.pins[1], &ix->index.pins[7]);
  EXPECT_EQ(items.pins[1]->reference, "R4");
  EXPECT_EQ(items.pins[1]->pin.number, "2");
  // The junction 0.01 off is within 0.05 and is returned with its stored coordinates, neither
  // merged nor snapped to the point asked for.
  EXPECT_EQ(items.junctions, (std::vector<sexp::Point>{{20, 53.81}, {20, 53.8}}));
}

TEST(SchPointIndex, GridWalkVisitsNineCellsInOrder) {
  // Cells are one unit wide here and round down: -0.5 falls in cell -1, not 0, and 2.5 in cell 2,
  // outside the nine cells around (0, 0).
  auto grid = build_point_grid({{0.5, 0.5}, {-0.5, 0.5}, {0.5, -0.5}, {1.5, 0.5}, {0.9, 0.9}, {2.5, 0.5}}, 1.0);
  ASSERT_TRUE(grid);
  GridNearWalk w = grid_points_within_tolerance(*grid, 0.5, 0.5);
  std::vector<std::size_t> seen;
  while (auto e = grid_points_within_tolerance_next(w)) seen.push_back(e->index);
  // dx outer, dy inner: cell (-1, 0), then (0, -1), (0, 0) in insertion order, then (1, 0).
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 0, 4, 3}));
  EXPECT_EQ(count_near(*grid, 0.5, 0.5), 5u);
}

// Huge coordinates saturate into the last cells, where the walk has no
// neighbour beyond and no cell is visited twice.
TEST(SchPointIndex, SaturatedCellsAndInvalidTolerances) {
  // Divided by 0.05 this is 2e31, far above what a 64-bit integer holds, and converting such a
  // double to an integer is undefined in C++, so the cell number has to be clamped first.
  constexpr double kHuge = 1e30;
  auto ix = index_of({wire(kHuge, 0, kHuge, 10), junction(kHuge, kHuge), label("FAR", -kHuge, -kHuge),
                      placed("Test:P", "P1", "A", {.x = kHuge, .y = kHuge})},
                     0.05);
  EXPECT_TRUE(point_index_wire_at(ix->index, kHuge, 5));
  EXPECT_EQ(point_index_items_at(ix->index, kHuge, kHuge).junctions.size(), 1u) << "visited once";
  const sexp::Point far_pin = ix->index.pins.at(0).end;
  EXPECT_EQ(point_index_items_at(ix->index, far_pin.x, far_pin.y).pins.size(), 1u);
  // No pin lies here; the label alone makes the point connected.
  EXPECT_TRUE(point_index_is_connected(ix->index, -kHuge, -kHuge));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN coordinate matches nothing.
  EXPECT_FALSE(point_index_is_connected(ix->index, nan, nan));
  EXPECT_EQ(count_near(ix->index.wire_end_grid, nan, 0), 0u);

  Sheet s = parse_sheet({wire(0, 0, 10, 0)});
  // A tolerance must be finite and above zero. The sheet itself is valid, so the tolerance is the
  // only cause of failure.
  for (double t : {0.0, -0.05, nan, std::numeric_limits<double>::infinity()}) {
    auto bad = build_point_index(s.root(), s.wires, s.buses, s.labels, t);
    ASSERT_FALSE(bad) << t;
    ASSERT_NE(bad.error().find<InvalidTolerance>(), nullptr) << t;
    // The plain grid builder refuses the same values when called directly.
    EXPECT_FALSE(build_point_grid({{0, 0}}, t)) << t;
  }
}
