#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "../support/freerouting_support.hpp"
#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_platform/fileio.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::core::routing;
using tolvane::core::json;
using tolvane::test::FreeroutingBench;
using tolvane::test::read_text;
using tolvane::test::write_text;
namespace fs = std::filesystem;

// Nothing is shortened here, since a poll interval under 2 seconds would be refused by the
// validation. The tests save their time through the run hooks instead.
FreeroutingJobSettings quick_settings() { return FreeroutingJobSettings{}; }

// Pauses are counted, not slept.
struct PauseCounter {
  int pauses = 0;
  // The hook holds a pointer to this counter, so the counter must outlive the run.
  // PauseCounter().hooks() written inside the call is enough, because the temporary lasts until
  // the end of the full expression.
  FreeroutingRunHooks hooks() {
    FreeroutingRunHooks h;
    h.pause = [this](Seconds) { ++pauses; };
    return h;
  }
};

// Reads the error only when the run failed, so it can be streamed after an assertion whatever the
// outcome was.
std::string described(const Result<FreeroutingJobOutcome>& run) {
  return run ? std::string("success") : run.error().describe();
}

// The first row has two faults, a missing JAR and an SES that already exists, and expects the JAR
// message. Moving the SES check ahead of the JAR check would break it.
TEST(FreeroutingJobArgs, ChecksRunInOrder) {
  FreeroutingBench bench;
  fs::path ses = bench.dir() / "board.ses";
  // Must exist before the rows run: the row that expects "SES output already exists" depends on
  // it.
  write_text(ses, "(session old)");
  const auto s = quick_settings();
  struct Case {
    fs::path jar, dsn, ses;
    FreeroutingJobSettings settings;
    std::string error;  // empty: accepted
  };
  // Copies the defaults and changes one field, so a refused row differs from an accepted one only
  // in the value under test. The auto parameter lets each row pass its own lambda.
  auto with = [&](auto change) {
    auto copy = s;
    change(copy);
    return copy;
  };
  // Many rows share this path and nothing in the test creates it. If validation itself left a file
  // there, the following rows would fail with "already exists".
  fs::path fresh = bench.dir() / "new.ses";
  // Both ends of each range are allowed: max_passes accepts 1 and 100 but not 0 or 101, and the
  // poll interval accepts 2 and 5 but not 5.001. The SES extension is compared without regard to
  // case (NEW.SES passes) and only the last one counts (b.ses.bak fails). A directory given as the
  // JAR is reported as missing.
  std::vector<Case> cases = {
      {bench.dir() / "none.jar", bench.dsn(), ses, s, "Freerouting JAR does not exist: " + (bench.dir() / "none.jar").string()},
      {bench.dir(), bench.dsn(), fresh, s, "Freerouting JAR does not exist: " + bench.dir().string()},
      {bench.jar(), bench.jar(), fresh, s, "DSN input must be an existing .dsn file: " + bench.jar().string()},
      {bench.jar(), bench.dsn(), bench.dir() / "b.ses.bak", s, "SES output must have the .ses extension"},
      {bench.jar(), bench.dsn(), ses, s, "SES output already exists: " + ses.string()},
      {bench.jar(), bench.dsn(), bench.dir() / "NEW.SES", s, ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.max_passes = 0; }), "max_passes must be between 1 and 100"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.max_passes = 101; }), "max_passes must be between 1 and 100"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.max_passes = 1; }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.max_passes = 100; }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.poll_interval = Seconds(1.5); }),
       "poll interval must be between 2 and 5 seconds"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.poll_interval = Seconds(5.001); }),
       "poll interval must be between 2 and 5 seconds"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.poll_interval = Seconds(2); }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.poll_interval = Seconds(4.5); }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.poll_interval = Seconds(5); }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.overall_timeout = Seconds(9.9); }),
       "overall timeout must be between 10 and 86400 seconds"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.overall_timeout = Seconds(86400.5); }),
       "overall timeout must be between 10 and 86400 seconds"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.overall_timeout = Seconds(10); }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.overall_timeout = Seconds(86400); }), ""},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.job_timeout_seconds = 0; }),
       "job_timeout_seconds must be between 1 and 86400"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.job_timeout_seconds = 86401; }),
       "job_timeout_seconds must be between 1 and 86400"},
      {bench.jar(), bench.dsn(), fresh, with([](auto& x) { x.job_timeout_seconds = 86400; }), ""},
  };
  for (const auto& c : cases) {
    auto checked = validate_route_specctra_dsn_args(c.jar, c.dsn, c.ses, c.settings);
    // An accepted call becomes an empty string, so one comparison serves both the accepted and the
    // refused rows.
    EXPECT_EQ(checked ? std::string() : checked.error().describe(), c.error) << c.ses;
  }
}

TEST(FreeroutingJobArgs, OutputPathsBesideTheOutput) {
  auto temporary = temporary_ses_path("out/board.ses");
  ASSERT_TRUE(temporary);
  // The random part has the form of a version 4 UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b. The name starts with a dot and still ends in .ses.
  EXPECT_TRUE(std::regex_match(temporary->generic_string(),
                               std::regex(R"(out/\.board\.ses\.tolvane-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp\.ses)")))
      << *temporary;
  // A bare file name has an empty parent path; the helper turns that into "." so the result still
  // names a folder.
  EXPECT_EQ(temporary_ses_path("board.ses")->parent_path(), fs::path("."));
  // Two calls for the same output must differ, or two runs could write to the same temporary file.
  EXPECT_NE(*temporary_ses_path("board.ses"), *temporary_ses_path("board.ses"));
  // The log name replaces the .ses extension and is not appended to it.
  EXPECT_EQ(freerouting_diagnostics_path("out/board.ses"), fs::path("out/board.freerouting.log"));
  // A path that ends in a slash has an empty filename, which leaves nothing to build the hidden
  // name from.
  auto none = temporary_ses_path("out/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SES output has no UTF-8 filename");
}

TEST(FreeroutingJobArgs, SettingsBody) {
  // With default settings the body holds only the fanout switch. Fields that were not set are left
  // out, not sent as null.
  EXPECT_EQ(freerouting_settings_body({}), json({{"fanout", {{"enabled", false}}}}));
  FreeroutingJobSettings s;
  // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, so the body must carry
  // "01:02:05".
  s.job_timeout_seconds = 3725;
  s.max_passes = 20;
  s.optimizer_enabled = false;
  EXPECT_EQ(freerouting_settings_body(s), json({{"fanout", {{"enabled", false}}},
                                                {"jobTimeoutString", "01:02:05"},
                                                {"maxPasses", 20},
                                                {"optimizer", {{"enabled", false}}}}));
}

// Builds the JSON Schema form of an object: its properties and the list of names that must be
// given.
json object_of(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// A set of tool schemas that passes the check, used as the starting point of the rows below. The
// leaf arguments carry no type, so only their names and nesting are tested. In enqueue_job the
// body is required while session_id inside it is merely listed, and that is accepted.
FreeroutingTools good_tools() {
  // Three tools take the job id inside a "path" object, so they share this schema.
  json job_path = object_of({{"jobId", json::object()}}, {"jobId"});
  return {
      {"create_session", nullptr},
      {"enqueue_job", object_of({{"body", object_of({{"session_id", json::object()}}, json::array())}}, {"body"})},
      {"upload_job_input_from_local_file", object_of({{"jobId", {}}, {"filePath", {}}}, {"jobId", "filePath"})},
      {"update_job_settings", object_of({{"path", job_path}, {"body", {}}}, {"path", "body"})},
      {"start_job", object_of({{"path", job_path}}, {"path"})},
      {"get_job_details", object_of({{"path", job_path}}, {"path"})},
      {"download_job_output_to_local_file", object_of({{"jobId", {}}, {"filePath", {}}}, {"jobId", "filePath"})},
  };
}

TEST(FreeroutingJobTools, SchemaChecks) {
  struct Case {
    std::string name;
    // Bends a good set in one place; the expected error then belongs to that change alone.
    std::function<void(FreeroutingTools&)> change;
    std::string error;
  };
  // Errors name the argument by its dotted path, even when the fault lies one level up: a body
  // that is not required is reported as 'body.session_id'. The type name is compared exactly, so
  // "Object" is refused.
  std::vector<Case> cases = {
      {"AllGood", [](auto&) {}, ""},
      {"NoStartJob", [](auto& t) { t.erase("start_job"); }, "Freerouting MCP is missing required tool 'start_job'"},
      {"BodyNotRequired", [](auto& t) { t["enqueue_job"]["required"] = json::array(); },
       "Freerouting MCP tool 'enqueue_job' does not require argument 'body.session_id'"},
      {"BodyWithoutProperties", [](auto& t) { t["enqueue_job"]["properties"]["body"].erase("properties"); },
       "Freerouting MCP tool 'enqueue_job' has no argument 'body.session_id'"},
      {"BodyNotObject", [](auto& t) { t["enqueue_job"]["properties"]["body"]["type"] = "Object"; },
       "Freerouting MCP tool 'enqueue_job' has an incompatible input schema at 'body.session_id'"},
      {"FilePathOptional", [](auto& t) { t["upload_job_input_from_local_file"]["required"] = {"jobId"}; },
       "Freerouting MCP tool 'upload_job_input_from_local_file' does not require argument 'filePath'"},
      {"NoJobIdProperty", [](auto& t) { t["get_job_details"]["properties"]["path"]["properties"].erase("jobId"); },
       "Freerouting MCP tool 'get_job_details' has no argument 'path.jobId'"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since a change may erase entries that the next row needs.
    auto tools = good_tools();
    c.change(tools);
    auto checked = check_freerouting_tools(tools);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.name;
  }
  // create_session is looked at separately. check_freerouting_tools accepts a set without it,
  // missing_freerouting_tools lists it, and require_freerouting_tools turns that list into the
  // error.
  auto tools = good_tools();
  tools.erase("create_session");
  EXPECT_TRUE(check_freerouting_tools(tools));
  EXPECT_EQ(missing_freerouting_tools(tools), std::vector<std::string>{"create_session"});
  EXPECT_EQ(require_freerouting_tools(tools).error().message(),
            "Freerouting MCP is missing required tool(s): create_session");
}

TEST(FreeroutingJobStderr, TailSummaryAndText) {
  // Wraps a plain "inner" error, so the tests can see whether a summary was put in front of it.
  auto wrapped = [](const StderrCapture& c) {
    return freerouting_stderr_summary(c, Error("inner")).chain_for_testing();
  };
  // The second member counts bytes already dropped before the kept text. Here none were, so 10000
  // - 4000 = 6000 bytes are left out of the summary.
  StderrCapture ten_thousand{std::string(10000, 'e'), 0};
  auto chain = wrapped(ten_thousand);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "Freerouting stderr, last 4000 bytes (6000 earlier bytes left out): " + std::string(4000, 'e'));
  // Text shorter than the limit is shown whole, without the note about earlier bytes.
  EXPECT_EQ(wrapped({std::string(300, 'e'), 0})[0], "Freerouting stderr: " + std::string(300, 'e'));
  // An empty capture adds no message at all, so the chain keeps its single entry.
  EXPECT_EQ(wrapped({}), std::vector<std::string>{"inner"});
  // 4464 dropped and 65536 kept bytes make 70000 in total. The tail shows 4000, so left_out must
  // be 66000: the dropped bytes count as well as the kept ones.
  StderrCapture full{std::string(65536, 'f'), 4464};
  auto tail = freerouting_stderr_tail(full);
  EXPECT_EQ(tail.bytes, 4000u);
  EXPECT_EQ(tail.left_out, 66000u);
  std::string text = freerouting_stderr_text(full);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "[first 4464 bytes of Freerouting stderr dropped; the last 65536 are kept]");
  // A cut inside a character moves to the next one.
  StderrCapture split{"\xC3\xA9" + std::string(3999, 'g'), 0};
  // The text is 2 + 3999 = 4001 bytes long, so a plain cut at 4000 would start on the second byte
  // of the two-byte character. The tail starts one byte later instead, which makes 2 bytes left
  // out, not 1.
  EXPECT_EQ(freerouting_stderr_tail(split).text, std::string(3999, 'g'));
  EXPECT_EQ(freerouting_stderr_tail(split).left_out, 2u);
}

TEST(FreeroutingRun, FullRunLeavesTheSessionAndItsLog) {
  // The listed states are the answers to successive polls, the last one in lower case.
  FreeroutingBench bench(json{{"states", {"RUNNING", "RUNNING", "completed"}}});
  PauseCounter counter;
  FreeroutingJobSettings settings;
  settings.max_passes = 20;
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.out() / "board.ses", settings, counter.hooks());
  ASSERT_TRUE(run) << described(run);
  // Three states take three polls, with a pause only between them: two pauses, none before the
  // first poll or after the last.
  EXPECT_EQ(run->poll_count, 3u);
  EXPECT_EQ(counter.pauses, 2);
  EXPECT_EQ(run->final_state, "COMPLETED");
  EXPECT_EQ(run->server_protocol_version, "2024-11-05");
  EXPECT_FALSE(run->session_id.empty());
  EXPECT_FALSE(run->job_id.empty());
  EXPECT_EQ(run->diagnostics_path, (bench.out() / "board.freerouting.log").string());
  // The exact list also proves that the hidden temporary SES is gone.
  EXPECT_EQ(FreeroutingBench::names_in(bench.out()), (std::vector<std::string>{"board.freerouting.log", "board.ses"}));
  std::string ses = read_text(bench.out() / "board.ses");
  EXPECT_EQ(run->ses_bytes, ses.size());
  EXPECT_EQ(ses.rfind("(session \"board.ses\"", 0), 0u) << ses;
  EXPECT_NE(read_text(bench.out() / "board.freerouting.log").find("Freerouting 2.1.0 (stand-in) started"),
            std::string::npos);
  // What was asked of Freerouting: the upload of the absolute DSN path and
  // the settings body.
  std::string recorded;
  // Joined into one text, so the searches do not depend on which recorded line holds a request.
  for (const auto& l : bench.recorded()) recorded += l + "\n";
  EXPECT_NE(recorded.find("\"filePath\":\"" + tolvane::test::json_path_text(bench.dsn()) + "\""), std::string::npos)
      << recorded;
  // Matches the whole body object. The timeout and optimizer fields were not set, and sending them
  // anyway would break the match.
  EXPECT_NE(recorded.find(R"("body":{"fanout":{"enabled":false},"maxPasses":20})"), std::string::npos);
}

TEST(FreeroutingRun, CommandKeepsHttpEndpointsClosed) {
  FreeroutingBench bench;
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.dir() / "board.ses", quick_settings(),
                                    PauseCounter().hooks());
  ASSERT_TRUE(run) << described(run);
  // The first recorded line is the argument list the child was started with, as JSON.
  json args = json::parse(bench.recorded().at(0));
  // The whole array is compared, so an added, missing or reordered option fails the test.
  EXPECT_EQ(args, json::array({"-jar", bench.jar().string(), "--usage_and_diagnostic_data.disable_analytics=true",
                               "--api_server.enabled=false", "--mcp_server.enabled=true", "--mcp_server-endpoints=",
                               "--mcp_server.stdio=true", "--gui.enabled=false"}));
}

TEST(FreeroutingRun, FreeroutingThatNeedsHttpEndpointsIsRefused) {
  FreeroutingBench bench(json{{"require_http_endpoints", true}});
  // No hooks are needed, because the run ends before the first poll and so never pauses.
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.out() / "board.ses", quick_settings());
  ASSERT_FALSE(run);
  auto chain = run.error().chain_for_testing();
  ASSERT_EQ(chain.size(), 3u) << described(run);
  // The child's standard error stands outermost, since it holds the actual reason. The two
  // messages below it only say that the child ended early and closed its output.
  EXPECT_EQ(chain[0].rfind("Freerouting stderr: ERROR MCP server: no HTTP endpoint configured", 0), 0u);
  EXPECT_EQ(chain[1].rfind("Freerouting ended before its MCP handshake", 0), 0u);
  EXPECT_EQ(chain[2], "Freerouting MCP closed stdout before responding");
  EXPECT_TRUE(FreeroutingBench::names_in(bench.out()).empty());
}

TEST(FreeroutingRun, ExistingDiagnosticsFileRefusedBeforeTheChildStarts) {
  FreeroutingBench bench;
  // The log name follows from the SES name, so a free board.ses is not enough: an existing
  // board.freerouting.log also stops the run.
  write_text(bench.out() / "board.freerouting.log", "earlier run");
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.out() / "board.ses", quick_settings());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().describe(),
            "Freerouting diagnostics output already exists: " + (bench.out() / "board.freerouting.log").string());
  EXPECT_FALSE(fs::exists(bench.record_path()));  // never started
  EXPECT_EQ(read_text(bench.out() / "board.freerouting.log"), "earlier run");
}

TEST(FreeroutingRun, OutputThatAppearedDuringTheRunIsNeverReplaced) {
  FreeroutingBench bench;
  fs::path ses = bench.out() / "board.ses";
  fs::create_directories(bench.out());
  // Set after construction, because the scenario needs a path that is known only once the bench
  // exists.
  bench.set_scenario({{"create_on_start", ses.string()}});
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), ses, quick_settings(), PauseCounter().hooks());
  ASSERT_FALSE(run);
  auto chain = run.error().chain_for_testing();
  EXPECT_EQ(chain.at(0), "create SES output " + ses.string());
  EXPECT_NE(chain.at(1).find("a file appeared at " + ses.string()), std::string::npos);
  EXPECT_EQ(read_text(ses), "x");
  // The routed session is kept in the hidden file the message names.
  std::vector<std::string> hidden;
  // The name has a random part, so the file is found by its fixed prefix.
  for (const auto& n : FreeroutingBench::names_in(bench.out()))
    if (n.rfind(".board.ses.tolvane-", 0) == 0) hidden.push_back(n);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_NE(chain.at(1).find(hidden[0]), std::string::npos);
  EXPECT_EQ(read_text(bench.out() / hidden[0]).rfind("(session", 0), 0u);
}

struct FailedRun {
  std::string name;
  json scenario;
  // A regular expression, searched in the chain joined with line breaks. A leading \n therefore
  // requires another message in front of it.
  std::string message;  // a message of the error chain
  bool overall_bound = false;
  // False in the four rows whose fault lies in the downloaded session itself; those errors stand
  // without the child's output.
  bool summarised = true;  // a job failure carries the child's standard error
};

class FreeroutingRunFailure : public ::testing::TestWithParam<FailedRun> {};

// Every failure after the child started stops it, keeps its log and leaves no
// temporary SES behind.
TEST_P(FreeroutingRunFailure, StopsTheChildAndRemovesTheTemporaryFile) {
  const auto& c = GetParam();
  FreeroutingBench bench(c.scenario);
  FreeroutingRunHooks hooks;
  // A short but real sleep. A job that stays RUNNING is polled until the bound is reached, and a
  // pause that returned at once would make that loop spin.
  hooks.pause = [](Seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // Set only for the rows that expect a timeout, so a slow machine cannot turn another row's
  // failure into one.
  if (c.overall_bound) hooks.overall_bound = std::chrono::milliseconds(300);
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.out() / "board.ses", quick_settings(), hooks);
  ASSERT_FALSE(run);
  std::string chain = run.error().describe("\n");
  EXPECT_TRUE(std::regex_search(chain, std::regex(c.message))) << chain;
  // Compared with the flag in both directions: a summary that is missing and one that should not
  // be there both fail.
  EXPECT_EQ(chain.rfind("Freerouting stderr: ", 0) == 0, c.summarised) << chain;
  // Stopped through its input, not merely abandoned: its log ends with the shutdown.
  EXPECT_NE(read_text(bench.out() / "board.freerouting.log").find("stdin closed, shutting down"), std::string::npos);
  EXPECT_EQ(FreeroutingBench::names_in(bench.out()), std::vector<std::string>{"board.freerouting.log"});
}

// The two timeout rows end after about 300 ms, yet the message says 900 seconds, because it quotes
// the setting and not the hook. A failed state is quoted as it was sent ("Cancelled"), unlike the
// state of a finished run. SessionThenMore starts like a valid session and is refused for the
// second form after the first one closes.
INSTANTIATE_TEST_SUITE_P(
    Job, FreeroutingRunFailure,
    ::testing::Values(
        FailedRun{"Cancelled", {{"states", {"RUNNING", "Cancelled"}}},
                  "\nFreerouting job [0-9a-f-]+ ended in state Cancelled$"},
        FailedRun{"Failed", {{"states", {"FAILED"}}}, "\nFreerouting job [0-9a-f-]+ ended in state FAILED$"},
        FailedRun{"OverallTimeout", {{"states", {"RUNNING"}}},
                  "\nFreerouting MCP job exceeded the overall timeout of 900 seconds$", true},
        FailedRun{"SlowCallPastTheBound", {{"delay_ms", {{"get_job_details", 2000}}}},
                  "\nFreerouting MCP job exceeded the overall timeout of 900 seconds$", true},
        FailedRun{"EmptySes", {{"ses_text", ""}},
                  "^Freerouting SES size 0 is outside the supported range 1..=536870912$", false, false},
        FailedRun{"NothingDownloaded", {{"results", {{"download_job_output_to_local_file", {{"content", json::array()}}}}}},
                  "^Freerouting did not create .*[/\\\\]out[/\\\\]\\.board\\.ses\\.tolvane-.*\\.tmp\\.ses\nNo such file or directory",
                  false, false},
        FailedRun{"NotASession", {{"ses_text", "(pcb board)\n"}}, "^Freerouting output is not a Specctra SES session$", false, false},
        FailedRun{"SessionThenMore", {{"ses_text", "(session a)\n(routes)\n"}},
                  "^Freerouting output is not a Specctra SES session$", false, false},
        FailedRun{"NoCreateSession", {{"omit_tools", {"create_session"}}},
                  "\nFreerouting MCP is missing required tool\\(s\\): create_session$"},
        FailedRun{"NoStartJob", {{"omit_tools", {"start_job"}}},
                  "\nFreerouting MCP is missing required tool 'start_job'$"},
        FailedRun{"NoStateInDetails", {{"results", {{"get_job_details", {{"content", json::array()}}}}}},
                  "\nFreerouting MCP response has no job state: "},
        FailedRun{"ToolError", {{"results", {{"start_job", {{"isError", true}}}}}},
                  "\nFreerouting MCP tool 'start_job' returned an error: "}),
    [](const auto& info) { return info.param.name; });

TEST(FreeroutingRun, OutputFolderThatCannotBeMadeEndsTheRunBeforeTheChild) {
  FreeroutingBench bench;
  // A folder cannot be made below a regular file whatever rights the user has, so this fails for
  // an administrator too.
  fs::path ses = bench.jar() / "out" / "board.ses";  // under a file
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), ses, quick_settings());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "create SES output directory " + (bench.jar() / "out").string());
  // No record means the child was never started: the folder is made first.
  EXPECT_FALSE(fs::exists(bench.record_path()));
}

// A file system whose removal of the hidden SES fails, as on a share that
// refuses the delete.
class KeepsTemporarySes : public platform::FileSystem {
 public:
  // Only names ending in .tmp.ses are refused. Other removals go to the real file system, so the
  // run fails at this one point.
  platform::SysResult<void> remove_file(const fs::path& path) override {
    if (path.filename().string().ends_with(".tmp.ses")) return std::unexpected(EACCES);
    return platform::FileSystem::remove_file(path);
  }
};

TEST(FreeroutingRun, TemporaryFileThatCannotBeRemovedFailsTheRunAfterTheOutputIsWritten) {
  FreeroutingBench bench;
  KeepsTemporarySes file_system;
  // Declared last and so destroyed first: file_system outlives it, and the bench is torn down
  // after both are gone.
  platform::ScopedFileSystem scoped(file_system);
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.out() / "board.ses", quick_settings(),
                                    PauseCounter().hooks());
  ASSERT_FALSE(run);
  auto chain = run.error().chain_for_testing();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].rfind("remove temporary SES " + tolvane::test::shown_path(bench.out() / ".board.ses.tolvane-"), 0), 0u)
      << chain[0];
  // The EACCES returned by the override, carried through as the inner message.
  EXPECT_EQ(chain[1], "Permission denied (os error 13)");
  // The session was already in place when the removal failed. A caller that simply repeats the run
  // is then refused, because the SES output exists.
  EXPECT_EQ(read_text(bench.out() / "board.ses").rfind("(session", 0), 0u);
}

TEST(FreeroutingRun, SessionIdFromATextItem) {
  // The id sits in JSON that is itself the text of a content item, so it takes a second parse to
  // reach it.
  json session = {{"content", json::array({{{"type", "text"}, {"text", R"({"session_id": "abc"})"}}})}};
  FreeroutingBench bench(json{{"results", {{"create_session", session}}}});
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.dir() / "board.ses", quick_settings(),
                                    PauseCounter().hooks());
  // The stand-in has no session abc, so enqueueing fails; the id it was
  // asked for is the one read from the text item.
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().describe().find("session abc does not exist"), std::string::npos) << described(run);
}

TEST(FreeroutingRun, NoStderrLeavesNoDiagnostics) {
  FreeroutingBench bench(json{{"quiet", true}});
  auto run = route_with_freerouting(bench.jar(), bench.dsn(), bench.dir() / "board.ses", quick_settings(),
                                    PauseCounter().hooks());
  ASSERT_TRUE(run) << described(run);
  // The path is unset when there was nothing to log, so a caller must test it before use.
  EXPECT_FALSE(run->diagnostics_path);
  EXPECT_FALSE(fs::exists(bench.dir() / "board.freerouting.log"));
  EXPECT_TRUE(fs::exists(bench.dir() / "board.ses"));
}

}  // namespace
