// The path questions and file steps built on the file system in use: they
// answer as the standard library does, and a file system that a test
// installs decides them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tolvane_platform/fileio.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the bytes are in the
// file before the next line looks at it. Binary mode keeps a newline one byte, so sizes match the
// text.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every look at an entry fails with one error number.
class UnreadableEntries : public platform::FileSystem {
 public:
  explicit UnreadableEntries(int error) : error_(error) {}
  // Both looks are overridden, so code that asks the one or the other meets the same error; the
  // remaining calls keep the base class's behaviour.
  platform::SysResult<platform::FileInfo> path_info(const fs::path&) override { return std::unexpected(error_); }
  platform::SysResult<platform::FileInfo> link_info(const fs::path&) override { return std::unexpected(error_); }

 private:
  int error_;
};

// Every write takes two bytes at most; with `stuck`, none.
class ShortWrites : public platform::FileSystem {
 public:
  explicit ShortWrites(bool stuck) : stuck_(stuck) {}
  // Counts the call even when stuck, then passes a shortened request to the real write. The
  // minimum keeps the last piece inside the caller's data: five bytes go as 2, 2 and 1. The call
  // is qualified with the base class because a plain one would come back here without end.
  platform::SysResult<std::size_t> write(platform::FileHandle file, const char* data, std::size_t size) override {
    ++writes;
    if (stuck_) return std::size_t{0};
    return FileSystem::write(file, data, std::min<std::size_t>(size, 2));
  }
  int writes = 0;

 private:
  bool stuck_;
};

// A process whose working folder was removed under it.
class NoWorkingFolder : public platform::FileSystem {
 public:
  // Only this question fails. The inherited absolute() still runs and reaches this override when
  // it needs the working folder.
  platform::SysResult<fs::path> current_directory() override { return std::unexpected(ENOENT); }
};

}  // namespace

TEST(FileOps, KindsFollowLinksAndAnUnreadableEntryIsNothing) {
  test::TempDir dir("file-ops");
  write_text(dir / "file", "abc");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    bool exists, regular, folder;
  };
  std::vector<Case> cases = {
      {dir / "file", true, true, false},
      {dir / "folder", true, false, true},
      {dir / "missing", false, false, false},
      {dir / "file" / "below", false, false, false},  // ENOTDIR
  };
#ifndef _WIN32
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  // Nothing is ever made at "gone", so following this link ends nowhere and all three answers are
  // false although the link itself is there.
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A fifo exists yet is neither a regular file nor a folder, which shows that two false kinds do
  // not mean a missing entry.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  cases.push_back({dir / "to-file", true, true, false});
  cases.push_back({dir / "to-folder", true, false, true});
  cases.push_back({dir / "dangling", false, false, false});
  cases.push_back({dir / "fifo", true, false, false});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(platform::exists(c.path), c.exists);
    EXPECT_EQ(platform::is_regular_file(c.path), c.regular);
    EXPECT_EQ(platform::is_directory(c.path), c.folder);
    std::error_code ec;
    // The overload with an error code does not throw, so a path running through a regular file
    // gives a plain false to compare with.
    EXPECT_EQ(platform::exists(c.path), fs::exists(c.path, ec));
  }

  // Declared before the scope that installs it, so it is destroyed after it. The entries do exist,
  // so the false answers below come from the error alone.
  UnreadableEntries refusing(EACCES);
  platform::ScopedFileSystem scoped(refusing);
  EXPECT_FALSE(platform::exists(dir / "file"));
  EXPECT_FALSE(platform::is_regular_file(dir / "file"));
  EXPECT_FALSE(platform::is_directory(dir / "folder"));
  // The yes-or-no questions turn the error into false; file_size hands the number on to its
  // caller.
  EXPECT_EQ(platform::file_size(dir / "file").error(), EACCES);
}

TEST(FileOps, FileSizeIsARegularFilesAndRefusesOtherKindsAsTheStandardLibraryDoes) {
  test::TempDir dir("file-ops");
  write_text(dir / "file", "hello");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(platform::file_size(dir / "file").value(), 5u);
  EXPECT_EQ(platform::file_size(dir / "folder").error(), EISDIR);
  EXPECT_EQ(platform::file_size(dir / "missing").error(), ENOENT);
#ifndef _WIN32
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(platform::file_size(dir / "link").value(), 5u) << "the size of what the link names";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::file_size(dir / "fifo").error(), static_cast<int>(std::errc::not_supported));
  std::error_code ec;
  (void)fs::file_size(dir / "fifo", ec);
  // The expected number is pinned above; this also holds it equal to what the standard library
  // reports for the same fifo.
  EXPECT_EQ(platform::file_size(dir / "fifo").error(), ec.value());
#endif
}

TEST(FileOps, WeaklyCanonicalResolvesWhatExistsAndKeepsTheRestAsWritten) {
  test::TempDir dir("file-ops");
  fs::create_directories(dir / "a" / "b");
  write_text(dir / "a" / "f", "x");
  // The folder as the system names it (on Windows in its on-disk case).
  const fs::path root = platform::file_system().canonical(dir.path()).value();
  struct Case {
    fs::path path, expected;
  };
  // The existing front part is resolved and the rest only normalised: in a/new/../c, "a" exists
  // and becomes root/a, "new" does not, and "new/../c" shrinks to "c". A trailing separator stays,
  // a relative path with no existing part stays relative, and an empty path stays empty.
  std::vector<Case> cases = {
      {dir / "a" / "b", root / "a" / "b"},
      {dir / "a" / "." / "b" / ".." / "b", root / "a" / "b"},
      {dir / "a" / "new" / ".." / "c", root / "a" / "c"},
      {dir / "a" / "new" / "c" / "", root / "a" / "new" / "c" / ""},
      {dir / "a" / "f" / "below", root / "a" / "f" / "below"},
      {fs::path("no-such-folder-here") / "x" / ".." / "y", fs::path("no-such-folder-here") / "y"},
      {fs::path(), fs::path()},
  };
#ifndef _WIN32
  fs::create_directory_symlink(dir / "a" / "b", dir / "to-b");
  fs::create_symlink(dir / "gone", dir / "dangling");
  cases.push_back({dir / "to-b" / "new", root / "a" / "b" / "new"});
  // The link's target is missing, so the link counts as not existing: its own name is kept, not
  // replaced by "gone".
  cases.push_back({dir / "dangling" / "x", root / "dangling" / "x"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto made = platform::weakly_canonical(c.path);
    ASSERT_TRUE(made) << platform::error_text(made.error());
    EXPECT_EQ(*made, c.expected);
#ifndef _WIN32
    std::error_code ec;
    EXPECT_EQ(*made, fs::weakly_canonical(c.path, ec));
#endif
  }

  // Being denied a look is a failure and is passed on, since the path might well exist. ENOENT
  // below means absence, which is a normal answer here. The inner block ends the first
  // installation before the second begins.
  UnreadableEntries refusing(EACCES);
  {
    platform::ScopedFileSystem scoped(refusing);
    EXPECT_EQ(platform::weakly_canonical(dir / "a" / "b").error(), EACCES);
  }
  UnreadableEntries absent(ENOENT);
  platform::ScopedFileSystem scoped(absent);
  // Expected under dir, not root: with no part found, nothing is resolved and only "a/.." is
  // folded away.
  EXPECT_EQ(platform::weakly_canonical(dir / "a" / ".." / "a" / "b").value(), dir / "a" / "b")
      << "nothing there: only normalised";
}

TEST(FileOps, RemoveTakesAFileALinkOrAnEmptyFolderAndCallsAbsenceNoError) {
  test::TempDir dir("file-ops");
  write_text(dir / "file", "x");
  fs::create_directory(dir / "empty");
  fs::create_directories(dir / "full" / "inner");

  // The value tells whether something was removed: true here, false for the missing name below,
  // and an error only for a real failure.
  EXPECT_TRUE(platform::remove(dir / "file").value());
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_TRUE(platform::remove(dir / "empty").value());
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_FALSE(platform::remove(dir / "missing").value());
  // Removal does not descend: "full" still holds "inner", so it is refused and its content stays.
  EXPECT_EQ(platform::remove(dir / "full").error(), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(dir / "full" / "inner"));
  EXPECT_EQ(platform::file_system().remove_directory(dir / "full").error(), ENOTEMPTY);
  EXPECT_TRUE(platform::file_system().remove_directory(dir / "full" / "inner"));
  EXPECT_FALSE(fs::exists(dir / "full" / "inner"));
#ifndef _WIN32
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(platform::remove(dir / "link").value());
  // symlink_status looks at the link's own name, without following it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::is_directory(dir / "target")) << "what the link named stays";
#endif
}

TEST(FileOps, AbsoluteJoinsARelativePathToTheWorkingFolder) {
  auto& files = platform::file_system();
  const fs::path here = files.current_directory().value();
  EXPECT_EQ(here, fs::current_path());
  EXPECT_TRUE(here.is_absolute());
  EXPECT_EQ(files.absolute(here / "x").value(), here / "x");
  EXPECT_EQ(files.absolute("a/b.txt").value(), fs::absolute("a/b.txt"));
  // An empty path is refused, not taken as the working folder; the standard library is checked for
  // the same answer below.
  EXPECT_EQ(files.absolute("").error(), EINVAL);
  std::error_code ec;
  (void)fs::absolute("", ec);
  EXPECT_EQ(ec.value(), EINVAL);
#ifndef _WIN32
  EXPECT_EQ(files.absolute("a/b.txt").value(), here / "a/b.txt");
  // The working folder is asked through the file system in use; a path that
  // is absolute already needs none.
  NoWorkingFolder gone;
  platform::ScopedFileSystem scoped(gone);
  // Asks for the file system again, because the reference in files was bound before this one was
  // installed.
  EXPECT_EQ(platform::file_system().absolute("a/b.txt").error(), ENOENT);
  EXPECT_EQ(platform::file_system().absolute(here).value(), here);
#endif
}

TEST(FileOps, AppendPutsEveryWriteAtTheEndAndSeekMovesTheNextRead) {
  test::TempDir dir("file-ops");
  auto& files = platform::file_system();
  const fs::path log = dir / "log.txt";
  auto first = files.open(log, platform::OpenMode::append);
  ASSERT_TRUE(first) << "created when missing";
  ASSERT_TRUE(platform::write_all(*first, "one\n"));
  auto second = files.open(log, platform::OpenMode::append);
  ASSERT_TRUE(second);
  ASSERT_TRUE(platform::write_all(*second, "two\n"));
  // A position moved back does not move an appending write.
  ASSERT_TRUE(files.seek(*first, 0));
  // With an ordinary write at position 0 these six bytes would cover "one\n" and the start of
  // "two\n"; appended, they follow both, making 14 bytes.
  ASSERT_TRUE(platform::write_all(*first, "three\n"));
  ASSERT_TRUE(files.close(*first));
  ASSERT_TRUE(files.close(*second));

  auto reader = files.open(log, platform::OpenMode::read);
  ASSERT_TRUE(reader);
  // "one\n" fills bytes 0 to 3, so offset 4 is the start of "two\n".
  ASSERT_TRUE(files.seek(*reader, 4));
  char buf[64];
  auto n = files.read(*reader, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "two\nthree\n");
  ASSERT_TRUE(files.seek(*reader, 1000));
  EXPECT_EQ(files.read(*reader, buf, sizeof buf).value(), 0u) << "beyond the end a read gives nothing";
  ASSERT_TRUE(files.close(*reader));
}

TEST(FileOps, WriteAllRepeatsShortWritesAndRefusesAWriteThatTakesNothing) {
  test::TempDir dir("file-ops");
  auto file = platform::file_system().open(dir / "out.txt", platform::OpenMode::create_new);
  ASSERT_TRUE(file);
  {
    ShortWrites two_at_a_time(false);
    platform::ScopedFileSystem scoped(two_at_a_time);
    ASSERT_TRUE(platform::write_all(*file, "hello"));
    // Five bytes at two a call take three calls: 2, 2 and 1.
    EXPECT_EQ(two_at_a_time.writes, 3);
  }
  {
    ShortWrites stuck(true);
    platform::ScopedFileSystem scoped(stuck);
    // A write that takes nothing and reports no error would keep a repeating loop going for ever,
    // so write_all has to end it with an error of its own.
    EXPECT_EQ(platform::write_all(*file, "more").error(), EIO);
  }
  ASSERT_TRUE(platform::file_system().close(*file));
  // Still the five bytes of "hello": the refused write added none.
  EXPECT_EQ(platform::file_size(dir / "out.txt").value(), 5u);
}
