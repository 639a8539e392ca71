// From a `Library:Footprint` identifier to a footprint ready for one
// placement: the library's `.kicad_mod` text, that text rewritten for the
// placement (name, Reference, Value, root layer, position), the typed pads,
// drawings and field positions read from it, its metadata, and the board form
// of its text. Every tool that puts a new footprint on a board starts here.
//
// Back-side placement is refused for every caller: a footprint on B.Cu must
// be mirrored, not just given other layer names, and nothing here mirrors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

namespace tolvane::core::footprint {

// A library footprint prepared for one placement, in the file's own
// millimetres and degrees.
struct FootprintPlacement {
  std::optional<ipc::TextPlacement> reference_at;
  std::optional<ipc::TextPlacement> value_at;
  std::string value;
  std::vector<PlacementPad> pads;
  std::vector<FootprintDrawing> drawings;
  FootprintSexprMetadata metadata;
  // What a saved-board placement inserts, and where `metadata` was read from.
  std::string board_text;
};

// The `.kicad_mod` file of a "Library:Footprint" identifier, looked up first
// in the fp-lib-table of the board's folder.
Result<std::filesystem::path> resolve_library_footprint_file(std::string_view lib_id,
                                                             const std::filesystem::path& board_path);
Result<std::string> load_library_footprint_text(std::string_view lib_id, const std::filesystem::path& board_path);

// The library text with the footprint named by the identifier, the given
// Reference (and Value, when given), the root layer and a root (at X Y R).
// Only "F.Cu" is accepted as the layer.
Result<std::string> prepare_footprint_for_board(std::string_view library_text, std::string_view lib_id,
                                                std::string_view reference, const std::optional<std::string>& value,
                                                double x, double y, double rotation, std::string_view layer);

// The whole chain; without a value the record's `value` is the footprint name
// (the part of the identifier after its first colon).
Result<FootprintPlacement> build_footprint_placement(std::string_view library_text, std::string_view lib_id,
                                                     std::string_view reference,
                                                     const std::optional<std::string>& value, double x, double y,
                                                     double rotation, std::string_view layer,
                                                     const std::optional<std::filesystem::path>& project_folder);
// The record for a caller that already holds its parts; the metadata is read
// from `board_text`.
Result<FootprintPlacement> assemble_footprint_placement(std::string value, std::vector<PlacementPad> pads,
                                                        std::vector<FootprintDrawing> drawings,
                                                        const FootprintFields& fields, std::string board_text);

// Refuses a "B." layer as an invalid_argument of `layer`; every other passes.
Status refuse_back_side_layer(std::string_view layer);

// ---- text rewrites shared with the board text ----

// Where `prefix` (a list's "(" and name, ending in the quote that opens a
// value) first stands outside quoted strings; none when it does not.
std::optional<std::size_t> find_prefix_outside_strings(std::string_view text, std::string_view prefix);
// The offset of the quote that closes a quoted value whose content starts at
// `from` (a backslash makes the next character ordinary); none when the text
// ends first.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from);
// The quoted value after the first `prefix`, replaced by `new_value` quoted.
Result<std::string> replace_quoted_value_after(std::string_view text, std::string_view prefix,
                                               std::string_view new_value);
// The value of (property "<Name>" ...), else of (fp_text <name> ...).
Result<std::string> set_footprint_field_text(std::string_view text, std::string_view field_name,
                                             std::string_view new_value);

}  // namespace tolvane::core::footprint
