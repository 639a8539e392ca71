// A working copy of a schematic sheet's text for tools that apply many
// assignments one after another, each seeing what the ones before it did:
// the batch field edits, designator annotation and batch placement tools
// apply their assignments through it.
//
// The copy never rewrites the whole text per assignment. It keeps the text as
// read, lists its top-level items once, and records each assignment as the
// new text of one item (a later assignment to the same item takes the place
// of the earlier one) or as an item inserted at a schematic-command
// placement. `text()` applies everything in one pass, and gives the same
// bytes as replacing those item texts and inserting those items in a copy of
// the whole text, one assignment at a time. An assignment costs what its
// item's text costs, not what the sheet's text costs.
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

  // Items are numbered: first the top-level items in document order, then the
  // inserted ones in the order they were inserted.
  std::size_t item_count() const noexcept { return items_.size(); }
  // The item's kind and UUID as read (for an inserted item, as inserted).
  const std::optional<std::string>& item_kind(std::size_t item) const { return items_[item].kind; }
  std::optional<std::string_view> item_uuid(std::size_t item) const;
  // The item's current text: its text as read until an assignment set one.
  std::string_view item_text(std::size_t item) const;
  // The first item listed with that UUID (inserted items included).
  std::optional<std::size_t> find(std::string_view uuid) const;

  // Gives an item a new text; the item's bytes as read are replaced by it.
  void set_item_text(std::size_t item, std::string text);
  // Inserts an item, as a schematic command's insertion at that placement
  // would (a `BeforeItem` anchor must be an item as read); the item text is
  // used as given. Items inserted at the end go where the text as read ends
  // its root, one after the other; that is also where inserting them one at a
  // time puts them, unless the root's closing parenthesis shares its line
  // with an item (KiCad never writes one so) and an earlier assignment put a
  // line feed on that line. Returns the new item's number, or `MissingNode` for an
  // unknown anchor. The UUID and kind are read from the text.
  Result<std::size_t> insert_item(std::string text, const ItemPlacement& placement);

  // The text with every assignment applied.
  std::string text() const;
  // The changes (every changed item as read, then the inserted items) as a
  // command prepared against the text as read, refused as `command_from_changes`
  // refuses one. Applied to the text as read it gives `text()`, except that
  // applying refuses an insertion before an item the command also changes,
  // and that several items inserted at the end of a root written on one line
  // each get a line feed of their own before them.
  Result<SchematicCommand> command(std::string label) const;

 private:
  struct Item {
    std::optional<std::string> uuid;
    std::optional<std::string> kind;
    std::size_t start = 0;  // items as read: their span; inserted ones: their insertion offset
    std::size_t end = 0;
    bool inserted = false;
    std::string prefix;  // inserted items: the text before and after the item's own
    std::string suffix;
    ItemPlacement placement;  // inserted items
    std::optional<std::string> current;
  };

  SheetWorkingCopy() = default;

  std::string base_;
  std::vector<Item> items_;
  std::size_t listed_ = 0;  // items as read
  std::unordered_map<std::string, std::size_t> by_uuid_;
  std::optional<std::size_t> first_trailer_;
  // Where items inserted at the end go, once found: the offset, and the text
  // around the first item inserted there and around each one after it.
  struct EndPoint {
    std::size_t offset = 0;
    std::string first_prefix, next_prefix;
    bool used = false;
  };
  std::optional<EndPoint> end_point_;
};

}  // namespace tolvane::sexp
