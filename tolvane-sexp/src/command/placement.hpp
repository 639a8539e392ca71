// Where the schematic commands put an inserted item; shared with the sheet
// working copy so that both insert with the same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp::detail {

// The item, a line feed and the anchor line's indentation, at the anchor's start.
Result<Edit> insertion_before(std::string_view text, const SexpItemSummary& anchor, const std::string& after);
// The item on a line of its own before the line of the root's closing
// parenthesis (or, for a root written on one line, just before that parenthesis).
Result<Edit> insertion_at_end(std::string_view text, const std::vector<SexpItemSummary>& items,
                              const std::string& after);

}  // namespace tolvane::sexp::detail
