// The folder of a sheet view, with the views root under a temporary folder
// of the test's own.
#include <gtest/gtest.h>

#include "../support/cli_support.hpp"
#include "tolvane_core/schematic/sheet_view.hpp"

namespace tolvane::core::test {
namespace {

using namespace cli_test;

struct ViewFolderTest : ::testing::Test {
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
};

TEST_F(ViewFolderTest, FolderNamesFollowThePathsComponents) {
  fs::path ab = schematic_view_dir("a/b.kicad_sch");
  EXPECT_EQ(ab, schematic_view_dir("a\\b.kicad_sch"));
  EXPECT_EQ(ab, schematic_view_dir("a//b.kicad_sch"));
  EXPECT_NE(ab, schematic_view_dir("/a/b.kicad_sch"));
  EXPECT_NE(ab, schematic_view_dir("a/B.kicad_sch"));
  EXPECT_NE(ab, schematic_view_dir("ab.kicad_sch"));
  EXPECT_EQ(ab.parent_path(), tmp / "tolvane-schematic-views");
  const std::string name = ab.filename().string();
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  // SipHash-1-3 with zero keys, as the folder names of every run rely on.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cull);
}

}  // namespace
}  // namespace tolvane::core::test
