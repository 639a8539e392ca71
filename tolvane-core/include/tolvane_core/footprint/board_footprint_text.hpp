// The board form of a library footprint's text, which a placement on a saved
// board inserts into the `.kicad_pcb`. A board stores a footprint under its
// library identifier, with its position and a UUID right after the name, and
// with pad and text angles that include the footprint's own rotation (KiCad
// keeps those absolute on a board, relative in a library). Everything else
// of the library file stays byte for byte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::footprint {

// `lib_id` is a "Library:Footprint" identifier or a path to a `.kicad_mod`
// file; `project_folder` holds the fp-lib-table consulted first.
Result<std::string> board_footprint_text_from_library(std::string_view lib_id, double x, double y, double rotation,
                                                      std::string_view reference,
                                                      const std::optional<std::filesystem::path>& project_folder);

// The footprint name of the first (footprint "NAME" ...) list: the offset of
// its opening quote and the offset just past its closing quote. None when
// the first footprint list does not begin with a quoted name.
std::optional<std::pair<std::size_t, std::size_t>> footprint_name_span(std::string_view text);

// Pad, property and fp_text angles turned by `rotation` degrees (texts kept
// upright); the text unchanged when `rotation` is 0.
std::string rotate_footprint_item_angles(std::string text, double rotation);

}  // namespace tolvane::core::footprint
