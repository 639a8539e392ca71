#include "transport/http_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/tool/request_stop.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/notifications.hpp"
#include "tolvane_platform/log.hpp"
#include "transport/http.hpp"
#include "transport/http_request.hpp"

namespace tolvane::http {
namespace {

constexpr const char* kTarget = "tolvane::transport::http";
using Clock = std::chrono::steady_clock;

enum class Route { McpPost, McpStream, McpDelete, Health, MethodNotAllowed, NotFound };

Route route_of(const std::string& method, const std::string& path) {
  if (path == "/mcp") {
    if (method == "POST") return Route::McpPost;
    if (method == "GET") return Route::McpStream;
    if (method == "DELETE") return Route::McpDelete;
    return Route::MethodNotAllowed;
  }
  if (path == "/mcp/sse") return method == "GET" ? Route::McpStream : Route::MethodNotAllowed;
  if (path == "/health") return method == "GET" ? Route::Health : Route::MethodNotAllowed;
  return Route::NotFound;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

struct Answer {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
};

Answer plain(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
const std::string kHeadTooLong = "the request head is longer than 64 KiB";
const std::string kNotInFull = "Failed to buffer the request body: the body could not be read in full";

// Watches a connection while its request is being handled, so that what the
// call started (kicad-cli) ends when the client has gone. A reset (a failed
// read) says so at once. The end of the client's sending says only that it
// will send nothing more: a client that closed its connection (a time-out,
// a killed program) and one that shut only its sending side and still
// reads its answer look the same until something is sent to them. So the
// watch then sends an interim answer, "102 Processing", which a client that
// reads takes in and passes over (HTTP/1.1 clients must accept 1xx answers
// before the final one), and to which a closed connection answers with a
// reset; it is sent again from time to time while the call runs, since a
// client may close later. HTTP/1.0 clients must not be sent one, so theirs
// are watched for a reset alone. Bytes that arrive meanwhile (a next request
// sent ahead) are kept for the connection. A call that ends within the
// first moment is never watched, so a quick request pays for no read.
class ClientWatch {
 public:
  ClientWatch(Channel& channel, bool peer_ended, bool may_send_interim, std::chrono::milliseconds poll)
      : channel_(channel), peer_ended_(peer_ended), may_send_interim_(may_send_interim), poll_(std::min(poll, kSlice)) {
    if (!peer_ended_ || may_send_interim_) thread_ = std::thread([this] { watch(); });
  }
  ~ClientWatch() { finish(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  std::stop_token stop() const { return gone_.get_token(); }

  // Ends the watch; afterwards `bytes` and `peer_ended` are the connection's.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::string& bytes() { return bytes_; }
  bool peer_ended() const { return peer_ended_; }

 private:
  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kSlice{50};
  // How long a closed connection takes at most to answer an interim answer
  // with its reset: the transport listens on loopback only.
  static constexpr std::chrono::milliseconds kResetWithin{50};
  // The first interval between interim answers to a client that still
  // reads, doubled after each up to the longest.
  static constexpr std::chrono::milliseconds kFirstInterim{1000};
  static constexpr std::chrono::milliseconds kLongestInterim{8000};

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Waits `span` or until the watch is finished; false once it is.
  bool wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mu_);
    return !done_cv_.wait_for(lock, span, [&] { return done_; });
  }

  void client_gone(const char* how) {
    log::info(kTarget, std::string("the client ") + how + " while its request ran; stopping what it started");
    gone_.request_stop();
  }

  void watch() {
    if (!wait(kQuiet)) return;
    while (!peer_ended_) {
      if (done()) return;
      auto r = channel_.read(bytes_, poll_);
      if (r == Channel::Read::End) peer_ended_ = true;
      if (r == Channel::Read::Failed) return client_gone("reset its connection");
    }
    if (!may_send_interim_) return;
    for (auto interval = kFirstInterim;; interval = std::min(interval * 2, kLongestInterim)) {
      if (done()) return;
      if (!channel_.write("HTTP/1.1 102 Processing\r\n\r\n")) return client_gone("closed its connection");
      if (!wait(kResetWithin)) return;
      // Past the end of the sending, a read gives the end again, or the
      // failure a reset left.
      if (channel_.read(bytes_, std::chrono::milliseconds(0)) == Channel::Read::Failed)
        return client_gone("closed its connection");
      if (!wait(interval)) return;
    }
  }

  Channel& channel_;
  bool peer_ended_;
  const bool may_send_interim_;
  std::chrono::milliseconds poll_;
  std::string bytes_;
  std::stop_source gone_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class Connection {
 public:
  Connection(Channel& channel, const std::shared_ptr<core::ServerContext>& context, const std::atomic<bool>& stopping,
             const ConnectionTimes& times)
      : channel_(channel), context_(context), stopping_(stopping), times_(times) {}

  void run() {
    while (true) {
      auto head = read_head();
      if (!head) return;
      if (!serve(*head)) return;
    }
  }

 private:
  // Waits for more bytes until `deadline`, in slices that look at the stop flag.
  Channel::Read wait_for_bytes(Clock::time_point deadline) {
    while (true) {
      auto now = Clock::now();
      if (now >= deadline) return Channel::Read::TimedOut;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      auto r = channel_.read(buffer_, std::min(times_.poll, left));
      if (r != Channel::Read::TimedOut) return r;
      if (stopping_.load()) return Channel::Read::Failed;
    }
  }

  // The next request's head, taken off the buffer; none when the connection
  // ends (cleanly, or after a refusal has been answered).
  std::optional<RequestHead> read_head() {
    HeadScanner scanner;
    auto begun_at = Clock::now();
    auto deadline = begun_at + (buffer_.empty() ? times_.idle : times_.head);
    bool begun = !buffer_.empty();
    while (true) {
      if (auto end = scanner.end_of_head(buffer_)) {
        // The limit is of the head's bytes, however many reads brought them:
        // a whole head in one read is held to it as one that came in pieces.
        if (*end > kHeadLimit) {
          refuse(plain(431, kHeadTooLong));
          return std::nullopt;
        }
        HeadParse parsed = parse_request_head(std::string_view(buffer_).substr(scanner.head_start(), *end - scanner.head_start()));
        buffer_.erase(0, *end);
        request_deadline_ = begun_at + times_.request;
        if (!parsed.head) {
          refuse(plain(parsed.refusal.status, parsed.refusal.why));
          return std::nullopt;
        }
        return std::move(parsed.head);
      }
      if (buffer_.size() > kHeadLimit) {
        refuse(plain(431, kHeadTooLong));
        return std::nullopt;
      }
      if (peer_ended_) {
        // Line ends alone after the last request are not a request.
        if (scanner.head_start() < buffer_.size()) refuse(plain(400, "the connection ended inside a request head"));
        return std::nullopt;
      }
      auto r = wait_for_bytes(deadline);
      if (r == Channel::Read::End) peer_ended_ = true;
      if (r == Channel::Read::TimedOut || r == Channel::Read::Failed) return std::nullopt;
      if (!begun && !buffer_.empty()) {
        begun = true;
        begun_at = Clock::now();
        deadline = begun_at + times_.head;
      }
    }
  }

  // Serves one request; false when the connection is to end.
  bool serve(const RequestHead& head) {
    try {
      return route(head);
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("request failed: ") + e.what());
    } catch (...) {
      log::error(kTarget, "request failed: internal error");
    }
    refuse(Answer{500, "", ""});
    return false;
  }

  bool route(const RequestHead& head) {
    // A page that rebinds its own host name to this address reaches the
    // server with its own name as Host and no Origin at all; a loopback
    // server answers only loopback names. Every field is judged (the head
    // reader lets one Host through, but any number of Origin fields): a
    // request whose first field alone were judged would pass with a foreign
    // origin in the second.
    for (std::string_view host : head.field_values("Host"))
      if (!host_allowed(host)) return refuse(plain(403, "Host not allowed"));
    for (std::string_view origin : head.field_values("Origin"))
      if (!origin_allowed(origin)) return refuse(plain(403, "Origin not allowed"));
    switch (route_of(head.method, head.path)) {
      case Route::McpPost:
        return mcp_post(head);
      case Route::McpStream:
        event_stream(head);
        return false;
      case Route::Health:
        // A body sent with it is not read: the connection ends after the answer.
        return answer(plain(200, "ok"), head.close || head.announces_body());
      case Route::McpDelete:
      case Route::MethodNotAllowed:
        return refuse(Answer{405, "", ""});
      case Route::NotFound:
        return refuse(Answer{404, "", ""});
    }
    return refuse(Answer{404, "", ""});
  }

  bool mcp_post(const RequestHead& head) {
    const std::string* content_type = head.field("Content-Type");
    if (!content_type || !is_json_content_type(*content_type))
      return refuse(plain(415, "Expected request with `Content-Type: application/json`"));
    if (head.framing == BodyFraming::Length && head.content_length > kHttpBodyLimit) return refuse(plain(413, kTooLarge));
    if (head.expect_continue && head.announces_body() && !channel_.write("HTTP/1.1 100 Continue\r\n\r\n")) return false;

    std::string body;
    if (head.framing == BodyFraming::Length) {
      auto length = static_cast<std::size_t>(head.content_length);
      while (buffer_.size() < length) {
        if (peer_ended_) return refuse(plain(400, kNotInFull));
        auto r = wait_for_bytes(request_deadline_);
        if (r == Channel::Read::End) peer_ended_ = true;
        else if (r != Channel::Read::Data) return refuse(plain(400, kNotInFull));
      }
      body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else if (head.framing == BodyFraming::Chunked) {
      ChunkedDecoder decoder(kHttpBodyLimit);
      while (true) {
        std::size_t consumed = 0;
        auto state = decoder.feed(buffer_, body, consumed);
        buffer_.erase(0, consumed);
        if (state == ChunkedDecoder::State::Done) break;
        if (state == ChunkedDecoder::State::TooLarge || body.size() > kHttpBodyLimit) return refuse(plain(413, kTooLarge));
        if (state == ChunkedDecoder::State::Invalid)
          return refuse(plain(400, "Failed to buffer the request body: the chunked framing is malformed"));
        if (peer_ended_) return refuse(plain(400, kNotInFull));
        auto r = wait_for_bytes(request_deadline_);
        if (r == Channel::Read::End) peer_ended_ = true;
        else if (r != Channel::Read::Data) return refuse(plain(400, kNotInFull));
      }
    }
    // The whole body is read: whatever answer follows, the next bytes are the
    // next request.
    return answer(handle_mcp_body(body, head.minor_version), head.close);
  }

  Answer handle_mcp_body(const std::string& body, int minor_version) {
    auto parsed = core::read_incoming_message(body);
    // A body that is not JSON gets the JSON-RPC parse error stdio gives.
    if (!parsed) return json_answer(core::parse_error_answer(parsed.error().message()));
    core::MessageAnswer response;
    {
      ClientWatch watch(channel_, peer_ended_, minor_version == 1, times_.poll);
      {
        core::RequestStopScope scope(watch.stop());
        response = core::answer_message(*parsed, context_);
      }
      watch.finish();
      buffer_ += watch.bytes();
      peer_ended_ = watch.peer_ended();
    }
    if (response.empty()) return Answer{202, "", ""};
    return json_answer(response);
  }

  static Answer json_answer(const core::MessageAnswer& response) {
    auto text = core::answer_wire_text(response);
    if (!text) {
      log::error(kTarget, "response not serialized: " + text.error().message());
      return Answer{500, "", ""};
    }
    // What is not a request is not accepted, and MCP's HTTP transport says so
    // with an error status; the body still carries the JSON-RPC refusal, with
    // the id a client waits on.
    return Answer{response.refused ? 400 : 200, "application/json", std::move(*text)};
  }

  void event_stream(const RequestHead& head) {
    auto queue = std::make_shared<core::NotificationQueue>(core::kEventStreamQueueCapacity);
    context_->event_stream_subscribers.subscribe(queue);
    // HTTP/1.0 has no chunks: its stream is the bytes up to the close.
    const bool chunked = head.minor_version == 1;
    auto send_piece = [&](std::string_view data) {
      if (!chunked) return channel_.write(data);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return channel_.write(std::string(size) + std::string(data) + "\r\n");
    };
    bool open = channel_.write(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n") +
                               (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n");
    auto quiet_since = Clock::now();
    while (open && !stopping_.load()) {
      auto item = queue->pop_wait(times_.poll);
      if (!item) {
        if (Clock::now() - quiet_since < times_.stream_keep_alive) continue;
        // A client that has gone makes this write (or the next) fail.
        open = send_piece(": keep-alive\n\n");
      } else {
        open = send_piece("data: " + *item + "\n\n");
      }
      quiet_since = Clock::now();
    }
    // However the stream ends, the next offer finds it closed and drops it.
    queue->close_receiver();
    if (open && chunked) open = channel_.write("0\r\n\r\n");
    if (open) end_connection();
  }

  // Sends an answer; false when the connection ends with it.
  bool answer(const Answer& a, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (close) {
      out += "Connection: close\r\n";
    } else {
      out += "Keep-Alive: timeout=" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times_.idle).count()) + "\r\n";
    }
    out += "\r\n";
    out += a.body;
    if (!channel_.write(out)) return false;
    if (close) end_connection();
    return !close;
  }

  // Answers and ends the connection: what the request left unread is never
  // taken for another request.
  bool refuse(const Answer& a) { return answer(a, true); }

  // Shuts the sending side, then reads and drops what the client still sends
  // until it closes too or the linger time is up.
  void end_connection() {
    channel_.end_sending();
    buffer_.clear();
    if (peer_ended_) return;
    auto deadline = Clock::now() + times_.linger;
    std::string dropped;
    while (true) {
      dropped.clear();
      auto now = Clock::now();
      if (now >= deadline) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      auto r = channel_.read(dropped, std::min(times_.poll, left));
      if (r == Channel::Read::End || r == Channel::Read::Failed) return;
      if (r == Channel::Read::TimedOut && stopping_.load()) return;
    }
  }

  Channel& channel_;
  const std::shared_ptr<core::ServerContext>& context_;
  const std::atomic<bool>& stopping_;
  const ConnectionTimes& times_;
  // Bytes read and not yet taken: the rest of the current request and any
  // requests sent after it.
  std::string buffer_;
  bool peer_ended_ = false;
  Clock::time_point request_deadline_{};
};

}  // namespace

void serve_connection(Channel& channel, const std::shared_ptr<core::ServerContext>& context,
                      const std::atomic<bool>& stopping, const ConnectionTimes& times) {
  Connection(channel, context, stopping, times).run();
}

void refuse_busy_connection(Channel& channel, std::size_t limit) {
  const std::string body = "the server is serving as many connections as it takes at once (" + std::to_string(limit) +
                           "); try again when one of them has ended";
  if (channel.write("HTTP/1.1 503 " + std::string(reason_phrase(503)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
    channel.end_sending();
}

}  // namespace tolvane::http
