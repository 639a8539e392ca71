// The Streamable HTTP transport: POST /mcp carries one JSON-RPC message and
// gets its response (200) or nothing (202); GET /mcp and GET /mcp/sse open an
// event stream of list-changed notifications; GET /health answers "ok". Guards
// on the Host and Origin headers run in front of every route. The transport
// has no login, so it only ever listens on loopback addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "transport/http_connection.hpp"

namespace tolvane {

inline constexpr std::size_t kHttpBodyLimit = 2 * 1024 * 1024;

// Whether an Origin header value may pass: http or https, and the host exactly
// localhost, 127.0.0.1 or [::1], with a port of up to five digits or none, and
// nothing after them.
bool origin_allowed(std::string_view origin);

// Whether a Host header value names this loopback server: localhost (in any
// case), an IPv4 address of 127.0.0.0/8 in dotted-quad form, or a bracketed
// IPv6 loopback address, with a port or none. A web page whose host name has
// been rebound to a loopback address sends its own name here.
bool host_allowed(std::string_view host);

// Whether a Content-Type names JSON: application/json or application/<x>+json,
// parameters allowed.
bool is_json_content_type(std::string_view content_type);

// Refuses an http_address whose host is not (or does not resolve only to)
// loopback addresses, and text that is not "host:port".
Status check_http_address(const std::string& address_text);

class HttpTransport {
 public:
  // `times` bounds each connection's waits (see `http::ConnectionTimes`).
  explicit HttpTransport(std::shared_ptr<core::ServerContext> context, http::ConnectionTimes times = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Resolves the address text and binds the first address that binds; logs
  // that it listens. Port 0 picks a free port (see `port_for_testing`).
  Status bind(const std::string& address_text);
  int port_for_testing() const;

  // Serves until `stop` is called (success) or the listener fails.
  Status run();
  // Stops accepting and ends the open event streams; does not wait.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds and serves; returns only when the listener cannot be bound or fails.
Status serve_http(const std::shared_ptr<core::ServerContext>& context, const std::string& address_text);

}  // namespace tolvane
