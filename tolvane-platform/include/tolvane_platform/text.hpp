// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

std::string ascii_lower(std::string_view s);

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

}  // namespace tolvane::text
