// Where the Freerouting JAR is looked for when a call names none, in search
// order. The same tables generate the `jar_path` description and drive the
// search, so the two cannot drift apart. The server's working folder is not
// among them: it is usually a user's project, where any file could have been
// planted, and a JAR found there would be run unasked.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tolvane::core::integration {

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

// The phrase of one kind in the `jar_path` description.
std::string describe_jar_search_location(JarSearchLocationKind kind);
// The description of the `jar_path` argument of both Freerouting tools.
std::string freerouting_jar_path_description();

}  // namespace tolvane::core::integration
