// Name resolution and socket errors for the HTTP transport's listener.
#pragma once

#include <cstdint>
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

// A connected stream socket as the HTTP library hands it over (a file
// descriptor here, a SOCKET on Windows).
using SocketHandle = std::intptr_t;

// Sends small writes at once instead of holding them back for the peer's
// acknowledgement (Nagle's algorithm); a response written as headers and body
// would otherwise wait for the peer's delayed acknowledgement.
void set_no_delay(SocketHandle socket);

// Lets a listener bind a port that still has connections in TIME_WAIT, and
// nothing more: no SO_REUSEPORT, so a second server on the same port fails to
// bind instead of sharing it.
void set_reuse_address(SocketHandle socket);

// Sets how many connections a listening socket queues before they are
// accepted (listen() again on the bound socket); false when refused.
bool set_listen_backlog(SocketHandle socket, int backlog);

// True once the socket has bytes to read or its peer has closed it; false
// when `timeout_ms` passed first (or the socket failed).
bool wait_socket_readable(SocketHandle socket, int timeout_ms);

// Ends both directions and closes the socket.
void shutdown_and_close_socket(SocketHandle socket);

}  // namespace tolvane::platform
