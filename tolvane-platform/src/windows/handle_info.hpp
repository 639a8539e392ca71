// What the Windows files of the platform layer share about open handles.
#pragma once

#include <windows.h>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

// The entry an open handle stands for, as FileSystem::handle_info tells it:
// a name-surrogate reparse point (a symbolic link, a junction) as a link.
SysResult<FileInfo> info_of_open_handle(HANDLE h);

}  // namespace tolvane::platform
