/*
 * Checks how pins, stub directions and loose wire ends are read from a sheet. Most tests walk a
 * table, and the sheet tables parse a new sheet for each row, so no row depends on an earlier one.
 * The direction table needs no sheet: it feeds pin angles in directly, in the same degrees the pin
 * lookup returns.
 */
#include <gtest/gtest.h>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::test::sch;

namespace {

// Test:P has its pin end at its origin; turned half round it faces right.
std::string pin_facing_left(const char* ref, double x, double y) {
  return placed("Test:P", ref, "A", {.x = x, .y = y});
}
std::string pin_facing_right(const char* ref, double x, double y) {
  return placed("Test:P", ref, "A", {.x = x, .y = y, .angle = 180});
}

std::vector<std::string_view> names(const std::vector<StubDirection>& dirs) {
  std::vector<std::string_view> out;
  for (const auto& d : dirs) out.push_back(d.name);
  return out;
}

}  // namespace

TEST(SchPinGeometry, FindPinAtPoint) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    double x, y;
    // Empty both when no pin is found at the point and when the pins there face different ways.
    std::optional<int> angle;
  };
  // Once two pins disagree, a third that matches the first does not bring the angle back. The
  // tolerance is 0.01 on each axis, not a distance: 0.01 off on both is about 0.0141 away and
  // still matches, while 0.0101 on one axis does not. The resistor's upper pin lies at 50 - 3.81 =
  // 46.19 and faces up, 90.
  const std::vector<Case> cases = {
      {"two pins facing left", {pin_facing_left("P1", 0, 0), pin_facing_left("P2", 0, 0)}, 0, 0, 180},
      {"two pins facing different ways", {pin_facing_left("P1", 0, 0), pin_facing_right("P2", 0, 0)}, 0, 0,
       std::nullopt},
      {"a third pin agreeing with the first",
       {pin_facing_left("P1", 0, 0), pin_facing_right("P2", 0, 0), pin_facing_left("P3", 0, 0)}, 0, 0,
       std::nullopt},
      {"0.01 mm off on both axes", {pin_facing_left("P1", 0, 0)}, 0.01, 0.01, 180},
      {"0.0101 mm off", {pin_facing_left("P1", 0, 0)}, 0.0101, 0, std::nullopt},
      {"a resistor's upper pin", {placed("Device:R", "R1", "1k", {.x = 100, .y = 50})}, 100, 46.19, 90},
      {"a symbol whose definition is missing", {placed("Missing:X", "X1", "?", {.x = 0, .y = 0})}, 0, 0,
       std::nullopt},
      {"nothing there", {}, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    EXPECT_EQ(find_pin_at_point(s.root(), c.x, c.y), c.angle) << c.name;
  }
}

TEST(SchPinGeometry, StubDirections) {
  struct Case {
    const char* direction;
    std::optional<int> pin_angle;
    std::vector<std::string_view> candidates;
  };
  // With "auto" the pin's own direction comes first, then the two at right angles to it, and the
  // way back over the pin is not offered. A missing angle or one such as 45 counts as 0. Words
  // match by exact case, so "Left" and "AUTO" fall back to right alone.
  const std::vector<Case> cases = {
      {"auto", 0, {"right", "up", "down"}},    {"auto", 90, {"up", "right", "left"}},
      {"auto", 180, {"left", "up", "down"}},   {"auto", 270, {"down", "right", "left"}},
      {"auto", std::nullopt, {"right", "up", "down"}},
      {"auto", 45, {"right", "up", "down"}},  {"left", 0, {"left"}},
      {"up", std::nullopt, {"up"}},           {"down", 90, {"down"}},
      {"right", 180, {"right"}},              {"Left", std::nullopt, {"right"}},
      {"", std::nullopt, {"right"}},           {"AUTO", 180, {"right"}},
  };
  for (const Case& c : cases) {
    // The single answer must be the first candidate, so the two functions cannot drift apart.
    EXPECT_EQ(resolve_stub_direction(c.direction, c.pin_angle).name, c.candidates.front()) << c.direction;
    EXPECT_EQ(names(stub_direction_candidates(c.direction, c.pin_angle)), c.candidates) << c.direction;
  }
  EXPECT_EQ(resolve_stub_direction("left", std::nullopt), (StubDirection{"left", -1, 0, 180}));
  EXPECT_EQ(resolve_stub_direction("up", std::nullopt), (StubDirection{"up", 0, -1, 0})) << "y points down";
  EXPECT_EQ(stub_direction_candidates("auto", 90).back(), (StubDirection{"left", -1, 0, 180}));
}

TEST(SchPinGeometry, AllPinPositionsKeepsDuplicates) {
  Sheet s = parse_sheet({placed("Device:R", "R1", "1k", {.x = 100, .y = 50}),
                         placed("Missing:X", "X1", "?", {.x = 0, .y = 0}), pin_facing_left("P1", 100, 46.19)});
  // Positions follow the order of the symbols: R1's pins at 50 - 3.81 and 50 + 3.81, nothing for
  // the symbol without a definition, then P1 on the same point as R1's first pin.
  EXPECT_EQ(all_pin_positions(s.root()), (std::vector<sexp::Point>{{100, 46.19}, {100, 53.81}, {100, 46.19}}));
  Sheet bare = parse_sheet({});
  EXPECT_TRUE(all_pin_positions(bare.root()).empty());
}

// Whether the end (10, 10) of the wire going up from it floats.
TEST(SchPinGeometry, FloatingWireEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool floating;
  };
  const std::string w = wire(10, 10, 10, 0);
  // The wire's own end does not count as a connection, as the first row shows. The diagonal passes
  // exactly through (10, 10) and the end still floats, unlike on a horizontal wire. The bus entry
  // starts on the bus at 7.46 and reaches 7.46 + 2.54 = 10 on both axes; touching a bus without an
  // entry connects nothing.
  const std::vector<Case> cases = {
      {"alone", {w}, true},
      {"one other wire ends there", {w, wire(10, 10, 30, 10)}, false},
      {"on the middle of a horizontal wire", {w, wire(0, 10, 20, 10)}, false},
      {"on the middle of a diagonal wire", {w, wire(0, 0, 20, 20)}, true},
      {"on a pin end", {w, pin_facing_left("P1", 10, 10)}, false},
      {"on a label", {w, label("SIG", 10, 10)}, false},
      {"on a sheet pin", {w, sheet_with_pins(10, 15, {{10, 10}})}, false},
      {"on a junction", {w, junction(10, 10)}, false},
      {"on a no-connect flag", {w, no_connect(10, 10)}, false},
      {"on a bus entry's wire side", {w, bus(7.46, 0, 7.46, 20), bus_entry(7.46, 7.46, 2.54, 2.54)}, false},
      {"on the bus itself", {w, bus(0, 10, 20, 10)}, true},
  };
  for (const Case& c : cases) {
    Sheet s = parse_sheet(c.items);
    auto index = build_point_index(s.root(), s.wires, s.buses, s.labels, 0.01);
    // Stops here if no index was built, since the next line dereferences it.
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(is_floating_wire_end(*index, 10, 10), c.floating) << c.name;
  }
}
