// String-aware raw-text scanning of list spans, for code that must cut or
// replace list text without parsing it. The named-list scanners are the
// document layer's; `list_close` and the filtered scan are the model's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::schematic::spans {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end), end one past ')'

// Offsets of every '(' outside strings for which `accept(offset)` holds.
template <typename Accept>
std::vector<std::size_t> find_list_starts_if(std::string_view text, Accept accept) {
  std::vector<std::size_t> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(' && accept(i)) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name);
// Offset of the ')' closing the list that opens at `open`, strings skipped.
std::optional<std::size_t> list_close(std::string_view text, std::size_t open);
std::vector<Span> child_list_spans(std::string_view text, std::string_view name);

}  // namespace tolvane::schematic::spans
