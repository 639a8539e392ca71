/*
 * Runs Freerouting as a child process and exchanges JSON-RPC messages with it, one per line, over
 * its standard input and output. freerouting_mcp_initialize starts the child and completes the
 * handshake; tool listing and tool calls then go through freerouting_request, which writes one
 * request and reads lines until its answer arrives. A separate thread drains standard error, and
 * stop_freerouting_process ends the child and hands that text back. The client's buffer and id
 * counter have no lock, so a client serves one request at a time.
 */
#include "tolvane_core/routing/freerouting/client.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::routing {
namespace {

using clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 8192;
// Applies to tools/list and tools/call; the initialize request takes its limit from the caller.
constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr auto kStopWait = std::chrono::seconds(3);

Error io_error(int error) { return Error(platform::os_error_text(error)); }

// Trims the capture the way the Part's readers expect: whole characters at
// the front once something was cut, no trailing ASCII white space.
void finish_capture(StderrCapture& capture) {
  // The front is cut at a byte count, which can fall inside a UTF-8 character. If "é" (C3 A9)
  // loses its C3, the tail starts with A9; masked with C0 that gives 80, a continuation byte, so
  // it is removed and counted as dropped too.
  if (capture.dropped_bytes != 0) {
    std::size_t cut = 0;
    while (cut < capture.tail.size() && (static_cast<unsigned char>(capture.tail[cut]) & 0xC0) == 0x80) ++cut;
    capture.tail.erase(0, cut);
    capture.dropped_bytes += cut;
  }
  // White space removed here is not added to dropped_bytes, which counts only what was lost at the
  // front.
  while (!capture.tail.empty()) {
    char c = capture.tail.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
    capture.tail.pop_back();
  }
}

}  // namespace

// Gathers the child's standard error on a thread of its own until the
// stream ends. The state is shared so that a collector given up on (the
// client released without stopping) can finish on its own.
class StderrCollector {
 public:
  // The stream is stored before the thread starts, so the thread sees it without a lock. The
  // lambda holds its own shared pointer, which keeps the state alive after the collector is
  // destroyed.
  explicit StderrCollector(platform::StreamHandle stream) : state_(std::make_shared<State>()) {
    state_->stream = stream;
    thread_ = std::thread([state = state_] { collect(*state); });
  }
  // Destroying a std::thread that is still joinable ends the whole program, so an unfinished one
  // is detached.
  ~StderrCollector() {
    if (thread_.joinable()) thread_.detach();
  }
  // The join is what makes reading the capture free of races, as the thread writes it without a
  // lock. It blocks until the stream ends, so the child must be ended first. The capture is moved
  // out, so this is meant to be called once.
  StderrCapture finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(state_->capture);
  }

 private:
  struct State {
    platform::StreamHandle stream = platform::kNoStream;
    StderrCapture capture;
  };
  static void collect(State& state) {
    char chunk[kReadChunk];
    for (;;) {
      auto got = platform::read_stream(state.stream, chunk, sizeof chunk);
      // A read error ends the collection just as the end of the stream does, and what was gathered
      // until then is kept.
      if (!got || *got == 0) break;
      state.capture.tail.append(chunk, *got);
      // Only the newest bytes are kept: 100 bytes over the limit removes the oldest 100 and adds
      // 100 to dropped_bytes. Reading goes on past the limit because a child whose error pipe is
      // full would block on its next write.
      if (state.capture.tail.size() > kStderrCaptureBytes) {
        std::size_t excess = state.capture.tail.size() - kStderrCaptureBytes;
        state.capture.tail.erase(0, excess);
        state.capture.dropped_bytes += excess;
      }
    }
    platform::close_stream(state.stream);
    finish_capture(state.capture);
  }
  std::shared_ptr<State> state_;
  std::thread thread_;
};

FreeroutingMcpClient::FreeroutingMcpClient() = default;
// Delegates to the assignment, which calls release() first, so the members' default values must be
// ones that release() can handle.
FreeroutingMcpClient::FreeroutingMcpClient(FreeroutingMcpClient&& other) noexcept { *this = std::move(other); }

FreeroutingMcpClient& FreeroutingMcpClient::operator=(FreeroutingMcpClient&& other) noexcept {
  if (this != &other) {
    // What this client already holds is given up first; overwriting the stream handles would
    // otherwise lose them unclosed.
    release();
    abandon_at = other.abandon_at;
    child_ = std::move(other.child_);
    // A moved-from optional still counts as holding a value, so without the reset the other
    // client's release() would call kill() on an emptied handle.
    other.child_.reset();
    // The stream handles are plain values that a move would merely copy. Leaving kNoStream behind
    // keeps the two clients from closing the same stream.
    stdin_ = std::exchange(other.stdin_, platform::kNoStream);
    stdout_ = std::exchange(other.stdout_, platform::kNoStream);
    stdout_buffer_ = std::move(other.stdout_buffer_);
    stdout_ended_ = other.stdout_ended_;
    stderr_task_ = std::move(other.stderr_task_);
    next_id_ = std::exchange(other.next_id_, 1);
    protocol_version_ = std::move(other.protocol_version_);
    server_version_ = std::move(other.server_version_);
  }
  return *this;
}

FreeroutingMcpClient::~FreeroutingMcpClient() { release(); }

// A client given up without being stopped: the child is killed at once (the
// handle's release kills its process group and reaps it) and the capture is
// lost with its collector, which ends by itself when the stream does.
void FreeroutingMcpClient::release() noexcept {
  if (child_) {
    (void)child_->kill();
    child_.reset();
  }
  // This detaches the collector's thread instead of joining it, so release() does not wait for
  // standard error to end.
  stderr_task_.reset();
  platform::close_stream(stdin_);
  platform::close_stream(stdout_);
  // Marking the streams as gone lets release() run again, as it does when a client is assigned
  // over and later destroyed.
  stdin_ = stdout_ = platform::kNoStream;
  stdout_buffer_.clear();
}

Result<FreeroutingMcpClient> spawn_freerouting_mcp(const FreeroutingCommand& command) {
  platform::ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  auto child = platform::PipedChild::start(spec);
  if (!child) return std::unexpected(child.error().context("start local Freerouting MCP server"));
  FreeroutingMcpClient client;
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // The client takes the child and these two streams before the checks below, so a failing return
  // kills the child and closes them through the client's destructor.
  client.stdin_ = in;
  client.stdout_ = out;
  client.child_ = std::move(*child);
  if (in == platform::kNoStream) return fail("Freerouting MCP has no stdin");
  if (out == platform::kNoStream) return fail("Freerouting MCP has no stdout");
  if (err == platform::kNoStream) return fail("Freerouting MCP has no stderr");
  client.stderr_task_ = std::make_unique<StderrCollector>(err);
  return client;
}

// The line feed marks the end of a message. Compact JSON writes line feeds within strings as
// escapes, so a message cannot be split over two lines.
Status write_freerouting_message(FreeroutingMcpClient& client, const json& message) {
  auto text = core::try_compact(message);
  if (!text) return fail("serialize JSON-RPC message: a string is not valid UTF-8");
  text->push_back('\n');
  std::size_t done = 0;
  // A pipe may accept only part of the data, so the rest is offered again. A write of zero bytes
  // is an error, since repeating it might never end.
  while (done < text->size()) {
    auto wrote = platform::write_stream(client.stdin_, text->data() + done, text->size() - done);
    if (!wrote) return std::unexpected(io_error(wrote.error()).context("write Freerouting MCP stdin"));
    if (*wrote == 0) return std::unexpected(Error("failed to write whole buffer").context("write Freerouting MCP stdin"));
    done += *wrote;
  }
  // The pipe holds no buffer of this process, so the bytes are with the child.
  return ok();
}

namespace {

enum class LineEnd { line, end, timed_out, abandoned };

struct LineRead {
  LineEnd end = LineEnd::line;
  std::string text;
};

}  // namespace

struct ClientAccess {
  // Stores the constant, not the server's text, which is right only because the handshake has
  // already found the two equal.
  static void set_ready(FreeroutingMcpClient& client, std::optional<std::string> server_version) {
    client.protocol_version_ = std::string(kMcpProtocolVersion);
    client.server_version_ = std::move(server_version);
  }

  // The next line of standard output, without its line feed (and a carriage
  // return before it), waiting until `deadline` at most.
  static Result<LineRead> read_line(FreeroutingMcpClient& client, clock::time_point deadline) {
    // Buffered lines are served before the clock is looked at, so a line that has already arrived
    // is returned even after the deadline. From a chunk "a\r\nb\nc" the first call returns "a",
    // the next returns "b" without reading, and "c" waits for more bytes.
    for (;;) {
      if (auto nl = client.stdout_buffer_.find('\n'); nl != std::string::npos) {
        LineRead line{LineEnd::line, client.stdout_buffer_.substr(0, nl)};
        client.stdout_buffer_.erase(0, nl + 1);
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        // The check is made on the whole line, not on each chunk, because a chunk can end in the
        // middle of a character.
        if (!text::is_valid_utf8(line.text)) return fail("stream did not contain valid UTF-8");
        return line;
      }
      // Output that ends without a line feed is still returned as a last line. The buffer is then
      // empty, so the next call reports the end.
      if (client.stdout_ended_) {
        if (client.stdout_buffer_.empty()) return LineRead{LineEnd::end, {}};
        LineRead line{LineEnd::line, std::move(client.stdout_buffer_)};
        client.stdout_buffer_.clear();
        if (!text::is_valid_utf8(line.text)) return fail("stream did not contain valid UTF-8");
        return line;
      }
      auto now = clock::now();
      // The earlier of the two moments limits the wait, and a tie counts as abandoned.
      bool abandon_first = client.abandon_at && *client.abandon_at <= deadline;
      auto until = abandon_first ? *client.abandon_at : deadline;
      if (now >= until) return LineRead{abandon_first ? LineEnd::abandoned : LineEnd::timed_out, {}};
      // The cast drops fractions, so one is added to round up: with 0.4 ms left the wait is 1 ms.
      // A wait of 0 ms would make the loop spin until the moment has passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      auto ready = platform::wait_readable(client.stdout_, left);
      if (!ready) return std::unexpected(io_error(ready.error()));
      // Nothing arrived in time; the check at the top of the loop decides whether that is a
      // timeout or an abandonment.
      if (!*ready) continue;
      char chunk[kReadChunk];
      auto got = platform::read_stream(client.stdout_, chunk, sizeof chunk);
      if (!got) return std::unexpected(io_error(got.error()));
      // The loop goes round once more instead of returning, so text still in the buffer is
      // delivered before the end is reported.
      if (*got == 0) client.stdout_ended_ = true;
      else client.stdout_buffer_.append(chunk, *got);
    }
  }
};

namespace {

bool is_blank(std::string_view line) { return text::trim_unicode(line).empty(); }

// Only whole numbers match. For id 1, a response with 1 is accepted, while "1", 1.0 and null are
// not; a negative number is ruled out before the cast, which would turn it into a huge unsigned
// value.
bool id_matches(const json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  return false;
}

}  // namespace

Result<json> freerouting_request(FreeroutingMcpClient& client, std::string_view method, const json& params,
                                 std::chrono::milliseconds timeout) {
  const std::uint64_t id = client.next_id_;
  // The counter stays at its largest value instead of wrapping round to 0.
  if (client.next_id_ != std::numeric_limits<std::uint64_t>::max()) ++client.next_id_;
  json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  if (auto wrote = write_freerouting_message(client, request); !wrote) {
    // A child that has already ended has closed its end of the pipe, so the
    // write can fail (broken pipe) before its closed stdout is seen: what is
    // left of its output tells which of the two happened.
    auto rest = ClientAccess::read_line(client, clock::now() + std::chrono::seconds(1));
    // Only a clean end of output changes the report. If a line is still there, or nothing comes
    // within the second, the write error is returned.
    if (rest && rest->end == LineEnd::end) return fail("Freerouting MCP closed stdout before responding");
    return std::unexpected(std::move(wrote.error()));
  }
  // The deadline is fixed once, so blank lines and server notices that arrive meanwhile do not
  // extend the wait.
  const auto deadline = clock::now() + timeout;
  const std::string timed_out = "Freerouting MCP request '" + std::string(method) + "' timed out";
  for (;;) {
    TOLVANE_ASSIGN_OR_RETURN(auto line, ClientAccess::read_line(client, deadline));
    switch (line.end) {
      case LineEnd::timed_out: return fail(timed_out);
      case LineEnd::abandoned:
        // The attached RequestAbandoned lets a caller tell this apart from a timeout without
        // comparing message texts.
        return fail("Freerouting MCP request '" + std::string(method) + "' abandoned", RequestAbandoned{});
      case LineEnd::end: return fail("Freerouting MCP closed stdout before responding");
      case LineEnd::line: break;
    }
    if (is_blank(line.text)) continue;
    json message;
    try {
      message = json::parse(line.text);
    } catch (const json::exception& e) {
      return std::unexpected(Error(core::parse_failure_text(line.text, e))
                                 .context("Freerouting MCP emitted non-JSON stdout: " + line_excerpt(line.text)));
    }
    // An answer to an earlier request counts as unexpected. If request 1 timed out and its answer
    // arrives while request 2 waits, request 2 fails, so a client is best stopped after a timeout.
    if (!id_matches(message, id)) {
      if (message.is_object() && message.contains("method")) continue;  // the server's own notice; never answered
      return fail("Freerouting MCP returned an unexpected response id");
    }
    // The error is looked for first, so a response that has both an error and a result is a
    // failure. The id match above has already shown that the message is an object.
    if (auto err = message.find("error"); err != message.end())
      return fail("Freerouting MCP request '" + std::string(method) + "' failed: " + json_excerpt(*err));
    auto result = message.find("result");
    if (result == message.end()) return fail("Freerouting MCP response has no result");
    return *result;
  }
}

StderrCapture stop_freerouting_process(FreeroutingMcpClient client) {
  // Closing standard input first tells a stdio server that its client is
  // gone; it then ends by itself within the wait instead of being killed.
  platform::close_stream(client.stdin_);
  // The client is destroyed when this function returns, and its release() would otherwise close
  // the same handle a second time.
  client.stdin_ = platform::kNoStream;
  if (client.child_) {
    // The child moves into this block so that its handle is released at the closing brace, before
    // finish() joins the collector. If the wait failed and the child lived on, that join could
    // block for as long as the child kept standard error open.
    platform::PipedChild child = std::move(*client.child_);
    client.child_.reset();
    auto waited = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait));
    // A wait that worked but gave false means the three seconds ran out with the child still
    // running.
    if (waited && !*waited) {
      (void)child.kill();
      (void)child.wait_for(std::nullopt);
      (void)child.wait_for(std::nullopt);
    }
    // A failed wait leaves the child to the handle's release, which kills it.
  }
  StderrCapture capture;
  if (client.stderr_task_) {
    capture = client.stderr_task_->finish();
    client.stderr_task_.reset();
  }
  return capture;
}

std::expected<FreeroutingMcpClient, FreeroutingStartFailure> freerouting_mcp_initialize(
    const FreeroutingCommand& command, std::chrono::milliseconds timeout) {
  auto spawned = spawn_freerouting_mcp(command);
  // Nothing has been captured at this point, so the failure carries an empty capture.
  if (!spawned) return std::unexpected(FreeroutingStartFailure{std::move(spawned.error()), {}});
  FreeroutingMcpClient client = std::move(*spawned);
  // The steps sit in a lambda so that whichever fails, the child is stopped in one place below and
  // its standard error goes back with the error.
  auto handshake = [&]() -> Status {
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "Tolvane"}, {"version", core::kTolvaneVersion}}},
                   {"protocolVersion", std::string(kMcpProtocolVersion)}};
    // The timeout limits only the wait for this answer, not the start of the process or the
    // writing of messages.
    TOLVANE_ASSIGN_OR_RETURN(auto result, freerouting_request(client, "initialize", params, timeout));
    auto version = result.is_object() ? result.find("protocolVersion") : result.end();
    if (!result.is_object() || version == result.end() || !version->is_string())
      return fail("Freerouting MCP initialize result has no protocolVersion");
    const auto& theirs = version->get_ref<const std::string&>();
    // The versions must be equal; no other version is negotiated.
    if (theirs != kMcpProtocolVersion)
      return fail("Freerouting MCP speaks protocol version " + line_excerpt(theirs) + "; Tolvane speaks " +
                  std::string(kMcpProtocolVersion));
    // The server's version is optional: if it is missing, empty or not a string, it stays unset
    // and the handshake goes on.
    std::optional<std::string> server_version;
    if (auto info = result.find("serverInfo"); info != result.end() && info->is_object())
      if (auto v = info->find("version"); v != info->end() && v->is_string() && !v->get_ref<const std::string&>().empty())
        server_version = v->get<std::string>();
    ClientAccess::set_ready(client, std::move(server_version));
    // A notification has no id and gets no answer, so it is written directly; freerouting_request
    // would wait for a response.
    json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}};
    return write_freerouting_message(client, notification);
  };
  if (auto done = handshake(); !done) {
    Error error = std::move(done.error());
    return std::unexpected(FreeroutingStartFailure{std::move(error), stop_freerouting_process(std::move(client))});
  }
  return client;
}

Result<FreeroutingTools> freerouting_list_tools(FreeroutingMcpClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto result, freerouting_request(client, "tools/list", json::object(), kCallTimeout));
  auto tools = result.is_object() ? result.find("tools") : result.end();
  if (!result.is_object() || tools == result.end() || !tools->is_array())
    return fail("Freerouting tools/list returned no tools array");
  FreeroutingTools out;
  // One malformed entry fails the whole listing, so a caller never gets a partial set of tools.
  for (const auto& tool : *tools) {
    auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string())
      return fail("Freerouting tools/list contains an unnamed tool");
    auto schema = tool.find("inputSchema");
    if (schema == tool.end()) return fail("Freerouting tools/list contains a tool without inputSchema");
    out[name->get<std::string>()] = *schema;  // a later entry of the same name wins
  }
  return out;
}

// A call can fail in two ways. A JSON-RPC error or a transport failure comes back from the request
// and gets the tool's name as context; a tool's own failure arrives as a normal result with
// isError set to true and is turned into an error here.
Result<json> freerouting_call_tool(FreeroutingMcpClient& client, std::string_view name, const json& tool_input) {
  json params = {{"arguments", tool_input}, {"name", std::string(name)}};
  auto result = freerouting_request(client, "tools/call", params, kCallTimeout);
  if (!result) return std::unexpected(result.error().context("call Freerouting MCP tool '" + std::string(name) + "'"));
  if (result->is_object())
    if (auto e = result->find("isError"); e != result->end() && e->is_boolean() && e->get<bool>())
      return fail("Freerouting MCP tool '" + std::string(name) + "' returned an error: " + json_excerpt(*result));
  return with_parsed_text_content(std::move(*result));
}

// Adds the texts that are themselves JSON, already parsed, under "parsedTextContent". Texts
// {"n":7} and "done" give an array holding just {"n":7}, so its positions need not match those of
// "content". An object always gets the array, empty if nothing parsed; any other result is
// returned unchanged.
json with_parsed_text_content(json result) {
  if (!result.is_object()) return result;
  json parsed = json::array();
  if (auto content = result.find("content"); content != result.end() && content->is_array())
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      if (text == item.end() || !text->is_string()) continue;
      // The false turns exceptions off, so ordinary prose yields a discarded value and is skipped
      // instead of failing the call.
      json value = json::parse(text->get_ref<const std::string&>(), nullptr, false);
      if (!value.is_discarded()) parsed.push_back(std::move(value));
    }
  result["parsedTextContent"] = std::move(parsed);
  return result;
}

}  // namespace tolvane::core::routing
