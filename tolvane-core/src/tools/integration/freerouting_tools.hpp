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

// The finished `java -version`, or why it did not finish.
struct JavaRun {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
using JavaCheck = std::variant<JavaRun, std::string>;

struct FreeroutingProbe {
  std::optional<std::string> server_protocol_version;
  std::optional<std::string> server_version;
  std::optional<std::string> stderr_tail;  // raw kept bytes, present when not empty
  std::uint64_t stderr_dropped = 0;
  std::optional<std::string> probe_error;
  std::uint64_t tool_count = 0;
  bool native_mcp_available = false;
  bool bridge_available = false;
};

JavaCheck run_java_version_check();
std::string java_version_text(const JavaRun& run);
FreeroutingProbe probe_freerouting(const std::filesystem::path& jar);
json freerouting_check_report(const std::filesystem::path& jar, const JavaCheck& java,
                              const std::optional<FreeroutingProbe>& probe);

Result<CallToolResult> check_freerouting_body(const json& args, const ServerContext& ctx);
Result<CallToolResult> route_specctra_dsn_body(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::integration
