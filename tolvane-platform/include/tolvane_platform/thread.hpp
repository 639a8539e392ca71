// Threads with a stack of a chosen size, for work whose recursion depth
// depends on its input (std::thread cannot choose the size).
#pragma once

#include <cstddef>
#include <functional>

namespace tolvane::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` (reserved, and
// backed by memory only as used) and waits for it to end. False when the
// thread could not be started; `work` has then not run.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tolvane::platform
