#include <unicode/ucasemap.h>

#include "tolvane_platform/text.hpp"

namespace tolvane::text {
namespace {

enum class CaseMapping { upper, lower };

// ICU's root-locale full case mapping. Text that is not UTF-8 is only
// ASCII-mapped, byte for byte, so no byte of it is lost or replaced.
std::string map_case(std::string_view text, CaseMapping mapping) {
  if (!is_valid_utf8(text)) return mapping == CaseMapping::upper ? ascii_upper(text) : ascii_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  auto run = [&](char* out, int32_t capacity) {
    status = U_ZERO_ERROR;
    auto size = static_cast<int32_t>(text.size());
    return mapping == CaseMapping::upper ? ucasemap_utf8ToUpper(map, out, capacity, text.data(), size, &status)
                                         : ucasemap_utf8ToLower(map, out, capacity, text.data(), size, &status);
  };
  // Mapping can lengthen the text ("ß" upper-cases to "SS"): when the first
  // buffer is too small, the run measured the size a second run gets.
  std::string out(text.size() + 8, '\0');
  int32_t length = run(out.data(), static_cast<int32_t>(out.size()));
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    length = run(out.data(), length);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) { return map_case(s, CaseMapping::lower); }
std::string unicode_upper(std::string_view s) { return map_case(s, CaseMapping::upper); }

}  // namespace tolvane::text
