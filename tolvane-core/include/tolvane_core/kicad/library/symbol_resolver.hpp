// The symbol library resolver that schematic tools hand to the schematic
// model: for a library nickname, the locations to try, best first.
//
// A resolver reads its tables and stock roots once, on first use, and keeps
// them for its own lifetime (one tool call); copies share what was loaded.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"

namespace tolvane::core {

class SymbolLibraryResolver {
 public:
  // `table_folder` holds the project's sym-lib-table; none reads the global
  // table alone. Nothing is read until the first lookup.
  explicit SymbolLibraryResolver(std::optional<std::filesystem::path> table_folder = std::nullopt);
  // The folder it reads the project's table from, for the tests of how a
  // sheet's folder is chosen.
  const std::optional<std::filesystem::path>& table_folder_for_testing() const;


  // Every table entry of the nickname that resolved (project entries before
  // global ones), then <root>/<nickname>.kicad_symdir and
  // <root>/<nickname>.kicad_sym for every stock symbol root. Nothing is
  // checked for existence: the caller takes the first that exists.
  std::vector<std::filesystem::path> symbol_library_candidate_paths(std::string_view nickname) const;

  // The lookup in the form the schematic model takes. It shares this
  // resolver's loaded lists and stays valid after the resolver is gone.
  schematic::SymbolLibraryResolver callback() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The resolver that serves a schematic. Its table folder is the schematic's
// own folder when that holds a sym-lib-table or an fp-lib-table, else the
// folder of the project owning the schematic, else the schematic's folder.
// An ownership that cannot be proven is passed back unchanged. With the
// schematic's tree at hand (`known`, read from its file):
// the owner is proven from the files' trees (schematic::prove_project_ownership),
// the schematic not read again and no model of any file built. The trees of
// the other files the proof parses go to `held` when given, for a caller
// that goes on to read the design.
std::expected<SymbolLibraryResolver, schematic::ProjectOwnershipError> project_lib_table_dir(
    const std::filesystem::path& schematic, const schematic::ParsedSchematicFile& known,
    schematic::ParsedSchematicFiles* held = nullptr);
// The same with the schematic's tree where the caller holds one (none: the
// schematic is read from its file), and `held`, the trees of the design's
// other files the caller parsed, which the proof takes unparsed.
std::expected<SymbolLibraryResolver, schematic::ProjectOwnershipError> project_lib_table_dir(
    const std::filesystem::path& schematic, const std::optional<sexp::SexpTree>& tree,
    schematic::ParsedSchematicFiles& held);

}  // namespace tolvane::core
