/*
 * Decides whether a Freerouting JAR works as an MCP bridge and keeps the verdict for the life of
 * the process. freerouting_bridge_ready finds the JAR and looks for a stored verdict; failing
 * that, it runs `java -version` and then probe_freerouting, which starts the JAR, shakes hands,
 * checks its tools and stops it. The verdict map is shared with remember_freerouting_verdict,
 * which stores a result obtained elsewhere, and both take verdicts_mu around each access.
 */
#include "tolvane_core/routing/freerouting/bridge_check.hpp"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_core/routing/freerouting/jar_search.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::routing {
namespace fs = std::filesystem;

namespace {

constexpr auto kJavaCheckLimit = std::chrono::seconds(10);
constexpr auto kProbeHandshakeLimit = std::chrono::seconds(30);

// A verdict holds for one JAR as it is on disk and one `java`: a replaced
// JAR or another Java on PATH is checked again.
using VerdictKey = std::tuple<std::string, std::uint64_t, std::int64_t, std::string>;

// Without file information there is no key, and callers then neither read nor store a verdict. A
// missing `java` becomes an empty string, so a Java that appears on PATH later gives a different
// key and a new check.
std::optional<VerdictKey> verdict_key(const fs::path& jar) {
  auto info = platform::file_system().path_info(jar);
  if (!info) return std::nullopt;
  auto java = platform::find_program_on_path(platform::program_file_name("java"));
  return VerdictKey{platform::path_bytes(jar), info->size, info->modified_unix_nanoseconds,
                    java ? platform::path_bytes(*java) : std::string()};
}

std::mutex verdicts_mu;
std::map<VerdictKey, bool>& verdicts() {
  static std::map<VerdictKey, bool> known;
  return known;
}

}  // namespace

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
  // The text spells out the limit, so it has to change together with kJavaCheckLimit.
  if (run->timed_out) return std::string("Java command timed out after 10 seconds");
  return JavaRun{run->exit_code, std::move(run->stdout_text), std::move(run->stderr_text)};
}

// Both streams are read because `java -version` commonly prints to standard error. Each is
// trimmed, a blank one is skipped, and standard output comes first when both hold text.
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
  // Set once the handshake is through, and left set if the tool checks fail; bridge_available
  // needs those as well.
  probe.native_mcp_available = true;
  probe.server_protocol_version = client.protocol_version();
  probe.server_version = client.server_version();

  // The macros return early on failure. Inside the lambda that ends only the listing, so the
  // client is still stopped below and its standard error kept.
  Result<std::uint64_t> listing = [&]() -> Result<std::uint64_t> {
    TOLVANE_ASSIGN_OR_RETURN(auto tools, routing::freerouting_list_tools(client));
    TOLVANE_TRY(routing::check_freerouting_tools(tools));
    TOLVANE_TRY(routing::require_freerouting_tools(tools));
    return tools.size();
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

bool freerouting_bridge_ready() {
  auto outcome = find_freerouting_jar(std::nullopt);
  const auto* found = std::get_if<JarFound>(&outcome);
  if (!found) return false;
  const auto key = verdict_key(found->path);
  if (key) {
    std::lock_guard lock(verdicts_mu);
    if (auto it = verdicts().find(*key); it != verdicts().end()) return it->second;
  }
  // Checked outside the lock: the probe may take half a minute, and two
  // first calls at once reach the same verdict.
  bool ready = false;
  JavaCheck java = run_java_version_check();
  // A false verdict is stored below too, so a failed check is not repeated until the key changes
  // or remember_freerouting_verdict overwrites it.
  if (const auto* run = std::get_if<JavaRun>(&java); run && run->exit_code == 0)
    ready = probe_freerouting(found->path).bridge_available;
  if (key) {
    std::lock_guard lock(verdicts_mu);
    verdicts()[*key] = ready;
  }
  return ready;
}

void remember_freerouting_verdict(const fs::path& jar, bool ready) {
  const auto key = verdict_key(jar);
  if (!key) return;
  std::lock_guard lock(verdicts_mu);
  verdicts()[*key] = ready;
}

}  // namespace tolvane::core::routing
