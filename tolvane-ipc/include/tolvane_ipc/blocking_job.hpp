// IPC exchanges block their thread for up to a receive time-out; the tools run
// them as jobs off the calling thread and await the job's result.
#pragma once

#include <future>
#include <type_traits>
#include <utility>

namespace tolvane::ipc {

// Runs `job` on a thread of its own and waits for its result; an exception
// the job ends in reaches the caller unchanged.
template <typename Job>
auto run_blocking_job(Job&& job) -> std::invoke_result_t<Job> {
  return std::async(std::launch::async, std::forward<Job>(job)).get();
}

}  // namespace tolvane::ipc
