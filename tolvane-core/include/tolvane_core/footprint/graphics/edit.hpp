// The drawn shapes of one layer of a library footprint file appended,
// replaced or deleted as byte-range edits; texts, pads, groups, models and
// other layers keep their bytes.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/graphics/listing.hpp"

namespace tolvane::core::footprint {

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

struct AddedShape {
  FootprintShape shape;
  std::string item_id;
};
struct FootprintGraphicsEdit {
  bool written = false;
  std::size_t matched = 0;        // the shapes on the layer before
  std::size_t graphic_count = 0;  // the shapes on the layer now
  std::vector<AddedShape> added;  // the new items as read back, in file order
};

// The shapes of one layer of the footprint file at `path` (already checked to
// be one) appended, replaced or deleted: the locked read, the refusal of a
// replace or delete that would take shapes out of a group, the new items with
// fresh UUIDs in the file's layout, the guarded write and the read-back that
// proves the layer holds exactly the intended items. A refusal is an Error
// carrying its answer; nothing is written when the text would
// not change.
Result<FootprintGraphicsEdit> edit_footprint_graphics(const std::filesystem::path& path, std::string_view layer,
                                                      EditMode mode, std::span<const FootprintShape> shapes);

}  // namespace tolvane::core::footprint
