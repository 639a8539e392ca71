// The fixtures in older formats are what their READMEs say, by KiCad 9's
// and 10's judgement: each loads, its netlist holds what it is there to show,
// and KiCad's ERC runs on it.
#include <gtest/gtest.h>

#include <map>

#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;

// Named, not anonymous: the unity build puts this file beside others.
namespace format_fixtures {

class FormatFixtures : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A copy: KiCad writes its local settings beside a project it opens.
  fs::path copy() {
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES), dir_.path() / "fixtures", fs::copy_options::recursive);
    return dir_.path() / "fixtures";
  }
  tolvane::test::TempDir dir_;
};

TEST_P(FormatFixtures, EveryFixtureLoads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path f = copy();
  for (const fs::path& file : {f / "kicad4-pcb-4/kicad4.kicad_pcb", f / "kicad5-pcb-20171130/kicad5.kicad_pcb",
                              f / "kicad5-pcb-overbar/overbar.kicad_pcb",
                              f / "kicad6-sch-20211123/hierarchy/kicad6_hier.kicad_sch",
                              f / "kicad7-sch-20230121/bare_uuids/kicad7_sheet.kicad_sch",
                              f / "kicad9-sch-20250114/off_grid/off_grid.kicad_sch",
                              f / "kicad9-sch-20250114/shared_sheet/alpha/alpha.kicad_sch",
                              f / "kicad9-sch-20250114/shared_sheet/beta/beta.kicad_sch",
                              f / "kicad6-pre-sch-20210621/prerelease/prerelease.kicad_sch",
                              f / "kicad599-sch-20201015/twice/twice.kicad_sch",
                              f / "kicad9-sch-20250114/multi_unit/dual.kicad_sch"}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(kit::load_problem(kicad, file), std::nullopt);
    if (file.extension() == ".kicad_sch") {
      auto erc = kit::erc_report(kicad, file);
      EXPECT_TRUE(erc) << erc.error();
    }
  }
}

TEST_P(FormatFixtures, EachSchematicShowsWhatItIsThereFor) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path f = copy();
  auto refs = [](const kit::Netlist& n) {
    std::map<std::string, std::string> out;
    for (const auto& c : n.components) out[c.ref] = c.value;
    return out;
  };

  // KiCad 6: each use's reference from the root's table, one value for both.
  auto six = kit::netlist(kicad, f / "kicad6-sch-20211123/hierarchy/kicad6_hier.kicad_sch");
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(refs(*six), (std::map<std::string, std::string>{{"R1", "10k"}, {"R2", "470k"}, {"R3", "470k"}, {"U1", "Dual"}}));
  EXPECT_EQ(six->component("R2")->sheet_path, "/amp1/");
  EXPECT_EQ(six->component("R3")->sheet_path, "/amp2/");
  EXPECT_EQ(six->pin_net().at("U1.3"), "/amp2/MID");

  auto seven = kit::netlist(kicad, f / "kicad7-sch-20230121/bare_uuids/kicad7_sheet.kicad_sch");
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(refs(*seven), (std::map<std::string, std::string>{{"R1", "10k"}, {"R?", "4k7"}}));

  // Off the grid, on its wires: every pin on its net, and KiCad's ERC says
  // R1's ends are off the grid, R2's are not.
  const fs::path off_grid = f / "kicad9-sch-20250114/off_grid/off_grid.kicad_sch";
  auto off = kit::netlist(kicad, off_grid);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->pin_net(), (std::map<std::string, std::string>{
                                {"R1.1", "/A"}, {"R2.2", "/A"}, {"R1.2", "Net-(R1-Pad2)"}, {"R2.1", "Net-(R1-Pad2)"}}));
  auto erc = kit::erc_report(kicad, off_grid);
  ASSERT_TRUE(erc) << erc.error();
  bool r1_off = false, r2_off = false;
  for (const auto& sheet : (*erc)["sheets"])
    for (const auto& v : sheet["violations"]) {
      if (v.value("type", "") != "endpoint_off_grid") continue;
      for (const auto& item : v["items"]) {
        const std::string d = item.value("description", "");
        r1_off = r1_off || d.find("Symbol R1 ") != std::string::npos;
        r2_off = r2_off || d.find("Symbol R2 ") != std::string::npos;
      }
    }
  EXPECT_TRUE(r1_off);
  EXPECT_FALSE(r2_off);

  // A sheet shared by two projects: each reads its own references.
  auto alpha = kit::netlist(kicad, f / "kicad9-sch-20250114/shared_sheet/alpha/alpha.kicad_sch");
  auto beta = kit::netlist(kicad, f / "kicad9-sch-20250114/shared_sheet/beta/beta.kicad_sch");
  ASSERT_TRUE(alpha && beta);
  EXPECT_EQ(refs(*alpha), (std::map<std::string, std::string>{{"R1", "10k"}, {"R2", "22k"}}));
  EXPECT_EQ(refs(*beta), (std::map<std::string, std::string>{{"R7", "10k"}, {"R8", "22k"}}));
  EXPECT_EQ(alpha->component("R1")->sheet_path, "/keys/");
  EXPECT_EQ(beta->component("R7")->sheet_path, "/matrix/");

  // A KiCad 5.99 design without uuids of its files, whose two no-connects
  // share one: every part read, J1's pins flagged.
  auto pre = kit::netlist(kicad, f / "kicad6-pre-sch-20210621/prerelease/prerelease.kicad_sch");
  ASSERT_TRUE(pre) << pre.error();
  EXPECT_EQ(refs(*pre), (std::map<std::string, std::string>{
                            {"J1", "Conn_01x02"}, {"R1", "10k"}, {"R10", "1k"}, {"R2", "22k"}}));
  EXPECT_EQ(pre->pin_net().at("R1.2"), "/amp/OUT");

  // A KiCad 5.99 root without a uuid that places one sheet twice: each use's
  // references from the root's table, its nets under its own path.
  auto twice = kit::netlist(kicad, f / "kicad599-sch-20201015/twice/twice.kicad_sch");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(refs(*twice), (std::map<std::string, std::string>{{"J101", "Conn_01x02_Male"}, {"J201", "Conn_01x02_Male"},
                                                              {"R10", "1k"}, {"R101", "10k"}, {"R201", "10k"}}));
  EXPECT_EQ(twice->pin_net().at("R101.2"), "/ch1/OUT");
  EXPECT_EQ(twice->pin_net().at("R201.1"), "/B");
  EXPECT_EQ(twice->pin_net().at("J201.2"), "unconnected-(J201-Pin_2-Pad2)");

  // Two parts whose units stand on three sheets, one of them placed twice.
  auto dual = kit::netlist(kicad, f / "kicad9-sch-20250114/multi_unit/dual.kicad_sch");
  ASSERT_TRUE(dual) << dual.error();
  EXPECT_EQ(refs(*dual), (std::map<std::string, std::string>{{"U1", "TL072"}, {"U2", "TL072"}}));
  EXPECT_EQ(dual->pin_net().at("U1.7"), "/left/OUTH");
  EXPECT_EQ(dual->pin_net().at("U2.1"), "/other/OUTO");
}

INSTANTIATE_TEST_SUITE_P(Versions, FormatFixtures, TOLVANE_KICAD_VERSIONS);

}  // namespace format_fixtures
