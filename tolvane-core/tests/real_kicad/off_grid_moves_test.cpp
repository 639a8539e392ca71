// Moves of a part that sits off the 1.27 mm grid with its wires ending on its
// off-grid pins (R1 at x 102.235, 0.635 mm off), judged by KiCad's netlist:
// a move to where the part already is changes nothing, a move keeps the
// part's own offset from the grid, and a move and the move back give the file
// back byte for byte. The same for the batch and region moves.
#include <gtest/gtest.h>

#include <cmath>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::pin_nets;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

const fs::path kOffGrid = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                          "fixtures" / "kicad9-sch-20250114" / "off_grid";

// How far a coordinate is from the grid, in (-0.635, 0.635].
double grid_offset(double v) {
  const double r = v - std::round(v / 1.27) * 1.27;
  return std::round(r * 10000) / 10000;
}

class OffGridMoves : public ::testing::TestWithParam<kit::Version> {
 protected:
  fs::path copy() {
    const fs::path to = dir_.path() / "off_grid";
    fs::create_directories(to);
    for (const char* f : {"off_grid.kicad_sch", "off_grid.kicad_pro"}) {
      fs::copy_file(kOffGrid / f, to / f, fs::copy_options::overwrite_existing);
      fs::permissions(to / f, fs::perms::owner_write, fs::perm_options::add);
    }
    return to / "off_grid.kicad_sch";
  }
  tolvane::test::TempDir dir_;
};

TEST_P(OffGridMoves, MovesToWhereThePartIsChangeNothing) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch"});
  const fs::path sch = copy();
  const std::string original = kicad_tools::read_bytes(sch);
  const auto nets = pin_nets(kicad, sch);
  ASSERT_EQ(nets.at("R1.1"), "/A");
  ASSERT_EQ(nets.at("R1.2"), "Net-(R1-Pad2)");

  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"move_schematic_component", {{"reference", "R1"}, {"x", 102.235}, {"y", 76.2}}},
      // A point a client rounded: nearer the part's own place than half a step.
      {"move_schematic_component", {{"reference", "R1"}, {"x", 102.3}, {"y", 76.25}}},
      {"bulk_move_schematic_components", {{"references", {"R1", "R2"}}, {"dx", 0}, {"dy", 0}}},
      {"bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0.3}, {"dy", -0.2}}},
      {"move_region", {{"x1", 100}, {"y1", 70}, {"x2", 105}, {"y2", 80}, {"dx", 0}, {"dy", 0}}},
      {"move_region", {{"x1", 100}, {"y1", 70}, {"x2", 120}, {"y2", 90}, {"dx", 0.5}, {"dy", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump() + " in " + kit::name_of(kicad.version));
    json args = c.args;
    args["schematic"] = sch.string();
    rig.ok(c.tool, args);
    EXPECT_EQ(kicad_tools::read_bytes(sch), original) << "the file changed";
    EXPECT_EQ(pin_nets(kicad, sch), nets);
  }
}

TEST_P(OffGridMoves, MovedPartsKeepTheirOffsetAndMoveBack) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch"});
  const fs::path sch = copy();
  const std::string original = kicad_tools::read_bytes(sch);
  const auto nets = pin_nets(kicad, sch);

  // Asked to a point on the grid, R1 lands the nearest whole number of steps
  // away, as far off the grid as its wires' ends.
  json moved = rig.ok("move_schematic_component",
                      {{"schematic", sch.string()}, {"reference", "R1"}, {"x", 110}, {"y", 76.2}});
  ASSERT_TRUE(moved["x"].is_number()) << moved.dump();
  EXPECT_NEAR(moved["x"].get<double>(), 109.855, 1e-9) << moved.dump();
  EXPECT_EQ(grid_offset(moved["x"].get<double>()), grid_offset(102.235));
  // Its pins left the wires (moves never drag them): KiCad sees R1 off both nets.
  const auto away = pin_nets(kicad, sch);
  EXPECT_NE(away.at("R1.1"), "/A");
  // Asked back to its own place, it stands on its wires' ends again.
  rig.ok("move_schematic_component", {{"schematic", sch.string()}, {"reference", "R1"}, {"x", 102.235}, {"y", 76.2}});
  EXPECT_EQ(kicad_tools::read_bytes(sch), original);
  EXPECT_EQ(pin_nets(kicad, sch), nets);

  // The batch and region moves by the same steps there and back.
  const std::string path = sch.string();
  rig.ok("bulk_move_schematic_components", {{"schematic", path}, {"references", {"R1", "R2"}}, {"dx", 10}, {"dy", 2.6}});
  rig.ok("bulk_move_schematic_components", {{"schematic", path}, {"references", {"R1", "R2"}}, {"dx", -10}, {"dy", -2.6}});
  EXPECT_EQ(kicad_tools::read_bytes(sch), original);
  EXPECT_EQ(pin_nets(kicad, sch), nets);
  rig.ok("move_region", {{"schematic", path}, {"x1", 100}, {"y1", 70}, {"x2", 105}, {"y2", 80}, {"dx", 5}, {"dy", 0}});
  rig.ok("move_region", {{"schematic", path}, {"x1", 100}, {"y1", 70}, {"x2", 110}, {"y2", 80}, {"dx", -5}, {"dy", 0}});
  EXPECT_EQ(kicad_tools::read_bytes(sch), original);
  EXPECT_EQ(pin_nets(kicad, sch), nets);
}

INSTANTIATE_TEST_SUITE_P(Versions, OffGridMoves, TOLVANE_KICAD_VERSIONS);

}  // namespace
