// The stop of the request being served on this thread: a transport that
// learns its client has gone (an HTTP connection reset while a tool call
// runs) requests it, and the children that call started (kicad-cli) end
// with it rather than running on to their time-out for nobody.
#pragma once

#include <stop_token>

namespace tolvane::core {

// The current request's stop; one that can never be requested when no
// request scope is open on this thread.
std::stop_token current_request_stop() noexcept;

// Makes `stop` the current request's stop on this thread for the scope's
// life (scopes nest: the previous one comes back).
class RequestStopScope {
 public:
  explicit RequestStopScope(std::stop_token stop) noexcept;
  ~RequestStopScope();
  RequestStopScope(const RequestStopScope&) = delete;
  RequestStopScope& operator=(const RequestStopScope&) = delete;

 private:
  std::stop_token stop_;
  const std::stop_token* previous_;
};

}  // namespace tolvane::core
