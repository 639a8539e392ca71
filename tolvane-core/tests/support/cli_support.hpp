// Shared helpers of the kicad-cli tests: the stand-in program, scenario files,
// private folders and environment changes (the shared ones), and captured
// log lines.
#pragma once

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

namespace cli_test {

namespace fs = std::filesystem;
using tolvane::core::json;

inline std::string standin() {
  return std::string(TOLVANE_BIN_DIR) + "/" + tolvane::platform::program_file_name("kicad-cli-standin");
}
inline fs::path fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "cli"; }

using EnvGuard = tolvane::test::ScopedEnv;
using TempFolder = tolvane::test::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& p) {
  return tolvane::test::read_text(p);
}

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder swapped for a link to `other` and back, over and over on a
// thread of its own, while the object lives, as a sync client or an attacker
// with write access to its parent would: the attack on a call that reaches
// the folder by its path again. The folder stands in place when it ends.
class FolderSwapper {
 public:
  FolderSwapper(fs::path folder, fs::path other) : folder_(std::move(folder)), other_(std::move(other)) {
    thread_ = std::thread([this] {
      fs::path aside = folder_;
      aside += ".swapped-aside";
      while (!stop_) {
        std::error_code ec;
        fs::rename(folder_, aside, ec);
        if (ec) {
          // Windows lets no folder a call holds open be renamed.
          std::this_thread::yield();
          continue;
        }
        fs::create_directory_symlink(other_, folder_, ec);
        std::this_thread::yield();
        fs::remove(folder_, ec);
        fs::rename(aside, folder_, ec);
        ++swaps_;
        std::this_thread::yield();
      }
    });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  int swaps() const { return swaps_; }

 private:
  fs::path folder_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

// Every entry under `folder`, its folders' entries included.
inline std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// `runs` calls made one after another while `folder` is swapped for a link to
// `other` and back; `call(run)` makes one and says whether it published.
// Every fifth call is made with the folder left alone, so that the calls are
// seen to publish at all however the swaps fall on a busy machine. After
// each call `other` is looked into, and emptied for the next.
struct RacedCalls {
  int runs = 0;
  int published = 0;
  int refused = 0;
  // The runs after which `other` held anything.
  std::vector<int> written_through;
  std::string describe() const {
    return std::to_string(written_through.size()) + " of " + std::to_string(runs) + " calls wrote into the other folder; " +
           std::to_string(published) + " published, " + std::to_string(refused) + " answered otherwise";
  }
};
template <class Call>
RacedCalls call_while_swapped(const fs::path& folder, const fs::path& other, int runs, Call call) {
  RacedCalls out;
  out.runs = runs;
  for (int run = 0; run < runs; ++run) {
    bool published = false;
    if (run % 5 == 4) {
      published = call(run);
    } else {
      FolderSwapper swapper(folder, other);
      published = call(run);
    }
    ++(published ? out.published : out.refused);
    if (entries_below(other).empty()) continue;
    out.written_through.push_back(run);
    std::error_code ec;
    for (const std::string& name : entries(other)) fs::remove_all(other / name, ec);
  }
  return out;
}

// A scenario for the stand-in, in force while the object lives. Every run's
// arguments are logged so a test can check what reached the child. The
// kicad-cli version the server read is forgotten on both ends, since the
// scenario may name another one.
struct Scenario {
  TempFolder dir;
  EnvGuard env;
  explicit Scenario(json scenario = json::object()) : env("KICAD_CLI_STANDIN_SCENARIO", nullptr) {
    scenario["args_log"] = tolvane::platform::path_bytes(dir / "args.jsonl");
    write_file(dir / "scenario.json", scenario.dump());
    tolvane::test::set_env_var("KICAD_CLI_STANDIN_SCENARIO",
                               tolvane::platform::path_bytes(dir / "scenario.json").c_str());
    tolvane::core::cli::forget_kicad_cli_versions_for_testing();
  }
  ~Scenario() { tolvane::core::cli::forget_kicad_cli_versions_for_testing(); }
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(read_file(dir / "args.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(json::parse(line).get<std::vector<std::string>>());
    return out;
  }
};

// Captures log lines (debug and above) while the object lives.
struct LogCapture {
  std::string sink;
  LogCapture() {
    tolvane::log::init(*tolvane::log::parse_filter("debug"), false);
    tolvane::log::capture_into_for_testing(&sink);
  }
  ~LogCapture() {
    tolvane::log::capture_into_for_testing(nullptr);
    tolvane::log::init(*tolvane::log::parse_filter("info"), false);
  }
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(sink);
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace cli_test
