// A sheet two projects share from a folder outside them (alpha uses it as
// "keys", beta as "matrix"), edited through the tools and judged by each
// project's KiCad netlist: a part added is in both designs, numbered in each
// by annotating that project, and no project named after the sheet appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::json;

namespace {

class SharedSheetAgainstKicad : public ::testing::TestWithParam<kit::Version> {
 protected:

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_ = tolvane::test::ToolCall({"sch_components", "sch_analysis"});
  std::map<std::string, std::map<std::string, std::string>> originals_;
};

TEST_P(SharedSheetAgainstKicad, APartAddedIsInBothDesignsAndNumberedInEach) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "shared_sheet", dir_.path(),
           fs::copy_options::recursive);
  const fs::path keys = dir_.path() / "shared" / "keys.kicad_sch";
  tolvane::test::write_text(dir_.path() / "shared" / "sym-lib-table",
                            "(sym_lib_table (version 7)\n  (lib (name \"Device\") (type \"KiCad\") (uri \"" +
                                (kicad.symbols() / "Device.kicad_sym").string() + "\") (options \"\") (descr \"\")))\n");
  for (const std::string project : {"alpha", "beta"}) {
    auto before = kit::netlist(kicad, dir_.path() / project / (project + ".kicad_sch"));
    ASSERT_TRUE(before) << before.error();
    originals_[project] = before->pin_net();
  }
  tools_.ok("add_schematic_component", {{"schematic", keys.string()}, {"lib_id", "Device:R"}, {"x", 152.4}, {"y", 76.2}});
  tools_.ok("annotate_schematic", {{"schematic", keys.string()}, {"project", "alpha"}});
  tools_.ok("annotate_schematic", {{"schematic", keys.string()}, {"project", "beta"}});
  for (const std::string project : {"alpha", "beta"}) {
    auto netlist = kit::netlist(kicad, dir_.path() / project / (project + ".kicad_sch"));
    ASSERT_TRUE(netlist) << netlist.error();
    std::set<std::string> references;
    for (const kit::NetlistComponent& c : netlist->components) references.insert(c.ref);
    const std::set<std::string> kept =
        project == "alpha" ? std::set<std::string>{"R1", "R2"} : std::set<std::string>{"R7", "R8"};
    std::set<std::string> added;
    std::set_difference(references.begin(), references.end(), kept.begin(), kept.end(),
                        std::inserter(added, added.end()));
    ASSERT_EQ(added.size(), 1u) << project;
    EXPECT_TRUE(added.begin()->starts_with("R") && !added.begin()->ends_with("?")) << project << " " << *added.begin();
    // The parts that were there keep their nets, by KiCad's names.
    std::map<std::string, std::string> nets = netlist->pin_net();
    for (const auto& [pin, net] : originals_[project]) EXPECT_EQ(nets[pin], net) << project << " " << pin;
    EXPECT_TRUE(nets.contains(*added.begin() + ".1")) << project;
  }
  EXPECT_EQ(tolvane::test::read_text(keys).find("(project \"keys\""), std::string::npos);
}

// The same sheet in the layouts users keep such projects in: in a folder
// `common/` beside projects in <name>/<variant>/, and beside both projects in
// their one folder. Each project's nets, as the per-file tools name them when
// told the project, are its KiCad netlist's; a part added is in both designs.
struct Layout {
  const char* name;
  const char* sheet;                   // where keys.kicad_sch goes
  std::map<std::string, std::string> project_folders;
  const char* sheet_file;              // the roots' Sheetfile of it
};

TEST_P(SharedSheetAgainstKicad, EachProjectsNetsAreItsNetlistsInEveryLayout) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path fixture = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "shared_sheet";
  const std::vector<Layout> layouts{
      {"variants", "common", {{"alpha", "alpha/rev-a"}, {"beta", "beta/rev-b"}}, "../../common/keys.kicad_sch"},
      {"one folder", "both", {{"alpha", "both"}, {"beta", "both"}}, "keys.kicad_sch"}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path top = dir_.path() / (std::string("layout-") + (layout.name[0] == 'v' ? "v" : "o"));
    // A repository's root bounds the search for the projects.
    fs::create_directories(top / ".git");
    fs::create_directories(top / layout.sheet);
    const fs::path keys = top / layout.sheet / "keys.kicad_sch";
    fs::copy_file(fixture / "shared" / "keys.kicad_sch", keys);
    tolvane::test::write_text(top / layout.sheet / "sym-lib-table",
                              "(sym_lib_table (version 7)\n  (lib (name \"Device\") (type \"KiCad\") (uri \"" +
                                  (kicad.symbols() / "Device.kicad_sym").string() + "\") (options \"\") (descr \"\")))\n");
    std::map<std::string, fs::path> roots;
    for (const auto& [project, folder] : layout.project_folders) {
      fs::create_directories(top / folder);
      for (const char* ext : {".kicad_pro", ".kicad_sch"})
        fs::copy_file(fixture / project / (project + ext), top / folder / (project + ext));
      roots[project] = top / folder / (project + ".kicad_sch");
      std::string root = tolvane::test::read_text(roots[project]);
      const std::string as_written = "../shared/keys.kicad_sch";
      root.replace(root.find(as_written), as_written.size(), layout.sheet_file);
      tolvane::test::write_text(roots[project], root);
    }

    // Not told which project, the readers name both; told, each answers as
    // that project's netlist does.
    const std::string refusal = tools_.text("get_component_nets", {{"schematic", keys.string()}, {"reference", "R1"}});
    EXPECT_NE(refusal.find("shared by the projects 'alpha', 'beta'"), std::string::npos) << refusal;
    for (const auto& [project, root] : roots) {
      auto netlist = kit::netlist(kicad, root);
      ASSERT_TRUE(netlist) << netlist.error();
      const std::map<std::string, std::string> nets = netlist->pin_net();
      for (const kit::NetlistComponent& c : netlist->components) {
        json pins = tools_.ok("get_component_nets", {{"schematic", keys.string()}, {"reference", c.ref}, {"project", project}});
        ASSERT_EQ(pins["pins"].size(), 2u) << project << " " << c.ref << " " << pins.dump();
        for (const json& pin : pins["pins"]) {
          const std::string key = c.ref + "." + pin["pin"].get<std::string>();
          EXPECT_EQ(pin["net"], nets.at(key)) << project << " " << key;
          json one = tools_.ok("get_pin_net_name", {{"schematic", keys.string()},
                                             {"reference", c.ref},
                                             {"pin_number", pin["pin"]},
                                             {"project", (root.parent_path() / (project + ".kicad_pro")).string()}});
          EXPECT_EQ(one["net"], nets.at(key)) << project << " " << key;
        }
      }
    }

    // A part added is recorded for the two projects, for no other, and each
    // project's KiCad netlists it once annotated there.
    json added = tools_.ok("add_schematic_component", {{"schematic", keys.string()}, {"lib_id", "Device:R"}, {"x", 152.4}, {"y", 76.2}});
    const std::string text = tolvane::test::read_text(keys);
    std::set<std::string> projects;
    for (std::size_t at = text.find("(project \""); at != std::string::npos; at = text.find("(project \"", at + 1))
      projects.insert(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    EXPECT_EQ(projects, (std::set<std::string>{"alpha", "beta"})) << added.dump();
    for (const auto& [project, root] : roots) {
      tools_.ok("annotate_schematic", {{"schematic", keys.string()}, {"project", project}});
      auto netlist = kit::netlist(kicad, root);
      ASSERT_TRUE(netlist) << netlist.error();
      EXPECT_EQ(netlist->components.size(), 3u) << project;
      for (const kit::NetlistComponent& c : netlist->components) EXPECT_FALSE(c.ref.ends_with("?")) << project;
    }
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Versions, SharedSheetAgainstKicad, TOLVANE_KICAD_VERSIONS);
