#include "transport/http.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tolvane_core/tool/handler.hpp"
#include "tolvane_core/tool/notifications.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/net.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane::transport::http";
constexpr auto kStreamPoll = std::chrono::milliseconds(200);
// An idle event stream writes a comment this often: a write is the only way
// to learn that its client has gone, and the stream's thread must not wait
// for the next notification to end.
constexpr auto kStreamKeepAlive = std::chrono::seconds(2);
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
constexpr std::size_t kHeadRecordLimit = 64 * 1024;
// A request (head and body) must arrive within this time.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
// Requests served on one connection before it is closed.
constexpr std::size_t kKeepAliveRequests = 1000;
// Connections queued by the listener before they are accepted.
constexpr int kListenBacklog = 512;

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

std::optional<HostPort> split_host_port(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  if (std::stoul(port) > 65535) return std::nullopt;
  return HostPort{host, port};
}

std::vector<platform::StreamAddress> resolve(const HostPort& hp) {
  return platform::resolve_stream_addresses(hp.host, hp.port);
}

Error address_error(const std::string& address_text, const std::string& why) {
  return Error("invalid configuration: `http_address` = \"" + address_text + "\" " + why +
               "; the HTTP transport has no login, so it listens only on 127.0.0.1, [::1] or localhost");
}

// Each connection on a thread of its own: an event stream holds its
// connection for as long as the client listens, which would starve a fixed
// pool of workers.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

// Passes everything to the connection's stream and keeps the bytes of each
// request's head (request line and header lines): the library drops a header
// whose value is empty, and an empty Origin must be refused, not let through.
//
// It also bounds the time one request may take to arrive: a client that sends
// its head or body a byte at a time would otherwise hold its connection (and
// a thread) for as long as it likes, since the library's read time-out only
// bounds each wait.
class HeadRecordingStream : public httplib::Stream {
 public:
  explicit HeadRecordingStream(httplib::Stream& inner) : inner_(inner) {}

  void start_request() {
    head_.clear();
    recording_ = true;
    deadline_ = std::chrono::steady_clock::now() + kRequestReadLimit;
  }
  const std::string& head() const { return head_; }

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (std::chrono::steady_clock::now() > deadline_) return -1;
    ssize_t n = inner_.read(ptr, size);
    if (n > 0 && recording_) {
      std::size_t from = head_.size() > 3 ? head_.size() - 3 : 0;
      head_.append(ptr, static_cast<std::size_t>(n));
      auto end = head_.find("\n\r\n", from);
      if (end == std::string::npos) end = head_.find("\n\n", from);
      if (end != std::string::npos || head_.size() > kHeadRecordLimit) recording_ = false;
    }
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }

 private:
  httplib::Stream& inner_;
  std::string head_;
  bool recording_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// Whether a request head holds an Origin header line with nothing but blanks
// after its colon.
bool head_has_empty_origin(std::string_view head) {
  auto end = head.find("\n\r\n");
  if (end == std::string_view::npos) end = head.find("\n\n");
  if (end != std::string_view::npos) head = head.substr(0, end + 1);
  std::size_t pos = head.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t next = head.find('\n', pos + 1);
    std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, colon))) != "origin") continue;
    if (text::trim(line.substr(colon + 1)).empty()) return true;
  }
  return false;
}

// The library's connection loop, with two changes: the accepted socket sends
// small writes at once (a response's headers and body go out as two writes,
// which Nagle's algorithm would hold for the peer's delayed acknowledgement,
// about 40 ms per keep-alive request), and an empty Origin header is kept.
class McpHttpServer : public httplib::Server {
 public:
  // The library listens with a backlog of 5: a burst of clients connecting
  // at once (an agent's parallel calls) then waits for SYN retries, about a
  // second each.
  void widen_backlog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) (void)platform::set_listen_backlog(svr_sock_, backlog);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    platform::set_no_delay(sock);
    bool ret = false;
    httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& strm) {
          HeadRecordingStream recorded(strm);
          for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
            if (!wait_for_request(sock)) break;
            bool close_connection = count == 1 || svr_sock_ == INVALID_SOCKET;
            bool connection_closed = false;
            recorded.start_request();
            ret = process_request(recorded, close_connection, connection_closed, [&](httplib::Request& req) {
              if (!req.has_header("Origin") && head_has_empty_origin(recorded.head())) req.headers.emplace("Origin", "");
            });
            if (!ret || connection_closed) break;
          }
          return ret;
        });
    platform::shutdown_and_close_socket(sock);
    return ret;
  }

  // Waits for the next request up to the keep-alive time, noticing a stop.
  bool wait_for_request(socket_t sock) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (platform::wait_socket_readable(sock, 10)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }
};

using HandlerResponse = httplib::Server::HandlerResponse;

void plain(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// A refused body may lie unread on the connection; it must not be taken for
// the next request.
void close_after(httplib::Response& res) { res.set_header("Connection", "close"); }

enum class Route { McpPost, McpStream, McpDelete, Health, MethodNotAllowed, NotFound };

Route route_of(const std::string& method, const std::string& path) {
  if (path == "/mcp") {
    if (method == "POST") return Route::McpPost;
    if (method == "GET") return Route::McpStream;
    if (method == "DELETE") return Route::McpDelete;
    return Route::MethodNotAllowed;
  }
  if (path == "/mcp/sse") return method == "GET" ? Route::McpStream : Route::MethodNotAllowed;
  if (path == "/health") return method == "GET" ? Route::Health : Route::MethodNotAllowed;
  return Route::NotFound;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  for (unsigned char c : origin)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host;
  auto close = rest.find(']');
  if (rest.starts_with("[") && close != std::string_view::npos) {
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_json_content_type(std::string_view content_type) {
  std::string essence = text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  if (type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Status check_http_address(const std::string& address_text) {
  auto hp = split_host_port(address_text);
  if (!hp) return std::unexpected(address_error(address_text, "is not of the form host:port"));
  auto addresses = resolve(*hp);
  if (addresses.empty()) return std::unexpected(address_error(address_text, "could not resolve to any address"));
  for (const auto& a : addresses) {
    if (!a.loopback) {
      return std::unexpected(address_error(address_text, "is not a loopback address (it resolves to " +
                                                             a.numeric_host + ")"));
    }
  }
  return ok();
}

struct HttpTransport::Impl {
  std::shared_ptr<core::ServerContext> context;
  McpHttpServer server;
  std::atomic<bool> stopping{false};
  std::atomic<bool> run_entered{false};
  std::atomic<bool> run_done{false};
  int bound_port = -1;

  explicit Impl(std::shared_ptr<core::ServerContext> ctx) : context(std::move(ctx)) {
    server.new_task_queue = [] { return new ThreadPerConnection(); };
    // SO_REUSEADDR only: the library's default would add SO_REUSEPORT, which
    // lets a second server share the port instead of failing to bind.
    server.set_socket_options(
        [](socket_t sock) { platform::set_reuse_address(static_cast<platform::SocketHandle>(sock)); });
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kHttpBodyLimit);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kRequestReadLimit).count(), 0);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return guard_and_route(req, res);
    });
    server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle_mcp_post(req, res, reader); });
    server.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) { open_event_stream(res); });
    server.Get("/mcp/sse", [this](const httplib::Request&, httplib::Response& res) { open_event_stream(res); });
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) { plain(res, 200, "ok"); });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "internal error";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::error(kTarget, "request failed: " + what);
      res.status = 500;
    });
  }

  // Runs before any handler and before any body is read: the Origin guard,
  // then the fixed route table with its 405 and 404 answers.
  // Every refusal here comes before the body is read, so the connection is
  // closed after it: the unread body must never be taken for the next request
  // (a page of a foreign origin could send a whole second request as a
  // text/plain body, which has no Origin header of its own).
  HandlerResponse guard_and_route(const httplib::Request& req, httplib::Response& res) {
    HandlerResponse handled = refuse_or_route(req, res);
    if (handled == HandlerResponse::Handled) close_after(res);
    return handled;
  }

  HandlerResponse refuse_or_route(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"))) {
      plain(res, 403, "Origin not allowed");
      return HandlerResponse::Handled;
    }
    switch (route_of(req.method, req.path)) {
      case Route::McpPost:
        if (!is_json_content_type(req.get_header_value("Content-Type"))) {
          plain(res, 415, "Expected request with `Content-Type: application/json`");
          return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
      case Route::McpStream:
      case Route::Health:
        return HandlerResponse::Unhandled;
      case Route::McpDelete:
      case Route::MethodNotAllowed:
        res.status = 405;
        return HandlerResponse::Handled;
      case Route::NotFound:
        res.status = 404;
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  void handle_mcp_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    bool read = reader([&](const char* data, std::size_t len) {
      if (body.size() + len > kHttpBodyLimit) {
        too_large = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    if (!read || too_large) {
      // The library reports an announced length over the limit as 413 itself.
      bool over = too_large || res.status == 413 ||
                  (req.has_header("Content-Length") &&
                   req.get_header_value<std::uint64_t>("Content-Length") > kHttpBodyLimit);
      plain(res, over ? 413 : 400,
            over ? "Failed to buffer the request body: length limit exceeded"
                 : "Failed to buffer the request body: the body could not be read in full");
      close_after(res);
      return;
    }
    auto parsed = core::parse_json_message(body);
    if (!parsed) {
      plain(res, 400, "Failed to parse the request body as JSON: " + parsed.error().message());
      return;
    }
    auto response = core::handle_message(*parsed, context);
    if (!response) {
      res.status = 202;
      return;
    }
    auto text = core::response_wire_text(*response);
    if (!text) {
      log::error(kTarget, "response not serialized: " + text.error().message());
      res.status = 500;
      return;
    }
    res.status = 200;
    res.set_content(*text, "application/json");
  }

  void open_event_stream(httplib::Response& res) {
    auto queue = std::make_shared<core::NotificationQueue>(core::kEventStreamQueueCapacity);
    context->event_stream_subscribers.subscribe(queue);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, queue](std::size_t, httplib::DataSink& sink) {
          auto quiet_since = std::chrono::steady_clock::now();
          while (!stopping.load()) {
            auto item = queue->pop_wait(kStreamPoll);
            if (!item) {
              if (std::chrono::steady_clock::now() - quiet_since < kStreamKeepAlive) continue;
              // A client that has gone makes this write (or the next) fail.
              if (!sink.write(kKeepAliveComment.data(), kKeepAliveComment.size())) return false;
              quiet_since = std::chrono::steady_clock::now();
              continue;
            }
            std::string event = "data: " + *item + "\n\n";
            if (!sink.write(event.data(), event.size())) return false;
            return true;
          }
          sink.done();
          return true;
        },
        // However the stream ends, the next offer finds it closed and drops it.
        [queue](bool) { queue->close_receiver(); });
  }
};

HttpTransport::HttpTransport(std::shared_ptr<core::ServerContext> context)
    : impl_(std::make_unique<Impl>(std::move(context))) {}

HttpTransport::~HttpTransport() { stop(); }

Status HttpTransport::bind(const std::string& address_text) {
  auto hp = split_host_port(address_text);
  if (!hp) return std::unexpected(address_error(address_text, "is not of the form host:port"));
  auto addresses = resolve(*hp);
  if (addresses.empty()) return fail("could not resolve to any address");
  int port = std::stoi(hp->port);
  std::string last_error = "could not bind";
  for (const auto& a : addresses) {
    // Never listen beyond loopback, whatever the caller checked before.
    if (!a.loopback) return std::unexpected(address_error(address_text, "is not a loopback address"));
    platform::clear_socket_error();
    int got = port == 0 ? impl_->server.bind_to_any_port(a.numeric_host)
                        : (impl_->server.bind_to_port(a.numeric_host, port) ? port : -1);
    if (got >= 0) {
      impl_->bound_port = got;
      impl_->server.widen_backlog(kListenBacklog);
      std::string bound = (a.numeric_host.find(':') != std::string::npos ? "[" + a.numeric_host + "]"
                                                                          : a.numeric_host) +
                          ":" + std::to_string(got);
      log::info(kTarget, "Streamable HTTP transport listening on http://" + address_text + "/mcp",
                {log::field("bound", bound)});
      return ok();
    }
    if (int err = platform::last_socket_error(); err != 0) last_error = platform::os_error_text(err);
  }
  return std::unexpected(Error("could not listen on " + address_text + " (`http_address`)")
                             .caused_by(Error(last_error)));
}

int HttpTransport::port() const { return impl_->bound_port; }

Status HttpTransport::run() {
  if (impl_->bound_port < 0) return fail("the HTTP transport is not bound");
  impl_->run_entered.store(true);
  if (impl_->stopping.load()) return ok();
  bool ok_end = impl_->server.listen_after_bind();
  impl_->run_done.store(true);
  if (!ok_end && !impl_->stopping.load()) {
    log::error(kTarget, "accept error: the listener failed");
    return fail("the HTTP listener failed while accepting connections");
  }
  return ok();
}

void HttpTransport::stop() {
  impl_->stopping.store(true);
  // A stop that races with the start of `run` must still reach the listener.
  if (impl_->run_entered.load()) {
    while (!impl_->server.is_running() && impl_->run_entered.load() && !impl_->run_done.load())
      std::this_thread::yield();
  }
  impl_->server.stop();
}

Status serve_http(const std::shared_ptr<core::ServerContext>& context, const std::string& address_text) {
  HttpTransport transport(context);
  TOLVANE_TRY(transport.bind(address_text));
  return transport.run();
}

}  // namespace tolvane
