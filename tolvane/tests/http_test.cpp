// The HTTP transport in process, spoken to with raw HTTP/1.1 over loopback
// sockets so each test controls every byte; and `both` mode in a child server.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "serving_child.hpp"
#include "tolvane_platform/net.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/request_stop.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "transport/http.hpp"
#include "transport/http_connection.hpp"
#include "transport/http_request.hpp"

using namespace tolvane;
using tolvane::core::json;

namespace {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// The raw sockets the tests speak through: descriptors here, the socket
// library's own SOCKETs on Windows (which has no SIGPIPE to hold back); an
// invalid socket is -1 either way.
using HttpSocket = platform::SocketHandle;
#ifdef _WIN32
using NativeHttpSocket = SOCKET;
constexpr int kHttpSendFlags = 0;
#else
using NativeHttpSocket = int;
constexpr int kHttpSendFlags = MSG_NOSIGNAL;
#endif
NativeHttpSocket native_http_socket(HttpSocket fd) { return static_cast<NativeHttpSocket>(fd); }

void close_http_socket(HttpSocket fd) {
#ifdef _WIN32
  ::closesocket(native_http_socket(fd));
#else
  ::close(native_http_socket(fd));
#endif
}

long receive_http(HttpSocket fd, char* buf, std::size_t size) {
  return ::recv(native_http_socket(fd), buf, static_cast<int>(size), 0);
}

HttpSocket connect_to(int port) {
#ifdef _WIN32
  const SOCKET made = ::socket(AF_INET, SOCK_STREAM, 0);
  const HttpSocket fd = made == INVALID_SOCKET ? -1 : static_cast<HttpSocket>(made);
#else
  const HttpSocket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(native_http_socket(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_http_socket(fd);
    return -1;
  }
  return fd;
}

void send_all(HttpSocket fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    long n = ::send(native_http_socket(fd), text.data() + done, static_cast<int>(text.size() - done), kHttpSendFlags);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_to_end(HttpSocket fd) {
  std::string out;
  char buf[65536];
  while (true) {
    long n = receive_http(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The bytes of the interim "102 Processing" answers at the front of a
// connection's bytes, which a client passes over (the server sends them to a
// client that has ended its sending while its call runs).
std::size_t interim_length(const std::string& raw) {
  constexpr std::string_view kInterim = "HTTP/1.1 102 Processing\r\n\r\n";
  std::size_t at = 0;
  while (std::string_view(raw).substr(at).starts_with(kInterim)) at += kInterim.size();
  return at;
}

Reply parse_reply(const std::string& all) {
  const std::string raw = all.substr(interim_length(all));
  Reply r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    const std::string name = tolvane::text::ascii_lower(line.substr(0, colon));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  r.body = raw.substr(head_end + 4, length);
  return r;
}

// The answers in a connection's bytes, one after another (each framed by its
// Content-Length).
std::vector<Reply> parse_replies(std::string raw) {
  std::vector<Reply> out;
  while (raw.erase(0, interim_length(raw)).starts_with("HTTP/1.1 ")) {
    Reply r = parse_reply(raw);
    auto head_end = raw.find("\r\n\r\n");
    if (r.status == 0 || head_end == std::string::npos) break;
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.raw = raw.substr(0, head_end + 4 + length);
    out.push_back(r);
    raw.erase(0, head_end + 4 + length);
  }
  return out;
}

// How a client ends its side of a connection.
enum class ClientEnd {
  Open,          // keeps it open until the server ends the connection
  AtOnce,        // ends its sending right after its bytes, as `nc -N` does
  AfterAnswer,   // ends its sending once the first answer's head has come
};

// Writes bytes on a connection of their own and reads until the server ends it.
std::string converse(int port, const std::string& text, ClientEnd end = ClientEnd::Open) {
  HttpSocket fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, text);
  std::string raw;
  if (end == ClientEnd::AfterAnswer) {
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      long n = receive_http(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (end != ClientEnd::Open) platform::shutdown_socket_send(fd);
  raw += read_to_end(fd);
  close_http_socket(fd);
  return raw;
}

std::string request_text(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                         const std::string& body, bool with_length = true, const std::string& host = "127.0.0.1") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  if (with_length && (!body.empty() || method == "POST")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One request on its own connection; the server is asked to close it after.
Reply request(int port, const std::string& method, const std::string& path,
              const std::vector<std::string>& headers = {}, const std::string& body = "",
              bool with_length = true) {
  std::vector<std::string> all = {"Connection: close"};
  all.insert(all.end(), headers.begin(), headers.end());
  return parse_reply(converse(port, request_text(method, path, all, body, with_length)));
}

// A body as chunks of at most `piece` bytes, with the last chunk.
std::string chunked_body(const std::string& body, std::size_t piece = 65536) {
  std::string out;
  for (std::size_t done = 0; done < body.size(); done += piece) {
    std::string part = body.substr(done, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

Reply post_json(int port, const std::string& body) {
  return request(port, "POST", "/mcp", {"Content-Type: application/json"}, body);
}

std::shared_ptr<core::ServerContext> make_context() {
  auto ctx = std::make_shared<core::ServerContext>();
  ctx->router = std::make_shared<core::ToolsetRouter>();
  ctx->design_graphs = core::make_design_graph_cache();
  for (const auto& name : core::kStarterToolsets) ctx->router->load(name);
  ctx->observability = std::make_shared<core::Observability>(std::nullopt);
  ctx->meta_tool_validators = core::compile_meta_tool_validators();
  return ctx;
}

bool is_loaded(const core::ServerContext& ctx, const std::string& name) {
  auto names = ctx.router->active_toolset_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits (bounded, only so a fault fails rather than hangs) for a condition
// that another thread brings about.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = make_context();
    start({});
  }
  void TearDown() override { stop(); }
  void start(const http::ConnectionTimes& times) {
    transport_ = std::make_unique<HttpTransport>(context_, times);
    ASSERT_TRUE(transport_->bind("127.0.0.1:0"));
    port_ = transport_->port_for_testing();
    server_ = std::thread([this] { result_ = transport_->run(); });
  }
  // Stops the server and waits until every connection's thread has ended:
  // whatever a connection was going to run has run by then.
  void stop() {
    if (!server_.joinable()) return;
    transport_->stop();
    server_.join();
    EXPECT_TRUE(result_);
  }

  test::IsolatedState state_;
  std::shared_ptr<core::ServerContext> context_;
  std::unique_ptr<HttpTransport> transport_;
  std::thread server_;
  Status result_;
  int port_ = -1;
};

// An open event stream read from a raw connection.
class EventStream {
 public:
  EventStream(int port, const std::string& path) : fd_(connect_to(port)) {
    send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~EventStream() { close(); }
  void close() {
    if (fd_ >= 0) close_http_socket(fd_);
    fd_ = -1;
  }
  // Reads until `count` events ("data: ...\n\n") have arrived; returns them.
  std::vector<std::string> events(std::size_t count) {
    while (true) {
      std::vector<std::string> found;
      std::size_t pos = 0;
      while ((pos = text_.find("data: ", pos)) != std::string::npos) {
        auto end = text_.find("\n\n", pos);
        if (end == std::string::npos) break;
        found.push_back(text_.substr(pos + 6, end - pos - 6));
        pos = end + 2;
      }
      if (found.size() >= count) return found;
      char buf[4096];
      long n = receive_http(fd_, buf, sizeof buf);
      if (n <= 0) return found;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& text() const { return text_; }
  // The answer's head has arrived: the stream is subscribed by then.
  bool wait_head() {
    while (text_.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      long n = receive_http(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  HttpSocket fd_;
  std::string text_;
};

const std::string kLoadBus =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"sch_bus"}}})";
const std::string kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

}  // namespace

TEST_F(HttpTransportTest, RoutesAndStatusCodes) {
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string expected_body;  // "*" when only the status matters
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::vector<Case> cases = {
      {"GET", "/health", {}, "", 200, "ok"},
      {"POST", "/health", {}, "", 405, ""},
      {"DELETE", "/mcp", {}, "", 405, ""},
      {"PUT", "/mcp", {}, "x", 405, ""},
      {"OPTIONS", "/mcp", {}, "", 405, ""},
      {"HEAD", "/health", {}, "", 405, ""},
      {"POST", "/mcp/sse", {"Content-Type: application/json"}, ping, 405, ""},
      {"GET", "/mcp/sse/", {}, "", 404, ""},
      {"GET", "/mcp/", {}, "", 404, ""},
      {"GET", "/MCP", {}, "", 404, ""},
      {"GET", "/", {}, "", 404, ""},
      {"POST", "/mcp", {"Content-Type: application/json"}, ping, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"POST", "/mcp", {"Content-Type: application/json; charset=utf-8"}, ping, 200, "*"},
      {"POST", "/mcp", {"Content-Type: Application/JSON"}, ping, 200, "*"},
      {"POST", "/mcp", {"Content-Type: application/vnd.example+json"}, ping, 200, "*"},
      {"POST", "/mcp", {"Content-Type: text/plain"}, ping, 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/mcp", {"Content-Type: application/+json"}, ping, 415, "*"},
      {"POST", "/mcp", {"Content-Type: application/jsonx"}, ping, 415, "*"},
      {"POST", "/mcp", {}, ping, 415, "*"},
      {"POST", "/mcp", {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      // A client's own response: nothing runs, nothing is answered.
      {"POST", "/mcp", {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, ""},
      // What is not a request is refused with its id; a batch is refused
      // member by member and nothing of it runs.
      {"POST", "/mcp", {"Content-Type: application/json"}, "[" + kLoadBus + "]", 400,
       R"([{"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request: batches are not part of MCP protocol version 2025-06-18; send each message on its own"}}])"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: an empty array is neither a request nor a batch"}})"},
      {"POST", "/mcp", {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","id":904})", 400,
       R"({"jsonrpc":"2.0","id":904,"error":{"code":-32600,"message":"Invalid request: missing field `method`"}})"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "{}", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: missing field `method`"}})"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "42", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: a message is a JSON object, not integer `42`"}})"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "{not json", 400, "*"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "{} {}", 400, "*"},
      // Beyond the double range: a parse failure, not an empty 500.
      {"POST", "/mcp", {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})", 400, "*"},
      {"POST", "/mcp", {"Content-Type: application/json"}, "[-1e999]", 400, "*"},
  };
  for (const auto& c : cases) {
    Reply r = request(port_, c.method, c.path, c.headers, c.body);
    SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers[0]) + " " + c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.expected_body != "*") {
      EXPECT_EQ(r.body, c.expected_body);
    }
    if (c.status == 202) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    if (c.status == 200 && c.path == "/mcp") {
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
    // A body that is no request, JSON or not, gets its JSON-RPC error, as
    // over stdio: -32600, or -32700 with a null id where it is not JSON.
    if (c.status == 400) {
      EXPECT_EQ(r.headers["content-type"], "application/json") << r.body;
      if (r.body.find("-32600") == std::string::npos) {
        EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"))
            << r.body;
      }
    }
  }
  EXPECT_EQ(request(port_, "GET", "/health").headers["content-type"], "text/plain; charset=utf-8");
  // The batch above did not load anything.
  EXPECT_FALSE(is_loaded(*context_, "sch_bus"));

  // The server still serves after them.
  EXPECT_EQ(post_json(port_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A notification is never answered, not even when its method is unknown.
  Reply unknown = post_json(port_, R"({"jsonrpc":"2.0","method":"no/such/notification"})");
  EXPECT_EQ(unknown.status, 202);
  EXPECT_EQ(unknown.body, "");
}

TEST_F(HttpTransportTest, BodyLimitIsTwoMebibytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  std::string exact = head + std::string(kHttpBodyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kHttpBodyLimit);
  Reply fits = post_json(port_, exact);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  std::string over = exact;
  over.insert(over.size() - tail.size(), "x");
  Reply too_large = post_json(port_, over);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_TRUE(too_large.body.starts_with("Failed to buffer the request body")) << too_large.body;

  // Without an announced length the limit holds all the same.
  std::string chunked = chunked_body(over);
  Reply chunked_reply = request(port_, "POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                                chunked, false);
  EXPECT_EQ(chunked_reply.status, 413) << chunked_reply.raw.substr(0, 200);
}

TEST_F(HttpTransportTest, OriginGuardRunsBeforeEveryRoute) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},          {"http://localhost:5173", true},  {"https://localhost:1", true},
      {"http://127.0.0.1", true},          {"http://127.0.0.1:3000", true},  {"https://[::1]", true},
      {"http://[::1]:8080", true},         {"http://localhost/path", false}, {"http://LOCALHOST", false},
      {"HTTP://localhost", false},         {"http://127.0.0.10", false},     {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false}, {"null", false},                 {"", false},
      {"file://localhost", false},         {"http://[::1", false},           {"http://[::2]:80", false},
      {"http://evil.com", false},          {"http://local\xc3\xa9host", false}, {"http://localhost\x7f", false},
      {"localhost", false},                {"ws://localhost", false},
      // Nothing may follow the port: a path, or a second origin.
      {"http://localhost:3000/path", false}, {"http://localhost:5173 http://evil.com", false},
      {"http://localhost http://evil.com", false}, {"http://[::1]x3000", false},
      {"http://localhost:", false},        {"http://localhost:123456", false}, {"http://localhost:80a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin), c.allowed) << "origin: " << c.origin;

  // Over the wire, for a few of them and every kind of route.
  for (const std::string path : {"/health", "/mcp", "/nowhere"}) {
    Reply foreign = request(port_, "GET", path, {"Origin: http://evil.com"});
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.body, "Origin not allowed") << path;
  }
  EXPECT_EQ(request(port_, "GET", "/health", {"Origin: http://127.0.0.10:3000"}).status, 403);
  EXPECT_EQ(request(port_, "GET", "/health", {"Origin: null"}).status, 403);
  // An empty Origin is refused like any other value that is not a loopback origin.
  for (const char* empty : {"Origin:", "Origin: ", "origin:\t "}) {
    Reply r = request(port_, "GET", "/health", {empty});
    EXPECT_EQ(r.status, 403) << empty;
    EXPECT_EQ(r.body, "Origin not allowed") << empty;
  }
  EXPECT_EQ(request(port_, "GET", "/health", {"X-Origin:"}).status, 200);
  EXPECT_EQ(request(port_, "GET", "/health", {"Origin: http://localhost\xff"}).status, 403);
  EXPECT_EQ(request(port_, "POST", "/mcp", {"Origin: http://evil.com", "Content-Type: application/json"}, kLoadBus).status,
            403);
  EXPECT_FALSE(is_loaded(*context_, "sch_bus"));
  Reply local = request(port_, "GET", "/health", {"Origin: http://localhost:5173"});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "ok");
  EXPECT_EQ(local.headers.count("access-control-allow-origin"), 0u);
}

// Every Origin field of a request is judged, not its first alone: a second
// field with a foreign origin is a foreign request.
TEST_F(HttpTransportTest, EveryOriginFieldIsJudged) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"Origin: http://localhost", "Origin: http://evil.com"}, 403},
      {{"Origin: http://evil.com", "Origin: http://localhost"}, 403},
      {{"Origin: http://localhost", "X-A: 1", "origin: http://evil.com"}, 403},
      {{"Origin: http://localhost", "Origin: "}, 403},
      {{"Origin: http://localhost:5173", "Origin: http://127.0.0.1"}, 200},
  };
  for (const auto& [fields, status] : cases) {
    Reply r = request(port_, "GET", "/health", fields);
    EXPECT_EQ(r.status, status) << text::joined(fields, ", ");
    if (status == 403) {
      EXPECT_EQ(r.body, "Origin not allowed");
    }
  }
  std::vector<std::string> post = {"Content-Type: application/json", "Origin: http://localhost", "Origin: http://evil.com"};
  EXPECT_EQ(request(port_, "POST", "/mcp", post, kLoadBus).status, 403);
  EXPECT_FALSE(is_loaded(*context_, "sch_bus"));
}

#ifdef __linux__
// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

// Connections are served at once up to a bound; one beyond it is refused
// with 503 by the listener, which spends no thread on it, and once a
// connection has ended a new one is served again. Connections that send half
// a head and then nothing (the way to hold a server's threads) cost no more
// than their bound.
TEST_F(HttpTransportTest, ConnectionsBeyondTheBoundAreRefused) {
  constexpr std::size_t kBound = 64;
  // The held connections must still be held when the last refusal comes: on
  // a loaded machine (or under Wine) a hundred requests outlast the head's
  // usual ten seconds.
  stop();
  http::ConnectionTimes times;
  times.head = times.request = std::chrono::minutes(10);
  start(times);
#ifdef __linux__
  const std::size_t threads_before = thread_count();
#endif
  std::vector<HttpSocket> held;
  for (std::size_t i = 0; i < kBound; ++i) {
    HttpSocket fd = connect_to(port_);
    ASSERT_GE(fd, 0) << i;
    send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    held.push_back(fd);
  }
  // The listener takes connections in the order they came: these come after
  // every held one.
  for (int i = 0; i < 100; ++i) {
    Reply r = request(port_, "GET", "/health");
    ASSERT_EQ(r.status, 503) << i << ": " << r.raw;
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_EQ(r.body, "the server is serving as many connections as it takes at once (64); try again when one of them "
                      "has ended");
  }
#ifdef __linux__
  EXPECT_LE(thread_count(), threads_before + kBound + 2);
#endif
  // A held connection finishes its head and is answered as any other.
  send_all(held.front(), "Connection: close\r\n\r\n");
  EXPECT_EQ(parse_reply(read_to_end(held.front())).body, "ok");
  for (HttpSocket fd : held) close_http_socket(fd);
  EXPECT_TRUE(eventually([&] { return request(port_, "GET", "/health").status == 200; }));
}

TEST_F(HttpTransportTest, EventStreamsReceiveListChangedAfterALoadOverPost) {
  EventStream first(port_, "/mcp");
  EventStream second(port_, "/mcp/sse");
  ASSERT_TRUE(eventually([&] { return context_->event_stream_subscribers.size() == 2; }));

  Reply loaded = post_json(port_, kLoadBus);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(json::parse(loaded.body)["id"], 3);
  EXPECT_EQ(first.events(1), std::vector<std::string>{kListChanged});
  EXPECT_EQ(second.events(1), std::vector<std::string>{kListChanged});
  Reply head = parse_reply(first.text());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  EXPECT_EQ(head.headers["cache-control"], "no-cache");

  // One client goes away; the other keeps receiving every notification.
  first.close();
  for (int i = 0; i < 3; ++i) {
    post_json(port_, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"unload_toolset","arguments":{"name":"sch_bus"}}})");
  }
  EXPECT_EQ(second.events(4).size(), 4u);
  // The gone stream is dropped once a write to it has failed.
  EXPECT_TRUE(eventually([&] {
    core::notify_tools_changed(*context_);
    return context_->event_stream_subscribers.size() == 1;
  }));
}

namespace {

// A complete request that creates a project named `name` in `folder`: the
// request a page of a foreign origin would hide in the body of another.
std::string create_project_request(const std::filesystem::path& folder, const std::string& name) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"create_project","arguments":{"path":")" +
                           test::json_path_text(folder / name) + R"(","name":")" + name + R"("}}})";
  return request_text("POST", "/mcp", {"Content-Type: application/json"}, body);
}

bool project_exists(const std::filesystem::path& folder, const std::string& name) {
  return std::filesystem::exists(folder / name / (name + ".kicad_pro"));
}

}  // namespace

// A page of a foreign origin may POST text/plain without a preflight; its
// body can be a whole second request, which has no Origin header of its own.
// Every request refused before its body is read ends its connection, and what
// the client sent after its head is never served: no project is made, even
// once the client has stopped sending and every connection has ended.
TEST_F(HttpTransportTest, NoByteOfARefusedRequestIsEverServed) {
  test::TempDir projects;
  // The hidden request does run when it is sent as a request of its own.
  Reply control = parse_reply(converse(port_, create_project_request(projects.path(), "control"), ClientEnd::AtOnce));
  ASSERT_EQ(control.status, 200) << control.raw;
  ASSERT_TRUE(project_exists(projects.path(), "control")) << control.body;

  const std::string full_body = std::string(kHttpBodyLimit, ' ');
  struct Kind {
    std::string name;
    // The refused request's head and body, given the hidden request.
    std::function<std::string(const std::string&)> request;
    int status;
  };
  const std::vector<Kind> kinds = {
      {"foreign-text", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Origin: http://evil.com", "Content-Type: text/plain"}, hidden);
       }, 403},
      {"plain-text", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: text/plain"}, hidden);
       }, 415},
      {"unknown-path", [](const std::string& hidden) {
         return request_text("POST", "/nowhere", {"Content-Type: application/json"}, hidden);
       }, 404},
      {"put", [](const std::string& hidden) {
         return request_text("PUT", "/mcp", {"Content-Type: application/json"}, hidden);
       }, 405},
      {"post-health", [](const std::string& hidden) {
         return request_text("POST", "/health", {"Content-Type: text/plain"}, hidden);
       }, 405},
      {"foreign-chunked", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Origin: http://evil.com", "Content-Type: application/json",
                                              "Transfer-Encoding: chunked"}, chunked_body(hidden), false);
       }, 403},
      {"health-with-body", [](const std::string& hidden) { return request_text("GET", "/health", {}, hidden); }, 200},
      // Where a chunked body passes the limit, the rest of the connection's
      // bytes are the hidden request.
      {"chunked-over-limit", [&](const std::string& hidden) {
         std::string body = chunked_body(full_body);
         body.erase(body.size() - 5);  // the last chunk
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                             body + "1\r\nx\r\n" + hidden, false);
       }, 413},
      {"length-over-limit", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Content-Length: 1000000000000"},
                             hidden, false);
       }, 413},
      // Framing that two readers could read two ways is refused, not guessed at.
      {"length-and-chunked", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked",
                                              "Content-Length: 5"}, "0\r\n\r\n" + hidden, false);
       }, 400},
      {"two-lengths", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Content-Length: 0",
                                              "Content-Length: " + std::to_string(hidden.size())}, hidden, false);
       }, 400},
      {"blank-before-colon", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Content-Length : 0"}, hidden, false);
       }, 400},
      {"folded-field", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "X-A: 1", " Content-Length: 0"}, hidden,
                             false);
       }, 400},
      {"bare-cr", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json\rContent-Length: 0"}, hidden, false);
       }, 400},
      {"chunk-overrun", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                             "3\r\n{}{}\r\n0\r\n\r\n" + hidden, false);
       }, 400},
      {"chunk-size-not-hex", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                             "0x2\r\n{}\r\n0\r\n\r\n" + hidden, false);
       }, 400},
      {"gzip-coded", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: gzip, chunked"},
                             hidden, false);
       }, 501},
      {"foreign-host", [](const std::string& hidden) {
         return request_text("POST", "/mcp", {"Content-Type: application/json"}, hidden, true, "evil.example.com");
       }, 403},
  };
  // Each is sent by three clients: one that keeps its side open until the
  // server ends the connection, one that ends its sending right after, and
  // one that ends it once the refusal has come; a server that read on would
  // find the hidden request complete.
  const std::vector<std::pair<ClientEnd, std::string>> ends = {
      {ClientEnd::Open, "-open"}, {ClientEnd::AtOnce, "-at-once"}, {ClientEnd::AfterAnswer, "-after-answer"}};
  for (const auto& kind : kinds) {
    for (const auto& [end, suffix] : ends) {
      const std::string name = kind.name + suffix;
      SCOPED_TRACE(name);
      const std::string raw = converse(port_, kind.request(create_project_request(projects.path(), name)), end);
      auto replies = parse_replies(raw);
      EXPECT_EQ(replies.size(), 1u) << raw.substr(0, 400);
      if (replies.empty()) continue;
      EXPECT_EQ(replies[0].status, kind.status) << replies[0].raw;
      EXPECT_EQ(replies[0].headers["connection"], "close") << replies[0].raw;
      EXPECT_EQ(replies[0].headers.count("keep-alive"), 0u) << replies[0].raw;
      EXPECT_EQ(raw.size(), replies[0].raw.size()) << "nothing after the one answer: " << raw.substr(0, 400);
    }
  }
  // Once every connection's thread has ended, none of them made a project.
  stop();
  for (const auto& kind : kinds)
    for (const auto& [end, suffix] : ends) EXPECT_FALSE(project_exists(projects.path(), kind.name + suffix)) << kind.name << suffix;
}

// A page served from a name that its owner rebinds to 127.0.0.1 reaches the
// server with that name as Host and, being same-origin to itself, no Origin.
TEST_F(HttpTransportTest, OnlyLoopbackHostNamesAreServed) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},           {"127.0.0.1:3000", true},      {"localhost", true},
      {"localhost:3000", true},      {"LocalHost:3000", true},      {"127.1.2.3:80", true},
      {"[::1]", true},               {"[::1]:3000", true},          {"[0:0:0:0:0:0:0:1]:3000", true},
      {"[::ffff:127.0.0.1]", true},  {"127.0.0.1:", true},
      {"evil.example.com", false},   {"evil.example.com:3000", false}, {"localhost.evil.com", false},
      {"127.0.0.1.evil.com", false}, {"evil.com:127.0.0.1", false},   {"2130706433", false},
      {"0x7f.0.0.1", false},         {"0177.0.0.1", false},           {"127.0.0.1.", false},
      {"127.0.0.256", false},        {"127.0.1", false},              {"10.0.0.1", false},
      {"0.0.0.0:3000", false},       {"[::]", false},                 {"[::2]:3000", false},
      {"[::ffff:10.0.0.1]", false},  {"[::1", false},                 {"[::1]x", false},
      {"[::1]:3x", false},           {"[fe80::1%25eth0]", false},     {"[1::1::1]", false},
      {"", false},                   {"localhost:abc", false},        {"user@localhost", false},
      {"localhost.", false},         {"[::1]:3000:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << "host: " << c.host;

  const std::string foreign = "evil.example.com:" + std::to_string(port_);
  auto refused = [&](const std::string& text) {
    Reply r = parse_reply(converse(port_, text));
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body, "Host not allowed") << r.raw;
  };
  refused(request_text("GET", "/health", {}, "", true, foreign));
  refused(request_text("GET", "/mcp/sse", {}, "", true, foreign));
  refused(request_text("GET", "/mcp", {}, "", true, foreign));
  refused(request_text("POST", "/mcp", {"Content-Type: application/json"}, kLoadBus, true, foreign));
  // None of them reached a handler: no stream was opened, nothing was loaded.
  EXPECT_EQ(context_->event_stream_subscribers.size(), 0u);
  EXPECT_FALSE(is_loaded(*context_, "sch_bus"));

  // HTTP/1.1 asks for exactly one Host.
  EXPECT_EQ(parse_reply(converse(port_, "GET /health HTTP/1.1\r\n\r\n")).status, 400);
  EXPECT_EQ(parse_reply(converse(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.com\r\n\r\n")).status, 400);
  // The loopback names are served.
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + std::to_string(port_), "127.0.0.1", "[::1]:" + std::to_string(port_)}) {
    Reply r = parse_reply(converse(port_, request_text("GET", "/health", {"Connection: close"}, "", true, host)));
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "ok") << host;
  }
}

// Requests written at once on one connection are each answered, in order.
TEST_F(HttpTransportTest, PipelinedRequestsAreAnsweredInOrder) {
  auto ping = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; };
  auto pong = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; };
  std::string three = request_text("POST", "/mcp", {"Content-Type: application/json"}, ping(1)) +
                      request_text("GET", "/health", {}, "") +
                      request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                                   chunked_body(ping(3), 7), false) +
                      request_text("POST", "/mcp", {"Content-Type: application/json", "Connection: close"}, ping(4));
  auto replies = parse_replies(converse(port_, three));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].body, pong(1));
  EXPECT_EQ(replies[1].body, "ok");
  EXPECT_EQ(replies[2].body, pong(3));
  EXPECT_EQ(replies[3].body, pong(4));
  EXPECT_EQ(replies[3].headers["connection"], "close");
  // Kept connections say so, and say for how long.
  EXPECT_EQ(replies[0].headers.count("connection"), 0u);
  EXPECT_EQ(replies[0].headers["keep-alive"], "timeout=5");

  // The same three followed by the end of the client's sending, without
  // asking the server to close: each is answered, then the connection ends.
  std::string open_three = request_text("POST", "/mcp", {"Content-Type: application/json"}, ping(5)) +
                           request_text("POST", "/mcp", {"Content-Type: application/json"}, ping(6)) +
                           request_text("POST", "/mcp", {"Content-Type: application/json"}, ping(7));
  replies = parse_replies(converse(port_, open_three, ClientEnd::AtOnce));
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i].body, pong(5 + i));
}

// A client that ends its sending after its request (as `nc -N` does) still
// reads the answer.
TEST_F(HttpTransportTest, AHalfClosedRequestIsAnswered) {
  Reply ping = parse_reply(converse(
      port_, request_text("POST", "/mcp", {"Content-Type: application/json"}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
      ClientEnd::AtOnce));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  Reply health = parse_reply(converse(port_, request_text("GET", "/health", {}, ""), ClientEnd::AtOnce));
  EXPECT_EQ(health.body, "ok");
  // Line ends alone, as a terminal sends them, are a request too.
  Reply typed = parse_reply(converse(port_, "GET /health HTTP/1.1\nHost: localhost\n\n", ClientEnd::AtOnce));
  EXPECT_EQ(typed.body, "ok");
  // A body cut short by the end of sending is refused as not read in full.
  Reply cut = parse_reply(converse(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 100\r\n\r\n{\"jsonrpc\"", ClientEnd::AtOnce));
  EXPECT_EQ(cut.status, 400);
  EXPECT_TRUE(cut.body.starts_with("Failed to buffer the request body")) << cut.body;
}

// An announced length over the limit is refused from the head alone, while
// the client still waits to send the body.
TEST_F(HttpTransportTest, AnAnnouncedBodyOverTheLimitIsRefusedAtOnce) {
  for (const std::string& length :
       std::vector<std::string>{"1000000000000", std::to_string(kHttpBodyLimit + 1), "99999999999999999999999"}) {
    HttpSocket fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " + length +
                     "\r\n\r\n{");
    // Well before the 30 s that a request may take to arrive.
    ASSERT_TRUE(platform::wait_socket_readable(fd, 20000)) << length;
    const std::string raw = read_to_end(fd);
    close_http_socket(fd);
    Reply r = parse_reply(raw);
    EXPECT_EQ(r.status, 413) << raw;
    EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body")) << r.body;
    EXPECT_EQ(r.headers["connection"], "close");
  }
  // A client that waits for 100 Continue gets the refusal instead.
  Reply expecting = parse_reply(converse(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                "Expect: 100-continue\r\nContent-Length: 3000000\r\n\r\n"));
  EXPECT_EQ(expecting.status, 413);
}

// A GET of /health of `length` bytes: its head, its empty line and the
// `blank_lines` empty lines sent before it.
std::string health_head_of_length(std::size_t length, std::size_t blank_lines = 0) {
  std::string head;
  for (std::size_t i = 0; i < blank_lines; ++i) head += "\r\n";
  head += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  head.append(length - head.size() - end.size(), 'x');
  return head + end;
}

// The head limit holds for every head, however it arrives: 64 KiB is served,
// a byte more is refused, also when the whole head comes at once.
TEST_F(HttpTransportTest, TheHeadLimitHoldsForAHeadSentAtOnce) {
  Reply exact = parse_reply(converse(port_, health_head_of_length(http::kHeadLimit), ClientEnd::AtOnce));
  EXPECT_EQ(exact.status, 200) << exact.raw.substr(0, 200);
  for (std::size_t length : {http::kHeadLimit + 1, std::size_t{70000}}) {
    Reply over = parse_reply(converse(port_, health_head_of_length(length), ClientEnd::AtOnce));
    EXPECT_EQ(over.status, 431) << length;
    EXPECT_EQ(over.body, "the request head is longer than 64 KiB") << length;
  }
}

namespace {

// A connection's bytes from memory, handed over `piece` bytes per read.
class MemoryChannel : public http::Channel {
 public:
  MemoryChannel(std::string input, std::size_t piece) : input_(std::move(input)), piece_(piece) {}
  Read read(std::string& into, std::chrono::milliseconds) override {
    if (at_ == input_.size()) return Read::End;
    std::size_t n = std::min(piece_, input_.size() - at_);
    into.append(input_, at_, n);
    at_ += n;
    return Read::Data;
  }
  bool write(std::string_view bytes) override {
    if (ended_) written_after_end_ = true;
    output_.append(bytes);
    return true;
  }
  void end_sending() override { ended_ = true; }

  const std::string& output() const { return output_; }
  bool written_after_end() const { return written_after_end_; }

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::string output_;
  bool ended_ = false;
  bool written_after_end_ = false;
};

}  // namespace

// However the bytes are cut up on their way, the requests read are the same:
// a head, a length-framed body and a chunked body split anywhere, a byte at
// a time included.
TEST(HttpConnection, RequestsSplitAnywhereAreReadTheSame) {
  auto ctx = make_context();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // A chunk with an extension, the rest in chunks of 4 bytes, the last chunk
  // and a trailer field.
  std::string chunks = "5;ext=1\r\n" + ping.substr(0, 5) + "\r\n" + chunked_body(ping.substr(5), 4);
  chunks.erase(chunks.size() - 2);
  chunks += "X-Trailer: 1\r\n\r\n";
  const std::string all = "\r\n" + request_text("POST", "/mcp", {"Content-Type: application/json"}, ping) +
                          request_text("POST", "/mcp", {"Content-Type: application/json", "Transfer-Encoding: chunked"},
                                       chunks, false) +
                          request_text("GET", "/health", {}, "");
  std::atomic<bool> stopping{false};
  std::string whole;
  for (std::size_t piece : {all.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
    MemoryChannel channel(all, piece);
    http::serve_connection(channel, ctx, stopping);
    auto replies = parse_replies(channel.output());
    ASSERT_EQ(replies.size(), 3u) << piece << ": " << channel.output();
    EXPECT_EQ(replies[0].body, pong) << piece;
    EXPECT_EQ(replies[1].body, pong) << piece;
    EXPECT_EQ(replies[2].body, "ok") << piece;
    EXPECT_FALSE(channel.written_after_end());
    if (whole.empty()) whole = channel.output();
    EXPECT_EQ(channel.output(), whole) << piece;
  }
}

// Where a head ends decides whether it is over the limit, not how its bytes
// were cut up on their way: in one read, a byte at a time, or in reads that
// straddle the limit. A refused head ends the connection, and the request
// after it is not served.
TEST(HttpConnection, TheHeadLimitHoldsHoweverTheHeadArrives) {
  auto ctx = make_context();
  struct Case {
    std::size_t length;
    std::size_t blank_lines;
    int status;
  };
  const Case cases[] = {{http::kHeadLimit, 0, 200},
                        {http::kHeadLimit + 1, 0, 431},
                        {70000, 0, 431},
                        // Empty lines before a request line count with its head.
                        {http::kHeadLimit, 2, 200},
                        {http::kHeadLimit + 1, 2, 431}};
  const std::string next = request_text("GET", "/health", {}, "");
  std::atomic<bool> stopping{false};
  for (const Case& c : cases) {
    const std::string input = health_head_of_length(c.length, c.blank_lines) + next;
    for (std::size_t piece : {input.size(), std::size_t{1}, std::size_t{4096}, std::size_t{65536}}) {
      SCOPED_TRACE(std::to_string(c.length) + " bytes after " + std::to_string(c.blank_lines) +
                   " empty lines, in reads of " + std::to_string(piece));
      MemoryChannel channel(input, piece);
      http::serve_connection(channel, ctx, stopping);
      auto replies = parse_replies(channel.output());
      ASSERT_EQ(replies.size(), c.status == 200 ? 2u : 1u) << channel.output().substr(0, 300);
      EXPECT_EQ(replies[0].status, c.status);
      if (c.status == 431) {
        EXPECT_EQ(replies[0].body, "the request head is longer than 64 KiB");
      }
    }
  }
}

namespace {

// A tool that waits, as a call waits for kicad-cli, until its request's stop
// is requested ("stopped") or the test releases it ("released").
struct WaitingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string outcome;
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};
WaitingCall& waiting_call() {
  static WaitingCall call;
  return call;
}

void register_http_test_tools() {
  static const bool done = [] {
    core::register_extra_toolset_for_testing(
        "http_test_tools",
        {core::make_tool("t_wait_for_stop", "waits for its request's stop or to be released", json{{"type", "object"}},
                         [](const json&, std::shared_ptr<core::ServerContext>) -> Result<core::CallToolResult> {
                           const std::stop_token stop = core::current_request_stop();
                           std::unique_lock lock(waiting_call().mu);
                           while (!waiting_call().released && !stop.stop_requested())
                             waiting_call().cv.wait_for(lock, std::chrono::milliseconds(5));
                           waiting_call().outcome = waiting_call().released ? "released" : "stopped";
                           return core::text_result(waiting_call().outcome);
                         })});
    return true;
  }();
  (void)done;
}

// A client that has sent its request and its end of sending, as a socket
// shows it: reads give the request, then the end; once `closed`, an answer
// sent to it is met with a reset, which the next read fails with, as a
// connection the client closed (not only shut for sending) does.
class EndedClient : public http::Channel {
 public:
  EndedClient(std::string input, bool closed) : input_(std::move(input)), closed_(closed) {}
  Read read(std::string& into, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    if (!input_.empty()) {
      into += std::exchange(input_, {});
      return Read::Data;
    }
    if (reset_) return Read::Failed;
    ++reads_after_end_;
    cv_.notify_all();
    (void)wait;
    return Read::End;
  }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (reset_) return false;
    if (output_.empty()) reads_at_first_write_ = reads_after_end_;
    output_.append(bytes);
    if (closed_) reset_ = true;
    cv_.notify_all();
    return true;
  }
  void end_sending() override {}

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Waits until something was written and the connection read again after it.
  void wait_for_a_read_after_an_interim_answer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !output_.empty() && reads_after_end_ > reads_at_first_write_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  bool closed_;
  bool reset_ = false;
  std::string output_;
  std::size_t reads_after_end_ = 0;
  std::size_t reads_at_first_write_ = 0;
};

}  // namespace

// A client that has ended its sending while its call runs is asked, with an
// interim answer, whether it still reads: one that closed its connection
// answers that with a reset, and the call's stop is requested (what it
// started ends); one that still reads takes the interim answer, and its
// call runs on to its answer. An HTTP/1.0 client is never sent one.
TEST(HttpConnection, AClientThatClosedWhileItsCallRunsStopsTheCall) {
  register_http_test_tools();
  auto ctx = make_context();
  ctx->router->load("http_test_tools");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_wait_for_stop"}})";
  const std::string request = request_text("POST", "/mcp", {"Content-Type: application/json"}, call);
  std::atomic<bool> stopping{false};
  const std::string interim = "HTTP/1.1 102 Processing\r\n\r\n";
  waiting_call().released = false;
  {
    EndedClient closed(request, true);
    http::serve_connection(closed, ctx, stopping);
    const std::string out = closed.output();
    EXPECT_TRUE(out.starts_with(interim)) << out;
    // The call ran to its stop; its answer found the connection gone.
    EXPECT_EQ(out, interim);
    EXPECT_EQ(waiting_call().outcome, "stopped");
  }
  {
    EndedClient reading(request, false);
    std::thread releaser([&] {
      reading.wait_for_a_read_after_an_interim_answer();
      waiting_call().release();
    });
    http::serve_connection(reading, ctx, stopping);
    releaser.join();
    const std::string out = reading.output();
    ASSERT_TRUE(out.starts_with(interim)) << out;
    Reply answered = parse_reply(out);
    EXPECT_EQ(answered.status, 200) << out;
    EXPECT_NE(answered.body.find("released"), std::string::npos) << answered.body;
  }
  {
    // HTTP/1.0: the end of its sending is all that can be known.
    std::string old_request = request;
    old_request.replace(old_request.find("HTTP/1.1"), 8, "HTTP/1.0");
    waiting_call().released = false;
    EndedClient old_client(old_request, true);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      waiting_call().release();
    });
    http::serve_connection(old_client, ctx, stopping);
    releaser.join();
    EXPECT_EQ(waiting_call().outcome, "released");
    EXPECT_TRUE(parse_reply(old_client.output()).raw.starts_with("HTTP/1.1 200")) << old_client.output();
  }
}

// A head that has begun and then stops coming ends its connection once the
// head's own time is up, before the time a whole request may take: a client
// that sends half a head and nothing more holds a connection for that long
// at most.
TEST(HttpConnection, AHalfSentHeadEndsItsConnectionWhenTheHeadsTimeIsUp) {
  // Gives the half head, then waits out every read (in real time, which the
  // connection's clock reads) and counts what it waited.
  class Stalled : public http::Channel {
   public:
    Read read(std::string& into, std::chrono::milliseconds wait) override {
      if (!given_) {
        given_ = true;
        into += "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-";
        return Read::Data;
      }
      std::this_thread::sleep_for(wait);
      waited += wait;
      return Read::TimedOut;
    }
    bool write(std::string_view bytes) override {
      written += bytes;
      return true;
    }
    void end_sending() override {}
    std::chrono::milliseconds waited{0};
    std::string written;

   private:
    bool given_ = false;
  };
  auto ctx = make_context();
  std::atomic<bool> stopping{false};
  http::ConnectionTimes times;
  times.head = std::chrono::milliseconds(300);
  times.request = std::chrono::seconds(60);
  Stalled channel;
  http::serve_connection(channel, ctx, stopping, times);
  EXPECT_LT(channel.waited, std::chrono::seconds(30));
  EXPECT_EQ(channel.written, "");
}

// A client keeps its connection for at least a hundred requests (the
// library's own limit is five).
TEST_F(HttpTransportTest, KeepAliveRequestsOnOneConnectionAreAllAnswered) {
  HttpSocket fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string received;
  constexpr int kRequests = 120;
  for (int i = 0; i < kRequests; ++i) {
    bool last = i == kRequests - 1;
    send_all(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                     std::string(last ? "Connection: close\r\n" : "") +
                     "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping);
    // Each answer arrives before the next request is sent.
    while (true) {
      auto head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos && received.size() >= head_end + 4 + 36) break;
      char buf[4096];
      long n = receive_http(fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << "request " << i << ": " << received;
      received.append(buf, static_cast<std::size_t>(n));
    }
    Reply r = parse_reply(received);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})") << i;
    received.erase(0, received.find("\r\n\r\n") + 4 + r.body.size());
  }
  close_http_socket(fd);
}

TEST_F(HttpTransportTest, AnEventStreamWhoseClientHasGoneEndsWithoutANotification) {
  EventStream stream(port_, "/mcp");
  ASSERT_TRUE(stream.wait_head());
  ASSERT_TRUE(eventually([&] { return context_->event_stream_subscribers.open_count_for_testing() == 1; }));
  stream.close();
  // Keep-alive comments find the closed connection within a few seconds.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = context_->event_stream_subscribers.open_count_for_testing() == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
}

TEST(HttpAddress, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:3000", true}, {"localhost:3000", true}, {"[::1]:3000", true}, {"127.0.0.2:0", true},
      {"0.0.0.0:3000", false},  {"[::]:3000", false},     {"192.0.2.7:80", false}, {"127.0.0.1", false},
      {"127.0.0.1:", false},    {"127.0.0.1:70000", false}, {"::1:3000", false}, {":3000", false},
  };
  for (const auto& c : cases) {
    auto checked = check_http_address(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (!checked) {
      EXPECT_NE(checked.error().message().find("`http_address`"), std::string::npos) << c.text;
    }
  }
  HttpTransport transport(make_context());
  auto bound = transport.bind("0.0.0.0:0");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message().find("loopback"), std::string::npos);
}

// A stop that comes before the server has begun to listen ends `run` at once,
// and a second stop (the one of the destructor) returns.
TEST(HttpStop, AStopBeforeTheListenerStartsEndsRunAndASecondStopReturns) {
  auto transport = std::make_unique<HttpTransport>(make_context());
  ASSERT_TRUE(transport->bind("127.0.0.1:0"));
  transport->stop();
  EXPECT_TRUE(transport->run());
  std::atomic<bool> returned{false};
  std::thread([&transport, &returned] {
    transport->stop();
    returned = true;
  }).detach();
  for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!returned) {
    (void)transport.release();  // its destructor would wait the same way
    FAIL() << "the second stop did not return";
  }
}

TEST(HttpAddress, AnAddressInUseIsABindFailure) {
  HttpTransport first(make_context());
  ASSERT_TRUE(first.bind("127.0.0.1:0"));
  HttpTransport second(make_context());
  auto bound = second.bind("127.0.0.1:" + std::to_string(first.port_for_testing()));
  ASSERT_FALSE(bound);
  ASSERT_NE(bound.error().cause(), nullptr);
  EXPECT_NE(bound.error().cause()->message().find("Address already in use"), std::string::npos)
      << bound.error().cause()->message();
}

namespace {

std::string stdio_call(int id, const std::string& tool, const std::string& toolset) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"name":")" + toolset + R"("}}})" + "\n";
}

}  // namespace

TEST(BothMode, OneContextServesStdioAndHttp) {
  test_support::TempFolder dir;
  test_support::write_text(dir.path() / "tolvane.toml", "transport = \"both\"\nhttp_address = \"127.0.0.1:0\"\n");
  test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
  int port = child.http_port();
  ASSERT_GT(port, 0) << child.log_text();

  EventStream stream(port, "/mcp");
  ASSERT_TRUE(stream.wait_head());

  child.write_input(stdio_call(1, "load_toolset", "sch_bus"));
  ASSERT_TRUE(child.wait_for_output("\"id\":1")) << child.log_text();
  EXPECT_EQ(stream.events(1), std::vector<std::string>{kListChanged});

  // What stdio loaded, HTTP sees: the same router.
  Reply active = post_json(port, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_active_toolsets","arguments":{}}})");
  ASSERT_EQ(active.status, 200);
  EXPECT_NE(active.body.find("sch_bus"), std::string::npos) << active.body;

  // The end of standard input ends serving, HTTP included, with success.
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.log_text();
}

// The served program answers what is not a request the same way on both
// transports: the refusal with the id given, a batch refused member by
// member; over HTTP with 400 and that body, never 202 with nothing.
TEST(BothMode, WhatIsNotARequestGetsTheSameRefusalOnBothTransports) {
  test_support::TempFolder dir;
  test_support::write_text(dir.path() / "tolvane.toml", "transport = \"both\"\nhttp_address = \"127.0.0.1:0\"\n");
  test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
  int port = child.http_port();
  ASSERT_GT(port, 0) << child.log_text();
  const std::vector<std::string> messages = {
      R"({"jsonrpc":"2.0","id":904})", "{}", "[]", "42",
      R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":6,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":7,"method":5})"};
  std::string lines;
  for (const auto& m : messages) lines += m + "\n";
  child.write_input(lines + R"({"jsonrpc":"2.0","id":"last","method":"ping"})" + "\n");
  ASSERT_TRUE(child.wait_for_output(R"("id":"last")")) << child.log_text();
  std::string stdio_answers = child.output_text();
  stdio_answers.erase(stdio_answers.rfind(R"({"jsonrpc":"2.0","id":"last")"));
  std::string http_answers;
  for (const auto& m : messages) {
    Reply r = post_json(port, m);
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_EQ(r.headers["content-type"], "application/json") << m;
    http_answers += r.body + "\n";
  }
  EXPECT_EQ(http_answers, stdio_answers);
  EXPECT_NE(stdio_answers.find(R"({"jsonrpc":"2.0","id":904,"error":{"code":-32600)"), std::string::npos) << stdio_answers;
  EXPECT_NE(stdio_answers.find(R"([{"jsonrpc":"2.0","id":5,"error":{"code":-32600)"), std::string::npos) << stdio_answers;
  EXPECT_NE(stdio_answers.find(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600)"), std::string::npos) << stdio_answers;
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.log_text();
}

TEST(BothMode, AnHttpTransportThatCannotBindEndsTheProgramWithAFailure) {
  HttpTransport holder(make_context());
  ASSERT_TRUE(holder.bind("127.0.0.1:0"));
  test_support::TempFolder dir;
  test_support::write_text(dir.path() / "tolvane.toml",
                      "transport = \"both\"\nhttp_address = \"127.0.0.1:" + std::to_string(holder.port_for_testing()) + "\"\n");
  test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.log_text().find("HTTP transport failed"), std::string::npos) << child.log_text();
  EXPECT_NE(child.log_text().find("Address already in use"), std::string::npos) << child.log_text();
}

TEST(BothMode, ANonLoopbackAddressIsRefusedBeforeServing) {
  for (const std::string mode : {"http", "both"}) {
    test_support::TempFolder dir;
    test_support::write_text(dir.path() / "tolvane.toml",
                        "transport = \"" + mode + "\"\nhttp_address = \"0.0.0.0:0\"\n");
    test_support::ServingChild child(dir.path() / "tolvane.toml", dir.path() / "appdata");
    EXPECT_EQ(child.wait(), 1) << mode;
    EXPECT_NE(child.log_text().find("invalid configuration: `http_address`"), std::string::npos) << child.log_text();
    EXPECT_EQ(child.log_text().find("listening"), std::string::npos) << child.log_text();
    // Nothing was registered either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "appdata" / "tolvane" / "run")) << mode;
  }
}
