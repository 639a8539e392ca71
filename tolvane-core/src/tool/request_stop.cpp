#include "tolvane_core/tool/request_stop.hpp"

#include <utility>

namespace tolvane::core {
namespace {

// Only a pointer to the open scope's token is kept per thread: a
// thread-local object with a destructor is unsafe with MinGW's threads,
// whose thread-local storage can be freed before such destructors run when
// the thread ends (the token's destructor then writes into freed memory).
thread_local const std::stop_token* t_request_stop = nullptr;

}  // namespace

std::stop_token current_request_stop() noexcept { return t_request_stop ? *t_request_stop : std::stop_token(); }

RequestStopScope::RequestStopScope(std::stop_token stop) noexcept
    : stop_(std::move(stop)), previous_(std::exchange(t_request_stop, &stop_)) {}

RequestStopScope::~RequestStopScope() { t_request_stop = previous_; }

}  // namespace tolvane::core
