// Call records, the ring of recent calls, session counters, per-tool
// statistics, the calls.jsonl log and the statistics result.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../support/test_support.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core {
namespace {

// Feeds hand-built call records to Observability and checks what each one leaves behind: an entry
// in the ring of recent calls, counts read back through stats(), and a line in the JSONL log when
// a path was given. make_record fixes the timestamp and byte sizes so that log lines can be
// compared as exact text, but draws a fresh call id, which a test must overwrite before comparing
// whole lines. Tests that write files or check state paths use the fixture and build their paths
// from its state_. The plain tests after them cover the state folder, call ids, error kinds and
// the statistics JSON.
CallRecord make_record(std::string tool, CallStatus status, std::optional<std::string> error_kind = std::nullopt,
                       std::uint64_t dur_ms = 1) {
  CallRecord r;
  r.call_id = new_call_id();
  r.ts = 1700000000000;
  r.tool = std::move(tool);
  r.dur_ms = dur_ms;
  r.status = status;
  r.error_kind = std::move(error_kind);
  r.args_bytes = 2;
  r.result_bytes = 10;
  return r;
}

std::string read_file(const std::filesystem::path& p) {
  return tolvane::test::read_text(p);
}

// GoogleTest builds a new fixture for each TEST_F, so state_ is constructed again before each body
// runs and lives until that body has ended.
class ObservabilityTest : public ::testing::Test {
 protected:
  test::IsolatedState state_;
};

TEST_F(ObservabilityTest, RingKeepsTheLastHundredNewestFirst) {
  Observability obs(std::nullopt);
  for (int i = 1; i <= 3; ++i) obs.record(make_record("t" + std::to_string(i), CallStatus::Ok));
  // A limit above the number held returns what there is: 3 records for a limit of 5.
  EXPECT_EQ(obs.recent(5).size(), 3u);
  for (int i = 4; i <= 101; ++i) obs.record(make_record("t" + std::to_string(i), CallStatus::Ok));

  // A limit of 0 means no limit. After 101 records the ring holds 100, so t1 has been pushed out
  // and t2 is the oldest left.
  auto all = obs.recent(0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().tool, "t101");
  EXPECT_EQ(all.back().tool, "t2");
  auto five = obs.recent(5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].tool, "t101");
  EXPECT_EQ(five[4].tool, "t97");
  EXPECT_EQ(obs.recent(1000).size(), 100u);
  // The total counts calls, not ring entries, so it goes on past 100 when old records drop out.
  EXPECT_EQ(obs.stats().total_calls, 101u);
}

TEST_F(ObservabilityTest, CountersPerStatus) {
  struct Case {
    CallStatus status;
    std::uint64_t errors, partial, uncertain;
  };
  const std::vector<Case> cases = {
      {CallStatus::Ok, 0, 0, 0},        {CallStatus::Partial, 0, 1, 0}, {CallStatus::Uncertain, 1, 0, 1},
      {CallStatus::Error, 1, 0, 0},     {CallStatus::NotFound, 0, 0, 0},
  };
  // Each case gets its own Observability, so a counter can only be 0 or 1. An uncertain call
  // counts twice, as an error and as uncertain, while a not-found call adds to the total alone.
  for (const auto& c : cases) {
    Observability obs(std::nullopt);
    obs.record(make_record("tool", c.status, std::string("handler_error"), 7));
    auto s = obs.stats();
    const char* name = call_status_text(c.status);
    EXPECT_EQ(s.total_calls, 1u) << name;
    EXPECT_EQ(s.error_calls, c.errors) << name;
    EXPECT_EQ(s.partial_calls, c.partial) << name;
    EXPECT_EQ(s.uncertain_calls, c.uncertain) << name;
    ASSERT_EQ(s.per_tool.size(), 1u);
    const ToolStats& t = s.per_tool[0].second;
    EXPECT_EQ(t.total, 1u);
    EXPECT_EQ(t.errors, c.errors) << name;
    EXPECT_EQ(t.partial, c.partial) << name;
    EXPECT_EQ(t.uncertain, c.uncertain) << name;
    EXPECT_EQ(t.total_duration_ms, 7u);
    EXPECT_EQ(t.last_status, name);
    // Each record here carries an error kind, even the Ok one, so this shows that the status
    // decides whether the kind is kept: only Error and Uncertain store it.
    EXPECT_EQ(t.last_error.has_value(), c.errors == 1) << name;
  }
}

TEST_F(ObservabilityTest, LastErrorFollowsTheLatestFailedCall) {
  Observability obs(std::nullopt);
  // Takes a new snapshot on each use. Index 0 is enough because all records in this test name the
  // same tool.
  auto last_error = [&] { return obs.stats().per_tool.at(0).second.last_error; };
  obs.record(make_record("t", CallStatus::Error, std::string("conflict")));
  EXPECT_EQ(last_error(), "conflict");
  // Not found is no error for the counters, so its kind must not replace the "conflict" kept from
  // the call before.
  obs.record(make_record("t", CallStatus::NotFound, std::string("unknown_tool")));
  EXPECT_EQ(last_error(), "conflict");
  obs.record(make_record("t", CallStatus::Ok));
  EXPECT_EQ(last_error(), "conflict");
  EXPECT_EQ(obs.stats().per_tool.at(0).second.last_status, "ok");
  // A failed call without a kind clears the old one. Otherwise the statistics would pair this
  // failure with the reason of an earlier call.
  obs.record(make_record("t", CallStatus::Error));
  EXPECT_EQ(last_error(), std::nullopt);
  auto text = *server_stats_result(obs.stats()).first_text();
  EXPECT_EQ(json::parse(text)["per_tool"]["t"].contains("last_error"), false);
}

TEST_F(ObservabilityTest, CallLogLinesKeepDeclaredOrder) {
  auto log = state_.path() / "logs" / "calls.jsonl";
  Observability obs(log);
  CallRecord full = make_record("add_wire", CallStatus::Error, std::string("conflict"), 3);
  // Fixed ids replace the generated ones because the whole line is compared below.
  full.call_id = "0000000a00000001";
  full.toolset = "sch_wiring";
  CallRecord bare = make_record("nope", CallStatus::NotFound, std::nullopt, 0);
  bare.call_id = "0000000b00000002";
  obs.record(full);
  obs.record(bare);

  // obs is still alive at this point, so each line must have reached the file by the time record()
  // returns. The second line has no toolset or error_kind member, since absent values are left out
  // rather than written as null.
  EXPECT_EQ(read_file(log),
            "{\"call_id\":\"0000000a00000001\",\"ts\":1700000000000,\"tool\":\"add_wire\",\"toolset\":\"sch_wiring\","
            "\"dur_ms\":3,\"status\":\"error\",\"error_kind\":\"conflict\",\"args_bytes\":2,\"result_bytes\":10}\n"
            "{\"call_id\":\"0000000b00000002\",\"ts\":1700000000000,\"tool\":\"nope\",\"dur_ms\":0,"
            "\"status\":\"not_found\",\"args_bytes\":2,\"result_bytes\":10}\n");
  // The value form has sorted keys and leaves the absent members out too.
  EXPECT_EQ(call_record_to_json(bare).dump(),
            R"({"args_bytes":2,"call_id":"0000000b00000002","dur_ms":0,"result_bytes":10,"status":"not_found","tool":"nope","ts":1700000000000})");

  // A second session appends.
  { Observability again(log); again.record(bare); }
  // Two lines from the first session and one from the second make three. Had the second one
  // truncated the file, only one would remain.
  std::string text = read_file(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(obs.stats().log_path, log.string());
}

TEST_F(ObservabilityTest, UncreatableLogFolderDisablesTheLogOnly) {
  auto blocker = state_.path() / "file";
  // The temporary stream is closed at the end of this statement, so a regular file stands where
  // the log path needs a folder, and creating "logs" beneath it must fail.
  std::ofstream(blocker) << "x";
  Observability obs(blocker / "logs" / "calls.jsonl");
  obs.record(make_record("t", CallStatus::Ok));
  EXPECT_EQ(obs.stats().total_calls, 1u);
  EXPECT_FALSE(obs.stats().log_path.has_value());
  EXPECT_FALSE(std::filesystem::exists(blocker / "logs"));

  // A bare file name has an empty parent path, and that turns the log off as well.
  Observability no_parent(std::filesystem::path("calls.jsonl"));
  EXPECT_FALSE(no_parent.stats().log_path.has_value());
}

TEST_F(ObservabilityTest, UnopenableLogFileWarnsPerRecord) {
  auto log_file = state_.path() / "logs" / "calls.jsonl";
  std::filesystem::create_directories(log_file);  // a folder where the file should be
  std::string captured;
  // The capture holds a pointer to a local string, so it has to be reset to nullptr before this
  // test returns. Keep ASSERT macros out of the stretch between, as they would return early and
  // leave the pointer dangling.
  log::capture_into_for_testing(&captured);
  Observability obs(log_file);
  obs.record(make_record("t", CallStatus::Ok));
  obs.record(make_record("t", CallStatus::Ok));
  log::capture_into_for_testing(nullptr);
  std::size_t warnings = 0;
  // The assignment inside the condition moves at to the next match, and ++at steps past its first
  // character so that the same warning is not found again.
  for (std::size_t at = 0; (at = captured.find("[observability] JSONL write failed: ", at)) != std::string::npos; ++at)
    ++warnings;
  EXPECT_EQ(warnings, 2u) << captured;
  EXPECT_EQ(obs.stats().total_calls, 2u);
  EXPECT_EQ(obs.recent(0).size(), 2u);
}

TEST_F(ObservabilityTest, CallLogPathIsUnderTheStateFolder) {
  EXPECT_EQ(app_state_dir(), state_.path() / "tolvane");
  EXPECT_EQ(call_log_path(), state_.path() / "tolvane" / "logs" / "calls.jsonl");
}

TEST(StateFolder, FallsBackToTheConfigHomeNeverRelative) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so on Windows the rest is compiled but not run.
  GTEST_SKIP() << "XDG's folders are Linux's; Windows asks the shell (the platform's tests cover it)";
#endif
  test::TempDir xdg;
  {
    test::ScopedEnv appdata("APPDATA", std::string());
    test::ScopedEnv config_home("XDG_CONFIG_HOME", xdg.path().string());
    EXPECT_EQ(app_state_dir(), xdg.path() / "tolvane");
  }
  {
    // With no config home given, the folder is built from HOME plus ".config". The separate blocks
    // end the first set of overrides before this one starts.
    test::ScopedEnv appdata("APPDATA", std::nullopt);
    test::ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", xdg.path().string());
    EXPECT_EQ(app_state_dir(), xdg.path() / ".config" / "tolvane");
  }
}

TEST(CallId, HexFieldsWithACountingSecondField) {
  const std::regex shape("[0-9a-f]{16,}");
  // Declarators in one declaration are evaluated left to right, so a is drawn before b, which the
  // comparison of their second fields relies on.
  std::string a = new_call_id(), b = new_call_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // The pattern also accepts longer ids, so the exact length is asserted before the id is split
  // into two fields of eight digits.
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_LT(std::stoull(a.substr(0, 8), nullptr, 16), 1000000000ull);
  // The second field goes up by one per id: after 0000002a comes 0000002b.
  EXPECT_EQ(std::stoull(b.substr(8), nullptr, 16), std::stoull(a.substr(8), nullptr, 16) + 1);
  EXPECT_GT(now_unix_ms(), 1600000000000ull);
}

// A result not marked as an error has no kind, even if its text looks like one. Otherwise the
// content is searched in order for a text whose error.kind is a string, passing over images and
// texts without one. "handler_error" is the answer when nothing fits, as with a numeric kind, an
// error that is no object, or empty content.
TEST(ErrorKindOfResult, Table) {
  struct Case {
    CallToolResult result;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {tool_error_result(ToolError::conflict({"a"}), "m"), "conflict"},
      {CallToolResult{{Content::make_text(R"({"error":{"kind":"conflict"}})")}, false}, std::nullopt},
      {error_text_result("plain words"), "handler_error"},
      {CallToolResult{{Content::make_text(R"({"error":{"reason":"x"}})"),
                       Content::make_text(R"({"error":{"kind":"stale_target"}})")},
                      true},
       "stale_target"},
      {CallToolResult{{Content::make_image("e30=", "image/png"), Content::make_text(R"({"error":{"kind":"x"}})")}, true},
       "x"},
      {CallToolResult{{Content::make_text(R"({"error":{"kind":5}})")}, true}, "handler_error"},
      {CallToolResult{{Content::make_text(R"({"error":"conflict"})")}, true}, "handler_error"},
      {CallToolResult{{}, true}, "handler_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_kind_of_result(c.result), c.kind) << c.result.to_json().dump();
}

TEST(ServerStatsResult, MembersInDeclaredOrder) {
  ServerStats s;
  s.started_at_ms = 5;
  s.uptime_ms = 6;
  // log_path is missing while unset, but per_tool is written as an empty object.
  EXPECT_EQ(*server_stats_result(s).first_text(),
            R"({"started_at_ms":5,"uptime_ms":6,"total_calls":0,"error_calls":0,"partial_calls":0,"uncertain_calls":0,"per_tool":{}})");

  s.total_calls = 4;
  s.error_calls = 3;
  s.partial_calls = 2;
  s.uncertain_calls = 1;
  s.log_path = "/x/calls.jsonl";
  ToolStats t;
  t.total = 4;
  t.errors = 3;
  t.partial = 2;
  t.uncertain = 1;
  t.total_duration_ms = 9;
  t.last_status = "error";
  t.last_error = "conflict";
  // The names are out of alphabetical order on purpose: zeta must stay ahead of alpha in the
  // output, which sorted keys would reverse. The default ToolStats shows that last_status and
  // last_error are left out until set, while zero counts are written.
  s.per_tool = {{"zeta", t}, {"alpha", ToolStats{}}};
  auto r = server_stats_result(s);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(*r.first_text(),
            R"({"started_at_ms":5,"uptime_ms":6,"total_calls":4,"error_calls":3,"partial_calls":2,"uncertain_calls":1,)"
            R"("log_path":"/x/calls.jsonl","per_tool":{"zeta":{"total":4,"errors":3,"partial":2,"uncertain":1,)"
            R"("total_duration_ms":9,"last_status":"error","last_error":"conflict"},"alpha":{"total":0,"errors":0,)"
            R"("partial":0,"uncertain":0,"total_duration_ms":0}}})");
}

}  // namespace
}  // namespace tolvane::core
