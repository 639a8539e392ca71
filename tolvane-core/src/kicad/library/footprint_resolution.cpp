/*
 * Resolves footprint ids and library nicknames to files and folders, and finds the nickname of a
 * folder in the reverse direction. Both resolvers read the project's fp-lib-table ahead of the
 * global one, and turn to KiCad's own library folders when no table lists the nickname. Failures
 * name some known libraries and, where it applies, carry the note on why the chosen KiCad's stock
 * libraries are out of reach or in doubt.
 */
#include "tolvane_core/kicad/library/footprint_resolution.hpp"

#include <system_error>

#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr std::size_t kNicknameExamples = 12;

bool is_file(const fs::path& p) { return platform::is_regular_file(p); }

// Drops the error, since a path that cannot be resolved, for one because it does not exist, is an
// ordinary case for the comparison in find_entry_by_path.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  auto c = platform::file_system().canonical(p);
  if (!c) return std::nullopt;
  return *c;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Project entries come first, and table_folder takes the first match, so a project library hides a
// global one of the same nickname. Reversing the order would change which footprints a project
// gets.
std::vector<LibTableEntry> footprint_entries(const std::optional<fs::path>& project_folder) {
  std::vector<LibTableEntry> entries;
  if (project_folder) entries = read_lib_table(*project_folder / platform::utf8_path(kFootprintLibTable));
  for (auto& e : read_lib_table(global_lib_table(kFootprintLibTable).path))
    entries.push_back(std::move(e));
  return entries;
}

// Gives null for a missing key or a value that is not a string. The pointer reaches into the
// entry, so it must not outlive it.
const std::string* string_member(const LibTableEntry& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A failure that the chosen KiCad's footprint libraries may explain: what
// they lack, or that the share folder taken cannot be told to be its own.
std::unexpected<Error> footprint_failure(std::string message) {
  if (auto note = stock_libraries_note("footprints")) message += ". " + *note;
  return fail(std::move(message));
}

// The folder the first table entry of the nickname names: none when no entry
// has the nickname, a failure when that entry's uri does not resolve.
std::optional<Result<fs::path>> table_folder(const std::vector<LibTableEntry>& entries, std::string_view nickname) {
  for (const auto& entry : entries) {
    const auto* nick = string_member(entry, "nickname");
    if (!nick || *nick != nickname) continue;
    if (const auto* path = string_member(entry, "path")) return platform::utf8_path(*path);
    const auto* uri = string_member(entry, "uri");
    return footprint_failure("Library '" + std::string(nickname) + "' has an unresolvable URI '" +
                             (uri ? *uri : std::string()) + "'");
  }
  return std::nullopt;
}

}  // namespace

// "Resistor_SMD:R_0402" is an id. Text with a slash or backslash is a path, and so is
// "C:part.kicad_mod", where the colon follows a single letter as in a Windows drive. A nickname of
// one ASCII letter can therefore not be used in an id.
bool is_library_id(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return false;
  return !(colon == 1 && is_ascii_letter(text[0]));
}

// The limit counts nicknames taken, not entries read; entries without a nickname are passed over
// and use up none of it.
std::vector<std::string> known_nicknames(const std::vector<LibTableEntry>& entries, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (out.size() >= limit) break;
    if (const auto* nick = string_member(e, "nickname")) out.push_back(*nick);
  }
  return out;
}

// Text that is no library id must be an existing file. For an id, a table entry settles the
// matter: if its folder lacks the footprint the call fails, without a try at KiCad's own folders,
// so a part is not silently taken from a different library of the same name.
Result<fs::path> resolve_footprint_file(std::string_view footprint, const std::optional<fs::path>& project_folder) {
  if (!is_library_id(footprint)) {
    fs::path path = platform::utf8_path(std::string(footprint));
    if (is_file(path)) return path;
    return fail("Footprint file not found: " + std::string(footprint) +
                ". Pass either a path to a .kicad_mod file or a Library:Footprint id (e.g. 'Resistor_SMD:R_0402').");
  }
  // The first colon splits the id, so further colons stay in the footprint name.
  std::size_t colon = footprint.find(':');
  std::string lib(footprint.substr(0, colon));
  std::string name(footprint.substr(colon + 1));
  std::string file_name = name + ".kicad_mod";

  auto entries = footprint_entries(project_folder);
  if (auto listed = table_folder(entries, lib)) {
    // The outer optional says that the nickname is listed, the inner result whether its folder
    // could be resolved; hence the two levels of dereference.
    if (!*listed) return std::unexpected(std::move(*listed).error());
    fs::path candidate = **listed / platform::utf8_path(file_name);
    if (is_file(candidate)) return candidate;
    return footprint_failure("Footprint '" + name + "' not found in library '" + lib + "' (looked for " +
                             sexp::display_path(candidate) + ")");
  }

  auto roots = kicad_library_dir_vars("footprints");
  auto candidates = footprint_file_candidates(roots, lib, file_name);
  for (const auto& c : candidates)
    if (is_file(c)) return c;

  auto examples = known_nicknames(entries, kNicknameExamples);
  std::string message = "Library '" + lib + "' not found in the project or global fp-lib-table (" +
                        std::to_string(entries.size()) + " libraries known";
  if (!examples.empty()) message += ", e.g. " + text::joined(examples, ", ");
  message += ")";
  // Where the chosen KiCad's own libraries are out of reach, the note says
  // why in place of the folders looked in.
  if (!missing_stock_libraries("footprints")) {
    if (roots.empty())
      message += "; no KiCad library directories were found — set " + kicad_variable_for_message("FOOTPRINT_DIR") +
                 " for a non-standard install";
    else
      message += "; also looked for " + text::joined(schematic::paths_to_strings(candidates), ", ");
  }
  return footprint_failure(std::move(message));
}

// Returns a pointer into `entries`, which must outlive its use, or null when nothing matches.
const LibTableEntry* find_entry_by_path(const std::vector<LibTableEntry>& entries,
                                        const std::optional<fs::path>& canonical_folder, const fs::path& folder) {
  for (const auto& entry : entries) {
    const auto* written = string_member(entry, "path");
    if (!written) continue;
    fs::path path = platform::utf8_path(*written);
    // Canonical forms let a folder reached through a link match its entry. If either side cannot
    // be resolved, the paths are compared as written, so an entry for a missing folder can still
    // be found. canonical_path is set only when canonical_folder is, which makes the dereference
    // below valid.
    auto canonical_path = canonical_folder ? canonical_or_none(path) : std::nullopt;
    bool same = canonical_path ? sexp::path_components_equal(*canonical_path, *canonical_folder)
                               : sexp::path_components_equal(path, folder);
    if (same) return &entry;
  }
  return nullptr;
}

// Looks in the global table alone. An empty answer covers both a folder that is not listed and an
// entry without a nickname.
std::optional<std::string> global_footprint_library_nickname(const fs::path& folder) {
  auto canonical_folder = canonical_or_none(folder);
  auto entries = read_lib_table(global_lib_table(kFootprintLibTable).path);
  const auto* entry = find_entry_by_path(entries, canonical_folder, folder);
  if (!entry) return std::nullopt;
  if (const auto* nick = string_member(*entry, "nickname")) return *nick;
  return std::nullopt;
}

// Follows the same precedence as resolve_footprint_file but stops at the folder. A listed nickname
// whose folder is gone fails at once; an unlisted "Resistor_SMD" is looked for as
// Resistor_SMD.pretty under each library root, and the first that exists wins.
Result<fs::path> resolve_footprint_library(std::string_view nickname,
                                           const std::optional<fs::path>& project_folder) {
  auto entries = footprint_entries(project_folder);
  if (auto listed = table_folder(entries, nickname)) {
    if (!*listed) return std::unexpected(std::move(*listed).error());
    if (platform::is_directory(**listed)) return **listed;
    return fail("Library '" + std::string(nickname) + "' names a folder that is not there: " +
                sexp::display_path(**listed));
  }
  auto roots = kicad_library_dir_vars("footprints");
  for (const auto& root : roots) {
    fs::path folder = root / platform::utf8_path(std::string(nickname) + ".pretty");
    if (platform::is_directory(folder)) return folder;
  }
  auto examples = known_nicknames(entries, kNicknameExamples);
  std::string message = "Not a directory, nor the nickname of a footprint library in the fp-lib-table or KiCad's own: " +
                        std::string(nickname) + " (" + std::to_string(entries.size()) + " libraries known";
  if (!examples.empty()) message += ", e.g. " + text::joined(examples, ", ");
  message += ")";
  return footprint_failure(std::move(message));
}

}  // namespace tolvane::core
