// One request for a whole-file lock that does not wait, as each system makes
// it; FileSystem::lock repeats it until granted or out of time.
#pragma once

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform::detail {

// EWOULDBLOCK while another handle holds a conflicting lock.
SysResult<void> lock_without_waiting(FileHandle file, bool exclusive);

}  // namespace tolvane::platform::detail
