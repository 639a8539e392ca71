// IPC exchanges block their thread for up to a receive time-out; the tools run
// them as jobs off the calling thread and await the job's result.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolvane::ipc {

// Starts `task` at once on a thread of the job threads: an idle one, else a
// new one. A thread that finishes stays for the next job while few others are
// idle, so a tool's next call does not pay for a thread, nor fault in again
// the memory its last one decoded KiCad's answer into.
void start_job_thread(std::function<void()> task);

// Runs `job` off the calling thread and waits for its result; an exception
// the job ends in reaches the caller unchanged. Jobs never wait for each
// other: each one starts when it is given. The job itself stays the caller's
// (it ends with the caller's call), and its thread touches it no more once
// the result is given.
template <typename Job>
auto run_blocking_job(Job&& job) -> std::invoke_result_t<Job> {
  using Value = std::invoke_result_t<Job>;
  auto promise = std::make_shared<std::promise<Value>>();
  std::future<Value> result = promise->get_future();
  start_job_thread([promise, &job] {
    try {
      if constexpr (std::is_void_v<Value>) {
        std::invoke(std::forward<Job>(job));
        promise->set_value();
      } else {
        promise->set_value(std::invoke(std::forward<Job>(job)));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return result.get();
}

}  // namespace tolvane::ipc
