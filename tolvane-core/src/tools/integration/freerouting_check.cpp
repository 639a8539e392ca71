// The report of the check that Freerouting can run here (the steps are
// routing/freerouting's bridge check). Every problem is a fact of the report,
// never a tool error, so a client learns in one call how far local routing
// gets.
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

constexpr std::string_view kReleasesPage = "https://github.com/freerouting/freerouting/releases";

std::string shown(const fs::path& path) { return platform::display_path(path); }

}  // namespace

Result<CheckFreeroutingRequest> read_check_freerouting(const json& args) {
  CheckFreeroutingRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.jar_path, optional_path_arg(args, "jar_path"));
  return request;
}

// Starts from a report where only engine_found is true and raises flags as the stages pass, so an
// early return leaves the later ones false. Java must start before available turns true, and the
// probe must find the bridge before ready does, so a client can see available true with ready
// false. An empty probe is read as a Java failure, whatever the exit code.
json freerouting_check_report(const fs::path& jar, const JavaCheck& java,
                              const std::optional<FreeroutingProbe>& probe) {
  json report = {{"engine_found", true}, {"jar_path", shown(jar)}, {"ready", false}, {"available", false},
                 {"native_mcp_available", false}, {"bridge_available", false}};
  // The variant holds either the reason Java could not be run, as text, or a JavaRun; this early
  // return is what lets std::get below succeed.
  if (const auto* failure = std::get_if<std::string>(&java)) {
    report["java_available"] = false;
    report["note"] = *failure;
    return report;
  }
  const auto& run = std::get<JavaRun>(java);
  report["java_output"] = java_version_text(run);
  // java_output is already in the report, so a client sees what Java printed even when this branch
  // returns.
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
  // Wrapping both branches in json gives the conditional one type and keeps the key in the report,
  // as null, when the probe learned no version.
  report["version_output"] = probe->server_version ? json(*probe->server_version) : json(nullptr);
  report["server_protocol_version"] =
      probe->server_protocol_version ? json(*probe->server_protocol_version) : json(nullptr);
  report["native_mcp_tool_count"] = probe->tool_count;
  report["bridge_error"] = probe->probe_error ? json(*probe->probe_error) : json(nullptr);
  // Stays null when the bridge works or no stderr was captured, so stderr text appears only beside
  // a failed bridge.
  json diagnostics = nullptr;
  if (!probe->bridge_available && probe->stderr_tail) {
    auto tail = routing::freerouting_stderr_tail({*probe->stderr_tail, probe->stderr_dropped});
    diagnostics = {{"text", tail.text}, {"earlier_bytes_left_out", tail.left_out}};
  }
  report["native_mcp_diagnostics"] = std::move(diagnostics);
  return report;
}

// The three outcomes of the JAR search lead to three report shapes. The two without a JAR set the
// same five flags to false and start no Java; only a found JAR goes on to the version check and
// perhaps the probe.
ToolAnswer check_freerouting_body(const CheckFreeroutingRequest& request, const ServerContext&) {
  json report;
  auto outcome = find_freerouting_jar(request.jar_path);
  if (const auto* none = std::get_if<JarNotFound>(&outcome)) {
    json searched = json::array();
    // exists is looked up now, after the search, and tells a missing location from one that is
    // there but held no JAR.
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
    // Freerouting is probed only after Java has exited with 0; otherwise probe stays empty, which
    // freerouting_check_report takes as Java not working.
    if (const auto* run = std::get_if<JavaRun>(&java); run && run->exit_code == 0) probe = probe_freerouting(jar);
    // Each return path of the report function leaves ready as a bool, which get<bool> below needs;
    // it would throw on null.
    report = freerouting_check_report(jar, java, probe);
    // An export's capability flag then says what this check said.
    routing::remember_freerouting_verdict(jar, report["ready"].get<bool>());
  }
  return json_text_result(report);
}

}  // namespace tolvane::core::integration
