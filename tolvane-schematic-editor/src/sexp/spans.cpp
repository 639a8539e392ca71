#include "sexp/spans.hpp"

namespace tolvane::schematic::spans {
namespace {
bool name_ends(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')'; }
}  // namespace

std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name) {
  return find_list_starts_if(text, [&](std::size_t i) {
    if (text.substr(i + 1, name.size()) != name) return false;
    std::size_t after = i + 1 + name.size();
    return after >= text.size() || name_ends(text[after]);
  });
}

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
  auto starts = find_list_starts(text, name);
  if (starts.empty()) return out;
  auto close = list_close(text, starts[0]);
  if (!close) return out;
  bool in_string = false;
  for (std::size_t i = starts[0] + 1; i < *close; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      auto child_close = list_close(text, i);
      if (!child_close) break;
      out.emplace_back(i, *child_close + 1);
      i = *child_close;
    }
  }
  return out;
}

}  // namespace tolvane::schematic::spans
