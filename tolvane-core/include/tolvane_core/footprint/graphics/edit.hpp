// set_footprint_graphics: the drawn shapes of one layer of a library
// footprint file appended, replaced or deleted as byte-range edits; texts,
// pads, groups, models and other layers keep their bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/graphics/listing.hpp"

namespace tolvane::core::footprint {

// The requested shapes, normalised (arcs turned so that they run clockwise on
// screen, a closing repeat dropped from a polygon), or the first refusal.
FootprintStep<std::vector<FootprintShape>> parse_graphics_argument(const json& args, EditMode mode);

// One new item's text, from its "(" to its ")", in the file's layout.
std::string render_shape_item(const FootprintShape& shape, std::string_view layer, std::string_view uuid,
                              const ItemLayout& layout);

// The top-level drawing items (fp_curve included) on exactly this layer.
std::vector<const TopLevelItem*> shapes_on_layer(std::span<const TopLevelItem> items, std::string_view layer);

// The whole new text: the selected items removed (replace, delete) each with
// the blanks before it, and the new item texts inserted where they belong.
std::string plan_graphics_edit(std::string_view text, std::span<const TopLevelItem> items,
                               std::span<const TopLevelItem* const> selected, EditMode mode,
                               std::span<const std::string> item_texts, const ItemLayout& layout);

CallToolResult set_footprint_graphics_edit(const json& args);

}  // namespace tolvane::core::footprint
