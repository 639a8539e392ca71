// A sheet parsed once for an edit of a few of its items, written into its
// text as the model's save would write them: the tree, an index of its
// top-level items, and what the model's writer needs of the file. Reading the
// whole model of a large sheet costs many times a parse of its text, and an
// edit of one part needs none of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::core {

struct SheetTree {
  sexp::SexpTree tree;
  SchematicTreeIndex items;
  std::string indent_unit;
  std::optional<std::uint32_t> version;

  std::string_view text() const { return tree.text(); }
  sexp::SexpNode root() const { return tree.root(); }
};

// The sheet's text parsed and indexed; none when the text is one whose edit
// only the model decides: it does not parse, two items share a UUID, its
// format version is not one plain number, or it holds what the model refuses
// to load (a uuid that is not one value, a keyword given as a quoted string,
// a yes/no flag holding anything else, a sheet pin without its shape).
std::optional<SheetTree> read_sheet_tree(const std::filesystem::path& path, std::string text);
// The same for a text parsed already (`tree`), which is not parsed again.
std::optional<SheetTree> sheet_tree_of(const std::filesystem::path& path, sexp::SexpTree tree);
// The same, `tree` taken only where the sheet tree is made: a caller whose
// edit the model decides otherwise goes on with the tree.
std::optional<SheetTree> take_sheet_tree(const std::filesystem::path& path, std::optional<sexp::SexpTree>& tree);

// The changes of the items of these UUIDs, found in one pass over the two
// texts instead of a listing of every item of each, when `prospective` is the
// sheet's text with those items alone edited in place: every byte around and
// between them the same, each new text one list that carries its item's
// UUID. They are the changes sexp::schematic_item_command finds from the item
// lists of the two texts. Each item's new text is parsed once (its tree kept,
// in the order of the changes, for the proof of the prospective text) and
// each old text's UUID read from the sheet's own tree. None otherwise (the
// caller then builds the command from the two texts, which says why it
// cannot be built), or where a UUID names no item of the sheet or is named
// twice.
struct InPlaceChanges {
  std::vector<sexp::SchematicItemChange> changes;
  std::vector<sexp::SexpTree> trees;
};
std::optional<InPlaceChanges> in_place_changes(const SheetTree& sheet, std::string_view prospective,
                                               const std::vector<std::string>& uuids);

// The entries of the index read_sheet_tree gives the text that `changes`
// make of the sheet, when they only replace top-level items in place
// (in_place_changes), for the items changed: each new item parsed alone
// (its tree kept in `trees`); every other item stands in `before` as it is.
// None when a new item is not one list with the item's UUID and kind, or
// holds what leaves the text to the model.
struct ReplacedItems {
  std::vector<sexp::SexpTree> trees;
  SchematicTreeIndex items;
};
std::optional<ReplacedItems> index_after_replacements(const SheetTree& before,
                                                      const std::vector<sexp::SchematicItemChange>& changes);
// The same with each change's new text parsed already: `parsed[i]` is the
// tree of `changes[i].after`, and no item is parsed again.
std::optional<ReplacedItems> index_after_replacements(const SheetTree& before,
                                                      const std::vector<sexp::SchematicItemChange>& changes,
                                                      std::vector<sexp::SexpTree> parsed);

// commit_in_place_with_readback with the tree of the text as read at hand
// and the command's changes: the command (with its revision, a hash of the
// whole text) is built only if it has to run on the file.
Result<std::vector<ComponentReadback>> commit_in_place_with_readback(
    const std::filesystem::path& schematic, const SheetTree& sheet, InPlaceChanges in_place, const std::string& label,
    const std::string& prospective_text, const std::vector<ComponentExpectation>& expectations,
    std::string_view operation);

// The model's node of a top-level item of the sheet; none when the model's
// reader reads the item's text otherwise than the tree stands.
std::optional<schematic::SchematicNode> model_node_of(const SheetTree& sheet, sexp::SexpNode item);

// The edit that replaces a top-level item by what the model's save writes
// for it once its model item is written as `node`.
sexp::Edit rewrite_item_edit(const SheetTree& sheet, sexp::SexpNode item, const schematic::SchematicNode& node);

}  // namespace tolvane::core
