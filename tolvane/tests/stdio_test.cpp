// The stdio transport over pipes: line framing, parse errors, responses and
// the list-changed notification that follows the response causing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
// Kernel32's anonymous pipe, declared as <windows.h> does (whose macros would
// reach the other files of this program's unity batch).
extern "C" __declspec(dllimport) int __stdcall CreatePipe(void** read, void** write,
                                                         struct _SECURITY_ATTRIBUTES* attributes, unsigned long size);
#else
#include <unistd.h>
#endif

#include "test_support.hpp"
#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "transport/stdio.hpp"

namespace tolvane {
namespace {

constexpr const char* kPing1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPing2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
constexpr const char* kPong1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr const char* kPong2 = R"({"jsonrpc":"2.0","id":2,"result":{}})";
constexpr const char* kChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

struct StdioRun {
  Status status;
  std::string out;
};

// An anonymous pipe's read and write ends.
std::pair<platform::StreamHandle, platform::StreamHandle> stdio_test_pipe() {
#ifdef _WIN32
  void* ends[2] = {nullptr, nullptr};
  EXPECT_NE(::CreatePipe(&ends[0], &ends[1], nullptr, 0), 0);
  return {reinterpret_cast<platform::StreamHandle>(ends[0]), reinterpret_cast<platform::StreamHandle>(ends[1])};
#else
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe(ends), 0);
  return {ends[0], ends[1]};
#endif
}

// What the end of the input released (set by the transport's callback).
struct InputEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  void mark() {
    std::lock_guard lock(mu);
    seen = true;
    cv.notify_all();
  }
};
InputEnd& input_end() {
  static InputEnd end;
  return end;
}
// What a call that waits for the test waits on.
InputEnd& call_release() {
  static InputEnd release;
  return release;
}

// Tools whose answers the transport must survive: one that raises more
// notifications than a line queue holds, and one whose text is not UTF-8;
// and one that waits, as a call that waits for a child does, until the
// transport has seen the end of its input.
void register_stdio_test_tools() {
  static const bool done = [] {
    auto handler = [](int notes, std::string text) {
      return [notes, text](const core::json&, std::shared_ptr<core::ServerContext> ctx) -> Result<core::CallToolResult> {
        for (int i = 0; i < notes; ++i) core::notify_tools_changed(*ctx);
        return core::text_result(text);
      };
    };
    core::register_extra_toolset_for_testing(
        "stdio_test_tools",
        {core::make_tool("t_notify_many", "raises 20 notifications", core::json{{"type", "object"}}, handler(20, "done")),
         core::make_tool("t_latin1", "answers with a Latin-1 byte", core::json{{"type", "object"}},
                         handler(0, "caf\xe9")),
         core::make_tool("t_wait_for_input_end", "waits until the input has ended", core::json{{"type", "object"}},
                         [](const core::json&, std::shared_ptr<core::ServerContext>) -> Result<core::CallToolResult> {
                           std::unique_lock lock(input_end().mu);
                           input_end().cv.wait(lock, [] { return input_end().seen; });
                           return core::text_result("released");
                         }),
         core::make_tool("t_wait_for_release", "waits until the test releases it", core::json{{"type", "object"}},
                         [](const core::json&, std::shared_ptr<core::ServerContext>) -> Result<core::CallToolResult> {
                           std::unique_lock lock(call_release().mu);
                           call_release().cv.wait(lock, [] { return call_release().seen; });
                           return core::text_result("released");
                         })});
    return true;
  }();
  (void)done;
}

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_stdio_test_tools();
#ifdef SIGPIPE
    // SIGPIPE is left at its default: the transport itself must keep a
    // closed output from killing the process.
    std::signal(SIGPIPE, SIG_DFL);
#endif
    ctx_ = std::make_shared<core::ServerContext>();
    ctx_->router = std::make_shared<core::ToolsetRouter>();
    ctx_->design_graphs = core::make_design_graph_cache();
    for (const auto& name : core::kStarterToolsets) ctx_->router->load(name);
    ctx_->router->load("stdio_test_tools");
    ctx_->observability = std::make_shared<core::Observability>(core::call_log_path());
    ctx_->meta_tool_validators = core::compile_meta_tool_validators();
  }

  StdioRun serve(const std::string& input, bool close_output_first = false,
               std::function<void(const std::string&)> on_input_end = {}) {
    const auto in = stdio_test_pipe(), out = stdio_test_pipe();
    const platform::StreamHandle in_read = in.first, in_write = in.second;
    const platform::StreamHandle out_read = out.first, out_write = out.second;
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < input.size()) {
        auto n = platform::write_stream(in_write, input.data() + done, input.size() - done);
        if (!n || *n == 0) break;
        done += *n;
      }
      platform::close_stream(in_write);
    });
    std::string output;
    if (close_output_first) platform::close_stream(out_read);
    std::thread reader([&] {
      if (close_output_first) return;
      char buf[65536];
      while (true) {
        auto n = platform::read_stream(out_read, buf, sizeof buf);
        if (!n || *n == 0) break;
        output.append(buf, *n);
      }
    });
    Status status = run_stdio(ctx_, in_read, out_write, std::move(on_input_end));
    platform::close_stream(out_write);
    platform::close_stream(in_read);
    writer.join();
    reader.join();
    if (!close_output_first) platform::close_stream(out_read);
    return {status, output};
  }

  test::IsolatedState state_;
  std::shared_ptr<core::ServerContext> ctx_;
};

TEST_F(StdioTest, FramingBlankLinesCrlfAndLastLineWithoutNewline) {
  auto r = serve(std::string("\n   \n\t\r\n") + kPing1 + "\r\n\n  " + kPing2);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, std::string(kPong1) + "\n" + kPong2 + "\n");
  EXPECT_EQ(serve("").out, "");
}

TEST_F(StdioTest, ParseErrorsAnswerWithIdNull) {
  const std::string prefix = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )";
  for (std::string line : {std::string("not json"), std::string(kPing1) + " " + kPing2, std::string("{\"a\":"),
                           std::string(129, '[') + std::string(129, ']'),
                           // Numbers the JSON library cannot hold must not abort the process.
                           std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})"),
                           std::string("[-1e999]")}) {
    auto r = serve(line + "\n" + kPing1 + "\n");
    ASSERT_TRUE(r.status.has_value());
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << line;
    std::string first = r.out.substr(0, nl);
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_NE(first.find(" at line 1 column "), std::string::npos) << first;
    EXPECT_EQ(r.out.substr(nl + 1), std::string(kPong1) + "\n") << line;
  }
  // As deep as the limit allows is read, and refused as a batch.
  EXPECT_EQ(serve(std::string(128, '[') + std::string(128, ']') + "\n").out,
            std::string(R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: )") +
                core::batch_refusal_text() + "\"}}]\n");
}

TEST_F(StdioTest, NotificationsAndResponsesGetNothing) {
  auto r = serve(std::string(R"({"jsonrpc":"2.0","method":"ping"})") + "\n" +
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
               R"({"jsonrpc":"2.0","method":"no/such/method"})" + "\n" + R"([{"jsonrpc":"2.0","method":"ping"}])" + "\n" +
               R"({"jsonrpc":"2.0","id":9,"result":{}})" + "\n" + kPing1 + "\n");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, std::string(kPong1) + "\n");
}

// Every line that is not a request gets its refusal, in order, with the id it
// gave; a batch is refused member by member and the line after it is served.
TEST_F(StdioTest, WhatIsNotARequestIsAnsweredInvalidRequest) {
  const std::string batch = core::batch_refusal_text();
  auto r = serve(std::string(R"({"jsonrpc":"2.0","id":904})") + "\n{}\n[]\n42\n" +
               R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","id":6,"method":"ping"},1])" + "\n" + kPing1 + "\n");
  ASSERT_TRUE(r.status.has_value());
  const std::string error = R"("error":{"code":-32600,"message":"Invalid request: )";
  EXPECT_EQ(r.out, std::string(R"({"jsonrpc":"2.0","id":904,)") + error + "missing field `method`\"}}\n" +
                       R"({"jsonrpc":"2.0","id":null,)" + error + "missing field `method`\"}}\n" +
                       R"({"jsonrpc":"2.0","id":null,)" + error + "an empty array is neither a request nor a batch\"}}\n" +
                       R"({"jsonrpc":"2.0","id":null,)" + error + "a message is a JSON object, not integer `42`\"}}\n" +
                       R"([{"jsonrpc":"2.0","id":5,)" + error + batch + R"("}},{"jsonrpc":"2.0","id":6,)" + error + batch +
                       R"("}},{"jsonrpc":"2.0","id":null,)" + error + batch + "\"}}]\n" + kPong1 + "\n");
}

TEST_F(StdioTest, LoadToolsetResponseThenNotification) {
  auto r = serve(std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"sch_bus"}}})") +
               "\n" + kPing1 + "\n" +
               R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"unload_toolset","arguments":{"name":"nope"}}})" +
               "\n");
  ASSERT_TRUE(r.status.has_value());
  const std::string loaded =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"{\"loaded\":\"sch_bus\",\"tools\":[\"add_bus\",\"batch_add_bus\",\"add_bus_entry\",\"connect_pins_to_bus\"],\"tools_added\":4}","type":"text"}],"isError":false}})";
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"Unknown toolset 'nope'.","type":"text"}],"isError":true}})";
  EXPECT_EQ(r.out, loaded + "\n" + kChanged + "\n" + kPong1 + "\n" + unknown + "\n" + kChanged + "\n");
}

TEST_F(StdioTest, FullQueueDropsNotificationsButKeepsTheTransportSubscribed) {
  auto r = serve(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_notify_many"}})") +
                 "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"unload_toolset","arguments":{"name":"sch_bus"}}})" +
                 "\n");
  ASSERT_TRUE(r.status.has_value());
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 1u + 16u + 1u + 1u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << lines[0];
  for (std::size_t i = 1; i <= 16; ++i) EXPECT_EQ(lines[i], kChanged) << i;
  EXPECT_TRUE(lines[17].starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << lines[17];
  EXPECT_EQ(lines[18], kChanged);
}

TEST_F(StdioTest, AnswerWithBytesThatAreNotUtf8KeepsTheTransportServing) {
  auto r = serve(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_latin1"}})") + "\n" +
                 kPing2 + "\n");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"caf)" "\xEF\xBF\xBD" R"(","type":"text"}],"isError":false}})") +
                       "\n" + kPong2 + "\n");
}

// One line with a byte that is not UTF-8 is one bad message, answered as a
// parse error; the lines after it are served.
TEST_F(StdioTest, InputThatIsNotUtf8IsAParseErrorAndServingGoesOn) {
  auto r = serve(std::string(kPing1) + "\n" + R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"a":")" "\xff" +
                 "\"}}\n" + kPing2 + "\n");
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, std::string(kPong1) + "\n" +
                       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: stream did not contain valid UTF-8"}})" +
                       "\n" + kPong2 + "\n");
}

TEST_F(StdioTest, MultiMegabyteLine) {
  std::string big = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"blob":")") +
                    std::string(3 * 1024 * 1024, 'x') + "\"}}";
  auto r = serve(big + "\n" + kPing2 + "\n");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, std::string(kPong1) + "\n" + kPong2 + "\n");
}

// A ping of exactly `length` bytes (without its line end), padded in its params.
std::string ping_of_length(int id, std::size_t length) {
  const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  std::string line;
  line.reserve(length + 1);
  line += head;
  line.append(length - head.size() - tail.size(), 'x');
  line += tail;
  return line;
}

// A line longer than the limit is answered as an Invalid Request that names
// the limit and is skipped, wherever it ends; a line of the limit exactly,
// and the lines after the long one, are served.
TEST_F(StdioTest, ALineOverTheLimitIsRefusedAndServingGoesOn) {
  const std::string refused = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the line )"
                              R"(is longer than the limit of 64 MiB (67108864 bytes) for one message; it was skipped unread"}})";
  EXPECT_EQ(line_too_long_message(),
            "Invalid Request: the line is longer than the limit of 64 MiB (67108864 bytes) for one message; it was "
            "skipped unread");
  {
    auto r = serve(ping_of_length(7, kStdioLineLimit + 1) + "\n" + kPing2 + "\n");
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(r.out, refused + "\n" + kPong2 + "\n");
  }
  {
    // The CR before the line end is one of the line's bytes.
    auto r = serve(ping_of_length(7, kStdioLineLimit) + "\r\n" + kPing2 + "\n");
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, refused + "\n" + kPong2 + "\n");
  }
  {
    auto r = serve(ping_of_length(1, kStdioLineLimit) + "\n" + kPing2 + "\n");
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, std::string(kPong1) + "\n" + kPong2 + "\n");
  }
  {
    // The last line, without a line end.
    auto r = serve(std::string(kPing1) + "\n" + ping_of_length(7, kStdioLineLimit + 1));
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.out, std::string(kPong1) + "\n" + refused + "\n");
  }
}

TEST_F(StdioTest, ClosedOutputEndsWithTheWriteError) {
  auto r = serve(std::string(kPing1) + "\n", /*close_output_first=*/true);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().message().starts_with("failed to write standard output")) << r.status.error().message();
}

// The end of the input is seen while a call still runs (the server then
// ends the children the call waits for); the call's answer is still
// written, and the lines before the end are all served, in order.
TEST_F(StdioTest, TheEndOfTheInputIsSeenWhileACallRuns) {
  auto r = serve(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_wait_for_input_end"}})") +
                     "\n" + kPing2 + "\n",
                 false, [](const std::string& why) {
                   EXPECT_EQ(why, kInputClosed);
                   input_end().mark();
                 });
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"released","type":"text"}],"isError":false}})") +
                       "\n" + kPong2 + "\n");
}

// Behind a call that runs on, every message the server answers itself is
// answered, however many are queued (a hundred pings and tools/list), before
// that call ends; the calls keep their order among themselves.
TEST_F(StdioTest, MessagesAnsweredByTheServerItselfPassACallThatRunsOn) {
  const auto in = stdio_test_pipe(), out = stdio_test_pipe();
  std::optional<Status> status;
  std::thread server([&] { status = run_stdio(ctx_, in.first, out.second); });
  auto send = [&](const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      auto n = platform::write_stream(in.second, text.data() + done, text.size() - done);
      ASSERT_TRUE(n && *n > 0);
      done += *n;
    }
  };
  std::string output;
  // Reads until `count` lines have come.
  auto read_lines = [&](std::size_t count) {
    char buf[65536];
    while (static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) < count) {
      auto n = platform::read_stream(out.first, buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0) << output;
      output.append(buf, *n);
    }
  };
  std::string burst = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_wait_for_release"}})") + "\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t_latin1"}})" + "\n";
  for (int id = 10; id < 110; ++id) burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
  burst += R"({"jsonrpc":"2.0","id":110,"method":"tools/list"})" "\n";
  send(burst);
  read_lines(101);
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(output.substr(start, nl - start));
  for (int id = 10; id < 110; ++id)
    EXPECT_EQ(lines[static_cast<std::size_t>(id - 10)], R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  EXPECT_TRUE(lines[100].starts_with(R"({"jsonrpc":"2.0","id":110,"result":{"tools":[)")) << lines[100].substr(0, 80);
  call_release().mark();
  read_lines(103);
  lines.clear();
  for (std::size_t start = 0, nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(output.substr(start, nl - start));
  EXPECT_EQ(lines[101], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"released","type":"text"}],"isError":false}})");
  EXPECT_TRUE(lines[102].starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << lines[102];
  platform::close_stream(in.second);
  server.join();
  ASSERT_TRUE(status && status->has_value());
  platform::close_stream(out.second);
  platform::close_stream(in.first);
  platform::close_stream(out.first);
}

TEST_F(StdioTest, EndedTransportLeavesItsSubscriberForTheNextOffer) {
  serve(std::string(kPing1) + "\n");
  EXPECT_EQ(ctx_->line_subscribers.size(), 1u);
  core::notify_tools_changed(*ctx_);
  EXPECT_EQ(ctx_->line_subscribers.size(), 0u);
}

}  // namespace
}  // namespace tolvane
