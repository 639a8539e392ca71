#include "transport/stdio.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tolvane_core/handler.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane::transport::stdio";
constexpr std::size_t kBufferSize = 8192;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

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
      ssize_t got = ::read(fd_, buf_, kBufferSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("failed to read standard input: ") + std::strerror(errno));
      }
      if (got == 0) return !line.empty();
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
    }
  }

 private:
  int fd_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
};

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("failed to write standard output: ") + std::strerror(errno));
    if (n == 0) return fail("failed to write standard output: write accepted no byte");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

// A client that closes its end must end the loop with the write error, not
// kill the process silently. The signal is caught rather than ignored because
// a caught signal reverts to its default in the programs the tools start.
void catch_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

Status run_stdio(const std::shared_ptr<core::ServerContext>& context, int in_fd, int out_fd) {
  log::info(kTarget, "Starting STDIO transport");
  catch_broken_pipe();
  auto queue = std::make_shared<core::NotificationQueue>(core::kLineQueueCapacity);
  context->line_subscribers.subscribe(queue);
  struct CloseOnExit {
    std::shared_ptr<core::NotificationQueue> q;
    ~CloseOnExit() { q->close_receiver(); }
  } close_on_exit{queue};

  LineReader reader(in_fd);
  std::string line;
  while (true) {
    auto got = reader.read_line(line);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      log::info(kTarget, "STDIO: EOF received, shutting down");
      return ok();
    }
    if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    std::string_view trimmed = text::trim_unicode(line);
    if (trimmed.empty()) continue;
    log::debug(kTarget, "STDIO recv: " + std::string(trimmed));

    std::optional<core::JsonRpcResponse> response;
    auto parsed = core::parse_json_message(trimmed);
    if (!parsed) {
      log::error(kTarget, "Failed to parse JSON: " + parsed.error().message());
      response = core::jsonrpc_error_response(nullptr, {-32700, "Parse error: " + parsed.error().message(), {}});
    } else {
      response = core::handle_message(*parsed, context);
    }
    if (response) {
      auto text = core::response_wire_text(*response);
      if (!text) return std::unexpected(text.error());
      log::debug(kTarget, "STDIO send: " + *text);
      TOLVANE_TRY(write_all(out_fd, *text + "\n"));
    }
    while (auto note = queue->try_pop()) {
      log::debug(kTarget, "STDIO send notification: " + *note);
      TOLVANE_TRY(write_all(out_fd, *note + "\n"));
    }
  }
}

}  // namespace tolvane
