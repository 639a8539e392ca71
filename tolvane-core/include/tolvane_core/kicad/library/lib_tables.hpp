// KiCad's library tables (`sym-lib-table`, `fp-lib-table`) and the path
// variables their uris begin with.
//
// A table is never refused as a whole: every `lib` entry is cut out of the
// raw text and parsed by itself, and what cannot be read is skipped with a
// warning in the log. Nothing is kept between calls: every call reads the
// files again (within one, KiCad's settings once for a table and its nested
// tables).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

inline constexpr const char* kLibraryLogTarget = "tolvane_core::tools::library";

inline constexpr std::string_view kSymbolLibTable = "sym-lib-table";
inline constexpr std::string_view kFootprintLibTable = "fp-lib-table";

// One library entry as read, a JSON object shown unchanged in tool results:
// "nickname", "uri" (as written), "type", "description" and, when the uri
// leads somewhere, "path". Entries of nested tables take the place of the
// "Table" entry that names them; duplicates are kept in table order.
using LibTableEntry = json;

// The entries of the table file at `path`. A missing file gives none; any
// other read failure (a folder, access denied, invalid UTF-8) is the error
// "Cannot read lib-table <path>: <error>". `${KIPRJMOD}` of this table and
// of every table nested in it means the folder holding `path`.
Result<std::vector<LibTableEntry>> parse_lib_table_file(const std::filesystem::path& path);

// `parse_lib_table_file`, with a failure logged as a warning and read as no
// entries: for callers to which a broken table simply offers no libraries.
std::vector<LibTableEntry> read_lib_table(const std::filesystem::path& path);

// The reader proper, over a table's text. `depth` is 0 for the table asked
// for; "Table" entries are followed down to depth 4. Without a table folder
// `${KIPRJMOD}` does not resolve. A row's "path" expands only a leading
// `${NAME}`: KIPRJMOD to the table folder alone, any other name from the
// environment, then kicad_common.json, then the stock roots its suffix
// names, each candidate existing; a uri without one is its path, unchecked.
std::vector<LibTableEntry> read_lib_table_rows(std::string_view text, std::size_t depth,
                                               const std::optional<std::filesystem::path>& table_folder);

// The first root that, joined with `relative`, exists (a file or a folder).
std::optional<std::filesystem::path> first_existing_under_roots(const std::vector<std::filesystem::path>& roots,
                                                                const std::filesystem::path& relative);

// The string-valued members of "environment"."vars" in a `kicad_common.json`
// text. A text that is not JSON, nests deeper than the
// server's readers allow, or lacks the members gives none.
std::map<std::string, std::string, std::less<>> kicad_common_path_vars(std::string_view text);

}  // namespace tolvane::core
