#include "tolvane_sexp/spans.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tolvane_sexp/board_text.hpp"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define TOLVANE_SPANS_SSE2 1
#endif

namespace tolvane::sexp {
namespace {

// The scanners read tens of megabytes per edit: they look for the few bytes
// that matter (parentheses, quotes, backslashes) sixteen at a time and step
// byte by byte only around those.

#ifdef TOLVANE_SPANS_SSE2
// A bit per byte of the 16 at p: bit k set when p[k] is one of a, b, c.
inline unsigned mask_of(const char* p, __m128i a, __m128i b, __m128i c) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, b)), _mm_cmpeq_epi8(x, c));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first offset at or after i whose byte is a, b or c; text.size() when
// there is none.
std::size_t find_any(std::string_view text, std::size_t i, char a, char b, char c) {
  const char* p = text.data();
  const std::size_t n = text.size();
#ifdef TOLVANE_SPANS_SSE2
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    if (unsigned m = mask_of(p + i, va, vb, vc)) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  return n;
}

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
  for (std::size_t i = quote + 1;;) {
    i = find_any(text, i, '"', '\\', '"');
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;  // a backslash makes the next byte ordinary
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_lenient_word(std::string_view word) {
  return std::find(kLenientBoardWords.begin(), kLenientBoardWords.end(), word) != kLenientBoardWords.end();
}

// The ")" that closes the teardrop settings list opening at `open`, read as
// the board reader reads it: a setting word among its elements opens a list
// of its own, which the next ")" closes.
std::optional<std::size_t> lenient_list_close(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  bool head = true;
  for (std::size_t i = open; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth == 0) return i;
      ++i;
    } else if (is_blank(c)) {
      ++i;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_blank(text[end]) && text[end] != '(' && text[end] != ')' && text[end] != '"')
        ++end;
      if (depth == 1 && !std::exchange(head, false) && is_lenient_word(text.substr(i, end - i))) ++depth;
      i = end;
    }
  }
  return std::nullopt;
}

// The ")" that closes the list opening at `open`; none when it never closes.
// Teardrop settings lists close where the board reader closes them.
std::optional<std::size_t> closing_paren(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = open;
#ifdef TOLVANE_SPANS_SSE2
  const __m128i vopen = _mm_set1_epi8('('), vclose = _mm_set1_epi8(')'), vquote = _mm_set1_epi8('"');
  const __m128i vlenient = _mm_set1_epi8(kLenientBoardList.front());
#endif
  while (i < n) {
#ifdef TOLVANE_SPANS_SSE2
    // A block without a quote whose closing parentheses cannot bring the
    // depth to 0 only moves the depth; one where a list may open whose name
    // starts like the teardrop settings' is read byte by byte.
    if (depth > 0 && i + 17 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const auto opens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vopen)));
      const auto closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vclose)));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vquote)));
      const auto lenient = opens & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, vlenient)));
      if (quotes == 0 && lenient == 0 && static_cast<std::size_t>(std::popcount(closes)) < depth) {
        depth = depth + static_cast<std::size_t>(std::popcount(opens)) - static_cast<std::size_t>(std::popcount(closes));
        i += 16;
        continue;
      }
    }
#endif
    i = find_any(text, i, '(', ')', '"');
    if (i >= n) break;
    const char c = p[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '(' && name_matches(text, i, kLenientBoardList)) {
      auto close = lenient_list_close(text, i);
      if (!close || depth == 0) return close;
      i = *close + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (--depth == 0) {
      return i;
    }
    ++i;
  }
  return std::nullopt;
}

// The first offset at or after i of a double quote or of a "(" followed by
// `first`; text.size() when there is none. A sheet has a "(" every twenty
// bytes, and a list of the name sought among them is rare: the others are
// passed over without a stop.
std::size_t find_quote_or_open_of(std::string_view text, std::size_t i, char first) {
  const char* p = text.data();
  const std::size_t n = text.size();
#ifdef TOLVANE_SPANS_SSE2
  const __m128i vopen = _mm_set1_epi8('('), vquote = _mm_set1_epi8('"'), vfirst = _mm_set1_epi8(first);
  for (; i + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i hit = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, vopen), _mm_cmpeq_epi8(next, vfirst)),
                                     _mm_cmpeq_epi8(x, vquote));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"') return i;
    if (p[i] == '(' && i + 1 < n && p[i + 1] == first) return i;
  }
  return n;
}

// The first list with the name from `from` on, outside strings.
std::optional<std::size_t> next_list_start(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t i = from; i < text.size();) {
    // A "(" whose next byte is not the name's first cannot open a list of
    // that name.
    i = name.empty() ? find_any(text, i, '(', '"', '(') : find_quote_or_open_of(text, i, name[0]);
    if (i >= text.size()) break;
    if (text[i] == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (name_matches(text, i, name)) return i;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::size_t> find_list_starts(std::string_view text, std::string_view name) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  while (auto at = next_list_start(text, from, name)) {
    out.push_back(*at);
    from = *at + 1;
  }
  return out;
}

std::optional<std::size_t> first_list_start(std::string_view text, std::string_view name) {
  return next_list_start(text, 0, name);
}

std::optional<Span> list_span_at(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '(') return std::nullopt;
  auto close = closing_paren(text, open);
  if (!close) return std::nullopt;
  return Span{open, *close + 1};
}

std::optional<Span> enclosing_list_span(std::string_view text, std::span<const std::size_t> starts,
                                        std::size_t position) {
  // The starts after the position are never candidates.
  auto it = std::upper_bound(starts.begin(), starts.end(), position);
  while (it != starts.begin()) {
    --it;
    auto close = closing_paren(text, *it);
    if (!close || *close < position) continue;
    return Span{*it, *close + 1};
  }
  return std::nullopt;
}

std::optional<Span> enclosing_list_span(std::string_view text, std::string_view name, std::size_t position) {
  const std::vector<std::size_t> starts = find_list_starts(text, name);
  return enclosing_list_span(text, starts, position);
}

std::vector<Span> child_list_spans(std::string_view text, std::string_view name) {
  auto first = next_list_start(text, 0, name);
  if (!first) return {};
  const std::size_t open = *first;
  auto close = closing_paren(text, open);
  if (!close) return {};
  std::vector<Span> out;
  for (std::size_t i = open + 1; i < *close;) {
    i = find_any(text, i, '(', '"', '(');
    if (i >= *close) break;
    if (text[i] == '"') {
      i = skip_string(text, i);
    } else {
      auto child_close = closing_paren(text, i);
      if (!child_close) break;
      out.push_back(Span{i, *child_close + 1});
      i = *child_close + 1;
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

namespace {

// The clause opening at `open` (a "(uuid" list), when it holds exactly one
// value.
std::optional<UuidClause> uuid_clause_at(std::string_view text, std::size_t open) {
  std::size_t i = open + 5;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  UuidClause out;
  out.open = open;
  std::size_t end = i;
  if (text[i] == '"') {
    end = skip_string(text, i);
    if (end >= text.size()) return std::nullopt;
    out.uuid = text.substr(i + 1, end - i - 2);
    if (out.uuid.find('\\') != std::string_view::npos) return std::nullopt;
  } else {
    while (end < text.size() && !is_blank(text[end]) && text[end] != '(' && text[end] != ')' && text[end] != '"') ++end;
    if (end == i) return std::nullopt;
    out.uuid = text.substr(i, end - i);
    out.bare = true;
  }
  while (end < text.size() && is_blank(text[end])) ++end;
  if (end >= text.size() || text[end] != ')') return std::nullopt;
  return out;
}

}  // namespace

std::vector<UuidClause> uuid_clauses(std::string_view text) {
  std::vector<UuidClause> out;
  for (std::size_t open : find_list_starts(text, "uuid"))
    if (auto c = uuid_clause_at(text, open)) out.push_back(*c);
  return out;
}

std::optional<UuidClause> find_uuid_clause(std::string_view text, std::string_view uuid) {
  for (std::size_t open : find_list_starts(text, "uuid")) {
    auto c = uuid_clause_at(text, open);
    if (c && c->uuid == uuid) return c;
  }
  return std::nullopt;
}

std::unordered_map<std::string_view, std::size_t> first_uuid_clauses(std::string_view text) {
  std::unordered_map<std::string_view, std::size_t> out;
  for (const UuidClause& c : uuid_clauses(text)) out.emplace(c.uuid, c.open);
  return out;
}

UuidQuoting uuid_quoting_of(std::string_view text) {
  for (std::size_t open : find_list_starts(text, "uuid"))
    if (auto c = uuid_clause_at(text, open)) return c->bare ? UuidQuoting::bare : UuidQuoting::quoted;
  return UuidQuoting::quoted;
}

std::string uuid_clause_text(std::string_view uuid, UuidQuoting quoting) {
  if (quoting == UuidQuoting::bare) return "(uuid " + std::string(uuid) + ")";
  return "(uuid \"" + std::string(uuid) + "\")";
}

std::string with_uuid_quoting(std::string_view item_text, UuidQuoting quoting) {
  std::string out;
  out.reserve(item_text.size());
  std::size_t copied = 0;
  for (const UuidClause& c : uuid_clauses(item_text)) {
    if (c.bare == (quoting == UuidQuoting::bare)) continue;
    // Only a value that reads the same bare is written bare.
    if (!c.bare && (c.uuid.empty() || c.uuid.find_first_of(" \t\r\n()") != std::string_view::npos)) continue;
    const std::size_t from = static_cast<std::size_t>(c.uuid.data() - item_text.data()) - (c.bare ? 0 : 1);
    const std::size_t to = from + c.uuid.size() + (c.bare ? 0 : 2);
    out.append(item_text.substr(copied, from - copied));
    if (quoting == UuidQuoting::bare) out.append(c.uuid);
    else out.append("\"").append(c.uuid).append("\"");
    copied = to;
  }
  out.append(item_text.substr(copied));
  return out;
}

}  // namespace tolvane::sexp
