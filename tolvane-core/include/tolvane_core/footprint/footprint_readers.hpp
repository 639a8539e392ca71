// Readers of a footprint's text (a library file, or one prepared for a board)
// into the typed records that `ipc::footprint_instance_from_library` places:
// pads, drawings, and where the Reference and Value fields stand. Values are
// the file's own: millimetres and degrees relative to the footprint origin.
//
// The pad reader refuses what a typed placement cannot carry (a custom-shape
// pad would arrive as a plain one); the drawing reader refuses shapes it
// cannot read but passes over hidden or incomplete user texts; the field
// reader never fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tolvane_ipc/builders.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::footprint {

using PlacementPad = ipc::LibraryPad;
using FootprintDrawing = ipc::LibraryDrawing;

struct FootprintFields {
  std::optional<ipc::TextPlacement> reference_at;
  std::optional<ipc::TextPlacement> value_at;
};

// A text that does not parse gives the reader's error (empty fields for the
// field reader).
Result<std::vector<PlacementPad>> parse_footprint_pads(std::string_view text);
Result<std::vector<FootprintDrawing>> parse_footprint_drawings(std::string_view text);
FootprintFields parse_footprint_fields(std::string_view text);

// The steps behind them, on nodes of a parsed footprint.
Result<PlacementPad> read_placement_pad(sexp::SexpNode pad);
Result<ipc::Point> read_drawing_point(sexp::SexpNode node, std::string_view child, std::string_view kind);
Result<std::string> read_drawing_layer(sexp::SexpNode node, std::string_view kind);
bool text_item_is_hidden(sexp::SexpNode node);
double text_thickness(sexp::SexpNode node);
Result<std::vector<ipc::Point>> poly_points(sexp::SexpNode pts);

}  // namespace tolvane::core::footprint
