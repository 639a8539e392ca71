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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// ---- uuid clauses ----
//
// KiCad 6 and 7 wrote uuids bare, (uuid 0a1b…), KiCad 8 and later quote
// them, (uuid "0a1b…"), and each KiCad reads both: an item is found by its
// uuid in either form, and a writer keeps the form of the file it edits.

struct UuidClause {
  std::size_t open = 0;   // the clause's "("
  std::string_view uuid;  // the value as written, quotes left out
  bool bare = false;
  friend bool operator==(const UuidClause&, const UuidClause&) = default;
};

// Every (uuid X) and (uuid "X") of the text at any depth, in text order; a
// clause without a single value (or with an escape in its string) is none.
std::vector<UuidClause> uuid_clauses(std::string_view text);
// The first clause of that uuid, in either form.
std::optional<UuidClause> find_uuid_clause(std::string_view text, std::string_view uuid);
// The "(" of the first clause of each uuid, found in one pass: for callers
// that look up many uuids in one text. The keys view the text.
std::unordered_map<std::string_view, std::size_t> first_uuid_clauses(std::string_view text);

enum class UuidQuoting : std::uint8_t { quoted, bare };
// How the text writes its uuids: as its first uuid clause does; quoted when
// it has none.
UuidQuoting uuid_quoting_of(std::string_view text);
// "(uuid X)" or "(uuid \"X\")".
std::string uuid_clause_text(std::string_view uuid, UuidQuoting quoting);
// A new item's text with its uuid clauses (at any depth) in that form, every
// other byte as it was: an item added to a KiCad 6 or 7 sheet is written as
// those KiCads wrote theirs.
std::string with_uuid_quoting(std::string_view item_text, UuidQuoting quoting);

}  // namespace tolvane::sexp
