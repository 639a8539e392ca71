// A Freerouting for the tests: the stand-in program behind a `java` shim
// first on PATH, a scenario file it reads, a JAR file and a small DSN.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_testing/support.hpp"

namespace tolvane::test {

class FreeroutingBench {
 public:
  explicit FreeroutingBench(nlohmann::json scenario = nlohmann::json::object())
      : dir_("tolvane-freerouting"),
        path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()),
        scenario_env_("FREEROUTING_STANDIN_SCENARIO", (dir_ / "scenario.json").string().c_str()) {
    write_text(dir_ / "bin" / "java",
               "#!/bin/sh\nexec '" + std::string(TOLVANE_BIN_DIR) + "/freerouting-standin' \"$@\"\n");
    std::filesystem::permissions(dir_ / "bin" / "java", std::filesystem::perms::owner_all);
    write_text(jar(), "PK\x03\x04 freerouting stand-in jar");
    write_text(dsn(), "(pcb board\n  (parser (host_cad \"KiCad's Pcbnew\"))\n  (resolution um 10)\n)\n");
    set_scenario(std::move(scenario));
  }

  void set_scenario(nlohmann::json scenario) {
    if (!scenario.contains("record")) scenario["record"] = record_path().string();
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
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv scenario_env_;
};

}  // namespace tolvane::test
