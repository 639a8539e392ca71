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

// KiCad's output is kept for identical files only: a second copy of a demo
// gets the first one's netlist with its own folder in it, and a copy whose
// sheet was edited, or a run KiCad refused, gets a run of KiCad's own.
TEST_P(Kit, KicadsOutputIsKeptForIdenticalFilesOnly) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv cache("TOLVANE_KICAD_OUTPUT_CACHE", (dir / "cache").string().c_str());
  const std::vector<std::string> xml{"sch", "export", "netlist", "--format", "kicadxml"};
  const fs::path a = kit::copy_demo(kicad, "complex_hierarchy", dir / "a");
  const fs::path b = kit::copy_demo(kicad, "complex_hierarchy", dir / "b");

  const kit::CliOutput first = kit::cli_output(kicad, xml, *kit::root_schematic(a));
  ASSERT_TRUE(first.run.ok() && first.text) << first.run.describe();
  EXPECT_FALSE(first.cached);
  EXPECT_NE(first.text->find(a.string()), std::string::npos);

  const kit::CliOutput second = kit::cli_output(kicad, xml, *kit::root_schematic(b));
  ASSERT_TRUE(second.run.ok() && second.text) << second.run.describe();
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(second.text->find(a.string()), std::string::npos) << "the first copy's folder in the second's netlist";
  std::string expected = *first.text;
  for (std::size_t at = expected.find(a.string()); at != std::string::npos; at = expected.find(a.string(), at))
    expected.replace(at, a.string().size(), b.string());
  EXPECT_EQ(*second.text, expected);

  // The edit is in a sheet below the root: every file of the folder counts.
  const fs::path sheet = b / "ampli_ht.kicad_sch";
  std::string text = tolvane::test::read_text(sheet);
  const std::string value = "(property \"Value\" \"MPSA92\"";
  ASSERT_NE(text.find(value), std::string::npos);
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 1))
    text.insert(at + value.size() - 1, "-edited");
  tolvane::test::write_text(sheet, text);
  const kit::CliOutput edited = kit::cli_output(kicad, xml, *kit::root_schematic(b));
  ASSERT_TRUE(edited.run.ok() && edited.text) << edited.run.describe();
  EXPECT_FALSE(edited.cached);
  auto netlist = kit::parse_netlist_xml(*edited.text);
  ASSERT_TRUE(netlist) << netlist.error();
  ASSERT_NE(netlist->component("Q201"), nullptr);
  EXPECT_EQ(netlist->component("Q201")->value, "MPSA92-edited");
  auto through_kit = kit::netlist(kicad, *kit::root_schematic(b));
  ASSERT_TRUE(through_kit) << through_kit.error();
  EXPECT_EQ(through_kit->component("Q201")->value, "MPSA92-edited");

  // What KiCad refused is asked of KiCad again.
  const fs::path root = *kit::root_schematic(a);
  const std::string whole = tolvane::test::read_text(root);
  tolvane::test::write_text(root, whole.substr(0, whole.size() / 2));
  for (int run = 0; run < 2; ++run) {
    const kit::CliOutput refused = kit::cli_output(kicad, xml, root);
    EXPECT_FALSE(refused.run.ok()) << run;
    EXPECT_FALSE(refused.cached) << run;
  }
}

// KiCad's ERC and DRC reports are kept the same way: a second identical copy
// is given the first one's report, and an edited copy is checked by KiCad
// again.
TEST_P(Kit, KicadsReportsAreKeptForIdenticalFilesOnly) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path cache = dir / "cache";
  tolvane::test::ScopedEnv kept("TOLVANE_KICAD_OUTPUT_CACHE", cache.string().c_str());
  auto entries = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  const fs::path a = kit::copy_demo(kicad, "pic_programmer", dir / "a");
  const fs::path b = kit::copy_demo(kicad, "pic_programmer", dir / "b");

  auto first = kit::erc_report(kicad, *kit::root_schematic(a));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(entries(), 1u);
  auto second = kit::erc_report(kicad, *kit::root_schematic(b));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(entries(), 1u) << "KiCad was asked again for identical files";
  EXPECT_EQ(*first, *second);

  auto board = kit::drc_report(kicad, *kit::board_file(b));
  ASSERT_TRUE(board) << board.error();
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(board->value("source", ""), "pic_programmer.kicad_pcb");

  // One wire fewer: a report of KiCad's own.
  const fs::path root = *kit::root_schematic(b);
  std::string text = tolvane::test::read_text(root);
  const std::size_t wire = text.find("\t(wire");
  ASSERT_NE(wire, std::string::npos);
  text.erase(wire, text.find("\n\t)\n", wire) + 3 - wire);
  tolvane::test::write_text(root, text);
  auto edited = kit::erc_report(kicad, root);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(entries(), 3u);
}

// A sheet outside the root's folder is a file the digest of that folder does
// not see: such a design is run every time.
TEST_P(Kit, KicadsOutputOfADesignReachingOutsideItsFolderIsNotKept) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv cache("TOLVANE_KICAD_OUTPUT_CACHE", (dir / "cache").string().c_str());
  const fs::path project = kit::copy_demo(kicad, "complex_hierarchy", dir / "outside");
  fs::rename(project / "ampli_ht.kicad_sch", project.parent_path() / "ampli_ht.kicad_sch");
  const fs::path root = *kit::root_schematic(project);
  std::string text = tolvane::test::read_text(root);
  const std::string sheet = "(property \"Sheetfile\" \"ampli_ht.kicad_sch\"";
  ASSERT_NE(text.find(sheet), std::string::npos);
  for (std::size_t at = text.find(sheet); at != std::string::npos; at = text.find(sheet, at + 1))
    text.replace(at, sheet.size(), "(property \"Sheetfile\" \"../ampli_ht.kicad_sch\"");
  tolvane::test::write_text(root, text);
  for (int run = 0; run < 2; ++run) {
    const kit::CliOutput made = kit::cli_output(kicad, {"sch", "export", "netlist", "--format", "kicadxml"}, root);
    ASSERT_TRUE(made.run.ok() && made.text) << made.run.describe();
    EXPECT_FALSE(made.cached) << run;
    auto netlist = kit::parse_netlist_xml(*made.text);
    ASSERT_TRUE(netlist) << netlist.error();
    EXPECT_NE(netlist->component("Q201"), nullptr) << "KiCad did not read the sheet outside";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Kit, TOLVANE_KICAD_VERSIONS);

}  // namespace
