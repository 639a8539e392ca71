// The viewer's pages against the real kicad-cli: complex_hierarchy places
// ampli_ht.kicad_sch twice, and each of its pages is the one KiCad plots for
// that instance, with the references KiCad's netlist gives the instance and
// its own sheet path in the title block.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "plotwick/sheets.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
using namespace tolvane::plotwick;

// Whether the page draws the reference: "<desc>U301B" (the unit's letter may
// follow), not "<desc>U3010".
bool page_draws_reference(const std::string& svg, const std::string& ref) {
  const std::string needle = "<desc>" + ref;
  for (auto at = svg.find(needle); at != std::string::npos; at = svg.find(needle, at + 1)) {
    const char next = at + needle.size() < svg.size() ? svg[at + needle.size()] : '<';
    if (next < '0' || next > '9') return true;
  }
  return false;
}

class SheetInstancePages : public ::testing::TestWithParam<kit::Version> {};

TEST_P(SheetInstancePages, EachInstanceShowsItsOwnReferencesAndSheetPath) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv tmp("TMPDIR", dir.path().c_str());
  const fs::path root = *kit::root_schematic(kit::copy_demo(kicad, "complex_hierarchy", dir / "design"));
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  std::map<std::string, std::set<std::string>> refs_by_path;
  for (const auto& c : netlist->components) refs_by_path[c.sheet_path].insert(c.ref);

  const std::vector<SheetEntry> sheets = walk_sheet_tree(root);
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_EQ(sheets[1].file, sheets[2].file);
  RenderBatch batch = render_all_sheets(kicad.cli.string(), root, sheets, std::nullopt);
  EXPECT_TRUE(batch.errors.empty()) << batch.errors.front();
  ASSERT_EQ(batch.svgs.size(), 3u);

  for (const auto& page : sheets) {
    const std::string& svg = batch.svgs[page.path];
    EXPECT_NE(svg.find("Sheet: " + page.path + "<"), std::string::npos) << page.path;
    if (page.path == "/") continue;
    ASSERT_FALSE(refs_by_path[page.path].empty()) << page.path;
    for (const auto& [path, refs] : refs_by_path) {
      if (path == "/") continue;
      for (const auto& ref : refs)
        EXPECT_EQ(page_draws_reference(svg, ref), path == page.path) << page.path << " " << ref;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SheetInstancePages, TOLVANE_KICAD_VERSIONS);

}  // namespace

// A design KiCad 10 saved, drawn by KiCad 9's kicad-cli (the one PATH finds
// on a machine that has both): KiCad 9 says only that it failed to load the
// schematic, and the page's error names the KiCad that ran, that the design
// is in KiCad 10's format, and which kicad-cli to give.
TEST(NewerDesign, KicadNineSaysWhichKicadRanAndThatTheFileIsNewer) {
  TOLVANE_KICAD_OR_SKIP(nine, kit::Version::kicad9);
  TOLVANE_KICAD_OR_SKIP(ten, kit::Version::kicad10);
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv tmp("TMPDIR", dir.path().c_str());
  const fs::path design = kit::copy_demo(ten, "pic_programmer", dir / "design");
  auto upgraded = kit::upgrade_project(ten, design);
  ASSERT_TRUE(upgraded) << upgraded.error();
  const fs::path root = *kit::root_schematic(design);
  RenderBatch batch = render_all_sheets(nine.cli.string(), root, walk_sheet_tree(root), std::nullopt);
  ASSERT_FALSE(batch.errors.empty());
  const std::string& error = batch.errors.front();
  EXPECT_NE(error.find("kicad-cli " + nine.version_text + " (" + nine.cli.string() + ") failed: "), std::string::npos)
      << error;
  EXPECT_NE(error.find(root.filename().string() + " is in KiCad 10's format"), std::string::npos) << error;
  EXPECT_NE(error.find("newer than KiCad 9 reads: start plotwick with --kicad-cli naming KiCad 10's kicad-cli."),
            std::string::npos)
      << error;
}
