/*
 * Maps each reference designator to the placed symbols that carry it, so that repeated lookups
 * need no new scan of the sheet. Both constructors walk the top-level items and hand each symbol
 * to add_symbol, which files its span and item index under the references found in its text. When
 * the items can't be listed, units() searches the text on each call instead.
 */
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {

PlacedUnitIndex::PlacedUnitIndex(std::string_view text) : text_(text) {
  auto items = sexp::schematic_top_level_items(text);
  if (!items) return;
  listed_ = true;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const sexp::SexpItemSummary& item = (*items)[i];
    if (item.kind == "symbol") add_symbol(i, item.start, item.end);
  }
}

// The root must be parsed from this same text, since its spans are used as offsets into it.
PlacedUnitIndex::PlacedUnitIndex(std::string_view text, sexp::SexpNode root) : text_(text) {
  // The items are the root's lists, each named by its first element, as the
  // listing of the text names them.
  if (!root.is_list() || !root.has_head("kicad_sch")) {
    *this = PlacedUnitIndex(text);
    return;
  }
  listed_ = true;
  std::size_t i = 0;
  for (sexp::SexpNode child : root) {
    if (!child.is_list()) continue;
    const sexp::ByteSpan span = child.span();
    if (!child.empty()) {
      const sexp::SexpNode first = *child.begin();
      if (first.is_text() && first.text() == "symbol") add_symbol(i, span.start, span.end);
    }
    // Counts every list, symbol or not, to keep the index equal to the position in the text's
    // listing.
    ++i;
  }
}

void PlacedUnitIndex::add_symbol(std::size_t i, std::size_t start, std::size_t end) {
  const std::string_view item = text_.substr(start, end - start);
  // Library definitions carry a Reference too, but no lib_id.
  if (item.find("(lib_id ") == std::string_view::npos) return;
  constexpr std::string_view kNeedle = "(property \"Reference\" \"";
  for (std::size_t hit = item.find(kNeedle); hit != std::string_view::npos; hit = item.find(kNeedle, hit + kNeedle.size())) {
    const std::size_t open = hit + kNeedle.size();
    auto close = find_closing_quote(item, open);
    if (!close) break;
    // The key is the raw text between the quotes, escapes included, so units() escapes its
    // argument before looking it up.
    std::vector<PlacedUnit>& units = by_reference_[std::string(item.substr(open, *close - open))];
    // Items arrive in ascending order, so checking the last entry is enough: item 7 naming "R1"
    // twice is filed once.
    if (units.empty() || units.back().item != i) units.push_back(PlacedUnit{{start, end}, i});
  }
}

std::vector<PlacedUnit> PlacedUnitIndex::units(std::string_view reference) const {
  if (!listed_) {
    std::vector<PlacedUnit> out;
    // The item index is unknown here, so 0 is a filler and only the span is meaningful.
    for (const sexp::Span& span : symbol_spans_by_reference(text_, reference)) out.push_back(PlacedUnit{span, 0});
    return out;
  }
  auto it = by_reference_.find(quote_sexp_text(reference));
  return it == by_reference_.end() ? std::vector<PlacedUnit>{} : it->second;
}

}  // namespace tolvane::core::sch_batch
