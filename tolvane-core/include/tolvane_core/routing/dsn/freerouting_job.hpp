// One routing run with Freerouting: a DSN file in, a new SES file out beside
// the caller's path, through one Freerouting child and its MCP job tools.
// Freerouting writes into a hidden temporary file; only a complete, checked
// Specctra session takes the output's name, and nothing that already exists
// is ever replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::routing {

using Seconds = std::chrono::duration<double>;

struct FreeroutingJobSettings {
  std::optional<std::uint64_t> job_timeout_seconds;  // 1..86400, sent as jobTimeoutString
  std::optional<std::uint32_t> max_passes;           // 1..100
  Seconds poll_interval{3.0};                        // 2 s..5 s
  Seconds overall_timeout{900.0};                    // 10 s..86400 s
  std::optional<bool> optimizer_enabled;
};

struct FreeroutingJobOutcome {
  std::string session_id;
  std::string job_id;
  std::string final_state = "COMPLETED";
  std::string server_protocol_version;
  std::optional<std::string> diagnostics_path;
  double elapsed_seconds = 0;
  std::uint64_t ses_bytes = 0;
  std::uint32_t poll_count = 0;
};

// What a test changes about the clock of a run; a real run leaves it empty.
struct FreeroutingRunHooks {
  // Takes the place of sleeping between two status queries.
  std::function<void(Seconds)> pause;
  // Takes the place of `overall_timeout` as the bound of the job (the message
  // still names `overall_timeout`).
  std::optional<std::chrono::milliseconds> overall_bound;
};

inline constexpr std::uint64_t kMaxSesBytes = 536870912;

// The seven tools a job needs, in the order the missing-tools message names them.
const std::vector<std::string_view>& required_freerouting_tools();

Result<FreeroutingJobOutcome> route_with_freerouting(const std::filesystem::path& jar,
                                                     const std::filesystem::path& dsn,
                                                     const std::filesystem::path& ses,
                                                     const FreeroutingJobSettings& settings,
                                                     const FreeroutingRunHooks& hooks = {});

// The checks before anything is created, in order; the first failure is returned.
Status validate_route_specctra_dsn_args(const std::filesystem::path& jar, const std::filesystem::path& dsn,
                                        const std::filesystem::path& ses, const FreeroutingJobSettings& settings);

// `java -jar <jar>` with Freerouting's MCP server on its standard streams and
// its HTTP API and MCP HTTP endpoints off.
FreeroutingCommand freerouting_command(const std::filesystem::path& jar);

// "." + the output's name + ".tolvane-<uuid>.tmp.ses", beside the output.
Result<std::filesystem::path> temporary_ses_path(const std::filesystem::path& ses);
// The output path with "freerouting.log" as its extension.
std::filesystem::path freerouting_diagnostics_path(const std::filesystem::path& ses);

// The job proper on an initialized client; `diagnostics_path` stays absent
// and `ses_bytes` 0.
Result<FreeroutingJobOutcome> run_freerouting_job(std::chrono::steady_clock::time_point start,
                                                  FreeroutingMcpClient& client,
                                                  const std::filesystem::path& dsn,
                                                  const std::filesystem::path& temporary_ses,
                                                  const FreeroutingJobSettings& settings,
                                                  const FreeroutingRunHooks& hooks = {});

// The body of "update_job_settings".
json freerouting_settings_body(const FreeroutingJobSettings& settings);

Status check_freerouting_tools(const FreeroutingTools& tools);
std::vector<std::string> missing_freerouting_tools(const FreeroutingTools& tools);
// "Freerouting MCP is missing required tool(s): ..." when any is missing.
Status require_freerouting_tools(const FreeroutingTools& tools);

struct StderrTail {
  std::string text;
  std::uint64_t left_out = 0;
  std::size_t bytes = 0;  // the tail's length before decoding
};
StderrTail freerouting_stderr_tail(const StderrCapture& capture);
Error freerouting_stderr_summary(const StderrCapture& capture, Error error);
std::string freerouting_stderr_text(const StderrCapture& capture);

}  // namespace tolvane::core::routing
