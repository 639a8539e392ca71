// Library symbols: finding them on disk, flattening their inheritance,
// embedding them into a schematic, reading what is embedded, and name
// suggestions for symbols a library does not hold. Failures are absences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"

namespace tolvane::schematic {

// Maps a library nickname to its candidate paths (.kicad_sym files or
// .kicad_symdir folders), first one winning.
using SymbolLibraryResolver = std::function<std::vector<std::filesystem::path>(std::string_view nickname)>;

struct LibSymbolDefaults {
  std::string reference;
  std::string value;
  std::string footprint;
  std::string datasheet;
  std::string description;
};

struct LibFieldPlacement {
  std::optional<SchematicPosition> reference_at;  // angle 0 when the file gives none
  std::optional<SchematicPosition> value_at;
  TextJustify reference_justify;
  TextJustify value_justify;
};

std::optional<std::filesystem::path> library_file_path(const std::filesystem::path& candidate,
                                                       std::string_view name);
bool library_candidate_exists(const SymbolLibraryResolver& resolver, std::string_view nickname);
// The text of the symbol's list. Quoted strings are skipped while counting
// parentheses, so a field text holding an unbalanced parenthesis cannot cut
// the block short or let it run on.
std::optional<std::string> cut_symbol_block(std::string_view text, std::string_view name);
std::optional<std::string> load_library_symbol_text(const SymbolLibraryResolver& resolver, std::string_view lib_id);
std::optional<SchematicNode> load_library_symbol_node(const SymbolLibraryResolver& resolver,
                                                      std::string_view lib_id);
std::optional<SchematicNode> flatten_library_symbol(const SymbolLibraryResolver& resolver, std::string_view lib_id);
bool embed_lib_symbol(Schematic& schematic, std::string_view lib_id, const SymbolLibraryResolver& resolver);
std::optional<std::uint32_t> library_symbol_unit_count(const SymbolLibraryResolver& resolver,
                                                       std::string_view lib_id);
std::optional<std::string> library_symbol_to_string(const SymbolLibraryResolver& resolver, std::string_view lib_id);
// The same as a schematic of format `version` embeds it: held to what that
// format knows (KiCad 6 numbers every field, KiCad 6 and 7 keep the
// description in ki_description, and formats before KiCad 9 hide a field in
// its effects), as a save of the model holds every item it writes anew.
std::optional<std::string> library_symbol_to_string(const SymbolLibraryResolver& resolver, std::string_view lib_id,
                                                    std::optional<std::uint32_t> version);
const SchematicNode* find_embedded_lib_symbol(const std::vector<SchematicNode>& kept_nodes, std::string_view lib_id);
std::vector<SymbolProperty> lib_symbol_properties(const Schematic& schematic, std::string_view lib_id);
LibSymbolDefaults lib_symbol_default_fields(const Schematic& schematic, std::string_view lib_id);
LibFieldPlacement lib_symbol_attributes(const Schematic& schematic, std::string_view lib_id);
bool is_custom_field_name(std::string_view name);
// The unit number of a unit list name such as LM358_2_1.
std::optional<std::uint32_t> parse_unit_number(std::string_view name);

std::vector<std::string> suggest_library_symbols(std::string_view lib_id, std::size_t limit,
                                                 const SymbolLibraryResolver& resolver);
std::optional<unsigned> score_symbol_suggestion(std::string_view requested, std::string_view candidate);

}  // namespace tolvane::schematic
