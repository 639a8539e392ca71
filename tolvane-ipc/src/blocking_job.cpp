#include "tolvane_ipc/blocking_job.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvane::ipc {
namespace {

// More idle threads than this end instead of waiting: calls at once beyond
// it are rare, and each kept thread holds its stack and memory.
constexpr std::size_t kKeptIdle = 4;

class JobThreads {
 public:
  void start(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Every idle thread not yet woken takes one queued task; one more is
    // needed when the queue outnumbers them.
    if (idle_ >= queue_.size()) {
      ready_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      // No thread for it: the task must not be run later, when its caller
      // (which gets this error) has gone.
      queue_.pop_back();
      throw;
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        if (idle_ >= kKeptIdle) return;
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the job's captures go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

// Never destroyed: idle threads wait on it until the process ends.
JobThreads& job_threads() {
  static JobThreads* threads = new JobThreads;
  return *threads;
}

}  // namespace

void start_job_thread(std::function<void()> task) { job_threads().start(std::move(task)); }

}  // namespace tolvane::ipc
