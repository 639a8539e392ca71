// The steps of library registration that tests reach directly: the row and
// uri texts, the comparison of two uris, the `uri` child of an entry, and the
// read-back of a written table.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/spans.hpp"
#include "library_tools.hpp"

namespace tolvane::core::library {

// The path as uri text: the extended-length prefix dropped and every
// backslash turned into a forward slash; nothing resolved or checked.
std::string path_to_uri_text(const std::filesystem::path& path);

// One new table entry on one line:
// (lib (name "<nickname>") (type "KiCad") (uri "<uri>") (options "") (descr ""))
std::string lib_table_row_text(std::string_view nickname, std::string_view uri);

// The uri in the form two uris are compared in: forward slashes, a leading
// ${KIPRJMOD} spelled as the project folder, "." and ".." pieces resolved as
// text; letters keep their case.
std::string normalize_uri_for_compare(std::string_view uri, const std::optional<std::filesystem::path>& project_folder);

// The span of the entry's first direct child list that parses as a `uri`
// list, within the entry's text.
std::optional<sexp::Span> find_uri_child_span(std::string_view entry_text);

// The table read again must map the nickname to exactly the expected uri;
// otherwise mutation_outcome_uncertain.
Result<std::string> verify_table_readback(const std::filesystem::path& table, std::string_view root_name,
                                          std::string_view nickname, std::string_view expected_uri,
                                          std::string_view tool);

// The body both registration tools run, over the table file they name. A
// global table that does not exist yet starts as a copy of `global_template`
// (KiCad's template table) when one is given; `global_refusal`, when given,
// is the answer to any global registration instead.
ToolAnswer register_library(const RegisterLibraryRequest& request, std::string_view tool, const std::filesystem::path& global_table,
                                std::string_view table_file_name,
                                const std::optional<std::filesystem::path>& global_template = std::nullopt,
                                const std::optional<std::string>& global_refusal = std::nullopt);

}  // namespace tolvane::core::library
