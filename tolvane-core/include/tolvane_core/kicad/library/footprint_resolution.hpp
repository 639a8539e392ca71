// Finding a footprint file the way KiCad does: a `.kicad_mod` path as given,
// or a "Library:Footprint" id looked up in the project's fp-lib-table, then
// the global one, then KiCad's own footprint libraries.
//
// The failures are plain texts; each board tool wraps them in its own error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"

namespace tolvane::core {

// True for "Library:Footprint": a colon, no path separator, and not a drive
// letter path ("E:R_0402" and "D:\x.kicad_mod" are paths, "1:R" is an id).
// The same rule on every system, so an argument reads the same everywhere.
bool is_library_id(std::string_view text);

// The path of an existing footprint file for a path or library id argument.
// The project folder's fp-lib-table is consulted first, so a project library
// shadows a global one of the same nickname; the first entry of a nickname
// alone decides. A library in no table is looked for under the stock roots.
Result<std::filesystem::path> resolve_footprint_file(std::string_view footprint,
                                                     const std::optional<std::filesystem::path>& project_folder);

// The folder of a footprint library nickname: the first entry of the nickname
// in the project folder's fp-lib-table, then in the global one, else
// <nickname>.pretty under KiCad's own footprint libraries. The failure names
// what was looked at.
Result<std::filesystem::path> resolve_footprint_library(std::string_view nickname,
                                                        const std::optional<std::filesystem::path>& project_folder);

// The nickname under which the global fp-lib-table knows a footprint folder.
std::optional<std::string> global_footprint_library_nickname(const std::filesystem::path& folder);

// The first entry whose "path" is the folder: canonical paths compared when
// both canonicalise, else the path as written against the folder as given,
// component by component. Null when none matches.
const LibTableEntry* find_entry_by_path(const std::vector<LibTableEntry>& entries,
                                        const std::optional<std::filesystem::path>& canonical_folder,
                                        const std::filesystem::path& folder);

// At most `limit` string nicknames, in entry order (empty ones kept).
std::vector<std::string> known_nicknames(const std::vector<LibTableEntry>& entries, std::size_t limit);

}  // namespace tolvane::core
