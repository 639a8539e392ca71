// The run registry: records of live servers stay, those of dead ones are
// swept, and a crashed server (a real child, killed) leaves a pair that the
// next start removes.
#include "run_registry.hpp"

#include <gtest/gtest.h>

#include "serving_child.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_testing/support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using test_support::TempFolder;
using test_support::write_text;

namespace {

// Captures the registry's log lines at debug level for one test.
class LogCapture {
 public:
  // The logger is handed the address of a member and its state is global, so captures must not
  // overlap: the end of one would detach the other. The filter lets through debug lines for the
  // registry and info for the rest.
  LogCapture() {
    log::init(*log::parse_filter("info,tolvane::run_registry=debug"), false);
    log::capture_into_for_testing(&text_);
  }
  ~LogCapture() {
    // Detached before the string is destroyed, so that a later log line is not written into freed
    // memory.
    log::capture_into_for_testing(nullptr);
    log::init(*log::parse_filter("info"), false);
  }
  // The level is matched as the text right before the target, so callers pass it padded to five
  // characters, as in " WARN". The message need only be the beginning of the logged one.
  bool has(const std::string& level, const std::string& message) const {
    return text_.find(level + " tolvane::run_registry: " + message) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string read_file(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// Run files are named after the process that owns them: process 4711 has "4711.lock" and
// "4711.json".
std::string own(const char* extension) { return std::to_string(platform::process_id()) + extension; }

}  // namespace

TEST(RunRegistry, FirstStartCreatesTheFolderAndReleaseRemovesBothFiles) {
  TempFolder tmp;
  // Neither "state" nor "run" exists yet, so registering has to create both levels, and the sweep
  // before it finds no folder.
  fs::path dir = tmp.path() / "state" / "run";
  LogCapture logs;
  {
    RunRegistration reg = register_run_in(dir, TransportMode::Both);
    EXPECT_TRUE(logs.has("DEBUG", "no run directory to sweep")) << logs.text();
    EXPECT_TRUE(logs.has("DEBUG", "registered run record")) << logs.text();
    ASSERT_EQ(*reg.lock_path(), dir / own(".lock"));
    // Held: another open of it cannot take the lock.
    auto probe = platform::FileLock::open_existing(dir / own(".lock"));
    ASSERT_TRUE(probe);
    // The probe is a second open in the same process, so this holds only while the lock belongs to
    // the open file and not to the process.
    EXPECT_FALSE(probe->try_lock(true));
    // The lock file carries no data; what describes the server is in the .json beside it.
    EXPECT_EQ(fs::file_size(dir / own(".lock")), 0u);
    EXPECT_FALSE(fs::exists(dir / own(".tmp")));

    std::string body = read_file(dir / own(".json"));
    // The ordered type keeps the members as they stand in the text, where the plain one would sort
    // them, so the comparison below checks their order too.
    auto record = core::ordered_json::parse(body);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "version", "transport", "started_at_ms", "executable_path"}));
    EXPECT_EQ(record["pid"], platform::process_id());
    EXPECT_EQ(record["transport"], "both");
    // The record is compact, on one line. The check covers the executable path as well, so the
    // test program has to run from a path without spaces.
    EXPECT_EQ(body.find_first_of(" \n"), std::string::npos) << body;
  }
  // Leaving the scope destroyed the registration, and that alone removes the pair.
  EXPECT_FALSE(fs::exists(dir / own(".lock")));
  EXPECT_FALSE(fs::exists(dir / own(".json")));
}

TEST(RunRegistry, RecordWithoutAnExecutablePathHasFourMembers) {
  // An unknown path leaves the member out instead of writing null. The version is spelled out here
  // and in the crash test, so both change with a release.
  EXPECT_EQ(run_record_text(42, TransportMode::Stdio, 1700000000000, std::nullopt),
            R"({"pid":42,"version":"0.14.1","transport":"stdio","started_at_ms":1700000000000})");
}

TEST(RunRegistry, SweepKeepsLiveRecordsAndUnrelatedNames) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "run";
  // Near misses: a stem that is no number, another letter case, a further suffix, an extension the
  // registry does not sweep.
  for (const char* name : {"abc.lock", "12.LOCK", "12.json.bak", "12.tmp", "notes.txt"}) write_text(dir / name, "");
  write_text(dir / "12.json", "{}");       // a body with no lock file: deleted
  write_text(dir / "13.lock", "");         // a stale lock without a body: deleted
  write_text(dir / "14.lock", "");         // a live one (held below) keeps its body
  write_text(dir / "14.json", "{}");
  auto held = platform::FileLock::open_existing(dir / "14.lock");
  ASSERT_TRUE(held);
  // Held by this process through its own open file; the sweep opens 14.lock anew, fails to lock it
  // and so takes the owner for alive. It must stay held until the sweep returns.
  ASSERT_TRUE(held->try_lock(true));

  LogCapture logs;
  sweep_run_dir(dir);
  held->close();

  for (const char* name : {"abc.lock", "12.LOCK", "12.json.bak", "12.tmp", "notes.txt", "14.lock", "14.json"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
#ifdef _WIN32
  // Names that differ only in letter case are one file on Windows: there
  // "12.LOCK" is 12's lock, so its body stays.
  EXPECT_TRUE(fs::exists(dir / "12.json"));
#else
  EXPECT_FALSE(fs::exists(dir / "12.json"));
  EXPECT_TRUE(logs.has("DEBUG", "reaped body with no lock")) << logs.text();
#endif
  EXPECT_FALSE(fs::exists(dir / "13.lock"));
  EXPECT_TRUE(logs.has("DEBUG", "run record has a live owner")) << logs.text();
  EXPECT_TRUE(logs.has("DEBUG", "reaped stale run record")) << logs.text();
}

// Process numbers are reused, so a dead server may have left files under the very number this
// process now has. Registering must take them over and rewrite the body, not fail because the
// names exist.
TEST(RunRegistry, AStaleLockWithOurOwnNumberIsReplaced) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "run";
  write_text(dir / own(".lock"), "");
  write_text(dir / own(".json"), R"({"pid":1})");
  RunRegistration reg = register_run_in(dir, TransportMode::Http);
  ASSERT_EQ(reg.lock_path(), dir / own(".lock"));
  // Ours now, and held: another open of it cannot take the lock.
  auto probe = platform::FileLock::open_existing(dir / own(".lock"));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->try_lock(true));
  EXPECT_NE(read_file(dir / own(".json")).find("\"transport\":\"http\""), std::string::npos);
}

TEST(RunRegistry, AFolderThatCannotBeCreatedLeavesAnEmptyRegistration) {
  TempFolder tmp;
  // A regular file in the path makes creating the folder fail even for root, whom missing
  // permissions would not stop.
  write_text(tmp.path() / "state", "a file where the folder should be");
  LogCapture logs;
  RunRegistration reg = register_run_in(tmp.path() / "state" / "run", TransportMode::Stdio);
  EXPECT_FALSE(reg.lock_path().has_value());
  EXPECT_TRUE(logs.has(" WARN", "no run directory; this server will not be recorded")) << logs.text();
  reg.release();
  // An empty registration has nothing to remove, so releasing it must not report a failed removal
  // either.
  EXPECT_FALSE(logs.has("DEBUG", "could not remove run record"));
}

TEST(RunRegistry, ReleaseWithoutABodyStillRemovesTheLock) {
  TempFolder tmp;
  fs::path dir = tmp.path() / "run";
  RunRegistration reg = register_run_in(dir, TransportMode::Stdio);
  // With the body gone, its removal fails during release; that is logged and must not keep the
  // lock from being removed.
  fs::remove(dir / own(".json"));
  LogCapture logs;
  reg.release();
  EXPECT_TRUE(logs.has("DEBUG", "could not remove run record")) << logs.text();
  EXPECT_FALSE(fs::exists(dir / own(".lock")));
}

TEST(RunRegistry, ARecordIsPresentWhileServingAndSweptAfterACrash) {
  TempFolder tmp;
  // Port 0 lets the system choose a free port, so the test does not collide with another server.
  write_text(tmp.path() / "tolvane.toml", "transport = \"http\"\nhttp_address = \"127.0.0.1:0\"\n");
  fs::path appdata = tmp.path() / "appdata";
  fs::path dir = appdata / "tolvane" / "run";
  test_support::ServingChild child(tmp.path() / "tolvane.toml", appdata);
  ASSERT_GT(child.http_port(), 0) << child.log_text();
  std::string pid = std::to_string(child.pid());

  ASSERT_TRUE(fs::exists(dir / (pid + ".lock")));
  auto record = core::json::parse(read_file(dir / (pid + ".json")));
  EXPECT_EQ(record["pid"], child.pid());
  EXPECT_EQ(record["transport"], "http");
  EXPECT_EQ(record["version"], "0.14.1");
  // The stem is compared because the program's name ends in .exe on Windows.
  EXPECT_EQ(fs::path(record["executable_path"].get<std::string>()).stem(), "tolvane");

  // Another start while it serves leaves its record alone.
  {
    LogCapture logs;
    RunRegistration other = register_run_in(dir, TransportMode::Stdio);
    EXPECT_TRUE(logs.has("DEBUG", "run record has a live owner")) << logs.text();
    EXPECT_TRUE(fs::exists(dir / (pid + ".json")));
  }

  child.kill_hard();
  // The system frees the lock when the process ends, so the sweep must not start before the child
  // is gone, or it would still find a live owner.
  child.wait();
  ASSERT_TRUE(fs::exists(dir / (pid + ".lock")));  // a crash cleans nothing up

  LogCapture logs;
  RunRegistration next = register_run_in(dir, TransportMode::Stdio);
  EXPECT_FALSE(fs::exists(dir / (pid + ".lock")));
  EXPECT_FALSE(fs::exists(dir / (pid + ".json")));
  // A dead pair goes in two steps, hence two messages: the lock is removed as stale, which leaves
  // the body without a lock, and then the body is removed.
  EXPECT_TRUE(logs.has("DEBUG", "reaped stale run record")) << logs.text();
  EXPECT_TRUE(logs.has("DEBUG", "reaped body with no lock")) << logs.text();
}
