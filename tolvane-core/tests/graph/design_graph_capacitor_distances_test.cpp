// Net names at graph positions, the capacitor pads on a rail and the nearest
// of them to a supply pin's pad.
#include <gtest/gtest.h>

#include "tolvane_core/graph/audits.hpp"

using namespace tolvane::core;

namespace capacitor_distance_test {

// Fills both lookups with positions into pads, not with pointers or copies. The positions stay
// right because the pads are moved in first and not reordered afterwards.
BoardPadIndex pad_index(std::vector<BoardPad> pads) {
  BoardPadIndex index;
  index.pads = std::move(pads);
  for (std::size_t i = 0; i < index.pads.size(); ++i) {
    index.by_reference[index.pads[i].reference].push_back(i);
    index.by_net[index.pads[i].net].push_back(i);
  }
  return index;
}

// The supply pin sits at the origin, so the expected distances can be read off a pad's own
// coordinates: a pad at 3, 4 is 5 away.
const BoardPad kPinPad{"U1", "7", "+3V3", 0, 0};


TEST(CapacitorDistances, NearestCapacitorPadOnTheRail) {
  struct Case {
    const char* name;
    std::vector<BoardPad> pads;
    std::set<std::string> capacitors;
    std::set<std::string> rail;
    std::optional<NearestCapacitor> expected;
  };
  // In the tie case both pads are 3 away, and C10 wins because '1' sorts before '9' as a byte; a
  // numeric order would pick C9. In the first case C3 has a GND pad at distance 1, but the answer
  // is 5, the distance of its pad on the rail.
  const std::vector<Case> cases = {
      {"only the pad on the rail counts",
       {{"C3", "1", "+3V3", 5, 0}, {"C3", "2", "GND", 1, 0}},
       {"C3"},
       {"+3V3"},
       NearestCapacitor{5, "C3"}},
      {"a tie goes to the capacitor first in byte order",
       {{"C9", "1", "+3V3", 0, 3}, {"C10", "1", "+3V3", 3, 0}},
       {"C9", "C10"},
       {"+3V3"},
       NearestCapacitor{3, "C10"}},
      {"the nearer of two pads of one capacitor",
       {{"C1", "1", "+3V3", 4, 0}, {"C1", "2", "+3V3", 0, 2}},
       {"C1"},
       {"+3V3"},
       NearestCapacitor{2, "C1"}},
      {"a capacitor with no pads on the board",
       {{"C1", "1", "+3V3", 4, 0}},
       {"C2"},
       {"+3V3"},
       std::nullopt},
      {"a pad on either net of a joined rail",
       {{"C1", "1", "+3V3", 9, 0}, {"C2", "1", "+3V3_A", 3, 4}},
       {"C1", "C2"},
       {"+3V3", "+3V3_A"},
       NearestCapacitor{5, "C2"}},
      {"no rail names", {{"C1", "1", "+3V3", 4, 0}}, {"C1"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const BoardPadIndex index = pad_index(c.pads);
    auto nearest = nearest_rail_capacitor(index, kPinPad, c.capacitors, c.rail);
    // The two must agree on whether there is a capacitor at all before either is read. Cases that
    // expect none end at the next line.
    ASSERT_EQ(nearest.has_value(), c.expected.has_value()) << c.name;
    if (!nearest) continue;
    EXPECT_DOUBLE_EQ(nearest->distance, c.expected->distance) << c.name;
    EXPECT_EQ(nearest->capacitor, c.expected->capacitor) << c.name;
  }

  // Pads 1 and 3 are on the rail and come back in pad order, not by distance. Pad 2 is on GND and
  // is left out.
  const BoardPadIndex index = pad_index({{"C3", "1", "+3V3", 5, 0}, {"C3", "2", "GND", 1, 0}, {"C3", "3", "+3V3", 1, 1}});
  auto pads = rail_capacitor_pads(index, "C3", {"+3V3"});
  ASSERT_EQ(pads.size(), 2u);
  EXPECT_EQ(pads[0]->pad, "1");
  EXPECT_EQ(pads[1]->pad, "3");
  EXPECT_TRUE(rail_capacitor_pads(index, "C4", {"+3V3"}).empty());
}

TEST(CapacitorDistances, NetNamesAtPositions) {
  DesignGraph graph;
  for (const char* name : {"A", "B", "C", "D", "E"}) graph.nets.push_back(DesignNet{name, {}, std::nullopt});
  // A list keeps its order and its duplicates: 3, 0, 3 gives D, A, D. The set below is read in
  // ascending order, so 4 and 1 give B, E.
  auto listed = net_names_at(graph, std::vector<std::size_t>{3, 0, 3});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"D", "A", "D"}));
  auto ordered = net_names_at(graph, std::set<std::size_t>{4, 1});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, (std::vector<std::string>{"B", "E"}));
  // A position past the graph's nets is a broken invariant: a failure, not a crash.
  auto missing = net_names_at(graph, std::vector<std::size_t>{1, 5});
  // With five nets the last valid position is 4, so 5 is the first one out of range. Position 1
  // before it is valid, yet the whole call fails instead of giving a partial list.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("out of range"), std::string::npos);
}

}  // namespace capacitor_distance_test
