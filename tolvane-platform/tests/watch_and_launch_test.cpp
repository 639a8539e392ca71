// The folder watcher, private folders, independent programs and discarded
// output: the operating-system services the viewer builds on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tolvane_platform/file_watcher.hpp"
#include "tolvane_platform/private_dir.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects what a watcher reports; waits (generously: CI machines are slow)
// for a wanted event.
struct Collector {
  // Guards events: the callback appends under it while the test's own thread searches the list.
  std::mutex m;
  std::condition_variable cv;
  std::vector<platform::WatchEvent> events;

  // The callback keeps a pointer to this Collector, so the Collector has to outlive the watcher;
  // the tests declare it first, which destroys it last. Errors are dropped, so only real events
  // are ever searched.
  platform::FileWatcher::Callback callback() {
    return [this](Result<platform::WatchEvent> e) {
      if (!e) return;
      std::lock_guard lock(m);
      events.push_back(std::move(*e));
      cv.notify_all();
    };
  }
  // Takes no lock itself: the caller must hold m, as wait_for's predicate does. Locking here would
  // lock a non-recursive mutex twice.
  bool has(platform::WatchEventKind kind, const fs::path& path) {
    for (const auto& e : events)
      if (e.kind == kind)
        for (const auto& p : e.paths)
          if (p == path) return true;
    return false;
  }
  // Events are never erased and the predicate runs before the first sleep, so an event that came
  // before the call still counts. False means 30 seconds went by without it.
  bool wait_for(platform::WatchEventKind kind, const fs::path& path) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return has(kind, path); });
  }
  // Compares the last path component alone, whatever the event's kind or folder. It locks m, so it
  // must not be called with m held.
  bool mentions(const std::string& name) {
    std::lock_guard lock(m);
    for (const auto& e : events)
      for (const auto& p : e.paths)
        if (p.filename() == name) return true;
    return false;
  }
};

using Kind = platform::WatchEventKind;

}  // namespace

TEST(FileWatcher, ReportsCreateModifyRenameAndRemoveOfOneFolderOnly) {
  test::TempDir dir;
  fs::create_directories(dir / "sub");
  Collector c;
  auto watcher = platform::create_file_watcher(c.callback());
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE((*watcher)->watch(dir.path()));

  test::write_text(dir / "sub" / "inner.kicad_sch", "x");  // not watched: a sub-folder
  test::write_text(dir / "a.kicad_sch", "one");
  EXPECT_TRUE(c.wait_for(Kind::create, dir / "a.kicad_sch"));
  EXPECT_TRUE(c.wait_for(Kind::modify, dir / "a.kicad_sch"));
  fs::rename(dir / "a.kicad_sch", dir / "b.kicad_sch");
  EXPECT_TRUE(c.wait_for(Kind::modify, dir / "b.kicad_sch"));  // both names of a rename
  {
    std::lock_guard lock(c.m);
    EXPECT_TRUE(c.has(Kind::modify, dir / "a.kicad_sch"));
  }
  fs::remove(dir / "b.kicad_sch");
  EXPECT_TRUE(c.wait_for(Kind::remove, dir / "b.kicad_sch"));
  // Checked last, after events for later writes have come in, so that a report about the
  // sub-folder has had its chance to arrive.
  EXPECT_FALSE(c.mentions("inner.kicad_sch"));

  EXPECT_EQ((*watcher)->watch(dir / "missing").error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE((*watcher)->unwatch(dir / "never"));
}

TEST(FileWatcher, UnwatchAndDestructionStopTheReports) {
  test::TempDir dir;
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "y");
  Collector c;
  auto watcher = platform::create_file_watcher(c.callback());
  ASSERT_TRUE(watcher);
  // One folder under two spellings: letting go of one keeps the other.
  ASSERT_TRUE((*watcher)->watch(dir / "x"));
  // Joining with / does not normalise, so the watcher is given a different path text for the same
  // folder.
  ASSERT_TRUE((*watcher)->watch(dir / "x" / ".." / "x"));
  ASSERT_TRUE((*watcher)->watch(dir / "y"));
  ASSERT_TRUE((*watcher)->unwatch(dir / "x" / ".." / "x"));
  test::write_text(dir / "x" / "kept.txt", "1");
  // Paths are compared component by component, so the event must carry the spelling still watched;
  // x/../x/kept.txt would not match.
  EXPECT_TRUE(c.wait_for(Kind::create, dir / "x" / "kept.txt"));

  ASSERT_TRUE((*watcher)->unwatch(dir / "x"));
  test::write_text(dir / "x" / "after-unwatch.txt", "1");
  test::write_text(dir / "y" / "marker.txt", "1");
  // Events come in order: once y's marker is in, x's write would have been too.
  EXPECT_TRUE(c.wait_for(Kind::create, dir / "y" / "marker.txt"));
  EXPECT_FALSE(c.mentions("after-unwatch.txt"));

  // The arrow on the Result reaches the owning pointer, not the watcher, so this destroys the
  // watcher. The count is taken only afterwards, so that reports delivered up to then are
  // included.
  watcher->reset();
  std::size_t seen;
  {
    std::lock_guard lock(c.m);
    seen = c.events.size();
  }
  test::write_text(dir / "y" / "after-destruction.txt", "1");
  // Nothing can be waited for when no event is expected, so a stray report gets a fixed time to
  // show up.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(c.m);
  EXPECT_EQ(c.events.size(), seen);
}

TEST(PrivateDir, CreatesForThisUserAloneAndRefusesForeignEntries) {
  test::TempDir dir;
  const fs::path made = dir / "viewer";
  ASSERT_TRUE(platform::ensure_private_dir(made));
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file-type bits: a folder's 040700 & 0777 gives 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder of ours is taken, its access for others taken away.
  ::chmod(made.c_str(), 0755);
  ASSERT_TRUE(platform::ensure_private_dir(made));
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(dir / "elsewhere");
  // The link leads to a proper folder, so the refusal has to come from looking at the link itself
  // and not at its target.
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(platform::ensure_private_dir(dir / "link").error().message(),
            platform::display_path(dir / "link") + " is a symbolic link, not a private folder");
  test::write_text(dir / "file", "x");
  EXPECT_EQ(platform::ensure_private_dir(dir / "file").error().message(),
            platform::display_path(dir / "file") + " exists and is not a folder");
  // Giving a folder to another user needs privilege, so this case runs only as root.
  if (::geteuid() == 0) {
    fs::create_directories(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::ensure_private_dir(dir / "theirs").error().message(),
              platform::display_path(dir / "theirs") + " belongs to another user");
  }
}

namespace {

// The children of this process that have ended but were never reaped.
int zombie_children() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // Entries of /proc that are no process, and processes that vanish during the scan, give no
    // line and are skipped.
    if (!std::getline(in, line)) continue;
    // The program's name stands in parentheses and may itself hold blanks or a ')', so the last
    // one is sought. From "42 (a) b) Z 7 ..." the rest is "Z 7 ...": state Z, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == ::getpid()) ++count;
  }
  return count;
}

}  // namespace

TEST(LaunchIndependent, StartsWithOneArgumentAndLeavesNoZombie) {
  test::TempDir dir;
  const fs::path script = dir / "fake-program";
  // Each argument goes on a line of its own, so a path split at its blank would show as two. The
  // record is written under another name and then moved, so the polling test never reads half of
  // it.
  test::write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/record.tmp\"\n"
                           "mv \"$(dirname \"$0\")/record.tmp\" \"$(dirname \"$0\")/record\"\n");
  fs::permissions(script, fs::perms::owner_all);
  // The script itself needs dirname and mv, hence the system folders after the test's own.
  test::ScopedEnv path("PATH", (platform::display_path(dir.path()) + ":/usr/bin:/bin").c_str());
  // Starts from zero, so that a zombie counted later can only come from this launch.
  ASSERT_EQ(zombie_children(), 0);

  platform::ProcessSpec spec;
  spec.program = "fake-program";  // a bare name, found in PATH
  spec.args = {"/some dir/top.kicad_pro"};
  ASSERT_TRUE(platform::launch_independent(spec));
  for (int i = 0; i < 3000 && !fs::exists(dir / "record"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_text(dir / "record"), "/some dir/top.kicad_pro\n");
  int zombies = 1;
  // An ended child stays a zombie until it is reaped, so the count is polled for up to 1000 x 10
  // ms, about 10 seconds.
  for (int i = 0; i < 1000 && (zombies = zombie_children()) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombies, 0);

  spec.program = "no-such-program-anywhere";
  auto missing = platform::launch_independent(spec);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find<platform::SpawnFailure>(), nullptr);
  EXPECT_EQ(missing.error().find<platform::SpawnFailure>()->text, "No such file or directory (os error 2)");
}

TEST(LaunchIndependent, ABareNameIsNeverTakenFromTheWorkingFolder) {
  test::TempDir dir;
  test::write_text(dir / "planted", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(dir / "planted", fs::perms::owner_all);
  // The leading colon makes an empty entry, which traditionally means the working folder; the
  // other two are relative to it as well.
  test::ScopedEnv path("PATH", ":.:relative/bin");
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  platform::ProcessSpec spec;
  spec.program = "planted";
  auto started = platform::launch_independent(spec);
  // Restored before the checks, so the process no longer stands in the temporary folder when that
  // is removed.
  fs::current_path(previous);
  EXPECT_FALSE(started);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunProcess, DiscardedStandardOutputIsNotCaptured) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  // The last command writes "null" only if descriptor 1 is a character device, as /dev/null is; a
  // pipe that was merely ignored would leave the word out.
  spec.args = {"-c", "echo out; echo err >&2; test -c /proc/self/fd/1 && echo null >&2"};
  spec.discard_stdout = true;
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_EQ(r->stderr_text, "err\nnull\n");
}

TEST(TimeLimitText, WholeSecondsOrDecimals) {
  EXPECT_EQ(platform::format_time_limit(600s), "600s");
  // 300 ms is 0.3 of a second, written without padding zeros; 1250 ms keeps both of its decimals.
  EXPECT_EQ(platform::format_time_limit(300ms), "0.3s");
  EXPECT_EQ(platform::format_time_limit(1250ms), "1.25s");
}
