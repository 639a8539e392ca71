/*
 * Turns a library nickname into an ordered list of paths where that symbol library may lie, and
 * picks the folder whose library tables apply to a given schematic. Paths from matching table
 * entries come before those built from the KiCad symbol folders, so a caller that tries them in
 * order meets a table match first. Choosing the folder reads no table: it is only stored, and
 * tables and symbol folders are loaded by the first lookup. A callback shares that loaded state
 * with the resolver it came from.
 */
#include "tolvane_core/kicad/library/symbol_resolver.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {

// Two one-time cells: concurrent first uses read each table once and every
// user sees the same lists.
struct SymbolLibraryResolver::State {
  std::optional<fs::path> table_folder;
  std::once_flag tables_once;
  std::vector<LibTableEntry> entries;
  std::once_flag roots_once;
  std::vector<fs::path> roots;

  const std::vector<LibTableEntry>& table_entries() {
    // If the load throws, the flag stays unset and the next caller tries again. After a load that
    // returns, entries is not written again, so the returned reference can be read without a lock.
    std::call_once(tables_once, [this] { entries = load_symbol_lib_tables(table_folder, read_lib_table); });
    return entries;
  }
  const std::vector<fs::path>& symbol_roots() {
    std::call_once(roots_once, [this] { roots = kicad_library_dir_vars("symbols"); });
    return roots;
  }

  // Checks no path for existence, so a nickname found in no table still yields two paths per
  // symbol root. With one root /r, "Device" gives /r/Device.kicad_symdir and then
  // /r/Device.kicad_sym. Entries that repeat a nickname each add their own path, in table order.
  std::vector<fs::path> candidates(std::string_view nickname) {
    std::vector<fs::path> out;
    for (const auto& entry : table_entries()) {
      auto nick = entry.find("nickname");
      // The type test must come before get_ref, which throws on a value that is not a string.
      if (nick == entry.end() || !nick->is_string() || nick->get_ref<const std::string&>() != nickname) continue;
      auto path = entry.find("path");
      if (path != entry.end() && path->is_string()) out.push_back(platform::utf8_path(path->get<std::string>()));
    }
    const std::string name(nickname);
    for (const auto& root : symbol_roots()) {
      out.push_back(root / platform::utf8_path(name + ".kicad_symdir"));
      out.push_back(root / platform::utf8_path(name + ".kicad_sym"));
    }
    return out;
  }
};

SymbolLibraryResolver::SymbolLibraryResolver(std::optional<fs::path> table_folder)
    : state_(std::make_shared<State>()) {
  state_->table_folder = std::move(table_folder);
}

const std::optional<fs::path>& SymbolLibraryResolver::table_folder_for_testing() const { return state_->table_folder; }

std::vector<fs::path> SymbolLibraryResolver::symbol_library_candidate_paths(std::string_view nickname) const {
  return state_->candidates(nickname);
}

schematic::SymbolLibraryResolver SymbolLibraryResolver::callback() const {
  // The lambda holds its own shared pointer, so the callback may outlive this resolver.
  return [state = state_](std::string_view nickname) { return state->candidates(nickname); };
}

namespace {

bool is_file(const fs::path& p) { return platform::is_regular_file(p); }

}  // namespace

namespace {

std::expected<SymbolLibraryResolver, schematic::ProjectOwnershipError> resolver_for(
    const fs::path& schematic_path, const schematic::ParsedSchematicFile* known,
    schematic::ParsedSchematicFiles* held = nullptr) {
  fs::path folder = schematic_path.parent_path();
  // A bare file name has no parent path, so there is no folder in which to look for a table.
  if (folder.empty()) return SymbolLibraryResolver();
  // A table beside the schematic marks its folder as the project folder,
  // even when it is the footprint table only.
  if (is_file(folder / platform::utf8_path(kSymbolLibTable)) ||
      is_file(folder / platform::utf8_path(kFootprintLibTable)))
    return SymbolLibraryResolver(folder);
  // A failed ownership check is passed to the caller. Success with no owner is different: the
  // schematic's own folder is then used.
  TOLVANE_ASSIGN_OR_RETURN(auto owner, known || held ? schematic::prove_project_ownership(schematic_path, known, held)
                             : schematic::load_project_schematics(schematic_path));
  if (!owner) return SymbolLibraryResolver(folder);
  fs::path project_folder = owner->project_file.parent_path();
  return SymbolLibraryResolver(project_folder.empty() ? folder : project_folder);
}

}  // namespace

std::expected<SymbolLibraryResolver, schematic::ProjectOwnershipError> project_lib_table_dir(
    const fs::path& schematic_path, const schematic::ParsedSchematicFile& known,
    schematic::ParsedSchematicFiles* held) {
  return resolver_for(schematic_path, &known, held);
}

std::expected<SymbolLibraryResolver, schematic::ProjectOwnershipError> project_lib_table_dir(
    const fs::path& schematic_path, const std::optional<sexp::SexpTree>& tree, schematic::ParsedSchematicFiles& held) {
  // Without a tree there is no parsed root to pass on, but held still selects the ownership proof
  // over the plain load.
  if (!tree) return resolver_for(schematic_path, nullptr, &held);
  const schematic::ParsedSchematicFile known{schematic_path, tree->root()};
  return resolver_for(schematic_path, &known, &held);
}

}  // namespace tolvane::core
