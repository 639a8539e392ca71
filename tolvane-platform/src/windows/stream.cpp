#include "tolvane_platform/stream.hpp"

#include <chrono>
#include <thread>

#include "windows/win32.hpp"

namespace tolvane::platform {
namespace {

HANDLE handle_of(StreamHandle stream) { return reinterpret_cast<HANDLE>(stream); }

}  // namespace

StreamHandle standard_input() { return reinterpret_cast<StreamHandle>(GetStdHandle(STD_INPUT_HANDLE)); }
StreamHandle standard_output() { return reinterpret_cast<StreamHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }

SysResult<std::size_t> read_stream(StreamHandle stream, char* data, std::size_t size) {
  DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle_of(stream), data, chunk, &got, nullptr)) {
    // The writer closed its end of the pipe: the end of the input.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected<int>(win32::last_errno());
  }
  return static_cast<std::size_t>(got);
}

SysResult<std::size_t> write_stream(StreamHandle stream, const char* data, std::size_t size) {
  DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
  DWORD written = 0;
  if (!WriteFile(handle_of(stream), data, chunk, &written, nullptr)) return std::unexpected<int>(win32::last_errno());
  return static_cast<std::size_t>(written);
}

SysResult<bool> wait_readable(StreamHandle stream, long long limit_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  HANDLE h = handle_of(stream);
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK) return true;  // a file is always readable
  if (type == FILE_TYPE_CHAR) {
    // A console: its handle is signalled while input waits.
    DWORD wait = limit_ms < 0 ? INFINITE : static_cast<DWORD>(limit_ms > 0x7fffffff ? 0x7fffffff : limit_ms);
    DWORD rc = WaitForSingleObject(h, wait);
    if (rc == WAIT_OBJECT_0) return true;
    if (rc == WAIT_TIMEOUT) return false;
    return std::unexpected<int>(win32::last_errno());
  }
  // A pipe cannot be waited on without overlapped I/O: it is polled, briefly
  // at first and then every few milliseconds.
  for (int round = 0;; ++round) {
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return true;  // the end of the stream
      return std::unexpected<int>(win32::last_errno());
    }
    if (available > 0) return true;
    if (limit_ms >= 0 && clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
}

StreamHandle duplicate_stream(StreamHandle stream) noexcept {
  if (stream == kNoStream) return kNoStream;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(stream), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return kNoStream;
  return reinterpret_cast<StreamHandle>(copy);
}

void close_stream(StreamHandle stream) noexcept {
  if (stream != kNoStream) CloseHandle(handle_of(stream));
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; nothing
// ends the process.
void survive_broken_pipe() {}

}  // namespace tolvane::platform
