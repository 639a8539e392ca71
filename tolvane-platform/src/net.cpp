// Name resolution for the HTTP transport's listener: the same calls on every
// system, behind each system's own socket headers.
#include "tolvane_platform/net.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "windows/win32.hpp"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tolvane::platform {

// Asks the system resolver for the stream addresses of a host and port and keeps the resolver's
// order. A failed lookup gives an empty list, so the caller learns no reason.
std::vector<StreamAddress> resolve_stream_addresses(const std::string& host, const std::string& port) {
#ifdef _WIN32
  win32::ensure_winsock();
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits: "8080" resolves, a service name such as "http" fails.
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

}  // namespace tolvane::platform
