// The runtime and installation report of get_installation_info: which build
// runs, from which executable, how it was installed as far as can be proven,
// whether the file now at that path is newer, which kicad-cli the server
// would use, the IPC endpoint, the configuration origin and the guidance state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

struct ServerContext;

// The reverse-domain identifier under which the program's KiCad plug-in
// package is published; a sibling plugin.json must carry exactly this.
inline constexpr const char* kPluginIdentifier = "io.github.tolvane.tolvane";

struct VersionProbe {
  std::string status;  // ok, launch_failed, timed_out, nonzero_exit, unrecognized_output
  std::optional<std::string> version;
};

using VersionParser = std::optional<std::string> (*)(std::string_view line);

// Runs `program --version` (null standard input, 5-second time-out) and
// applies the parser to the first non-empty output line, stdout before stderr.
VersionProbe probe_version(const std::filesystem::path& program, VersionParser parser);

// "tolvane <version>" with a version free of white space.
std::optional<std::string> parse_version_output(std::string_view line);
// Drops control characters and keeps the first 200 remaining characters.
std::optional<std::string> sanitize_short_text(std::string_view line);

struct InstallSource {
  std::string source;  // kicad_pcm or unknown
  std::string evidence;
  std::optional<std::filesystem::path> manifest_path;
};
InstallSource infer_install_source(const std::filesystem::path& executable);

struct StrictVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const StrictVersion&) const = default;
};
std::optional<StrictVersion> parse_strict_version(std::string_view text);

enum class VersionOrder { Greater, Equal, Less, Unknown };
VersionOrder compare_versions(std::string_view a, std::string_view b);

// `replaced`: the serving executable's file was replaced on disk after this
// process started (executable_replaced_on_disk).
std::vector<std::string> build_restart_guidance(const std::string& install_source,
                                                std::optional<bool> newer_than_running, bool replaced = false);

// Endpoint text for display: query and fragment cut, user information hidden.
std::string redact_endpoint_text(std::string_view endpoint);

struct StockLibraries {
  std::filesystem::path folder;
  bool from_setting = false;  // kicad_share_dir named it
};

// What the report asks of its surroundings; the defaults ask the operating
// system and the configured kicad_cli text. Tests and the program's wiring
// replace single members.
struct ReportSeams {
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::function<bool()> executable_replaced;
  std::function<std::optional<std::filesystem::path>(const std::string& configured)> locate_kicad_cli;
  std::function<std::string(std::string_view)> redact_endpoint;
  // The stock libraries in use: the chosen KiCad's share folder, and whether
  // the kicad_share_dir setting named it; none when none was found.
  std::function<std::optional<StockLibraries>()> stock_libraries;
  // What the library tools say of them (`stock_libraries_note`): why they
  // are out of reach, or that the share folder cannot tell its release.
  std::function<std::optional<std::string>()> stock_libraries_note;
};
ReportSeams default_report_seams();
// The seams get_installation_info uses in place of the defaults, for tests
// that must not probe the machine.
void set_report_seams_for_testing(ReportSeams seams);

json installation_report(const ServerContext& context, const ReportSeams& seams);

}  // namespace tolvane::core
