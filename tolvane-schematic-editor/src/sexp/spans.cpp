/*
 * Finds list spans in raw text. The searches by name are passed to the `sexp` layer; the search
 * for a closing parenthesis is done here.
 */
#include "sexp/spans.hpp"

#include "tolvane_sexp/spans.hpp"

namespace tolvane::schematic::spans {
std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name) {
  return sexp::find_list_starts(text, name);
}

// `open` must be the offset of a `(` outside strings, as depth counts from there. In `(a ")" b)`
// the quoted parenthesis is skipped and the result is 8.
std::optional<std::size_t> list_close(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

std::vector<Span> child_list_spans(std::string_view text, std::string_view name) {
  std::vector<Span> out;
  for (const auto& s : sexp::child_list_spans(text, name)) out.emplace_back(s.begin, s.end);
  return out;
}

}  // namespace tolvane::schematic::spans
