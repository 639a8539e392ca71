// check_kicad_ui and launch_kicad_ui: process detection over an injected
// process table, the completed and timed-out verdicts against the KiCad
// stand-in, the time-out rules, and launches of programs standing in for
// KiCad (the KiCad stand-in program starting after a delay, and the viewer
// stand-in, which records its arguments and standard streams).
#include <gtest/gtest.h>

#include <thread>

#include "../../../src/tools/verification/kicad_ui.hpp"
#include "../../support/cli_support.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process_table.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using platform::ProcessEntry;
using Clock = std::chrono::steady_clock;

namespace {

json ui_parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

TEST(KicadProcessNames, EditorsCountAndTheBatchToolDoesNot) {
  // The match ignores case, the folder, surrounding quotes (doubled ones too) and an .exe ending,
  // with either kind of slash.
  for (const char* yes : {"kicad", "KiCad.exe", "\"eeschema.exe\"", "C:\\Program Files\\KiCad\\9.0\\bin\\pcbnew.EXE",
                          "/usr/bin/kicad", "\"\"pcbnew\"\""})
    EXPECT_TRUE(verification::is_kicad_program_name(yes)) << yes;
  // What is left after that must be a whole program name: kicad2 and kicad.exe.bak begin with one
  // and still do not count. Empty text and bare quotes are refused as well.
  for (const char* no : {"kicad-cli", "kicad-cli.exe", "", "\"\"", "Image", "=========", "kicad.exe.bak", "kicad2"})
    EXPECT_FALSE(verification::is_kicad_program_name(no)) << no;
}

TEST(KicadProcessNames, ProcessTableCountsByShortOrExecutableName) {
  std::vector<ProcessEntry> table{{1, "bash", "bash"}, {2, "kicad-cli", "kicad-cli"}};
  // Captures the table by reference, so the rows changed below are seen by the next call.
  auto lister = [&] { return table; };
  EXPECT_TRUE(verification::kicad_processes(lister).empty());
  table.push_back({3, "eeschema", ""});
  EXPECT_FALSE(verification::kicad_processes(lister).empty());
  // The short name is python3 here and the executable name alone makes it count; the row before
  // had it the other way round.
  table.back() = {3, "python3", "kicad"};
  EXPECT_FALSE(verification::kicad_processes(lister).empty());
  // A lister that throws gives an empty list instead of passing the exception on, and so does a
  // lister that is not set.
  EXPECT_TRUE(verification::kicad_processes([]() -> std::vector<ProcessEntry> { throw std::runtime_error("x"); }).empty());
  EXPECT_TRUE(verification::kicad_processes({}).empty());
}

TEST(KicadProcessNames, SystemTableListsThisProgram) {
  const long self = platform::process_id();
  const std::string exe = platform::executable_path()->filename().string();
  std::optional<ProcessEntry> found;
  for (const auto& p : platform::list_processes())
    if (p.pid == self) found = p;
  ASSERT_TRUE(found);
  // The executable name must be whole even where the short name is cut, since a long program name
  // can be recognised only by it.
  EXPECT_EQ(found->executable, exe);
#ifdef _WIN32
  // Windows keeps the whole image name.
  EXPECT_EQ(found->name, exe);
#else
  // The system keeps the first 15 bytes of the name.
  EXPECT_EQ(found->name, exe.substr(0, 15));
#endif
}

class KicadUi : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.ipc_address = "ipc://" + (t / "no-kicad.sock").string();
    // Reads table_ at the time of each call, so a test can assign a new table between two checks.
    options_.list_processes = [this] { return table_; };
    options_.stderr_dir = t / "tmp";
    fs::create_directories(options_.stderr_dir);
  }
  // Runs the request reader and then the check, as two steps. A refusal by the reader goes through
  // answered() as well, so tests read refusals and verdicts in the same way.
  json check(json args) {
    auto request = verification::read_kicad_ui_check(args);
    auto r = request ? answered(verification::check_kicad_ui_with(*request, config_, options_))
                     : answered(std::unexpected(std::move(request).error()));
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    return ui_parse(*r);
  }
  // Works like check(), but hands back the whole result, because the launch tests also look at
  // is_error and at texts that are not JSON.
  CallToolResult launch(json args) {
    auto request = verification::read_kicad_ui_launch(args);
    auto r = request ? answered(verification::launch_kicad_ui_with(*request, config_, options_))
                     : answered(std::unexpected(std::move(request).error()));
    EXPECT_TRUE(r);
    return r ? *r : CallToolResult{};
  }
  // A shell script standing in for the KiCad program.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = t / name;
    write_file(p, "#!/bin/sh\n" + body);
    // A newly written file is not executable, and without this step the launch would fail for the
    // wrong reason.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // A stand-in program of the build, started in KiCad's place.
  static std::string standin_program(const char* name) {
    return std::string(TOLVANE_BIN_DIR) + "/" + platform::program_file_name(name);
  }
  static bool wait_for_file(const fs::path& p) {
    // Looks up to 200 times with 50 ms between, so it gives up after about 10 seconds.
    for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file can exist before its writer has finished, so a reader that went on at once could
    // find it half written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(p);
  }

  TempFolder t;
  EnvGuard socket_{"KICAD_API_SOCKET", nullptr};
  EnvGuard token_{"KICAD_API_TOKEN", nullptr};
  ServerOptions config_;
  verification::KicadUiOptions options_;
  std::vector<ProcessEntry> table_;
};

TEST_F(KicadUi, CompletedVerdicts) {
  // Nothing running, nothing listening.
  json v = check(json::object());
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["process_detected"], false);
  EXPECT_EQ(v["ipc_responsive"], false);
  EXPECT_EQ(v["timed_out"], false);
  // With no argument the time-out is 5 seconds, and the answer repeats the value used.
  EXPECT_EQ(v["timeout_seconds"], 5);
  EXPECT_EQ(v["ipc_failure"]["kind"], "no_listener") << v.dump();
  EXPECT_FALSE(v.contains("note"));
  EXPECT_TRUE(v["elapsed_ms"].is_number_integer());

  // KiCad running with its API switched off.
  table_ = {{10, "kicad", "kicad"}, {11, "kicad-cli", "kicad-cli"}};
  // A null time-out counts as one not given, so the default of 5 applies again.
  v = check({{"timeout_seconds", nullptr}});
  // A process in the table is enough for running, even though nothing answers.
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["process_detected"], true);
  EXPECT_EQ(v["ipc_responsive"], false);
  EXPECT_EQ(v["timeout_seconds"], 5);

  // KiCad answering under a name the table does not show.
  table_ = {{11, "kicad-cli", "kicad-cli"}};
  KiCadStandIn kicad;
  config_.ipc_address = kicad.address();
  v = check({{"timeout_seconds", 300}});
  // Here it is the reverse: the table has only kicad-cli, which does not count, and the answer
  // over IPC alone makes running true.
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["process_detected"], false);
  EXPECT_EQ(v["ipc_responsive"], true);
  EXPECT_EQ(v["ipc_failure"], nullptr);
  EXPECT_EQ(v["timeout_seconds"], 300);
}

// A KiCad in the process table that does not answer here is named, with the
// address this server tried, as not the one it talks to.
TEST_F(KicadUi, AKiCadThatDoesNotAnswerHereIsNamedInTheNote) {
  // Copied before the address is changed further down, because the expected note quotes the one
  // that was tried.
  const std::string address = config_.ipc_address;
  struct Case {
    std::vector<ProcessEntry> table;
    std::string seen;
  };
  // The second table shows three rules at once: kicad-cli is left out, process 12 has no short
  // name and is named by its executable, and the rest keep the order of the table.
  const std::vector<Case> cases = {
      {{{10, "pcbnew", "pcbnew"}}, "pcbnew (process 10)"},
      {{{11, "kicad-cli", "kicad-cli"}, {12, "", "kicad"}, {13, "eeschema", "eeschema"}},
       "kicad (process 12), eeschema (process 13)"},
  };
  for (const auto& c : cases) {
    table_ = c.table;
    json v = check(json::object());
    EXPECT_EQ(v["running"], true);
    EXPECT_EQ(v["ipc_responsive"], false);
    EXPECT_EQ(v["note"], "A KiCad process runs on this machine (" + c.seen +
                             "), but none answers at this server's IPC address " + address +
                             ": it is not the KiCad this server talks to. Switch its API on (Preferences > Preferences > Plugins > "
                             "Enable KiCad API) and restart it, or set ipc_address to the socket it serves.");
  }
  // The KiCad that answers here needs no note, whatever else runs.
  KiCadStandIn kicad;
  config_.ipc_address = kicad.address();
  EXPECT_FALSE(check(json::object()).contains("note"));
}

TEST_F(KicadUi, PingSlowerThanTheTimeOutGivesTheTimedOutVerdict) {
  KiCadStandIn kicad;
  Fault slow;
  slow.run_handler = true;
  // The delay is well above the 1 second allowed below, so the time-out comes first without a
  // close race.
  slow.delay = std::chrono::milliseconds(2500);
  kicad.add_fault("kiapi.common.commands.Ping", slow);
  config_.ipc_address = kicad.address();
  table_ = {{10, "kicad", "kicad"}};
  json v = check({{"timeout_seconds", 1}});
  EXPECT_EQ(v["timed_out"], true);
  // The table does list kicad, but a check that ran out of time reports null, meaning not known,
  // instead of a partial finding.
  EXPECT_EQ(v["running"], nullptr);
  EXPECT_EQ(v["process_detected"], nullptr);
  EXPECT_EQ(v["ipc_failure"], nullptr);
  EXPECT_EQ(v["ipc_responsive"], false);
  EXPECT_EQ(v["note"], "KiCad health check exceeded the requested timeout");
  EXPECT_GE(v["elapsed_ms"].get<long long>(), 1000);
  EXPECT_LT(v["elapsed_ms"].get<long long>(), 2500);
  // The abandoned probe ends by itself before the stand-in goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
}

TEST_F(KicadUi, TimeOutsOutsideTheRangeAreRefusedBeforeAnyProbe) {
  bool listed = false;
  // Replaces the fixture's lister with one that leaves a trace, so the last line can tell whether
  // the process table was read.
  options_.list_processes = [&] {
    listed = true;
    return std::vector<ProcessEntry>{};
  };
  // These are the integers just outside the range of 1 to 300, and they get the range message.
  for (json bad : {json(0), json(301)}) {
    json e = check({{"timeout_seconds", bad}});
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "timeout_seconds"},
                                {"reason", "must be between 1 and 300 seconds"}}));
    EXPECT_EQ(e["message"], "Argument 'timeout_seconds' must be between 1 and 300 seconds");
  }
  // The others get the type message. That includes 5.0, which is whole but not stored as an
  // integer, and -1, which is an integer but not an unsigned one.
  for (json bad : {json(-1), json(2.5), json(5.0), json("5"), json(true)}) {
    json e = check({{"timeout_seconds", bad}});
    EXPECT_EQ(e["error"]["reason"], "must be an integer from 1 to 300") << bad.dump();
    EXPECT_EQ(e["message"], "Argument 'timeout_seconds' must be an integer from 1 to 300");
  }
  EXPECT_FALSE(listed);
}

TEST_F(KicadUi, LaunchWithoutWaitPassesTheProjectOnly) {
  const fs::path seen = t / "args.json";
  EnvGuard record{"PLOTWICK_STANDIN_RECORD", seen.c_str()};
  config_.kicad_binary = standin_program("plotwick-standin");
  CallToolResult r = launch({{"project", "/p/amp.kicad_pro"}, {"wait_ready", false}});
  // Without waiting nothing is known about the API, so ipc_ready is null and not false.
  EXPECT_EQ(ui_parse(r), (json{{"ipc_ready", nullptr}, {"launched", true}}));
  // The launch returns without waiting for the program, so its record may not be there yet.
  ASSERT_TRUE(wait_for_file(seen));
  EXPECT_EQ(json::parse(read_file(seen))["args"], json::array({"/p/amp.kicad_pro"}));
  // Without this the next wait would find the old record at once and check the arguments of the
  // first launch.
  fs::remove(seen);
  // A project that is not text gives no argument.
  EXPECT_EQ(ui_parse(launch({{"project", 5}, {"wait_ready", false}}))["launched"], true);
  ASSERT_TRUE(wait_for_file(seen));
  EXPECT_EQ(json::parse(read_file(seen))["args"], json::array());
}

TEST_F(KicadUi, ProjectThatReadsAsAnOptionIsRefusedAndNothingStarts) {
  const fs::path seen = t / "ran.txt";
  config_.kicad_binary = script("kicad", "touch '" + seen.string() + "'\n");
  CallToolResult r = launch({{"project", "--help"}, {"wait_ready", false}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(ui_parse(r)["error"]["kind"], "invalid_argument");
  EXPECT_EQ(ui_parse(r)["error"]["field"], "project");
  // Gives a script that was started by mistake time to leave its file; checking at once could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(KicadUi, NoKicadAnywhereIsAFailedLaunch) {
  // The search path, the configured program and the configured kicad-cli all lead nowhere, so a
  // KiCad installed on the test machine does not change the result.
  EnvGuard path{"PATH", (t / "empty").c_str()};
  config_.kicad_binary = (t / "nowhere" / "kicad").string();
  config_.kicad_cli = (t / "nowhere" / "kicad-cli").string();
  CallToolResult r = launch({{"wait_ready", false}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Failed to launch KiCAD (" + platform::program_file_name("kicad") +
                                 "): No such file or directory (os error 2)");
}

TEST_F(KicadUi, LaunchWaitsUntilTheDelayedKicadAnswers) {
  const fs::path socket = t / "kicad.sock";
  config_.ipc_address = "ipc://" + socket.string();
  // The stand-in program listens a second after it starts, and serves 3 s.
  EnvGuard at{"KICAD_STANDIN_SOCKET", socket.c_str()};
  EnvGuard delay{"KICAD_STANDIN_START_DELAY_MS", "1000"};
  EnvGuard serve{"KICAD_STANDIN_SERVE_SECONDS", "3"};
  config_.kicad_binary = standin_program("kicad-standin");
  const auto start = Clock::now();
  // The 15 seconds leave ample room for the 1 second start delay, so a slow machine does not turn
  // this into a time-out.
  CallToolResult r = launch({{"timeout_seconds", 15}});
  EXPECT_EQ(ui_parse(r), (json{{"ipc_ready", true}, {"launched", true}})) << *r.first_text();
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(KicadUi, KicadThatNeverAnswersIsProbedOnceForTimeOutZero) {
  config_.kicad_binary = standin_program("plotwick-standin");  // starts, and ends at once
  // Something answers at the address, but never with a working API.
  KiCadStandIn kicad;
  Fault refuse;
  refuse.status = kiapi::common::AS_UNHANDLED;
  kicad.add_fault("kiapi.common.commands.Ping", refuse, -1);
  config_.ipc_address = kicad.address();
  const auto start = Clock::now();
  // Zero is accepted for a launch, while check_kicad_ui refuses it. It still allows one probe.
  CallToolResult r = launch({{"timeout_seconds", 0}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(ui_parse(r), (json{{"ipc_ready", false},
                            {"launched", true},
                            {"note", "KiCAD launched but IPC not yet responsive within timeout"}}));
  // The lower bound shows a pause between the start and the probe, and the upper one that no
  // further round of waiting follows.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(kicad.count("kiapi.common.commands.Ping"), 1u);
}

TEST_F(KicadUi, LaunchedKicadNeverTouchesTheServerStreams) {
  const fs::path marker = t / "streams.json";
  EnvGuard record{"PLOTWICK_STANDIN_RECORD", marker.c_str()};
  EnvGuard error_text{"PLOTWICK_STANDIN_STDERR", "to-stderr\n"};
  config_.kicad_binary = standin_program("plotwick-standin");
  ::testing::internal::CaptureStdout();
  CallToolResult r = launch({{"wait_ready", false}});
  // Waiting before the capture ends keeps anything the program prints inside it. The assertion on
  // the result comes after the capture is closed, so a failure does not leave the output
  // redirected.
  const bool finished = wait_for_file(marker);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.is_error);
  ASSERT_TRUE(finished);
  EXPECT_EQ(printed, "");
  // Its input ends at once and its output goes nowhere.
  const json streams = json::parse(read_file(marker));
  EXPECT_EQ(streams["stdin_eof"], true);
  EXPECT_EQ(streams["stdout_is_null"], true);
  // Its error output is kept in a private folder of its own (written after
  // the record: looked for a while).
  std::string kept;
  // Up to 100 looks with 50 ms between them, about 5 seconds, and the loop ends as soon as the
  // text is complete.
  for (int i = 0; i < 100 && kept != "to-stderr\n"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Each pass reads the logs from the start, so text kept from the pass before would be doubled
    // and never match.
    kept.clear();
    std::error_code ec;
    // The error code keeps a folder that cannot be opened from throwing; that pass then finds
    // nothing and the loop tries again.
    for (const auto& entry : fs::directory_iterator(options_.stderr_dir, ec))
      if (entry.path().filename().string().starts_with("tolvane-kicad-")) kept += read_file(entry.path() / "stderr.log");
  }
  EXPECT_EQ(kept, "to-stderr\n");
}

}  // namespace
