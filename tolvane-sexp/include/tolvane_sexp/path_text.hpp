// How a Linux path (a string of bytes) becomes UTF-16 text and back. Lock keys
// hash a path's UTF-16 form and journals store a path that is not valid UTF-8
// as UTF-16 code units, so both need one reversible mapping:
//   - every valid UTF-8 sequence becomes its code point, written in UTF-16
//     (a character above U+FFFF as a surrogate pair, high surrogate first);
//   - every byte that is not part of a valid sequence becomes the unpaired low
//     surrogate U+DC00 + byte ("surrogate escape"; such bytes are always 0x80
//     or above, so U+DC80..U+DCFF). Valid UTF-8 never holds a surrogate, so
//     distinct byte strings always give distinct UTF-16 texts.
// Going back, an unpaired surrogate outside U+DC80..U+DCFF names no Linux byte
// string, and the conversion refuses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::sexp {

std::u16string bytes_to_utf16(std::string_view bytes);
std::optional<std::string> utf16_to_bytes(std::u16string_view units);

// A path's UTF-16 text: its bytes mapped as above on Linux, its own units on
// Windows; and the path a UTF-16 text names (none for units no path holds).
std::u16string path_to_utf16(const std::filesystem::path& p);
std::optional<std::filesystem::path> path_from_utf16(std::u16string_view units);

// The path for messages (UTF-8, invalid bytes shown as U+FFFD).
using platform::display_path;

// The components of a path without "." and empty ones (a trailing slash).
std::vector<std::string> path_components(const std::filesystem::path& p);
// Paths compared component by component, each by its bytes.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolvane::sexp
