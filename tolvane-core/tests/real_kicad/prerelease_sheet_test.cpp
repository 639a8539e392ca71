// A design of a KiCad 6 pre-release (format 20210621): no file has a uuid of
// its own, and the sub-sheet's two no-connects share one uuid, which KiCad
// reads. The design tools and the sheet tools read it as KiCad's netlist
// does, an edit of a part elsewhere is made and KiCad reads it, and an edit
// that must address one of the two no-connects is refused, naming them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kicad_tools_support.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using tolvane::core::json;
using tolvane::test::read_text;

namespace {

const fs::path kPrerelease = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-pre-sch-20210621" / "prerelease";
constexpr const char* kSharedUuid = "6e0c3c1a-55d2-4b8e-9d3f-0c1f2a7b4e55";

class PrereleaseSheet : public kicad_tools::FixtureCopies {};

TEST_P(PrereleaseSheet, IsReadAsKicadReadsItAndOnlyAnEditOfTheSharedUuidIsRefused) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kPrerelease, "prerelease");
  const fs::path root = folder / "prerelease.kicad_sch";
  const fs::path amp = folder / "amp.kicad_sch";
  kicad_tools::ToolRig rig(kicad, {"design_graph", "sch_components", "sch_analysis"});
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  const std::map<std::string, std::string> nets = before->pin_net();
  const std::map<std::string, int> errors = kicad_tools::erc_error_kinds(kicad, root);

  // The design tools find the design from the sheet and the root alike.
  for (const fs::path& file : {root, amp}) {
    json context = rig.ok("get_component_context", {{"schematic", file.string()}, {"reference", "R1"}});
    EXPECT_EQ(context.value("footprint", ""), "Resistor_SMD:R_0805_2012Metric") << context.dump();
  }
  // The sheet's own tools name its nets as KiCad's netlist does.
  json pins = rig.ok("get_component_nets", {{"schematic", amp.string()}, {"reference", "R1"}});
  for (const json& pin : pins["pins"])
    EXPECT_EQ(pin["net"], nets.at("R1." + pin["pin"].get<std::string>())) << pins.dump();

  // A value and a reference changed elsewhere: what KiCad then reads.
  rig.ok("edit_schematic_component", {{"schematic", amp.string()}, {"reference", "R1"}, {"value", "47k"}});
  rig.ok("edit_schematic_component", {{"schematic", amp.string()}, {"reference", "R2"}, {"new_reference", "R5"}});
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->component("R1"));
  EXPECT_EQ(after->component("R1")->value, "47k");
  EXPECT_TRUE(after->component("R5"));
  EXPECT_FALSE(after->component("R2"));
  // Every other pin keeps its net (the renamed part's open pins are named
  // after it).
  std::map<std::string, std::string> kept = after->pin_net(), was = nets;
  std::erase_if(kept, [](const auto& pin) { return pin.first.starts_with("R5."); });
  std::erase_if(was, [](const auto& pin) { return pin.first.starts_with("R2."); });
  EXPECT_EQ(kept, was);
  // Both flags still stand on J1's pins, uuid and all.
  EXPECT_EQ(kicad_tools::erc_error_kinds(kicad, root), errors);
  const std::string amp_text = read_text(amp), root_text = read_text(root);
  std::size_t shared = 0;
  for (std::size_t at = amp_text.find(kSharedUuid); at != std::string::npos; at = amp_text.find(kSharedUuid, at + 1))
    ++shared;
  EXPECT_EQ(shared, 2u);

  // Moving or deleting J1 must carry or remove one of the two flags, which
  // cannot be told apart by their uuid: refused, saying so, nothing written.
  const std::string moved = rig.refused(
      "move_schematic_component", {{"schematic", amp.string()}, {"reference", "J1"}, {"x", 125.73}, {"y", 80.01}});
  EXPECT_NE(moved.find(std::string("share the UUID ") + kSharedUuid), std::string::npos) << moved;
  const std::string deleted =
      rig.refused("delete_schematic_component", {{"schematic", amp.string()}, {"reference", "J1"}});
  EXPECT_NE(deleted.find("no_connect at (115.57, 80.01), no_connect at (115.57, 82.55)"), std::string::npos)
      << deleted;
  EXPECT_EQ(read_text(amp), amp_text);
  EXPECT_EQ(read_text(root), root_text);
}

INSTANTIATE_TEST_SUITE_P(Versions, PrereleaseSheet, TOLVANE_KICAD_VERSIONS);

}  // namespace
