// No child outlives its time-out or the process that waits for it: not what
// the child started, not a child of a process that is told to stop, not one
// whose parent is killed outright.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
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

// The same, writing its own pid (its process group's id) first.
platform::ProcessSpec group_leader(const fs::path& dir) {
  return {"/bin/sh",
          {"-c", "echo $$ > '" + (dir / "group").string() + "'; sleep 1000 & echo $! > '" + (dir / "pid").string() +
                     "'; wait"}};
}

// The processes of a process group that still run (not zombies).
int running_in_group(pid_t group) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = ::readdir(proc)) {
    const std::string id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') ++count;
  }
  ::closedir(proc);
  return count;
}

// The processes of the group still running once it has had `limit` to end.
int left_in_group(pid_t group, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int left = running_in_group(group);
  while (left != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = running_in_group(group);
  }
  return left;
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
    const std::string reason = "the client closed the server's standard input";
    if (!out || !out->ended || out->timed_out || out->stopped || out->end_reason != reason) code |= 2;
    if (piped && !piped->wait_for(std::nullopt)) code |= 4;
    auto refused = platform::run_process({"/bin/true", {}});
    const auto* failure = refused ? nullptr : refused.error().payload<platform::SpawnFailure>();
    if (refused || refused.error().message() != "not started /bin/true: " + reason || !failure ||
        !failure->refused || failure->text != reason)
      code |= 8;
    // A later call does not change the reason.
    platform::end_children("the server is ending");
    if (platform::children_end_reason() != reason) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no piped child; 2: the call's child was not ended, or not with the "
                                       "reason; 4: the piped child was not ended; 8: a child was started after the "
                                       "end, or its refusal does not say why; 16: not marked with the first reason";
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

// Nothing a child started outlives a parent killed outright, whichever way
// the child was started: the system gives the parent no chance to act, and
// what the child started in turn is not the child.
TEST(ChildEnd, NothingOfAChildsGroupOutlivesAParentThatIsKilled) {
  enum class Start { run_process, piped_child };
  for (Start start : {Start::run_process, Start::piped_child}) {
    SCOPED_TRACE(start == Start::run_process ? "run_process" : "PipedChild");
    test::TempDir dir;
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      if (start == Start::run_process) {
        (void)platform::run_process(group_leader(dir.path()));
      } else {
        auto child = platform::PipedChild::start(group_leader(dir.path()));
        if (child) (void)child->wait_for(std::nullopt);
      }
      ::_exit(0);
    }
    const pid_t group = wait_for_pid(dir / "group");
    const pid_t grandchild = wait_for_pid(dir / "pid");
    EXPECT_FALSE(ended(group));
    EXPECT_FALSE(ended(grandchild));
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_EQ(left_in_group(group), 0);
    // Whatever the test found, nothing is left behind it.
    ::kill(-group, SIGKILL);
    wait_until_ended(grandchild);
  }
}

// A child that ends leaves nothing of its group behind it, not even a
// program it started that closed its streams and runs on (the job object
// does the same on Windows): nobody would be left to end it with the server.
TEST(ChildEnd, WhatAnEndedChildLeftRunningEndsWithIt) {
  test::TempDir dir;
  const std::string pid = (dir / "pid").string();
  auto r = platform::run_process(
      {"/bin/sh", {"-c", "echo $$ > '" + (dir / "group").string() + "'; sleep 1000 >/dev/null 2>&1 & echo $! > '" +
                             pid + "'; echo done"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "done\n");
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(left_in_group(wait_for_pid(dir / "group")), 0);

  auto piped = platform::PipedChild::start(
      {"/bin/sh", {"-c", "echo $$ > '" + (dir / "piped").string() + "'; sleep 1000 >/dev/null 2>&1 </dev/null &"}});
  ASSERT_TRUE(piped);
  ASSERT_TRUE(piped->wait_for(std::nullopt));
  EXPECT_EQ(left_in_group(wait_for_pid(dir / "piped")), 0);
}

// A stop asked for from another thread (the request that started the child
// has gone) ends the child and what it started at once, and a child whose
// stop was asked for before it began is not started.
TEST(ChildEnd, AStopEndsTheChildAndItsGroupAndStartsNoMore) {
  test::TempDir dir;
  std::stop_source stop;
  platform::ProcessSpec spec = group_leader(dir.path());
  spec.stop = stop.get_token();
  std::thread stopper([&] {
    (void)wait_for_pid(dir / "pid");
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = platform::run_process(spec);
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->ended);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(left_in_group(wait_for_pid(dir / "group")), 0);

  auto refused = platform::run_process(spec);
  ASSERT_FALSE(refused);
  const auto* failure = refused.error().payload<platform::SpawnFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->refused);
  EXPECT_EQ(refused.error().message(), "not started /bin/sh: it was stopped before it began");
  // A stop of one call is no end of the others.
  EXPECT_EQ(platform::children_end_reason(), "");
  auto other = platform::run_process({"/bin/true", {}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->exit_code, 0);
}

// A child holds none of this process's descriptors but its own three
// streams, however it was started and however the descriptor was made: a
// pipe and a socket made without close-on-exec (as a library might make
// them, or as a descriptor is between its making and its flag) reach their
// end for this process the moment it closes its own end, while the child
// (and the guard of its group) still runs.
TEST(ChildEnd, AChildInheritsNoDescriptorButItsStreams) {
  enum class Start { run_process, piped_child, detached };
  for (Start start : {Start::run_process, Start::piped_child, Start::detached}) {
    SCOPED_TRACE(start == Start::run_process ? "run_process" : start == Start::piped_child ? "PipedChild" : "detached");
    test::TempDir dir;
    int pipe_ends[2] = {-1, -1};
    int socket_ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_ends), 0);
    platform::ProcessSpec spec{"/bin/sh", {"-c", "echo $$ > '" + (dir / "pid").string() + "'; exec sleep 1000"}};
    std::stop_source stop;
    spec.stop = stop.get_token();
    std::thread call;
    std::optional<platform::PipedChild> piped;
    if (start == Start::run_process) {
      call = std::thread([&] { (void)platform::run_process(spec); });
    } else if (start == Start::piped_child) {
      auto started = platform::PipedChild::start(spec);
      ASSERT_TRUE(started) << started.error().message();
      piped.emplace(std::move(*started));
    } else {
      ASSERT_TRUE(platform::spawn_detached(spec, std::nullopt));
    }
    const pid_t child = wait_for_pid(dir / "pid");
    ::close(pipe_ends[1]);
    ::close(socket_ends[1]);
    for (int kept : {pipe_ends[0], socket_ends[0]}) {
      pollfd p{kept, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the child holds the other end";
      char byte = 0;
      EXPECT_EQ(::read(kept, &byte, 1), 0);
      ::close(kept);
    }
    EXPECT_FALSE(ended(child));
    if (start == Start::run_process) {
      stop.request_stop();
      call.join();
    } else if (start == Start::piped_child) {
      (void)piped->kill();
      (void)piped->wait_for(std::nullopt);
    } else {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      while (!platform::try_wait(child)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wait_until_ended(child);
  }
}
