// Children whose standard streams are pipes to this process.
#include <gtest/gtest.h>

#include <string>

#include "tolvane_platform/process.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

std::string read_all(platform::StreamHandle stream) {
  std::string out;
  char buf[256];
  for (;;) {
    auto got = platform::read_stream(stream, buf, sizeof buf);
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// The system's shell: sh here, cmd.exe (delayed expansion on, so a variable
// set by one command is read by the next) on Windows, whose lines end in CRLF.
#ifdef _WIN32
platform::ProcessSpec shell(std::string script) { return {"cmd", {"/d", "/v:on", "/c", std::move(script)}}; }
constexpr const char* kShellLineEnd = "\r\n";
constexpr const char* kTalkScript = "set /p line=& echo got !line!& 1>&2 echo oops& exit /b 3";
constexpr const char* kSleepScript = "ping -n 60 127.0.0.1 >nul";
// A job object's termination gives the code it was given; there are no signals.
constexpr int kKilledCode = 1;
#else
platform::ProcessSpec shell(std::string script) { return {"sh", {"-c", std::move(script)}}; }
constexpr const char* kShellLineEnd = "\n";
constexpr const char* kTalkScript = "read line; echo \"got $line\"; echo oops >&2; exit 3";
constexpr const char* kSleepScript = "exec sleep 60";
constexpr int kKilledCode = -1;
#endif

TEST(PipedChild, TalksOverItsThreeStreams) {
  auto child = platform::PipedChild::start(shell(kTalkScript));
  ASSERT_TRUE(child) << child.error().message();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(child->take_stdin(), platform::kNoStream);
  ASSERT_TRUE(platform::write_stream(in, "hello\n", 6));
  platform::close_stream(in);
  EXPECT_EQ(read_all(out), std::string("got hello") + kShellLineEnd);
  EXPECT_EQ(read_all(err), std::string("oops") + kShellLineEnd);
  auto code = child->wait_for(std::nullopt);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(*child->wait_for(0ms), 3);  // the stored status
  platform::close_stream(out);
  platform::close_stream(err);
}

TEST(PipedChild, WaitWithALimitThenKill) {
  auto child = platform::PipedChild::start(shell(kSleepScript));
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  auto running = child->wait_for(50ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto ready = platform::wait_readable(out, 20);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(*child->wait_for(std::nullopt), kKilledCode);
  // Its output ends with it.
  EXPECT_TRUE(*platform::wait_readable(out, -1));
  EXPECT_EQ(read_all(out), "");
  platform::close_stream(out);
}

TEST(PipedChild, BareNameIsSearchedOnPathOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "runs a #! script";
#endif
  test::TempDir dir;
  test::write_text(dir / "tool", "#!/bin/sh\necho here\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", ":.");
  auto missing = platform::PipedChild::start({"tool", {}, dir.path()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().payload<platform::SpawnFailure>(), nullptr);
}

}  // namespace
