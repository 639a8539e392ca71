// The client of Freerouting's MCP server, which Freerouting offers on its
// standard streams: JSON-RPC 2.0, one compact message per line, requests
// answered strictly one after another. The child's standard error is gathered
// beside it into a bounded capture, because Freerouting explains most of its
// failures only there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::routing {


inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::size_t kStderrCaptureBytes = 65536;

// The last bytes the child wrote to its standard error (raw, not necessarily
// UTF-8) and how many earlier ones were left out.
struct StderrCapture {
  std::string tail;
  std::uint64_t dropped_bytes = 0;
};

// The command that starts the child: a bare program name is looked up on PATH.
struct FreeroutingCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The server's tools by name (bytewise order), each with its input schema as
// the server gave it.
using FreeroutingTools = std::map<std::string, json>;

// Marks a request that ended because the owner's abandon instant passed
// (see `FreeroutingMcpClient::abandon_at`), not because of the server.
struct RequestAbandoned {};

class StderrCollector;

// One running Freerouting and its pipes, owned by one caller at a time.
// Released without `stop_freerouting_process`, it kills the child at once and
// loses the capture.
class FreeroutingMcpClient {
 public:
  FreeroutingMcpClient();
  FreeroutingMcpClient(FreeroutingMcpClient&&) noexcept;
  FreeroutingMcpClient& operator=(FreeroutingMcpClient&&) noexcept;
  ~FreeroutingMcpClient();

  const std::string& protocol_version() const noexcept { return protocol_version_; }
  const std::optional<std::string>& server_version() const noexcept { return server_version_; }
  // The id the next request will carry, for the tests that count what was asked.
  std::uint64_t next_id_for_testing() const noexcept { return next_id_; }

  // When set, every wait for an answer also ends at this instant, with an
  // error carrying `RequestAbandoned`: a caller bounding a whole job drops
  // the outstanding request this way.
  std::optional<std::chrono::steady_clock::time_point> abandon_at;

 private:
  friend Result<FreeroutingMcpClient> spawn_freerouting_mcp(const FreeroutingCommand& command);
  friend Result<json> freerouting_request(FreeroutingMcpClient& client, std::string_view method,
                                          const json& params, std::chrono::milliseconds timeout);
  friend Status write_freerouting_message(FreeroutingMcpClient& client, const json& message);
  friend StderrCapture stop_freerouting_process(FreeroutingMcpClient client);
  friend struct ClientAccess;

  void release() noexcept;

  std::optional<platform::PipedChild> child_;
  platform::StreamHandle stdin_ = platform::kNoStream;
  platform::StreamHandle stdout_ = platform::kNoStream;
  std::string stdout_buffer_;  // bytes read past the last line handed out
  bool stdout_ended_ = false;
  std::unique_ptr<StderrCollector> stderr_task_;
  std::uint64_t next_id_ = 1;
  std::string protocol_version_;
  std::optional<std::string> server_version_;
};

// A failed start: the error and the capture of the child, already stopped
// (empty when the child never started).
struct FreeroutingStartFailure {
  Error error;
  StderrCapture capture;
};

// Starts the child and performs the MCP initialization, the whole exchange
// bounded by `timeout`.
std::expected<FreeroutingMcpClient, FreeroutingStartFailure> freerouting_mcp_initialize(
    const FreeroutingCommand& command, std::chrono::milliseconds timeout);
// "tools/list", bounded by 30 seconds.
Result<FreeroutingTools> freerouting_list_tools(FreeroutingMcpClient& client);
// "tools/call" of Freerouting's own tool `name` with `tool_input`, what that
// server's tool takes (never a call's arguments to this server), bounded by 30
// seconds; the result gains `parsedTextContent`.
Result<json> freerouting_call_tool(FreeroutingMcpClient& client, std::string_view name, const json& tool_input);
// Closes the child's standard input, waits at most 3 seconds for it to end,
// kills it when it has not, and returns its standard-error capture. Never fails.
StderrCapture stop_freerouting_process(FreeroutingMcpClient client);

// The building blocks, for tests of the wire.
Result<FreeroutingMcpClient> spawn_freerouting_mcp(const FreeroutingCommand& command);
Result<json> freerouting_request(FreeroutingMcpClient& client, std::string_view method, const json& params,
                                 std::chrono::milliseconds timeout);
Status write_freerouting_message(FreeroutingMcpClient& client, const json& message);

// A tool-call result with the JSON of its text items added as `parsedTextContent`.
json with_parsed_text_content(json result);

// The first string member under any of `names` (ASCII case ignored), searched
// object by object in key order, shallow members before deeper ones.
std::optional<std::string> search_string_field(const json& value, const std::vector<std::string_view>& names);
// The same, failing with "Freerouting MCP response has no <what>: <excerpt>".
Result<std::string> find_string_field(const json& value, const std::vector<std::string_view>& names,
                                      std::string_view what);
// The extension of the last component, exactly three bytes, ASCII case ignored.
bool path_has_extension(const std::filesystem::path& path, std::string_view extension);
// Made absolute against the working folder (not normalised); must be UTF-8.
Result<std::string> absolute_utf8_path(const std::filesystem::path& path);
// "HH:MM:SS", the hours with as many digits as they need.
std::string format_job_timeout(std::uint64_t seconds);
// Compact JSON, cut after 2000 characters with "...".
std::string json_excerpt(const json& value);
// A text for messages: whole up to 500 bytes, else its first at most 500
// bytes (on a character boundary) and "... (<n> bytes in all)".
std::string line_excerpt(std::string_view text);

}  // namespace tolvane::core::routing
