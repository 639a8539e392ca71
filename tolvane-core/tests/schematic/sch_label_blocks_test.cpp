// The label lists of a sheet's raw text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_core/schematic/label_blocks.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::test {
namespace {

TEST(LabelBlocks, FindsOwnPositionsAndSkipsWhatCannotBeRead) {
  // The first label sits inside a quoted string and must not count. NoAt has no position and Open
  // lacks its closing parenthesis, so both drop out without stopping the search.
  const std::string text = "(kicad_sch\n\t(text \"(label \\\"X\\\" (at 1 2 0))\" (at 0 0 0))\n"
                           "\t(hierarchical_label \"H\" (shape input) (at 5 6 0))\n"
                           "\t(label \"Q \\\"q\\\"\" (at 3 4 0))\n\t(label \"NoAt\")\n\t(global_label \"G\" (at 7 8 0))\n"
                           "\t(label \"Open\" (at 9 9 0)\n";
  auto blocks = find_label_blocks(text);
  std::vector<std::string> rows;
  for (const auto& b : blocks)
    rows.push_back(std::string(b.kind) + " " + b.text + " " + sexp::shortest_decimal(b.x) + " " +
                   sexp::shortest_decimal(b.y) + " " + std::string(1, text[b.start]));
  // Rows come grouped by kind, not in text order: H stands before Q in the sheet yet comes last.
  EXPECT_EQ(rows, (std::vector<std::string>{"label Q \"q\" 3 4 (", "global_label G 7 8 (",
                                            "hierarchical_label H 5 6 ("}));
  // The quoted parenthesis at 6 closes nothing; the block opens at 2, closes at 12, and the span's
  // end is one past that.
  EXPECT_EQ(find_balanced_sexp_block("x (a \")\" (b)) y", 0), (sexp::Span{2, 13}));
  EXPECT_FALSE(find_balanced_sexp_block("(a (b)", 0));
  EXPECT_FALSE(find_balanced_sexp_block("abc", 0));
}

}  // namespace
}  // namespace tolvane::core::test
