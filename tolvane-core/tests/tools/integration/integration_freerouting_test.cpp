// The two Freerouting tools of the integration toolset: the JAR search on
// temporary trees, the availability report for each way a check can end,
// and routing through the tool with the Freerouting stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "../../../src/tools/integration/freerouting_route.hpp"
#include "../../../src/tools/integration/freerouting_tools.hpp"
#include "../../support/freerouting_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/routing/freerouting/jar_search.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/utf8_path.hpp"

using namespace tolvane;
using namespace tolvane::core;
using tolvane::test::FreeroutingBench;
using tolvane::test::read_text;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;
using tolvane::test::write_text;
using tolvane::platform::path_bytes;
namespace fs = std::filesystem;
namespace ig = tolvane::core::integration;

namespace {

// Every variable the search reads, set to what a test names (unset otherwise).
struct SearchEnvironment {
  // A parameter left out or null unsets its variable, so the developer's own KiCad, home or PATH
  // settings cannot add locations. The variables of KiCad 10 and 8 are unset in each case; a
  // third-party folder is given through the one for KiCad 9.
  explicit SearchEnvironment(const char* kicad9 = nullptr, const char* home = nullptr,
                             const char* userprofile = nullptr, const char* path = nullptr)
      : k10("KICAD10_3RD_PARTY", nullptr),
        k9("KICAD9_3RD_PARTY", kicad9),
        k8("KICAD8_3RD_PARTY", nullptr),
        h("HOME", home),
        u("USERPROFILE", userprofile),
        p("PATH", path) {}
  ScopedEnv k10, k9, k8, h, u, p;
};

struct ScopedWorkingDirectory {
  // The old folder is read in the initializer, before the body changes it. An object of this type
  // has to be declared after the temporary folder it enters, so that the process leaves that
  // folder before it is deleted.
  explicit ScopedWorkingDirectory(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDirectory() { fs::current_path(old); }
  fs::path old;
};

// The JAR the arguments lead to, read as the tools read them.
routing::JarSearchOutcome jar_search(const json& args) {
  // Without jar_path the inner optional is empty and the search runs; with it, even as an empty
  // string, the given path is judged alone.
  return routing::find_freerouting_jar(*optional_path_arg(args, "jar_path"));
}

// Both other outcomes, nothing found and an explicit path that is no file, become nullopt. Tests
// that have to tell them apart use jar_search() and look at the variant.
std::optional<fs::path> found_jar(const json& args = json::object()) {
  auto outcome = jar_search(args);
  if (const auto* f = std::get_if<routing::JarFound>(&outcome)) return f->path;
  return std::nullopt;
}

// Two bytes are enough, because the search goes by the name and kind of a file and does not open
// it as an archive.
void touch(const fs::path& path) { write_text(path, "PK"); }

json report_of(const json& args) {
  tolvane::test::ToolCall frame{"integration"};
  return frame.ok("check_freerouting", args);
}

// Covers the three ways a call can end: a failure gives its description after "failure: ", a
// result gives its first text, and a result without text gives an empty string.
std::string text_of(const Result<CallToolResult>& r) {
  if (!r) return "failure: " + r.error().describe();
  return r->first_text() ? *r->first_text() : std::string();
}

}  // namespace

// ---- search ----

TEST(FreeroutingJarSearch, ThirdPartyFolderIsSearchedFourLevelsDeepButNotFive) {
  // The depth limit of 5 counts the levels at which files are looked at, with the root as level 1.
  // Files in a/b/c/d are on level 5 and found; those in a/b/c/d/e are on level 6 and not. The deep
  // file is placed first, so the nullopt is checked before a reachable JAR exists.
  TempDir root;
  SearchEnvironment env(path_bytes(root.path()).c_str());
  touch(root / "a" / "b" / "c" / "d" / "e" / "freerouting.jar");
  EXPECT_EQ(found_jar(), std::nullopt);
  touch(root / "a" / "b" / "c" / "d" / "freerouting.jar");
  EXPECT_EQ(found_jar(), root / "a" / "b" / "c" / "d" / "freerouting.jar");
}

TEST(FreeroutingJarSearch, DepthOfEachKind) {
  EXPECT_EQ(routing::jar_search_max_depth(routing::JarSearchLocationKind::kicad_3rd_party_variable), 5u);
  EXPECT_EQ(routing::jar_search_max_depth(routing::JarSearchLocationKind::kicad_plugin_folder), 5u);
  EXPECT_EQ(routing::jar_search_max_depth(routing::JarSearchLocationKind::system_directory), 3u);
  EXPECT_EQ(routing::jar_search_max_depth(routing::JarSearchLocationKind::path_directory), 1u);
  TempDir root;
  touch(root / "a" / "b" / "freerouting.jar");
  // Depth 2 covers the root and "a", so the file in "a/b" is out of reach; depth 3 takes in that
  // level as well.
  EXPECT_EQ(routing::search_jar_location(root.path(), 2), std::nullopt);
  EXPECT_EQ(routing::search_jar_location(root.path(), 3), root / "a" / "b" / "freerouting.jar");
}

// At first the smaller name lies in a subfolder and the larger one in the root, and the root wins.
// Only among files of the same folder does the name decide, as the second step shows.
TEST(FreeroutingJarSearch, FilesBeforeSubfoldersAndTheSmallestNameFirst) {
  TempDir root;
  touch(root / "a" / "freerouting-a.jar");
  touch(root / "freerouting-b.jar");
  EXPECT_EQ(routing::search_jar_location(root.path(), 5), root / "freerouting-b.jar");
  touch(root / "freerouting-a.jar");
  EXPECT_EQ(routing::search_jar_location(root.path(), 5), root / "freerouting-a.jar");
}

// A link met on the way down is skipped, which also keeps link cycles from being followed. The
// starting location is different: it may itself be a link, and the result keeps the path through
// the link instead of the resolved one.
TEST(FreeroutingJarSearch, LinksAreNotDescendedButALinkedLocationIsSearched) {
  TempDir root;
  touch(root / "real" / "freerouting.jar");
  fs::create_directories(root / "loc");
  fs::create_directory_symlink(root / "real", root / "loc" / "link");
  EXPECT_EQ(routing::search_jar_location(root / "loc", 5), std::nullopt);
  fs::create_directory_symlink(root / "real", root / "linked-location");
  EXPECT_EQ(routing::search_jar_location(root / "linked-location", 5), root / "linked-location" / "freerouting.jar");
}

// The name has to contain "freerouting" and end in ".jar", with letter case ignored. A folder with
// a fitting name is still refused, as the last check shows.
TEST(FreeroutingJarSearch, WhichFilesQualify) {
  TempDir root;
  struct Case {
    const char* name;
    bool qualifies;
  };
  for (const auto& c : {Case{"FreeRouting-1.9.2.JAR", true}, Case{"freerouting.jar", true},
                        Case{"freerouting.jar.bak", false}, Case{"router.jar", false}, Case{"freerouting.ja", false}}) {
    touch(root / c.name);
    EXPECT_EQ(routing::is_freerouting_jar_file(root / c.name), c.qualifies) << c.name;
  }
  fs::create_directories(root / "freerouting-dir.jar");
  EXPECT_FALSE(routing::is_freerouting_jar_file(root / "freerouting-dir.jar"));
}

TEST(FreeroutingJarSearch, DuplicatesDroppedComponentWise) {
  TempDir home;
  // USERPROFILE names the same folder as HOME but with a trailing slash, and PATH lists /usr/bin
  // in both spellings. A plain text comparison would keep both; comparing the paths by component
  // drops the second.
  SearchEnvironment env(nullptr, path_bytes(home.path()).c_str(), (path_bytes(home.path()) + "/").c_str(), "/usr/bin:/usr/bin/");
  auto locations = routing::jar_search_locations();
  std::size_t plugins = 0, on_path = 0;
  for (const auto& l : locations) {
    // Each comparison adds 0 or 1, so the sums count the locations of that kind.
    plugins += l.kind == routing::JarSearchLocationKind::kicad_plugin_folder;
    on_path += l.kind == routing::JarSearchLocationKind::path_directory;
  }
  // Six HOME folders; the USERPROFILE ones are the same paths.
  EXPECT_EQ(plugins, 6u);
  // The order is part of the contract, since the first location with a JAR wins: for the same
  // KiCad version the Documents folder comes before the one under .local/share.
  EXPECT_EQ(locations.at(0).path, home / "Documents" / "KiCad" / "10.0" / "3rdparty" / "plugins");
  EXPECT_EQ(locations.at(1).path, home / ".local" / "share" / "kicad" / "10.0" / "3rdparty" / "plugins");
  EXPECT_EQ(on_path, 1u);
}

TEST(FreeroutingJarSearch, WorkingFolderAndRelativePathEntriesAreNeverSearched) {
  TempDir root;
  touch(root / "freerouting.jar");
  touch(root / "tools" / "freerouting.jar");
  // The PATH value holds four entries: "tools", an empty one, "." and one absolute folder. A shell
  // reads an empty entry as the working folder, but the search drops the first three, although
  // JARs lie in the working folder and in its "tools" folder.
  SearchEnvironment env(nullptr, nullptr, nullptr, ("tools::.:" + path_bytes(root / "empty")).c_str());
  fs::create_directories(root / "empty");
  ScopedWorkingDirectory cwd(root.path());
  auto outcome = jar_search(json::object());
  ASSERT_TRUE(std::holds_alternative<routing::JarNotFound>(outcome));
  const auto& searched = std::get<routing::JarNotFound>(outcome).locations;
  // The two fixed system folders and the absolute PATH entry remain. The system folders are those
  // of the machine running the test, so a Freerouting JAR installed in one of them would change
  // the outcome.
  ASSERT_EQ(searched.size(), 3u);
  EXPECT_EQ(searched[0].path, fs::path("/usr/local/lib/freerouting"));
  EXPECT_EQ(searched[1].path, fs::path("/opt/freerouting"));
  EXPECT_EQ(searched[2].path, root / "empty");
  EXPECT_EQ(searched[2].kind, routing::JarSearchLocationKind::path_directory);
}

// A PATH folder has depth 1, so only files lying directly in it count.
TEST(FreeroutingJarSearch, PathEntryIsSearchedOnlyDirectly) {
  TempDir root;
  touch(root / "sub" / "freerouting.jar");
  SearchEnvironment env(nullptr, nullptr, nullptr, path_bytes(root.path()).c_str());
  EXPECT_EQ(found_jar(), std::nullopt);
  touch(root / "freerouting.jar");
  EXPECT_EQ(found_jar(), root / "freerouting.jar");
}

// An explicit path needs only to be a file: notes.txt is taken though its name would not qualify
// in a search.
TEST(FreeroutingJarSearch, ExplicitPathTakenAsGiven) {
  TempDir root;
  SearchEnvironment env(path_bytes(root.path()).c_str());
  touch(root / "freerouting.jar");
  write_text(root / "notes.txt", "not a jar");
  EXPECT_EQ(found_jar(json{{"jar_path", (root / "notes.txt").string()}}), root / "notes.txt");
  // A folder, an empty string and a missing file are each refused. The environment still leads to
  // a folder with a proper JAR, so the outcome also shows that a bad explicit path does not fall
  // back to the search.
  for (const std::string& given : {root.path().string(), std::string(), (root / "missing.jar").string()}) {
    auto outcome = jar_search(json{{"jar_path", given}});
    ASSERT_TRUE(std::holds_alternative<routing::JarExplicitNotFile>(outcome)) << given;
    EXPECT_EQ(std::get<routing::JarExplicitNotFile>(outcome).path, fs::path(given));
  }
}

// ---- check report ----

TEST(FreeroutingCheck, NoJarListsEverySearchedLocation) {
  TempDir root;
  SearchEnvironment env(path_bytes(root.path()).c_str());
  json report = report_of(json::object());
  for (const char* key : {"ready", "available", "engine_found", "native_mcp_available", "bridge_available"})
    EXPECT_EQ(report[key], false) << key;
  EXPECT_FALSE(report.contains("jar_path"));
  ASSERT_EQ(report["searched_locations"].size(), 3u);
  EXPECT_EQ(report["searched_locations"][0],
            (json{{"kind", "kicad_3rd_party_variable"}, {"location_path", root.path().string()}, {"max_depth", 5},
                  {"exists", true}}));
  EXPECT_EQ(report["searched_locations"][2]["kind"], "system_directory");
  // A search limited to position 0 tests for a prefix, which leaves the wording after "or " open.
  EXPECT_EQ(report["note"].get<std::string>().rfind("No Freerouting JAR was found in any searched location. Install "
                                                    "Freerouting (KiCad's Plugin and Content Manager, or ",
                                                    0),
            0u);
}

// An empty jar_path counts as given, so the report names it as the checked path and lists no
// searched locations.
TEST(FreeroutingCheck, ExplicitPathThatIsNoFile) {
  json report = report_of(json{{"jar_path", ""}});
  EXPECT_EQ(report["checked_path"], "");
  EXPECT_EQ(report["note"], "jar_path is not a file: ");
  EXPECT_EQ(report["engine_found"], false);
  EXPECT_FALSE(report.contains("searched_locations"));
}

TEST(FreeroutingCheck, NoJavaProgram) {
  TempDir root;
  touch(root / "freerouting.jar");
  // PATH points to a folder that does not exist, so no java program can be started. The JAR is
  // passed explicitly and engine_found stays true: the two findings are reported apart from each
  // other.
  ScopedEnv path("PATH", (root / "nothing-here").c_str());
  json report = report_of(json{{"jar_path", (root / "freerouting.jar").string()}});
  EXPECT_EQ(report["engine_found"], true);
  EXPECT_EQ(report["java_available"], false);
  EXPECT_EQ(report["jar_path"], (root / "freerouting.jar").string());
  EXPECT_FALSE(report.contains("java_output"));
  EXPECT_NE(report["note"].get<std::string>().find("No such file or directory"), std::string::npos) << report;
}

// Both streams are trimmed and joined by a line feed, standard output first: "  out  " and the
// error line become two clean lines. As Java failed, the bridge probe is not reached and the
// report has no bridge_error.
TEST(FreeroutingCheck, JavaThatExitsWithAnError) {
  FreeroutingBench bench(
      json{{"version_stdout", "  out  \n"}, {"version_stderr", "Error: broken runtime\n"}, {"version_exit", 1}});
  json report = report_of(json{{"jar_path", path_bytes(bench.jar())}});
  EXPECT_EQ(report["java_available"], false);
  EXPECT_EQ(report["java_output"], "out\nError: broken runtime");
  EXPECT_EQ(report["note"], "Freerouting was found, but Java did not start successfully");
  EXPECT_FALSE(report.contains("bridge_error"));
}

TEST(FreeroutingCheck, JavaThatHangsIsStoppedAfterTenSeconds) {
  FreeroutingBench bench(json{{"version_delay_ms", 30000}});
  json report = report_of(json{{"jar_path", path_bytes(bench.jar())}});
  EXPECT_EQ(report["java_available"], false);
  EXPECT_EQ(report["note"], "Java command timed out after 10 seconds");
}

struct ProbeCase {
  std::string name;
  nlohmann::json scenario;
  // Tells whether the MCP handshake is expected to succeed, which is less than being ready: a
  // server with a missing tool or a wrong schema has native true and still a bridge error.
  bool native;
  std::string bridge_error;  // empty: none
};

class FreeroutingProbeReport : public ::testing::TestWithParam<ProbeCase> {};

// Java works in each case, so the report differs only from the handshake on. A case without an
// expected bridge error must be ready with version and tool count filled in; otherwise the error
// text and the captured output of Freerouting have to explain the failure.
TEST_P(FreeroutingProbeReport, ReportsHowFarTheProbeGot) {
  const auto& c = GetParam();
  FreeroutingBench bench(c.scenario);
  json report = report_of(json{{"jar_path", bench.jar().string()}});
  const bool ready = c.bridge_error.empty();
  EXPECT_EQ(report["engine_found"], true);
  EXPECT_EQ(report["java_available"], true);
  EXPECT_EQ(report["java_output"], "openjdk version \"17.0.13\" 2024-10-15");
  EXPECT_EQ(report["available"], true);
  EXPECT_EQ(report["native_mcp_available"], c.native) << report;
  EXPECT_EQ(report["bridge_available"], ready);
  EXPECT_EQ(report["ready"], ready);
  if (ready) {
    EXPECT_EQ(report["bridge_error"], nullptr);
    EXPECT_EQ(report["native_mcp_diagnostics"], nullptr);
    EXPECT_EQ(report["native_mcp_tool_count"], 8);  // every listed tool, not only the seven
    EXPECT_EQ(report["version_checked"], true);
    EXPECT_EQ(report["version_output"], "2.1.0");
    EXPECT_EQ(report["server_protocol_version"], "2024-11-05");
  } else {
    // The count stays 0 even where the handshake worked and tools were listed, since it is filled
    // in only for a bridge that is ready.
    EXPECT_EQ(report["native_mcp_tool_count"], 0);
    EXPECT_NE(report["bridge_error"].get<std::string>().find(c.bridge_error), std::string::npos) << report;
    EXPECT_NE(report["native_mcp_diagnostics"]["text"].get<std::string>().find("Freerouting 2.1.0 (stand-in)"),
              std::string::npos)
        << report;
  }
  if (!c.native) {
    EXPECT_EQ(report["server_protocol_version"], nullptr);
    EXPECT_EQ(report["version_checked"], false);
  }
  EXPECT_FALSE(report.contains("note"));
}

// The cases follow the probe's steps: a wrong protocol version ends it at the handshake, hence
// native false, while a missing tool or a bad schema is noticed later. The schema text stops after
// 'path because only a part of the message is searched for. The lambda uses the case name as the
// test name, so it must consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Probe, FreeroutingProbeReport,
    ::testing::Values(
        ProbeCase{"Ready", nlohmann::json::object(), true, ""},
        ProbeCase{"WrongProtocol", {{"protocol_version", "1999-01-01"}}, false, "protocol version 1999-01-01"},
        ProbeCase{"NoCreateSession", {{"omit_tools", {"create_session"}}}, true,
                  "Freerouting MCP is missing required tool(s): create_session"},
        ProbeCase{"IncompatibleSchema", {{"schemas", {{"start_job", {{"type", "string"}}}}}}, true,
                  "Freerouting MCP tool 'start_job' has an incompatible input schema at 'path"}),
    [](const auto& info) { return info.param.name; });

TEST(FreeroutingCheck, LongStandardErrorShowsItsTail) {
  // Diagnostics are reported only when the bridge is not ready, so a required tool is left out to
  // make the probe fail.
  FreeroutingBench bench(json{{"omit_tools", {"create_session"}}, {"stderr_bytes", 10000}, {"stop_text", ""}});
  json report = report_of(json{{"jar_path", bench.jar().string()}});
  const auto& diagnostics = report["native_mcp_diagnostics"];
  // Of 10000 bytes the last 4000 are shown, which leaves 6000 to be counted as left out, or 5999
  // when the final line feed was dropped.
  EXPECT_EQ(diagnostics["text"].get<std::string>().size(), 4000u);
  // 10000 bytes were logged; the capture may drop the final line feed.
  EXPECT_GE(diagnostics["earlier_bytes_left_out"].get<int>(), 5999);
  EXPECT_LE(diagnostics["earlier_bytes_left_out"].get<int>(), 6000);
}

// ---- routing ----

namespace {

// The routing body on the request the tool reads from `args`.
Result<CallToolResult> route(const json& args, const routing::FreeroutingRunHooks& hooks) {
  // Errors found while reading the arguments are returned before the run, so they do not carry the
  // "Freerouting MCP routing failed: " prefix that later failures have.
  auto request = ig::read_route_dsn(args);
  if (!request) return std::unexpected(std::move(request).error());
  return ig::route_specctra_dsn(*request, hooks);
}

json route_args(const FreeroutingBench& bench, const fs::path& ses) {
  return {{"dsn_path", bench.dsn().string()}, {"ses_output_path", ses.string()}, {"jar_path", bench.jar().string()}};
}

routing::FreeroutingRunHooks no_pauses() {
  routing::FreeroutingRunHooks hooks;
  hooks.pause = [](routing::Seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  return hooks;
}

}  // namespace

TEST(FreeroutingRoute, CreatesTheOutputAndReportsTheRun) {
  FreeroutingBench bench;
  fs::path ses = bench.out() / "board.ses";
  auto r = route(route_args(bench, ses), no_pauses());
  // A run can fail in two ways, as an error in the Result or as a result marked is_error, so both
  // are checked before the text is parsed.
  ASSERT_TRUE(r && !r->is_error) << text_of(r);
  json result = json::parse(text_of(r));
  std::string written = read_text(ses);
  EXPECT_EQ(written.rfind("(session \"board.ses\"", 0), 0u);
  EXPECT_EQ(result["ses_bytes"], written.size());
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["method"], "local_freerouting_native_mcp");
  EXPECT_EQ(result["engine"], (json{{"name", "Freerouting"}, {"jar_path", bench.jar().string()}, {"execution", "local"}}));
  EXPECT_EQ(result["native_mcp"], (json{{"used", true}, {"server_protocol_version", "2024-11-05"}}));
  EXPECT_EQ(result["bridge"], (json{{"mode", "dsn_ses_file_round_trip"}, {"cloud_used", false}}));
  // The diagnostics path is derived from the output path: board.ses gives board.freerouting.log in
  // the same folder.
  EXPECT_EQ(result["artifacts"]["diagnostics_path"], (bench.out() / "board.freerouting.log").string());
  EXPECT_EQ(result["final_state"], "COMPLETED");
  EXPECT_TRUE(result["elapsed_seconds"].is_number_float());
  // The temporary file is gone: only the output and its diagnostics remain.
  EXPECT_EQ(FreeroutingBench::names_in(bench.out()),
            (std::vector<std::string>{"board.freerouting.log", "board.ses"}));
}

// Without any output from Freerouting no empty log is left behind; the path is reported as null
// and only the session file exists.
TEST(FreeroutingRoute, QuietFreeroutingLeavesNoDiagnostics) {
  FreeroutingBench bench(json{{"quiet", true}});
  fs::path ses = bench.out() / "board.ses";
  auto r = route(route_args(bench, ses), no_pauses());
  ASSERT_TRUE(r && !r->is_error) << text_of(r);
  EXPECT_EQ(json::parse(text_of(r))["artifacts"]["diagnostics_path"], nullptr);
  EXPECT_EQ(FreeroutingBench::names_in(bench.out()), std::vector<std::string>{"board.ses"});
}

TEST(FreeroutingRoute, ExistingOutputsRefusedBeforeFreeroutingStarts) {
  for (const char* existing : {"board.ses", "board.freerouting.log"}) {
    FreeroutingBench bench;
    write_text(bench.out() / existing, "earlier");
    auto r = route(route_args(bench, bench.out() / "board.ses"), no_pauses());
    ASSERT_FALSE(r) << existing;
    EXPECT_EQ(r.error().describe().rfind("Freerouting MCP routing failed: ", 0), 0u) << r.error().describe();
    EXPECT_NE(r.error().describe().find("already exists: " + (bench.out() / existing).string()), std::string::npos);
    EXPECT_FALSE(fs::exists(bench.record_path())) << existing;  // never started
    EXPECT_EQ(read_text(bench.out() / existing), "earlier");
    EXPECT_EQ(FreeroutingBench::names_in(bench.out()).size(), 1u);
  }
}

TEST(FreeroutingRoute, OutputThatAppearsDuringTheJobIsLeftAlone) {
  FreeroutingBench bench;
  fs::path ses = bench.out() / "board.ses";
  fs::create_directories(bench.out());
  bench.set_scenario({{"create_on_start", ses.string()}});
  auto r = route(route_args(bench, ses), no_pauses());
  ASSERT_FALSE(r);
  const std::string text = r.error().describe();
  // The final step creates the output without replacing anything, so it fails here. The routed
  // session is kept under its temporary name and the message names it, so the work of the run is
  // not lost.
  EXPECT_EQ(text.rfind("Freerouting MCP routing failed: create SES output " + ses.string() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find(".board.ses.tolvane-"), std::string::npos) << text;  // where the routed session stays
  EXPECT_EQ(read_text(ses), "x");
}

TEST(FreeroutingRoute, OverallTimeoutStopsTheChild) {
  FreeroutingBench bench(json{{"states", {"RUNNING"}}});
  auto hooks = no_pauses();
  // The bound that really applies is 300 milliseconds, while the error quotes the 10 seconds of
  // the argument. The job stays in RUNNING, so only the timeout can end it.
  hooks.overall_bound = std::chrono::milliseconds(300);
  json args = route_args(bench, bench.out() / "board.ses");
  args["overall_timeout_seconds"] = 10;
  auto r = route(args, hooks);
  ASSERT_FALSE(r);
  const std::string text = r.error().describe();
  EXPECT_EQ(text.rfind("Freerouting MCP routing failed: ", 0), 0u);
  EXPECT_NE(text.find("Freerouting MCP job exceeded the overall timeout of 10 seconds"), std::string::npos) << text;
  EXPECT_NE(read_text(bench.out() / "board.freerouting.log").find("stdin closed, shutting down"), std::string::npos);
  EXPECT_EQ(FreeroutingBench::names_in(bench.out()), std::vector<std::string>{"board.freerouting.log"});
}

// The text starts with "(pcb" and not with "(session", so it is refused after the job has
// completed. With quiet set there is no log either, and the output folder ends up empty.
TEST(FreeroutingRoute, OutputThatIsNoSessionIsRemoved) {
  FreeroutingBench bench(json{{"ses_text", "(pcb board)\n"}, {"quiet", true}});
  auto r = route(route_args(bench, bench.out() / "board.ses"), no_pauses());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "Freerouting MCP routing failed: Freerouting output is not a Specctra SES session");
  EXPECT_TRUE(FreeroutingBench::names_in(bench.out()).empty());
}

TEST(FreeroutingRoute, ArgumentsReadBeforeTheRun) {
  FreeroutingBench bench;
  json args = route_args(bench, bench.out() / "board.ses");
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds, so it is refused and not
  // wrapped round to 0.
  args["max_passes"] = 4294967296ULL;
  auto r = route(args, no_pauses());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "max_passes is too large");

  auto missing = route(json{{"dsn_path", bench.dsn().string()}}, no_pauses());
  EXPECT_FALSE(missing);

  // The arguments are built anew to get rid of the oversized max_passes, which would otherwise be
  // reported first.
  args = route_args(bench, bench.out() / "board.ses");
  args["jar_path"] = bench.dir().string();
  auto not_file = route(args, no_pauses());
  // A jar_path that is no file is a tool result marked is_error with a structured body, unlike the
  // argument errors above, which are failures of the Result itself.
  ASSERT_TRUE(not_file);
  EXPECT_TRUE(not_file->is_error);
  json error = json::parse(text_of(not_file));
  EXPECT_EQ(error["error"]["kind"], "file_not_found") << error;
  EXPECT_EQ(error["error"]["path"], bench.dir().string()) << error;
  EXPECT_EQ(error["message"], "jar_path is not a file: " + bench.dir().string());
  EXPECT_FALSE(fs::exists(bench.record_path()));
}

// Empty hooks will do, because the call ends before anything is started. The three locations are
// the empty third-party folder and the two system folders, as in the check report.
TEST(FreeroutingRoute, NoJarAnywhereIsAPlainError) {
  TempDir root;
  SearchEnvironment env(path_bytes(root.path()).c_str());
  auto r = route(json{{"dsn_path", "a.dsn"}, {"ses_output_path", "a.ses"}}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(text_of(r), "Freerouting JAR not found in 3 searched locations; install Freerouting or pass jar_path. "
                        "check_freerouting lists every location searched.");
}

// The log is the blocked file this time. The session is not published when its diagnostics cannot
// be written, so board.ses must be absent, while the routed session stays in the hidden temporary
// file.
TEST(FreeroutingRoute, DiagnosticsThatAppearDuringTheJobNameTheKeptSession) {
  FreeroutingBench bench;
  fs::path ses = bench.out() / "board.ses";
  fs::path log = bench.out() / "board.freerouting.log";
  fs::create_directories(bench.out());
  bench.set_scenario({{"create_on_start", log.string()}});
  auto r = route(route_args(bench, ses), no_pauses());
  ASSERT_FALSE(r);
  const std::string text = r.error().describe();
  EXPECT_EQ(text.rfind("Freerouting MCP routing failed: the routed session Freerouting wrote stays in ", 0), 0u)
      << text;
  EXPECT_NE(text.find("Freerouting diagnostics output already exists: " + log.string()), std::string::npos) << text;
  EXPECT_EQ(read_text(log), "x");
  EXPECT_FALSE(fs::exists(ses));
  std::vector<std::string> hidden;
  for (const auto& n : FreeroutingBench::names_in(bench.out()))
    if (n.rfind(".board.ses.tolvane-", 0) == 0) hidden.push_back(n);
  // Exactly one hidden file must remain, and the error has to name it, as this is how the user
  // finds the finished session.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_NE(text.find(hidden[0]), std::string::npos);
  EXPECT_EQ(read_text(bench.out() / hidden[0]).rfind("(session", 0), 0u);
}
