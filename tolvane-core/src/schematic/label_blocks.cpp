// The label lists of a sheet's raw text, found and read without a parse of
// the whole sheet, so an edit can rewrite just their bytes.
#include "tolvane_core/schematic/label_blocks.hpp"

#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {

// Finds the first '(' at or after position and counts depth until its match, giving a half-open
// range that includes the closing ')'. Parentheses inside quotes are not counted: (a ")" b) from 0
// gives {0, 9}. Text that ends before depth returns to 0 gives nullopt.
std::optional<sexp::Span> find_balanced_sexp_block(std::string_view text, std::size_t position) {
  if (position >= text.size()) return std::nullopt;
  const std::size_t open = text.find('(', position);
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return sexp::Span{open, i + 1};
  }
  return std::nullopt;
}

// The result is grouped by kind, not in file order, so begin does not rise across the whole list.
// A block that does not parse, or has no plain name or numeric position, is left out.
std::vector<LabelBlock> find_label_blocks(std::string_view text) {
  std::vector<LabelBlock> out;
  for (std::string_view kind : {std::string_view("label"), std::string_view("global_label"),
                                std::string_view("hierarchical_label")}) {
    for (std::size_t start : sexp::find_list_starts(text, kind)) {
      auto block = find_balanced_sexp_block(text, start);
      if (!block) continue;
      auto tree = sexp::sexp_parse(text.substr(block->begin, block->end - block->begin));
      if (!tree) continue;
      sexp::SexpNode node = tree->root();
      if (!node.is_list() || node.size() < 2) continue;
      auto name = node.element(1);
      if (!name || name->is_list()) continue;
      auto at = sexp::sexp_find_child(node, "at");
      if (!at) continue;
      auto x = sexp::sexp_item_f64(*at, 1), y = sexp::sexp_item_f64(*at, 2);
      if (!x || !y) continue;
      // begin is an offset into the whole text, though the tree was parsed from a substring.
      out.push_back(LabelBlock{std::string(name->text()), kind, block->begin, *x, *y});
    }
  }
  return out;
}

// Joins entries of the form "label at (x, y)" with "; ". An empty list gives an empty string; the
// pointers must not be null.
std::string label_entries_text(const std::vector<const LabelBlock*>& blocks) {
  std::string out;
  for (const LabelBlock* b : blocks)
    out += (out.empty() ? "" : "; ") + std::string(b->kind) + " at (" + sexp::shortest_decimal(b->x) + ", " +
           sexp::shortest_decimal(b->y) + ")";
  return out;
}

}  // namespace tolvane::core
