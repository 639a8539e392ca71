// What the Windows files of the platform layer share: UTF-8 and UTF-16 text,
// Win32 error codes as the POSIX error numbers the interfaces speak, and
// handles owned by a scope.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::platform::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The POSIX error number (the values of std::errc) closest to a Win32 error.
int errno_of(DWORD error);
// The same for GetLastError().
int last_errno();

// The path as the wide-character APIs take it. Long paths get the
// extended-length prefix, so that a design nested deep in a project folder is
// reachable past the old 260-character limit.
std::wstring api_path(const std::filesystem::path& path);

// Starts the socket library once per process; every socket call needs it.
void ensure_winsock();

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) noexcept {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tolvane::platform::win32
