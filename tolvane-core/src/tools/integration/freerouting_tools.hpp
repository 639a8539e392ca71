// The two Freerouting tools of the integration toolset: the availability
// check and the routing of a DSN file (the JAR search is routing/freerouting's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "jar_search.hpp"
#include "tolvane_core/routing/freerouting/bridge_check.hpp"

namespace tolvane::core::routing {
struct StderrCapture;
}

namespace tolvane::core::integration {

using routing::is_freerouting_jar_file;
using routing::JarExplicitNotFile;
using routing::JarFound;
using routing::JarNotFound;
using routing::JarSearchLocation;
using routing::jar_search_kind_name;
using routing::jar_search_locations;
using routing::jar_search_max_depth;
using routing::JarSearchOutcome;
using routing::push_jar_search_location;
using routing::search_jar_location;

using routing::find_freerouting_jar;

using routing::FreeroutingProbe;
using routing::java_version_text;
using routing::JavaCheck;
using routing::JavaRun;
using routing::probe_freerouting;
using routing::run_java_version_check;

json freerouting_check_report(const std::filesystem::path& jar, const JavaCheck& java,
                              const std::optional<FreeroutingProbe>& probe);

struct CheckFreeroutingRequest {
  std::optional<std::filesystem::path> jar_path;
};
Result<CheckFreeroutingRequest> read_check_freerouting(const json& args);
ToolAnswer check_freerouting_body(const CheckFreeroutingRequest& request, const ServerContext& ctx);

// The numbers are taken only as non-negative integers; any other is none,
// and the overall time-out then 900 s. max_passes past 32 bits is refused
// once the JAR is found.
struct RouteDsnRequest {
  std::string dsn_path;
  std::string ses_output_path;
  std::optional<std::filesystem::path> jar_path;
  std::optional<std::uint64_t> max_passes;
  std::optional<std::uint64_t> job_timeout_seconds;
  std::uint64_t overall_timeout_seconds = 900;
  std::optional<bool> optimizer_enabled;
};
Result<RouteDsnRequest> read_route_dsn(const json& args);
ToolAnswer route_specctra_dsn_body(const RouteDsnRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::integration
