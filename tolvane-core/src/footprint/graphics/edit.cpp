/*
 * Rewrites the drawn shapes that a footprint file holds on one layer, by appending, replacing or
 * removing them, and changes the file as text so that everything outside the edits keeps its
 * bytes. The entry point reads and parses the file, selects the layer's shapes, renders the new
 * ones, and turns the change into offset-based edits applied in one go. Nothing is written when a
 * group holds a shape that would be removed, or when the resulting text equals the old. After a
 * write the file is read back, and its shapes must match the intended texts exactly. Items are
 * pointers and offsets into a single text, so they must not be mixed with those located in
 * another.
 */
#include "tolvane_core/footprint/graphics/edit.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/kicad/library/symbol_body.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {

using sexp::SexpNode;

constexpr std::string_view kOperation = "set_footprint_graphics";

// Decides what counts as a shape here. Curves are included although no ShapeKind renders one, so
// an existing fp_curve on the layer is selected and removed like the rest, while fp_text is left
// alone.
bool is_drawing_head(SexpNode node) {
  for (std::string_view head : {"fp_line", "fp_arc", "fp_rect", "fp_poly", "fp_circle", "fp_curve"})
    if (node.has_head(head)) return true;
  return false;
}

std::string xy_text(std::string_view name, ShapePoint p) {
  return "(" + std::string(name) + " " + sexp::format_nm_as_mm(p.x) + " " + sexp::format_nm_as_mm(p.y) + ")";
}

// Slices each item's exact bytes, without the blanks around it. The items must have been located
// in this same text, because start and end are offsets into it.
std::vector<std::string> shape_item_texts(std::string_view text, std::span<const TopLevelItem* const> selected) {
  std::vector<std::string> out;
  out.reserve(selected.size());
  for (const TopLevelItem* item : selected) out.emplace_back(text.substr(item->start, item->end - item->start));
  return out;
}

// Returns the offset just after the last non-blank character before `at`, or 0 when there is none.
// In "(a)\n  (b)" the item (b) starts at 6 and the result is 3, the end of (a).
std::size_t blanks_start(std::string_view text, std::size_t at) {
  while (at > 0 && std::string_view(" \t\n\f\r").find(text[at - 1]) != std::string_view::npos) --at;
  return at;
}

// Gives at most one id per shape, from the first key present in the order uuid, tstamp, id. A
// shape with none of them adds nothing, so the result can be shorter than the selection.
std::vector<std::string> shape_item_ids(std::span<const TopLevelItem* const> selected) {
  std::vector<std::string> ids;
  for (const TopLevelItem* item : selected) {
    for (std::string_view key : {"uuid", "tstamp", "id"}) {
      if (!sexp::sexp_find_child(item->node, key)) continue;
      ids.emplace_back(sexp::sexp_child_value(item->node, key).value_or(""));
      break;
    }
  }
  return ids;
}

// Explains why a group blocks the edit, or returns nothing when no member is a selected shape.
// Members are matched by id text against the list from shape_item_ids.
std::optional<std::string> group_holding_reason(SexpNode group, const std::vector<std::string>& ids) {
  auto members = sexp::sexp_find_child(group, "members");
  // The list's own head counts as an element, so a size below 2 means the group has no members.
  if (!members || members->size() < 2) return std::nullopt;
  std::size_t n = 0;
  bool first = true;
  for (SexpNode member : *members) {
    if (first) {
      first = false;
      continue;
    }
    if (member.is_list()) continue;
    if (std::find(ids.begin(), ids.end(), member.text()) != ids.end()) ++n;
  }
  if (n == 0) return std::nullopt;
  std::string label;
  // The name, if there is one, is the element right after the head. A list in that place or an
  // empty string counts as unnamed.
  if (auto name = group.element(1); name && !name->is_list() && !name->text().empty()) {
    // Dumping through JSON quotes and escapes the name, and the replace handler substitutes
    // invalid UTF-8 instead of throwing.
    label = "Group " + json(std::string(name->text())).dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    // Without any id the message reads "The unnamed group with no uuid holds 2 of the selected
    // shapes."
    std::string id = "with no uuid";
    for (std::string_view key : {"uuid", "tstamp", "id"}) {
      if (auto v = sexp::sexp_child_value(group, key)) {
        id = std::string(*v);
        break;
      }
    }
    label = "The unnamed group " + id;
  }
  return label + " holds " + std::to_string(n) + " of the selected shapes.";
}

}  // namespace

// Builds one item starting at its opening parenthesis, with no newline or indent before it;
// plan_graphics_edit adds those. The children sit at level 2 and the closing parenthesis at level
// 1, which suits an item directly under the footprint root.
std::string render_shape_item(const FootprintShape& shape, std::string_view layer, std::string_view uuid,
                              const ItemLayout& layout) {
  // Starts a new line indented k times, using the newline and indent taken from the file's layout.
  auto level = [&](std::size_t k) {
    std::string out = layout.newline;
    for (std::size_t i = 0; i < k; ++i) out += layout.indent;
    return out;
  };
  std::string out = "(" + std::string(shape_head(shape.kind));
  switch (shape.kind) {
    case ShapeKind::Line:
    case ShapeKind::Rect:
      out += level(2) + xy_text("start", shape.start) + level(2) + xy_text("end", shape.end);
      break;
    case ShapeKind::Arc:
      out += level(2) + xy_text("start", shape.start) + level(2) + xy_text("mid", shape.mid) + level(2) +
             xy_text("end", shape.end);
      break;
    case ShapeKind::Circle:
      out += level(2) + xy_text("center", shape.center) + level(2) + xy_text("end", shape.end);
      break;
    case ShapeKind::Poly: {
      out += level(2) + "(pts";
      const std::size_t row_start = 3 * layout.indent.size();
      std::size_t column = row_start;
      bool row_has_point = false;
      for (ShapePoint p : shape.points) {
        std::string point = xy_text("xy", p);
        // The column is tested before the point is added, so a row may run past 98. With a
        // one-character indent and 8-character points the column goes 11, 20, and so on to 92, one
        // more point takes it to 101, and the next starts a new row: 11 points per row.
        if (row_has_point && column <= 98) {
          out += " " + point;
          column += 1 + point.size();
        } else {
          out += level(3) + point;
          column = row_start + point.size();
          row_has_point = true;
        }
      }
      out += level(2) + ")";
      break;
    }
  }
  out += level(2) + "(stroke" + level(3) + "(width " + sexp::format_nm_as_mm(shape.width) + ")" + level(3) +
         "(type solid)" + level(2) + ")";
  // Only closed shapes carry a fill; lines and arcs are written without one.
  if (shape.kind != ShapeKind::Line && shape.kind != ShapeKind::Arc)
    out += level(2) + (shape.fill ? "(fill yes)" : "(fill no)");
  out += level(2) + "(layer " + sexp_quote_string(layer) + ")";
  out += level(2) + "(uuid " + sexp_quote_string(uuid) + ")";
  out += level(1) + ")";
  return out;
}

// Keeps document order, which the insertion point and the readback comparison both rely on. The
// pointers refer into `items`, so that storage must outlive the result. An item without a layer
// value never matches.
std::vector<const TopLevelItem*> shapes_on_layer(std::span<const TopLevelItem> items, std::string_view layer) {
  std::vector<const TopLevelItem*> out;
  for (const auto& item : items)
    if (is_drawing_head(item.node) && sexp::sexp_child_value(item.node, "layer") == std::optional(layer))
      out.push_back(&item);
  return out;
}

// Computes the new text without touching the file. All edits use offsets into the original text,
// so none has to allow for the shift caused by another. With no item texts only the removals
// remain.
std::string plan_graphics_edit(std::string_view text, std::span<const TopLevelItem> items,
                               std::span<const TopLevelItem* const> selected, EditMode mode,
                               std::span<const std::string> item_texts, const ItemLayout& layout) {
  std::vector<sexp::Edit> edits;
  // Each removal starts at the blanks before the shape, so its line break and indent go with it
  // and no empty line stays behind. Ranges of neighbouring shapes touch but do not overlap,
  // because blanks_start stops at the previous closing parenthesis.
  if (mode != EditMode::Append)
    for (const TopLevelItem* item : selected) edits.push_back(sexp::Edit{"", blanks_start(text, item->start), item->end});
  if (!item_texts.empty()) {
    std::size_t at = 0;
    // A replacement lands where the first removed shape began; an append goes right behind the
    // last shape already on the layer, so old shapes stay ahead of new ones.
    if (!selected.empty()) {
      at = mode == EditMode::Replace ? blanks_start(text, selected.front()->start) : selected.back()->end;
    } else {
      // With nothing on this layer, the new shapes follow the last drawing on any layer.
      const TopLevelItem* last_drawing = nullptr;
      for (const auto& item : items)
        if (is_drawing_head(item.node)) last_drawing = &item;
      const TopLevelItem* before = nullptr;
      if (!last_drawing) {
        for (const auto& item : items) {
          SexpNode n = item.node;
          auto second = n.element(1);
          // Only user text stops the search; fp_text of another kind is passed over, so the shapes
          // go after it.
          bool user_text = n.has_head("fp_text") && second && second->is_atom() && second->text() == "user";
          if (n.has_head("pad") || n.has_head("zone") || n.has_head("group") || n.has_head("model") ||
              n.has_head("embedded_fonts") || user_text) {
            before = &item;
            break;
          }
        }
      }
      // Stopping ahead of the blanks before `before` leaves that item its own newline and indent,
      // since each inserted item brings its own in front.
      if (last_drawing)
        at = last_drawing->end;
      else if (before)
        at = blanks_start(text, before->start);
      else
        at = top_level_insertion_point(text, items, items.size());
    }
    std::string inserted;
    for (const auto& item_text : item_texts) inserted += layout.newline + layout.indent + item_text;
    // Listed after the removals, so that at a shared start the removal goes
    // first and the new items land where the old one began.
    edits.push_back(sexp::Edit{std::move(inserted), at, at});
  }
  return sexp::apply_edits(std::string(text), std::move(edits));
}

// Runs the whole edit: refuse early, plan in memory, commit, then confirm from disk. Failures
// before the commit leave the file as it was.
Result<FootprintGraphicsEdit> edit_footprint_graphics(const fs::path& path,
                                                                              std::string_view layer, EditMode mode,
                                                                              std::span<const FootprintShape> shapes) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_footprint_file(path));
  auto tree = parse_footprint_root(text);
  if (!tree) return std::unexpected(refuse_argument("footprint_path", tree.error().message()));
  auto items = locate_top_level_items(text, tree->root());
  if (!items) return std::unexpected(refuse_argument("footprint_path", items.error().message()));
  std::vector<const TopLevelItem*> selected = shapes_on_layer(*items, layer);

  // Append removes nothing, so groups matter only to the other modes. All groups are examined
  // before refusing, so that the message names every one that blocks.
  if (mode != EditMode::Append) {
    const std::vector<std::string> ids = shape_item_ids(selected);
    std::vector<std::string> reasons;
    for (const auto& item : *items)
      if (item.node.has_head("group"))
        if (auto reason = group_holding_reason(item.node, ids)) reasons.push_back(std::move(*reason));
    if (!reasons.empty()) {
      // Must be built before `reasons` is moved into the error below.
      const std::string joined = text::joined(reasons, " ");
      std::string message = "Nothing was written: " + std::string(edit_mode_name(mode)) + " would remove shapes on " +
                            std::string(layer) +
                            " that belong to a group, and KiCad would then shrink or delete the group when it next "
                            "saves the footprint. " +
                            joined + " Take them out of the group in KiCad first, or use append.";
      return std::unexpected(
          refuse(ToolError::plan_blocked(std::string(kOperation), std::move(reasons)), std::move(message)));
    }
  }

  const ItemLayout layout = match_line_endings(text, *items);
  std::vector<std::string> uuids;
  // The ids are created up front because they are needed twice: for rendering the items, and for
  // recognising them in the file read back.
  for (std::size_t i = 0; i < shapes.size(); ++i) uuids.push_back(sexp::new_uuid_string());
  std::vector<std::string> item_texts;
  for (std::size_t i = 0; i < shapes.size(); ++i)
    item_texts.push_back(render_shape_item(shapes[i], layer, uuids[i], layout));
  std::string new_text = plan_graphics_edit(text, *items, selected, mode, item_texts, layout);

  // Reached when there is nothing to remove and nothing to add. The file is not written, and both
  // counts equal the current selection.
  if (new_text == text) return FootprintGraphicsEdit{false, selected.size(), selected.size(), {}};
  // The texts the layer should hold afterwards, in document order. An append keeps the old shapes
  // first, matching the insertion behind the last of them; otherwise only the new ones are
  // expected.
  std::vector<std::string> expected;
  if (mode == EditMode::Append) expected = shape_item_texts(text, selected);
  expected.insert(expected.end(), item_texts.begin(), item_texts.end());

  run_before_commit_hook(path);
  TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::footprint, text, std::move(new_text), kOperation));
  TOLVANE_ASSIGN_OR_RETURN(auto back, verify_footprint_readback(path, kOperation));
  // From here on the file has been written, so a problem is reported as an unconfirmed write and
  // no longer as a refusal.
  auto unconfirmed = [&](std::string reason) {
    return std::unexpected(write_unconfirmed(path, kOperation, std::move(reason)));
  };
  auto back_tree = parse_footprint_root(back);
  if (!back_tree) return unconfirmed("the file read back after writing " + back_tree.error().message());
  auto back_items = locate_top_level_items(back, back_tree->root());
  if (!back_items) return unconfirmed("in the file read back after writing, " + back_items.error().message());
  std::vector<const TopLevelItem*> back_selected = shapes_on_layer(*back_items, layer);
  // Compares count, order and exact bytes, so a shape that was lost, moved or reformatted fails
  // the check.
  if (shape_item_texts(back, back_selected) != expected)
    return unconfirmed("the shapes on " + std::string(layer) + " read back after writing are not the ones intended");
  FootprintGraphicsEdit done{true, selected.size(), back_selected.size(), {}};
  // Reports the added shapes as parsed from the file, not as requested. Shapes kept by an append
  // are skipped, because their ids are not among the new ones.
  for (const TopLevelItem* item : back_selected) {
    auto uuid = sexp::sexp_child_value(item->node, "uuid");
    if (!uuid || std::find(uuids.begin(), uuids.end(), *uuid) == uuids.end()) continue;
    if (auto shape = read_footprint_shape(item->node)) done.added.push_back({std::move(*shape), std::string(*uuid)});
  }
  return done;
}

}  // namespace tolvane::core::footprint
