// GET requests of the parts feed and the LCSC look-ups, over libcurl with
// OpenSSL. Certificate and host-name checks are always on; an extra trusted
// certificate can be added beside the system's, never in place of the checks.
// Plain http:// is taken only for a loopback host.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::integration {

struct HttpClientSettings {
  // From connecting until the body is read.
  std::chrono::seconds timeout{300};
  // PEM certificates trusted beside the system's.
  std::optional<std::filesystem::path> extra_ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;  // as sent; empty when none
};

// Receives the body of a response the caller wants, piece by piece; an error
// stops the transfer and becomes the request's failure.
using BodySink = std::function<Status(std::string_view piece)>;

// A transport failure (no connection, time-out, TLS failure, malformed
// address), as opposed to an answer with any status.
struct HttpTransportFailure {
  std::string reason;
};

class HttpClient {
 public:
  static Result<HttpClient> create(const HttpClientSettings& settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET without headers or body of the program's own. The body goes to
  // `sink` only when `wants_body` says so for the response; otherwise the
  // transfer stops after the headers. A failure before the body began carries
  // HttpTransportFailure; a failure of the sink, or of the body stream once it
  // began, does not.
  Result<HttpResponse> get(const std::string& address, const std::function<bool(const HttpResponse&)>& wants_body,
                           const BodySink& sink);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks an address before any request: https://, or http:// to a loopback host.
Status check_request_address(const std::string& address);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

struct RetryPolicy {
  int attempts = 3;
  std::chrono::milliseconds first_pause{300};
  // Waits between attempts; tests record the pauses instead of sleeping.
  std::function<void(std::chrono::milliseconds)> pause;
};

// GET with retries: a transport failure, 429 or 5xx is tried again after
// 300 ms and then 600 ms (one "[BETA] " WARN line each); after the third
// attempt the failure or the response is given back as it is. The body of
// the response given back goes to `sink` when it is 2xx; other bodies are
// never read.
Result<HttpResponse> get_with_retry(HttpClient& client, const std::string& address, const BodySink& sink,
                                    const RetryPolicy& policy = {});

}  // namespace tolvane::core::integration
