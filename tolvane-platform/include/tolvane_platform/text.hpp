// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::text {

bool is_valid_utf8(std::string_view s);

// Trims ASCII white space (space, tab, CR, LF, FF, VT) from both ends.
std::string_view trim(std::string_view s);
// Trims Unicode white space from both ends (ASCII white space and the common
// Unicode spaces encoded in UTF-8).
std::string_view trim_unicode(std::string_view s);

std::string ascii_lower(std::string_view s);

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

}  // namespace tolvane::text
