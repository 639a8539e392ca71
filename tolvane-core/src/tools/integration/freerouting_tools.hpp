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

// `jar_path` when the arguments name one (taken as given), else the first JAR
// of the search locations. Reads the environment and the file system only.
JarSearchOutcome find_freerouting_jar(const json& args);

using routing::FreeroutingProbe;
using routing::java_version_text;
using routing::JavaCheck;
using routing::JavaRun;
using routing::probe_freerouting;
using routing::run_java_version_check;

json freerouting_check_report(const std::filesystem::path& jar, const JavaCheck& java,
                              const std::optional<FreeroutingProbe>& probe);

Result<CallToolResult> check_freerouting_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> route_specctra_dsn_body(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::integration
