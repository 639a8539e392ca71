// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::text {

bool is_valid_utf8(std::string_view s);

// Decodes one UTF-8 code point at `i` and moves past it; false (and one byte
// consumed) when the bytes there are not a valid, shortest-form sequence.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);
// The text of arbitrary bytes: every byte that is not part of valid UTF-8
// becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// Trims ASCII white space (space, tab, CR, LF, FF, VT) from both ends.
std::string_view trim(std::string_view s);
// Trims Unicode white space from both ends (ASCII white space and the common
// Unicode spaces encoded in UTF-8).
std::string_view trim_unicode(std::string_view s);

// The text in double quotes with quote, backslash, newline, return and tab
// escaped, as debug output shows a string.
std::string debug_quoted(std::string_view s);

// A JSON string literal, for the files whose text is fixed to the byte:
// \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx in lower-case
// hexadecimal, everything else as its own bytes.
void append_json_string(std::string& out, std::string_view s);

// ASCII case: only A-Z and a-z change, so no byte of a UTF-8 sequence does.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

// Unicode's full case mapping in the root locale, so that a match does not
// depend on the machine's language ("straße" upper-cases to "STRASSE"). Text
// that is not UTF-8 is only ASCII-mapped, byte for byte, so no byte of it is
// lost or replaced.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

// The texts in order with the separator between each two ("a, b, c"); an
// empty text keeps its place, so a message still shows that it was there.
template <typename Texts>
std::string joined(const Texts& texts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& t : texts) {
    if (!first) out += separator;
    first = false;
    out += t;
  }
  return out;
}

// At most `limit` texts joined with ", ", then " and <k> more" for the rest
// ("R1, R2, R3 and 2 more"), so a message naming many stays short.
std::string join_limited(const std::vector<std::string>& texts, std::size_t limit);

// A length or an angle as KiCad writes it: four decimals, halves away from
// zero, and 0 for -0, which KiCad never writes.
double round4(double v);

}  // namespace tolvane::text
