// What the Windows files of the platform layer share about open handles.
#pragma once

#include <windows.h>

#include "tolvane_platform/fileio.hpp"
#include "windows/win32.hpp"

namespace tolvane::platform {

// The failure of the last Win32 call, as the POSIX error number the
// interfaces speak.
inline std::unexpected<int> last_error() { return std::unexpected<int>(win32::last_errno()); }

inline HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The entry an open handle stands for, as FileSystem::handle_info tells it:
// a name-surrogate reparse point (a symbolic link, a junction) as a link.
SysResult<FileInfo> info_of_open_handle(HANDLE h);

}  // namespace tolvane::platform
