#include "tolvane_platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "windows/win32.hpp"

namespace tolvane::platform {
namespace win32 {
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
}  // namespace win32

namespace {

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

int last_socket_error() { return WSAGetLastError(); }

void clear_socket_error() { WSASetLastError(0); }

void set_no_delay(SocketHandle socket) {
  BOOL yes = TRUE;
  ::setsockopt(socket_of(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void set_reuse_address(SocketHandle socket) {
  // Windows binds a port with connections in TIME_WAIT by default, and its
  // SO_REUSEADDR would let a second server take a port that is in use: the
  // exclusive-use option keeps that bind failing instead.
  BOOL yes = TRUE;
  ::setsockopt(socket_of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool set_listen_backlog(SocketHandle, int) {
  // Winsock answers a second listen() with success but keeps the backlog the
  // first one set, so the queue cannot be changed on a listening socket.
  return false;
}

bool wait_socket_readable(SocketHandle socket, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = socket_of(socket);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

void shutdown_and_close_socket(SocketHandle socket) {
  ::shutdown(socket_of(socket), SD_BOTH);
  ::closesocket(socket_of(socket));
}

}  // namespace tolvane::platform
