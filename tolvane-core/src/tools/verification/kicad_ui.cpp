/*
 * Answers whether KiCad is running and reachable, and starts it on request. The check looks at the
 * process table and pings the IPC address on a separate thread, which hands its findings over
 * through a shared, mutex-guarded record, so the caller can give up at its deadline. The launch
 * finds the program, starts it detached with its error output in a private folder, leaves a second
 * thread to watch for its end, and may then poll the IPC address until it answers or time runs
 * out. Requests are read and checked by their own functions before either action.
 */
#include "tools/verification/kicad_ui.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/blocking_jobs.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::verification {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "tolvane::verification";

// Shared by the caller and the probe thread through a shared_ptr, so it lives until the later of
// the two lets go. The mutex guards the other fields, and they hold an answer once `done` is true.
struct HealthProbe {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> failure;
  bool process_detected = false;
  std::vector<platform::ProcessEntry> processes;
  std::string address;
  ipc::IpcPingOutcome ping;
};

// A KiCad seen in the process table that does not answer at this server's
// address is some other KiCad (its API off, or serving another socket): the
// answer says which one was seen, so `running` is not read as "reachable".
std::string unreachable_kicad_note(const std::vector<platform::ProcessEntry>& processes, const std::string& address) {
  std::string seen;
  // At most five processes are named and the rest are counted: seven give five names and " and 2
  // more".
  for (std::size_t i = 0; i < processes.size() && i < 5; ++i) {
    const auto& p = processes[i];
    seen += (i ? ", " : "") + (p.name.empty() ? p.executable : p.name) + " (process " + std::to_string(p.pid) + ")";
  }
  if (processes.size() > 5) seen += " and " + std::to_string(processes.size() - 5) + " more";
  const std::string where = address.empty() ? std::string("this server has no KiCad IPC address")
                                            : "none answers at this server's IPC address " + ipc::redact_endpoint(address);
  return "A KiCad process runs on this machine (" + seen + "), but " + where +
         ": it is not the KiCad this server talks to. Switch its API on (Preferences > Preferences > Plugins > Enable KiCad API) "
         "and restart it, or set ipc_address to the socket it serves.";
}

}  // namespace

// Strips surrounding quotes, then the folders with either kind of slash, then the case and a final
// .exe: "C:\KiCad\bin\PCBNEW.EXE" becomes pcbnew. The remaining name must match in full, so
// kicad-cli does not count as a running KiCad.
bool is_kicad_program_name(std::string_view name) {
  std::size_t first = name.find_first_not_of('"');
  if (first == std::string_view::npos) return false;
  std::size_t last = name.find_last_not_of('"');
  name = name.substr(first, last - first + 1);
  if (auto sep = name.find_last_of("\\/"); sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string lower = text::ascii_lower(name);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower == "kicad" || lower == "pcbnew" || lower == "eeschema";
}

// A lister that is unset or throws gives an empty list, so trouble with the process table does not
// stop the caller from trying the ping.
std::vector<platform::ProcessEntry> kicad_processes(const ProcessLister& lister) {
  std::vector<platform::ProcessEntry> processes, found;
  try {
    if (lister) processes = lister();
  } catch (...) {
    return {};
  }
  for (auto& p : processes)
    if (is_kicad_program_name(p.name) || is_kicad_program_name(p.executable)) found.push_back(std::move(p));
  return found;
}

KicadUiOptions default_kicad_ui_options() {
  KicadUiOptions options;
  options.stderr_dir = platform::temp_dir();
  return options;
}

Result<KicadUiCheckRequest> read_kicad_ui_check(const json& args) {
  KicadUiCheckRequest r;
  auto it = args.find("timeout_seconds");
  // Absent and null both keep the default of the request type.
  if (it == args.end() || it->is_null()) return r;
  // Whole numbers from 0 up get the range message when they miss 1 to 300, so 0 and 301 are told
  // the range. A negative number, a fraction or a text falls through to the message asking for an
  // integer.
  if (it->is_number_integer() && it->get<long long>() >= 0) {
    r.timeout_seconds = it->get<long long>();
    if (r.timeout_seconds >= 1 && r.timeout_seconds <= 300) return r;
    return std::unexpected(refuse(ToolError::invalid_argument("timeout_seconds", "must be between 1 and 300 seconds"),
                                  "Argument 'timeout_seconds' must be between 1 and 300 seconds"));
  }
  return std::unexpected(refuse(ToolError::invalid_argument("timeout_seconds", "must be an integer from 1 to 300"),
                                "Argument 'timeout_seconds' must be an integer from 1 to 300"));
}

ToolAnswer check_kicad_ui_with(const KicadUiCheckRequest& request, const ServerOptions& config,
                               const KicadUiOptions& options) {
  const long long seconds = request.timeout_seconds;
  const auto start = Clock::now();
  // Counted from before the thread starts, so the time to start it is part of the time-out.
  const auto deadline = start + std::chrono::seconds(seconds);

  // The probe runs on a thread of its own that is never stopped: after the
  // time-out it ends by itself (a ping at its own time-out) and its answer is
  // dropped.
  auto probe = std::make_shared<HealthProbe>();
  try {
    // Everything is captured by value, since the thread can outlive this call and with it the
    // options and config passed by reference.
    std::thread([probe, lister = options.list_processes, address = config.ipc_address] {
      std::vector<platform::ProcessEntry> processes;
      std::string used;
      ipc::IpcPingOutcome ping;
      std::optional<std::string> failure;
      // An exception leaving a thread function would end the whole process, so each one is turned
      // into a failure text for the caller.
      try {
        processes = kicad_processes(lister);
        ipc::IpcClient client = ipc::client_from_env(address);
        used = client.socket_address();
        ping = ipc::ping(client);
      } catch (const std::exception& e) {
        failure = std::string("Thread error: ") + e.what();
      } catch (...) {
        failure = "Thread error: the health probe ended by an unknown exception";
      }
      // The slow work was done on local variables and the lock is taken just to hand them over. If
      // it were held during the ping, the caller could not return from its timed wait at the
      // deadline.
      std::lock_guard lock(probe->mutex);
      probe->process_detected = !processes.empty();
      probe->processes = std::move(processes);
      probe->address = std::move(used);
      probe->ping = std::move(ping);
      probe->failure = std::move(failure);
      probe->done = true;
      probe->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("Thread error: ") + e.what());
  }

  std::unique_lock lock(probe->mutex);
  // The predicate covers a probe that finished before the wait began as well as spurious wake-ups.
  // The result is its final value, so an answer that is there by the deadline still counts.
  const bool finished = probe->done_cv.wait_until(lock, deadline, [&] { return probe->done; });
  if (finished && probe->failure) return fail(*probe->failure);
  const long long elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Null here means not known, as opposed to false: the probe has not reported yet, so nothing can
  // be said about the process or the reason.
  if (!finished) {
    return json_text_result(json{{"running", nullptr},
                                 {"process_detected", nullptr},
                                 {"ipc_responsive", false},
                                 {"ipc_failure", nullptr},
                                 {"timed_out", true},
                                 {"timeout_seconds", seconds},
                                 {"elapsed_ms", elapsed_ms},
                                 {"note", "KiCad health check exceeded the requested timeout"}});
  }
  // An answer to the ping is proof enough that KiCad runs, so `running` is true even when the
  // process table showed none. `process_detected` keeps the two findings apart.
  const bool responsive = probe->ping.kind == ipc::IpcPingOutcome::Kind::reachable;
  json verdict{{"running", responsive || probe->process_detected},
               {"process_detected", probe->process_detected},
               {"ipc_responsive", responsive},
               {"ipc_failure", json(ipc::ipc_failure_kind(probe->ping))},
               {"timed_out", false},
               {"timeout_seconds", seconds},
               {"elapsed_ms", elapsed_ms}};
  if (probe->process_detected && !responsive) verdict["note"] = unreachable_kicad_note(probe->processes, probe->address);
  return json_text_result(std::move(verdict));
}

namespace {

// Reaps the started KiCad when it ends and removes its error folder then,
// unless KiCad wrote something there worth reading.
void follow_started_kicad(long pid, fs::path folder, fs::path stderr_file) {
  try {
    // The paths are moved into the thread because the launch returns while KiCad is still running.
    // Polling once a second means the clean-up can lag the end of KiCad by about that long.
    std::thread([pid, folder = std::move(folder), stderr_file = std::move(stderr_file)] {
      while (!platform::try_wait(pid)) std::this_thread::sleep_for(std::chrono::seconds(1));
      // If the size cannot be read the folder is kept, just as when the file has content.
      if (auto size = platform::file_size(stderr_file); size && *size == 0) {
        std::error_code ec;
        platform::remove_tree(folder, ec);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the ended child lingers until this process ends.
  }
}

// Prefers the system's own text when the error carries a SpawnFailure, and otherwise uses the
// general description.
std::string launch_failure(const std::string& program, const Error& error) {
  const auto* os = error.find<platform::SpawnFailure>();
  return "Failed to launch KiCAD (" + program + "): " + (os ? os->text : error.describe());
}

}  // namespace

// More lenient than the check: a time-out that is negative, a fraction or not a number is ignored
// and the default stays, and there is no upper limit here. The launch has to cope with very large
// values itself.
Result<KicadUiLaunchRequest> read_kicad_ui_launch(const json& args) {
  KicadUiLaunchRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.wait_ready, flag_arg(args, "wait_ready", true, FlagRefusal::UseFallback));
  if (auto it = args.find("timeout_seconds");
      it != args.end() && it->is_number_integer() && it->get<long long>() >= 0)
    r.timeout_seconds = it->get<long long>();
  TOLVANE_ASSIGN_OR_RETURN(r.project, optional_text_arg(args, "project"));
  // KiCad would take it as one of its own options.
  if (r.project && r.project->starts_with("-"))
    return std::unexpected(
        refuse_argument("project", "must be a project file path, not text beginning with '-'"));
  return r;
}

ToolAnswer launch_kicad_ui_with(const KicadUiLaunchRequest& request, const ServerOptions& config,
                                const KicadUiOptions& options) {
  const bool wait_ready = request.wait_ready;
  const long long timeout_seconds = request.timeout_seconds;
  const std::optional<std::string>& project = request.project;

  platform::ProcessSpec spec;
  std::string program;
  // The located program comes first and the search path is the fallback. `program` is the name
  // shown in messages, while spec.program is what gets started.
  if (auto found = locate_kicad_exe(config.kicad_binary, config.kicad_cli)) {
    spec.program = *found;
    program = platform::display_path(*found);
  } else {
    // Only the program search may find it; the working folder (often a
    // user's project) never supplies a program.
    program = platform::program_file_name("kicad");
    auto on_path = platform::find_program_on_path(program);
    if (!on_path) return error_text_result("Failed to launch KiCAD (" + program + "): " + platform::os_error_text(ENOENT));
    spec.program = *on_path;
  }
  // Passed as one separate argument, so spaces in the path need no quoting here.
  if (project) spec.args.push_back(*project);

  // KiCad's output never reaches the server's streams, which may carry the
  // MCP messages; its error output goes to a private file.
  auto dir = cli::create_unique_dir(options.stderr_dir, "tolvane-kicad-");
  if (!dir) return error_text_result("Failed to launch KiCAD (" + program + "): " + dir.error().describe());
  // From here on this code must remove the folder itself: the failed start below does so at once,
  // and after a good start follow_started_kicad does it when KiCad ends.
  const fs::path folder = dir->release();
  const fs::path stderr_file = folder / "stderr.log";
  auto child = platform::spawn_detached(spec, stderr_file);
  if (!child) {
    std::error_code ec;
    platform::remove_tree(folder, ec);
    return error_text_result(launch_failure(program, child.error()));
  }
  log::info(kLogTarget, "Launched KiCad (" + program + "), pid " + std::to_string(child->pid) + ", error output in " +
                            platform::display_path(stderr_file));
  // Comes before the wait_ready test, so the child is also reaped when the caller does not wait.
  follow_started_kicad(child->pid, folder, stderr_file);

  // Null because the address was not probed, which differs from the false given after a time-out.
  if (!wait_ready) return json_text_result(json{{"ipc_ready", nullptr}, {"launched", true}});

  // A deadline past the clock's range waits as long as the clock can count.
  const auto now = Clock::now();
  // Adding a huge number of seconds to now would overflow the clock's count. The room left is
  // rounded down to whole seconds, so any smaller time-out can be added without passing the
  // maximum.
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  const auto deadline = timeout_seconds >= max_seconds ? Clock::time_point::max()
                                                       : now + std::chrono::seconds(timeout_seconds);
  // Sleeps, probes, then looks at the deadline, so even a time-out of 0 gets one probe. The answer
  // can therefore come later than the deadline, by up to one interval and the length of a probe.
  for (;;) {
    std::this_thread::sleep_for(options.probe_interval);
    if (probe_ipc_reachable_job(config.ipc_address))
      return json_text_result(json{{"ipc_ready", true}, {"launched", true}});
    if (Clock::now() >= deadline) break;
  }
  // Running out of time is not reported as a failed launch: KiCad was started and is left running,
  // and a later check can find it ready.
  return json_text_result(json{{"ipc_ready", false},
                               {"launched", true},
                               {"note", "KiCAD launched but IPC not yet responsive within timeout"}});
}

// Supplies the default options; tests or other callers can use the _with form to pass their own
// process lister and folder.
ToolAnswer check_kicad_ui(const KicadUiCheckRequest& request, const ServerContext& context) {
  return check_kicad_ui_with(request, context.options, default_kicad_ui_options());
}

ToolAnswer launch_kicad_ui(const KicadUiLaunchRequest& request, const ServerContext& context) {
  return launch_kicad_ui_with(request, context.options, default_kicad_ui_options());
}

}  // namespace tolvane::core::verification
