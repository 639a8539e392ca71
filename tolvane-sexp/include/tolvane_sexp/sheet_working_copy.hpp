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
#include <unordered_map>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::sexp {

class SheetWorkingCopy {
 public:
  // Lists the items of `text` (see `schematic_top_level_items`).
  static Result<SheetWorkingCopy> open(std::string text);

  // The text as read.
  std::string_view base() const noexcept { return base_; }

  // Items are numbered: the top-level items in document order.
  std::size_t item_count() const noexcept { return items_.size(); }
  // The item's kind and UUID as read.
  const std::optional<std::string>& item_kind(std::size_t item) const { return items_[item].kind; }
  std::optional<std::string_view> item_uuid(std::size_t item) const;
  // The item's current text: its text as read until an assignment set one.
  std::string_view item_text(std::size_t item) const;
  // The first item listed with that UUID.
  std::optional<std::size_t> find(std::string_view uuid) const;

  // Gives an item a new text; the item's bytes as read are replaced by it.
  void set_item_text(std::size_t item, std::string text);

  // The text with every assignment applied.
  std::string text() const;
  // The changed items as a command prepared against the text as read,
  // refused as `command_from_changes` refuses one. Applied to the text as
  // read it gives `text()`.
  Result<SchematicCommand> command(std::string label) const;

 private:
  struct Item {
    std::optional<std::string> uuid;
    std::optional<std::string> kind;
    std::size_t start = 0;  // its span in the text as read
    std::size_t end = 0;
    std::optional<std::string> current;
  };

  SheetWorkingCopy() = default;

  std::string base_;
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t> by_uuid_;
};

}  // namespace tolvane::sexp
