// The served program and its children: a client that goes away while a call
// waits for kicad-cli takes that kicad-cli with it, and the server ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "serving_child.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The first pid written into the file, waited for.
pid_t first_pid(const fs::path& file) {
  for (;;) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// A kicad-cli that never ends (it hangs on the first thing asked of it) is
// waited for by a generate_netlist call; the client then closes the server's
// standard input, as an MCP client that gives up and shuts its server down
// does. The kicad-cli ends at once and the server exits.
TEST(ChildShutdown, AClientThatGoesAwayTakesAHungKicadCliWithIt) {
  test_support::TempFolder dir;
  const fs::path hang = dir.path() / "kicad-cli";
  test_support::write_text(hang, "#!/bin/sh\necho $$ >> '" + (dir.path() / "pids").string() + "'\nexec sleep 1000\n");
  ASSERT_EQ(::chmod(hang.c_str(), 0755), 0);
  test_support::write_text(dir.path() / "tolvane.toml", "kicad_cli = \"" + hang.string() + "\"\n");
  const fs::path sheet = dir.path() / "a.kicad_sch";
  test_support::write_text(sheet, "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");

  test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
  ASSERT_GT(child.pid(), 0);
  child.write_input(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"sch_export"}}})"
                    "\n");
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
  child.write_input(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_netlist","arguments":{"schematic":")" +
                    sheet.string() + R"(","output":")" + (dir.path() / "a.net").string() + "\"}}}\n");
  const pid_t hung = first_pid(dir.path() / "pids");
  EXPECT_FALSE(ended(hung));

  child.close_input();
  child.wait();
  EXPECT_TRUE(ended(hung)) << "the hung kicad-cli outlived the server";
  EXPECT_NE(child.log_text().find("EOF received"), std::string::npos) << child.log_text();
}

}  // namespace tolvane
