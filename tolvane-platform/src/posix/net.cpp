/*
 * Wraps POSIX socket calls on a handle that is cast to a file descriptor. The option setters
 * return nothing, so a refused option shows only in errno. Receiving and sending give a byte count
 * or the errno value, and start again when a signal interrupts them.
 */
#include "tolvane_platform/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::platform {

int last_socket_error() { return errno; }

void clear_socket_error() { errno = 0; }

void set_no_delay(SocketHandle socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void set_not_inherited(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  const int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the flags just read are written back with the new one.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_reuse_address(SocketHandle socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool set_listen_backlog(SocketHandle socket, int backlog) {
  // Linux takes a second listen() on a listening socket as a new backlog.
  return ::listen(static_cast<int>(socket), backlog) == 0;
}

bool wait_socket_readable(SocketHandle socket, int timeout_ms) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // poll also reports a hang-up or an error here, so true can mean that the next receive fails or
  // returns 0.
  return n > 0;
}

void shutdown_and_close_socket(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

SysResult<std::size_t> receive_socket(SocketHandle socket, char* data, std::size_t size) {
  while (true) {
    ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> send_socket(SocketHandle socket, const char* data, std::size_t size) {
  while (true) {
    ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    // May be less than size; the caller sends the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void set_send_timeout(SocketHandle socket, int timeout_ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; 0 means no time limit.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void shutdown_socket_send(SocketHandle socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

}  // namespace tolvane::platform
