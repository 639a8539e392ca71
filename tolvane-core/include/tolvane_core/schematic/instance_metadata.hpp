// The per-sheet-instance records of placed symbols. Each placed symbol records,
// per sheet instance of its file, the project, the instance path, its
// reference and its unit; a symbol whose records do not match the sheet
// instances the project gives the file is stale, and placing beside stale
// symbols would hide which records KiCad's netlist reads. Also the few text
// operations on saved schematics that the placing and editing tools share.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"

namespace tolvane::core {

// (project, sheet instance path), compared and sorted as texts.
using InstancePair = std::pair<std::string, std::string>;

// The context's project paired with each of its sheet instance paths, sorted.
std::vector<InstancePair> expected_instance_pairs(const schematic::InstanceContext& context);

// Succeeds when no placed symbol holds a record of an expected pair that
// KiCad cannot read (no reference, no unit) or two records of one path; a
// record's reference and unit are the use's as KiCad reads them, whatever
// the symbol's own fields say. Otherwise the Stale form of the ownership
// error, whose reason diagnoses every stale symbol, grouped by diagnosis;
// `schematic_ownership_refusal` turns it into the stale_target refusal.
std::expected<void, schematic::ProjectOwnershipError> check_symbol_instance_metadata(
    const std::filesystem::path& schematic, const schematic::Schematic& model,
    const schematic::InstanceContext& context);

// One symbol's instance pairs, ascending and distinct; refused when a record
// is incomplete, names another unit or repeats a pair, or when no record
// names the reference the symbol shows (on a sheet used more than once each
// use's record has its own reference, one of them the shown one).
std::expected<std::vector<InstancePair>, SchematicTargetError> symbol_instance_paths(
    const std::filesystem::path& schematic, const schematic::SchematicSymbol& symbol);
inline std::expected<std::vector<InstancePair>, SchematicTargetError> checked_instance_paths(
    const std::filesystem::path& schematic, const schematic::SchematicSymbol& symbol) {
  return symbol_instance_paths(schematic, symbol);
}

// SymbolInstance { project: Some("p"), path: None, reference: Some("R1"), unit: Some(1) }
// Appends the text in double quotes with quote, backslash, tab, return and
// newline escaped and other control bytes as \u{hex}, as the diagnoses show
// a value.
void append_debug_text(std::string& out, std::string_view text);

std::string symbol_instance_debug_text(const schematic::SymbolInstance& instance);

// Puts the lib_id's definition (flattened with what it extends) into the
// text's lib_symbols list, creating the list when the text has none. True
// when the text already held the definition or now holds it; false, with the
// text unchanged, when nothing could be embedded, so a lib_id is never left
// without its definition.
bool embed_library_symbol_text(std::string& text, std::string_view lib_id,
                               const schematic::SymbolLibraryResolver& resolver);

// The pin geometry of every placed symbol, when every one of them has its
// definition embedded; none when some symbol's pins cannot be resolved.
std::optional<std::vector<PlacedSymbolPins>> placed_pin_geometry_complete(sexp::SexpNode root);

// The diagnostic text of a failure: of a refusal, the "message" of the JSON
// its answer gives, else that answer's text; of any other failure, its
// message.
std::string readback_failure_message(const Error& failure);

}  // namespace tolvane::core
