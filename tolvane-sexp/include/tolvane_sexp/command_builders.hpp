// The builders of schematic commands. Each takes the document text as read,
// checks what it can against it and returns a non-strict command prepared
// against that text's revision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

// The UUID unchanged (spaces included), or `InvalidValue` "schematic item
// UUID cannot be empty" when it holds nothing but white space.
Result<std::string> require_item_uuid(std::string_view uuid);

// Removes the items, last first; each removal remembers where an undo puts
// the item back, so the inverse restores a run of neighbours in order.
Result<SchematicCommand> delete_items_command(std::string_view text, const std::vector<std::string>& uuids,
                                              std::string label);
// Inserts the item text (trimmed) at the placement.
Result<SchematicCommand> insert_item_command(std::string_view text, std::string_view item_text,
                                             ItemPlacement placement, std::string label);
// Replaces one item's text by `new_item_text` exactly as passed.
Result<SchematicCommand> replace_item_command(std::string_view text, std::string_view uuid,
                                              std::string new_item_text, std::string label);
// The same three with the text's items at hand (schematic_top_level_items of
// `text`), which are not listed again.
Result<SchematicCommand> delete_items_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              const std::vector<std::string>& uuids, std::string label);
Result<SchematicCommand> insert_item_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                             std::string_view item_text, ItemPlacement placement,
                                             std::string label);
Result<SchematicCommand> replace_item_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              std::string_view uuid, std::string new_item_text, std::string label);
// Sets the value of the item's first property of that name (compared byte for
// byte, unescaped) between its quotes; every other byte of the item stays.
Result<SchematicCommand> property_patch_command(std::string_view text, std::string_view uuid,
                                                std::string_view property, std::string_view value,
                                                std::string label);
// The item's text in `base` becomes its text in `prospective`.
Result<SchematicCommand> item_update_command(std::string_view base, std::string_view prospective,
                                             std::string_view uuid, std::string label);
Result<SchematicCommand> schematic_item_command(std::string_view base, std::string_view prospective,
                                                const std::vector<std::string>& uuids, std::string label);

// Backslash, double quote, line feed, carriage return and tab escaped for a
// KiCad string, as KiCad's reader undoes them.
std::string escape_sexp_string(std::string_view text);
// The contents of every closed quoted string: [after its opening quote, its closing quote).
std::vector<Span> quoted_string_spans(std::string_view text);

}  // namespace tolvane::sexp
