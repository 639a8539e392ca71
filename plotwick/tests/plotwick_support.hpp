// Shared helpers of the viewer tests: schematic files in KiCad 9's form, the
// kicad-cli stand-in with its scenario file, a recording application handle,
// and an environment of the test's own (temporary folder, lock state).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plotwick/app.hpp"
#include "plotwick/state.hpp"
#include "tolvane_testing/support.hpp"

namespace pw_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::plotwick::Json;
using tolvane::test::read_text;
using tolvane::test::write_text;

inline std::string standin() { return KICAD_CLI_STANDIN; }
// How a failed run of the stand-in begins, naming the KiCad that ran.
inline std::string ran_text() { return "kicad-cli 10.0.7 (" + standin() + ") failed: "; }

// The hash the stand-in marks each picture with: FNV-1a 64 of the bytes drawn.
inline std::string content_hash(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : bytes) {
    h ^= ch;
    h *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}
inline std::string marker(const std::string& bytes) { return "data-content-hash=\"" + content_hash(bytes) + "\""; }
inline std::string file_marker(const fs::path& p) { return marker(read_text(p)); }

struct Child {
  std::string name;
  std::string file;
};

// A sheet as KiCad 9 writes it, with a hierarchical sheet per child.
inline std::string sheet_text(const std::vector<Child>& children, const std::string& note = "") {
  std::string s =
      "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
      "\t(uuid \"6f0a4f4e-7f43-4c1b-9a55-3c1f6a1d0001\")\n\t(paper \"A4\")\n";
  if (!note.empty())
    s += "\t(text \"" + note +
         "\"\n\t\t(exclude_from_sim no)\n\t\t(at 20 20 0)\n\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n"
         "\t\t\t)\n\t\t)\n\t\t(uuid \"6f0a4f4e-7f43-4c1b-9a55-3c1f6a1d00ff\")\n\t)\n";
  s += "\t(lib_symbols)\n";
  int n = 0;
  for (const auto& c : children) {
    ++n;
    std::string y = std::to_string(40 + 30 * n);
    s += "\t(sheet\n\t\t(at 100 " + y + ")\n\t\t(size 30 20)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n"
         "\t\t(on_board yes)\n\t\t(dnp no)\n\t\t(fields_autoplaced yes)\n"
         "\t\t(stroke\n\t\t\t(width 0.1524)\n\t\t\t(type solid)\n\t\t)\n"
         "\t\t(fill\n\t\t\t(color 0 0 0 0.0000)\n\t\t)\n"
         "\t\t(uuid \"6f0a4f4e-7f43-4c1b-9a55-3c1f6a1d01" + (n < 10 ? "0" : "") + std::to_string(n) + "\")\n"
         "\t\t(property \"Sheetname\" \"" + c.name + "\"\n\t\t\t(at 100 " + y +
         " 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n"
         "\t\t\t\t(justify left bottom)\n\t\t\t)\n\t\t)\n"
         "\t\t(property \"Sheetfile\" \"" + c.file + "\"\n\t\t\t(at 100 " + y +
         " 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n"
         "\t\t\t\t(justify left top)\n\t\t\t)\n\t\t)\n\t)\n";
  }
  s += "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
  return s;
}

inline void write_sheet(const fs::path& p, const std::vector<Child>& children, const std::string& note = "") {
  write_text(p, sheet_text(children, note));
}

// A scenario for the stand-in, in force while the object lives; every run's
// arguments are logged.
struct Scenario {
  tolvane::test::TempDir dir{"plotwick-scenario"};
  tolvane::test::ScopedEnv env{"KICAD_CLI_STANDIN_SCENARIO", (dir / "scenario.json").string().c_str()};
  explicit Scenario(nlohmann::json scenario = nlohmann::json::object()) { set(std::move(scenario)); }
  // Changes the scenario for the runs that follow.
  void set(nlohmann::json scenario) {
    scenario["args_log"] = (dir / "args.jsonl").string();
    write_text(dir / "scenario.tmp", scenario.dump());
    fs::rename(dir / "scenario.tmp", dir / "scenario.json");
  }
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_text(dir / "args.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // Whether a run of the stand-in for this sheet file name has started.
  bool ran_for(const std::string& file_name) const {
    for (const auto& r : runs())
      if (!r.empty() && fs::path(r.back()).filename() == file_name) return true;
    return false;
  }
};

// The test's own temporary folder and document-lock state, and the stand-in.
struct ViewerEnvironment {
  tolvane::test::TempDir tmp{"plotwick-tmp"};
  tolvane::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string().c_str()};
  tolvane::test::IsolatedState state;
};

struct Event {
  std::string name;
  Json payload;
};

// An application handle that records what the core asks of the window and
// keeps the watch loops it starts, so a test can wait for them.
class RecordingApp : public tolvane::plotwick::AppHandle {
 public:
  explicit RecordingApp(std::string kicad_cli = standin(), std::optional<std::string> startup = std::nullopt)
      : state_(std::make_unique<tolvane::plotwick::ViewerState>(std::move(startup), std::move(kicad_cli))) {}
  ~RecordingApp() override {
    // Dropping the watcher closes the channel of the loaded design's loop.
    state_->watcher.set(nullptr);
    for (auto& t : loops_) t.join();
  }

  tolvane::plotwick::ViewerState& state() override { return *state_; }

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  void set_title(const std::string& title) override {
    std::lock_guard lock(m_);
    titles_.push_back(title);
  }
  bool start_loop(std::move_only_function<void()> body) override {
    loops_.emplace_back([this, body = std::move(body)]() mutable {
      body();
      std::lock_guard lock(m_);
      ++ended_;
      cv_.notify_all();
    });
    return true;
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(m_);
    return titles_;
  }
  void clear_events() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  // Waits (up to a minute: loaded CI machines are slow) until `n` events of
  // that name have come.
  bool wait_for(const std::string& name, std::size_t n = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.name == name;
      return seen >= n;
    });
  }
  // Waits until `n` of the loops started have returned.
  bool wait_loops_ended(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return ended_ >= n; });
  }

 private:
  std::unique_ptr<tolvane::plotwick::ViewerState> state_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> titles_;
  std::size_t ended_ = 0;
  std::vector<std::thread> loops_;  // joined before the state goes
};

// Polls a condition (for things no event announces, such as a child process
// having started), up to a minute.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

}  // namespace pw_test
