// A Freerouting for the tests: the stand-in program as the `java` alone on
// PATH, a scenario file it reads, a JAR file and a small DSN.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::test {

class FreeroutingBench {
 public:
  explicit FreeroutingBench(nlohmann::json scenario = nlohmann::json::object())
      : dir_("tolvane-freerouting"),
        path_("PATH", java_folder(dir_.path()).c_str()),
        scenario_env_("FREEROUTING_STANDIN_SCENARIO", tolvane::platform::path_bytes(dir_ / "scenario.json").c_str()) {
    write_text(jar(), "PK\x03\x04 freerouting stand-in jar");
    write_text(dsn(), "(pcb board\n  (parser (host_cad \"KiCad's Pcbnew\"))\n  (resolution um 10)\n)\n");
    set_scenario(std::move(scenario));
  }

  void set_scenario(nlohmann::json scenario) {
    if (!scenario.contains("record")) scenario["record"] = tolvane::platform::path_bytes(record_path());
    write_text(dir_ / "scenario.json", scenario.dump());
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path jar() const { return dir_ / "freerouting.jar"; }
  std::filesystem::path dsn() const { return dir_ / "board.dsn"; }
  std::filesystem::path out() const { return dir_ / "out"; }
  std::filesystem::path record_path() const { return dir_ / "record.log"; }

  // The arguments the stand-in was started with, then every line it read.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::string text = read_text(record_path());
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // A folder holding a copy of the stand-in named as the platform names
  // Java's program, as PATH text.
  static std::string java_folder(const std::filesystem::path& dir) {
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::filesystem::path(TOLVANE_BIN_DIR) / platform::program_file_name("freerouting-standin"),
                               bin / platform::program_file_name("java"));
    return platform::path_bytes(bin);
  }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv scenario_env_;
};

}  // namespace tolvane::test
