/*
 * Finds KiCad installations, their programs, stock library folders, settings folders and global
 * library tables, and words the explanation given when stock libraries are missing. Installation
 * roots come from the registry and from base folders, are gathered once per process and feed the
 * program lookups. Library folders come from the environment and from the stock roots of the
 * chosen KiCad instead. Settings lookups work on a search value that holds the base folder, the
 * release found and the template folders. Tests can replace the roots and that search through
 * mutex-guarded globals, which are consulted before the real lookup.
 */
#include "tolvane_core/kicad/kicad_install.hpp"

#include <array>

#include <mutex>
#include <system_error>
#include <unordered_set>

#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/registry.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr std::string_view kLogTarget = "tolvane_core::kicad_install";

bool is_dir(const fs::path& p) { return platform::is_directory(p); }

bool is_file(const fs::path& p) { return platform::is_regular_file(p); }

// Paths are compared as written, without asking the disk, so two spellings of one folder count as
// two folders.
bool contains_equal(const std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& q : list)
    if (q == p) return true;
  return false;
}

// One component: a plain file name, no root and no folder part.
bool is_bare_name(const fs::path& p) {
  // On Windows "C:kicad" is not absolute but has a root name, so it is turned away here.
  if (p.has_root_path()) return false;
  auto it = p.begin();
  if (it == p.end()) return false;
  return std::next(it) == p.end() && *it != "." && *it != "..";
}

std::optional<fs::path> first_existing_file(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

// Builds one candidate for each root, in the order of the roots and without looking at the disk.
// As first_existing_file takes the first hit, the order of the roots decides which installation
// wins.
std::vector<fs::path> bin_programs(const KicadInstallRoots& roots, const std::string& name) {
  std::vector<fs::path> out;
  out.reserve(roots.size());
  for (const auto& r : roots) out.push_back(r / "bin" / platform::utf8_path(name));
  return out;
}

}  // namespace

// Linux keeps no registry of installed programs: the same reader finds
// nothing there.
const InstallRegistry& system_install_registry() {
  static const RegistryInstallFolders registry;
  return registry;
}

// Collects folders in two passes, first from the uninstall entries, then from KiCad's own keys. In
// both passes the version is the outermost loop, so a version earlier in kKicadVersions comes
// first whichever hive or view it was found in; within a version the current user goes before the
// machine and the 64-bit view before the 32-bit one. This order carries through to the program
// lookups.
std::vector<fs::path> RegistryInstallFolders::install_folders() const {
  using platform::RegistryHive;
  using platform::RegistryView;
  constexpr RegistryHive kHives[] = {RegistryHive::current_user, RegistryHive::local_machine};
  constexpr RegistryView kViews[] = {RegistryView::bits64, RegistryView::bits32};
  constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // Treats a value of nothing but white space like an absent one, so a blank InstallLocation never
  // becomes an empty path.
  auto folder_of = [](const std::optional<std::string>& text) -> std::optional<fs::path> {
    if (!text) return std::nullopt;
    auto trimmed = text::trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return platform::utf8_path(trimmed);
  };
  std::vector<fs::path> found;
  for (auto version : kKicadVersions) {
    for (auto hive : kHives) {
      for (auto view : kViews) {
        auto entries = platform::registry_subkeys(hive, view, kUninstall);
        if (!entries) continue;
        for (const auto& entry : *entries) {
          std::string key(kUninstall);
          key += '\\';
          key += entry;
          const std::string name = platform::registry_string(hive, view, key, "DisplayName").value_or("");
          const std::string shown_version = platform::registry_string(hive, view, key, "DisplayVersion").value_or("");
          // The trailing space asks for more text after the product name: "KiCad 9.0.2" goes on, a
          // bare "KiCad" does not.
          if (!text::ascii_lower(name).starts_with("kicad ")) continue;
          // Either source can show the release. For version "9.0", a DisplayVersion of "9.0.2"
          // matches by its start, and a name such as "KiCad 9.0" matches even when the
          // DisplayVersion is absent.
          if (!shown_version.starts_with(version) && name.find(version) == std::string::npos) continue;
          if (auto folder = folder_of(platform::registry_string(hive, view, key, "InstallLocation")))
            push_existing_unique_dir(found, *folder);
        }
      }
    }
  }
  for (auto version : kKicadVersions) {
    for (auto hive : kHives) {
      for (auto view : kViews) {
        // The second key carries no version, so it is read again on each round;
        // push_existing_unique_dir drops the repeats.
        for (const std::string& key : {"SOFTWARE\\KiCad\\" + std::string(version), std::string("SOFTWARE\\KiCad\\KiCad")}) {
          auto dir = platform::registry_string(hive, view, key, "InstallDir");
          if (!dir) dir = platform::registry_string(hive, view, key, "");
          if (auto folder = folder_of(dir)) push_existing_unique_dir(found, *folder);
        }
      }
    }
  }
  return found;
}

// Drops a candidate that is not a folder without telling the caller. Lists built through here hold
// folders that existed when they were added, each spelling once, in order of first appearance.
void push_existing_unique_dir(std::vector<fs::path>& list, const fs::path& candidate) {
  if (is_dir(candidate) && !contains_equal(list, candidate)) list.push_back(candidate);
}

// The order of the three sources is an order of preference: registry folders, then each version's
// folder under the versioned bases, then the plain base roots. A null registry skips the first
// source.
KicadInstallRoots discover_kicad_install(const InstallSearch& search) {
  KicadInstallRoots roots;
  if (search.registry)
    for (const auto& p : search.registry->install_folders()) push_existing_unique_dir(roots, p);
  for (auto v : kKicadVersions)
    for (const auto& base : search.versioned_bases) push_existing_unique_dir(roots, base / platform::utf8_path(v));
  for (const auto& base : search.base_roots) push_existing_unique_dir(roots, base);
  return roots;
}

namespace {
std::mutex injected_roots_mu;
std::optional<KicadInstallRoots> injected_roots;
}  // namespace

// Returns a copy, so callers hold no reference into the guarded value. The lock is released before
// discovery, which runs once, on the first call without injected roots; an installation added
// later is not seen until the process restarts.
KicadInstallRoots kicad_install_roots() {
  {
    std::lock_guard lock(injected_roots_mu);
    if (injected_roots) return *injected_roots;
  }
  static const KicadInstallRoots roots = discover_kicad_install(system_install_search());
  return roots;
}

// Passing nullopt brings back the discovered roots.
void set_kicad_install_roots_for_testing(std::optional<KicadInstallRoots> roots) {
  std::lock_guard lock(injected_roots_mu);
  injected_roots = std::move(roots);
}

// Accepts two forms: an absolute path, which must be a regular file, and a bare name, which is
// searched for on PATH. A relative path with a folder part, such as "bin/kicad-cli", gives
// nothing, so the answer does not hang on the working directory.
std::optional<fs::path> find_program_on_path(std::string_view value) {
  auto trimmed = text::trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  fs::path p = platform::utf8_path(trimmed);
  if (p.is_absolute()) {
    if (is_file(p)) return p;
    return std::nullopt;
  }
  if (is_bare_name(p)) return platform::find_program_on_path(platform::path_bytes(p));
  return std::nullopt;
}

std::vector<fs::path> kicad_cli_candidate_paths(const KicadInstallRoots& roots) {
  return bin_programs(roots, platform::program_file_name("kicad-cli"));
}

std::vector<fs::path> kicad_exe_candidate_paths(const KicadInstallRoots& roots) {
  return bin_programs(roots, platform::program_file_name("kicad"));
}

// A configured value that leads to no program is not an error: the search moves on to the
// installations, and the caller cannot tell from the result which of the two answered.
std::optional<fs::path> locate_kicad_cli(std::string_view configured, const KicadInstallRoots& roots) {
  if (auto found = find_program_on_path(configured)) return found;
  return first_existing_file(kicad_cli_candidate_paths(roots));
}

std::optional<fs::path> locate_kicad_cli(std::string_view configured) {
  return locate_kicad_cli(configured, kicad_install_roots());
}

// Tries four sources in order: an absolute kicad_binary, the program beside the configured
// kicad-cli, kicad_binary as a name on PATH, then the installation roots. Because the second comes
// before PATH, a bare "kicad" yields to the one in the CLI's own bin folder, which keeps both
// programs from the same installation.
std::optional<fs::path> locate_kicad_exe(std::string_view kicad_binary, std::string_view kicad_cli,
                                         const KicadInstallRoots& roots) {
  fs::path binary = platform::utf8_path(text::trim_unicode(kicad_binary));
  if (binary.is_absolute() && is_file(binary)) return binary;
  if (auto cli = find_program_on_path(kicad_cli)) {
    fs::path bin = cli->parent_path();
    // Just a CLI inside a folder named bin, in any letter case, is taken as part of an
    // installation. One at /opt/kicad/bin/kicad-cli leads to a look in /opt/kicad/bin; a wrapper
    // script in another folder leads nowhere and the search goes on.
    if (text::ascii_lower(platform::path_bytes(bin.filename())) == "bin") {
      fs::path candidate = bin.parent_path() / "bin" / platform::utf8_path(platform::program_file_name("kicad"));
      if (is_file(candidate)) return candidate;
    }
  }
  if (auto found = find_program_on_path(kicad_binary)) return found;
  return first_existing_file(kicad_exe_candidate_paths(roots));
}

std::optional<fs::path> locate_kicad_exe(std::string_view kicad_binary, std::string_view kicad_cli) {
  return locate_kicad_exe(kicad_binary, kicad_cli, kicad_install_roots());
}

// Returns the stock roots of the chosen KiCad, which may be empty. When a program is chosen but
// has no roots, the reason goes to the log as well, so callers need not report it themselves.
std::vector<fs::path> stock_library_roots() {
  ChosenKicad chosen = chosen_kicad();
  if (chosen.program && chosen.stock_roots.empty()) {
    // The log says why as the library tools' answers do (a setting refused
    // as another release's share folder is named as such), once for each
    // reason: the setting can change while the server runs.
    static std::mutex guard;
    static std::unordered_set<std::string> warned;
    if (auto why = missing_stock_libraries(chosen, "libraries", chosen.stock_roots)) {
      const std::lock_guard lock(guard);
      // insert reports whether the text is new, so a reason already logged stays quiet while a
      // changed one is logged. The lock covers the set, which concurrent callers share.
      if (warned.insert(*why).second) log::warn(kLogTarget, *why);
    }
  }
  // A member of a local object is not moved implicitly on return; without std::move the vector
  // would be copied.
  return std::move(chosen.stock_roots);
}

namespace {

// An empty result means that the kind has no variable of its own, as with "template" and
// "libraries"; callers test for that before building a name.
std::string_view variable_suffix(std::string_view kind) {
  if (kind == "symbols") return "SYMBOL_DIR";
  if (kind == "footprints") return "FOOTPRINT_DIR";
  if (kind == "3dmodels") return "3DMODEL_DIR";
  return {};
}

std::string_view kind_text(std::string_view kind) {
  if (kind == "symbols") return "symbol libraries";
  if (kind == "footprints") return "footprint libraries";
  if (kind == "3dmodels") return "3D models";
  if (kind == "libraries") return "stock libraries";
  return "default library tables";
}

}  // namespace

// Returns nothing when no program is chosen or when `found` has entries; otherwise it builds one
// sentence on the cause and one on the remedy. Causes are tried from the most specific down: a
// share folder of another release, a share setting without the wanted folder, an installation
// without a share folder, and a program outside a bin folder. With major 9 and kind "footprints",
// the remedy also offers KICAD9_FOOTPRINT_DIR.
std::optional<std::string> missing_stock_libraries(const ChosenKicad& chosen, std::string_view kind,
                                                   const std::vector<fs::path>& found) {
  if (!chosen.program || !found.empty()) return std::nullopt;
  const std::string release = chosen.version_text.empty() ? std::string() : ", KiCad " + chosen.version_text;
  std::string text = "The " + std::string(kind_text(kind)) + " of the KiCad in use (" +
                     platform::display_path(*chosen.program) + release + ") were not found: ";
  const std::string folder = kind == "template"    ? "template"
                             : kind == "libraries" ? "symbols or footprints"
                                                   : std::string(kind);
  if (chosen.share_of_another_release()) {
    // This branch reads share_major unchecked, and major too when there is no version text, so it
    // relies on share_of_another_release() holding just when both are known.
    const std::string theirs = std::to_string(*chosen.share_major);
    const std::string ours = chosen.version_text.empty() ? std::to_string(*chosen.major) : chosen.version_text;
    text += "tolvane's setting `kicad_share_dir` names " + platform::display_path(*chosen.share_setting) +
            ", the share folder of KiCad " + theirs + " (its default library tables name KICAD" + theirs +
            " variables), not of KiCad " + ours;
  } else if (chosen.share_setting) {
    const bool exists = is_dir(*chosen.share_setting);
    text += "tolvane's setting `kicad_share_dir` names " + platform::display_path(*chosen.share_setting) +
            (exists ? ", which holds no " + folder + " folder" : ", which is not a folder");
  } else if (chosen.install_root) {
    text += "there is no share folder beside its program (" +
            platform::display_path(*chosen.install_root / "share" / "kicad") + ")";
  } else {
    text += "its program does not sit in an installation's bin folder, beside its share folder";
  }
  const std::string_view suffix = variable_suffix(kind);
  // Stays empty when the kind has no variable or the major is unknown; both mentions of the
  // variable below are then left out.
  const std::string variable =
      suffix.empty() || !chosen.major ? std::string() : "KICAD" + std::to_string(*chosen.major) + "_" + std::string(suffix);
  if (!variable.empty()) text += ", and " + variable + " is not set";
  text += ". Set `kicad_share_dir` in tolvane's configuration to that KiCad's share folder as this machine sees it "
          "(the folder that holds its symbols, footprints and template folders; for a KiCad in a container or "
          "chroot, that folder inside it, reached from here)";
  if (!variable.empty()) text += ", or set " + variable;
  return text + ".";
}

// Decides what counts as found for the kind. Default tables are looked for in the template folders
// of the stock roots alone, while the other kinds go through kicad_library_dir_vars, where a
// folder named by an environment variable is enough to keep the message away.
std::optional<std::string> missing_stock_libraries(std::string_view kind) {
  const ChosenKicad chosen = chosen_kicad();
  if (kind == "template") {
    std::vector<fs::path> found;
    for (const auto& root : chosen.stock_roots) push_existing_unique_dir(found, root / "template");
    return missing_stock_libraries(chosen, kind, found);
  }
  return missing_stock_libraries(chosen, kind, kicad_library_dir_vars(kind));
}

std::optional<std::string> stock_libraries_note(std::string_view kind) {
  if (auto missing = missing_stock_libraries(kind)) return missing;
  const ChosenKicad chosen = chosen_kicad();
  // The second note needs a share setting whose release is unknown, a chosen KiCad whose major is
  // known, and stock roots in use. If one of these fails, there is no doubt to report.
  if (!chosen.share_setting || chosen.share_major || !chosen.major || chosen.stock_roots.empty()) return std::nullopt;
  const std::string release = chosen.version_text.empty() ? std::to_string(*chosen.major) : chosen.version_text;
  return "The folder tolvane's setting `kicad_share_dir` names, " + platform::display_path(*chosen.share_setting) +
         ", does not tell which KiCad it belongs to (it holds no default library tables, template/sym-lib-table or "
         "template/fp-lib-table, naming one release's KICAD<major> variables): it is taken as the share folder of "
         "the KiCad in use, KiCad " + release + ".";
}

// Folders from environment variables come before those under the stock roots, so they win wherever
// the first hit counts. With major 9 just the KICAD9 variable is read; without a major, those of
// each release in kKicadMajors are. A kind without a suffix gets the stock folders alone.
std::vector<fs::path> kicad_library_dir_vars(std::string_view kind, const std::vector<fs::path>& stock_roots,
                                             std::optional<int> major) {
  std::vector<fs::path> out;
  const std::string_view suffix = variable_suffix(kind);
  if (!suffix.empty()) {
    for (auto release : kKicadMajors) {
      // Another release's variable names that release's libraries, whose
      // symbols the chosen KiCad reports as differing from its own.
      if (major && release != std::to_string(*major)) continue;
      std::string name = "KICAD" + std::string(release) + "_" + std::string(suffix);
      if (auto v = platform::env(name.c_str())) push_existing_unique_dir(out, platform::utf8_path(*v));
    }
  }
  for (const auto& root : stock_roots) push_existing_unique_dir(out, root / platform::utf8_path(kind));
  return out;
}

std::vector<fs::path> kicad_library_dir_vars(std::string_view kind, const std::vector<fs::path>& stock_roots) {
  return kicad_library_dir_vars(kind, stock_roots, std::nullopt);
}

std::vector<fs::path> kicad_library_dir_vars(std::string_view kind) {
  return kicad_library_dir_vars(kind, stock_library_roots(), chosen_kicad_major());
}

namespace {
std::mutex injected_search_mu;
std::optional<KicadConfigSearch> injected_search;

constexpr std::array<std::string_view, 2> kGlobalTables{"sym-lib-table", "fp-lib-table"};

fs::path release_folder(const fs::path& base, int major) { return base / platform::utf8_path(std::to_string(major) + ".0"); }
}  // namespace

// Builds the search afresh on each call when none is injected, so it follows a change of the
// chosen KiCad. Template folders are added unchecked; global_lib_table looks for the files in
// them.
KicadConfigSearch kicad_config_search() {
  {
    std::lock_guard lock(injected_search_mu);
    if (injected_search) return *injected_search;
  }
  KicadConfigSearch search;
  search.base = kicad_config_base();
  search.found_major = found_kicad_major();
  for (const auto& root : stock_library_roots()) search.template_dirs.push_back(root / "template");
  return search;
}

void set_kicad_config_search_for_testing(std::optional<KicadConfigSearch> search) {
  std::lock_guard lock(injected_search_mu);
  injected_search = std::move(search);
}

// Gives one path for each version in kKicadVersions, whether or not the file exists and whichever
// release is in use, so callers must expect missing files.
std::vector<fs::path> global_lib_table_files(std::string_view file_name) {
  fs::path base;
  {
    std::lock_guard lock(injected_search_mu);
    base = injected_search ? injected_search->base : kicad_config_base();
  }
  std::vector<fs::path> files;
  for (auto v : kKicadVersions) files.push_back(base / platform::utf8_path(v) / platform::utf8_path(std::string(file_name)));
  return files;
}

std::optional<int> found_kicad_major() { return chosen_kicad_major(); }

void set_found_kicad_major_for_testing(std::optional<int> major) { set_chosen_kicad_major_for_testing(major); }

// With a known release the answer is its folder, even if that does not exist yet. Otherwise the
// first version folder that holds a global table wins, then the first that exists, then the name
// for the first listed version. A folder without tables thus yields to a later one that has them.
fs::path kicad_config_dir(const KicadConfigSearch& search) {
  // Each release keeps a settings folder of its own and reads no other's.
  if (search.found_major) return release_folder(search.base, *search.found_major);
  std::optional<fs::path> newest;
  for (auto v : kKicadVersions) {
    const fs::path folder = search.base / platform::utf8_path(v);
    if (!is_dir(folder)) continue;
    for (auto table : kGlobalTables)
      if (is_file(folder / platform::utf8_path(table))) return folder;
    if (!newest) newest = folder;
  }
  if (newest) return *newest;
  return search.base / platform::utf8_path(kKicadVersions.front());
}

fs::path kicad_config_dir() { return kicad_config_dir(kicad_config_search()); }

// The flag in the result is true when the path is a template, which belongs to the installation
// and not to the user's settings.
GlobalLibTable global_lib_table(std::string_view file_name, const KicadConfigSearch& search) {
  const fs::path name = platform::utf8_path(file_name);
  const fs::path config = kicad_config_dir(search);
  if (is_file(config / name)) return {config / name, false};
  // A KiCad without a table of its own starts from its template, not from
  // another release's table (importing one is a choice it offers the user).
  for (auto v : kKicadVersions) {
    // A known release ends the loop before its first look; other releases' tables are considered
    // just when the release is unknown.
    if (search.found_major) break;
    const fs::path candidate = search.base / platform::utf8_path(v) / name;
    if (is_file(candidate)) return {candidate, false};
  }
  for (const auto& dir : search.template_dirs)
    if (is_file(dir / name)) return {dir / name, true};
  // Nothing exists at this point: the path says where the table would be, so callers must cope
  // with a missing file.
  return {config / name, false};
}

GlobalLibTable global_lib_table(std::string_view file_name) {
  return global_lib_table(file_name, kicad_config_search());
}

// The project's table goes first and is listed without a check that it exists.
std::vector<fs::path> symbol_lib_table_files(const std::optional<fs::path>& folder) {
  std::vector<fs::path> out;
  if (folder) out.push_back(*folder / "sym-lib-table");
  out.push_back(global_lib_table("sym-lib-table").path);
  return out;
}

}  // namespace tolvane::core
