/*
 * Checks the error chain, the state folder and environment lookups, child processes, and log
 * formatting and filtering. The error tests send a typed payload through nested contexts and
 * through the early-return macro, and then read it back to see which call failed. Tests that
 * depend on environment variables change them through scoped guards, which put the earlier value
 * back at the end of their block, so cases don't leak into each other. The process tests that need
 * a POSIX shell or search path skip themselves on Windows.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {
using EnvGuard = tolvane::test::ScopedEnv;
// The code tells a test which failure it was handed.
struct Payload { int code; };
}  // namespace

// Each context call wraps the error in one more link, so two calls on "inner" give a chain of
// three. find walks the whole chain, while payload looks at the outermost link alone and so gives
// null here.
TEST(Error, FindsPayloadAnywhereInTheChain) {
  Error inner("inner", Payload{7});
  Error outer = inner.context("middle").context("outer");
  ASSERT_NE(outer.find<Payload>(), nullptr);
  EXPECT_EQ(outer.find<Payload>()->code, 7);
  EXPECT_EQ(outer.payload<Payload>(), nullptr);
  EXPECT_EQ(outer.describe(), "outer: middle: inner");
  EXPECT_EQ(outer.chain_for_testing().size(), 3u);
}

namespace {
// The value goes into the payload on failure too, so number(false, 2) fails with code 2 and names
// the call it came from.
Result<int> number(bool good, int value) {
  if (!good) return fail("no number", Payload{value});
  return value;
}
struct Pair { int first = 0; int second = 0; };
// Two uses on one line, a member as the target, and a function that returns
// a Status rather than a value.
Result<Pair> pair_of(bool first_good, bool second_good) {
  Pair out;
  // Both uses share one line number, so temporaries named from the line alone would clash. A
  // failure in the first returns before the second call runs.
  TOLVANE_ASSIGN_OR_RETURN(out.first, number(first_good, 1)); TOLVANE_ASSIGN_OR_RETURN(out.second, number(second_good, 2));
  return out;
}
Status sum_into(int& total, bool good) {
  // The macro can declare its target, and n stays in scope for the next line. On failure it
  // returns before total is touched.
  TOLVANE_ASSIGN_OR_RETURN(const int n, number(good, 5));
  total += n;
  return ok();
}
}  // namespace

TEST(Error, AssignOrReturnTakesTheValueOrPassesTheFailureOnWhole) {
  auto both = pair_of(true, true);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, 1);
  EXPECT_EQ(both->second, 2);

  auto second = pair_of(true, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "no number");
  ASSERT_NE(second.error().payload<Payload>(), nullptr);
  EXPECT_EQ(second.error().payload<Payload>()->code, 2);
  auto first = pair_of(false, true);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().payload<Payload>()->code, 1);

  int total = 0;
  EXPECT_TRUE(sum_into(total, true).has_value());
  EXPECT_EQ(total, 5);
  auto refused = sum_into(total, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload<Payload>()->code, 5);
  EXPECT_EQ(total, 5);
}

// Walks the order of choice: APPDATA if it has a value, then XDG_CONFIG_HOME, then .config under
// HOME. An empty or relative value is passed over rather than used.
TEST(Paths, StateFolderIsNeverRelative) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG variables are POSIX; the known folders are not tested yet";
#endif
  {
    EnvGuard a("APPDATA", "/data/app");
    EXPECT_EQ(platform::app_state_dir(), fs::path("/data/app/tolvane"));
  }
  {
    EnvGuard a("APPDATA", "");
    EnvGuard x("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(platform::app_state_dir(), fs::path("/xdg/config/tolvane"));
  }
  {
    EnvGuard a("APPDATA", nullptr);
    EnvGuard x("XDG_CONFIG_HOME", "relative/dir");
    EnvGuard h("HOME", "/home/someone");
    EXPECT_EQ(platform::app_state_dir(), fs::path("/home/someone/.config/tolvane"));
  }
}

// A variable set to the empty text is set, though env_nonempty counts it as
// unset (Windows' C library removes a variable given the empty value, so the
// tests set it through the process's environment there); a scoped change puts
// back what was there, the empty value included.
TEST(Paths, EmptyValueIsSetAndPutBack) {
  const char* name = "TOLVANE_TEST_EMPTY_VALUE";
  // A null value removes the variable, so one inherited from the caller's environment cannot upset
  // the checks.
  EnvGuard unset(name, nullptr);
  EXPECT_EQ(platform::env(name), std::nullopt);
  {
    EnvGuard empty(name, "");
    EXPECT_EQ(platform::env(name), std::optional<std::string>(""));
    EXPECT_EQ(platform::env_nonempty(name), std::nullopt);
    {
      EnvGuard inner(name, "x");
      EXPECT_EQ(platform::env(name), std::optional<std::string>("x"));
    }
    // The inner guard has ended and must have restored the empty text, not removed the variable.
    EXPECT_EQ(platform::env(name), std::optional<std::string>(""));
  }
  EXPECT_EQ(platform::env(name), std::nullopt);
}

TEST(Process, ChildGetsNullStdinAndCapturedOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "runs /bin/sh; WindowsProcess runs cmd.exe";
#endif
  // cat would wait for ever on an open terminal or pipe, but on the null device it ends at once.
  // The non-zero exit code is part of a successful result, not a failure to run.
  platform::ProcessSpec spec{"/bin/sh", {"-c", "cat; echo out; echo err >&2; exit 3"}};
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "out\n");  // cat read nothing: stdin is the null device
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, TimeOutKillsTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "runs /bin/sh; WindowsProcess runs cmd.exe";
#endif
  platform::ProcessSpec spec{"/bin/sh", {"-c", "sleep 30"}};
  // The limit is far below the child's 30 seconds, so only the timeout can end it. Running out of
  // time is reported by a flag in the result, not as an error.
  spec.timeout = std::chrono::milliseconds(200);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
}

TEST(Process, MissingProgramIsAFailure) {
  auto r = platform::run_process({"/nonexistent/program", {}});
  EXPECT_FALSE(r.has_value());
}

TEST(Process, PathSearchSkipsRelativeEntries) {
#ifdef _WIN32
  GTEST_SKIP() << "PATH with ':' and /bin/sh is POSIX";
#endif
  // The first two entries are relative and would depend on the current folder, so the search has
  // to reach the absolute third one.
  EnvGuard p("PATH", ".:bin:/bin");
  auto found = platform::find_program_on_path("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, fs::path("/bin/sh"));
  // Joined to the last entry this name would exist, so it is refused for holding a separator.
  EXPECT_FALSE(platform::find_program_on_path("./sh").has_value());
}

TEST(Log, LineFormat) {
  // A plain field is written bare; a quoted one gets quotes around it and a backslash before each
  // quote inside.
  std::vector<log::Field> fields{log::field("call_id", "abc"), log::quoted("toolset", "pro\"j"),
                                 log::field("dur_ms", std::uint64_t{5})};
  // 2021-01-02T03:04:05.000006Z
  auto line = log::format_line(1609556645000006, log::Level::Info, "tolvane_core::mcp::handler",
                               "tool_call_start", fields, false);
  EXPECT_EQ(line,
            "2021-01-02T03:04:05.000006Z  INFO tolvane_core::mcp::handler: tool_call_start "
            "call_id=abc toolset=\"pro\\\"j\" dur_ms=5\n");
}

TEST(Log, FilterDirectives) {
  // One bad directive rejects the whole filter, although "info" alone is valid.
  EXPECT_FALSE(log::parse_filter("info,bogus=loud").has_value());
  EXPECT_FALSE(log::parse_filter("").has_value());
  auto f = log::parse_filter("warn,tolvane::config=debug");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->level_for("tolvane::config"), log::Level::Debug);
  // The directive for the longer target does not reach its parent, which keeps the default level
  // "warn".
  EXPECT_EQ(f->level_for("tolvane"), log::Level::Warn);
  // The lenient parser drops the part it cannot read and keeps "debug" as the default for any
  // target.
  auto lenient = log::parse_filter_lenient("nonsense=,debug");
  EXPECT_EQ(lenient.level_for("x"), log::Level::Debug);
}
