// Reading one library as the read-only tools do: a symbol library's whole
// text, and the footprint names a footprint folder lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// The whole file as UTF-8 text; the failure reads "Cannot read '<path>':
// <system error text>".
Result<std::string> read_library_text(const std::filesystem::path& path);

// The same read under the document's shared lock, for the library edits.
Result<std::string> read_library_document(const std::filesystem::path& path);

// The footprint names of one folder level, in the order the system lists
// them: every entry whose name ends in ".kicad_mod" (exactly, so not in
// capitals), without that ending, whatever kind of entry it is. Names that
// are not valid text carry U+FFFD. Fails when the folder cannot be listed.
Result<std::vector<std::string>> footprint_names_in_folder(const std::filesystem::path& folder);

}  // namespace tolvane::core
