// The S-expression reader of KiCad text.
//
// Its rules are this system's own and callers depend on them: only space,
// tab, CR and LF separate elements, atoms end at any Unicode White_Space,
// a double quote or a parenthesis, there are no comments, and a malformed
// element anywhere inside the first top-level node fails the whole parse with
// a "Parse" SexpError at offset 0, which also says what stopped the parse and
// where. The schematic model reads through the rules of SexpReadRules that
// make this reader read as KiCad's schematic lexer does.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// Parses a document. One top-level node is the root itself; several become a
// wrapper list whose element 0 is itself a list. A node that fails after the
// first one ends the document silently. The tree keeps a copy of the text.
Result<SexpTree> sexp_parse(std::string_view text);
// The same, taking the text over instead of copying it.
Result<SexpTree> sexp_parse_owned(std::string text);

// Where a KiCad loader reads more than the rules above take.
struct SexpReadRules {
  // Only the first top-level node is read: KiCad's loaders stop at the close
  // of the root list and never look at what follows it.
  bool first_node_only = false;
  // Inside a list headed `lenient_list`, an element that is one of the bare
  // `lenient_words` opens a list of its own, which the next ")" closes, as if
  // "(" stood before it. KiCad 9 wrote "(curved_edges no)filter_ratio 0.9)"
  // into teardrop settings, and its loader reads the word that way. Such a
  // list's span starts at the word. Every word must be two bytes or longer.
  std::string_view lenient_list;
  std::span<const std::string_view> lenient_words;
  // Only space, tab, CR and LF end an atom (besides a quote or a
  // parenthesis): a vertical tab, a form feed or a Unicode space is a byte
  // of the atom, as KiCad's own lexer reads a schematic.
  bool ascii_separators_only = false;
  // Lists stand at most this many deep, the outermost counted (0: no
  // limit); a "(" past it fails the parse, its kind TooDeep.
  std::size_t max_depth = 0;
};
Result<SexpTree> sexp_parse_with(std::string text, const SexpReadRules& rules);

// Appends the character of the escape whose backslash stands at
// `content[at]` in the text of a quoted string, as KiCad's lexer decodes it,
// and gives the bytes it took: \" \\ \a \b \f \n \r \t \v, \x and one or
// two hex digits, one to three octal digits, and \x with no hex digit as an
// "x". Before any other byte the backslash stays, and takes only itself.
std::size_t append_unescaped(std::string& out, std::string_view content, std::size_t at);

// The longest part of the remaining input that a parse error message quotes;
// longer inputs are cut at a character boundary and marked as cut.
inline constexpr std::size_t kParseErrorQuoteLimit = 256;

}  // namespace tolvane::sexp
