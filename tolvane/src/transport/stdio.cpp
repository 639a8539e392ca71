#include "transport/stdio.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane::transport::stdio";
constexpr std::size_t kBufferSize = 8192;
// How long after the tool calls began to run (the lane's busy spell, not
// the message's own arrival) a message the server answers itself stops
// waiting for the calls before it: longer than a quick call takes, so that
// after quick calls the answers leave in the order of the requests, and
// short enough that a ping is answered at once behind a long call. Measured
// from the spell's start, however many such messages are queued, none waits
// longer than this: each one waiting in turn would add up.
constexpr std::chrono::milliseconds kOvertakeAfter{25};

// One line of the input, or the length of one that was longer than the
// limit and was skipped.
struct InputLine {
  std::string text;
  std::optional<std::size_t> skipped;
};

class LineReader {
 public:
  explicit LineReader(platform::StreamHandle in) : in_(in) {}

  // Reads one line (up to and including "\n", or to the end of input);
  // none at the end of input with nothing read. A line whose bytes before
  // its end are more than the limit is read past to its end without being
  // kept: only its length comes back.
  Result<std::optional<InputLine>> read_line() {
    InputLine line;
    std::size_t length = 0;
    while (true) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
        length += nl ? take - 1 : take;
        if (!line.skipped && length > kStdioLineLimit) {
          line.skipped = length;
          std::string().swap(line.text);
        }
        if (!line.skipped) {
          // Grown by doubling up to the limit, never past it.
          const std::size_t need = line.text.size() + take;
          if (need > line.text.capacity())
            line.text.reserve(std::min(std::max(line.text.capacity() * 2, need), kStdioLineLimit + 1));
          line.text.append(start, take);
        }
        pos_ += take;
        if (nl) return finish(std::move(line), length);
      }
      auto got = platform::read_stream(in_, buf_, kBufferSize);
      if (!got) return fail("failed to read standard input: " + platform::error_text(got.error()));
      if (*got == 0) {
        if (!line.skipped && line.text.empty()) return std::optional<InputLine>();
        return finish(std::move(line), length);
      }
      pos_ = 0;
      len_ = *got;
    }
  }

 private:
  static std::optional<InputLine> finish(InputLine line, std::size_t length) {
    if (line.skipped) line.skipped = length;
    return line;
  }

  platform::StreamHandle in_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
};

// The lines read ahead, for the serving loop. The reader waits while they
// hold more than a bound, so a client that floods the input does not fill
// the memory; it then sees the end of the input only once the loop has
// caught up.
class ReadAhead {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  void push(InputLine line) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return bytes_ < kMaxBytes || lines_.empty() || closed_; });
    if (closed_) return;
    bytes_ += line.text.size();
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void finish(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    ended_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }
  // The loop has stopped: the reader no longer waits for room.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
  }
  // The next line; none at the end of the input (the failure that ended
  // it, if any, is then the error).
  Result<std::optional<InputLine>> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !lines_.empty() || ended_; });
    if (!lines_.empty()) {
      InputLine line = std::move(lines_.front());
      lines_.pop_front();
      bytes_ -= line.text.size();
      room_.notify_one();
      return std::optional<InputLine>(std::move(line));
    }
    if (failure_) return std::unexpected(*failure_);
    return std::optional<InputLine>();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<InputLine> lines_;
  std::size_t bytes_ = 0;
  bool ended_ = false, closed_ = false;
  std::optional<Error> failure_;
};

Status write_all(platform::StreamHandle out, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = platform::write_stream(out, text.data() + done, text.size() - done);
    if (!n) return fail("failed to write standard output: " + platform::error_text(n.error()));
    if (*n == 0) return fail("failed to write standard output: write accepted no byte");
    done += *n;
  }
  return ok();
}

Status send_response(platform::StreamHandle out, const core::JsonRpcResponse& response) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, core::response_wire_text(response));
  log::debug(kTarget, "STDIO send: " + text);
  return write_all(out, text + "\n");
}

Status forward_notifications(platform::StreamHandle out, core::NotificationQueue& queue) {
  while (auto note = queue.try_pop()) {
    log::debug(kTarget, "STDIO send notification: " + *note);
    TOLVANE_TRY(write_all(out, *note + "\n"));
  }
  return ok();
}

// The tool calls of the stream, served one at a time and answered in the
// order they came, on a thread of their own: while one runs (a kicad-cli
// export may take minutes), the reading loop still answers the messages
// the handler answers by itself (`ping`, `tools/list`, ...). Such a message
// waits for the calls before it only within the first moment of their
// running, so that after quick calls the answers leave in the order of the
// requests; behind a call that takes longer it is answered at once. Each
// call's notifications follow its own response line.
class ToolLane {
 public:
  ToolLane(const std::shared_ptr<core::ServerContext>& context, platform::StreamHandle out,
           core::NotificationQueue& queue, std::mutex& write_mu)
      : context_(context), out_(out), queue_(queue), write_mu_(write_mu), thread_([this] { serve(); }) {}
  ~ToolLane() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  ToolLane(const ToolLane&) = delete;
  ToolLane& operator=(const ToolLane&) = delete;

  void push(core::IncomingMessage message) {
    std::lock_guard lock(mu_);
    if (pending_.empty() && !busy_) busy_since_ = std::chrono::steady_clock::now();
    pending_.push_back(std::move(message));
    work_.notify_all();
  }
  // No call waits or runs (so the reading loop may forward notifications).
  bool idle() {
    std::lock_guard lock(mu_);
    return pending_.empty() && !busy_;
  }
  // Waits until every call taken so far has been answered, or the calls
  // have been running (since the lane was last idle) for `limit`.
  void wait_quiet_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    quiet_.wait_until(lock, busy_since_ + limit, [&] { return (pending_.empty() && !busy_) || failure_; });
  }
  // Waits until every call taken so far has been answered.
  void drain() {
    std::unique_lock lock(mu_);
    quiet_.wait(lock, [&] { return (pending_.empty() && !busy_) || failure_; });
  }
  // The write failure that stopped the lane, if any.
  std::optional<Error> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [&] { return !pending_.empty() || closing_; });
      // Closing without a drain: the loop ended on an error, and calls not yet
      // begun are dropped with the stream.
      if (closing_ || failure_) return;
      core::IncomingMessage message = std::move(pending_.front());
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      std::optional<core::JsonRpcResponse> response = core::handle_message(message, context_);
      Status sent = ok();
      {
        std::lock_guard write(write_mu_);
        if (response) sent = send_response(out_, *response);
        if (sent) sent = forward_notifications(out_, queue_);
      }
      lock.lock();
      busy_ = false;
      if (!sent) failure_ = sent.error();
      quiet_.notify_all();
      if (failure_) return;
    }
  }

  const std::shared_ptr<core::ServerContext>& context_;
  platform::StreamHandle out_;
  core::NotificationQueue& queue_;
  std::mutex& write_mu_;
  std::mutex mu_;
  std::condition_variable work_, quiet_;
  std::deque<core::IncomingMessage> pending_;
  bool busy_ = false, closing_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
  std::optional<Error> failure_;
  std::thread thread_;
};

bool is_tool_call(const core::json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  return method != message.end() && method->is_string() && method->get<std::string>() == "tools/call";
}

}  // namespace

std::string line_too_long_message() {
  return "Invalid Request: the line is longer than the limit of 64 MiB (" + std::to_string(kStdioLineLimit) +
         " bytes) for one message; it was skipped unread";
}

Status run_stdio(const std::shared_ptr<core::ServerContext>& context, platform::StreamHandle in,
                 platform::StreamHandle out, std::function<void(const std::string&)> on_input_end) {
  log::info(kTarget, "Starting STDIO transport");
  // A client that closes its end must end the loop with the write error, not
  // kill the process silently.
  platform::survive_broken_pipe();
  auto queue = std::make_shared<core::NotificationQueue>(core::kLineQueueCapacity);
  context->line_subscribers.subscribe(queue);
  struct CloseOnExit {
    std::shared_ptr<core::NotificationQueue> q;
    ~CloseOnExit() { q->close_receiver(); }
  } close_on_exit{queue};

  // The reader runs ahead on a thread of its own, on a handle of its own. A
  // blocked read cannot be interrupted: when the loop ends first (a write
  // failed), the thread is left to end with the process, or with the input,
  // and whatever closes the caller's handle meanwhile cannot touch it.
  const platform::StreamHandle own = platform::duplicate_stream(in);
  if (own == platform::kNoStream) return fail("failed to read standard input: it cannot be duplicated");
  auto ahead = std::make_shared<ReadAhead>();
  struct StopReader {
    std::shared_ptr<ReadAhead> ahead;
    ~StopReader() { ahead->close(); }
  } stop_reader{ahead};
  std::thread([ahead, own, on_input_end = std::move(on_input_end)] {
    LineReader reader(own);
    std::string why = kInputClosed;
    for (;;) {
      auto got = reader.read_line();
      if (!got) {
        why = got.error().message();
        ahead->finish(got.error());
        break;
      }
      if (!*got) {
        ahead->finish(std::nullopt);
        break;
      }
      ahead->push(std::move(**got));
    }
    platform::close_stream(own);
    if (on_input_end) on_input_end(why);
  }).detach();

  std::mutex write_mu;
  ToolLane lane(context, out, *queue, write_mu);
  // Writes a line the reading loop answers itself; the notifications queued
  // meanwhile follow it unless a tool call is under way, whose response
  // they follow instead.
  auto reply = [&](const std::function<core::MessageAnswer()>& answer) -> Status {
    lane.wait_quiet_within(kOvertakeAfter);
    const core::MessageAnswer response = answer();
    if (auto failed = lane.failure()) return std::unexpected(*failed);
    std::lock_guard write(write_mu);
    if (!response.empty()) {
      TOLVANE_ASSIGN_OR_RETURN(auto text, core::answer_wire_text(response));
      log::debug(kTarget, "STDIO send: " + text);
      TOLVANE_TRY(write_all(out, text + "\n"));
    }
    if (lane.idle()) TOLVANE_TRY(forward_notifications(out, *queue));
    return ok();
  };

  while (true) {
    auto next = ahead->pop();
    if (!next) {
      lane.drain();
      return std::unexpected(next.error());
    }
    if (!*next) {
      lane.drain();
      if (auto failed = lane.failure()) return std::unexpected(*failed);
      log::info(kTarget, "STDIO: EOF received, shutting down");
      return ok();
    }
    if (auto failed = lane.failure()) return std::unexpected(*failed);
    if (const auto skipped = (*next)->skipped) {
      // Too long to be read as a message: nothing of it is known, its id
      // least of all, so it is answered as a request that is not one.
      log::error(kTarget, "STDIO: a line of " + std::to_string(*skipped) + " bytes is longer than the limit and was skipped");
      TOLVANE_TRY(reply([] { return core::MessageAnswer{{core::jsonrpc_error_response(nullptr, {-32600, line_too_long_message(), {}})}}; }));
      continue;
    }
    const std::string& line = (*next)->text;
    if (!text::is_valid_utf8(line)) {
      // One bad line is one bad message: it is answered like any line that
      // is not JSON, and every later line is still served.
      constexpr std::string_view kInvalid = "stream did not contain valid UTF-8";
      log::error(kTarget, "Failed to parse JSON: " + std::string(kInvalid));
      TOLVANE_TRY(reply([&] { return core::parse_error_answer(kInvalid); }));
      continue;
    }
    std::string_view trimmed = text::trim_unicode(line);
    if (trimmed.empty()) continue;
    log::debug(kTarget, "STDIO recv: " + std::string(trimmed));

    auto parsed = core::read_incoming_message(trimmed);
    if (!parsed) {
      log::error(kTarget, "Failed to parse JSON: " + parsed.error().message());
      TOLVANE_TRY(reply([&] { return core::parse_error_answer(parsed.error().message()); }));
    } else if (is_tool_call(parsed->value)) {
      lane.push(std::move(*parsed));
    } else {
      TOLVANE_TRY(reply([&] { return core::answer_message(*parsed, context); }));
    }
  }
}

}  // namespace tolvane
