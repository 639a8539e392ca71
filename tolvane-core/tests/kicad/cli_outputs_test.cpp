// The output rule and the inputs kicad-cli is let open, by effect: what
// stands at a path is still there byte for byte after a refusal, and a
// FIFO among the files kicad-cli would open is refused at once.

// Symbolic links, FIFOs, sockets and owners as POSIX has them.
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_sexp/parse_counts.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The kind of node and, for a file, its bytes; a link's target text.
std::string node(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file " + bytes_of(p);
}

bool make_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || p.string().size() >= sizeof addr.sun_path) return false;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

struct NodeCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* words;  // in the refusal
};

std::vector<NodeCase> node_cases(const fs::path& beside) {
  return {
      {"link to a file", [beside](const fs::path& p) { write(beside, "named\n"); fs::create_symlink(beside, p); },
       "is a symbolic link"},
      {"dangling link", [beside](const fs::path& p) { fs::create_symlink(beside, p); }, "whose target does not exist"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "it is a FIFO"},
      {"socket", [](const fs::path& p) { ASSERT_TRUE(make_socket(p)); }, "it is a socket"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
      {"read-only file",
       [](const fs::path& p) {
         write(p, "kept\n");
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       "read-only for this user"},
  };
}

}  // namespace

// Before a run and as a finished file moves in, every such node is refused
// and left as it was, and so is the file a link names.
TEST(OutputRule, LinksSpecialNodesAndReadOnlyFilesAreNeverReplaced) {
  TempFolder dir;
  int n = 0;
  for (const NodeCase& c : node_cases(dir / "named.json")) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / std::to_string(n++);
    fs::create_directories(folder);
    const fs::path out = folder / "o.json", beside = dir / "named.json";
    fs::remove(beside);
    c.make(out);
    const std::string before = node(out), before_beside = node(beside);

    auto checked = check_output(out, {".json"});
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find(c.words), std::string::npos) << checked.error().message();
    EXPECT_NE(checked.error().message().find(out.string()), std::string::npos) << checked.error().message();

    auto staging = create_export_staging_dir(out);
    ASSERT_TRUE(staging);
    write(staging->path() / "o.json", "{\"made\": true}\n");
    auto published = publish_staged_artifact(*staging, staging->path() / "o.json", out, "report");
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().message().find(c.words), std::string::npos) << published.error().message();

    EXPECT_EQ(node(out), before);
    EXPECT_EQ(node(beside), before_beside);
  }
}

// A file there is replaced only by a file of its own kind, and keeps its mode.
TEST(OutputRule, AFileIsReplacedOnlyByItsOwnKindAndKeepsItsMode) {
  TempFolder dir;
  const fs::path out = dir / "drc.json";
  write(out, "{\"mine\": 1}\n");
  EXPECT_FALSE(check_report_output(out, "{\"$schema\": \"x\"}\n", {".json"}));
  EXPECT_EQ(bytes_of(out), "{\"mine\": 1}\n");
  write(out, "{\"$schema\": \"old\"}\n");
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(check_report_output(out, "{\"$schema\": \"x\"}\n", {".json"}));

  auto staging = create_export_staging_dir(out);
  ASSERT_TRUE(staging);
  write(staging->path() / "drc.json", "{\"$schema\": \"new\"}\n");
  ASSERT_TRUE(publish_staged_artifact(*staging, staging->path() / "drc.json", out, "report"));
  EXPECT_EQ(bytes_of(out), "{\"$schema\": \"new\"}\n");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Every file kicad-cli opens for a design by itself: the design, the project
// files beside it, the library tables and each sheet. A FIFO at any of them
// is refused at once, naming it, before kicad-cli runs.
TEST(CliInputs, AFifoAmongTheFilesKicadCliOpensIsRefusedAtOnce) {
  const char* sheet =
      "(kicad_sch (version 20250114) (generator \"eeschema\")\n"
      "  (sheet (at 0 0) (size 10 10) (uuid \"0b7c1e5a-0000-4000-8000-000000000001\")\n"
      "    (property \"Sheetname\" \"child\" (at 0 0 0))\n"
      "    (property \"Sheetfile\" \"sub/child.kicad_sch\" (at 0 0 0))))\n";
  for (const char* fifo : {"p.kicad_sch", "p.kicad_pcb", "p.kicad_pro", "p.kicad_prl", "p.kicad_dru", "sym-lib-table",
                           "fp-lib-table", "sub/child.kicad_sch", "sub/grandchild.kicad_sch"}) {
    SCOPED_TRACE(fifo);
    TempFolder dir;
    fs::create_directories(dir / "sub");
    write(dir / "p.kicad_sch", sheet);
    write(dir / "p.kicad_pcb", "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n");
    write(dir / "sub/child.kicad_sch",
          "(kicad_sch (version 20250114) (generator \"eeschema\")\n"
          "  (sheet (at 0 0) (size 10 10) (uuid \"0b7c1e5a-0000-4000-8000-000000000002\")\n"
          "    (property \"Sheetname\" \"g\" (at 0 0 0))\n"
          "    (property \"Sheetfile\" \"grandchild.kicad_sch\" (at 0 0 0))))\n");
    // The sheets a check read before, which a later check of the call is
    // handed: a file that has since become a FIFO is refused all the same.
    SheetFileNames known;
    ASSERT_TRUE(check_cli_arguments({"sch", "erc", (dir / "p.kicad_sch").string()}, &known));
    fs::remove(dir / fifo);
    ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0644), 0);
    const std::string design = std::string(fifo) == "p.kicad_sch" ? "p.kicad_sch" : "p.kicad_pcb";
    for (const std::string& d : {design, std::string("p.kicad_sch")}) {
      if (std::string(fifo) == "p.kicad_pcb" && d == "p.kicad_sch") continue;  // a schematic's run opens no board
      for (SheetFileNames* names : {static_cast<SheetFileNames*>(nullptr), &known}) {
        const auto started = std::chrono::steady_clock::now();
        auto checked = check_cli_arguments({"sch", "export", "netlist", "--output", (dir / "o.net").string(),
                                            (dir / d).string()},
                                           names);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(checked) << d;
        EXPECT_NE(checked.error().describe().find("FIFO"), std::string::npos) << checked.error().describe();
        EXPECT_NE(checked.error().describe().find(fifo), std::string::npos) << checked.error().describe();
        EXPECT_LT(took, std::chrono::milliseconds(300));
      }
    }
  }
}

// A check handed the sheets read before parses none whose bytes it knows,
// and follows a sheet whose text has changed since to the sheets it names
// now.
TEST(CliInputs, SheetsReadBeforeAreNotParsedAgainUnlessTheirTextChanged) {
  TempFolder dir;
  fs::create_directories(dir / "sub");
  const auto sheet_naming = [](const char* file) {
    return std::string("(kicad_sch (version 20250114) (generator \"eeschema\")\n"
                       "  (sheet (at 0 0) (size 10 10) (uuid \"0b7c1e5a-0000-4000-8000-000000000001\")\n"
                       "    (property \"Sheetname\" \"child\" (at 0 0 0))\n"
                       "    (property \"Sheetfile\" \"") +
           file + "\" (at 0 0 0))))\n";
  };
  write(dir / "p.kicad_sch", sheet_naming("sub/child.kicad_sch"));
  write(dir / "sub/child.kicad_sch", "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");
  const std::vector<std::string> run = {"sch", "erc", (dir / "p.kicad_sch").string()};
  SheetFileNames known;
  const auto parses = [&] {
    tolvane::sexp::ParseRecorder recorder;
    EXPECT_TRUE(check_cli_arguments(run, &known));
    return recorder.documents();
  };
  EXPECT_EQ(parses(), 2u);
  EXPECT_EQ(parses(), 0u);
  write(dir / "p.kicad_sch", sheet_naming("sub/other.kicad_sch"));
  ASSERT_EQ(::mkfifo((dir / "sub/other.kicad_sch").c_str(), 0644), 0);
  auto refused = check_cli_arguments(run, &known);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().describe().find("other.kicad_sch"), std::string::npos) << refused.error().describe();
}

// The libraries the tables name are opened by kicad-cli too, and so are the
// global tables of the chosen KiCad: a FIFO footprint in a library of the
// project's fp-lib-table, or a FIFO global sym-lib-table, is refused before
// anything runs, naming it.
TEST(CliInputs, AFifoInALibraryOrAsAGlobalTableIsRefusedBeforeKicadCliRuns) {
  TempFolder dir;
  write(dir / "p.kicad_pcb", "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n");
  write(dir / "p.kicad_sch", "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");
  fs::create_directories(dir / "config/9.0");
  tolvane::core::set_kicad_config_search_for_testing(tolvane::core::KicadConfigSearch{dir / "config", 9, {}});
  const std::vector<std::string> board_run = {"pcb", "drc", "--output", (dir / "r.json").string(),
                                              (dir / "p.kicad_pcb").string()};
  EXPECT_TRUE(check_cli_arguments(board_run));

  fs::create_directories(dir / "my.pretty");
  write(dir / "my.pretty" / "R.kicad_mod", "(footprint \"R\")\n");
  ASSERT_EQ(::mkfifo((dir / "my.pretty" / "NEWFP.kicad_mod").c_str(), 0644), 0);
  write(dir / "fp-lib-table",
        "(fp_lib_table (version 7)\n  (lib (name \"my\")(type \"KiCad\")(uri \"${KIPRJMOD}/my.pretty\")(options \"\")(descr \"\")))\n");
  auto refused = check_cli_arguments(board_run);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().describe().find((dir / "my.pretty" / "NEWFP.kicad_mod").string()), std::string::npos)
      << refused.error().describe();
  EXPECT_NE(refused.error().describe().find("FIFO"), std::string::npos) << refused.error().describe();
  fs::remove(dir / "my.pretty" / "NEWFP.kicad_mod");
  EXPECT_TRUE(check_cli_arguments(board_run));

  ASSERT_EQ(::mkfifo((dir / "config/9.0/sym-lib-table").c_str(), 0644), 0);
  auto global = check_cli_arguments({"sch", "erc", "--output", (dir / "erc.json").string(), (dir / "p.kicad_sch").string()});
  ASSERT_FALSE(global);
  EXPECT_NE(global.error().describe().find((dir / "config/9.0/sym-lib-table").string()), std::string::npos)
      << global.error().describe();
  tolvane::core::set_kicad_config_search_for_testing(std::nullopt);
}

// The runner refuses before it starts anything: the stand-in is never run.
TEST(CliInputs, TheRunnerRefusesAFifoOutputWithoutStartingKicadCli) {
  TempFolder dir;
  write(dir / "p.kicad_pcb", "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n");
  ASSERT_EQ(::mkfifo((dir / "o.svg").c_str(), 0644), 0);
  const auto started = std::chrono::steady_clock::now();
  auto run = run_kicad_cli({"/nonexistent/kicad-cli",
                            {"pcb", "export", "svg", "--output", (dir / "o.svg").string(), (dir / "p.kicad_pcb").string()},
                            kKicadCliTimeout});
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("it is a FIFO"), std::string::npos) << run.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(node(dir / "o.svg"), "fifo");
}

// A start refused because the server is ending names that, not a spawn
// failure; a stop of the request ends a running kicad-cli with its own words.
TEST(KicadCliRunner, AStoppedRequestEndsItsKicadCliAndSaysSo) {
  TempFolder dir;
  const fs::path hang = dir / "kicad-cli";
  write(hang, "#!/bin/sh\nexec sleep 1000\n");
  fs::permissions(hang, fs::perms::owner_all);
  std::stop_source gone;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gone.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  KicadCliInvocation run{hang.string(), {"version"}, kKicadCliTimeout};
  run.stop = gone.get_token();
  auto out = run_kicad_cli(run);
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "kicad-cli was stopped before it finished: the request that started it has gone");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto again = run_kicad_cli(run);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kicad-cli was not started: it was stopped before it began");
}

#endif  // _WIN32
