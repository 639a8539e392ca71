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

#include "tolvane_core/tools/sch_item_index.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"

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

// The model's node of a top-level item of the sheet; none when the model's
// reader reads the item's text otherwise than the tree stands.
std::optional<schematic::SchematicNode> model_node_of(const SheetTree& sheet, sexp::SexpNode item);

// The edit that replaces a top-level item by what the model's save writes
// for it once its model item is written as `node`.
sexp::Edit rewrite_item_edit(const SheetTree& sheet, sexp::SexpNode item, const schematic::SchematicNode& node);

}  // namespace tolvane::core
