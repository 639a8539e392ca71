/*
 * Finds a Freerouting jar on disk and reports either the hit or where it looked. A path given by
 * the caller is only tested for being a regular file. Without one, an ordered list of locations is
 * built from environment variables, folder patterns, system folders and PATH, and each is searched
 * to a depth set by its kind until the first hit. List order, and sorted names within a folder,
 * therefore decide which of several jars wins. If none matches, the same list goes back in the
 * outcome.
 */
#include "tolvane_core/routing/freerouting/jar_search.hpp"

#include <algorithm>
#include <system_error>

#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::routing {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

bool is_directory_at(const fs::path& path) {
  auto info = platform::file_system().path_info(path);
  return info && info->is_directory();
}

// Empty entries are kept: on a platform splitting at ':', "a::b" gives "a", "" and "b", and an
// empty list gives one empty entry. The caller drops them because an empty path is not absolute.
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

// Replaces the first version placeholder in the pattern, then appends the pattern to the base one
// piece at a time. Splitting at '/' lets the path type put in its own separator.
fs::path plugin_folder(const std::string& base, std::string_view pattern, std::string_view version) {
  std::string relative(pattern);
  if (auto at = relative.find(kVersionPlaceholder); at != std::string::npos)
    relative.replace(at, kVersionPlaceholder.size(), version);
  fs::path out = platform::utf8_path(base);
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    // Empty pieces are skipped, so a leading, doubled or trailing slash in the pattern adds
    // nothing to the path.
    if (slash > start) out /= platform::utf8_path(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Equal component by component; a trailing separator and "." components
// name no component of their own.
bool same_components(const fs::path& a, const fs::path& b) {
  // Iterating a path with a trailing separator yields an empty last component, so "/a/./b/" and
  // "/a/b" both reduce to the same parts. ".." and links are not resolved.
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

// The depth is the number of folder levels that get listed: 1 means only files lying directly in
// the folder, 3 also reaches files two subfolders down.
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
  if (!path_has_extension(path, "jar")) return false;
  const std::string name = platform::path_bytes(path.filename());
  if (!text::is_valid_utf8(name)) return false;
  // The word may stand anywhere in the name and in any ASCII case, so "my-FreeRouting-x.jar"
  // passes.
  return text::ascii_lower(name).find("freerouting") != std::string::npos;
}

// Depth-first search that also accepts a location which is itself the jar. All files of a folder
// are tested before its subfolders, so a jar here beats one further down.
std::optional<fs::path> search_jar_location(const fs::path& path, unsigned max_depth) {
  if (is_freerouting_jar_file(path)) return path;
  if (max_depth == 0 || !is_directory_at(path)) return std::nullopt;
  auto names = platform::file_system().list_directory(path);
  // A folder that cannot be listed counts as holding no jar, so the search goes on with the next
  // one.
  if (!names) return std::nullopt;
  // Sorting makes the result independent of the order in which the folder was listed.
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

// Makes a relative path absolute against the working folder, if that is known, and drops a folder
// already listed. The first entry keeps its kind and depth: a folder pushed as a plugin folder
// with depth 5 stays so when it turns up again on PATH.
void push_jar_search_location(std::vector<JarSearchLocation>& locations, const fs::path& working_directory,
                              JarSearchLocationKind kind, const fs::path& path) {
  fs::path absolute = path.is_absolute() || working_directory.empty() ? path : working_directory / path;
  for (const auto& known : locations)
    if (same_components(known.path, absolute)) return;
  locations.push_back({std::move(absolute), jar_search_max_depth(kind), kind});
}

std::vector<JarSearchLocation> jar_search_locations() {
  fs::path working_directory = platform::file_system().current_directory().value_or(fs::path());

  std::vector<JarSearchLocation> locations;
  for (auto variable : kKicadContentVariables)
    if (auto value = platform::env(std::string(variable).c_str()))
      push_jar_search_location(locations, working_directory, JarSearchLocationKind::kicad_3rd_party_variable,
                               platform::utf8_path(*value));
  for (std::string_view variable : {std::string_view("HOME"), std::string_view("USERPROFILE")}) {
    auto value = platform::env(std::string(variable).c_str());
    if (!value) continue;
    // The version loop is the outer one, so all patterns of one version are listed before those of
    // the next.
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

// An explicit path is binding: if it is not a regular file the outcome says so and no search
// follows. Its name and extension are not tested.
JarSearchOutcome find_freerouting_jar(const std::optional<fs::path>& explicit_jar) {
  if (explicit_jar) {
    auto info = platform::file_system().path_info(*explicit_jar);
    if (info && info->is_regular()) return JarFound{*explicit_jar};
    return JarExplicitNotFile{*explicit_jar};
  }
  auto locations = jar_search_locations();
  for (const auto& location : locations)
    if (auto found = search_jar_location(location.path, location.max_depth)) return JarFound{*found};
  return JarNotFound{std::move(locations)};
}

}  // namespace tolvane::core::routing
