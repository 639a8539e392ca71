// Test helpers every module's tests share: a scoped environment variable, a
// temporary folder removed at the end of the test, and a state folder of the
// test's own so that no test writes into the real home.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane::test {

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
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : ScopedEnv(std::move(name), value ? value->c_str() : nullptr) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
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
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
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
// folder outlives every test, so it is left behind in the temporary folder.
inline void use_program_lock_state() {
  static const bool done = [] {
    std::string pattern = (kTestBase / "tolvane-state-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    ::setenv("TOLVANE_STATE_DIR", pattern.c_str(), 1);
    return true;
  }();
  (void)done;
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
