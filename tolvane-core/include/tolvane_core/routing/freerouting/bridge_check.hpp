// Whether Freerouting can route here: `java -version`, then one start of
// Freerouting's own MCP server, its tool list and the job tools' schemas.
// `check_freerouting` reports each step; an export's capability flag asks the
// same question, so the two never disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::core::routing {

// The finished `java -version`, or why it did not finish.
struct JavaRun {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};
using JavaCheck = std::variant<JavaRun, std::string>;

// How far one start of Freerouting's MCP server got.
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

// `java -version` of the `java` on PATH's absolute folders, bounded to 10 s.
JavaCheck run_java_version_check();
// Both streams of that run, trimmed, stdout first.
std::string java_version_text(const JavaRun& run);
// Starts Freerouting's MCP server from the JAR once (30 s for its handshake),
// lists and checks its tools, and stops it.
FreeroutingProbe probe_freerouting(const std::filesystem::path& jar);

// What `check_freerouting` without a `jar_path` reports as `ready`: a JAR the
// search finds, a `java -version` that exits 0, and a probe of that JAR whose
// bridge is available. Java is started only the first time for a JAR (its
// path, size and time) and a `java` program; later calls reuse that verdict.
bool freerouting_bridge_ready();
// Records a check's verdict for that JAR and the `java` on PATH now, so the
// next `freerouting_bridge_ready` says what the check said.
void remember_freerouting_verdict(const std::filesystem::path& jar, bool ready);

}  // namespace tolvane::core::routing
