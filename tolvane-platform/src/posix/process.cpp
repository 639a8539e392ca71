#include "tolvane_platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

extern char** environ;

namespace tolvane::platform {
namespace {

std::vector<std::string> build_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

Error spawn_error(const ProcessSpec& spec, int err) {
  return Error("failed to start " + display_path(spec.program) + ": " + std::strerror(err),
               SpawnFailure{err, os_error_text(err)});
}

// ---- the children this process waits for ----

// Their process groups, in slots that a signal handler reads without a lock
// (a lock-free atomic load and kill(2) are all it may do).
constexpr int kChildSlots = 512;
std::atomic<pid_t> g_child_groups[kChildSlots];
std::atomic<bool> g_children_ended{false};
std::mutex g_end_reason_mutex;
std::string g_end_reason;

void kill_every_child_group() noexcept {
  for (auto& slot : g_child_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

// A slot for the child's group, or -1 when all are taken (the child is then
// still ended by its time-out and by its owner, only not by end_children).
int remember_child(pid_t group) {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t free = 0;
    if (g_child_groups[i].compare_exchange_strong(free, group)) {
      // end_children may have run between the start and now.
      if (g_children_ended.load()) ::kill(-group, SIGKILL);
      return i;
    }
  }
  return -1;
}

void forget_child(int slot) noexcept {
  if (slot >= 0) g_child_groups[slot].store(0);
}

Error ended_error(const ProcessSpec& spec) {
  std::lock_guard lock(g_end_reason_mutex);
  return Error("not started " + display_path(spec.program) + ": " + g_end_reason,
               SpawnFailure{ECANCELED, g_end_reason, true});
}

constexpr const char* kStoppedBeforeItBegan = "it was stopped before it began";

Error stopped_error(const ProcessSpec& spec) {
  return Error("not started " + display_path(spec.program) + ": " + kStoppedBeforeItBegan,
               SpawnFailure{ECANCELED, kStoppedBeforeItBegan, true});
}

extern "C" void end_children_then_die(int signal_number) {
  g_children_ended.store(true);
  kill_every_child_group();
  // The signal is blocked while its handler runs: raised again with its
  // default action, it ends the process as it would have.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

struct Argv {
  std::vector<std::string> args, envs;
  std::vector<char*> argv, envp;
};

void build_argv(const ProcessSpec& spec, Argv& out) {
  out.args.push_back(path_bytes(spec.program));
  for (const auto& a : spec.args) out.args.push_back(a);
  for (auto& a : out.args) out.argv.push_back(a.data());
  out.argv.push_back(nullptr);
  out.envs = build_env(spec.extra_env);
  for (auto& e : out.envs) out.envp.push_back(e.data());
  out.envp.push_back(nullptr);
}

// ---- what a child inherits ----
//
// A child gets its three standard streams and nothing else of this process:
// a descriptor this process holds (an HTTP connection, a lock file, a pipe
// to another child, whatever a library opened without O_CLOEXEC) would
// otherwise stay open for as long as the child runs, keeping a connection
// from ending for its client or a pipe from reaching its end. The flag is
// not trusted to be set everywhere: between a descriptor's making and its
// fcntl another thread may start a child, and libraries open their own.

// Mark every descriptor from `first` on close-on-exec, in a child between
// fork and exec (async-signal-safe calls only). `limit` is the soft limit
// of descriptors, read before the fork, for a kernel without close_range.
void close_on_exec_from(int first, long limit) {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (long fd = first; fd < limit; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

long descriptor_limit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // An unlimited or absurd limit is walked no further than this.
  return limit > 0 && limit < (1L << 20) ? limit : (1L << 20);
}

// The same for a program started by posix_spawn: its descriptors from
// `first` on are closed before it runs.
void close_in_spawned_from(posix_spawn_file_actions_t& actions, int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, first);
#else
#error "a child started with posix_spawn would inherit this process's descriptors: posix_spawn_file_actions_addclosefrom_np is needed"
#endif
}

// ---- children in a guarded group ----
//
// A child that this process waits for leads a process group of its own, and
// beside it in that group waits its guard: a shell, started without copying
// this process, that reads a pipe whose only write end this process holds.
// The system closes that end however this process ends, SIGKILL included;
// the guard then reads the end of the pipe and kills its whole group: the
// child and whatever the child started. PR_SET_PDEATHSIG reaches only the
// child it is set on (and fires when the thread that started it ends, not
// the process), and a subreaper is only handed the orphans, it does not end
// them; a forked copy of this process as the guard would keep the memory
// this process had when it was made for as long as the child runs.
constexpr const char* kGuardShell = "/bin/sh";
// Signals that end a group from outside (a terminal's hangup, a kill of the
// group) must not take the guard before the child: it waits for SIGKILL.
constexpr const char* kGuardScript = "trap '' HUP INT QUIT TERM; read -r line <&3; kill -KILL 0";

struct Guarded {
  pid_t pid = 0;    // the child, which leads the group
  pid_t guard = 0;  // its guard, in the same group
  int life = -1;    // the pipe end whose closing the guard waits for
};

// Closes a descriptor it owns when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The descriptor moved to 10 or above (close-on-exec), so that a child's
// descriptor actions never land on it or clear its flag by a copy onto
// itself.
int lift(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int e = errno;
  ::close(fd);
  errno = e;
  return high;
}

// Starts the guard of `group`, reading `life_read` as its descriptor 3.
Result<pid_t> spawn_guard(const ProcessSpec& spec, pid_t group, int life_read) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, life_read, 3);
  close_in_spawned_from(fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, group);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string arg0 = "sh", arg1 = "-c", arg2 = kGuardScript, path = "PATH=/usr/bin:/bin";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  char* envp[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kGuardShell, &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(Error("failed to start " + display_path(spec.program) + ": its guard " + kGuardShell +
                          " could not be started: " + std::strerror(rc),
                      SpawnFailure{rc, os_error_text(rc)}));
  return pid;
}

// Ends what is left of a child's group once the child has been reaped, with
// the guard, and reaps the guard. The guard, not yet reaped, keeps the
// group's id from being given to anybody else until then.
void end_guarded_group(pid_t group, pid_t guard, int life) noexcept {
  if (guard > 0) {
    ::kill(-group, SIGKILL);
    int status = 0;
    while (waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (life >= 0) ::close(life);
}

// Starts a child in a guarded process group of its own, with its standard
// input from `in_fd` (the null device when -1) and its output and error on
// the given descriptors. `tie_to_thread`: the system also kills the child
// itself the moment the calling thread ends (Linux: PR_SET_PDEATHSIG, which
// posix_spawn cannot ask for), for a caller that waits for it on that thread.
// The child waits for its guard before it runs the program, so the program
// never runs unguarded. Between fork and exec the child makes only
// async-signal-safe calls: this process has other threads.
Result<Guarded> spawn_guarded(const ProcessSpec& spec, int in_fd, int out_fd, int err_fd, bool tie_to_thread) {
  Argv a;
  build_argv(spec, a);
  const std::string program = path_bytes(spec.program);
  const std::string cwd = spec.working_dir ? path_bytes(*spec.working_dir) : std::string();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(spec, errno));
  OwnedFd report_read(fds[0]), report_write(fds[1]);
  // A socket, so that a child that is gone fails the write with EPIPE
  // instead of raising SIGPIPE in this process.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(spawn_error(spec, errno));
  OwnedFd go_read(fds[0]), go_write(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(spec, errno));
  OwnedFd life_write(fds[1]);
  OwnedFd life_read(lift(fds[0]));
  if (life_read.fd < 0) return std::unexpected(spawn_error(spec, errno));
  OwnedFd null_fd;
  if (in_fd < 0) {
    null_fd.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd.fd < 0) return std::unexpected(spawn_error(spec, errno));
    in_fd = null_fd.fd;
  }
  const long limit = descriptor_limit();
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Handlers of this process mean nothing in the child: back to the
    // defaults (ignored signals stay ignored, as with exec), SIGPIPE always.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      if (sig == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
      }
    }
    ::setpgid(0, 0);
#ifdef __linux__
    if (tie_to_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before the request: then nobody waits.
      if (::getppid() != parent) ::_exit(127);
    }
#else
    (void)tie_to_thread;
    (void)parent;
#endif
    // The guard is in the group once this byte comes; the end of the
    // stream instead means that this process gave up, or died.
    char go = 0;
    ssize_t got = 0;
    do {
      got = ::read(go_read.fd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    int failed = 0;
    // Out of the way of the standard descriptors they are copied onto.
    int in = in_fd, out = out_fd, err = err_fd;
    for (int* fd : {&in, &out, &err})
      if (*fd < 3 && (*fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3)) < 0) failed = errno;
    if (!failed && (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) failed = errno;
    if (!failed && !cwd.empty() && ::chdir(cwd.c_str()) != 0) failed = errno;
    // The report pipe is close-on-exec already, so it still tells of a
    // failed exec.
    if (!failed) close_on_exec_from(3, limit);
    if (!failed) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), a.argv.data(), a.envp.data());
      failed = errno;
    }
    (void)!::write(report_write.fd, &failed, sizeof failed);
    ::_exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report_write.release());
  ::close(go_read.release());
  if (pid < 0) return std::unexpected(spawn_error(spec, fork_error));
  // Also from this side: the guard joins the group, and a kill of the group
  // must never miss a child that has not run far enough to make it itself.
  (void)::setpgid(pid, pid);
  auto reap_unstarted = [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  auto guard = spawn_guard(spec, pid, life_read.fd);
  if (!guard) {
    ::kill(pid, SIGKILL);
    reap_unstarted();
    return std::unexpected(std::move(guard).error());
  }
  ::close(life_read.release());
  const char go = 'g';
  ssize_t sent = 0;
  do {
    sent = ::send(go_write.fd, &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(go_write.release());
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.fd, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error) || sent != 1) {
    // Not started: the child failed its exec, or died before it was told
    // to go on.
    reap_unstarted();
    end_guarded_group(pid, *guard, life_write.release());
    return std::unexpected(spawn_error(spec, got == static_cast<ssize_t>(sizeof child_error) ? child_error : ECHILD));
  }
  return Guarded{pid, *guard, life_write.release()};
}

// Waits until the child has ended without reaping it, so that its process
// id (and group) cannot be taken by another process while it is still
// remembered; then forgets it and reaps it.
int reap(pid_t pid, int slot) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  forget_child(slot);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Spawns with stdin from /dev/null, stdout/stderr to the given descriptors;
// with no descriptors (-1), the child keeps this process's streams and gets a
// session of its own instead of a process group.
Result<pid_t> spawn(const ProcessSpec& spec, int out_fd, int err_fd) {
  const bool own_streams = out_fd >= 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (own_streams) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  }
  close_in_spawned_from(fa, 3);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&fa, spec.working_dir->c_str());

  std::vector<std::string> args;
  args.push_back(path_bytes(spec.program));
  for (const auto& a : spec.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = build_env(spec.extra_env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so a time-out can stop the child's own children too;
  // an independent program gets a new session, so that closing this
  // process's terminal does not end it.
  short flags = POSIX_SPAWN_SETSIGMASK | (own_streams ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID);
  posix_spawnattr_setflags(&attr, flags);
  if (own_streams) posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(spawn_error(spec, rc));
  return pid;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  if (g_children_ended.load()) return std::unexpected(ended_error(spec));
  if (spec.stop.stop_requested()) return std::unexpected(stopped_error(spec));
  Pipe out, err;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  out.r = p[0]; out.w = p[1];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  err.r = p[0]; err.w = p[1];
  if (spec.discard_stdout) {
    close(out.r);
    close(out.w);
    out.r = -1;
    out.w = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out.w < 0) return fail(std::string("cannot open the null device: ") + std::strerror(errno));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto child, spawn_guarded(spec, -1, out.w, err.w, true));
  const int slot = remember_child(child.pid);
  close(out.w); out.w = -1;
  close(err.w); err.w = -1;

  // A stop from another thread ends the group at once; the callback is
  // gone (and done) before the child is reaped, so its kill never reaches a
  // group id that has been given to somebody else.
  std::atomic<bool> stop_fired{false};
  auto end_group = [&stop_fired, group = child.pid] {
    stop_fired.store(true);
    ::kill(-group, SIGKILL);
  };
  std::optional<std::stop_callback<decltype(end_group)>> on_stop;
  if (spec.stop.stop_possible()) on_stop.emplace(spec.stop, end_group);

  ProcessOutput result;
  auto deadline = spec.timeout ? std::optional(std::chrono::steady_clock::now() + *spec.timeout)
                               : std::nullopt;
  bool out_open = out.r >= 0, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The whole group: what the child started ends with it.
        result.timed_out = true;
        kill(-child.pid, SIGKILL);
        kill(child.pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out.r, POLLIN, 0};
    if (err_open) fds[n++] = {err.r, POLLIN, 0};
    int rc = poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out.r;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.stdout_text : result.stderr_text).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // Both streams are closed: the child is ending, or closed them and runs
  // on, in which case its time-out still holds.
  while (!result.timed_out && deadline) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == child.pid) break;
    if (rc < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What a child that was stopped left running in its group goes with it.
  if (result.timed_out || g_children_ended.load() || stop_fired.load()) kill(-child.pid, SIGKILL);
  on_stop.reset();
  const int status = reap(child.pid, slot);
  // And so does what a child that ended left running.
  end_guarded_group(child.pid, child.guard, child.life);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    const bool killed = !result.timed_out && result.signal == SIGKILL;
    result.ended = killed && g_children_ended.load();
    result.stopped = killed && stop_fired.load();
    if (result.ended) result.end_reason = children_end_reason();
  }
  return result;
}

void end_children(std::string reason) {
  {
    // The first reason stands: marked under the lock, so that two first
    // calls at once cannot both write it.
    std::lock_guard lock(g_end_reason_mutex);
    if (!g_children_ended.load()) {
      g_end_reason = std::move(reason);
      g_children_ended.store(true);
    }
  }
  kill_every_child_group();
}

std::string children_end_reason() {
  std::lock_guard lock(g_end_reason_mutex);
  return g_children_ended.load() ? g_end_reason : std::string();
}

void end_children_on_termination_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (current.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = end_children_then_die;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

Result<SpawnedChild> spawn_detached(const ProcessSpec& spec,
                                    const std::optional<std::filesystem::path>& stderr_file) {
  int out_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int err_fd = stderr_file ? open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) {
    int e = errno;
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return fail(std::string("cannot open output for child: ") + std::strerror(e));
  }
  auto pid = spawn(spec, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
  TOLVANE_TRY(pid);
  return SpawnedChild{static_cast<long>(*pid)};
}

Status launch_independent(const ProcessSpec& spec) {
  ProcessSpec resolved = spec;
  if (!spec.program.has_parent_path()) {
    // posix_spawn would take a bare name relative to the working folder.
    auto found = find_program_on_path(path_bytes(spec.program));
    if (!found) return std::unexpected(spawn_error(spec, ENOENT));
    resolved.program = *found;
  }
  TOLVANE_ASSIGN_OR_RETURN(auto pid, spawn(resolved, -1, -1));
  try {
    std::thread([child = pid] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the ended child stays a zombie until this process
    // ends; the program itself runs either way.
  }
  return ok();
}

Result<PipedChild> PipedChild::start(const ProcessSpec& spec) {
  if (g_children_ended.load()) return std::unexpected(ended_error(spec));
  ProcessSpec resolved = spec;
  if (!spec.program.has_parent_path()) {
    auto found = find_program_on_path(path_bytes(spec.program));
    if (!found) return std::unexpected(spawn_error(spec, ENOENT));
    resolved.program = *found;
  }
  survive_broken_pipe();
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    p->r = fds[0];
    p->w = fds[1];
  }
  // Not tied to this thread: the handle may be waited for on another one.
  TOLVANE_ASSIGN_OR_RETURN(auto guarded, spawn_guarded(resolved, in.r, out.w, err.w, false));
  PipedChild child;
  child.pid_ = guarded.pid;
  child.guard_ = guarded.guard;
  child.life_ = guarded.life;
  child.slot_ = remember_child(guarded.pid);
  child.in_ = in.w;
  in.w = -1;
  child.out_ = out.r;
  out.r = -1;
  child.err_ = err.r;
  err.r = -1;
  return child;
}

void PipedChild::release() noexcept {
  close_stream(in_);
  close_stream(out_);
  close_stream(err_);
  in_ = out_ = err_ = kNoStream;
  if (pid_ > 0 && !reaped_) {
    (void)kill();
    (void)reap(static_cast<pid_t>(pid_), slot_);
  } else {
    forget_child(slot_);
  }
  if (pid_ > 0) end_guarded_group(static_cast<pid_t>(pid_), static_cast<pid_t>(guard_), life_);
  guard_ = 0;
  life_ = -1;
  slot_ = -1;
  pid_ = 0;
}

SysResult<std::optional<int>> PipedChild::wait_for(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return std::unexpected<int>(ECHILD);
  if (reaped_) return std::optional<int>(exit_code_);
  using clock = std::chrono::steady_clock;
  const auto deadline = limit ? std::optional(clock::now() + *limit) : std::nullopt;
  for (;;) {
    // Waited for without reaping first, so that the group is forgotten
    // while its id still cannot be anybody else's.
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (deadline ? WNOHANG : 0));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected<int>(errno);
    }
    if (info.si_pid == static_cast<pid_t>(pid_)) {
      const int status = reap(static_cast<pid_t>(pid_), std::exchange(slot_, -1));
      reaped_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // What it left running in its group ends with it.
      end_guarded_group(static_cast<pid_t>(pid_), static_cast<pid_t>(std::exchange(guard_, 0)),
                        std::exchange(life_, -1));
      return std::optional<int>(exit_code_);
    }
    if (deadline && clock::now() >= *deadline) return SysResult<std::optional<int>>(std::in_place, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SysResult<void> PipedChild::kill() {
  if (pid_ <= 0 || reaped_) return {};
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return std::unexpected<int>(errno);
  return {};
}

std::optional<int> try_wait(long pid) {
  int status = 0;
  pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto path = env("PATH");
  if (!path) return std::nullopt;
  size_t start = 0;
  while (start <= path->size()) {
    size_t colon = path->find(':', start);
    if (colon == std::string::npos) colon = path->size();
    std::string dir = path->substr(start, colon - start);
    start = colon + 1;
    // An empty or relative entry would mean the working folder: never searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace tolvane::platform
