// The sheet tree of a saved design as JSON: one node per walked file, one
// entry per sheet, with every problem (unreadable file, missing child, cycle,
// too deep a nesting) written into the tree where it occurs. The hierarchy
// tools answer with it, and the design audits learn from it which sheet files
// a design has and where its hierarchy is broken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// Files deeper than this below the root are not read: a chain that long is a
// reference cycle in all but name.
inline constexpr std::size_t kMaxSheetDepth = 20;

// {file, children[, error]} for `file` at `depth`. `ancestors` holds the keys
// (canonical paths, or the path as given when it cannot be resolved) of the
// files above; it is changed during the call and left as it was found.
// Callers start at depth 0 with an empty set. Never fails.
json walk_sheet_hierarchy(const std::filesystem::path& file, const std::string& project_name, std::size_t depth,
                          std::set<std::filesystem::path>& ancestors);

}  // namespace tolvane::core
