// Child processes. A child never shares the server's standard input or output
// (they carry the MCP stream): its stdin is the null device and its stdout and
// stderr are captured. Nor does any child inherit another descriptor or handle
// of this process, whatever made it (an HTTP connection, a lock file, a pipe
// to another child): only its own three streams.
//
// The children that this process waits for (`run_process`, `PipedChild`)
// never outlive it, nor does anything they start: each runs in a process
// group of its own (a job object on Windows, which the system ends with its
// last handle, however this process ends), a time-out or a stop ends that
// whole group, what a child left running in it ends when the child ends, and
// `end_children` ends every one still running, as the server does when its
// client goes away or it is told to stop. On POSIX a small guard waits in
// each group for this process to die, and then ends the group, even when this
// process was killed by SIGKILL. Programs that are meant to stay
// (`spawn_detached`, `launch_independent`: KiCad, the viewer) are none of
// these.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/stream.hpp"

namespace tolvane::platform {

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::map<std::string, std::string> extra_env;
  std::optional<std::chrono::milliseconds> timeout;
  // Standard output goes to the null device instead of being captured.
  bool discard_stdout = false;
  // Ends the child of `run_process` early, with everything it started, when
  // a stop is requested from any thread (the request that started it has
  // gone); a child whose stop was requested before it began is not started.
  // One stop source may serve every child a request starts.
  std::stop_token stop;
};

// The payload of the error of a program that could not be started: the
// operating system's error number and its text ("No such file or directory
// (os error 2)").
struct SpawnFailure {
  int os_error = 0;
  std::string text;
  // Not started on purpose rather than failed: `end_children` had been
  // called, or the ProcessSpec's `stop` requested. `text` is then why: the reason
  // given to `end_children` ("the client closed the server's standard
  // input"), or "it was stopped before it began".
  bool refused = false;
};

struct ProcessOutput {
  int exit_code = -1;        // exit status, or -1 when killed by a signal
  int signal = 0;            // the signal that ended it, 0 when none
  bool timed_out = false;    // the child was killed after the time-out
  bool ended = false;        // the child was killed by `end_children`
  bool stopped = false;      // the child was killed by a stop of its spec
  // When `ended`: the reason `end_children` was given.
  std::string end_reason;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a program to its end (or its time-out or stop, after which it and
// everything it started are killed) and captures both output streams. Fails
// only when the program cannot be started (also, with a `SpawnFailure` that
// is `refused`, once `end_children` was called or the stop requested).
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Ends every child of `run_process` and `PipedChild` that still runs, with
// what it started, and refuses to start any more: the server calls it when
// its client has gone away or it is told to stop, so that no child runs on
// without it. `reason` is what a refused start then says. Safe from any
// thread; returns at once (the children's waiters see them end).
void end_children(std::string reason);
// The reason `end_children` was given; empty until it is called.
std::string children_end_reason();

// Makes the termination signals (SIGTERM, SIGINT, SIGHUP) end the children
// first, then the process as the signal would have (POSIX; nothing on
// Windows, where the job objects end them).
void end_children_on_termination_signals();

// A child that keeps running on its own; stdin is the null device, stdout is
// discarded and stderr is captured into a file the caller names.
struct SpawnedChild {
  long pid = 0;
};
Result<SpawnedChild> spawn_detached(const ProcessSpec& spec,
                                    const std::optional<std::filesystem::path>& stderr_file);

// Starts a program that runs on independently of this process: in a session
// of its own, with this process's standard streams, and never left behind as
// a zombie (a thread of this process reaps it when it ends). A bare program
// name is looked up with `find_program_on_path`. Fails (with a `SpawnFailure`)
// only when the program cannot be started.
Status launch_independent(const ProcessSpec& spec);

// A child whose standard input, output and error are pipes to this process,
// for programs that speak a protocol over their standard streams. A bare
// program name is looked up with `find_program_on_path` (never in the working
// folder). The child gets a process group of its own; releasing the handle
// before the child has been waited for kills that group, so no child outlives
// its owner by accident, and `end_children` ends it too; `kill` ends it early.
// What it left running in its group ends once it has been waited for. A peer
// that closes its end makes writes fail instead of ending this process.
class PipedChild {
 public:
  // Fails (with a `SpawnFailure`) when the program cannot be started.
  static Result<PipedChild> start(const ProcessSpec& spec);

  PipedChild() = default;
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  long pid() const noexcept { return pid_; }
  // Each pipe end can be taken once; later calls give `kNoStream`. The taker
  // closes it with `close_stream`.
  StreamHandle take_stdin() noexcept;
  StreamHandle take_stdout() noexcept;
  StreamHandle take_stderr() noexcept;

  // Waits at most `limit` (none: without a limit) for the child to end; its
  // exit code (-1 when a signal ended it) once it has, none while it still
  // runs. After the child has ended, every later call gives the same code.
  SysResult<std::optional<int>> wait_for(std::optional<std::chrono::milliseconds> limit);
  // Kills the child and its process group; no effect once it has been waited for.
  SysResult<void> kill();

 private:
  long pid_ = 0;
  bool reaped_ = false;
  int exit_code_ = -1;
  // Where the child is remembered for `end_children` (POSIX).
  int slot_ = -1;
  // The guard of its group and the pipe end whose closing it waits for (POSIX).
  long guard_ = 0;
  int life_ = -1;
  StreamHandle in_ = kNoStream, out_ = kNoStream, err_ = kNoStream;
  void release() noexcept;
};

// Whether a previously spawned child is still running; when it has ended, its
// exit code is returned.
std::optional<int> try_wait(long pid);

// A time limit as the messages about it write it: whole seconds as "600s",
// else seconds with up to three decimals ("0.25s").
std::string format_time_limit(std::chrono::milliseconds limit);

// Searches the folders of PATH for a bare program name; never the working folder.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name);

}  // namespace tolvane::platform
