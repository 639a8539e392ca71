// The served program and its children: a client that goes away while a call
// waits for kicad-cli takes that kicad-cli with it, and the server ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "serving_child.hpp"
#include "tolvane_sexp/lock.hpp"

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

// The processes of a process group that still run (not zombies).
int running_in_group(pid_t group) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = ::readdir(proc)) {
    const std::string id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') ++count;
  }
  ::closedir(proc);
  return count;
}

// The pids written into a file, one a line, once there are `count`.
std::vector<pid_t> pids_in(const fs::path& file, std::size_t count) {
  for (;;) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    long pid = 0;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The stand-in of a kicad-cli that hangs (the real one blocks so on a FIFO it
// is handed), writing its pid first, and a server configured to run it.
struct HungKicadCli {
  test_support::TempFolder dir;
  fs::path pids = dir.path() / "pids";
  fs::path sheet = dir.path() / "a.kicad_sch";
  explicit HungKicadCli(const std::string& config = "") {
    const fs::path hang = dir.path() / "kicad-cli";
    // With a file "brief" beside it, it ends after a second with a failure instead.
    test_support::write_text(hang, "#!/bin/sh\nif [ -f '" + (dir.path() / "brief").string() +
                                       "' ]; then sleep 1; exit 3; fi\necho $$ >> '" + pids.string() +
                                       "'\nexec sleep 1000\n");
    EXPECT_EQ(::chmod(hang.c_str(), 0755), 0);
    test_support::write_text(dir.path() / "tolvane.toml", config + "kicad_cli = \"" + hang.string() + "\"\n");
    test_support::write_text(sheet, "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");
  }
  fs::path config() const { return dir.path() / "tolvane.toml"; }
  std::string netlist_call(int id) const {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"generate_netlist","arguments":{"schematic":")" + sheet.string() +
           R"(","output":")" + (dir.path() / "a.net").string() + "\"}}}";
  }
};

// A server that serves HTTP on a port of its choosing beside its standard
// streams.
const char* kOverHttp = "transport = \"both\"\nhttp_address = \"127.0.0.1:0\"\n";

// A connection to the server's port on this machine that has sent `body` as
// a POST to /mcp, with `accept` as its Accept header (none when empty); -1
// when it could not be made or the request not sent whole.
int post_mcp(int port, const std::string& body, const std::string& accept = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              (accept.empty() ? std::string() : "Accept: " + accept + "\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char* kLoadSchExport =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"sch_export"}}})"
    "\n";

}  // namespace

// While a tool call waits on a kicad-cli that does not end, the server still
// answers ping (and the other messages it answers itself) at once; the tool
// call's own answer comes when it ends.
TEST(ChildShutdown, PingIsAnsweredWhileKicadCliIsBlocked) {
  HungKicadCli cli;
  test_support::ServingChild child(cli.config(), cli.dir.path() / "appdata");
  ASSERT_GT(child.pid(), 0);
  child.write_input(kLoadSchExport);
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
  child.write_input(cli.netlist_call(2) + "\n");
  const pid_t hung = first_pid(cli.pids);
  EXPECT_FALSE(ended(hung));
  std::chrono::milliseconds slowest{0};
  for (int id = 3; id < 8; ++id) {
    const auto sent = std::chrono::steady_clock::now();
    child.write_input(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n");
    ASSERT_TRUE(child.wait_for_output(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"))
        << child.output_text();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  std::cout << "slowest ping while kicad-cli was blocked: " << slowest.count() << " ms\n";
  EXPECT_EQ(child.output_text().find("\"id\":2"), std::string::npos) << "the tool call was answered before it ended";
  EXPECT_FALSE(ended(hung));
  // The closed input ends the call, which names that as its cause.
  child.close_input();
  EXPECT_TRUE(child.wait_for_output("\"id\":2,")) << child.output_text();
  child.wait();
  EXPECT_TRUE(ended(hung));
  const std::string out = child.output_text();
  EXPECT_NE(out.find("the client closed the server's standard input"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to spawn"), std::string::npos) << out;
}

// Calls still queued when the client closes the server's input are answered
// with the closed input as their cause, not as a kicad-cli that failed to
// start.
TEST(ChildShutdown, CallsAfterTheInputClosedNameTheClosedInput) {
  HungKicadCli cli;
  test_support::ServingChild child(cli.config(), cli.dir.path() / "appdata");
  ASSERT_GT(child.pid(), 0);
  child.write_input(kLoadSchExport);
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
  child.write_input(cli.netlist_call(2) + "\n" + cli.netlist_call(3) + "\n");
  (void)first_pid(cli.pids);
  child.close_input();
  EXPECT_TRUE(child.wait_for_output("\"id\":3,")) << child.output_text();
  child.wait();
  const std::string out = child.output_text();
  EXPECT_NE(out.find("kicad-cli was stopped before it finished: the client closed the server's standard input"),
            std::string::npos) << out;
  EXPECT_NE(out.find("kicad-cli was not started: the client closed the server's standard input"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Failed to spawn"), std::string::npos) << out;
}

// Over HTTP, a client that resets its connection while its call waits on
// kicad-cli takes that kicad-cli with it; one that only shuts its sending
// side while its call runs still gets its answer.
TEST(ChildShutdown, AnHttpClientThatResetsTakesItsKicadCliWithIt) {
  HungKicadCli cli(kOverHttp);
  test_support::ServingChild child(cli.config(), cli.dir.path() / "appdata");
  const int port = child.http_port();
  ASSERT_GT(port, 0) << child.log_text();
  child.write_input(kLoadSchExport);
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();

  auto post = [&](int id) {
    const int fd = post_mcp(port, cli.netlist_call(id), "application/json, text/event-stream");
    EXPECT_GE(fd, 0);
    return fd;
  };
  const int fd = post(2);
  const pid_t hung = first_pid(cli.pids);
  EXPECT_FALSE(ended(hung));
  // A close with a zero linger time resets the connection.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended(hung) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(hung)) << "the kicad-cli of a reset request outlived it";
  EXPECT_EQ(running_in_group(hung), 0);

  // A client that shuts its sending side while its call runs is answered,
  // after the interim answers that asked whether it still reads.
  test_support::write_text(cli.dir.path() / "brief", "");
  const int half = post(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::shutdown(half, SHUT_WR), 0);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(half, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(half);
  const std::string interim = "HTTP/1.1 102 Processing\r\n\r\n";
  while (answer.starts_with(interim)) answer.erase(0, interim.size());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("kicad-cli exited with 3"), std::string::npos) << answer;

  // The server goes on serving.
  child.write_input(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
  EXPECT_TRUE(child.wait_for_output("\"id\":9")) << child.output_text();
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.log_text();
}

namespace {

// The descriptors a process holds, by number, with what each names.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code link_ec;
    out[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), link_ec).string();
  }
  return out;
}

}  // namespace

// A kicad-cli started for an HTTP request holds nothing of the server but
// its own three streams (not the request's connection, which would otherwise
// stay open for as long as it runs), and it ends when its client closes the
// connection, as a client that gives up waiting (curl -m) does: without a
// reset, with a plain close.
TEST(ChildShutdown, AnHttpClientThatClosesTakesItsKicadCliWithIt) {
  HungKicadCli cli(kOverHttp);
  test_support::ServingChild child(cli.config(), cli.dir.path() / "appdata");
  const int port = child.http_port();
  ASSERT_GT(port, 0) << child.log_text();
  child.write_input(kLoadSchExport);
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();

  const int fd = post_mcp(port, cli.netlist_call(2));
  ASSERT_GE(fd, 0);
  const pid_t hung = first_pid(cli.pids);
  // The stand-in runs `exec sleep`: once it is sleep and has settled, what it
  // holds is what it inherited. Until then the shell's own descriptors, and
  // the locale files sleep opens and closes as it starts, come and go, so a
  // reading counts only when it matches the one before and every link read.
  auto name_of = [&] {
    std::ifstream comm("/proc/" + std::to_string(hung) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  std::map<int, std::string> held;
  std::map<int, std::string> previous;
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (name_of() != "sleep") continue;
    held = descriptors_of(hung);
    const bool every_link_read =
        std::ranges::none_of(held, [](const auto& entry) { return entry.second.empty(); });
    if (every_link_read && held == previous) break;
    previous = held;
  }
  std::string listed;
  for (const auto& [number, what] : held) listed += std::to_string(number) + " -> " + what + "\n";
  EXPECT_EQ(held.size(), 3u) << listed;
  for (const auto& [number, what] : held) {
    EXPECT_LT(number, 3) << listed;
    EXPECT_FALSE(what.starts_with("socket:")) << listed;
  }

  ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(hung) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(hung)) << "the kicad-cli of a closed request outlived it";
  EXPECT_EQ(running_in_group(hung), 0);
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.log_text();
  EXPECT_NE(child.log_text().find("the client closed its connection while its request ran"), std::string::npos)
      << child.log_text();
}

// A server killed outright (SIGKILL: none of its own code runs) while a call
// waits for kicad-cli leaves nothing of that kicad-cli's process group
// running, neither kicad-cli nor what kicad-cli started, whether the call
// came on the standard streams or over HTTP: the group is gone within a
// moment of the server's end (200 ms allows for a loaded machine; nothing
// here waits for a time-out), not whenever something notices.
TEST(ChildShutdown, AServerKilledOutrightLeavesNothingOfKicadCliRunning) {
  for (const bool over_http : {false, true}) {
    SCOPED_TRACE(over_http ? "HTTP" : "standard streams");
    test_support::TempFolder dir;
    const fs::path cli = dir.path() / "kicad-cli";
    const std::string pids = (dir.path() / "pids").string();
    test_support::write_text(cli,
                             "#!/bin/sh\necho $$ >> '" + pids + "'\nsleep 1000 &\necho $! >> '" + pids + "'\nwait\n");
    ASSERT_EQ(::chmod(cli.c_str(), 0755), 0);
    test_support::write_text(dir.path() / "tolvane.toml",
                             std::string(over_http ? kOverHttp : "") + "kicad_cli = \"" + cli.string() + "\"\n");
    const fs::path sheet = dir.path() / "a.kicad_sch";
    test_support::write_text(sheet, "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");

    test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
    ASSERT_GT(child.pid(), 0);
    const int port = over_http ? child.http_port() : 0;
    if (over_http) {
      ASSERT_GT(port, 0) << child.log_text();
    }
    child.write_input(kLoadSchExport);
    ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"generate_netlist","arguments":{"schematic":")" +
                             sheet.string() + R"(","output":")" + (dir.path() / "a.net").string() + "\"}}}";
    int connection = -1;
    if (over_http) {
      connection = post_mcp(port, call, "application/json, text/event-stream");
      ASSERT_GE(connection, 0);
    } else {
      child.write_input(call + "\n");
    }
    const std::vector<pid_t> started = pids_in(dir.path() / "pids", 2);
    const pid_t group = started[0];
    EXPECT_FALSE(ended(started[0]));
    EXPECT_FALSE(ended(started[1]));

    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
    EXPECT_EQ(child.wait(), -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    int left = running_in_group(group);
    while (left != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      left = running_in_group(group);
    }
    EXPECT_EQ(left, 0) << "processes of kicad-cli's group outlived the server";
    ::kill(-group, SIGKILL);
    if (connection >= 0) ::close(connection);
  }
}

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

namespace tolvane {
namespace {

const char* const kFootprint =
    "(footprint \"R\" (version 20240108) (generator \"pcbnew\") (layer \"F.Cu\")\n"
    "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\"))\n)\n";

// What a footprint library holds besides its footprints: locks and scratch
// files.
std::vector<std::string> litter_in(const fs::path& library) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(library)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".kicad_mod")) out.push_back(name);
  }
  return out;
}

}  // namespace

// Servers killed outright while they edit a footprint leave their locks and
// scratch files in the library; the next server started in the project
// removes them, but not a lock a live process holds.
TEST(ChildShutdown, FootprintLibrariesAreCleanAfterTheNextStart) {
  test_support::TempFolder dir;
  const fs::path project = dir.path() / "board";
  const fs::path library = project / "lib" / "parts.pretty";
  test_support::write_text(project / "board.kicad_pro", "{}\n");
  test_support::write_text(library / "R.kicad_mod", kFootprint);
  test_support::write_text(library / "Held.kicad_mod", kFootprint);
  test_support::write_text(project / "top.pretty" / "C.kicad_mod", kFootprint);
  test_support::write_text(dir.path() / "tolvane.toml", "");

  std::size_t kills_with_litter = 0;
  long last_pid = 0;
  constexpr int kKills = 10;
  for (int round = 0; round < kKills; ++round) {
    test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata", project);
    ASSERT_GT(child.pid(), 0);
    last_pid = child.pid();
    child.write_input(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"library"}}})"
                      "\n");
    ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
    std::string edits;
    for (int i = 0; i < 400; ++i) {
      edits += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
               R"(,"method":"tools/call","params":{"name":"edit_footprint_pad","arguments":{"footprint_path":")" +
               (library / "R.kicad_mod").string() + R"(","pad_number":"1","width":)" + std::to_string(1 + (i % 2)) +
               "}}}\n";
    }
    child.write_input(edits);
    ASSERT_TRUE(child.wait_for_output("\"id\":" + std::to_string(100 + round * 13 % 50))) << child.log_text();
    child.kill_hard();
    EXPECT_EQ(child.wait(), -1);
    if (!litter_in(library).empty()) ++kills_with_litter;
  }
  // What a writer killed at the worst moment leaves, whatever the kills above
  // happened to hit: a lock nobody holds and a scratch file of a dead writer,
  // in both libraries.
  for (const fs::path& folder : {library, project / "top.pretty"}) {
    test_support::write_text(folder / "~R.kicad_mod.tolvane.lck", "");
    test_support::write_text(folder / ("R.kicad_mod." + std::to_string(last_pid) + ".7.kicad_tmp"), "(footprint");
  }
  // A lock this live process holds stays.
  auto held = sexp::open_document_lock(library / "Held.kicad_mod");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto shared = held->lock_shared();
  ASSERT_TRUE(shared.has_value());

  {
    test_support::ServingChild next(dir.path() / "tolvane.toml", dir.path() / "appdata", project);
    ASSERT_GT(next.pid(), 0);
    next.write_input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n");
    ASSERT_TRUE(next.wait_for_output("\"id\":1")) << next.log_text();
    next.close_input();
    EXPECT_EQ(next.wait(), 0) << next.log_text();
  }
  EXPECT_EQ(litter_in(library), std::vector<std::string>{"~Held.kicad_mod.tolvane.lck"});
  EXPECT_TRUE(litter_in(project / "top.pretty").empty());
  std::cout << "footprint library litter: " << kills_with_litter << " of " << kKills
            << " kills left some; after the next start, "
            << litter_in(library).size() - 1 + litter_in(project / "top.pretty").size() << " files\n";
}

}  // namespace tolvane
