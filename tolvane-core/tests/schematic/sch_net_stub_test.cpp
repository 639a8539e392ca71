// The wires a net stub or a batch of wires adds to a loaded sheet, with the
// junction dots KiCad needs where they meet.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../support/sch_sheet_support.hpp"
#include "tolvane_core/schematic/net_stub.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::test {
namespace {

using namespace tolvane::test::sch;

TEST(StubWiringTest, ManyWiresThroughOneIndexGiveTheDotsOfOneCallEach) {
  const std::string text = batch_wiring_sheet();
  const std::vector<std::array<double, 4>> added = batch_wiring_wires();
  auto model_of = [&] {
    auto m = schematic::parse_schematic_text("main.kicad_sch", text);
    EXPECT_TRUE(m);
    return std::move(*m);
  };
  auto pins_of = [&] {
    auto tree = sexp::sexp_parse(text);
    return all_pin_positions(tree->root());
  };
  auto dots = [](const schematic::Schematic& m) {
    std::vector<sexp::Point> out;
    for (const auto& j : m.junctions) out.push_back({j.x, j.y});
    return out;
  };
  schematic::Schematic one_by_one = model_of(), batched = model_of();
  const std::vector<sexp::Point> pins = pins_of();
  for (const auto& w : added) add_stub_wire(one_by_one, pins, w[0], w[1], w[2], w[3]);
  StubWiring wiring(batched, pins);
  for (const auto& w : added) wiring.add_wire(batched, w[0], w[1], w[2], w[3]);
  EXPECT_EQ(dots(batched), dots(one_by_one));
  // The T points of the first call by wire and end, then the pin it passes.
  EXPECT_EQ(dots(one_by_one), (std::vector<sexp::Point>{{15.24, 30.48}, {5.08, 10.16}, {10.16, 10.16},
                                                        {10.16, 30.48}, {10.16, 20.32}, {40.64, 0}, {40.64, 5.08}}));
  ASSERT_EQ(batched.wires.size(), one_by_one.wires.size());
}

}  // namespace
}  // namespace tolvane::core::test
