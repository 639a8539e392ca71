#include "tolvane_platform/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::platform {

std::vector<StreamAddress> resolve_stream_addresses(const std::string& host, const std::string& port) {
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

int last_socket_error() { return errno; }

void clear_socket_error() { errno = 0; }

void set_no_delay(SocketHandle socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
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
  return n > 0;
}

void shutdown_and_close_socket(SocketHandle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

}  // namespace tolvane::platform
