// No child outlives its time-out or the process that waits for it: not what
// the child started, not a child of a process that is told to stop, not one
// whose parent is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tolvane_platform/process.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Whether the process has ended: gone, or a zombie that nobody reaped yet
// (in a container whose first process does not reap, it stays one).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (without a time limit of its own: the test program's limit is the
// bound) until the process has ended.
void wait_until_ended(pid_t pid) {
  while (!ended(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The first number written into a file, once it is there.
pid_t wait_for_pid(const fs::path& file) {
  for (;;) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child that writes the pid of a grandchild it leaves running in the
// background, then waits for it.
platform::ProcessSpec grandparent(const fs::path& pid_file) {
  return {"/bin/sh", {"-c", "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait"}};
}

}  // namespace

// The time-out ends the child and what it started: its whole process group.
TEST(ChildEnd, TheTimeOutEndsWhatTheChildStarted) {
  test::TempDir dir;
  platform::ProcessSpec spec = grandparent(dir / "pid");
  spec.timeout = std::chrono::milliseconds(300);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ended);
  wait_until_ended(wait_for_pid(dir / "pid"));
}

// A child that closes its output and runs on is still ended at its time-out.
TEST(ChildEnd, AChildThatClosesItsStreamsStillEndsAtItsTimeOut) {
  platform::ProcessSpec spec{"/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 1000"}};
  spec.timeout = std::chrono::milliseconds(300);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

// end_children (the server's answer to a client that has gone) ends the
// children that calls wait for, with what they started, at once, and
// refuses to start any more. It holds for the rest of the process, so it
// runs in a process of its own.
TEST(ChildEnd, EndChildrenEndsEveryWaitedForChildAndStartsNoMore) {
  test::TempDir dir;
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    int code = 0;
    std::optional<platform::ProcessOutput> out;
    std::thread call([&] {
      auto r = platform::run_process(grandparent(dir / "pid"));
      if (r) out = *r;
    });
    auto piped = platform::PipedChild::start({"/bin/sh", {"-c", "echo $$ > '" + (dir / "piped").string() + "'; exec sleep 1000"}});
    if (!piped) code |= 1;
    (void)wait_for_pid(dir / "pid");
    (void)wait_for_pid(dir / "piped");
    platform::end_children("the client closed the server's standard input");
    call.join();
    if (!out || !out->ended || out->timed_out) code |= 2;
    if (piped && !piped->wait_for(std::nullopt)) code |= 4;
    auto refused = platform::run_process({"/bin/true", {}});
    if (refused || refused.error().message() !=
                       "not started /bin/true: the client closed the server's standard input")
      code |= 8;
    if (!platform::children_ended()) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no piped child; 2: the call's child was not ended; 4: the piped child "
                                       "was not ended; 8: a child was started after the end; 16: not marked";
  wait_until_ended(wait_for_pid(dir / "pid"));
  wait_until_ended(wait_for_pid(dir / "piped"));
}

// A process told to stop (SIGTERM) ends its children first, then itself as
// the signal would have.
TEST(ChildEnd, ATerminationSignalEndsTheChildrenFirst) {
  test::TempDir dir;
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    platform::end_children_on_termination_signals();
    (void)platform::run_process(grandparent(dir / "pid"));
    ::_exit(0);
  }
  const pid_t grandchild = wait_for_pid(dir / "pid");
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  wait_until_ended(grandchild);
}

// A process killed outright (SIGKILL: no handler runs) still takes the child
// it was waiting for with it: the system ends it.
TEST(ChildEnd, AChildDiesWithAParentThatIsKilled) {
#ifndef __linux__
  GTEST_SKIP() << "the parent-death signal is Linux's";
#endif
  test::TempDir dir;
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    (void)platform::run_process({"/bin/sh", {"-c", "echo $$ > '" + (dir / "pid").string() + "'; exec sleep 1000"}});
    ::_exit(0);
  }
  const pid_t child = wait_for_pid(dir / "pid");
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  wait_until_ended(child);
}
