// One connection of the HTTP transport: its requests read one after another
// from the connection's bytes, guarded, routed and answered in order.
//
// A request that is refused before its body has been read ends the
// connection: its answer is sent, the sending side is shut, and whatever the
// client sends after it is read and dropped, never parsed. (A page of a
// foreign origin may POST text/plain without a preflight, and its body can
// be a whole second request that carries no Origin of its own.)
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane_core/tool/server_context.hpp"

namespace tolvane::http {

// The bytes of one connection: a socket in the server, memory in the fuzzer.
class Channel {
 public:
  enum class Read { Data, End, TimedOut, Failed };
  virtual ~Channel() = default;
  // Waits at most `wait` for bytes and appends what came to `into`; End once
  // the peer has ended its sending.
  virtual Read read(std::string& into, std::chrono::milliseconds wait) = 0;
  // Writes all of `bytes`; false when the peer has gone or stopped reading.
  virtual bool write(std::string_view bytes) = 0;
  // Shuts the sending side: the peer reads the end of the stream.
  virtual void end_sending() = 0;
};

struct ConnectionTimes {
  // For the next request to begin after an answer.
  std::chrono::milliseconds idle{std::chrono::seconds(5)};
  // For one request's head to arrive in full once it has begun, and for its
  // head and body: a client that sends a byte at a time, or half a head and
  // then nothing, must not hold its connection (and its thread) for as long
  // as it likes.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // For the client to take in a refusal before the connection is closed.
  // Closing a socket with unread bytes resets it, and the reset can destroy
  // the answer before the client has read it.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // How often a wait looks at the stop flag.
  std::chrono::milliseconds poll{200};
  // An idle event stream writes a comment this often: a write is the only way
  // to learn that its client has gone, and the stream's thread must not wait
  // for the next notification to end.
  std::chrono::milliseconds stream_keep_alive{std::chrono::seconds(2)};
};

// Serves the connection's requests until the client ends it, a request ends
// it, a wait runs out, or `stopping` is seen while waiting. Event streams end
// as soon as `stopping` is seen.
void serve_connection(Channel& channel, const std::shared_ptr<core::ServerContext>& context,
                      const std::atomic<bool>& stopping, const ConnectionTimes& times = {});

// Answers a connection beyond the number served at once (`limit`) with 503
// and ends it, reading nothing of what it sent: the listener does this itself,
// without a thread of the connection's own.
void refuse_busy_connection(Channel& channel, std::size_t limit);

}  // namespace tolvane::http
