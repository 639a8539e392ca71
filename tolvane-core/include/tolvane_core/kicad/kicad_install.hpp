// Where KiCad lives on this machine: its installation roots, its programs,
// its stock libraries and the user's KiCad configuration folder.
//
// A bare program name is looked for only in the absolute folders of PATH and
// in the installation roots, never in the working folder: a `kicad-cli` planted
// in a user's project must not run.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::core {

struct ChosenKicad;

// Candidate KiCad installation roots (folders holding `bin` and `share`), in
// order of preference, each an existing folder and each listed once.
using KicadInstallRoots = std::vector<std::filesystem::path>;

// Supported KiCad releases, newest first.
inline constexpr std::array<std::string_view, 3> kKicadVersions{"10.0", "9.0", "8.0"};
inline constexpr std::array<std::string_view, 3> kKicadMajors{"10", "9", "8"};

// KiCad's installer records its folders in the Windows registry (uninstall
// entries and KiCad's own keys). Linux has no such record: its reader is empty.
class InstallRegistry {
 public:
  virtual ~InstallRegistry() = default;
  // Folders the registry names, in the order found (newest version first).
  virtual std::vector<std::filesystem::path> install_folders() const = 0;
};
const InstallRegistry& system_install_registry();

// The folders KiCad's Windows installers record: for each version (newest
// first), hive (current user, then local machine) and view (64-bit, then
// 32-bit), the install location of every uninstall entry named "KiCad ..."
// of that version, then KiCad's own keys (SOFTWARE\KiCad\<version> and
// SOFTWARE\KiCad\KiCad). Only existing folders, each once. Linux has no
// registry, so it finds nothing there.
class RegistryInstallFolders final : public InstallRegistry {
 public:
  std::vector<std::filesystem::path> install_folders() const override;
};

// What discovery searches: the registry, the folders under which a folder per
// KiCad version is looked for, and the bare install roots.
struct InstallSearch {
  const InstallRegistry* registry = nullptr;
  std::vector<std::filesystem::path> versioned_bases;
  std::vector<std::filesystem::path> base_roots;
};
// The usual locations of this platform: /opt/kicad/<version>, then /usr,
// /usr/local and /opt/kicad on Linux; on Windows the KiCad folders under
// %LOCALAPPDATA%\Programs, %ProgramFiles% and %ProgramFiles(x86)%, then
// C:\Program Files\KiCad, C:\KiCad, D:\KiCad and D:\Program Files\KiCad, each
// with its version folders first.
InstallSearch system_install_search();

// Registry folders first, then version folders (every 10.0 folder before any
// 9.0 one), then the bare roots; missing folders are dropped.
KicadInstallRoots discover_kicad_install(const InstallSearch& search);
// The process-wide roots: computed once on first use, then only read.
KicadInstallRoots kicad_install_roots();
// Stands in the given roots for the machine's (none: the machine's again), for
// every later call. A test program that must not depend on the KiCad installed
// where it runs sets it before its first test.
void set_kicad_install_roots_for_testing(std::optional<KicadInstallRoots> roots);

// Appends the candidate when it is an existing folder not yet in the list.
void push_existing_unique_dir(std::vector<std::filesystem::path>& list,
                              const std::filesystem::path& candidate);

// A configured program (name or path): trimmed; an absolute path naming an
// existing file is taken as it is; a bare file name is looked for in the
// absolute folders of PATH. Anything else (a relative path with folder parts)
// yields none. No extension is added.
std::optional<std::filesystem::path> find_program_on_path(std::string_view value);

// The programs inside each root's `bin` folder.
std::vector<std::filesystem::path> kicad_cli_candidate_paths(const KicadInstallRoots& roots);
std::vector<std::filesystem::path> kicad_exe_candidate_paths(const KicadInstallRoots& roots);

// The configured `kicad_cli` value, else the first installed `bin/kicad-cli`.
// Never fails and starts nothing.
std::optional<std::filesystem::path> locate_kicad_cli(std::string_view configured);
std::optional<std::filesystem::path> locate_kicad_cli(std::string_view configured,
                                                      const KicadInstallRoots& roots);

// The KiCad application: an absolute configured `kicad_binary`, else the
// neighbour of a found kicad-cli in a `bin` folder, else `kicad_binary` on
// PATH, else the first installed one.
std::optional<std::filesystem::path> locate_kicad_exe(std::string_view kicad_binary,
                                                      std::string_view kicad_cli);
std::optional<std::filesystem::path> locate_kicad_exe(std::string_view kicad_binary,
                                                      std::string_view kicad_cli,
                                                      const KicadInstallRoots& roots);

// The chosen KiCad's stock library root (`chosen_kicad`), and never another
// installation's: another release's libraries hold symbols of the same names
// that the chosen KiCad reports as differing from its own. When a KiCad is
// chosen and has none, a warning is logged once per process.
std::vector<std::filesystem::path> stock_library_roots();

// Why the chosen KiCad's stock libraries of a kind ("symbols", "footprints",
// "3dmodels", "template") are out of reach, naming what to set, as sentences;
// none when they are found (in `found`, the folders of that kind), and none
// when no KiCad is chosen at all (the callers' refusals say that in their own
// words). A `kicad_share_dir` of another release is named with both releases.
std::optional<std::string> missing_stock_libraries(const ChosenKicad& chosen, std::string_view kind,
                                                   const std::vector<std::filesystem::path>& found);
// The same for the chosen KiCad and its folders of that kind
// (`kicad_library_dir_vars`; the template folder for "template").
std::optional<std::string> missing_stock_libraries(std::string_view kind);
// What every answer drawn from the chosen KiCad's stock libraries of a kind
// says of them, in these words alone: why they are out of reach
// (`missing_stock_libraries`), else that the `kicad_share_dir` folder taken
// does not tell which release it belongs to; none when neither holds.
std::optional<std::string> stock_libraries_note(std::string_view kind);

// Library folders of a kind ("symbols", "footprints", "3dmodels"): the
// KICAD<major>_<SUFFIX> variables (only that major's when one is given, else
// every major's, newest first), then the kind's folder of every stock root.
std::vector<std::filesystem::path> kicad_library_dir_vars(
    std::string_view kind, const std::vector<std::filesystem::path>& stock_roots, std::optional<int> major);
std::vector<std::filesystem::path> kicad_library_dir_vars(
    std::string_view kind, const std::vector<std::filesystem::path>& stock_roots);
// The chosen KiCad's: its major's variables, its stock roots.
std::vector<std::filesystem::path> kicad_library_dir_vars(std::string_view kind);

// Where the user's KiCad keeps its configuration and where a fresh KiCad
// takes its first library tables from.
struct KicadConfigSearch {
  // The folder holding one folder per release: <config>/kicad (<config> is
  // $XDG_CONFIG_HOME when absolute, else ~/.config; %APPDATA% on Windows).
  std::filesystem::path base;
  // The major release of the chosen KiCad (`chosen_kicad_major`).
  std::optional<int> found_major;
  // KiCad's template folders ("template" of every stock library root).
  std::vector<std::filesystem::path> template_dirs;
};
// The machine's, or the one stood in: the base from the environment now, the
// chosen KiCad's major, the templates of its stock roots.
KicadConfigSearch kicad_config_search();
// Stands in the given search for the machine's (none: the machine's again).
void set_kicad_config_search_for_testing(std::optional<KicadConfigSearch> search);
// The names older callers use for `chosen_kicad_major` and
// `set_chosen_kicad_major_for_testing` (chosen_kicad.hpp).
std::optional<int> found_kicad_major();
void set_found_kicad_major_for_testing(std::optional<int> major);
// <config>/kicad on this platform.
std::filesystem::path kicad_config_base();

// The user's KiCad configuration folder: the release folder of the chosen
// KiCad, whether or not it exists yet (each release reads its own folder
// only). With no KiCad chosen: the newest release folder (10.0, 9.0, 8.0)
// that holds a library table, else the newest that exists. A release folder
// without tables is what one run of another KiCad's kicad-cli leaves behind,
// and must not hide the tables of the KiCad in use. When none exists: the
// 10.0 one, although it does not exist.
std::filesystem::path kicad_config_dir(const KicadConfigSearch& search);
std::filesystem::path kicad_config_dir();

// The global library table of that name ("sym-lib-table", "fp-lib-table") that
// KiCad reads: the configuration folder's; else (with no KiCad chosen) the
// newest release folder's that exists; without any, KiCad's template table,
// from which KiCad starts a fresh configuration; without that, the
// configuration folder's, which does not exist.
struct GlobalLibTable {
  std::filesystem::path path;
  bool from_template = false;
};
GlobalLibTable global_lib_table(std::string_view file_name, const KicadConfigSearch& search);
GlobalLibTable global_lib_table(std::string_view file_name);
// The global library tables of that name of every release KiCad keeps a
// folder for (10.0, 9.0, 8.0), found without asking which KiCad is chosen
// (which would start kicad-cli): the ones a kicad-cli run may read.
std::vector<std::filesystem::path> global_lib_table_files(std::string_view file_name);

// The symbol-library tables to read, in order: the given folder's
// `sym-lib-table`, then the global one (`global_lib_table`).
std::vector<std::filesystem::path> symbol_lib_table_files(
    const std::optional<std::filesystem::path>& folder);

// The rows of those tables in order, each read by the library reader
// (`read_lib_table(path) -> std::vector<Row>`, which yields no rows for a
// missing or broken file). Nothing is de-duplicated.
template <typename Reader>
auto load_symbol_lib_tables(const std::optional<std::filesystem::path>& folder,
                            Reader&& read_lib_table) {
  decltype(read_lib_table(std::filesystem::path())) rows;
  for (const auto& file : symbol_lib_table_files(folder)) {
    auto part = read_lib_table(file);
    for (auto& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tolvane::core
