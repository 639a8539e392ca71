#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

void fill(const fs::path& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d)) / "inner";
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder / ("f" + std::to_string(f) + ".txt")) << "text";
  }
}

TEST(RemoveTree, RemovesAFolderWithAllItHoldsAndAFileAndTakesAMissingPathAsDone) {
  tolvane::test::TempDir dir("remove-tree");
  fill(dir / "tree", 3, 4);
  std::error_code ec;
  platform::remove_tree(dir / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir / "tree"));

  std::ofstream(dir / "one.txt") << "x";
  platform::remove_tree(dir / "one.txt", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir / "one.txt"));

  platform::remove_tree(dir / "never-there", ec);
  EXPECT_FALSE(ec) << ec.message();
}

#ifndef _WIN32
// A link inside the tree goes; what it points at stays.
TEST(RemoveTree, ALinkIsRemovedNotFollowed) {
  tolvane::test::TempDir dir("remove-tree");
  fill(dir / "outside", 1, 2);
  fs::create_directories(dir / "tree");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link");
  std::error_code ec;
  platform::remove_tree(dir / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "d0" / "inner" / "f1.txt"));
}
#endif

// Two removals of one tree at once (a finished child's folder removed by the
// thread that followed it while its parent folder goes too) both end, and
// the tree is gone: entries the other one took first are not errors.
TEST(RemoveTree, TwoRemovalsOfOneTreeAtOnceBothEnd) {
  tolvane::test::TempDir dir("remove-tree");
  for (int round = 0; round < 5; ++round) {
    fill(dir / "tree", 8, 25);
    std::error_code first, second;
    std::thread other([&] { platform::remove_tree(dir / "tree" / "d0", second); });
    platform::remove_tree(dir / "tree", first);
    other.join();
    // An entry pending deletion by the other removal may refuse this one
    // (Windows); what is left then goes on a second pass.
    if (first) platform::remove_tree(dir / "tree", first);
    EXPECT_FALSE(first) << first.message();
    EXPECT_FALSE(fs::exists(dir / "tree"));
  }
}

}  // namespace
