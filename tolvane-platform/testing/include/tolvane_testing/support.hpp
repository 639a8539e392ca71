// Test helpers every module's tests share: a scoped environment variable, a
// temporary folder removed at the end of the test, and a state folder of the
// test's own so that no test writes into the real home.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "tolvane_platform/remove_tree.hpp"

#ifdef _WIN32
// Kernel32's own environment calls, declared as <windows.h> does (which
// would bring its macros into every test).
extern "C" {
__declspec(dllimport) int __stdcall SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t* name, wchar_t* value,
                                                                      unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetLastError();
}
#endif

namespace tolvane::test {

#ifdef _WIN32
inline std::wstring wide_env_text(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}
#endif

// The C library's environment calls: MinGW has neither setenv nor mkdtemp.
inline void set_env_var(const std::string& name, const char* value) {
#ifdef _WIN32
  // _wputenv_s changes the C library's copy and the process's environment,
  // but takes an empty value for a removal: the process's environment (which
  // the code reads, and children inherit) then gets the empty value itself.
  const std::wstring wname = wide_env_text(name);
  ::_wputenv_s(wname.c_str(), value ? wide_env_text(value).c_str() : L"");
  if (value != nullptr && *value == '\0') ::SetEnvironmentVariableW(wname.c_str(), L"");
#else
  if (value != nullptr) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
#endif
}

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The variable that names the temporary folder: TMPDIR here, TMP on Windows
// (GetTempPath's first).
#ifdef _WIN32
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif

// The value of an environment variable, the empty value included; none when
// it is not set.
inline std::optional<std::string> env_var(const std::string& name) {
#ifdef _WIN32
  const std::wstring wname = wide_env_text(name);
  unsigned long n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  constexpr unsigned long kNotFound = 203;  // ERROR_ENVVAR_NOT_FOUND
  if (n == 0) return ::GetLastError() == kNotFound ? std::nullopt : std::optional<std::string>("");
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(wname.c_str(), value.data(), n));
  const auto bytes = std::filesystem::path(value).u8string();
  return std::string(bytes.begin(), bytes.end());
#else
  const char* value = ::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

// The absolute path a test writes in its POSIX form ("/w/a.kicad_pcb"), as
// the machine running the test spells one: the same text on Linux; on
// Windows, where an absolute path starts with a drive, "C:\w\a.kicad_pcb".
inline std::string native_absolute(std::string_view posix) {
#ifdef _WIN32
  std::string out = "C:";
  for (char c : posix) out += c == '/' ? '\\' : c;
  return out;
#else
  return std::string(posix);
#endif
}

// The text a message or an answer gives for a path, however the test joined
// it: the path's own text here; on Windows every separator written '\', as
// the system writes paths (C:\proj\libs\R.pretty for libs/R.pretty joined
// onto C:\proj).
inline std::string shown_path(const std::filesystem::path& p) {
#ifdef _WIN32
  const auto bytes = p.u8string();
  std::string text(bytes.begin(), bytes.end());
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
#else
  return p.string();
#endif
}

// A path's shown text as it stands inside a JSON string (a '\' doubled, a
// '"' escaped): for expected answers written as JSON text.
inline std::string json_path_text(const std::filesystem::path& p) {
  std::string out;
  for (char c : shown_path(p)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Whether this machine lets a test make symbolic links: Windows asks for a
// privilege (or developer mode) and Wine makes none.
inline bool symlinks_available() {
  static const bool available = [] {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return false;
    std::random_device random;
    const auto link = base / ("tolvane-link-probe-" + std::to_string(random()));
    std::filesystem::create_symlink(base, link, ec);
    if (ec) return false;
    std::filesystem::remove(link, ec);
    return true;
  }();
  return available;
}
inline constexpr const char* kNoSymlinks = "symbolic links cannot be made here (a privilege on Windows)";

// Creates a folder named by the pattern with its trailing X's made unique.
inline void make_unique_dir(std::string& pattern) {
#ifdef _WIN32
  std::random_device random;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  const auto x = pattern.find_last_not_of('X') + 1;
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (auto i = x; i < pattern.size(); ++i) pattern[i] = letters[random() % letters.size()];
    ec.clear();
    if (std::filesystem::create_directory(pattern, ec)) return;
    // A name already taken gives no error: another one is tried.
  }
  throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists), "mkdtemp " + pattern);
#else
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
#endif
}

// Sets (or, given no value, removes) an environment variable and puts the old
// value back when the object goes out of scope.
// Whole-file text helpers for fixtures and assertions.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ScopedEnv {
 public:
  // A null value removes the variable.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    old_ = env_var(name_);
    set_env_var(name_, value);
  }
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : ScopedEnv(std::move(name), value ? value->c_str() : nullptr) {}
#ifdef _WIN32
  // A path's own text (path::c_str() is UTF-16 on Windows), set as UTF-8.
  template <class Wide>
    requires std::is_same_v<Wide, wchar_t>
  ScopedEnv(std::string name, const Wide* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(utf8_of(value)) : std::nullopt) {}
#endif
  ~ScopedEnv() {
    set_env_var(name_, old_ ? old_->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  static std::string utf8_of(const wchar_t* text) {
    const auto bytes = std::filesystem::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
  }
#endif
  std::string name_;
  std::optional<std::string> old_;
};

// The temporary folder as it was when the program started, so that tests'
// own folders never land inside a folder a test points TMPDIR at and checks.
inline const std::filesystem::path kTestBase = std::filesystem::temp_directory_path();

// A fresh folder of its own, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tolvane-test") {
    std::string pattern = (kTestBase / (std::string(prefix) + "-XXXXXX")).string();
    make_unique_dir(pattern);
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    platform::remove_tree(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Points the document-lock state at one folder of this test program's own for
// the rest of the run, for tests that take locks without an IsolatedState. The
// folder outlives every test and is removed when the program ends.
inline void use_program_lock_state() {
  struct ProgramState {
    std::filesystem::path path;
    ProgramState() {
      std::string pattern = (kTestBase / "tolvane-state-XXXXXX").string();
      make_unique_dir(pattern);
      set_env_var("TOLVANE_STATE_DIR", pattern.c_str());
      path = pattern;
    }
    ~ProgramState() {
      std::error_code ec;
      platform::remove_tree(path, ec);
    }
  };
  static const ProgramState state;
}

// Keeps the state folder and the document-lock state of the code under test
// inside a temporary folder, and keeps log lines uncoloured.
class IsolatedState {
 public:
  IsolatedState()
      : appdata_("APPDATA", dir_.path().string()),
        lock_state_("TOLVANE_STATE_DIR", (dir_.path() / "lock-state").string()),
        no_color_("NO_COLOR", "1") {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv appdata_;
  ScopedEnv lock_state_;
  ScopedEnv no_color_;
};

}  // namespace tolvane::test
