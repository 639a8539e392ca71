// The labels of a saved sheet as they stand in its raw text: where each
// label list starts, its text and its position, so that a label edit can
// rewrite just those bytes and keep every other one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {

// One label list of the text: its text (escapes resolved), its list name
// ("label", "global_label" or "hierarchical_label"), the offset of its "("
// in the text it was read from, and the X and Y of its own (at ...) list.
struct LabelBlock {
  std::string text;
  std::string_view kind;
  std::size_t start = 0;
  double x = 0;
  double y = 0;
};

// Every readable label list, net labels first, then global, then
// hierarchical ones, each kind in text order. A list that never closes, does
// not parse, has no text or no position of its own is left out; "(label"
// inside a quoted string is no label. Never fails.
std::vector<LabelBlock> find_label_blocks(std::string_view text);

// The list from the first "(" at or after `position` to one past the ")"
// that closes it (parentheses inside quoted strings do not count); none when
// no "(" follows or the text ends first.
std::optional<sexp::Span> find_balanced_sexp_block(std::string_view text, std::size_t position);

// "<kind> at (<x>, <y>)" per block, joined by "; ", numbers in their shortest
// form.
std::string label_entries_text(const std::vector<const LabelBlock*>& blocks);

}  // namespace tolvane::core
