#include "tolvane_core/tool/request_stop.hpp"

#include <utility>

namespace tolvane::core {
namespace {

thread_local std::stop_token t_request_stop;

}  // namespace

std::stop_token current_request_stop() noexcept { return t_request_stop; }

RequestStopScope::RequestStopScope(std::stop_token stop) noexcept
    : previous_(std::exchange(t_request_stop, std::move(stop))) {}

RequestStopScope::~RequestStopScope() { t_request_stop = std::move(previous_); }

}  // namespace tolvane::core
