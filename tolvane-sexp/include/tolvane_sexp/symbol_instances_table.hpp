// KiCad 6's record of each use of each part: the root sheet's
// (symbol_instances (path "/SHEET/…/SYMBOL" (reference "R2") (unit 1)
// (value "330k") (footprint "…")) …) table. A KiCad 6 file (format 20211123
// and before) keeps there, not in the part's own fields, what KiCad reads
// for every use: KiCad 7 and later moved references and units into each
// part's (instances (project …)) block and dropped the table, but still read
// it from the files that have one. The paths leave out the root sheet: "/S/P"
// is the part P placed in the sheet S of the root, "/P" one on the root.
//
// These read the table from a parsed root and change it as byte-range edits
// of the root's text; what KiCad makes of the entries for a design (which
// use's value it reads) is the schematic model's (root_instance_table.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

struct SymbolInstancesEntry {
  std::string path;
  std::optional<std::string> reference;
  std::optional<std::uint32_t> unit;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
  Span span;  // the (path …) entry in the root's text
  friend bool operator==(const SymbolInstancesEntry&, const SymbolInstancesEntry&) = default;
};

// Whether the root holds a (symbol_instances …) table.
bool has_symbol_instances_table(SexpNode root);
// The entries of the root's table in file order; none without a table. An
// entry whose path is not a text is left out; a child that does not read
// (a unit that is no number) reads as absent.
std::vector<SymbolInstancesEntry> read_symbol_instances_table(SexpNode root);

// What one entry is to say; unset fields stay as they are. An entry the
// table lacks is added, in KiCad 6's layout and among the others by path,
// as KiCad 6 sorts them: it then needs a reference and a unit.
struct SymbolInstancesChange {
  std::string path;
  std::optional<std::string> reference;
  std::optional<std::uint32_t> unit;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
};

// The edits of the root's text that make its table say what the changes
// say. A value keeps the form it is written in (quoted, or bare where the
// new value needs no quotes); a child an entry lacks is added after the one
// before it in KiCad 6's order (reference, unit, value, footprint).
// `InvalidValue` when the text has no table, when it has no entry to place
// a new one beside, or when a new entry lacks its reference or unit.
Result<std::vector<Edit>> symbol_instances_edits(std::string_view root_text,
                                                 std::span<const SymbolInstancesChange> changes);
// The same with the text's tree at hand (`root`, parsed from `root_text`),
// which is not parsed again.
Result<std::vector<Edit>> symbol_instances_edits(std::string_view root_text, SexpNode root,
                                                 std::span<const SymbolInstancesChange> changes);
// The root's text with those edits.
Result<std::string> apply_symbol_instances_changes(std::string_view root_text,
                                                   std::span<const SymbolInstancesChange> changes);
Result<std::string> apply_symbol_instances_changes(std::string_view root_text, SexpNode root,
                                                   std::span<const SymbolInstancesChange> changes);

// The table's changes planned on the root's text as read, made in a later
// text of the root without a parse of it. `planned` is `root_text` (whose
// tree is `root`) with its table changed, as symbol_instances_edits or a
// plan of records changes it; `later` was made from `root_text` since by
// changes that leave the table's bytes, and all that follows them, as they
// stand (an edit of the parts before it, or a save of the root's model):
// `later` with the table's bytes as `planned` has them. None where that
// cannot be vouched for: the text as read holds no table or several, the plan
// changes more than the table, the table's bytes are not found in `later`
// once or not followed there by what follows them as read, or what a new
// entry takes its layout from changed (the indent of the table's own line,
// the text's line ends). The caller then plans the changes on `later` parsed.
std::optional<std::string> symbol_instances_changes_moved(std::string_view root_text, SexpNode root,
                                                          std::string_view planned, std::string_view later);

}  // namespace tolvane::sexp
