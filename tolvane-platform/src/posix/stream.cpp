/*
 * Wraps POSIX descriptors as stream handles for reading, writing and timed waiting. Calls broken
 * off by a signal are repeated; other failures come back as the errno value. One read or write may
 * move fewer bytes than asked, so callers loop for the rest.
 */
#include "tolvane_platform/stream.hpp"

#include <fcntl.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tolvane::platform {

StreamHandle standard_input() { return STDIN_FILENO; }
StreamHandle standard_output() { return STDOUT_FILENO; }

SysResult<std::size_t> read_stream(StreamHandle stream, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(stream), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected<int>(errno);
  }
}

SysResult<std::size_t> write_stream(StreamHandle stream, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(static_cast<int>(stream), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected<int>(errno);
  }
}

// A negative limit waits without end. The deadline is fixed once, so signals don't lengthen the
// wait: a limit of 2500000 ms becomes polls of 1000000, 1000000 and about 500000.
SysResult<bool> wait_readable(StreamHandle stream, long long limit_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms);
  for (;;) {
    int wait_ms = -1;
    if (limit_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left < 0) left = 0;
      // poll takes an int; longer waits are made of several.
      wait_ms = static_cast<int>(left > 1000000 ? 1000000 : left);
    }
    pollfd fd{static_cast<int>(stream), POLLIN, 0};
    int rc = ::poll(&fd, 1, wait_ms);
    // A hang-up or error also counts as readable; the read that follows reports it.
    if (rc > 0) return true;
    if (rc == 0) {
      if (limit_ms >= 0 && clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected<int>(errno);
  }
}

StreamHandle duplicate_stream(StreamHandle stream) noexcept {
  if (stream == kNoStream) return kNoStream;
  int fd = ::fcntl(static_cast<int>(stream), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoStream : static_cast<StreamHandle>(fd);
}

void close_stream(StreamHandle stream) noexcept {
  if (stream != kNoStream) ::close(static_cast<int>(stream));
}

void survive_broken_pipe() {
  struct sigaction action {};
  // A handler, unlike SIG_IGN, is reset to the default by exec, so child programs don't inherit
  // it. Writes here then fail with EPIPE.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tolvane::platform
