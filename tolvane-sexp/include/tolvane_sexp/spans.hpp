// Raw-text scanners that find KiCad S-expression lists without parsing. They
// look at bytes only (every structural character is ASCII): a double quote
// opens a string, a backslash inside a string makes the next byte ordinary,
// parentheses in strings do not count, and there are no comments. A list's
// name is the bytes right after its "(", followed by white space, "(", ")" or
// the end of the text. None of them fails. A list closes where the board
// reader (board_text.hpp) closes it: inside teardrop settings, a setting word
// written without its "(" opens its list all the same.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane::sexp {

// Half-open byte range, from a list's "(" to one past its ")".
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Offsets of the "(" of every list with the name, at any depth, in text order.
std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name);
// The first of them: find_list_starts(text, name).front() without looking
// further.
std::optional<std::size_t> first_list_start(std::string_view text, std::string_view name);

// The list that opens at `open` (its "(" at that offset), up to its matching
// ")"; none when `open` is no "(" or the list never closes.
std::optional<Span> list_span_at(std::string_view text, std::size_t open);

// The innermost list with the name that contains the position (its "(" and
// ")" count as inside).
std::optional<Span> enclosing_list_span(std::string_view text, std::string_view name, std::size_t position);
// The same, for many positions in one text: `starts` is find_list_starts of
// the text and the name, found once.
std::optional<Span> enclosing_list_span(std::string_view text, std::span<const std::size_t> starts,
                                        std::size_t position);

// The direct child lists of the first list with the name, in text order.
std::vector<Span> child_list_spans(std::string_view text, std::string_view name);

// The span that deletes the first list at or after `start` together with its
// line: its indentation and the line break that ends the previous line.
std::optional<Span> item_removal_span(std::string_view text, std::size_t start);

}  // namespace tolvane::sexp
