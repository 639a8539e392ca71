// Line arithmetic on a document's text, shared by the command builders and
// the root tables' writers.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::sexp::detail {

// Where the line that holds `at` starts: just after the last line feed
// before it, or 0.
inline std::size_t line_start(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  const std::size_t lf = text.rfind('\n', at - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

}  // namespace tolvane::sexp::detail
