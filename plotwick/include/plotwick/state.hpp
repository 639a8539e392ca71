// The viewer's shared state and its command line.
//
// Every field of `ViewerState` has a lock of its own: a holder copies or
// replaces one value and lets go before it takes the next, so no thread ever
// waits on a field while holding another (the one nesting is the watch loop's
// `watcher`, then `watched_folders`). No field lock is held while kicad-cli
// runs. Because fields are published one at a time, a reader may briefly see a
// new sheet list beside the old pictures.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plotwick/sheets.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/file_watcher.hpp"

namespace tolvane::plotwick {

// Ends the program: a field lock was left by an exception and its value may
// be half changed.
[[noreturn]] void poisoned_field(const char* field);

// One value behind its own lock.
template <typename T>
class Guarded {
 public:
  explicit Guarded(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    check();
    return value_;
  }

  // Replaces the value; the old one is destroyed after the lock is released
  // (an old watcher joins its thread as it goes).
  void set(T value) {
    T old = exchange(std::move(value));
    (void)old;
  }

  T exchange(T value) {
    std::lock_guard lock(mutex_);
    check();
    return std::exchange(value_, std::move(value));
  }

  T take() { return exchange(T{}); }

  // Runs `f` on the value under the lock.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    check();
    try {
      return f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  void check() const {
    if (poisoned_) poisoned_field(name_);
  }

  const char* name_;
  mutable std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

struct ViewerState {
  ViewerState(std::optional<std::string> startup, std::string cli)
      : startup_file("startup_file", std::move(startup)), kicad_cli("kicad_cli", std::move(cli)) {}

  Guarded<std::optional<std::string>> startup_file;
  Guarded<std::string> kicad_cli;
  Guarded<std::optional<std::filesystem::path>> root_file{"root_file"};
  Guarded<std::optional<std::filesystem::path>> active_file{"active_file"};
  // The sheet path of the page on screen: which instance of `active_file`
  // ("/" for the root).
  Guarded<std::string> active_path{"active_path"};
  Guarded<std::vector<SheetEntry>> sheets{"sheets"};
  Guarded<SvgMap> svgs{"svgs"};
  Guarded<std::unique_ptr<platform::FileWatcher>> watcher{"watcher"};
  Guarded<std::set<std::filesystem::path>> watched_folders{"watched_folders"};

  // Held, outside every field lock, by whoever publishes into the loaded
  // design: `open_schematic` while it stores a new design, the watch loop from
  // its check that its design is still the loaded one until its results are
  // stored and sent, `refresh` and `select_sheet` around their check and
  // store. Without it, a cycle or a refresh that finished while another design
  // was being opened could write its sheets or pictures into the new design.
  // Nothing that can wait on kicad-cli or the page holds it.
  std::mutex publication;
};

struct CommandLine {
  std::optional<std::string> startup_file;
  std::optional<std::string> kicad_cli;
  // "-h" or "--help" was given: the program prints its usage and ends.
  bool help = false;
};

// What `plotwick --help` prints; it needs no display.
std::string usage_text();

// Reads the arguments after the program name, left to right: `--kicad-cli`
// takes the next argument whatever it is (without one, no path is set, and an
// earlier one is dropped); any other argument starting with "-" is ignored;
// every other argument (an empty one too) is the startup file, the last one
// winning.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The kicad-cli to run: a non-empty `--kicad-cli` as given, else the one
// tolvane's installation search finds (PATH, then KiCad's install folders,
// C:\KiCad\10.0 and the Program Files folders of 10.0 and 9.0 on Windows,
// among them), else the bare name "kicad-cli", which then fails to start.
std::string choose_kicad_cli(const std::optional<std::string>& given);
std::string choose_kicad_cli(const std::optional<std::string>& given, const core::KicadInstallRoots& roots);

// The KiCad application that opens the design: the neighbour of that
// kicad-cli in its `bin` folder, else `kicad` on PATH, else the first
// installed one (tolvane's `locate_kicad_exe`); else the bare name "kicad".
std::filesystem::path kicad_program(const std::string& kicad_cli, const core::KicadInstallRoots& roots);

// The state at start: the startup file and kicad-cli of the command line,
// every other field empty.
std::unique_ptr<ViewerState> make_viewer_state(const CommandLine& command_line);

// What the program does as it ends: stops the watcher of the loaded design
// (which ends its watch loop) and removes the viewer's temporary folder.
void shut_down_viewer(ViewerState& state);

}  // namespace tolvane::plotwick
