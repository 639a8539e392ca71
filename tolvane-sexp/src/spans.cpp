#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {
namespace {

bool name_matches(std::string_view text, std::size_t open, std::string_view name) {
  std::size_t at = open + 1;
  if (text.substr(at, name.size()) != name) return false;
  std::size_t after = at + name.size();
  if (after == text.size()) return true;
  char c = text[after];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')';
}

// Offset one past the string that opens at `quote`; text.size() when unclosed.
std::size_t skip_string(std::string_view text, std::size_t quote) {
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The ")" that closes the list opening at `open`; none when it never closes.
std::optional<std::size_t> closing_paren(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (text[i] == '(' && name_matches(text, i, name)) out.push_back(i);
    ++i;
  }
  return out;
}

std::optional<Span> list_span_at(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '(') return std::nullopt;
  auto close = closing_paren(text, open);
  if (!close) return std::nullopt;
  return Span{open, *close + 1};
}

std::optional<Span> enclosing_list_span(std::string_view text, std::string_view name, std::size_t position) {
  auto starts = find_list_starts(text, name);
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (*it > position) continue;
    auto close = closing_paren(text, *it);
    if (!close || *close < position) continue;
    return Span{*it, *close + 1};
  }
  return std::nullopt;
}

std::vector<Span> child_list_spans(std::string_view text, std::string_view name) {
  auto starts = find_list_starts(text, name);
  if (starts.empty()) return {};
  std::size_t open = starts.front();
  auto close = closing_paren(text, open);
  if (!close) return {};
  std::vector<Span> out;
  for (std::size_t i = open + 1; i < *close;) {
    char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
    } else if (c == '(') {
      auto child_close = closing_paren(text, i);
      if (!child_close) break;
      out.push_back(Span{i, *child_close + 1});
      i = *child_close + 1;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<Span> item_removal_span(std::string_view text, std::size_t start) {
  std::size_t open = text.find('(', start);
  if (open == std::string_view::npos) return std::nullopt;
  auto close = closing_paren(text, open);
  if (!close) return std::nullopt;
  std::size_t begin = open;
  while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  if (begin > 0 && text[begin - 1] == '\n') {
    --begin;
    if (begin > 0 && text[begin - 1] == '\r') --begin;
  }
  return Span{begin, *close + 1};
}

}  // namespace tolvane::sexp
