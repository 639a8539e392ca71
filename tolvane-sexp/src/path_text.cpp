/*
 * Converts filesystem paths to UTF-16 and back, and compares paths by their components. Where a
 * path holds bytes, a byte that is not valid UTF-8 travels as a lone low surrogate, and the way
 * back turns that surrogate into the same byte. Where a path is wide already, its units are copied
 * one for one. The comparisons build a fresh list of component strings for both sides on each
 * call.
 */
#include "tolvane_sexp/path_text.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::sexp {
namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// byte does not begin one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t next = i;
  return text::decode_utf8(s, next, cp) ? next - i : 0;
}

using text::append_utf8;

}  // namespace

std::u16string bytes_to_utf16(std::string_view bytes) {
  std::u16string out;
  // UTF-16 needs no more units than UTF-8 has bytes (one byte gives one unit, four bytes give
  // two), so this reserve covers the whole result.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) {
      // A stray byte is 0x80 or above, so it lands in 0xDC80..0xDCFF: 0xFF becomes 0xDCFF.
      // utf16_to_bytes relies on exactly that range.
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, then splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::optional<std::string> utf16_to_bytes(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    // Pairs must be tested before stray bytes, because the low half of a real pair may itself lie
    // in 0xDC80..0xDCFF.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Any other lone surrogate stands for no byte, so the whole conversion fails instead of
      // dropping a unit.
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// A Windows path is UTF-16 already; a Linux one is bytes. (Templates, so
// that only the branch of this system's path type is compiled.)
template <typename Path>
std::u16string units_of(const Path& p) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    const auto& native = p.native();
    return std::u16string(native.begin(), native.end());
  } else {
    return bytes_to_utf16(p.native());
  }
}

template <typename Path>
std::optional<Path> path_of_units(std::u16string_view units) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    return Path(std::wstring(units.begin(), units.end()));
  } else {
    auto bytes = utf16_to_bytes(units);
    if (!bytes) return std::nullopt;
    return Path(std::move(*bytes));
  }
}

std::u16string path_to_utf16(const std::filesystem::path& p) { return units_of(p); }

std::optional<std::filesystem::path> path_from_utf16(std::u16string_view units) {
  return path_of_units<std::filesystem::path>(units);
}

std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = platform::path_bytes(part);
    // A trailing separator yields an empty component, so "a/b/" equals "a/b" and "./a" equals "a".
    // A ".." is kept, not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Ordering goes component by component, not over the joined string: "a/b" sorts before "a-b",
  // because "a" is less than "a-b".
  return path_components(a) < path_components(b);
}

}  // namespace tolvane::sexp
