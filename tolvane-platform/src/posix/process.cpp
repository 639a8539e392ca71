#include "tolvane_platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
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
               SpawnFailure{ECANCELED, g_end_reason});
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

// Starts a child that the system ends when this process dies (Linux:
// PR_SET_PDEATHSIG, which posix_spawn cannot ask for), in a process group of
// its own, with stdin from /dev/null and stdout and stderr on the given
// descriptors. Between fork and exec the child makes only async-signal-safe
// calls: this process has other threads.
Result<pid_t> spawn_tied(const ProcessSpec& spec, int out_fd, int err_fd) {
  Argv a;
  build_argv(spec, a);
  const std::string program = path_bytes(spec.program);
  const std::string cwd = spec.working_dir ? path_bytes(*spec.working_dir) : std::string();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(spawn_error(spec, errno));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(spawn_error(spec, e));
  }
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
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request: then nobody waits.
    if (::getppid() != parent) ::_exit(127);
#endif
    int failed = 0;
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) failed = errno;
    if (!failed && !cwd.empty() && ::chdir(cwd.c_str()) != 0) failed = errno;
    if (!failed) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), a.argv.data(), a.envp.data());
      failed = errno;
    }
    (void)!::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(null_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(spawn_error(spec, fork_error));
  }
  // Also from this side, so that a kill of the group never misses a child
  // that has not run far enough to set it itself.
  (void)::setpgid(pid, pid);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(spawn_error(spec, child_error));
  }
  return pid;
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

  auto pid = spawn_tied(spec, out.w, err.w);
  if (!pid) return std::unexpected(pid.error());
  const int slot = remember_child(*pid);
  close(out.w); out.w = -1;
  close(err.w); err.w = -1;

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
        kill(-*pid, SIGKILL);
        kill(*pid, SIGKILL);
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
    const int rc = waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == *pid) break;
    if (rc < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What a child that was stopped left running in its group goes with it.
  if (result.timed_out || g_children_ended.load()) kill(-*pid, SIGKILL);
  const int status = reap(*pid, slot);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.ended = !result.timed_out && result.signal == SIGKILL && g_children_ended.load();
  }
  return result;
}

void end_children(std::string reason) {
  {
    std::lock_guard lock(g_end_reason_mutex);
    if (!g_children_ended.load()) g_end_reason = std::move(reason);
  }
  g_children_ended.store(true);
  kill_every_child_group();
}

bool children_ended() noexcept { return g_children_ended.load(); }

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
  if (!pid) return std::unexpected(pid.error());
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
  auto pid = spawn(resolved, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  try {
    std::thread([child = *pid] {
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  if (resolved.working_dir) posix_spawn_file_actions_addchdir_np(&fa, resolved.working_dir->c_str());
  std::vector<std::string> args;
  args.push_back(path_bytes(resolved.program));
  for (const auto& a : resolved.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = build_env(resolved.extra_env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child gets the default SIGPIPE back, whatever this process caught.
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, resolved.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(spawn_error(resolved, rc));
  PipedChild child;
  child.pid_ = pid;
  child.slot_ = remember_child(pid);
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
      return std::optional<int>(exit_code_);
    }
    if (clock::now() >= *deadline) return std::optional<int>();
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
