#include "transport/stdio.hpp"

#include <cstring>
#include <string>

#include "tolvane_core/tool/handler.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane::transport::stdio";
constexpr std::size_t kBufferSize = 8192;

class LineReader {
 public:
  explicit LineReader(platform::StreamHandle in) : in_(in) {}

  // Reads one line (up to and including "\n", or to the end of input) into
  // `line`; false at the end of input with nothing read.
  Result<bool> read_line(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return true;
      }
      auto got = platform::read_stream(in_, buf_, kBufferSize);
      if (!got) return fail("failed to read standard input: " + platform::error_text(got.error()));
      if (*got == 0) return !line.empty();
      pos_ = 0;
      len_ = *got;
    }
  }

 private:
  platform::StreamHandle in_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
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

Status run_stdio(const std::shared_ptr<core::ServerContext>& context, platform::StreamHandle in,
                 platform::StreamHandle out) {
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

  LineReader reader(in);
  std::string line;
  while (true) {
    auto got = reader.read_line(line);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      log::info(kTarget, "STDIO: EOF received, shutting down");
      return ok();
    }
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
    } else {
      response = core::handle_message(*parsed, context);
    }
    if (response) TOLVANE_TRY(send_response(out, *response));
    TOLVANE_TRY(forward_notifications(out, *queue));
  }
}

}  // namespace tolvane
