#include "tolvane_platform/thread.hpp"

#include <windows.h>

namespace tolvane::platform {

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  auto run = [](void* p) -> DWORD {
    (*static_cast<const std::function<void()>*>(p))();
    return 0;
  };
  // The size is reserved, and committed only as the stack grows.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run, const_cast<std::function<void()>*>(&work),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace tolvane::platform
