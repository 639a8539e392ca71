#include "transport/stdio.hpp"

#include <algorithm>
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
  auto text = core::response_wire_text(response);
  if (!text) return std::unexpected(text.error());
  log::debug(kTarget, "STDIO send: " + *text);
  return write_all(out, *text + "\n");
}

Status forward_notifications(platform::StreamHandle out, core::NotificationQueue& queue) {
  while (auto note = queue.try_pop()) {
    log::debug(kTarget, "STDIO send notification: " + *note);
    TOLVANE_TRY(write_all(out, *note + "\n"));
  }
  return ok();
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

  while (true) {
    auto next = ahead->pop();
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      log::info(kTarget, "STDIO: EOF received, shutting down");
      return ok();
    }
    if (const auto skipped = (*next)->skipped) {
      // Too long to be read as a message: nothing of it is known, its id
      // least of all, so it is answered as a request that is not one.
      log::error(kTarget, "STDIO: a line of " + std::to_string(*skipped) + " bytes is longer than the limit and was skipped");
      TOLVANE_TRY(send_response(out, core::jsonrpc_error_response(nullptr, {-32600, line_too_long_message(), {}})));
      TOLVANE_TRY(forward_notifications(out, *queue));
      continue;
    }
    const std::string& line = (*next)->text;
    std::optional<core::JsonRpcResponse> response;
    if (!text::is_valid_utf8(line)) {
      // One bad line is one bad message: it is answered like any line that
      // is not JSON, and every later line is still served.
      constexpr std::string_view kInvalid = "stream did not contain valid UTF-8";
      log::error(kTarget, "Failed to parse JSON: " + std::string(kInvalid));
      response = core::jsonrpc_error_response(nullptr, {-32700, "Parse error: " + std::string(kInvalid), {}});
      TOLVANE_TRY(send_response(out, *response));
      TOLVANE_TRY(forward_notifications(out, *queue));
      continue;
    }
    std::string_view trimmed = text::trim_unicode(line);
    if (trimmed.empty()) continue;
    log::debug(kTarget, "STDIO recv: " + std::string(trimmed));

    auto parsed = core::parse_json_message(trimmed);
    if (!parsed) {
      log::error(kTarget, "Failed to parse JSON: " + parsed.error().message());
      response = core::jsonrpc_error_response(nullptr, {-32700, "Parse error: " + parsed.error().message(), {}});
      TOLVANE_TRY(send_response(out, *response));
    } else if (auto answer = core::answer_message(*parsed, context); !answer.empty()) {
      auto text = core::answer_wire_text(answer);
      if (!text) return std::unexpected(text.error());
      log::debug(kTarget, "STDIO send: " + *text);
      TOLVANE_TRY(write_all(out, *text + "\n"));
    }
    TOLVANE_TRY(forward_notifications(out, *queue));
  }
}

}  // namespace tolvane
