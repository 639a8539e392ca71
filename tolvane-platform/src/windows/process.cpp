#include "tolvane_platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "windows/win32.hpp"

namespace tolvane::platform {
namespace {

using win32::Handle;
using win32::wide;

// A child's process and the job that holds it and everything it starts, so
// that a time-out or a release stops the whole tree (POSIX kills the
// process group).
struct ChildHandles {
  Handle process;
  Handle job;
  // Waited for here (run_process, PipedChild): its job ends with this
  // process's last handle of it, and `end_children` ends it.
  bool tied = false;
};

std::atomic<bool> g_children_ended{false};
std::mutex g_end_reason_mutex;
std::string g_end_reason;

// The children started here, by process id, until they have been waited for.
std::mutex g_children_mutex;
std::unordered_map<long, std::shared_ptr<ChildHandles>> g_children;

void remember(long pid, std::shared_ptr<ChildHandles> child) {
  std::lock_guard lock(g_children_mutex);
  g_children[pid] = std::move(child);
}

std::shared_ptr<ChildHandles> child_of(long pid) {
  std::lock_guard lock(g_children_mutex);
  auto it = g_children.find(pid);
  return it == g_children.end() ? nullptr : it->second;
}

void forget(long pid) {
  std::lock_guard lock(g_children_mutex);
  g_children.erase(pid);
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes (or is empty), with the backslashes
// before a quote doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_argument(line, program.native());
  for (const auto& a : args) append_argument(line, wide(a));
  return line;
}

// This process's environment with the extra variables set; names compare
// without regard to letter case, as Windows does, and the block is sorted
// as CreateProcess expects.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> entries;
  auto lower = [](std::wstring s) {
    CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::vector<std::wstring> extra_names;
  for (const auto& [k, v] : extra) extra_names.push_back(lower(wide(k)));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring kv(e);
      // Entries such as "=C:=C:\work" (the drives' working folders) start
      // with "=": their name goes on to the next "=".
      const auto eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos &&
          std::find(extra_names.begin(), extra_names.end(), lower(kv.substr(0, eq))) != extra_names.end())
        continue;
      entries.push_back(std::move(kv));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) entries.push_back(wide(k) + L"=" + wide(v));
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return lower(a.substr(0, a.find(L'=', 1))) < lower(b.substr(0, b.find(L'=', 1)));
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

Error spawn_error(const ProcessSpec& spec, int err) {
  return Error("failed to start " + display_path(spec.program) + ": " + error_text(err),
               SpawnFailure{err, os_error_text(err)});
}

Handle null_device(bool for_writing) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_EXISTING, 0, nullptr));
}

struct PipeEnds {
  Handle read, write;
};

SysResult<PipeEnds> make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  // Neither end is inheritable; the child's end is made so only while the
  // child is created.
  if (!CreatePipe(&r, &w, nullptr, 0)) return std::unexpected<int>(win32::last_errno());
  return PipeEnds{Handle(r), Handle(w)};
}

// Handles are made inheritable only inside this lock and only for the
// child being created, so that two children started at once never inherit
// each other's pipe ends (a pipe whose write end a sibling holds never ends).
std::mutex g_spawn_mutex;

struct StdHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
};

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

// A child that is to end with this process and cannot be made to is not
// run: nothing else would end it.
Error untied_error(const ProcessSpec& spec, DWORD error) {
  const int err = win32::errno_of(error);
  return Error("failed to start " + display_path(spec.program) +
                   ": it could not be put in a job that ends with this process: " + error_text(err),
               SpawnFailure{err, os_error_text(err)});
}

// A job that the system ends, with every process in it, when its last handle
// is closed: when this process ends, however it ends, so do its children.
bool kill_on_last_handle(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) != 0;
}

// Creates the child suspended, puts it in a job of its own, then lets it
// run. `std` null: the child keeps this process's streams and gets no job.
// `tied`: the job ends with this process.
Result<std::shared_ptr<ChildHandles>> create_child(const ProcessSpec& spec, const StdHandles* std_handles,
                                                   DWORD creation_flags, long& pid_out, bool tied = false) {
  std::wstring line = command_line(spec.program, spec.args);
  std::wstring env = environment_block(spec.extra_env);
  std::wstring cwd = spec.working_dir ? spec.working_dir->native() : std::wstring();
  const std::wstring program = spec.program.native();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto child = std::make_shared<ChildHandles>();
  DWORD flags = creation_flags | CREATE_UNICODE_ENVIRONMENT;
  BOOL created = FALSE;
  DWORD error = 0;
  if (std_handles) {
    child->job.reset(CreateJobObjectW(nullptr, nullptr));
    child->tied = tied;
    if (tied && (!child->job || !kill_on_last_handle(child->job.get()))) return std::unexpected(untied_error(spec, GetLastError()));
    flags |= CREATE_SUSPENDED;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles->in;
    si.StartupInfo.hStdOutput = std_handles->out;
    si.StartupInfo.hStdError = std_handles->err;
    // The child inherits its three streams and nothing else: without a list,
    // every handle of this process that is inheritable (a socket, which is
    // so from its making; a file a library opened) would stay open in it
    // for as long as it runs, and an HTTP connection would never end for
    // its client. Each handle is listed once, as the list must be.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {std_handles->in, std_handles->out, std_handles->err})
      if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_bytes(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
      return std::unexpected(spawn_error(spec, win32::last_errno()));
    struct ListEnd {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~ListEnd() { DeleteProcThreadAttributeList(list); }
    } list_end{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
      return std::unexpected(spawn_error(spec, win32::last_errno()));
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    std::lock_guard lock(g_spawn_mutex);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    error = GetLastError();
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  } else {
    created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    error = GetLastError();
  }
  if (!created) return std::unexpected(spawn_error(spec, win32::errno_of(error)));
  child->process.reset(pi.hProcess);
  Handle thread(pi.hThread);
  if (std_handles) {
    // Still suspended: whatever it starts is started in the job.
    if (child->job && !AssignProcessToJobObject(child->job.get(), pi.hProcess) && tied) {
      const DWORD assign_error = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      return std::unexpected(untied_error(spec, assign_error));
    }
    ResumeThread(pi.hThread);
  }
  pid_out = static_cast<long>(pi.dwProcessId);
  return child;
}

void stop(ChildHandles& child) {
  if (child.job) TerminateJobObject(child.job.get(), 1);
  if (child.process) TerminateProcess(child.process.get(), 1);
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// A child for a pipe's reader: reads to the end on its own thread.
std::thread drain(HANDLE pipe, std::string& into) {
  return std::thread([pipe, &into] {
    char buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
      into.append(buf, got);
    }
  });
}

std::optional<std::filesystem::path> resolve_program(const ProcessSpec& spec) {
  if (spec.program.has_parent_path()) return spec.program;
  return find_program_on_path(path_bytes(spec.program));
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  if (g_children_ended.load()) return std::unexpected(ended_error(spec));
  if (spec.stop.stop_requested()) return std::unexpected(stopped_error(spec));
  auto out = make_pipe();
  if (!out) return fail("pipe: " + os_error_text(out.error()));
  auto err = make_pipe();
  if (!err) return fail("pipe: " + os_error_text(err.error()));
  Handle in = null_device(false);
  Handle out_null;
  if (spec.discard_stdout) {
    out_null = null_device(true);
    out->read.reset();
    out->write.reset();
  }
  StdHandles handles{in.get(), spec.discard_stdout ? out_null.get() : out->write.get(), err->write.get()};
  long pid = 0;
  // A program started with its output captured never needs a console
  // window of its own.
  TOLVANE_ASSIGN_OR_RETURN(auto child, create_child(spec, &handles, CREATE_NO_WINDOW, pid, true));
  remember(pid, child);
  // end_children may have run between the start and now.
  if (g_children_ended.load()) stop(*child);
  out->write.reset();
  err->write.reset();
  out_null.reset();

  // A stop from another thread ends the job at once.
  std::atomic<bool> stop_fired{false};
  auto end_job = [&stop_fired, handles = child] {
    stop_fired.store(true);
    stop(*handles);
  };
  std::optional<std::stop_callback<decltype(end_job)>> on_stop;
  if (spec.stop.stop_possible()) on_stop.emplace(spec.stop, end_job);

  ProcessOutput result;
  std::thread out_reader, err_reader;
  if (out->read) out_reader = drain(out->read.get(), result.stdout_text);
  err_reader = drain(err->read.get(), result.stderr_text);
  DWORD wait = spec.timeout ? static_cast<DWORD>(std::max<long long>(0, spec.timeout->count())) : INFINITE;
  if (WaitForSingleObject(child->process.get(), wait) == WAIT_TIMEOUT) {
    result.timed_out = true;
    stop(*child);
    WaitForSingleObject(child->process.get(), INFINITE);
  }
  // The job ends whatever the child left running, so the pipes reach their end.
  if (child->job) TerminateJobObject(child->job.get(), 1);
  if (out_reader.joinable()) out_reader.join();
  err_reader.join();
  on_stop.reset();
  result.exit_code = result.timed_out ? -1 : exit_code_of(child->process.get());
  result.ended = !result.timed_out && g_children_ended.load();
  result.stopped = !result.timed_out && stop_fired.load();
  if (result.ended) result.end_reason = children_end_reason();
  forget(pid);
  return result;
}

Result<SpawnedChild> spawn_detached(const ProcessSpec& spec,
                                    const std::optional<std::filesystem::path>& stderr_file) {
  Handle in = null_device(false);
  Handle out = null_device(true);
  Handle err;
  if (stderr_file) {
    err.reset(CreateFileW(win32::api_path(*stderr_file).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  } else {
    err = null_device(true);
  }
  if (!in || !out || !err) return fail("cannot open output for child: " + os_error_text(win32::last_errno()));
  StdHandles handles{in.get(), out.get(), err.get()};
  long pid = 0;
  TOLVANE_ASSIGN_OR_RETURN(auto child, create_child(spec, &handles, CREATE_NO_WINDOW, pid));
  remember(pid, child);
  return SpawnedChild{pid};
}

Status launch_independent(const ProcessSpec& spec) {
  auto program = resolve_program(spec);
  if (!program) return std::unexpected(spawn_error(spec, ENOENT));
  ProcessSpec resolved = spec;
  resolved.program = *program;
  long pid = 0;
  // No creation flags: a program the user sees (KiCad) starts as it would
  // from the desktop; nothing waits for it and nothing stops it.
  TOLVANE_TRY(create_child(resolved, nullptr, 0, pid));
  return ok();
}

Result<PipedChild> PipedChild::start(const ProcessSpec& spec) {
  if (g_children_ended.load()) return std::unexpected(ended_error(spec));
  auto program = resolve_program(spec);
  if (!program) return std::unexpected(spawn_error(spec, ENOENT));
  ProcessSpec resolved = spec;
  resolved.program = *program;
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) return fail("pipe: " + os_error_text(win32::last_errno()));
  StdHandles handles{in->read.get(), out->write.get(), err->write.get()};
  long pid = 0;
  TOLVANE_ASSIGN_OR_RETURN(auto child, create_child(resolved, &handles, CREATE_NO_WINDOW, pid, true));
  remember(pid, child);
  if (g_children_ended.load()) stop(*child);
  PipedChild piped;
  piped.pid_ = pid;
  piped.in_ = reinterpret_cast<StreamHandle>(in->write.release());
  piped.out_ = reinterpret_cast<StreamHandle>(out->read.release());
  piped.err_ = reinterpret_cast<StreamHandle>(err->read.release());
  return piped;
}

void PipedChild::release() noexcept {
  close_stream(in_);
  close_stream(out_);
  close_stream(err_);
  in_ = out_ = err_ = kNoStream;
  if (pid_ > 0) {
    if (auto child = child_of(pid_)) {
      if (!reaped_) {
        stop(*child);
        WaitForSingleObject(child->process.get(), INFINITE);
      }
    }
    forget(pid_);
  }
  pid_ = 0;
}

SysResult<std::optional<int>> PipedChild::wait_for(std::optional<std::chrono::milliseconds> limit) {
  if (pid_ <= 0) return std::unexpected<int>(ECHILD);
  if (reaped_) return std::optional<int>(exit_code_);
  auto child = child_of(pid_);
  if (!child) return std::unexpected<int>(ECHILD);
  DWORD wait = limit ? static_cast<DWORD>(std::max<long long>(0, limit->count())) : INFINITE;
  DWORD rc = WaitForSingleObject(child->process.get(), wait);
  if (rc == WAIT_TIMEOUT) return std::optional<int>();
  if (rc != WAIT_OBJECT_0) return std::unexpected<int>(win32::last_errno());
  // What it left running in its job ends with it.
  if (child->job) TerminateJobObject(child->job.get(), 1);
  reaped_ = true;
  exit_code_ = exit_code_of(child->process.get());
  return std::optional<int>(exit_code_);
}

SysResult<void> PipedChild::kill() {
  if (pid_ <= 0 || reaped_) return {};
  auto child = child_of(pid_);
  if (!child) return {};
  stop(*child);
  return {};
}

std::optional<int> try_wait(long pid) {
  auto child = child_of(pid);
  Handle opened;
  HANDLE process = nullptr;
  if (child) {
    process = child->process.get();
  } else {
    opened.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!opened) return -1;
    process = opened.get();
  }
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return std::nullopt;
  int code = exit_code_of(process);
  if (child) forget(pid);
  return code;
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
  std::vector<std::shared_ptr<ChildHandles>> tied;
  {
    std::lock_guard lock(g_children_mutex);
    for (const auto& [pid, child] : g_children)
      if (child->tied) tied.push_back(child);
  }
  for (const auto& child : tied) stop(*child);
}

std::string children_end_reason() {
  std::lock_guard lock(g_end_reason_mutex);
  return g_children_ended.load() ? g_end_reason : std::string();
}

// The job objects end the children whatever ends this process.
void end_children_on_termination_signals() {}

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> extensions{""};
  const std::string pathext = env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (std::size_t at = 0; at <= pathext.size();) {
    std::size_t semi = pathext.find(';', at);
    if (semi == std::string::npos) semi = pathext.size();
    if (semi > at) extensions.push_back(pathext.substr(at, semi - at));
    at = semi + 1;
  }
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t semi = path->find(';', start);
    if (semi == std::string::npos) semi = path->size();
    std::string dir = path->substr(start, semi - start);
    start = semi + 1;
    // A folder may be written in quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // An empty or relative entry would mean the working folder: never searched.
    std::filesystem::path folder = utf8_path(dir);
    if (dir.empty() || !folder.is_absolute()) continue;
    // The name as written, then with each extension PATHEXT lists, as cmd.exe.
    for (const std::string& ext : extensions) {
      std::filesystem::path candidate = folder / utf8_path(name + ext);
      DWORD attributes = GetFileAttributesW(win32::api_path(candidate).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::platform
