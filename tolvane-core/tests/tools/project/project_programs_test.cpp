// The project tools that start other programs: the viewer launch with a
// stand-in viewer (one that stays up, ones that exit early with or without
// standard error, the placeholder viewer of the build) and snapshots with the
// kicad-cli stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "../../../src/tools/project/project_tools.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"

using namespace tolvane;
using namespace tolvane::core;
using cli_test::EnvGuard;
using cli_test::LogCapture;
using cli_test::TempFolder;
namespace fs = std::filesystem;

namespace {

fs::path viewer_standin() {
  return fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("plotwick-standin");
}

// Bounded waits for what a child does on its own time.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class ViewerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    schematic_ = (dir_ / "amp.kicad_sch").string();
    cli_test::write_file(schematic_, "(kicad_sch)\n");
    options_.candidates = {dir_ / "missing-viewer", viewer_standin()};
    // A launch returns as soon as the child exits, so a child meant to exit
    // early is given all the time a loaded machine (or Wine) may need to start
    // it; only the case of a viewer that stays up waits the window out.
    options_.watch = std::chrono::seconds(60);
    options_.stderr_dir = dir_.path();
    options_.watcher_done = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    cli_test::write_file(dir_ / "stop", "");
    EXPECT_TRUE(wait_for([&] { return options_.watcher_done->load(); }));
  }
  // The launch with the stand-in told what to do through its environment.
  CallToolResult launch(std::vector<std::pair<std::string, std::string>> env, const std::string& kicad_cli = "kicad-cli") {
    std::vector<std::unique_ptr<EnvGuard>> guards;
    guards.push_back(std::make_unique<EnvGuard>("PLOTWICK_STANDIN_RECORD", (dir_ / "record.json").c_str()));
    for (const auto& [k, v] : env) guards.push_back(std::make_unique<EnvGuard>(k, v.c_str()));
    return project::launch_viewer(schematic_, kicad_cli, options_);
  }
  json record() {
    EXPECT_TRUE(wait_for([&] { return fs::exists(dir_ / "record.json") && fs::file_size(dir_ / "record.json") > 0; }));
    return json::parse(cli_test::read_file(dir_ / "record.json"));
  }

  TempFolder dir_;
  std::string schematic_;
  project::ViewerLaunchOptions options_;
};

TEST_F(ViewerLaunch, AViewerThatStaysUpIsLaunchedWithNullStdinAndNoStdout) {
  LogCapture log;
  options_.watch = std::chrono::milliseconds(300);
  CallToolResult r = launch({{"PLOTWICK_STANDIN_STAY", (dir_ / "stop").string()},
                             {"PLOTWICK_STANDIN_STDERR", "warming up\n"}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  EXPECT_EQ(json::parse(*r.first_text()),
            json({{"launched", true},
                  {"note", "Plotwick opened. It will auto-refresh as you make changes to the schematic file."},
                  {"schematic", schematic_},
                  {"viewer", viewer_standin().string()}}));
  json rec = record();
  EXPECT_EQ(rec["args"], json::array({"--kicad-cli", "kicad-cli", schematic_}));
  EXPECT_EQ(rec["stdin_eof"], true);
  EXPECT_EQ(rec["stdout_is_null"], true);
  EXPECT_FALSE(options_.watcher_done->load());  // still followed while it runs

  cli_test::write_file(dir_ / "stop", "");
  ASSERT_TRUE(wait_for([&] { return options_.watcher_done->load(); }));
  EXPECT_EQ(log.lines_with("Launching plotwick: " + tolvane::test::shown_path(viewer_standin()) + " " + schematic_).size(), 1u);
  auto warned = log.lines_with("plotwick: warming up");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
  // The private stderr folder is gone with the viewer.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find("tolvane-plotwick-"), std::string::npos);
}

TEST_F(ViewerLaunch, EarlyExitReportsTheLastTwentyLinesCut) {
  LogCapture log;
  CallToolResult r = launch({{"PLOTWICK_STANDIN_LINES", "25"}, {"PLOTWICK_STANDIN_EXIT", "3"}});
  ASSERT_TRUE(r.is_error);
  std::string expected = "Plotwick exited during startup (exit code: 3). Its stderr ended with:\n";
  for (int i = 6; i <= 25; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(600, 'x');
    expected += line.substr(0, 500) + (i < 25 ? "\n" : "");
  }
  EXPECT_EQ(*r.first_text(), expected);
  EXPECT_EQ(log.lines_with("line 1 xxx").size(), 1u);  // the log has every line, in full
  EXPECT_EQ(log.lines_with(std::string(600, 'x')).size(), 25u);
}

TEST_F(ViewerLaunch, EarlyExitTextsDropBlankLinesAndCarriageReturns) {
  CallToolResult r = launch({{"PLOTWICK_STANDIN_STDERR", "  first\r\n\n   \r\nsecond  \nno newline"},
                             {"PLOTWICK_STANDIN_EXIT", "1"}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Plotwick exited during startup (exit code: 1). Its stderr ended with:\n  first\nsecond\nno newline");

  r = launch({}, "");
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Plotwick exited during startup (exit code: 0) with no stderr output.");
  EXPECT_EQ(record()["args"], json::array({schematic_}));
}

// A program the viewer started can still hold its standard error after the
// viewer has ended, and Windows removes no open file: the private folder goes
// once it is let go of, after an early exit and after a viewer that ran.
TEST_F(ViewerLaunch, TheStderrFolderGoesOnceAProgramTheViewerStartedLetsGoOfIt) {
  auto folders_left = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      n += e.path().filename().string().starts_with("tolvane-plotwick-");
    return n;
  };
  CallToolResult r = launch(
      {{"PLOTWICK_STANDIN_STDERR", "bye\n"}, {"PLOTWICK_STANDIN_EXIT", "2"}, {"PLOTWICK_STANDIN_HELPER_MS", "700"}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Plotwick exited during startup (exit code: 2). Its stderr ended with:\nbye");
  EXPECT_EQ(folders_left(), 0);

  options_.watch = std::chrono::milliseconds(300);
  options_.watcher_done->store(false);
  r = launch({{"PLOTWICK_STANDIN_STAY", (dir_ / "stop").string()}, {"PLOTWICK_STANDIN_HELPER_MS", "700"}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  cli_test::write_file(dir_ / "stop", "");
  ASSERT_TRUE(wait_for([&] { return options_.watcher_done->load(); }));
  EXPECT_EQ(folders_left(), 0);
}

TEST_F(ViewerLaunch, MissingSchematicOrViewerIsRefusedBeforeAnythingStarts) {
  CallToolResult r = project::launch_viewer((dir_ / "nope.kicad_sch").string(), "kicad-cli", options_);
  EXPECT_EQ(*r.first_text(), "File not found: " + (dir_ / "nope.kicad_sch").string());
  options_.candidates = {dir_ / "missing-viewer"};
  r = project::launch_viewer(dir_.path().string(), "kicad-cli", options_);  // a folder passes the check
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Plotwick binary (" + tolvane::platform::program_file_name("plotwick") +
                                ") not found. It should be in the same directory as " +
                                tolvane::platform::program_file_name("tolvane") + ".");
  EXPECT_FALSE(fs::exists(dir_ / "record.json"));
  options_.watcher_done->store(true);
}

// The viewer of this build, with no display to open its window on, says why
// it cannot run, and the launch hands that on.
TEST_F(ViewerLaunch, TheViewerOfTheBuildWithoutADisplayCountsAsAnEarlyExit) {
  fs::path viewer = fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("plotwick");
  if (!fs::exists(viewer)) {
    options_.watcher_done->store(true);  // nothing was launched for TearDown to wait for
    GTEST_SKIP() << "no viewer program in this build";
  }
  options_.candidates = {viewer};
  // Loading GTK and WebKit takes longer than the stand-in's start.
  options_.watch = std::chrono::seconds(30);
  EnvGuard backend("GDK_BACKEND", "x11");
  EnvGuard display("DISPLAY", ":65000");
  CallToolResult r = project::launch_viewer(schematic_, "kicad-cli", options_);
  ASSERT_TRUE(r.is_error);
  EXPECT_TRUE(r.first_text()->starts_with("Plotwick exited during startup (exit code: 101). Its stderr ended with:\n"
                                          "error while building plotwick"))
      << *r.first_text();
}

TEST(ViewerExitStatus, WindowsStatusValuesAreHexadecimal) {
  EXPECT_EQ(project::exit_status_text(0), "exit code: 0");
  EXPECT_EQ(project::exit_status_text(1), "exit code: 1");
  EXPECT_EQ(project::exit_status_text(0xC0000135u), "exit code: 0xc0000135");
}

// ---- snapshots ----

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override { frame_.context().options.kicad_cli = cli_test::standin(); }
  std::vector<std::string> hidden_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : cli_test::entries(dir))
      if (e.starts_with(".")) out.push_back(e);
    return out;
  }

  TempFolder dir_;
  ::tolvane::test::ToolCall frame_{{"project"}};
};

TEST_F(Snapshot, SchematicOnlyWithTheDefaultLabel) {
  cli_test::Scenario scenario;
  fs::path out = dir_ / "snaps" / "deep";
  std::string sch = (dir_ / "amp.kicad_sch").string();
  CallToolResult r = frame_.call("snapshot_project", {{"schematic", sch}, {"output_dir", out.string()}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json j = json::parse(*r.first_text());
  const auto t = j["timestamp"].get<std::int64_t>();
  EXPECT_GT(t, 0);
  EXPECT_EQ(j, json({{"label", "snapshot"}, {"snapshot", tolvane::test::shown_path(out / ("amp_snapshot_" + std::to_string(t) + ".pdf"))}, {"timestamp", t}}));
  EXPECT_GT(fs::file_size(j["snapshot"].get<std::string>()), 0u);
  auto runs = scenario.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 6u);
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 4),
            (std::vector<std::string>{"sch", "export", "pdf", "--output"}));
  // Staged in a private folder beside the output folder, so that kicad-cli's
  // path to it never passes through the folder published into.
  EXPECT_TRUE(fs::path(runs[0][4]).parent_path().filename().string().starts_with(".tolvane-export-")) << runs[0][4];
  EXPECT_EQ(fs::path(runs[0][4]).parent_path().parent_path(), out.parent_path()) << runs[0][4];
  EXPECT_EQ(runs[0][5], sch);
  EXPECT_TRUE(hidden_entries(out).empty());
}

TEST_F(Snapshot, BoardPdfIsNamedAfterTheSchematicStem) {
  cli_test::Scenario scenario;
  // kicad-cli loads the board before it plots it.
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_export/board.kicad_pcb", dir_ / "board.kicad_pcb");
  fs::path out = dir_ / "snaps";
  CallToolResult r = frame_.call("snapshot_project", {{"schematic", (dir_ / "amp.rev2.kicad_sch").string()},
                           {"pcb", (dir_ / "board.kicad_pcb").string()},
                           {"output_dir", out.string()},
                           {"label", ""}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json j = json::parse(*r.first_text());
  const std::string t = std::to_string(j["timestamp"].get<std::int64_t>());
  EXPECT_EQ(j["snapshot"], (out / ("amp.rev2__" + t + ".pdf")).string());
  EXPECT_EQ(j["pcb_snapshot"], (out / ("amp.rev2_pcb__" + t + ".pdf")).string());
  auto runs = scenario.runs();
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> board = runs[1];
  ASSERT_EQ(board.size(), 9u);
  board[4] = "<staged>";
  EXPECT_EQ(board, (std::vector<std::string>{"pcb", "export", "pdf", "--output", "<staged>", "--mode-single", "--layers",
                                             "F.Cu,B.Cu,F.Silkscreen,B.Silkscreen,Edge.Cuts",
                                             (dir_ / "board.kicad_pcb").string()}));
  EXPECT_TRUE(fs::exists(j["pcb_snapshot"].get<std::string>()));
  EXPECT_TRUE(hidden_entries(out).empty());
}

// The output folder swapped for a link to another folder over and over while
// snapshots of the schematic and the board are taken: each call publishes
// into the folder it held from its start or refuses, and nothing is ever
// written into the other folder.
TEST_F(Snapshot, AnOutputFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  cli_test::Scenario scenario;
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_export/board.kicad_pcb", dir_ / "board.kicad_pcb");
  const fs::path out = dir_ / "snaps";
  fs::create_directory(out);
  TempFolder other;
  const cli_test::RacedCalls calls = cli_test::call_while_swapped(out, other.path(), 30, [&](int run) {
    return !frame_.call("snapshot_project", {{"schematic", (dir_ / "amp.kicad_sch").string()},
                                             {"pcb", (dir_ / "board.kicad_pcb").string()},
                                             {"output_dir", out.string()},
                                             {"label", "run" + std::to_string(run)}})
                .is_error;
  });
  EXPECT_EQ(calls.written_through, std::vector<int>{}) << calls.describe();
  EXPECT_TRUE(hidden_entries(out).empty());
  EXPECT_GT(calls.published, 0);
}

TEST_F(Snapshot, FailedExportsLeaveNoFileUnderTheFinalName) {
  fs::path out = dir_ / "snaps";
  {
    cli_test::Scenario scenario(json{{"output", "missing"}});
    CallToolResult r = frame_.call("snapshot_project", {{"schematic", (dir_ / "amp.kicad_sch").string()}, {"output_dir", out.string()}});
    ASSERT_TRUE(r.is_error);
    json e = json::parse(*r.first_text());
    EXPECT_EQ(e["error"]["kind"], "handler_error");
    EXPECT_NE(e["message"].get<std::string>().find("schematic PDF"), std::string::npos) << e.dump();
  }
  {
    cli_test::Scenario scenario(json{{"exit_code", 3}, {"stderr", "Error: no such file\n"}});
    CallToolResult r = frame_.call("snapshot_project", {{"schematic", (dir_ / "amp.kicad_sch").string()}, {"output_dir", out.string()}});
    ASSERT_TRUE(r.is_error);
    json e = json::parse(*r.first_text());
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Tool error: kicad-cli exited with 3:")) << e.dump();
  }
  EXPECT_TRUE(cli_test::entries(out).empty());
}

}  // namespace

// The viewer looks a bare name up on PATH alone: it is given the program the
// setting resolves to, KiCad's install folders included.
TEST(ViewerKicadCli, TheViewerGetsTheResolvedProgram) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux's program names; Windows adds .exe";
#endif
  TempFolder t;
  for (const char* p : {"pathbin/kicad-cli", "root/bin/kicad-cli"}) {
    cli_test::write_file(t / p, "#!/bin/sh\n");
    fs::permissions(t / p, fs::perms::owner_all);
  }
  const KicadInstallRoots roots{t / "root"};
  struct Case {
    const char* name;
    std::string configured;
    KicadInstallRoots roots;
    std::string given;
  };
  const std::string root_cli = (t / "root/bin/kicad-cli").string();
  const std::vector<Case> cases = {
      {"the bare name, on PATH", "kicad-cli", roots, (t / "pathbin/kicad-cli").string()},
      {"an absolute path", root_cli, {}, root_cli},
      {"nothing set: the installed one", "", roots, root_cli},
      {"nothing set, nothing installed", "", {}, ""},
      {"a missing path, as configured", (t / "gone/kicad-cli").string(), roots, (t / "gone/kicad-cli").string()},
  };
  EnvGuard path("PATH", (t / "pathbin").c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project::viewer_kicad_cli(c.configured, c.roots), c.given);
  }
  EnvGuard no_path("PATH", "/nonexistent");
  EXPECT_EQ(project::viewer_kicad_cli("kicad-cli", roots), root_cli);
  EXPECT_EQ(project::viewer_kicad_cli("kicad-cli", {}), "kicad-cli");
}
