// The S-expression reader of KiCad text.
//
// Its rules are this system's own and callers depend on them: only space,
// tab, CR and LF separate elements, atoms end at any Unicode White_Space,
// a double quote or a parenthesis, there are no comments, and a malformed
// element anywhere inside the first top-level node fails the whole parse with
// a "Parse" SexpError at offset 0. (The schematic document model has a reader
// of its own with different rules; the two are kept apart on purpose.)
#pragma once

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

// The longest part of the remaining input that a parse error message quotes;
// longer inputs are cut at a character boundary and marked as cut.
inline constexpr std::size_t kParseErrorQuoteLimit = 256;

}  // namespace tolvane::sexp
