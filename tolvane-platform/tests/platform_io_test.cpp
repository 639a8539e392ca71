#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/memory.hpp"
#include "tolvane_platform/net.hpp"
#include "tolvane_platform/random.hpp"
#include "tolvane_platform/thread.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// test asks for the file's size or content. Binary mode keeps the bytes as given.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Reads from the handle's current position and leaves the handle open for the caller to close. A
// failed read ends the loop just as the end of the file does.
std::string read_all(platform::FileHandle file) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = platform::file_system().read(file, buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

TEST(FileSystem, OpenModesCreateRefuseAndTruncateAsNamed) {
  test::TempDir dir;
  auto& files = platform::file_system();
  const fs::path a = dir.path() / "a.txt";
  EXPECT_EQ(files.open(a, platform::OpenMode::read).error(), ENOENT);
  EXPECT_EQ(files.open(a, platform::OpenMode::read_write).error(), ENOENT) << "never creates";

  // The handle's size is asked while the file is still open, so the five bytes written must
  // already count.
  auto made = files.open(a, platform::OpenMode::create_new);
  ASSERT_TRUE(made);
  ASSERT_EQ(files.write(*made, "hello", 5).value(), 5u);
  ASSERT_TRUE(files.sync(*made));
  EXPECT_EQ(files.handle_info(*made)->size, 5u);
  ASSERT_TRUE(files.close(*made));
  EXPECT_EQ(files.open(a, platform::OpenMode::create_new).error(), EEXIST);

  auto kept = files.open(a, platform::OpenMode::open_or_create);
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_all(*kept), "hello") << "open_or_create never truncates";
  ASSERT_TRUE(files.close(*kept));
  // The file still holds "hello" here, so an empty read shows that the open itself cut it.
  auto emptied = files.open(a, platform::OpenMode::create_or_truncate);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(read_all(*emptied), "");
  ASSERT_TRUE(files.close(*emptied));
}

TEST(FileSystem, InfoTellsKindsAndFollowsLinksOnlyWhenAsked) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  test::TempDir dir;
  auto& files = platform::file_system();
  write_text(dir.path() / "f", "abc");
  fs::create_directory(dir.path() / "d");
  fs::create_symlink(dir.path() / "f", dir.path() / "l");

  auto f = files.path_info(dir.path() / "f");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_regular());
  EXPECT_EQ(f->size, 3u);
  EXPECT_GT(f->modified_unix_seconds, 0);
  // The nanosecond field is the whole time since the epoch, not the fraction within the second:
  // 1700000000250000000 goes with 1700000000 seconds.
  EXPECT_EQ(f->modified_unix_nanoseconds / 1'000'000'000, f->modified_unix_seconds);
  EXPECT_TRUE(files.path_info(dir.path() / "d")->is_directory());
  EXPECT_TRUE(files.path_info(dir.path() / "l")->is_regular());
  EXPECT_TRUE(files.link_info(dir.path() / "l")->is_symlink());
  EXPECT_EQ(files.link_info(dir.path() / "none").error(), ENOENT);
  // This equality also needs the temporary folder's own path to be free of links.
  EXPECT_EQ(files.canonical(dir.path() / "l").value(), dir.path() / "f");

  // A name already taken is an error whether a folder or a file holds it, unlike std::filesystem,
  // which accepts an existing folder.
  EXPECT_EQ(files.create_directory(dir.path() / "d", fs::perms::owner_all).error(), EEXIST);
  EXPECT_EQ(files.create_directory(dir.path() / "f", fs::perms::owner_all).error(), EEXIST);
  ASSERT_TRUE(files.create_directory(dir.path() / "e", fs::perms::owner_all));
  // The mask drops the set-id and sticky bits, which the new folder may take from its parent.
  EXPECT_EQ(fs::status(dir.path() / "e").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(FileSystem, RenameNoReplaceNeverReplacesAndRemoveReportsAbsence) {
  test::TempDir dir;
  auto& files = platform::file_system();
  write_text(dir.path() / "from", "new");
  write_text(dir.path() / "to", "old");
  // The refusal must leave "from" in place, as the plain rename below still has to move it.
  EXPECT_EQ(files.rename_noreplace(dir.path() / "from", dir.path() / "to").error(), EEXIST);
  ASSERT_TRUE(files.rename(dir.path() / "from", dir.path() / "to"));
  auto to = files.open(dir.path() / "to", platform::OpenMode::read);
  ASSERT_TRUE(to);
  EXPECT_EQ(read_all(*to), "new");
  ASSERT_TRUE(files.close(*to));
  ASSERT_TRUE(files.remove_file(dir.path() / "to"));
  EXPECT_EQ(files.remove_file(dir.path() / "to").error(), ENOENT);
}

// Both handles belong to this one process, so the lock must be held per open handle, not per
// process. The argument true asks for an exclusive lock, false for a shared one.
TEST(FileLock, TwoHandlesExcludeEachOtherAndUnlockReleases) {
  test::TempDir dir;
  const fs::path p = dir.path() / "x.lock";
  EXPECT_EQ(platform::FileLock::open_existing(p).error(), ENOENT);
  auto first = platform::FileLock::open(p);
  auto second = platform::FileLock::open_existing(p);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->try_lock(true));
  EXPECT_EQ(second->try_lock(false).error(), EWOULDBLOCK);
  ASSERT_TRUE(first->unlock());
  EXPECT_TRUE(second->try_lock(false));
  EXPECT_TRUE(first->try_lock(false)) << "two readers share";
  second->close();
  EXPECT_FALSE(second->is_open());
}

TEST(PlatformServices, RandomThreadsPagesAndNames) {
  unsigned char a[32] = {}, b[32] = {};
  // Two independent draws of 32 bytes agree with a chance of 1 in 2^256.
  platform::random_bytes(a, sizeof a);
  platform::random_bytes(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));

  std::thread::id ran_on;
  // The call has to return only after the body has finished, since ran_on is read next without any
  // other synchronisation.
  ASSERT_TRUE(platform::run_with_stack(8u << 20, [&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());

  const std::size_t bytes = 8u << 20;
  auto* pages = static_cast<unsigned char*>(platform::reserve_pages(bytes));
  ASSERT_NE(pages, nullptr);
  // Writing the first and the last byte shows that the range is usable from end to end.
  pages[0] = 1;
  pages[bytes - 1] = 2;
  // Ten bytes are asked for, and the call answers with the size it really kept. That size, not the
  // original one, goes to release_pages.
  const std::size_t kept = platform::trim_pages(pages, bytes, 10);
  EXPECT_GE(kept, 10u);
  EXPECT_LT(kept, bytes);
  EXPECT_EQ(pages[0], 1);
  platform::release_pages(pages, kept);

  auto local = platform::resolve_stream_addresses("127.0.0.1", "80");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].numeric_host, "127.0.0.1");
  EXPECT_TRUE(local[0].loopback);
  // An IPv4 address in its IPv6-mapped form is judged by the IPv4 address inside it, and the whole
  // 127 block is loopback.
  auto mapped = platform::resolve_stream_addresses("::ffff:127.0.0.2", "80");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_TRUE(mapped[0].loopback);
  EXPECT_FALSE(platform::resolve_stream_addresses("10.1.2.3", "80").at(0).loopback);
  EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
