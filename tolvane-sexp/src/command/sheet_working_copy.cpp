/*
 * Keeps a schematic's text unchanged beside the byte ranges of its top-level items, and holds each
 * replacement text with its item. The ranges keep referring to the base until text() turns the
 * replacements into edits and applies them together.
 */
#include "tolvane_sexp/sheet_working_copy.hpp"

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

Result<SheetWorkingCopy> SheetWorkingCopy::open(std::string text) {
  SheetWorkingCopy copy;
  copy.base_ = std::move(text);
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(copy.base_));
  copy.items_.reserve(items.size());
  for (const auto& listed : items) copy.items_.push_back(Item{listed.start, listed.end, std::nullopt});
  return copy;
}

std::optional<SheetWorkingCopy> SheetWorkingCopy::open(std::string text, SexpNode root) {
  const std::vector<Span> spans = child_list_spans(text, "kicad_sch");
  std::vector<Item> items;
  items.reserve(spans.size());
  bool same = !spans.empty() && root.is_list();
  if (same)
    for (SexpNode child : root) {
      if (!child.is_list()) continue;
      const ByteSpan span = child.span();
      // The tree's lists must match the ranges scanned from the text, one by one in order, or
      // replacements would land on the wrong bytes. The size test comes first to keep the index in
      // range.
      if (items.size() >= spans.size() || span.start != spans[items.size()].begin ||
          span.end != spans[items.size()].end) {
        same = false;
        break;
      }
      items.push_back(Item{span.start, span.end, std::nullopt});
    }
  // Also catches a tree that ends early, with fewer lists than the text has.
  if (!same || items.size() != spans.size()) return std::nullopt;
  SheetWorkingCopy copy;
  copy.base_ = std::move(text);
  copy.items_ = std::move(items);
  return copy;
}

// The view points into the replacement or base_, so replacing this item's text can leave it
// dangling.
std::string_view SheetWorkingCopy::item_text(std::size_t item) const {
  const Item& i = items_[item];
  if (i.current) return *i.current;
  return std::string_view(base_).substr(i.start, i.end - i.start);
}

void SheetWorkingCopy::set_item_text(std::size_t item, std::string text) { items_[item].current = std::move(text); }

std::string SheetWorkingCopy::text() const {
  std::vector<Edit> edits;
  for (const Item& item : items_)
    if (item.current) edits.push_back({*item.current, item.start, item.end});
  return apply_edits(base_, std::move(edits));
}

}  // namespace tolvane::sexp
