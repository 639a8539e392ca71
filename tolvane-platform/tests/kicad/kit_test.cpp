// The real-KiCad kit itself: it finds KiCad, reads its netlists and reports,
// and tells a file KiCad loads from one it refuses.
#include <gtest/gtest.h>

#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;

namespace {

class Kit : public ::testing::TestWithParam<kit::Version> {};

TEST_P(Kit, FindsTheDemosAndReadsKicadsNetlist) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  EXPECT_EQ(std::to_string(kicad.major) + ".", kicad.version_text.substr(0, kicad.version_text.find('.') + 1));
  auto demos = kit::demo_projects(kicad);
  for (const char* name : {"pic_programmer", "video", "complex_hierarchy"})
    EXPECT_NE(std::find(demos.begin(), demos.end(), name), demos.end()) << name;

  tolvane::test::TempDir dir;
  fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  auto root = kit::root_schematic(project);
  ASSERT_TRUE(root);
  auto net = kit::netlist(kicad, *root);
  ASSERT_TRUE(net) << net.error();
  ASSERT_NE(net->component("U1"), nullptr);
  auto pins = net->pin_net();
  EXPECT_GT(pins.size(), 100u);
  // Every pin KiCad lists sits on exactly one net.
  std::size_t nodes = 0;
  for (const auto& n : net->nets) nodes += n.nodes.size();
  EXPECT_EQ(nodes, pins.size());
}

TEST_P(Kit, ReportsCountWhatKicadFound) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  auto erc = kit::erc_report(kicad, *kit::root_schematic(project));
  ASSERT_TRUE(erc) << erc.error();
  auto drc = kit::drc_report(kicad, *kit::board_file(project));
  ASSERT_TRUE(drc) << drc.error();
  EXPECT_TRUE(drc->contains("violations"));
  int total = 0;
  for (const auto& [severity, n] : kit::report_counts(*drc)) total += n;
  EXPECT_GT(total, 0);
  auto fps = kit::board_footprints(kicad, *kit::board_file(project));
  ASSERT_TRUE(fps) << fps.error();
  EXPECT_GT(fps->size(), 10u);
}

// One row per file kind: a stock file KiCad loads, and the same file cut off.
TEST_P(Kit, LoadProblemTellsLoadableFilesFromBrokenOnes) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  fs::path pretty = dir / "R.pretty";
  fs::create_directories(pretty);
  fs::copy_file(kicad.footprints() / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod",
                pretty / "R_0603_1608Metric.kicad_mod");
  fs::copy_file(kicad.symbols() / "Device.kicad_sym", dir / "Device.kicad_sym");
  tolvane::test::write_text(dir / "rules.kicad_dru",
                            "(version 1)\n(rule \"w\" (constraint track_width (min 0.2mm)))\n");
  const std::vector<fs::path> files{*kit::root_schematic(project), *kit::board_file(project),
                                    dir / "Device.kicad_sym", pretty / "R_0603_1608Metric.kicad_mod",
                                    dir / "rules.kicad_dru"};
  for (const auto& file : files) {
    EXPECT_EQ(kit::load_problem(kicad, file), std::nullopt) << file;
    std::string text = tolvane::test::read_text(file);
    tolvane::test::write_text(file, text.substr(0, text.size() / 2) + (file.extension() == ".kicad_dru" ? " (oops" : ""));
    EXPECT_NE(kit::load_problem(kicad, file), std::nullopt) << file << " cut in half still loads";
  }
}

// Every sheet of an upgraded copy carries the version's own stamp, and KiCad
// still reads the same circuit from it.
TEST_P(Kit, UpgradedCopiesAreInTheVersionsOwnFormat) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  if (kicad.major < 10) {
    // KiCad 9's kicad-cli has no upgrade commands: the kit says so.
    EXPECT_FALSE(kit::upgrade_project(kicad, dir.path()));
    return;
  }
  fs::path project = kit::copy_demo(kicad, "complex_hierarchy", dir.path());
  auto before = kit::netlist(kicad, *kit::root_schematic(project));
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(kit::upgrade_project(kicad, project));
  const std::string stamp = "(version 20260306)";
  for (const auto& sheet : kit::schematic_files(project))
    EXPECT_NE(tolvane::test::read_text(sheet).find(stamp), std::string::npos) << sheet;
  EXPECT_NE(tolvane::test::read_text(*kit::board_file(project)).find("(version 20260206)"), std::string::npos);
  auto after = kit::netlist(kicad, *kit::root_schematic(project));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(before->pin_net(), after->pin_net());
}

INSTANTIATE_TEST_SUITE_P(Versions, Kit, TOLVANE_KICAD_VERSIONS);

}  // namespace
