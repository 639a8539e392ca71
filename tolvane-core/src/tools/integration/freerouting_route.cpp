// Routing an existing DSN file with the local Freerouting into a new SES
// file. The JAR comes from the shared search; the run itself (checks, child,
// job, temporary SES, outputs that are created and never replaced) is the
// Freerouting driver's.
#include <limits>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/freerouting_route.hpp"
#include "tools/integration/freerouting_tools.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return platform::display_path(path); }

}  // namespace

// The whole chain is flattened into text, and the new error is built from that text alone.
Error routing_failure_error(const Error& error) {
  return Error("Freerouting MCP routing failed: " + error.describe());
}

Result<RouteDsnRequest> read_route_dsn(const json& args) {
  RouteDsnRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.dsn_path, text_arg(args, "dsn_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.ses_output_path, text_arg(args, "ses_output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.jar_path, optional_path_arg(args, "jar_path"));
  request.max_passes = optional_count_arg(args, "max_passes");
  request.job_timeout_seconds = optional_count_arg(args, "job_timeout_seconds");
  // Only an absent value becomes 900; a given 0 is kept as 0.
  request.overall_timeout_seconds = optional_count_arg(args, "overall_timeout_seconds").value_or(900);
  request.optimizer_enabled = optional_flag_arg(args, "optimizer_enabled");
  return request;
}

// Problems end in two ways: a missing JAR comes back as a finished tool result that reports an
// error, while too large a max_passes or a failed run comes back as the Error of the Result. The
// JAR is looked up first, so with both problems the client hears about the JAR.
Result<CallToolResult> route_specctra_dsn(const RouteDsnRequest& request, const routing::FreeroutingRunHooks& hooks) {
  const std::string& dsn_path = request.dsn_path;
  const std::string& ses_output_path = request.ses_output_path;

  auto jar = find_freerouting_jar(request.jar_path);
  if (const auto* given = std::get_if<JarExplicitNotFile>(&jar))
    return tool_error_result(ToolError::file_not_found(shown(given->path)), "jar_path is not a file: " + shown(given->path));
  if (const auto* none = std::get_if<JarNotFound>(&jar))
    return error_text_result("Freerouting JAR not found in " + std::to_string(none->locations.size()) +
                             " searched locations; install Freerouting or pass jar_path. check_freerouting lists "
                             "every location searched.");
  // Both other outcomes have returned above, so std::get cannot throw here.
  const fs::path jar_path = std::get<JarFound>(jar).path;

  routing::FreeroutingJobSettings settings;
  // When left out, max_passes and optimizer_enabled keep the defaults of FreeroutingJobSettings,
  // since nothing is assigned to them.
  if (const auto& passes = request.max_passes) {
    // Checked before the narrowing cast, which would wrap: 4294967295 is accepted, but 4294967296
    // would turn into 0 passes.
    if (*passes > std::numeric_limits<std::uint32_t>::max()) return fail("max_passes is too large");
    settings.max_passes = static_cast<std::uint32_t>(*passes);
  }
  settings.job_timeout_seconds = request.job_timeout_seconds;
  settings.overall_timeout = routing::Seconds(static_cast<double>(request.overall_timeout_seconds));
  if (request.optimizer_enabled) settings.optimizer_enabled = *request.optimizer_enabled;
  // Fixed here: a client can set both time-outs but not how often the job is polled.
  settings.poll_interval = routing::Seconds(3.0);

  auto routed = routing::route_with_freerouting(jar_path, platform::utf8_path(dsn_path),
                                                platform::utf8_path(ses_output_path), settings, hooks);
  if (!routed) return std::unexpected(routing_failure_error(routed.error()));

  // Reached only after a successful run, so success is a constant. The artifact paths repeat the
  // client's own strings, not resolved ones, and diagnostics_path is null when the driver reports
  // none.
  json result = {
      {"success", true},
      {"method", "local_freerouting_native_mcp"},
      {"engine", {{"name", "Freerouting"}, {"jar_path", shown(jar_path)}, {"execution", "local"}}},
      {"native_mcp", {{"used", true}, {"server_protocol_version", routed->server_protocol_version}}},
      {"bridge", {{"mode", "dsn_ses_file_round_trip"}, {"cloud_used", false}}},
      {"artifacts",
       {{"dsn_path", dsn_path},
        {"ses_output_path", ses_output_path},
        {"diagnostics_path", routed->diagnostics_path ? json(*routed->diagnostics_path) : json(nullptr)}}},
      {"session_id", routed->session_id},
      {"job_id", routed->job_id},
      {"final_state", routed->final_state},
      {"poll_count", routed->poll_count},
      {"elapsed_seconds", routed->elapsed_seconds},
      {"ses_bytes", routed->ses_bytes},
  };
  return json_text_result(result);
}

// The tool itself passes default-constructed hooks; a caller that needs others uses
// route_specctra_dsn.
ToolAnswer route_specctra_dsn_body(const RouteDsnRequest& request, const ServerContext&) {
  return route_specctra_dsn(request, {});
}

}  // namespace tolvane::core::integration
