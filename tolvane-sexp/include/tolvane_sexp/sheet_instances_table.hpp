// KiCad 6's record of each use of each sheet: the root sheet's
// (sheet_instances (path "/" (page "1")) (path "/S" (page "2")) …) table,
// beside its table of part uses (symbol_instances_table.hpp). A KiCad 6 file
// (format 20211123 and before) keeps each use's page there, not in the sheet
// item, and KiCad 9 and 10 read it from there. Paths leave out the root's
// own uuid, as in the table of part uses: "/" is the root, "/S" the sheet S
// placed on the root, "/S/T" the sheet T placed in the file S shows.
//
// These change both tables for a change of the design's sheets (a use added,
// renumbered or gone) as byte-range edits of the root's text, so that every
// other byte stays and an entry added then removed gives the text back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

struct SheetInstancesEntry {
  std::string path;
  std::optional<std::string> page;
  Span span;  // the (path …) entry in the root's text
};

// The entries of the root's table in file order; none without a table.
std::vector<SheetInstancesEntry> read_sheet_instances_table(SexpNode root);

// What the root's tables are to say after a change of its sheets.
struct RootTablesChange {
  // Uses that end: each one's sheet_instances entry and those of the sheets
  // below it, and every symbol_instances entry of a part below it.
  std::vector<std::string> removed_uses;
  // (path, page): the entry's page set, or a new entry added at the table's
  // end, in KiCad 6's layout, where the table has none for the path.
  std::vector<std::pair<std::string, std::string>> pages;
};

// The root's text with that change; only the entries named change.
// `InvalidValue` when a page is to be set and the text has no
// sheet_instances table with an entry to place a new one beside.
Result<std::string> apply_root_tables_change(std::string_view root_text, const RootTablesChange& change);
// The same with the text's tree at hand (`root`, parsed from `root_text`),
// which is not parsed again.
Result<std::string> apply_root_tables_change(std::string_view root_text, SexpNode root,
                                             const RootTablesChange& change);

}  // namespace tolvane::sexp
