// A server whose executable is rebuilt while it serves: get_installation_info
// names the path it was started from (never Linux's "<path> (deleted)"),
// reads the version of the binary now there, and says a newer one is on disk
// while this process serves the build it started with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "serving_child.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/version.hpp"

namespace fs = std::filesystem;
using tolvane::core::json;

namespace {

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})" + "\n";
}

// The answer of one tools/call on the child, parsed from its text.
json answer_of(tolvane::test_support::ServingChild& child, int id, const std::string& tool) {
  child.write_input(call(id, tool));
  auto line = child.wait_for_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",");
  if (!line) return json();
  const json reply = json::parse(*line, nullptr, false);
  if (!reply.contains("result")) return json();
  return json::parse(reply["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
}

}  // namespace

TEST(ReplacedBinary, TheReportNamesTheRunningBuildAndTheNewerBinaryOnDisk) {
  tolvane::test_support::TempFolder dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "appdata");
  fs::create_directories(work / "bin");
  tolvane::test_support::write_text(work / "tolvane.toml", "kicad_cli = \"/bin/false\"\n");
  const fs::path copy = work / "bin" / "tolvane";
  fs::copy_file(tolvane::test_support::ServingChild::built_program(), copy);

  tolvane::test_support::ServingChild child(work / "tolvane.toml", work / "appdata", std::nullopt, {}, copy);
  ASSERT_GT(child.pid(), 0);
  json before = answer_of(child, 1, "get_installation_info");
  ASSERT_TRUE(before.is_object()) << child.output_text() << child.log_text();
  EXPECT_EQ(before["runtime"]["executable_path"], copy.string());
  EXPECT_EQ(before["installation"]["binary_on_disk"]["replaced_since_start"], false);
  EXPECT_EQ(before["installation"]["binary_on_disk"]["newer_than_running"], false);

  // A rebuild writes a new file under the program's name.
  fs::remove(copy);
  fs::copy_file(tolvane::test_support::ServingChild::built_program(), copy);
  json after = answer_of(child, 2, "get_installation_info");
  ASSERT_TRUE(after.is_object()) << child.output_text() << child.log_text();
  EXPECT_EQ(after["runtime"]["executable_path"], copy.string());
  EXPECT_EQ(after["build"]["version"], tolvane::core::kTolvaneVersion);
  const json& disk = after["installation"]["binary_on_disk"];
  EXPECT_EQ(disk["probe_status"], "ok") << disk.dump();
  EXPECT_EQ(disk["version"], tolvane::core::kTolvaneVersion);
  EXPECT_EQ(disk["replaced_since_start"], true);
  EXPECT_EQ(disk["newer_than_running"], true);
  ASSERT_FALSE(after["restart_guidance"].empty());
  EXPECT_TRUE(after["restart_guidance"][0].get<std::string>().starts_with("A newer binary is on disk")) << after.dump();
}
