#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/freerouting_support.hpp"
#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::core::routing;
using tolvane::test::FreeroutingBench;

FreeroutingCommand standin_command(const FreeroutingBench& bench) {
  return routing::freerouting_command(bench.jar());
}

// A client that did not start ends the test as a failure (the test
// framework reports what is thrown), never as a use of no client.
FreeroutingMcpClient started(const FreeroutingBench& bench) {
  // The result is either a client or an error that also carries a capture, hence error().error.
  // Tests that expect the start to fail call freerouting_mcp_initialize directly, since this
  // helper would turn the failure into an exception.
  auto client = freerouting_mcp_initialize(standin_command(bench), std::chrono::seconds(30));
  if (!client) throw std::runtime_error("the Freerouting stand-in did not start: " + client.error().error.describe());
  return std::move(*client);
}

// A jar named like a JVM option is passed as an absolute path, so java never
// reads it as one (-XX:OnError=... would run a command).
TEST(FreeroutingClient, TheJarIsPassedAsAnAbsolutePath) {
  // One name begins with a dash and holds a space, the other is plain and relative. Both must come
  // out absolute with the file name unchanged, which also shows that the name is neither split at
  // the space nor quoted.
  for (const char* jar : {"-XX:OnError=touch x", "fr.jar"}) {
    auto command = routing::freerouting_command(jar);
    ASSERT_GE(command.args.size(), 2u);
    EXPECT_EQ(command.args[0], "-jar");
    EXPECT_TRUE(std::filesystem::path(command.args[1]).is_absolute()) << command.args[1];
    EXPECT_EQ(std::filesystem::path(command.args[1]).filename(), jar);
  }
}

// The first request of a client is initialize (id 1) and the notification
// after it carries no id; then ids grow by one per request.
TEST(FreeroutingClient, WritesCompactSortedRequestsWithGrowingIds) {
  FreeroutingBench bench;
  {
    auto client = started(bench);
    EXPECT_EQ(client.protocol_version(), "2024-11-05");
    EXPECT_EQ(client.server_version(), "2.1.0");
    ASSERT_TRUE(freerouting_list_tools(client));
    ASSERT_TRUE(freerouting_call_tool(client, "create_session", json::object()));
    ASSERT_TRUE(freerouting_call_tool(client, "create_session", json::object()));
    // The stop comes before the recording is read, so the list of lines is complete by then. It
    // also returns the standard error, in which the shutdown line shows that the child saw its
    // input end.
    auto capture = stop_freerouting_process(std::move(client));
    EXPECT_NE(capture.tail.find("stdin closed"), std::string::npos) << capture.tail;
  }
  auto lines = bench.recorded();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"Tolvane","version":"0.14.1"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[4], R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"create_session"}})");
  // Seven characters reach just past the id digit. The rest repeats the call above, so only the
  // growth from 3 to 4 matters: equal requests still get separate ids.
  EXPECT_EQ(lines[5].substr(0, 7), R"({"id":4)");
}

struct ListCase {
  std::string name;
  json before;  // raw lines before the answer
  json answer;  // raw lines instead of the answer (none: the stand-in's own)
  std::string error;  // empty: the listing succeeds
};

class FreeroutingListing : public ::testing::TestWithParam<ListCase> {};

TEST_P(FreeroutingListing, ReadsOrRefusesTheResponse) {
  const auto& c = GetParam();
  json scenario = json::object();
  if (!c.before.is_null()) scenario["before"] = {{"tools/list", c.before}};
  if (!c.answer.is_null()) scenario["answer"] = {{"tools/list", c.answer}};
  // The scenario has to be complete here, because the bench takes it at construction and the child
  // is started from the bench on the next line.
  FreeroutingBench bench(scenario);
  auto client = started(bench);
  auto tools = freerouting_list_tools(client);
  if (c.error.empty()) {
    ASSERT_TRUE(tools) << tools.error().describe();
  } else {
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().message(), c.error);
  }
  // Initialize took id 1 and the listing id 2, so 3 is next in each case. A refused response uses
  // up its id just as a good one does.
  EXPECT_EQ(client.next_id_for_testing(), 3u);
  stop_freerouting_process(std::move(client));
}

// 100 bytes longer than the 500 that a quoted line may keep, so the cut and the total of 600 both
// appear in the expected message.
const std::string kLong(600, 'a');

// The listing is request 2 and {id} in an answer stands for the id of the request. That is why 7
// is refused, and the string "2" too: ids must match in type as well as in digits. An error key
// counts as failure even when its value is null. A null result counts as present and fails only
// later, for lack of a tools array, whereas a missing result has its own message. Blank lines and
// notifications before the answer are skipped, and a trailing carriage return does no harm.
INSTANTIATE_TEST_SUITE_P(
    Wire, FreeroutingListing,
    ::testing::Values(
        ListCase{"BlankLinesAndNotificationSkipped",
                 json::array({"", "   \t", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"}),
                 nullptr, ""},
        ListCase{"CarriageReturnLineFeed", nullptr,
                 json::array({R"({"jsonrpc":"2.0","id":{id},"result":{"tools":[]}})"
                              "\r"}),
                 ""},
        ListCase{"AnotherIdRefused", nullptr, json::array({R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})"}),
                 "Freerouting MCP returned an unexpected response id"},
        ListCase{"StringIdNotMatched", nullptr, json::array({R"({"jsonrpc":"2.0","id":"2","result":{"tools":[]}})"}),
                 "Freerouting MCP returned an unexpected response id"},
        ListCase{"NullErrorIsFailure", nullptr, json::array({R"({"jsonrpc":"2.0","id":{id},"error":null})"}),
                 "Freerouting MCP request 'tools/list' failed: null"},
        ListCase{"NullResultHasNoTools", nullptr, json::array({R"({"jsonrpc":"2.0","id":{id},"result":null})"}),
                 "Freerouting tools/list returned no tools array"},
        ListCase{"NoResult", nullptr, json::array({R"({"jsonrpc":"2.0","id":{id}})"}),
                 "Freerouting MCP response has no result"},
        ListCase{"UnnamedTool", nullptr,
                 json::array({R"({"jsonrpc":"2.0","id":{id},"result":{"tools":[{"name":5,"inputSchema":{}}]}})"}),
                 "Freerouting tools/list contains an unnamed tool"},
        ListCase{"ToolWithoutSchema", nullptr,
                 json::array({R"({"jsonrpc":"2.0","id":{id},"result":{"tools":[{"name":"a"}]}})"}),
                 "Freerouting tools/list contains a tool without inputSchema"},
        ListCase{"NonJsonLineCut", nullptr, json::array({kLong}),
                 "Freerouting MCP emitted non-JSON stdout: " + std::string(500, 'a') + "... (600 bytes in all)"}),
    [](const auto& info) { return info.param.name; });

// enqueue_job is listed first and last, with create_session between them. The map holds two
// entries, create_session comes first by name, and enqueue_job keeps the schema with n 2. A null
// inputSchema is accepted and kept as null; only a missing key is refused, as the
// ToolWithoutSchema case shows.
TEST(FreeroutingClient, ToolMapIsSortedAndTheLaterDuplicateWins) {
  FreeroutingBench bench(json{{"answer",
                           {{"tools/list",
                             json::array({R"({"jsonrpc":"2.0","id":{id},"result":{"tools":[)"
                                          R"({"name":"enqueue_job","inputSchema":{"n":1}},)"
                                          R"({"name":"create_session","inputSchema":null},)"
                                          R"({"name":"enqueue_job","inputSchema":{"n":2}}]}})"})}}}});
  auto client = started(bench);
  auto tools = freerouting_list_tools(client);
  ASSERT_TRUE(tools) << tools.error().describe();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(tools->begin()->first, "create_session");
  EXPECT_TRUE(tools->begin()->second.is_null());
  EXPECT_EQ(tools->at("enqueue_job"), json({{"n", 2}}));
  stop_freerouting_process(std::move(client));
}

TEST(FreeroutingClient, OtherProtocolIsRefusedAndTheChildStopped) {
  FreeroutingBench bench(json{{"protocol_version", "2025-06-18"}});
  auto client = freerouting_mcp_initialize(standin_command(bench), std::chrono::seconds(30));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().error.describe(),
            "Freerouting MCP speaks protocol version 2025-06-18; Tolvane speaks 2024-11-05");
  // The stand-in logs its shutdown once its input ends: the capture holds the
  // whole of its standard error, so it was stopped before the error came back.
  EXPECT_NE(client.error().capture.tail.find("stdin closed, shutting down"), std::string::npos);
  EXPECT_EQ(bench.recorded().size(), 2u);  // arguments, initialize; never the notification
}

// The server version is optional: the start succeeds without a usable one, while an unexpected
// protocol version ends it.
TEST(FreeroutingClient, EmptyServerVersionIsAbsent) {
  FreeroutingBench bench(json{{"server_version", ""}});
  auto client = started(bench);
  EXPECT_FALSE(client.server_version());
  stop_freerouting_process(std::move(client));
}

// The command names java without a directory, so it is looked up through PATH, which here names an
// empty directory. No child ever runs, so there is no standard error to capture.
TEST(FreeroutingClient, MissingJavaFailsToStartWithAnEmptyCapture) {
  tolvane::test::TempDir empty;
  tolvane::test::ScopedEnv path("PATH", empty.path().string().c_str());
  auto client = freerouting_mcp_initialize({"java", {"-jar", "x.jar"}}, std::chrono::seconds(30));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().error.message(), "start local Freerouting MCP server");
  EXPECT_TRUE(client.error().capture.tail.empty());
}

// Only the boolean true marks a failed call, so the string "yes" passes. The successful result
// gains parsedTextContent: the text item parses despite the blanks around it, and the image item,
// which has no text, adds nothing. The failure message quotes the whole result.
TEST(FreeroutingClient, IsErrorOnlyAsTrueFailsACall) {
  json text_item = {{"type", "text"}, {"text", R"( {"sessionId": "s1"} )"}};
  FreeroutingBench bench(json{{"results",
                           {{"create_session", {{"isError", "yes"}, {"content", json::array({text_item, {{"type", "image"}}})}}},
                            {"enqueue_job", {{"isError", true}, {"content", json::array()}}}}}});
  auto client = started(bench);
  auto session = freerouting_call_tool(client, "create_session", json::object());
  ASSERT_TRUE(session) << session.error().describe();
  EXPECT_EQ((*session)["parsedTextContent"], json::array({{{"sessionId", "s1"}}}));
  auto job = freerouting_call_tool(client, "enqueue_job", json::object());
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(),
            R"(Freerouting MCP tool 'enqueue_job' returned an error: {"content":[],"isError":true})");
  stop_freerouting_process(std::move(client));
}

TEST(FreeroutingClient, TimedOutCallNamesTheTool) {
  // An empty list of answer lines leaves tools/call without a response. The scenario names that
  // method only, so the initialize exchange still completes and the short limit applies to this
  // one request.
  FreeroutingBench bench(json{{"answer", {{"tools/call", json::array()}}}});
  auto client = started(bench);
  // Called below freerouting_call_tool because this level takes the time limit as an argument. The
  // client must still be stoppable after a timeout.
  auto result = freerouting_request(client, "tools/call", {{"name", "x"}}, std::chrono::milliseconds(100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Freerouting MCP request 'tools/call' timed out");
  stop_freerouting_process(std::move(client));
}

TEST(FreeroutingClient, StderrCaptureKeepsTheLastBytes) {
  // The counts below are exact, so stop_text is set here to keep the usual shutdown line from
  // shifting them. Of 70000 bytes, 4464 are dropped and 65536 remain; the tail is one byte shorter
  // still, and that byte is not counted as dropped.
  FreeroutingBench bench(json{{"stderr_bytes", 70000}, {"stop_text", ""}});
  auto capture = stop_freerouting_process(started(bench));
  EXPECT_EQ(capture.tail.size(), 65535u);
  EXPECT_EQ(capture.dropped_bytes, 4464u);
}

TEST(FreeroutingClient, StderrCaptureStartsAtACharacter) {
  // Exactly 70000 bytes, with a two-byte character at offsets 4463 and 4464. Keeping the last
  // 65536 bytes would start at offset 4464, in the middle of that character, so its second byte is
  // dropped too: 4465 in all. The final newline accounts for the one byte found in neither count.
  std::string text = std::string(4463, 'x') + "\xC3\xA9" + std::string(70000 - 4465 - 1, 'x') + "\n";
  FreeroutingBench bench(json{{"stderr_text", text}, {"stop_text", ""}});
  auto capture = stop_freerouting_process(started(bench));
  EXPECT_EQ(capture.dropped_bytes, 4465u);
  EXPECT_EQ(capture.tail.size(), 65534u);
  EXPECT_EQ(capture.tail.front(), 'x');
}

TEST(FreeroutingClient, ChildStillRunningAfterStopIsKilled) {
  FreeroutingBench bench(json{{"hang_on_stop", true}});
  auto capture = stop_freerouting_process(started(bench));
  // The stand-in only got as far as its shutdown line; its standard error
  // ended because it was killed.
  EXPECT_NE(capture.tail.find("stdin closed"), std::string::npos);
}

// With both id and sessionId present the answer is "a": the JSON object keeps its keys sorted, and
// that order decides, not the order of names. Keys match without regard to case, the search goes
// down into objects and arrays, and a match whose value is not a string is passed over, so the
// number 5 gives way to "later".
TEST(FreeroutingHelpers, SearchStringField) {
  std::vector<std::string_view> names = {"sessionId", "session_id", "id"};
  EXPECT_EQ(search_string_field(json({{"sessionId", "b"}, {"id", "a"}}), names), "a");
  EXPECT_EQ(search_string_field(json({{"x", {{"SESSIONID", "deep"}}}}), names), "deep");
  EXPECT_EQ(search_string_field(json({{"id", 5}, {"z", {{"id", "later"}}}}), names), "later");
  EXPECT_EQ(search_string_field(json::array({1, {{"session_id", "e"}}}), names), "e");
  auto missing = find_string_field(json({{"id", 5}}), names, "session id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(Freerouting MCP response has no session id: {"id":5})");
}

TEST(FreeroutingHelpers, PathHasExtension) {
  struct Case {
    const char* path;
    bool dsn;
  };
  // The extension is given without its dot and compared without regard to case. By the
  // std::filesystem rules a name that is only a leading dot and letters has no extension, "..dsn"
  // has one, and a path ending in a slash has no file name at all.
  for (auto c : {Case{"a/board.dsn", true}, Case{"board.DSN", true}, Case{"board.Dsn", true},
                 Case{"board.dsn.bak", false}, Case{"board.dsnx", false}, Case{"board", false}, Case{".dsn", false},
                 Case{"..dsn", true}, Case{"dir.dsn/", false}})
    EXPECT_EQ(path_has_extension(c.path, "dsn"), c.dsn) << c.path;
}

// Hours are not wrapped into days and two digits are a minimum, not a limit: 360000 / 3600 gives
// 100. The value 3725 is 3600 + 2 * 60 + 5.
TEST(FreeroutingHelpers, FormatJobTimeout) {
  EXPECT_EQ(format_job_timeout(0), "00:00:00");
  EXPECT_EQ(format_job_timeout(90), "00:01:30");
  EXPECT_EQ(format_job_timeout(3725), "01:02:05");
  EXPECT_EQ(format_job_timeout(86400), "24:00:00");
  EXPECT_EQ(format_job_timeout(360000), "100:00:00");
}

// The two excerpts count differently. json_excerpt keeps 2000 characters, the opening quote
// included, so 1999 two-byte letters survive as 3998 bytes. line_excerpt keeps at most 500 bytes
// but never splits a character: the two-byte letter at offsets 499 and 500 would straddle the
// limit, so the cut falls back to 499. The total it reports is 499 + 2 + 100 = 601.
TEST(FreeroutingHelpers, ExcerptsAreBounded) {
  std::string long_text(3000, 'q');
  EXPECT_EQ(json_excerpt(json(long_text)), "\"" + std::string(1999, 'q') + "...");
  std::string wide;
  for (int i = 0; i < 2100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(json_excerpt(json(wide)), "\"" + wide.substr(0, 1999 * 2) + "...");
  EXPECT_EQ(json_excerpt(json({{"a", 1}})), R"({"a":1})");
  std::string multi = std::string(499, 'a') + "\xC3\xA9" + std::string(100, 'b');
  EXPECT_EQ(line_excerpt(multi), std::string(499, 'a') + "... (601 bytes in all)");
}

// What counts is a string text that parses as a whole, not the item's type: the resource item
// yields 2, while "[1] x" fails for its trailing characters and the number 3 is no string. An
// existing parsedTextContent is replaced, an object without content gets an empty array, and a
// value that is not an object comes back unchanged.
TEST(FreeroutingHelpers, ParsedTextContent) {
  json result = {{"content", json::array({{{"type", "text"}, {"text", "{\"a\":1}"}},
                                          {{"type", "text"}, {"text", "not json"}},
                                          {{"type", "text"}, {"text", "[1] x"}},
                                          {{"type", "resource"}, {"text", "2"}},
                                          {{"type", "text"}, {"text", 3}}})},
                 {"parsedTextContent", "old"}};
  EXPECT_EQ(with_parsed_text_content(result)["parsedTextContent"], json::array({{{"a", 1}}, 2}));
  EXPECT_EQ(with_parsed_text_content(json::object())["parsedTextContent"], json::array());
  EXPECT_EQ(with_parsed_text_content(json(4)), json(4));
}

// An absolute path is returned as written, with its ".." kept, and a relative one is joined to the
// current directory. A byte that is not UTF-8 is an error, and the message shows U+FFFD in its
// place so that the message itself stays valid UTF-8.
TEST(FreeroutingHelpers, AbsoluteUtf8Path) {
  EXPECT_EQ(absolute_utf8_path("/a/../b.dsn").value(), "/a/../b.dsn");
  auto relative = absolute_utf8_path("x/b.dsn");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, (std::filesystem::current_path() / "x/b.dsn").string());
  auto bad = absolute_utf8_path("/tmp/\xFF.dsn");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path is not UTF-8: /tmp/\xEF\xBF\xBD.dsn");
}

}  // namespace
