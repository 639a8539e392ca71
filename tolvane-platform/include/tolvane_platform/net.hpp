// Name resolution and socket errors for the HTTP transport's listener.
#pragma once

#include <string>
#include <vector>

namespace tolvane::platform {

struct StreamAddress {
  std::string numeric_host;  // "127.0.0.1", "::1": without brackets
  bool loopback = false;     // 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address
};

// The IPv4 and IPv6 stream addresses a host name and a numeric port resolve
// to, in the resolver's order; empty when the name does not resolve.
std::vector<StreamAddress> resolve_stream_addresses(const std::string& host, const std::string& port);

// The error number of the last failed socket call on this thread (errno
// here, the socket library's own error on Windows), and its reset, so a
// caller can tell a failure that set one from one that did not.
int last_socket_error();
void clear_socket_error();

}  // namespace tolvane::platform
