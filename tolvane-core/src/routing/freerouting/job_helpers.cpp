// The small readers and formatters the routing job uses on Freerouting's
// answers and on its own file arguments.
#include <cstdio>
#include <system_error>

#include "tolvane_core/routing/freerouting/client.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::routing {
namespace {

using text::equals_ignore_ascii_case;

// The longest beginning of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte cut off. If it is a continuation byte, the cut would split a
  // character, so it moves back to the lead byte: a three-byte character at 499 to 501 with a
  // limit of 500 gives 499 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Looks through nested objects and arrays depth-first. The string members of an object are tried
// before anything nested in it, and among several matches the object's key order decides, not the
// order of the names.
std::optional<std::string> search_string_field(const json& value, const std::vector<std::string_view>& names) {
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = search_string_field(element, names)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) continue;
    for (auto name : names)
      if (equals_ignore_ascii_case(key, name)) return member.get<std::string>();
  }
  for (const auto& [key, member] : value.items())
    if (auto found = search_string_field(member, names)) return found;
  return std::nullopt;
}

Result<std::string> find_string_field(const json& value, const std::vector<std::string_view>& names,
                                      std::string_view what) {
  if (auto found = search_string_field(value, names)) return *found;
  return fail("Freerouting MCP response has no " + std::string(what) + ": " + json_excerpt(value));
}

bool path_has_extension(const std::filesystem::path& path, std::string_view extension) {
  std::string name = platform::path_bytes(path.filename());
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".jar" has none.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  // Only three-byte extensions can match, whatever the caller asks for.
  return ext.size() == 3 && text::is_valid_utf8(ext) && equals_ignore_ascii_case(ext, extension);
}

// Joins a relative path to the working folder without resolving links or "..", so the file need
// not exist.
Result<std::string> absolute_utf8_path(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) {
    auto cwd = platform::file_system().current_directory();
    if (!cwd) return fail(std::error_code(cwd.error(), std::generic_category()).message());
    absolute = *cwd / path;
  }
  std::string bytes = platform::path_bytes(absolute);
  if (!text::is_valid_utf8(bytes)) return fail("path is not UTF-8: " + text::utf8_lossy(bytes));
  return bytes;
}

// 3661 seconds gives "01:01:01". Hours are not wrapped into days: 360000 seconds gives
// "100:00:00".
std::string format_job_timeout(std::uint64_t seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds % 3600 / 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

std::string json_excerpt(const json& value) {
  std::string text = core::compact(value);
  std::size_t chars = 0, i = 0;
  while (i < text.size()) {
    // Tested before the next character is read, so a text of exactly 2000 characters comes back
    // whole, without the dots.
    if (chars == 2000) return text.substr(0, i) + "...";
    std::size_t before = i;
    char32_t cp = 0;
    // An undecodable byte counts as one character. Stepping over it by hand when the decoder has
    // not moved keeps the loop from standing still.
    if (!text::decode_utf8(text, i, cp) && i == before) ++i;
    ++chars;
  }
  return text;
}

// The limit here is in bytes, and the full size is added so that a reader sees how much was cut.
std::string line_excerpt(std::string_view text) {
  if (text.size() <= 500) return std::string(text);
  return std::string(utf8_prefix(text, 500)) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace tolvane::core::routing
