/*
 * Works on text as raw bytes: checks, decodes and encodes UTF-8, quotes for debug output and JSON,
 * trims, and maps ASCII case. decode_utf8 is the shared core: is_valid_utf8 stops at its first
 * failure, while utf8_lossy puts in a replacement and goes on. Both loops rely on it moving the
 * index at every call.
 */
#include "tolvane_platform/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace tolvane::text {

bool is_valid_utf8(std::string_view s) {
  // Design files are almost all ASCII: eight bytes at a time while no byte
  // has its high bit set, and 32 at a time within a run of such words; one
  // sequence at a time otherwise.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        while (i + 32 <= s.size()) {
          std::uint64_t w[4];
          std::memcpy(w, s.data() + i, 32);
          if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
          i += 32;
        }
        continue;
      }
    }
    char32_t cp = 0;
    if (!decode_utf8(s, i, cp)) return false;
  }
  return true;
}

// Needs i below s.size(). Success moves i past the whole sequence; failure moves it by one byte,
// so decoding can resume at the next byte, and cp may then hold a partial value.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 gets 0 and fails.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return false;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return false;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length, indexed by len. It refuses overlong forms such as C0 80,
  // which would otherwise pass as zero.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// The caller must pass a valid code point, as the range is not checked here. U+00E9 is written as
// C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // A failure uses up one byte, so a cut-off sequence E2 82 gives two replacement characters.
    append_utf8(out, decode_utf8(s, i, cp) ? cp : U'\uFFFD');
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of a Unicode white-space character at the start/end of s (0 if none).
size_t unicode_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s[0])) return 1;
  static const std::array<std::string_view, 19> spaces = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto sp : spaces) if (s.starts_with(sp)) return sp.size();
  return 0;
}
size_t unicode_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (size_t len : {2u, 3u}) {
    // The match must fill the whole tail: in C2 A0 78 a space is found at the start, but its
    // length is 2, not 3, so the text does not end in one.
    if (s.size() >= len && unicode_space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}
}  // namespace

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t k = unicode_space_prefix(s)) s.remove_prefix(k);
  while (size_t k = unicode_space_suffix(s)) s.remove_suffix(k);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape are appended whole: the texts are whole
  // documents of tens of megabytes.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at index 1 first flushes "a" and sets run to 2; the append after the loop
    // then adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Unlike tolower, this does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  return equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

std::string join_limited(const std::vector<std::string>& texts, std::size_t limit) {
  // first() must not be asked for more than there is, hence the min. Texts a, b and c with limit 2
  // give "a, b and 1 more".
  std::string out = joined(std::span(texts).first(std::min(texts.size(), limit)), ", ");
  if (texts.size() > limit) out += " and " + std::to_string(texts.size() - limit) + " more";
  return out;
}

// Adding 0.0 turns a negative zero into plain zero, so -0.00001 does not come out as -0.
double round4(double v) { return std::round(v * 10000.0) / 10000.0 + 0.0; }

}  // namespace tolvane::text
