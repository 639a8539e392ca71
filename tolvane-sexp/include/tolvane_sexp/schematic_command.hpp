// Schematic commands: item-level changes of the top-level items of a
// `.kicad_sch` root, each naming its item by UUID and giving the item's exact
// text before and after. Applying one turns every change into one byte-range
// edit of the text as read, so nothing outside the changed items moves; each
// change carries its own precondition, so a command still applies after
// unrelated edits of the file and is refused item by item when one of its own
// items changed. Every application yields the inverse command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

// A text's identity without the text: 64-bit FNV-1a of its bytes and its length.
struct TextRevision {
  std::uint64_t hash = 0;
  std::uint64_t length = 0;
  friend bool operator==(const TextRevision&, const TextRevision&) = default;
};

TextRevision text_revision(std::string_view text);

// The kinds of the items that close a schematic (embedded_fonts,
// symbol_instances, sheet_instances): an automatically placed item goes
// before the first of them.
bool is_trailer_kind(const std::optional<std::string>& kind);

// Where an inserted item goes.
struct ItemPlacement {
  enum class Kind : std::uint8_t {
    // Before the first embedded_fonts, symbol_instances or sheet_instances item; else at the end.
    Auto,
    // At the end of the root list, on the line of its closing parenthesis.
    AtEnd,
    // Directly before the item with `anchor` as UUID.
    BeforeItem,
  };
  Kind kind = Kind::Auto;
  std::string anchor;  // BeforeItem only

  static ItemPlacement automatic() { return {Kind::Auto, {}}; }
  static ItemPlacement at_end() { return {Kind::AtEnd, {}}; }
  static ItemPlacement before_item(std::string uuid) { return {Kind::BeforeItem, std::move(uuid)}; }
  friend bool operator==(const ItemPlacement&, const ItemPlacement&) = default;
};

// One item-level change: an insertion has no `before`, a removal no `after`.
struct SchematicItemChange {
  std::string uuid;
  std::optional<std::string> before;
  std::optional<std::string> after;
  ItemPlacement placement;
  friend bool operator==(const SchematicItemChange&, const SchematicItemChange&) = default;
};

struct SchematicCommand {
  std::string label;
  std::vector<SchematicItemChange> changes;
  TextRevision prepared_revision;
  // When set the command applies only to a text of exactly that revision.
  bool strict_revision = false;
  friend bool operator==(const SchematicCommand&, const SchematicCommand&) = default;
};

struct AppliedSchematicCommand {
  std::string new_text;
  SchematicCommand inverse;
  TextRevision revision_before;
  TextRevision revision_after;
  bool base_revision_differs = false;
  bool changed = false;
};

// The direct child lists of the first kicad_sch list, in document order.
Result<std::vector<SexpItemSummary>> schematic_top_level_items(std::string_view text);
// The same with the text's tree at hand (`root`, the root of a parse of
// `text`), which is not parsed again.
Result<std::vector<SexpItemSummary>> schematic_top_level_items(std::string_view text, SexpNode root);
// The first item with that UUID; `MissingNode` "schematic item {}" otherwise.
Result<SexpItemSummary> find_item_by_uuid(const std::vector<SexpItemSummary>& items, std::string_view uuid);
// The white space that begins the line holding `position` (up to it at most).
std::string_view line_indent_before(std::string_view text, std::size_t position);

Status validate_schematic_command(const std::vector<SchematicItemChange>& changes);
// The item text must carry the change's UUID.
Status check_change_text_uuid(std::string_view item_text, const SchematicItemChange& change);
Status check_command_against_text(const SchematicCommand& command, std::string_view text);
// A non-strict command prepared against `text`, checked against it.
Result<SchematicCommand> command_from_changes(std::string_view text, std::string label,
                                              std::vector<SchematicItemChange> changes);
// The same with the text's items at hand (schematic_top_level_items of
// `text`), which are not listed again.
Result<SchematicCommand> command_from_changes(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              std::string label, std::vector<SchematicItemChange> changes);

// The new text and the inverse; `path` only names the document in errors.
// Stale items are `ItemConflict`; a strict command on another revision is
// `Conflict`; changes whose edits would overlap are refused.
Result<AppliedSchematicCommand> apply_schematic_command(std::string_view path, std::string_view text,
                                                        const SchematicCommand& command);
// The same with the text's items at hand (schematic_top_level_items of
// `text`), which are not listed again.
Result<AppliedSchematicCommand> apply_schematic_command(std::string_view path, std::string_view text,
                                                        const std::vector<SexpItemSummary>& items,
                                                        const SchematicCommand& command);

// Validates the command, then applies it to the file under the document's
// exclusive lock: read, apply, replace (unless nothing changed), read back.
Result<AppliedSchematicCommand> run_schematic_command(const std::filesystem::path& path,
                                                      const SchematicCommand& command);
// The same for a command already applied to the text `text_as_read`, giving
// `applied`: when the file still holds exactly that text, the application
// stands and the text is not listed again; else the command is applied to
// what the file holds.
Result<AppliedSchematicCommand> run_schematic_command(const std::filesystem::path& path,
                                                      const SchematicCommand& command, std::string_view text_as_read,
                                                      const AppliedSchematicCommand& applied);
// The locked sequence alone; `display_path` is the path named in errors. A
// read-back that fails or differs from the new text is
// `MutationOutcomeUncertain` (its cause the `Io` or `Conflict`): the file was
// replaced, so the change may or may not stand.
Result<AppliedSchematicCommand> apply_schematic_command_to_file(const std::filesystem::path& path,
                                                                std::string_view display_path,
                                                                const SchematicCommand& command);

}  // namespace tolvane::sexp
