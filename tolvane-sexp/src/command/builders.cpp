/*
 * Builds schematic commands, each a list of item changes with the texts before and after, from
 * requests to delete, insert, replace or patch items. The builders list the top-level items of the
 * text, find their targets by UUID and record the revision of the text they were prepared on.
 * Nothing is written here: applying a command later compares each recorded before text with the
 * item it finds. The overloads that take a list of items need the listing of that same text.
 */
#include "tolvane_sexp/command_builders.hpp"

#include <algorithm>
#include <set>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::sexp {

namespace {

// Chooses where undo puts a deleted item back; the deletion itself ignores the placement, but its
// inverse copies it. The anchor is the next item that has a UUID and survives the command:
// deleting A and B from A, B, C places both before C, because B will be gone as well.
ItemPlacement undo_placement(const std::vector<SexpItemSummary>& items, std::size_t index,
                             const std::set<std::string, std::less<>>& deleted) {
  bool trailer_after = false;
  for (std::size_t k = index + 1; k < items.size(); ++k) {
    const auto& item = items[k];
    if (item.uuid && !deleted.contains(*item.uuid)) return ItemPlacement::before_item(*item.uuid);
    trailer_after = trailer_after || is_trailer_kind(item.kind);
  }
  // With no surviving anchor, a trailer further on, such as `sheet_instances`, must still come
  // after the restored item; the automatic placement inserts before the first trailer.
  return trailer_after ? ItemPlacement::automatic() : ItemPlacement::at_end();
}

// The first direct child of the item that parses as (property NAME ...) with
// the name as its unescaped element 1.
struct FoundProperty {
  Span span;
  Span value;  // the contents of its quoted value, relative to the item text
};

}  // namespace

Result<std::string> require_item_uuid(std::string_view uuid) {
  // Trimming serves the test only; the UUID is returned as given, with any blanks around it.
  if (tolvane::text::trim_unicode(uuid).empty()) {
    return fail_sexp(SexpError::InvalidValue{"schematic item UUID cannot be empty"});
  }
  return std::string(uuid);
}

Result<SchematicCommand> delete_items_command(std::string_view text, const std::vector<std::string>& uuids,
                                              std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  return delete_items_command(text, items, uuids, std::move(label));
}

Result<SchematicCommand> delete_items_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              const std::vector<std::string>& uuids, std::string label) {
  std::set<std::string, std::less<>> wanted(uuids.begin(), uuids.end());
  if (wanted.empty()) return fail_sexp(SexpError::InvalidValue{"delete command needs at least one item UUID"});
  // The set drops repeats, so a smaller size than the list means that a UUID was named twice.
  if (wanted.size() < uuids.size()) {
    return fail_sexp(SexpError::InvalidValue{"delete command contains a duplicate item UUID"});
  }
  // The loop below passes over items that are not wanted and would not notice a UUID that matches
  // none, so each one is looked up first.
  for (const std::string& uuid : uuids) TOLVANE_TRY(find_item_by_uuid(items, uuid));
  std::vector<SchematicItemChange> changes;
  // The test runs before the decrement, so the unsigned index stops after 0: three items are
  // visited as 2, 1, 0.
  for (std::size_t i = items.size(); i-- > 0;) {
    const auto& item = items[i];
    // If two items of the text share a wanted UUID, both become changes, and
    // `command_from_changes` refuses the repeated target.
    if (!item.uuid || !wanted.contains(*item.uuid)) continue;
    changes.push_back({*item.uuid, std::string(item.text), std::nullopt, undo_placement(items, i, wanted)});
  }
  return command_from_changes(text, items, std::move(label), std::move(changes));
}

namespace {

// The insertion of `item` (trimmed, its UUID `uuid`) into `text`, whose items
// are listed.
Result<SchematicCommand> insertion_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                           std::string_view item, const std::string& uuid, ItemPlacement placement,
                                           std::string label) {
  // Success of the lookup is the failure here: the UUID is already taken.
  if (find_item_by_uuid(items, uuid)) {
    return fail_sexp(SexpError::InvalidValue{"schematic item " + uuid + " already exists"});
  }
  // An absent before text marks the change as an insertion. The final false leaves the revision
  // check off, so the command may be applied to a text that has changed elsewhere.
  return SchematicCommand{std::move(label),
                          {SchematicItemChange{uuid, std::nullopt, std::string(item), std::move(placement)}},
                          text_revision(text),
                          false};
}

}  // namespace

Result<SchematicCommand> insert_item_command(std::string_view text, std::string_view item_text,
                                             ItemPlacement placement, std::string label) {
  // Outer blanks are cut because the item is inserted as it stands, and the insertion brings its
  // own indentation and line break.
  std::string_view item = tolvane::text::trim_unicode(item_text);
  TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp_item_uuid(item));
  if (!uuid) return fail_sexp(SexpError::MissingNode{"inserted schematic item UUID"});
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  return insertion_command(text, items, item, *uuid, std::move(placement), std::move(label));
}

Result<SchematicCommand> insert_item_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                             std::string_view item_text, ItemPlacement placement,
                                             std::string label) {
  std::string_view item = tolvane::text::trim_unicode(item_text);
  TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp_item_uuid(item));
  if (!uuid) return fail_sexp(SexpError::MissingNode{"inserted schematic item UUID"});
  return insertion_command(text, items, item, *uuid, std::move(placement), std::move(label));
}

Result<SchematicCommand> replace_item_command(std::string_view text, std::string_view uuid,
                                              std::string new_item_text, std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  return replace_item_command(text, items, uuid, std::move(new_item_text), std::move(label));
}

Result<SchematicCommand> replace_item_command(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              std::string_view uuid, std::string new_item_text, std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto item, find_item_by_uuid(items, uuid));
  SchematicItemChange change{std::string(uuid), std::string(item.text), std::move(new_item_text),
                             ItemPlacement::at_end()};
  // The new text must carry the target's UUID, or the inverse command could not find the item
  // again. The check reads `change`, so it has to come before the move.
  TOLVANE_TRY(check_change_text_uuid(*change.after, change));
  return SchematicCommand{std::move(label), {std::move(change)}, text_revision(text), false};
}

// Replaces only the bytes between the quotes of one property value, located by spans, so the rest
// of the item keeps its formatting. The first property with the name decides: if its value is not
// quoted the patch is refused, even when a later property has the same name.
Result<SchematicCommand> property_patch_command(std::string_view text, std::string_view uuid,
                                                std::string_view property, std::string_view value,
                                                std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  TOLVANE_ASSIGN_OR_RETURN(auto item, find_item_by_uuid(items, uuid));
  std::string_view item_text = item.text;
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(item_text));
  auto head = tree.root().head();
  if (!tree.root().is_list() || !head) {
    return fail_sexp(SexpError::MissingNode{"item " + std::string(uuid) + " type"});
  }
  std::optional<FoundProperty> found;
  bool quoted = false;
  for (const Span& child : child_list_spans(item_text, *head)) {
    std::string_view child_text = item_text.substr(child.begin, child.end - child.begin);
    auto parsed = sexp_parse(child_text);
    if (!parsed) continue;
    SexpNode p = parsed->root();
    if (!p.is_list() || p.size() < 2 || !p.has_head("property")) continue;
    auto name = p.element(1);
    if (name->is_list() || name->text() != property) continue;
    found = FoundProperty{child, {}};
    auto spans = quoted_string_spans(child_text);
    // Only a quoted element 2 is the value: a later quoted string belongs to
    // the property's effects or another child and must not be overwritten.
    auto v = p.element(2);
    // The node's span starts at the quote and the string's span just after it, hence the + 1. In
    // `(property "Value" "10k")` the node starts at 18 and the second string covers 19 to 22. The
    // name must be quoted too, since it has to supply the first span.
    if (spans.size() >= 2 && v && v->is_str() && spans[1].begin == v->span().start + 1) {
      quoted = true;
      // Moves the span from the child's text to the item's: for a child at 20, 19 to 22 becomes 39
      // to 42.
      found->value = Span{child.begin + spans[1].begin, child.begin + spans[1].end};
    }
    break;
  }
  if (!found) {
    return fail_sexp(SexpError::MissingNode{"property " + std::string(property) + " on item " + std::string(uuid)});
  }
  if (!quoted) {
    return fail_sexp(SexpError::InvalidValue{"property " + std::string(property) + " on item " + std::string(uuid) +
                                             " has no quoted value"});
  }
  // The old quotes stay in place, so the value is escaped but not quoted again.
  std::string new_item =
      apply_edits(std::string(item_text), {Edit{escape_sexp_string(value), found->value.begin, found->value.end}});
  return replace_item_command(text, uuid, std::move(new_item), std::move(label));
}

// Takes the item's new text from an edited copy of the schematic. The item must exist in both
// texts, and the revision recorded is that of `base`, the text the command will be applied to.
Result<SchematicCommand> item_update_command(std::string_view base, std::string_view prospective,
                                             std::string_view uuid, std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto after_items, schematic_top_level_items(prospective));
  TOLVANE_ASSIGN_OR_RETURN(auto after, find_item_by_uuid(after_items, uuid));
  TOLVANE_ASSIGN_OR_RETURN(auto base_items, schematic_top_level_items(base));
  TOLVANE_ASSIGN_OR_RETURN(auto before, find_item_by_uuid(base_items, uuid));
  SchematicItemChange change{std::string(uuid), std::string(before.text), std::string(after.text),
                             ItemPlacement::at_end()};
  TOLVANE_TRY(check_change_text_uuid(*change.after, change));
  return SchematicCommand{std::move(label), {std::move(change)}, text_revision(base), false};
}

Result<SchematicCommand> schematic_item_command(std::string_view base, std::string_view prospective,
                                                const std::vector<std::string>& uuids, std::string label) {
  TOLVANE_ASSIGN_OR_RETURN(auto base_items, schematic_top_level_items(base));
  TOLVANE_ASSIGN_OR_RETURN(auto after_items, schematic_top_level_items(prospective));
  std::vector<SchematicItemChange> changes;
  for (const std::string& uuid : uuids) {
    TOLVANE_ASSIGN_OR_RETURN(auto before, find_item_by_uuid(base_items, uuid));
    TOLVANE_ASSIGN_OR_RETURN(auto after, find_item_by_uuid(after_items, uuid));
    changes.push_back({uuid, std::string(before.text), std::string(after.text), ItemPlacement::at_end()});
  }
  // An empty list of UUIDs or a repeated one is refused by the validation in this call.
  return command_from_changes(base, std::move(label), std::move(changes));
}

std::string escape_sexp_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other bytes pass unchanged, so multi-byte UTF-8 characters stay whole.
      default: out += c;
    }
  }
  return out;
}

// The spans leave out the quotes: `"a" "b\"c"` gives 1 to 2 and 5 to 9. A string that is never
// closed gives no span.
std::vector<Span> quoted_string_spans(std::string_view text) {
  std::vector<Span> out;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inside) {
      if (c == '"') inside = true, start = i + 1;
    } else if (c == '\\') {
      // Steps over the escaped character, so that `\"` does not end the string.
      ++i;
    } else if (c == '"') {
      out.push_back(Span{start, i});
      inside = false;
    }
  }
  return out;
}

}  // namespace tolvane::sexp
