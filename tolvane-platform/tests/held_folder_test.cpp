#include "tolvane_platform/held_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The working folder for one test, put back after it.
struct WorkingFolder {
  explicit WorkingFolder(const fs::path& p) : before(fs::current_path()) { fs::current_path(p); }
  ~WorkingFolder() {
    std::error_code ec;
    fs::current_path(before, ec);
  }
  fs::path before;
};

// A folder is moved only while its name still names the folder it was: one
// renamed into its place since stays where it is, under its name.
TEST(HeldFolder, AMoveOfTheSameFolderLeavesAnotherPutInItsPlace) {
  tolvane::test::TempDir dir("held-folder");
  fs::create_directory(dir / "amp");
  fs::create_directory(dir / "other");
  write(dir / "other" / "mark.txt", "other");
  auto parent = platform::HeldFolder::open(dir.path());
  ASSERT_TRUE(parent) << parent.error();
  auto first = parent->entry_info("amp");
  ASSERT_TRUE(first) << first.error();
  const platform::FileId amp = first->id;

  fs::rename(dir / "amp", dir / "amp.aside");
  fs::rename(dir / "other", dir / "amp");
  auto refused = platform::move_entry_if_same(*parent, "amp", amp, *parent, "preamp");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(read(dir / "amp" / "mark.txt"), "other");
  EXPECT_FALSE(fs::exists(dir / "preamp"));

  fs::rename(dir / "amp", dir / "other");
  fs::rename(dir / "amp.aside", dir / "amp");
  auto moved = platform::move_entry_if_same(*parent, "amp", amp, *parent, "preamp");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  EXPECT_TRUE(fs::is_directory(dir / "preamp"));
  EXPECT_FALSE(fs::exists(dir / "amp"));
}

// A move names both entries by their held folders alone: the working folder,
// which holds entries of the same names, is never where a name is looked up.
TEST(HeldFolder, MoveEntryNamesBothEntriesByTheirHeldFolders) {
  tolvane::test::TempDir dir("held-folder");
  for (const char* name : {"from", "to", "elsewhere"}) fs::create_directory(dir / name);
  write(dir / "from" / "a.txt", "new");
  write(dir / "elsewhere" / "a.txt", "working folder's");
  WorkingFolder cwd(dir / "elsewhere");

  auto from = platform::HeldFolder::open(dir / "from");
  auto to = platform::HeldFolder::open(dir / "to");
  ASSERT_TRUE(from) << from.error();
  ASSERT_TRUE(to) << to.error();
  auto moved = platform::move_entry(*from, "a.txt", *to, "b.txt");
  ASSERT_TRUE(moved) << std::error_code(moved.error(), std::generic_category()).message();
  EXPECT_EQ(read(dir / "to" / "b.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / "from" / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "b.txt"));
  EXPECT_EQ(read(dir / "elsewhere" / "a.txt"), "working folder's");

  // Within one folder, under another name.
  auto renamed = platform::move_entry(*to, "b.txt", *to, "c.txt");
  ASSERT_TRUE(renamed) << std::error_code(renamed.error(), std::generic_category()).message();
  EXPECT_EQ(read(dir / "to" / "c.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / "to" / "b.txt"));
}

// A second hold is the same folder, and holds it on after the first is let
// go and after its path names another folder.
TEST(HeldFolder, ADuplicateHoldsTheSameFolderOnItsOwn) {
  tolvane::test::TempDir dir("held-folder");
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "decoy");
  auto first = platform::HeldFolder::open(dir / "out");
  ASSERT_TRUE(first) << first.error();
  auto second = first->duplicate();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->path(), dir / "out");
  EXPECT_EQ(second->info()->id, first->info()->id);
  *first = {};
#ifndef _WIN32
  // Windows lets no held folder be renamed.
  fs::rename(dir / "out", dir / "aside");
  fs::create_directory_symlink(dir / "decoy", dir / "out");
#endif
  auto made = second->create_entry("a.txt");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(platform::file_system().close(*made));
#ifndef _WIN32
  EXPECT_TRUE(fs::exists(dir / "aside" / "a.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "decoy"));
#else
  EXPECT_TRUE(fs::exists(dir / "out" / "a.txt"));
#endif
}

// What stands at the new name is never replaced: EEXIST, and both files are
// as they were.
TEST(HeldFolder, MoveEntryNeverReplacesWhatStandsThere) {
  tolvane::test::TempDir dir("held-folder");
  fs::create_directory(dir / "from");
  fs::create_directory(dir / "to");
  write(dir / "from" / "a.txt", "new");
  write(dir / "to" / "a.txt", "old");
  auto from = platform::HeldFolder::open(dir / "from");
  auto to = platform::HeldFolder::open(dir / "to");
  ASSERT_TRUE(from && to);
  auto moved = platform::move_entry(*from, "a.txt", *to, "a.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), EEXIST);
  EXPECT_EQ(read(dir / "from" / "a.txt"), "new");
  EXPECT_EQ(read(dir / "to" / "a.txt"), "old");

  // A missing entry and a name with a separator are refused too.
  auto missing = platform::move_entry(*from, "none.txt", *to, "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto nested = platform::move_entry(*from, "a.txt", *to, "sub/a.txt");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), EINVAL);
}

// The calls inside a held folder: a child made and held, an entry created,
// looked at, opened and removed, and the folder listed.
TEST(HeldFolder, EntriesAreMadeLookedAtAndRemovedInsideIt) {
  tolvane::test::TempDir dir("held-folder");
  auto held = platform::HeldFolder::open(dir.path(), true);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(held->create_child("child", fs::perms::owner_all));
  auto again = held->create_child("child", fs::perms::owner_all);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  auto child = held->open_child("child");
  ASSERT_TRUE(child) << child.error();

  auto file = child->create_entry("f.txt");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(platform::write_all(*file, "text"));
  (void)platform::file_system().close(*file);
  auto taken = child->create_entry("f.txt");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EEXIST);
  auto info = child->entry_info("f.txt");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->is_regular());
  EXPECT_EQ(info->size, 4u);
  auto absent = child->entry_info("g.txt");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ENOENT);
  auto names = child->list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"f.txt"});

  // Moved up into the held folder and back, then removed.
  ASSERT_TRUE(platform::move_entry(*child, "f.txt", *held, "f.txt"));
  EXPECT_EQ(read(dir / "f.txt"), "text");
  ASSERT_TRUE(platform::move_entry(*held, "f.txt", *child, "f.txt"));
  EXPECT_EQ(read(dir / "child" / "f.txt"), "text");
  ASSERT_TRUE(child->remove_entry("f.txt"));
  EXPECT_FALSE(fs::exists(dir / "child" / "f.txt"));
  *child = {};
  ASSERT_TRUE(held->remove_tree("child"));
  EXPECT_FALSE(fs::exists(dir / "child"));
}

// A link as the path's last entry is refused when asked, never followed.
TEST(HeldFolder, ALinkIsRefusedAsTheFolderAndAsAChild) {
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << "this machine makes no symbolic links";
  tolvane::test::TempDir dir("held-folder");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto refused = platform::HeldFolder::open(dir / "link", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_TRUE(platform::HeldFolder::open(dir / "link"));
  auto held = platform::HeldFolder::open(dir.path());
  ASSERT_TRUE(held);
  auto child = held->open_child("link");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ELOOP);
}

// A document's lock file is opened (or made) and its scratch file renamed
// onto it in the folder held, replacing it, and that folder flushed: a
// folder put at the path meanwhile is never touched. A link at the lock
// file's name is refused, not followed.
TEST(HeldFolder, ADocumentsLastStepsStayInTheFolderHeld) {
  tolvane::test::TempDir dir("held-folder");
  fs::create_directory(dir / "project");
  write(dir / "project" / "a.kicad_sch", "old");
  auto held = platform::HeldFolder::open(dir / "project");
  ASSERT_TRUE(held) << held.error();
#ifndef _WIN32
  // Windows keeps a held folder from being renamed at all.
  fs::rename(dir / "project", dir / "moved");
  fs::create_directory(dir / "project");
  write(dir / "project" / "a.kicad_sch", "other");
  const fs::path home = dir / "moved";
#else
  const fs::path home = dir / "project";
#endif
  auto lock = held->open_or_create_entry("~a.kicad_sch.tolvane.lck");
  ASSERT_TRUE(lock) << lock.error();
  (void)platform::file_system().close(*lock);
  auto again = held->open_or_create_entry("~a.kicad_sch.tolvane.lck");
  ASSERT_TRUE(again) << again.error();
  (void)platform::file_system().close(*again);
  auto scratch = held->create_entry("a.kicad_sch.1.kicad_tmp");
  ASSERT_TRUE(scratch) << scratch.error();
  ASSERT_TRUE(platform::write_all(*scratch, "new"));
  (void)platform::file_system().close(*scratch);
  ASSERT_TRUE(platform::replace_entry(*held, "a.kicad_sch.1.kicad_tmp", "a.kicad_sch"));
  ASSERT_TRUE(platform::sync_folder(*held));
  EXPECT_EQ(read(home / "a.kicad_sch"), "new");
  EXPECT_TRUE(fs::exists(home / "~a.kicad_sch.tolvane.lck"));
  EXPECT_FALSE(fs::exists(home / "a.kicad_sch.1.kicad_tmp"));
#ifndef _WIN32
  EXPECT_EQ(read(dir / "project" / "a.kicad_sch"), "other");
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(dir / "project")) others.push_back(e.path().filename().string());
  EXPECT_EQ(others, std::vector<std::string>{"a.kicad_sch"});
#endif
  if (tolvane::test::symlinks_available()) {
    write(dir / "elsewhere", "");
    fs::create_symlink(dir / "elsewhere", home / "~b.kicad_sch.tolvane.lck");
    auto through = held->open_or_create_entry("~b.kicad_sch.tolvane.lck");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), ELOOP);
  }
}

}  // namespace
