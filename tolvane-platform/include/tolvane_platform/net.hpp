// Name resolution and socket errors for the HTTP transport's listener.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_platform/fileio.hpp"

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

// Keeps the socket from being inherited by a program this process starts
// (close-on-exec; not inheritable on Windows). The child-starting code hands
// a child none of this process's descriptors in any case; this covers the
// programs that a library might start.
void set_not_inherited(SocketHandle socket);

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

// One receive of what has arrived (waiting when nothing has): the count, or 0
// once the peer has ended its sending. Interrupted calls are repeated.
SysResult<std::size_t> receive_socket(SocketHandle socket, char* data, std::size_t size);

// One send; a short count is returned as it is. A peer that has gone makes it
// fail with an error, never raise a signal. Interrupted calls are repeated.
SysResult<std::size_t> send_socket(SocketHandle socket, const char* data, std::size_t size);

// Makes a send that cannot go on give up after `timeout_ms` (a peer that
// stops reading would otherwise hold the sender for good).
void set_send_timeout(SocketHandle socket, int timeout_ms);

// Ends this side's sending, so the peer reads the end of the stream, and
// keeps the receiving side open.
void shutdown_socket_send(SocketHandle socket);

}  // namespace tolvane::platform
