// A design of a KiCad 6 pre-release (format 20210621): no file has a uuid of
// its own, and the sub-sheet's two no-connects share one uuid, which KiCad
// reads. The design tools and the sheet tools read it as KiCad's netlist
// does, an edit of a part elsewhere is made and KiCad reads it, a move
// carries both no-connects with their pins, and a deletion that must address
// one of the two by its uuid is refused, naming them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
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

  // Deleting J1 must remove the two flags, which the deletion addresses by
  // their uuid and cannot tell apart: refused, saying so, nothing written.
  const std::string deleted =
      rig.refused_text("delete_schematic_component", {{"schematic", amp.string()}, {"reference", "J1"}});
  EXPECT_NE(deleted.find("no_connect at (115.57, 80.01), no_connect at (115.57, 82.55)"), std::string::npos)
      << deleted;
  EXPECT_EQ(read_text(amp), amp_text);
  EXPECT_EQ(read_text(root), root_text);

  // A move carries each flag with its pin, known by its place among the
  // flags: KiCad still reads J1's pins flagged, where they now stand.
  json moved =
      rig.ok("move_schematic_component", {{"schematic", amp.string()}, {"reference", "J1"}, {"x", 125.73}, {"y", 80.01}});
  EXPECT_EQ(moved.value("no_connects_moved_count", 0), 2) << moved.dump();
  auto carried = kit::netlist(kicad, root);
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_EQ(carried->pin_net(), after->pin_net());
  EXPECT_EQ(kicad_tools::erc_error_kinds(kicad, root), errors);
  const std::string moved_text = read_text(amp);
  shared = 0;
  for (std::size_t at = moved_text.find(kSharedUuid); at != std::string::npos; at = moved_text.find(kSharedUuid, at + 1))
    ++shared;
  EXPECT_EQ(shared, 2u);
}

// A KiCad 5.99 root of late 2020 (format 20201015), without a uuid of its
// own, placing one sheet twice: each use's parts are named and joined as
// KiCad's netlist has them, and a part whose pins carry uuid-less
// no-connects moves, two steps and back, and turns with its flags.
TEST_P(PrereleaseSheet, ARootWithoutAUuidPlacingASheetTwiceIsReadAndEditedAsKicadReadsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path into = dir_.path() / "twice";
  fs::create_directories(into);
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad599-sch-20201015" / "twice", into, fs::copy_options::recursive);
  const fs::path root = into / "twice.kicad_sch", chan = into / "chan.kicad_sch";
  kicad_tools::ToolRig rig(kicad, {"sch_components", "sch_analysis"});
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  const std::map<std::string, std::string> nets = before->pin_net();
  const std::map<std::string, int> errors = kicad_tools::erc_error_kinds(kicad, root);

  // Each use's part by its own reference, on its own use's nets.
  for (const char* ref : {"R101", "R201"}) {
    json pins = rig.ok("get_component_nets", {{"schematic", chan.string()}, {"reference", ref}});
    ASSERT_EQ(pins["pins"].size(), 2u) << pins.dump();
    for (const json& pin : pins["pins"])
      EXPECT_EQ(pin["net"], nets.at(std::string(ref) + "." + pin["pin"].get<std::string>())) << pins.dump();
  }
  // A net of the second use lists that use's pins alone.
  for (const char* net : {"/B", "/ch2/OUT", "/ch1/OUT"}) {
    json found = rig.ok("get_net_connections", {{"schematic", chan.string()}, {"net", net}});
    std::set<std::string> listed, want;
    for (const json& pin : found["pins"]) listed.insert(pin["reference"].get<std::string>() + "." + pin["pin"].get<std::string>());
    for (const auto& [pin, n] : nets)
      if (n == net && !pin.starts_with("R10.")) want.insert(pin);
    EXPECT_EQ(listed, want) << net << ": " << found.dump();
  }

  // J1's flags have no uuid: each goes with its pin.
  json moved =
      rig.ok("move_schematic_component", {{"schematic", chan.string()}, {"reference", "J101"}, {"x", 101.6}, {"y", 60.96}});
  EXPECT_EQ(moved.value("no_connects_moved_count", 0), 2) << moved.dump();
  rig.ok("move_schematic_component", {{"schematic", chan.string()}, {"reference", "J101"}, {"x", 106.68}, {"y", 60.96}});
  rig.ok("move_schematic_component", {{"schematic", chan.string()}, {"reference", "J101"}, {"x", 101.6}, {"y", 60.96}});
  rig.ok("rotate_schematic_component", {{"schematic", chan.string()}, {"reference", "J101"}, {"rotation", 90}});
  const std::string text = read_text(chan);
  EXPECT_EQ(text.find("(uuid"), text.find("(uuid \"5c2a7d3f")) << "no flag or file got a uuid";
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->pin_net(), nets);
  EXPECT_EQ(kicad_tools::erc_error_kinds(kicad, root), errors);

  // A part added to the sheet: neither file gets a uuid of its own, which
  // their format lacks, and KiCad reads the design with the part.
  const json placed =
      rig.ok("add_schematic_component", {{"schematic", chan.string()}, {"lib_id", "Device:R"}, {"x", 152.4}, {"y", 50.8}});
  for (const fs::path& file : {root, chan}) {
    const std::string saved = read_text(file);
    EXPECT_EQ(saved.substr(0, saved.find("(paper")).find("(uuid"), std::string::npos) << file.filename();
  }
  // Each use is answered by its path as the root's table writes it.
  const std::string table = read_text(root);
  ASSERT_EQ(placed["instance_paths"].size(), 2u) << placed.dump();
  for (const json& use : placed["instance_paths"]) {
    const std::string path = use.get<std::string>();
    EXPECT_FALSE(path.starts_with("//")) << path;
    EXPECT_NE(table.find("(path \"" + path + "/" + placed["uuid"].get<std::string>() + "\""), std::string::npos)
        << path << " is not in the root's table";
  }
  auto added = kit::netlist(kicad, root);
  ASSERT_TRUE(added) << added.error();
  EXPECT_GT(added->components.size(), before->components.size());
}

INSTANTIATE_TEST_SUITE_P(Versions, PrereleaseSheet, TOLVANE_KICAD_VERSIONS);

}  // namespace
