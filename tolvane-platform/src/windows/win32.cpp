/*
 * Converts text between UTF-8 and UTF-16, maps Win32 errors to errno values, and prepares long
 * paths for the wide-character APIs. Both conversions call the system twice, first to measure and
 * then to fill a string of exactly that size.
 */
#include "windows/win32.hpp"

#include <cerrno>

namespace tolvane::platform::win32 {

std::wstring wide(std::string_view utf8) {
  // The conversion call rejects a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  // With an explicit length no terminator is needed or counted: the two bytes of "é" give an n of
  // 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Several Win32 codes share one errno value, so the mapping cannot be reversed; a code not listed
// becomes EIO.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_OPERATION_ABORTED: return EINTR;
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    default: return EIO;
  }
}

// The next API call on this thread may overwrite the error, so this belongs directly after the
// call that failed.
int last_errno() { return errno_of(GetLastError()); }

std::wstring api_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  // The APIs take a path of up to MAX_PATH - 12 characters for a folder to
  // create; beyond that only the extended-length form works, which must be
  // absolute and use backslashes only.
  if (native.size() < 240 || native.starts_with(LR"(\\?\)")) return native;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return native;
  // The extended-length prefix turns off the system's own path parsing, so "." and ".." parts have
  // to be resolved before it is added.
  std::wstring text = absolute.lexically_normal().native();
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  // A network path \\server\share\a becomes \\?\UNC\server\share\a, its two leading backslashes
  // dropped; a drive path C:\a becomes \\?\C:\a.
  if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

}  // namespace tolvane::platform::win32
