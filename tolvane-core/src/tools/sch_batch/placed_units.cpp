#include "tolvane_core/tools/sch_field_edits.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {

PlacedUnitIndex::PlacedUnitIndex(std::string_view text) : text_(text) {
  auto items = sexp::schematic_top_level_items(text);
  if (!items) return;
  listed_ = true;
  constexpr std::string_view kNeedle = "(property \"Reference\" \"";
  for (std::size_t i = 0; i < items->size(); ++i) {
    const sexp::SexpItemSummary& item = (*items)[i];
    // Library definitions carry a Reference too, but no lib_id.
    if (item.kind != "symbol" || item.text.find("(lib_id ") == std::string_view::npos) continue;
    for (std::size_t hit = item.text.find(kNeedle); hit != std::string_view::npos;
         hit = item.text.find(kNeedle, hit + kNeedle.size())) {
      const std::size_t open = hit + kNeedle.size();
      auto close = find_closing_quote(item.text, open);
      if (!close) break;
      std::vector<PlacedUnit>& units = by_reference_[std::string(item.text.substr(open, *close - open))];
      if (units.empty() || units.back().item != i) units.push_back(PlacedUnit{{item.start, item.end}, i});
    }
  }
}

std::vector<PlacedUnit> PlacedUnitIndex::units(std::string_view reference) const {
  if (!listed_) {
    std::vector<PlacedUnit> out;
    for (const sexp::Span& span : symbol_spans_by_reference(text_, reference)) out.push_back(PlacedUnit{span, 0});
    return out;
  }
  auto it = by_reference_.find(quote_sexp_text(reference));
  return it == by_reference_.end() ? std::vector<PlacedUnit>{} : it->second;
}

}  // namespace tolvane::core::sch_batch
