// Finding the Freerouting JAR and checking that it can run here: `java
// -version`, then one start of Freerouting's own MCP server, its tool list
// and the job tools' schemas. Every problem is a fact of the report, never a
// tool error, so a client learns in one call how far local routing gets.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/freerouting_tools.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

constexpr auto kJavaCheckLimit = std::chrono::seconds(10);
constexpr auto kProbeHandshakeLimit = std::chrono::seconds(30);
constexpr std::string_view kReleasesPage = "https://github.com/freerouting/freerouting/releases";

std::string shown(const fs::path& path) { return platform::display_path(path); }

}  // namespace

JarSearchOutcome find_freerouting_jar(const json& args) {
  std::optional<fs::path> given;
  if (auto it = args.find("jar_path"); it != args.end() && it->is_string())
    given = platform::utf8_path(it->get<std::string>());
  return routing::find_freerouting_jar(given);
}

JavaCheck run_java_version_check() {
  platform::ProcessSpec spec;
  // Looked up the way the Freerouting child's is: absolute PATH entries only.
  auto java = platform::find_program_on_path(platform::program_file_name("java"));
  if (!java) return platform::os_error_text(ENOENT);
  spec.program = *java;
  spec.args = {"-version"};
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kJavaCheckLimit);
  auto run = platform::run_process(spec);
  if (!run) {
    if (const auto* spawn = run.error().find<platform::SpawnFailure>()) return spawn->text;
    return run.error().describe();
  }
  if (run->timed_out) return std::string("Java command timed out after 10 seconds");
  return JavaRun{run->exit_code, std::move(run->stdout_text), std::move(run->stderr_text)};
}

std::string java_version_text(const JavaRun& run) {
  std::string out;
  for (const std::string* stream : {&run.stdout_bytes, &run.stderr_bytes}) {
    std::string decoded = text::utf8_lossy(*stream);
    auto first = decoded.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) continue;
    auto last = decoded.find_last_not_of(" \t\r\n\f\v");
    if (!out.empty()) out += '\n';
    out += decoded.substr(first, last - first + 1);
  }
  return out;
}

FreeroutingProbe probe_freerouting(const fs::path& jar) {
  FreeroutingProbe probe;
  auto keep = [&probe](const routing::StderrCapture& capture) {
    if (capture.tail.empty() && capture.dropped_bytes == 0) return;
    probe.stderr_tail = capture.tail;
    probe.stderr_dropped = capture.dropped_bytes;
  };
  auto started = routing::freerouting_mcp_initialize(routing::freerouting_command(jar), kProbeHandshakeLimit);
  if (!started) {
    keep(started.error().capture);
    probe.probe_error = started.error().error.describe();
    return probe;
  }
  routing::FreeroutingMcpClient client = std::move(*started);
  probe.native_mcp_available = true;
  probe.server_protocol_version = client.protocol_version();
  probe.server_version = client.server_version();

  Result<std::uint64_t> listing = [&]() -> Result<std::uint64_t> {
    auto tools = routing::freerouting_list_tools(client);
    if (!tools) return std::unexpected(std::move(tools.error()));
    TOLVANE_TRY(routing::check_freerouting_tools(*tools));
    TOLVANE_TRY(routing::require_freerouting_tools(*tools));
    return tools->size();
  }();
  keep(routing::stop_freerouting_process(std::move(client)));
  if (listing) {
    probe.tool_count = *listing;
    probe.bridge_available = true;
  } else {
    probe.probe_error = listing.error().describe();
  }
  return probe;
}

json freerouting_check_report(const fs::path& jar, const JavaCheck& java,
                              const std::optional<FreeroutingProbe>& probe) {
  json report = {{"engine_found", true}, {"jar_path", shown(jar)}, {"ready", false}, {"available", false},
                 {"native_mcp_available", false}, {"bridge_available", false}};
  if (const auto* failure = std::get_if<std::string>(&java)) {
    report["java_available"] = false;
    report["note"] = *failure;
    return report;
  }
  const auto& run = std::get<JavaRun>(java);
  report["java_output"] = java_version_text(run);
  if (run.exit_code != 0 || !probe) {
    report["java_available"] = false;
    report["note"] = "Freerouting was found, but Java did not start successfully";
    return report;
  }
  report["java_available"] = true;
  report["available"] = true;
  report["ready"] = probe->bridge_available;
  report["native_mcp_available"] = probe->native_mcp_available;
  report["bridge_available"] = probe->bridge_available;
  report["version_checked"] = probe->server_version.has_value();
  report["version_output"] = probe->server_version ? json(*probe->server_version) : json(nullptr);
  report["server_protocol_version"] =
      probe->server_protocol_version ? json(*probe->server_protocol_version) : json(nullptr);
  report["native_mcp_tool_count"] = probe->tool_count;
  report["bridge_error"] = probe->probe_error ? json(*probe->probe_error) : json(nullptr);
  json diagnostics = nullptr;
  if (!probe->bridge_available && probe->stderr_tail) {
    auto tail = routing::freerouting_stderr_tail({*probe->stderr_tail, probe->stderr_dropped});
    diagnostics = {{"text", tail.text}, {"earlier_bytes_left_out", tail.left_out}};
  }
  report["native_mcp_diagnostics"] = std::move(diagnostics);
  return report;
}

Result<CallToolResult> check_freerouting_body(const json& args, const ServerContext&) {
  json report;
  auto outcome = find_freerouting_jar(args);
  if (const auto* none = std::get_if<JarNotFound>(&outcome)) {
    json searched = json::array();
    for (const auto& location : none->locations)
      searched.push_back({{"kind", jar_search_kind_name(location.kind)},
                          {"location_path", shown(location.path)},
                          {"max_depth", location.max_depth},
                          {"exists", path_metadata_ok(location.path)}});
    report = {{"ready", false},
              {"available", false},
              {"engine_found", false},
              {"native_mcp_available", false},
              {"bridge_available", false},
              {"searched_locations", std::move(searched)},
              {"note", "No Freerouting JAR was found in any searched location. Install Freerouting (KiCad's Plugin "
                       "and Content Manager, or " +
                           std::string(kReleasesPage) + "), or pass jar_path."}};
  } else if (const auto* given = std::get_if<JarExplicitNotFile>(&outcome)) {
    report = {{"ready", false},
              {"available", false},
              {"engine_found", false},
              {"native_mcp_available", false},
              {"bridge_available", false},
              {"checked_path", shown(given->path)},
              {"note", "jar_path is not a file: " + shown(given->path)}};
  } else {
    const fs::path& jar = std::get<JarFound>(outcome).path;
    JavaCheck java = run_java_version_check();
    std::optional<FreeroutingProbe> probe;
    if (const auto* run = std::get_if<JavaRun>(&java); run && run->exit_code == 0) probe = probe_freerouting(jar);
    report = freerouting_check_report(jar, java, probe);
  }
  return json_text_result(report);
}

}  // namespace tolvane::core::integration
