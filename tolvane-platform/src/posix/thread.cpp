/*
 * Runs a callable on a new thread with the requested stack size and blocks until it ends.
 */
#include "tolvane_platform/thread.hpp"

#include <pthread.h>

namespace tolvane::platform {

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  // The thread uses the caller's work by address, so it must end before this returns.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tolvane::platform
