// Byte-range edits of a document's text exactly as it was read: everything an
// edit does not touch (layout, line endings, item order, unmodelled nodes)
// stays byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

// Replaces bytes [start, end) of the text as read. An insertion has
// start == end; a deletion has an empty replacement.
struct Edit {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Replaces bytes [start, end) in place. Throws std::logic_error (a programming
// error of the caller) when an offset lies inside a multi-byte UTF-8 character
// or outside the text.
void replace_byte_range(std::string& text, std::size_t start, std::size_t end, std::string_view replacement);

// Applies the edits from the back of the text to the front (stable sort by
// start, largest first), so that non-overlapping edits all refer to the text
// as read. Overlaps are not detected. Throws std::logic_error with "Edit start
// > end", "Edit end out of bounds" or a character-boundary message when the
// caller broke a precondition.
std::string apply_edits(std::string text, std::vector<Edit> edits);
// apply_edits of a copy of `text`, made without first copying the whole
// text when the edits are disjoint.
std::string apply_edits_to_copy(std::string_view text, std::vector<Edit> edits);

// `InvalidValue` naming the first byte of `text` that is not UTF-8 and
// `what` is therefore left as it is. Edits planned between the tokens of a
// parsed text fall on whole characters only where the text is UTF-8: a
// writer that may be handed bytes no reader checked asks this before it
// plans, and refuses where applying its edits would break a precondition.
Result<void> require_utf8_to_edit(std::string_view text, std::string_view what);

// A fresh random version-4 UUID: 36 lowercase hex digits and hyphens, 8-4-4-4-12.
std::string new_uuid_string();

}  // namespace tolvane::sexp
