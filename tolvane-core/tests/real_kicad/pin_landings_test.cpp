// The tools that move pins, on one small KiCad 9 sheet, judged by KiCad's
// netlist:
// - a pin that would land on another net's wire (R3 between nets P and Q,
//   a wire of net N across its middle; the sheet Child's pin S on net SIG)
//   is refused by every tool that moves, turns or replaces a part or moves a
//   sheet, and nothing is written;
// - a part moved two grid steps and back (R1 off the grid, R2 on it, each
//   with pin 2 on a T of two wire pieces and a dot) leaves the sheet as KiCad
//   read it first: the same nets, and the same wires and dots, although the
//   pin was cut into a wire and its dot moved on the way.
#include <gtest/gtest.h>

#include <regex>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::pin_nets;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

const fs::path kLanding = fs::path(TOLVANE_TEST_FIXTURES) / "sch_components" / "landing";

class PinLandings : public ::testing::TestWithParam<kit::Version> {
 protected:
  fs::path copy() {
    const fs::path to = dir_.path() / "landing";
    fs::remove_all(to);
    fs::create_directories(to);
    for (const char* f : {"landing.kicad_sch", "landing.kicad_pro", "child.kicad_sch"}) {
      fs::copy_file(kLanding / f, to / f, fs::copy_options::overwrite_existing);
      fs::permissions(to / f, fs::perms::owner_write, fs::perm_options::add);
    }
    return to / "landing.kicad_sch";
  }
  tolvane::test::TempDir dir_;
};

// The wires (their ends as written, in order) and the dots of a sheet's
// text, read as the text writes them.
struct Drawn {
  std::vector<std::string> wires;
  std::vector<std::string> dots;
  friend bool operator==(const Drawn&, const Drawn&) = default;
};

Drawn drawn(const fs::path& sch) {
  const std::string text = kicad_tools::read_bytes(sch);
  static const std::regex kWire(R"(\(wire\s*\(pts\s*(\(xy [-0-9.]+ [-0-9.]+\)\s*\(xy [-0-9.]+ [-0-9.]+\)))");
  static const std::regex kDot(R"(\(junction\s*\(at ([-0-9.]+ [-0-9.]+)\))");
  Drawn out;
  for (std::sregex_iterator it(text.begin(), text.end(), kWire), end; it != end; ++it)
    out.wires.push_back(std::regex_replace((*it)[1].str(), std::regex(R"(\s+)"), " "));
  for (std::sregex_iterator it(text.begin(), text.end(), kDot), end; it != end; ++it) out.dots.push_back((*it)[1]);
  std::sort(out.wires.begin(), out.wires.end());
  std::sort(out.dots.begin(), out.dots.end());
  return out;
}

std::string shown(const Drawn& d) {
  std::string s = "wires:";
  for (const auto& w : d.wires) s += " [" + w + "]";
  s += " dots:";
  for (const auto& p : d.dots) s += " (" + p + ")";
  return s;
}

TEST_P(PinLandings, EveryToolThatMovesPinsRefusesOneLandingOnAnotherNet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch", "sch_hierarchy"});
  const fs::path sch = copy();
  const std::string original = kicad_tools::read_bytes(sch);
  const auto nets = pin_nets(kicad, sch);
  ASSERT_EQ(nets.at("R3.1"), "/P");
  ASSERT_EQ(nets.at("R3.2"), "/Q");
  ASSERT_EQ(nets.at("R4.1"), "/N");

  struct Case {
    const char* tool;
    json args;
    const char* reason;  // a reason the refusal gives
  };
  const std::string across_n = "the wire from (142.24, 76.2) to (200.66, 76.2) (net N)";
  const std::vector<Case> cases = {
      // A quarter turn puts both pins on N's wire.
      {"rotate_schematic_component", {{"reference", "R3"}, {"rotation", 90}}, "move from its net P to "},
      {"move_schematic_component", {{"reference", "R3"}, {"x", 152.4}, {"y", 80.01}},
       "pin R3.1 would land at (152.4, 76.2) and move from its net P to "},
      {"bulk_move_schematic_components", {{"references", {"R3"}}, {"dx", 0}, {"dy", 3.81}},
       "pin R3.1 would land at (152.4, 76.2) and move from its net P to "},
      {"move_region", {{"x1", 150}, {"y1", 74}, {"x2", 155}, {"y2", 78}, {"dx", 0}, {"dy", 3.81}},
       "pin R3.1 would land at (152.4, 76.2) and move from its net P to "},
      // A symbol whose pins lie across, where N's wire runs.
      {"replace_component", {{"reference", "R3"}, {"new_lib_id", "Landing:R_Across"}}, "move from its net Q to "},
      {"move_sheet", {{"sheet_name", "Child"}, {"x", 170.18}, {"y", 73.66}},
       "sheet pin S of sheet Child would land at (182.88, 76.2) and move from its net SIG to "},
      {"edit_sheet", {{"sheet_name", "Child"}, {"x", 170.18}, {"y", 73.66}},
       "sheet pin S of sheet Child would land at (182.88, 76.2) and move from its net SIG to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump() + " in " + kit::name_of(kicad.version));
    json args = c.args;
    args["schematic"] = sch.string();
    const json e = json::parse(rig.refused_text(c.tool, args), nullptr, false);
    EXPECT_EQ(e["error"]["kind"], "plan_blocked") << e.dump();
    EXPECT_EQ(e["error"]["operation"], c.tool) << e.dump();
    EXPECT_NE(e.value("message", "").find(c.reason + across_n), std::string::npos) << e.dump();
    EXPECT_NE(e.value("message", "").find("Nothing was written."), std::string::npos) << e.dump();
    EXPECT_EQ(kicad_tools::read_bytes(sch), original) << "the file changed";
  }
  EXPECT_EQ(pin_nets(kicad, sch), nets);
}

TEST_P(PinLandings, APartMovedTwoStepsAndBackLeavesTheSheetAsKicadReadIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch"});
  struct Case {
    const char* name;
    kicad_tools::ToolStep there, back;
    // Pins KiCad must read on these nets between the two steps: each lands
    // on its own wire two steps along and stays on its net.
    std::map<std::string, std::string> between;
  };
  const std::vector<Case> cases = {
      {"R1 (off the grid) along its T's wire",
       {"move_schematic_component", {{"reference", "R1"}, {"x", 104.775}, {"y", 76.2}}},
       {"move_schematic_component", {{"reference", "R1"}, {"x", 102.235}, {"y", 76.2}}},
       {{"R1.2", "/A"}}},
      {"R1 up its pin 1 wire",
       {"move_schematic_component", {{"reference", "R1"}, {"x", 102.235}, {"y", 73.66}}},
       {"move_schematic_component", {{"reference", "R1"}, {"x", 102.235}, {"y", 76.2}}},
       {{"R1.1", "/B"}}},
      {"R2 (on the grid) along its T's wire",
       {"move_schematic_component", {{"reference", "R2"}, {"x", 129.54}, {"y", 76.2}}},
       {"move_schematic_component", {{"reference", "R2"}, {"x", 127}, {"y", 76.2}}},
       {{"R2.2", "/C"}}},
      {"R1 turned a quarter and back",
       {"rotate_schematic_component", {{"reference", "R1"}, {"rotation", 90}}},
       {"rotate_schematic_component", {{"reference", "R1"}, {"rotation", 0}}},
       {}},
      {"R1 and R2 together",
       {"bulk_move_schematic_components", {{"references", {"R1", "R2"}}, {"dx", 2.54}, {"dy", 0}}},
       {"bulk_move_schematic_components", {{"references", {"R1", "R2"}}, {"dx", -2.54}, {"dy", 0}}},
       {{"R1.2", "/A"}, {"R2.2", "/C"}}},
      {"R1 and R2 as a region",
       {"move_region", {{"x1", 100}, {"y1", 70}, {"x2", 130}, {"y2", 80}, {"dx", 2.54}, {"dy", 0}}},
       {"move_region", {{"x1", 100}, {"y1", 70}, {"x2", 132}, {"y2", 80}, {"dx", -2.54}, {"dy", 0}}},
       {{"R1.2", "/A"}, {"R2.2", "/C"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + kit::name_of(kicad.version));
    const fs::path sch = copy();
    const auto nets = pin_nets(kicad, sch);
    ASSERT_EQ(nets.at("R1.2"), "/A");
    ASSERT_EQ(nets.at("R2.2"), "/C");
    const Drawn first = drawn(sch);
    json there = c.there.args, back = c.back.args;
    there["schematic"] = back["schematic"] = sch.string();
    rig.ok(c.there.tool, there);
    if (!c.between.empty()) {
      const auto moved = pin_nets(kicad, sch);
      for (const auto& [pin, net] : c.between) EXPECT_EQ(moved.at(pin), net) << pin << " between the steps";
    }
    EXPECT_NE(drawn(sch), first) << "the first step changed no wire or dot";
    rig.ok(c.back.tool, back);
    EXPECT_EQ(pin_nets(kicad, sch), nets);
    const Drawn last = drawn(sch);
    EXPECT_EQ(last, first) << "before: " << shown(first) << "\nafter:  " << shown(last);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, PinLandings, TOLVANE_KICAD_VERSIONS);

}  // namespace
