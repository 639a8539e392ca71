/*
 * Turns numbers and strings into the spellings the s-expression documents use, and turns brace
 * words such as {slash} back into characters. Output text is built in memory and no function keeps
 * state. Number formatting takes care that zero never appears with a minus sign when a fixed count
 * of decimals is asked for. Unescaping walks the text once per nesting level, recursing into
 * groups that it does not replace.
 */
#include "tolvane_sexp/text_format.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::sexp {

std::string escape_with_backslash(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) out += '\\';
    out += ch;
  }
  return out;
}

std::string quote_sexp_string(std::string_view text) {
  // Backslashes are doubled first: in the other order, the one put before a quote would itself be
  // doubled and the quote would end the string early.
  return "\"" + escape_with_backslash(escape_with_backslash(text, '\\'), '"') + "\"";
}

std::string format_nm_as_mm(std::int64_t nm) {
  // The magnitude as unsigned so that the most negative value does not overflow.
  std::uint64_t mag = nm < 0 ? ~static_cast<std::uint64_t>(nm) + 1 : static_cast<std::uint64_t>(nm);
  std::string out = nm < 0 ? "-" : "";
  out += std::to_string(mag / 1000000);
  std::uint64_t frac = mag % 1000000;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Leading zeros of the fraction carry its scale: -50000 nm gives "50000", padded to "050000",
  // then trimmed to "05", so the result is "-0.05".
  digits.insert(0, 6 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

std::string format_coord(double value) { return resolution_decimal(value, kSchematicResolution); }

std::string point_text(double x, double y) { return "(" + format_coord(x) + ", " + format_coord(y) + ")"; }

std::string fixed_decimals(double value, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value == 0 ? 0.0 : value, std::chars_format::fixed, decimals);
  std::string out(buf, r.ptr);
  // A small negative value can round to zero and keep its sign: -0.001 at two decimals gives
  // "-0.00", returned as "0.00".
  if (!out.empty() && out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

std::string shortest_decimal(double value) {
  if (value == 0) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {
std::optional<char> brace_word_character(std::string_view word) {
  static constexpr std::pair<std::string_view, char> kWords[] = {
      {"dblquote", '"'}, {"quote", '\''}, {"lt", '<'},     {"gt", '>'},      {"backslash", '\\'},
      {"slash", '/'},    {"bar", '|'},     {"comma", ','},  {"colon", ':'},   {"space", ' '},
      {"dollar", '$'},   {"tab", '\t'},    {"return", '\n'}, {"brace", '{'},
  };
  for (const auto& [name, c] : kWords)
    if (name == word) return c;
  return std::nullopt;
}

void unescape_into(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '{') {
      out += c;
      continue;
    }
    // The group runs to its matching brace; groups nest.
    std::size_t depth = 1, j = i + 1;
    for (; j < text.size(); ++j) {
      if (text[j] == '{') ++depth;
      if (text[j] == '}' && --depth == 0) break;
    }
    const std::string_view inner = text.substr(i + 1, j - i - 1);
    const char before = i > 0 ? text[i - 1] : '\0';
    // An unclosed group keeps its brace, and the call for the rest of the text handles any
    // complete groups there.
    if (j >= text.size()) {
      out += '{';
      unescape_into(inner, out);
      return;
    }
    // After these characters the braces are markup and stay, though words nested inside are still
    // replaced: "~{slash}" is unchanged, while "~{a{slash}b}" becomes "~{a/b}".
    const bool markup = before == '~' || before == '^' || before == '_' || before == '$';
    if (auto replaced = markup ? std::nullopt : brace_word_character(inner)) {
      out += *replaced;
    } else {
      out += '{';
      unescape_into(inner, out);
      out += '}';
    }
    // Resuming past the closing brace keeps replaced characters from being read again:
    // "{brace}slash}" yields "{slash}", not "/".
    i = j;
  }
}

}  // namespace

std::string escape_kicad_library_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "{backslash}"; break;
      case '<': out += "{lt}"; break;
      case '>': out += "{gt}"; break;
      case ':': out += "{colon}"; break;
      case '"': out += "{dblquote}"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_kicad_text(std::string_view text) {
  std::string out;
  if (text.find('{') == std::string_view::npos) return std::string(text);
  out.reserve(text.size());
  unescape_into(text, out);
  return out;
}

}  // namespace tolvane::sexp
