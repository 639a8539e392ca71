#include "tolvane_platform/stream.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

void survive_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace tolvane::platform
