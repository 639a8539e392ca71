// What only Windows has: paths in UTF-16 built from UTF-8 text, replacing a
// file that another handle holds open, byte-range locks between two handles,
// the named-pipe namespace, and the registry (written here with Wine's or
// Windows' own reg.exe).
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <cwctype>
#include <string>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/registry.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string windows_read(const fs::path& path) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return "<" + platform::os_error_text(fd.error()) + ">";
  std::string out;
  char buf[256];
  while (auto n = files.read(*fd, buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)files.close(*fd);
  return out;
}

void windows_write(const fs::path& path, const std::string& text) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::create_or_truncate);
  ASSERT_TRUE(fd) << platform::os_error_text(fd.error());
  ASSERT_TRUE(files.write(*fd, text.data(), text.size()));
  ASSERT_TRUE(files.close(*fd));
}

}  // namespace

TEST(WindowsPaths, Utf8TextNamesTheFileItSpells) {
  test::TempDir dir;
  const std::string name = "R\xC3\xA9sum\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x94\x8C.kicad_sch";  // "Résumé ☃ 🔌"
  const fs::path path = dir.path() / platform::utf8_path(name);
  EXPECT_EQ(path.filename().wstring(), L"R\u00e9sum\u00e9 \u2603 \U0001F50C.kicad_sch");
  windows_write(path, "(kicad_sch)");
  auto listed = platform::file_system().list_directory(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), name);
  EXPECT_EQ(platform::path_bytes(path.filename()), name);
  EXPECT_EQ(windows_read(dir.path() / platform::utf8_path(listed->front())), "(kicad_sch)");
  // The canonical form is the final path name in the form users write (a
  // drive letter, not the extended-length \\?\ prefix), whatever case the
  // name was given in.
  std::wstring upper = path.native();
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  auto canonical = platform::file_system().canonical(fs::path(upper));
  ASSERT_TRUE(canonical);
  EXPECT_FALSE(canonical->native().starts_with(LR"(\\?\)")) << platform::path_bytes(*canonical);
  EXPECT_TRUE(canonical->is_absolute()) << platform::path_bytes(*canonical);
  EXPECT_EQ(platform::path_bytes(canonical->filename()), name);
  // Invalid UTF-8 becomes U+FFFD, never an exception.
  EXPECT_EQ(platform::utf8_path("a\xFF" "b").wstring(), L"a\uFFFDb");
}

TEST(WindowsPaths, AMessageNamesANonAsciiPathInUtf8) {
  // "日本 ő 🔌": characters the system's code page lacks, one above U+FFFF.
  test::TempDir dir;
  const std::string name = "\xE6\x97\xA5\xE6\x9C\xAC \xC5\x91 \xF0\x9F\x94\x8C.exe";
  platform::ProcessSpec spec;
  spec.program = dir.path() / platform::utf8_path(name);
  auto started = platform::run_process(spec);
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().message().starts_with("failed to start " + platform::path_bytes(dir.path()) + "\\" + name + ": "))
      << started.error().message();
  EXPECT_EQ(platform::display_path(spec.program), platform::path_bytes(dir.path()) + "\\" + name);
}

TEST(WindowsPaths, AMessageWritesEverySeparatorAsWindowsDoes) {
  // A library table's "${KIPRJMOD}/libs/..." joined onto the project's
  // folder: the path keeps its text, a message shows it in Windows' form.
  const fs::path joined = fs::path(L"C:\\proj") / platform::utf8_path("libs/Resistor_SMD.pretty") / "R_0402.kicad_mod";
  EXPECT_EQ(platform::path_bytes(joined), "C:\\proj\\libs/Resistor_SMD.pretty\\R_0402.kicad_mod");
  EXPECT_EQ(platform::display_path(joined), "C:\\proj\\libs\\Resistor_SMD.pretty\\R_0402.kicad_mod");
  // A caller's forward slashes, a share and a name outside the code page.
  EXPECT_EQ(platform::display_path(platform::utf8_path("//server/share/\xE6\x97\xA5/a.kicad_sch")),
            "\\\\server\\share\\\xE6\x97\xA5\\a.kicad_sch");
  EXPECT_EQ(platform::display_path(platform::utf8_path("proj/a.kicad_sch")), "proj\\a.kicad_sch");
}

TEST(WindowsFiles, ReadingAFolderSaysItIsAFolder) {
  // A folder opens for reading, as with open(2); reading it is EISDIR there
  // too (Windows' own code for it was shown as "Input/output error").
  test::TempDir dir;
  auto& files = platform::file_system();
  auto folder = files.open(dir.path(), platform::OpenMode::read);
  ASSERT_TRUE(folder) << platform::os_error_text(folder.error());
  char buffer[16];
  auto read = files.read(*folder, buffer, sizeof buffer);
  (void)files.close(*folder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), EISDIR);
  EXPECT_EQ(platform::os_error_text(read.error()), "Is a directory (os error 21)");
}

TEST(WindowsFiles, TheModifiedTimeShowsAWriteWithinTheSameSecond) {
  // The C library's stat counts whole seconds; the file system keeps 100 ns.
  test::TempDir dir;
  auto& files = platform::file_system();
  const fs::path file = dir / "out.net";
  windows_write(file, "first");
  auto before = files.path_info(file);
  ASSERT_TRUE(before);
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 1 ms after the first time, in the same second or not.
  ULARGE_INTEGER t;
  FILETIME later;
  t.QuadPart = (static_cast<ULONGLONG>(before->modified_unix_nanoseconds / 100) + 116444736000000000ULL) + 10000;
  later.dwLowDateTime = t.LowPart;
  later.dwHighDateTime = t.HighPart;
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
  CloseHandle(h);
  auto after = files.path_info(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->modified_unix_nanoseconds - before->modified_unix_nanoseconds, 1'000'000);
  EXPECT_EQ(after->modified_unix_seconds, after->modified_unix_nanoseconds / 1'000'000'000);
}

TEST(WindowsFiles, ReplacingAFileThatAnotherHandleHoldsOpen) {
  test::TempDir dir;
  auto& files = platform::file_system();
  const fs::path target = dir / "board.kicad_pcb";
  const fs::path scratch = dir / "board.kicad_pcb.1.0.kicad_tmp";
  windows_write(target, "old");
  windows_write(scratch, "new");
  // A reader of this program's own, which lets go a little later: Windows 10
  // replaces the name at once while the reader keeps the old file (POSIX
  // semantics); Wine replaces no open file, and the rename waits for the
  // reader. Either way the replacement is atomic and succeeds.
  auto reader = files.open(target, platform::OpenMode::read);
  ASSERT_TRUE(reader);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)files.close(*reader);
  });
  auto renamed = files.rename(scratch, target);
  closer.join();
  ASSERT_TRUE(renamed) << platform::os_error_text(renamed.error());
  EXPECT_EQ(windows_read(target), "new");
  EXPECT_FALSE(fs::exists(scratch));

  // Another program's handle that does not share delete keeps the file
  // from being replaced: EBUSY once the rename has waited, and the target
  // keeps its old bytes.
  windows_write(scratch, "newest");
  HANDLE other = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  auto refused_while_held = files.rename(scratch, target);
  CloseHandle(other);
  ASSERT_FALSE(refused_while_held);
  EXPECT_EQ(refused_while_held.error(), EBUSY) << platform::os_error_text(refused_while_held.error());
  EXPECT_EQ(windows_read(target), "new");
  EXPECT_TRUE(fs::exists(scratch));
  ASSERT_TRUE(files.rename(scratch, target));
  EXPECT_EQ(windows_read(target), "newest");

  // A folder is refused at once, without waiting.
  fs::create_directory(dir / "folder");
  windows_write(scratch, "x");
  EXPECT_FALSE(files.rename(scratch, dir / "folder"));
  (void)files.remove_file(scratch);

  // A move that must not replace refuses an existing target.
  windows_write(scratch, "newer");
  auto refused = files.rename_noreplace(scratch, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(windows_read(target), "newest");

  // A read-only file is removed as on POSIX.
  auto fd = files.open(dir / "ro", platform::OpenMode::create_new, fs::perms::owner_read);
  ASSERT_TRUE(fd);
  (void)files.close(*fd);
  auto info = files.path_info(dir / "ro");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->permissions & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(files.remove_file(dir / "ro"));
}

TEST(WindowsLocks, TwoHandlesOnOneFileExcludeEachOther) {
  test::TempDir dir;
  auto first = platform::FileLock::open(dir / "doc.lck");
  auto second = platform::FileLock::open(dir / "doc.lck");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lock_shared());
  EXPECT_TRUE(second->try_lock(false));  // readers share
  ASSERT_TRUE(second->unlock());
  auto refused = second->try_lock(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  first->close();  // closing the handle drops its lock
  EXPECT_TRUE(second->try_lock(true));
  auto third = platform::FileLock::open(dir / "doc.lck");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->try_lock(false).error(), EWOULDBLOCK);
}

TEST(WindowsPipes, APipeIsFoundByItsNameInAnyLetterCase) {
  const std::string name = "tolvane-test-" + std::to_string(platform::process_id()) + R"(\KiCad\Api.sock)";
  EXPECT_FALSE(platform::named_pipe_exists(name));
  HANDLE pipe = CreateNamedPipeW((LR"(\\.\pipe\)" + platform::utf8_path(name).wstring()).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::named_pipe_exists(name));
  EXPECT_TRUE(platform::named_pipe_exists(tolvane::text::ascii_lower(name)));
  CloseHandle(pipe);
  EXPECT_FALSE(platform::named_pipe_exists(name));
}

TEST(WindowsRegistry, ReadsKeysAndStringValuesInBothViews) {
  const std::string key = R"(Software\TolvaneTest)" + std::to_string(platform::process_id());
  // reg.exe's answer, its output shown when it fails; Wine's reg.exe has
  // been seen to fail a deletion now and then while other programs start, so
  // a deletion is tried three times.
  auto reg = [](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = platform::env("SystemRoot").value_or(R"(C:\windows)") + std::string(R"(\system32\reg.exe)");
    spec.args = std::move(args);
    const int tries = spec.args.front() == "delete" ? 3 : 1;
    std::string why;
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto out = platform::run_process(spec);
      if (out && out->exit_code == 0) return true;
      why = out ? "exit " + std::to_string(out->exit_code) + ": " + out->stdout_text + out->stderr_text
                : out.error().describe();
    }
    ADD_FAILURE() << "reg " << spec.args.front() << " failed: " << why;
    return false;
  };
  ASSERT_TRUE(reg({"add", R"(HKCU\)" + key + R"(\First)", "/v", "Name", "/d", "caf\xC3\xA9", "/f"}));
  ASSERT_TRUE(reg({"add", R"(HKCU\)" + key + R"(\Second)", "/ve", "/d", "default text", "/f"}));
  ASSERT_TRUE(reg({"add", R"(HKCU\)" + key + R"(\Second)", "/v", "Count", "/t", "REG_DWORD", "/d", "3", "/f"}));
  using platform::RegistryHive;
  using platform::RegistryView;
  auto subkeys = platform::registry_subkeys(RegistryHive::current_user, RegistryView::bits64, key);
  ASSERT_TRUE(subkeys);
  EXPECT_EQ(*subkeys, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(platform::registry_string(RegistryHive::current_user, RegistryView::bits64, key + R"(\First)", "Name"),
            "caf\xC3\xA9");
  EXPECT_EQ(platform::registry_string(RegistryHive::current_user, RegistryView::bits64, key + R"(\Second)", ""),
            "default text");
  // Not a string, missing, or a key that is not there.
  EXPECT_FALSE(platform::registry_string(RegistryHive::current_user, RegistryView::bits64, key + R"(\Second)", "Count"));
  EXPECT_FALSE(platform::registry_string(RegistryHive::current_user, RegistryView::bits64, key + R"(\First)", "Other"));
  EXPECT_FALSE(platform::registry_subkeys(RegistryHive::current_user, RegistryView::bits64, key + R"(\None)"));
  EXPECT_TRUE(reg({"delete", R"(HKCU\)" + key, "/f"}));
  EXPECT_FALSE(platform::registry_subkeys(RegistryHive::current_user, RegistryView::bits64, key));
}

TEST(WindowsProcess, ChildWithoutConsoleGetsCapturedOutputAndTimesOut) {
  auto cmd = platform::find_program_on_path("cmd");
  ASSERT_TRUE(cmd.has_value());
  platform::ProcessSpec spec{*cmd, {"/c", "echo out& echo err 1>&2& exit /b 3"}};
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->stdout_text.find("out"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stderr_text.find("err"), std::string::npos) << r->stderr_text;
  EXPECT_FALSE(r->timed_out);

  platform::ProcessSpec slow{*cmd, {"/c", "ping -n 30 127.0.0.1 >nul"}};
  slow.timeout = std::chrono::milliseconds(300);
  auto t = platform::run_process(slow);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(t->timed_out);
}

namespace {

// The case below starts this program again, with this case alone and a part
// to play: a server that waits for a child, that child, which starts a
// grandchild, and the grandchild. Each writes its process id into the
// case's folder and waits to be ended.
constexpr const char* kChildCase = "WindowsProcess.NothingOfTheJobOutlivesAServerThatIsKilled";

std::wstring wide(const std::string& text) { return platform::utf8_path(text).native(); }

// Sets this process's variables that a program it starts inherits.
void set_inherited_env(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

std::wstring this_program() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

platform::ProcessSpec part(const std::string& role, const fs::path& dir) {
  platform::ProcessSpec spec;
  spec.program = this_program();
  spec.args = {std::string("--gtest_filter=") + kChildCase};
  spec.extra_env = {{"TOLVANE_TEST_PART", role}, {"TOLVANE_TEST_PART_DIR", platform::path_bytes(dir)}};
  return spec;
}

void write_own_pid(const fs::path& file) { std::ofstream(file) << GetCurrentProcessId() << "\n"; }

// The process id written into a file, waited for at most 30 seconds.
DWORD wait_for_pid(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(file);
    DWORD pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Plays a part; never returns.
[[noreturn]] void play(const std::string& role, const fs::path& dir) {
  if (role == "server") {
    (void)platform::run_process(part("child", dir));
  } else if (role == "child") {
    // Started as a program would start one of its own: in this child's job,
    // which is what ends it.
    platform::ProcessSpec grandchild = part("grandchild", dir);
    set_inherited_env(grandchild.extra_env);
    std::wstring line = L"\"" + this_program() + L"\" --gtest_filter=" + wide(kChildCase);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    write_own_pid(dir / "child");
    Sleep(INFINITE);
  } else {
    write_own_pid(dir / "grandchild");
    Sleep(INFINITE);
  }
  ExitProcess(0);
}

}  // namespace

// A server ended outright (TerminateProcess: no code of its own runs) takes
// the child it waits for with it, and what that child started: the job that
// holds them ends with the server's last handle of it.
TEST(WindowsProcess, NothingOfTheJobOutlivesAServerThatIsKilled) {
  if (auto role = platform::env("TOLVANE_TEST_PART"))
    play(*role, platform::utf8_path(platform::env("TOLVANE_TEST_PART_DIR").value_or(".")));
  test::TempDir dir;
  platform::ProcessSpec server_spec = part("server", dir.path());
  set_inherited_env(server_spec.extra_env);
  std::wstring line = L"\"" + this_program() + L"\" --gtest_filter=" + wide(kChildCase);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TOLVANE_TEST_PART", nullptr);
  SetEnvironmentVariableW(L"TOLVANE_TEST_PART_DIR", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(pi.hThread);
  const DWORD child = wait_for_pid(dir / "child");
  const DWORD grandchild = wait_for_pid(dir / "grandchild");
  ASSERT_NE(child, 0u);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  int left = 0;
  for (DWORD pid : {child, grandchild}) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (!process) continue;  // gone, handles and all
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
      ++left;
      TerminateProcess(process, 9);
    }
    CloseHandle(process);
  }
  EXPECT_EQ(left, 0);
}

// A stop from another thread ends a running child at once.
TEST(WindowsProcess, AStopEndsTheChild) {
  auto cmd = platform::find_program_on_path("cmd");
  ASSERT_TRUE(cmd.has_value());
  std::stop_source stop;
  platform::ProcessSpec spec{*cmd, {"/c", "ping -n 60 127.0.0.1 >nul"}};
  spec.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = platform::run_process(spec);
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  auto refused = platform::run_process(spec);
  ASSERT_FALSE(refused.has_value());
  const auto* failure = refused.error().payload<platform::SpawnFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->refused);
}

TEST(WindowsKnownFolders, EnvironmentFirstThenTheUsersKnownFolders) {
  // Absolute values of the variables win; without them (or with a relative
  // one) the folders come from the shell's known folders of this user.
  {
    test::ScopedEnv appdata("APPDATA", R"(C:\Roaming Caf)" "\xC3\xA9");
    test::ScopedEnv profile("USERPROFILE", R"(E:\Users\me)");
    EXPECT_EQ(platform::app_state_dir().wstring(), L"C:\\Roaming Caf\u00e9\\tolvane");
    EXPECT_EQ(platform::home_dir()->wstring(), LR"(E:\Users\me)");
  }
  test::ScopedEnv appdata("APPDATA", nullptr);
  test::ScopedEnv profile("USERPROFILE", R"(\no-drive)");
  const fs::path roaming = platform::app_state_dir();
  const auto home = platform::home_dir();
  ASSERT_TRUE(home);
  for (const fs::path& folder : {roaming, *home}) {
    EXPECT_TRUE(folder.is_absolute()) << platform::path_bytes(folder);
    EXPECT_TRUE(fs::is_directory(folder.filename() == "tolvane" ? folder.parent_path() : folder))
        << platform::path_bytes(folder);
  }
  EXPECT_EQ(roaming.filename(), "tolvane");
  // Roaming application data is in the profile.
  EXPECT_NE(home->wstring(), LR"(\no-drive)");
  const std::wstring profile_text = home->wstring() + L"\\";
  EXPECT_TRUE(roaming.wstring().starts_with(profile_text)) << platform::path_bytes(roaming);
}

TEST(WindowsKnownFolders, TemporaryFolderFollowsTmp) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMP", platform::path_bytes(dir.path()).c_str());
  EXPECT_EQ(platform::temp_dir(), dir.path());
}

// A child inherits its three streams and no other handle of this process,
// however it was started, even one made inheritable (a socket is so from its
// making): the pipe whose write end this process closes reaches its end for
// the reader while the child still runs.
TEST(WindowsProcess, AChildInheritsNoHandleButItsStreams) {
  auto cmd = platform::find_program_on_path("cmd");
  ASSERT_TRUE(cmd.has_value());
  for (bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "PipedChild" : "run_process");
    test::TempDir dir;
    const fs::path started = dir.path() / "started";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    // cmd takes the rest of its line as it is: the path goes unquoted (a
    // temporary folder's has no blanks).
    platform::ProcessSpec spec{*cmd, {"/c", "echo started>" + platform::path_bytes(started) + "& ping -n 60 127.0.0.1 >nul"}};
    std::stop_source stop;
    spec.stop = stop.get_token();
    std::thread call;
    std::optional<platform::PipedChild> child;
    if (piped) {
      auto made = platform::PipedChild::start(spec);
      ASSERT_TRUE(made) << made.error().message();
      child.emplace(std::move(*made));
    } else {
      call = std::thread([&] { (void)platform::run_process(spec); });
    }
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(started));
    CloseHandle(write_end);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      DWORD available = 0;
      ended = !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the child holds the pipe's write end";
    CloseHandle(read_end);
    if (piped) {
      (void)child->kill();
      (void)child->wait_for(std::nullopt);
    } else {
      stop.request_stop();
      call.join();
    }
  }
}
