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

void set_not_inherited(SocketHandle socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket_of(socket)), HANDLE_FLAG_INHERIT, 0);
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

SysResult<std::size_t> receive_socket(SocketHandle socket, char* data, std::size_t size) {
  // Winsock counts in int: larger buffers are read in part.
  int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  while (true) {
    int n = ::recv(socket_of(socket), data, want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err != WSAEINTR) return std::unexpected(err);
  }
}

SysResult<std::size_t> send_socket(SocketHandle socket, const char* data, std::size_t size) {
  int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  while (true) {
    int n = ::send(socket_of(socket), data, want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err != WSAEINTR) return std::unexpected(err);
  }
}

void set_send_timeout(SocketHandle socket, int timeout_ms) {
  DWORD ms = static_cast<DWORD>(timeout_ms);
  ::setsockopt(socket_of(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void shutdown_socket_send(SocketHandle socket) { ::shutdown(socket_of(socket), SD_SEND); }

}  // namespace tolvane::platform
