#include "tolvane_platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tolvane::platform {
namespace {

// The socket library must be started once per process before any call.
void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

std::vector<StreamAddress> resolve_stream_addresses(const std::string& host, const std::string& port) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<StreamAddress> out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    StreamAddress r;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      r.loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      const auto* b = sin6->sin6_addr.s6_addr;
      bool mapped_v4 = IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && b[12] == 127;
      r.loopback = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || mapped_v4;
    } else {
      continue;
    }
    r.numeric_host = buf;
    out.push_back(std::move(r));
  }
  ::freeaddrinfo(list);
  return out;
}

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
