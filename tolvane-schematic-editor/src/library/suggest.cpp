/*
 * Suggests symbols for a library id that names no exact match, by gathering names and ranking them
 * by closeness. The id is split at its first colon: the part before it goes to the resolver, whose
 * paths are read both as directories of symbol files and as single library files. The names found
 * are sorted, stripped of repeats and scored against the part after the colon. Lower scores come
 * first, and names too far from the request are dropped.
 */
#include <algorithm>

#include "document_io.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/library.hpp"

namespace tolvane::schematic {
namespace fs = std::filesystem;
namespace {

// Empty pieces are dropped, so each word has at least one character, which the scoring relies on
// when it takes w[0]. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final word is pushed by the same
  // branch as the others.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '_' || s[i] == '-' || s[i] == '.') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Unicode scalar values of UTF-8 text; a malformed byte counts as one value.
std::vector<std::uint32_t> scalars(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    // The lead byte keeps its payload bits alone: two bytes C3 A9 give 0x03, then 0x03 << 6 | 0x29
    // = 0xE9.
    std::uint32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Edit distance over characters rather than bytes, with one row of the table kept and overwritten
// for each character of a. "LM358" against "LM324" gives 2, for two substitutions.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  auto x = scalars(a), y = scalars(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // The value from the row above is saved before it is overwritten, since the next column
      // needs it as its diagonal.
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Adds the stem of each kicad_sym file in the directory as a name. A path that cannot be listed as
// a directory adds nothing, and an error midway keeps the names found so far.
void names_from_directory(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    std::string file = platform::path_bytes(p.filename());
    auto dot = file.rfind('.');
    if (dot == std::string::npos || file.substr(dot + 1) != "kicad_sym") continue;
    std::string stem = file.substr(0, dot);
    if (text::is_valid_utf8(stem)) out.push_back(std::move(stem));
  }
}

// The names of the library's own symbols: the lists `(symbol "NAME" ...)`
// directly inside the root, never a unit such as "R_0_1" nested in one. A
// scan of the nesting that skips quoted texts, so a parenthesis in a value
// counts for nothing.
void names_from_file(const fs::path& file, std::vector<std::string>& out) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) return;
  auto text = document_io::read_file_string(file);
  if (!text) return;
  static constexpr std::string_view kHead = "symbol \"";
  const std::string_view t = *text;
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
    } else if (c == ')') {
      --depth;
    } else if (c == '(') {
      ++depth;
      if (depth != 2 || t.substr(i + 1, kHead.size()) != kHead) continue;
      const std::size_t begin = i + 1 + kHead.size();
      std::size_t quote = begin;
      bool escaped = false;
      // A backslash takes the next character with it, so an escaped quote does not end the name.
      // Names holding an escape or a colon are left out below.
      for (; quote < t.size() && t[quote] != '"'; ++quote)
        if (t[quote] == '\\') escaped = true, ++quote;
      if (quote >= t.size()) return;
      std::string name(t.substr(begin, quote - begin));
      // The scan resumes at the closing quote, and the loop's own step moves past it; otherwise
      // that quote would be taken for the start of a new text.
      i = quote;
      if (!escaped && name.find(':') == std::string::npos) out.push_back(std::move(name));
    }
  }
}

}  // namespace

// Gives 1 to a match by initials, word prefixes or containment either way, and the edit distance
// to the rest. Case counts throughout. An exact match is a containment and so scores 1 as well.
std::optional<unsigned> score_symbol_suggestion(std::string_view requested, std::string_view candidate) {
  auto qw = words(requested), cw = words(candidate);
  unsigned score;
  std::string initials;
  for (auto w : cw) initials += w[0];
  bool prefixes = !qw.empty() && qw.size() == cw.size();
  // Each requested word must begin the candidate's word at the same place: "R_Sm" fits
  // "Resistor_Small", and the single word "RS" fits it by initials.
  for (std::size_t i = 0; prefixes && i < qw.size(); ++i) prefixes = cw[i].starts_with(qw[i]);
  if (qw.size() == 1 && cw.size() > 1 && initials == qw[0]) score = 1;
  else if (prefixes) score = 1;
  else if (candidate.find(requested) != std::string_view::npos || requested.find(candidate) != std::string_view::npos)
    score = 1;
  else score = static_cast<unsigned>(levenshtein(requested, candidate));
  std::size_t l = std::max(requested.size(), candidate.size());
  // Two thirds of the longer length, rounded up: for 5 bytes, 10 / 3 = 3 with a remainder, so 4.
  std::size_t limit = (2 * l) / 3 + ((2 * l) % 3 != 0 ? 1 : 0);
  if (score > limit) return std::nullopt;
  return score;
}

std::vector<std::string> suggest_library_symbols(std::string_view lib_id, std::size_t limit,
                                                 const SymbolLibraryResolver& resolver) {
  auto colon = lib_id.find(':');
  if (colon == std::string_view::npos) return {};
  std::string nick(lib_id.substr(0, colon));
  std::string_view name = lib_id.substr(colon + 1);
  std::vector<std::string> names;
  // Each path goes to both readers, as each one adds nothing for the other's kind of path.
  for (const auto& candidate : resolver(nick)) {
    names_from_directory(candidate, names);
    names_from_file(candidate, names);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::pair<unsigned, std::string>> scored;
  for (auto& n : names)
    if (auto s = score_symbol_suggestion(name, n)) scored.emplace_back(*s, std::move(n));
  // Pairs sort by score and then by name, so equal scores come out in a fixed order before the
  // limit cuts the list.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(nick + ":" + scored[i].second);
  return out;
}

}  // namespace tolvane::schematic
