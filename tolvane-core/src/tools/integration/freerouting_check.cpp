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

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

std::string shown(const fs::path& path) { return platform::display_path(path); }

bool is_directory_at(const fs::path& path) {
  auto info = platform::file_system().path_info(path);
  return info && info->is_directory();
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    auto end = list.find(kPathListSeparator, start);
    entries.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

fs::path plugin_folder(const std::string& base, std::string_view pattern, std::string_view version) {
  std::string relative(pattern);
  if (auto at = relative.find(kVersionPlaceholder); at != std::string::npos)
    relative.replace(at, kVersionPlaceholder.size(), version);
  fs::path out = platform::utf8_path(base);
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) out /= platform::utf8_path(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Equal component by component; a trailing separator and "." components
// name no component of their own.
bool same_components(const fs::path& a, const fs::path& b) {
  auto meaningful = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& c : p)
      if (!c.empty() && c != ".") parts.push_back(c);
    return parts;
  };
  return meaningful(a) == meaningful(b);
}

}  // namespace

std::string_view jar_search_kind_name(JarSearchLocationKind kind) {
  switch (kind) {
    case JarSearchLocationKind::kicad_3rd_party_variable: return "kicad_3rd_party_variable";
    case JarSearchLocationKind::kicad_plugin_folder: return "kicad_plugin_folder";
    case JarSearchLocationKind::system_directory: return "system_directory";
    case JarSearchLocationKind::path_directory: return "path_directory";
  }
  return {};
}

unsigned jar_search_max_depth(JarSearchLocationKind kind) {
  switch (kind) {
    case JarSearchLocationKind::kicad_3rd_party_variable: return 5;
    case JarSearchLocationKind::kicad_plugin_folder: return 5;
    case JarSearchLocationKind::system_directory: return 3;
    case JarSearchLocationKind::path_directory: return 1;
  }
  return 0;
}

bool is_freerouting_jar_file(const fs::path& path) {
  auto info = platform::file_system().path_info(path);
  if (!info || !info->is_regular()) return false;
  if (!freerouting::path_has_extension(path, "jar")) return false;
  std::string name = platform::path_bytes(path.filename());
  if (!text::is_valid_utf8(name)) return false;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.find("freerouting") != std::string::npos;
}

std::optional<fs::path> search_jar_location(const fs::path& path, unsigned max_depth) {
  if (is_freerouting_jar_file(path)) return path;
  if (max_depth == 0 || !is_directory_at(path)) return std::nullopt;
  auto names = platform::file_system().list_directory(path);
  if (!names) return std::nullopt;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names)
    if (is_freerouting_jar_file(path / platform::utf8_path(name))) return path / platform::utf8_path(name);
  // A link is never descended into: it could lead out of the location, or
  // round in a circle.
  for (const auto& name : *names) {
    auto own = platform::file_system().link_info(path / platform::utf8_path(name));
    if (!own || !own->is_directory()) continue;
    if (auto found = search_jar_location(path / platform::utf8_path(name), max_depth - 1)) return found;
  }
  return std::nullopt;
}

void push_jar_search_location(std::vector<JarSearchLocation>& locations, const fs::path& working_directory,
                              JarSearchLocationKind kind, const fs::path& path) {
  fs::path absolute = path.is_absolute() || working_directory.empty() ? path : working_directory / path;
  for (const auto& known : locations)
    if (same_components(known.path, absolute)) return;
  locations.push_back({std::move(absolute), jar_search_max_depth(kind), kind});
}

std::vector<JarSearchLocation> jar_search_locations() {
  std::error_code ec;
  fs::path working_directory = fs::current_path(ec);
  if (ec) working_directory.clear();

  std::vector<JarSearchLocation> locations;
  for (auto variable : kKicadContentVariables)
    if (auto value = platform::env(std::string(variable).c_str()))
      push_jar_search_location(locations, working_directory, JarSearchLocationKind::kicad_3rd_party_variable,
                               platform::utf8_path(*value));
  for (std::string_view variable : {std::string_view("HOME"), std::string_view("USERPROFILE")}) {
    auto value = platform::env(std::string(variable).c_str());
    if (!value) continue;
    for (auto version : kKicadVersions)
      for (const auto& pattern : kPluginFolderPatterns)
        if (pattern.variable == variable)
          push_jar_search_location(locations, working_directory, JarSearchLocationKind::kicad_plugin_folder,
                                   plugin_folder(*value, pattern.relative_path, version));
  }
  for (auto folder : kSystemJarDirectories)
    push_jar_search_location(locations, working_directory, JarSearchLocationKind::system_directory,
                             platform::utf8_path(std::string(folder)));
  // A relative entry (an empty one included) names the working folder or a
  // folder below it, usually a user's project where any file could be
  // planted; only absolute entries are searched.
  if (auto list = platform::env(std::string(kPathVariable).c_str()))
    for (const auto& entry : split_path_list(*list))
      if (fs::path folder = platform::utf8_path(entry); folder.is_absolute())
        push_jar_search_location(locations, working_directory, JarSearchLocationKind::path_directory, folder);
  return locations;
}

JarSearchOutcome find_freerouting_jar(const json& args) {
  if (auto it = args.find("jar_path"); it != args.end() && it->is_string()) {
    fs::path given = platform::utf8_path(it->get<std::string>());
    auto info = platform::file_system().path_info(given);
    if (info && info->is_regular()) return JarFound{given};
    return JarExplicitNotFile{given};
  }
  auto locations = jar_search_locations();
  for (const auto& location : locations)
    if (auto found = search_jar_location(location.path, location.max_depth)) return JarFound{*found};
  return JarNotFound{std::move(locations)};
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
  auto keep = [&probe](const freerouting::StderrCapture& capture) {
    if (capture.tail.empty() && capture.dropped_bytes == 0) return;
    probe.stderr_tail = capture.tail;
    probe.stderr_dropped = capture.dropped_bytes;
  };
  auto started = freerouting::freerouting_mcp_initialize(specctra::freerouting_command(jar), kProbeHandshakeLimit);
  if (!started) {
    keep(started.error().capture);
    probe.probe_error = started.error().error.describe();
    return probe;
  }
  freerouting::FreeroutingMcpClient client = std::move(*started);
  probe.native_mcp_available = true;
  probe.server_protocol_version = client.protocol_version();
  probe.server_version = client.server_version();

  Result<std::uint64_t> listing = [&]() -> Result<std::uint64_t> {
    auto tools = freerouting::freerouting_list_tools(client);
    if (!tools) return std::unexpected(std::move(tools.error()));
    TOLVANE_TRY(specctra::check_freerouting_tools(*tools));
    TOLVANE_TRY(specctra::require_freerouting_tools(*tools));
    return tools->size();
  }();
  keep(freerouting::stop_freerouting_process(std::move(client)));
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
    auto tail = specctra::freerouting_stderr_tail({*probe->stderr_tail, probe->stderr_dropped});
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
