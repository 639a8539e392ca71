#include "transport/http.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tolvane_platform/log.hpp"
#include "tolvane_platform/net.hpp"
#include "tolvane_platform/text.hpp"
#include "transport/http_connection.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane::transport::http";
// A send that makes no progress for this long ends its connection: a client
// that stops reading must not hold a thread for good.
constexpr int kSendLimitMs = 5000;
// Connections queued by the listener before they are accepted.
constexpr int kListenBacklog = 512;
// Connections served at once, each on a thread of its own (and one more for
// the watch of its call while a tool call runs): one beyond them is refused
// with 503 by the listener itself, so that a flood of connections that send
// half a head costs neither a thread nor memory per connection.
constexpr std::size_t kConnectionLimit = 64;
// A refusal the listener writes must never hold it.
constexpr int kRefusalSendLimitMs = 1000;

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

// Each connection on a thread of its own, up to the limit: an event stream
// holds its connection for as long as the client listens, which would starve
// a fixed pool of workers. A connection beyond the limit is handed back to
// the listener's own thread (the library's queue cannot refuse one), where
// the server answers it with a refusal.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    bool over = false;
    {
      std::lock_guard lock(mu_);
      over = active_ >= limit_;
      if (!over) ++active_;
    }
    if (over) {
      fn();
      return;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        if (--active_ == 0) cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is refused as one beyond the limit.
      {
        std::lock_guard lock(mu_);
        if (--active_ == 0) cv_.notify_all();
      }
      fn();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

// One accepted socket as the connection's bytes.
class SocketChannel : public http::Channel {
 public:
  explicit SocketChannel(platform::SocketHandle socket) : socket_(socket), piece_(64 * 1024) {}

  Read read(std::string& into, std::chrono::milliseconds wait) override {
    if (!platform::wait_socket_readable(socket_, static_cast<int>(wait.count()))) return Read::TimedOut;
    auto n = platform::receive_socket(socket_, piece_.data(), piece_.size());
    if (!n) return Read::Failed;
    if (*n == 0) return Read::End;
    into.append(piece_.data(), *n);
    return Read::Data;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      auto n = platform::send_socket(socket_, bytes.data(), bytes.size());
      if (!n || *n == 0) return false;
      bytes.remove_prefix(*n);
    }
    return true;
  }
  void end_sending() override { platform::shutdown_socket_send(socket_); }

 private:
  platform::SocketHandle socket_;
  std::vector<char> piece_;
};

// The library's listener and its accept loop, with each accepted connection
// served by the transport's own request reader. The library's own request
// handling cannot be made to do what a server reached by web pages must:
// whether it closes after an answer follows the request, not the answer (so
// a refusal before the body leaves that body to be read as the next
// request); it reads an announced body over the limit to its end before it
// refuses it; and it gives no answer to a request after which the client
// ended its sending.
class McpHttpServer : public httplib::Server {
 public:
  explicit McpHttpServer(std::function<void(platform::SocketHandle)> serve) : serve_(std::move(serve)) {}

  // The library listens with a backlog of 5: a burst of clients connecting
  // at once (an agent's parallel calls) then waits for SYN retries, about a
  // second each.
  void widen_backlog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) (void)platform::set_listen_backlog(svr_sock_, backlog);
  }

  // The thread that accepts: a connection handed to it is one beyond the limit.
  void accept_on_this_thread() { listener_.store(std::this_thread::get_id()); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    auto handle = static_cast<platform::SocketHandle>(sock);
    platform::set_not_inherited(handle);
    if (std::this_thread::get_id() == listener_.load()) {
      platform::set_send_timeout(handle, kRefusalSendLimitMs);
      SocketChannel channel(handle);
      http::refuse_busy_connection(channel, kConnectionLimit);
      platform::shutdown_and_close_socket(handle);
      return true;
    }
    // A response's head and body may go out as separate writes, which
    // Nagle's algorithm would hold for the peer's delayed acknowledgement.
    platform::set_no_delay(handle);
    platform::set_send_timeout(handle, kSendLimitMs);
    serve_(handle);
    platform::shutdown_and_close_socket(handle);
    return true;
  }

  std::function<void(platform::SocketHandle)> serve_;
  std::atomic<std::thread::id> listener_{};
};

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
  // An origin is a scheme, a host and a port, nothing after them: a path or
  // a second origin behind a loopback one is not that loopback origin.
  std::string_view port = rest.substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':') return false;
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

namespace {

// A dotted-quad IPv4 address: four decimal parts of 0 to 255, without
// leading zeros (which some readers take for octal).
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view s) {
  std::array<unsigned char, 4> bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    auto dot = s.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view octet = s.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
    int n = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(n);
    if (dot != std::string_view::npos) s.remove_prefix(dot + 1);
  }
  return bytes;
}

// An IPv6 address in its text forms (hexadecimal groups, one "::" at most,
// an IPv4 address as the last 32 bits): its 16 bytes.
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view s) {
  // The groups of one side of the "::" as bytes; only the last side may end
  // in an IPv4 address.
  auto side = [](std::string_view text, bool last, std::vector<unsigned char>& out) {
    if (text.empty()) return true;
    while (true) {
      auto colon = text.find(':');
      std::string_view group = text.substr(0, colon);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        auto v4 = parse_ipv4(group);
        if (!v4) return false;
        out.insert(out.end(), v4->begin(), v4->end());
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      unsigned value = 0;
      for (char c : group) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
      }
      out.push_back(static_cast<unsigned char>(value >> 8));
      out.push_back(static_cast<unsigned char>(value & 0xFF));
      if (colon == std::string_view::npos) return true;
      text.remove_prefix(colon + 1);
    }
  };
  std::vector<unsigned char> head, tail;
  auto gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!side(s, true, head) || head.size() != 16) return std::nullopt;
  } else {
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!side(s.substr(0, gap), false, head) || !side(s.substr(gap + 2), true, tail)) return std::nullopt;
    if (head.size() + tail.size() > 14) return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return bytes;
}

// ::1, or an address of 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z).
bool is_ipv6_loopback(std::string_view s) {
  auto b = parse_ipv6(s);
  if (!b) return false;
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return *b == kLoopback || (std::equal(kMapped.begin(), kMapped.end(), b->begin()) && (*b)[12] == 127);
}

}  // namespace

bool host_allowed(std::string_view host) {
  std::string_view name, port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_ipv6_loopback(host.substr(1, close - 1))) return false;
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(":")) return false;
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon);
    auto v4 = parse_ipv4(name);
    if (text::ascii_lower(name) != "localhost" && !(v4 && (*v4)[0] == 127)) return false;
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return true;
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
  http::ConnectionTimes times;
  std::atomic<bool> stopping{false};
  std::atomic<bool> run_entered{false};
  std::atomic<bool> run_done{false};
  int bound_port = -1;
  McpHttpServer server;

  Impl(std::shared_ptr<core::ServerContext> ctx, http::ConnectionTimes connection_times)
      : context(std::move(ctx)),
        times(connection_times),
        server([this](platform::SocketHandle socket) {
          SocketChannel channel(socket);
          http::serve_connection(channel, context, stopping, times);
        }) {
    server.new_task_queue = [] { return new ThreadPerConnection(kConnectionLimit); };
    // SO_REUSEADDR only: the library's default would add SO_REUSEPORT, which
    // lets a second server share the port instead of failing to bind.
    server.set_socket_options([](socket_t sock) {
      platform::set_not_inherited(static_cast<platform::SocketHandle>(sock));
      platform::set_reuse_address(static_cast<platform::SocketHandle>(sock));
    });
  }
};

HttpTransport::HttpTransport(std::shared_ptr<core::ServerContext> context, http::ConnectionTimes times)
    : impl_(std::make_unique<Impl>(std::move(context), times)) {}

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

int HttpTransport::port_for_testing() const { return impl_->bound_port; }

Status HttpTransport::run() {
  if (impl_->bound_port < 0) return fail("the HTTP transport is not bound");
  impl_->run_entered.store(true);
  if (impl_->stopping.load()) {
    // Stopped before it listened: a later stop (the destructor's) must not
    // wait for a listener that never starts.
    impl_->run_done.store(true);
    return ok();
  }
  impl_->server.accept_on_this_thread();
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
