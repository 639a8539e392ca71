// A working copy of a schematic sheet's text for tools that apply many
// assignments one after another, each seeing what the ones before it did:
// the batch field edits apply theirs through it.
//
// The copy never rewrites the whole text per assignment. It keeps the text as
// read, lists its top-level items once, and records each assignment as the
// new text of one item (a later assignment to the same item takes the place
// of the earlier one). `text()` applies everything in one pass, and gives the
// same bytes as replacing those item texts in a copy of the whole text, one
// assignment at a time. An assignment costs what its item's text costs, not
// what the sheet's text costs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::sexp {

class SheetWorkingCopy {
 public:
  // Lists the items of `text` (see `schematic_top_level_items`).
  static Result<SheetWorkingCopy> open(std::string text);
  // The same from the text's tree at hand (`root`, parsed from `text`),
  // which is not parsed again: its lists are the items. None where they do
  // not stand where the listing finds the items.
  static std::optional<SheetWorkingCopy> open(std::string text, SexpNode root);

  // The text as read.
  std::string_view base() const noexcept { return base_; }

  // Items are numbered as `schematic_top_level_items` lists them: the
  // top-level items in document order. The item's current text: its text as
  // read until an assignment set one.
  std::string_view item_text(std::size_t item) const;

  // Gives an item a new text; the item's bytes as read are replaced by it.
  void set_item_text(std::size_t item, std::string text);

  // The text with every assignment applied.
  std::string text() const;

 private:
  struct Item {
    std::size_t start = 0;  // its span in the text as read
    std::size_t end = 0;
    std::optional<std::string> current;
  };

  SheetWorkingCopy() = default;

  std::string base_;
  std::vector<Item> items_;
};

}  // namespace tolvane::sexp
