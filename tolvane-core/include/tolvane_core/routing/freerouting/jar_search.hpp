// Finding the Freerouting JAR: where it is looked for when a call names none,
// in search order, and the search itself. The tables also give the tools'
// `jar_path` description, so the two cannot drift apart. The server's working
// folder is not among them: it is usually a user's project, where any file
// could have been planted, and a JAR found there would be run unasked.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::core::routing {

enum class JarSearchLocationKind {
  kicad_3rd_party_variable,
  kicad_plugin_folder,
  system_directory,
  path_directory,
};

inline constexpr std::array<JarSearchLocationKind, 4> kJarSearchOrder = {
    JarSearchLocationKind::kicad_3rd_party_variable, JarSearchLocationKind::kicad_plugin_folder,
    JarSearchLocationKind::system_directory, JarSearchLocationKind::path_directory};

inline constexpr std::array<std::string_view, 3> kKicadContentVariables = {"KICAD10_3RD_PARTY", "KICAD9_3RD_PARTY",
                                                                           "KICAD8_3RD_PARTY"};
inline constexpr std::array<std::string_view, 3> kKicadVersions = {"10.0", "9.0", "8.0"};

struct PluginFolderPattern {
  std::string_view variable;
  std::string_view relative_path;  // holds the placeholder "<version>"
  bool windows_only = false;
};
inline constexpr std::array<PluginFolderPattern, 3> kPluginFolderPatterns = {{
    {"HOME", "Documents/KiCad/<version>/3rdparty/plugins", false},
    {"HOME", ".local/share/kicad/<version>/3rdparty/plugins", false},
    {"USERPROFILE", "Documents/KiCad/<version>/3rdparty/plugins", true},
}};
inline constexpr std::string_view kVersionPlaceholder = "<version>";

inline constexpr std::array<std::string_view, 2> kSystemJarDirectories = {"/usr/local/lib/freerouting",
                                                                          "/opt/freerouting"};
inline constexpr std::string_view kFreeroutingJarName = "freerouting.jar";
inline constexpr std::string_view kPathVariable = "PATH";

struct JarSearchLocation {
  std::filesystem::path path;
  unsigned max_depth = 0;
  JarSearchLocationKind kind = JarSearchLocationKind::system_directory;
};

struct JarFound {
  std::filesystem::path path;
};
struct JarExplicitNotFile {
  std::filesystem::path path;
};
struct JarNotFound {
  std::vector<JarSearchLocation> locations;
};
using JarSearchOutcome = std::variant<JarFound, JarExplicitNotFile, JarNotFound>;

// The text of a kind in reports ("kicad_plugin_folder").
std::string_view jar_search_kind_name(JarSearchLocationKind kind);
unsigned jar_search_max_depth(JarSearchLocationKind kind);

// `explicit_jar` when given (taken as given: a regular file or not), else the
// first JAR of the search locations. Reads the environment and the file
// system only.
JarSearchOutcome find_freerouting_jar(const std::optional<std::filesystem::path>& explicit_jar);
// The locations the search walks, in order, duplicates dropped.
std::vector<JarSearchLocation> jar_search_locations();
std::optional<std::filesystem::path> search_jar_location(const std::filesystem::path& path, unsigned max_depth);
bool is_freerouting_jar_file(const std::filesystem::path& path);
void push_jar_search_location(std::vector<JarSearchLocation>& locations, const std::filesystem::path& working_directory,
                              JarSearchLocationKind kind, const std::filesystem::path& path);

}  // namespace tolvane::core::routing
