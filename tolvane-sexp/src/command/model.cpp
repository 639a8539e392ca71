#include <algorithm>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

namespace {

bool all_white(std::string_view s) { return tolvane::text::trim_unicode(s).empty(); }

const SexpItemSummary* item_with_uuid(const std::vector<SexpItemSummary>& items, std::string_view uuid) {
  for (const auto& item : items) {
    if (item.uuid && *item.uuid == uuid) return &item;
  }
  return nullptr;
}

std::unexpected<Error> missing_item(std::string_view uuid) {
  return fail_sexp(SexpError::MissingNode{"schematic item " + std::string(uuid)});
}

// The ")" matching the "(" at `open`, skipping strings with backslash escapes.
std::optional<std::size_t> matching_paren(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

std::size_t line_start(std::string_view text, std::size_t position) {
  if (position == 0) return 0;
  std::size_t lf = text.rfind('\n', position - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

Result<Edit> insertion_before(std::string_view text, const SexpItemSummary& anchor, const std::string& after) {
  return Edit{after + "\n" + std::string(line_indent_before(text, anchor.start)), anchor.start, anchor.start};
}

Result<Edit> insertion_at_end(std::string_view text, const std::vector<SexpItemSummary>& items,
                              const std::string& after) {
  auto starts = find_list_starts(text, "kicad_sch");
  if (starts.empty()) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
  std::size_t open = starts.front();
  auto close = matching_paren(text, open);
  if (!close) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
  std::string indent = "\t";
  for (const auto& item : items) {
    if (item.uuid) {
      indent = std::string(line_indent_before(text, item.start));
      break;
    }
  }
  std::size_t at = line_start(text, *close);
  // A root written on one line has no line of its own for its ")"; the item
  // then goes directly before it, still inside the root.
  if (at <= open) return Edit{"\n" + indent + after + "\n", *close, *close};
  return Edit{indent + after + "\n", at, at};
}

// The item's whole line or lines with their line break when nothing else
// stands on them; otherwise exactly the item's bytes.
Span removal_span(std::string_view text, const SexpItemSummary& item) {
  std::size_t w = line_start(text, item.start);
  std::size_t lf = text.find('\n', item.end);
  std::size_t x = lf == std::string_view::npos ? item.end : lf + 1;
  std::size_t tail_end = lf == std::string_view::npos ? item.end : lf;
  if (all_white(text.substr(w, item.start - w)) && all_white(text.substr(item.end, tail_end - item.end))) {
    return Span{w, x};
  }
  return Span{item.start, item.end};
}

struct PlannedEdit {
  Edit edit;
  const std::string* uuid;
};

// Edits of one command must not touch each other's bytes: the result of an
// insertion at the first byte of a replaced range, or inside it, would depend
// on the order in which the edits are applied.
Status check_no_overlap(const std::vector<PlannedEdit>& planned) {
  for (std::size_t i = 0; i < planned.size(); ++i) {
    for (std::size_t j = i + 1; j < planned.size(); ++j) {
      const Edit& a = planned[i].edit;
      const Edit& b = planned[j].edit;
      bool a_point = a.start == a.end, b_point = b.start == b.end;
      bool overlap = false;
      if (!a_point && !b_point) {
        overlap = a.start < b.end && b.start < a.end;
      } else if (a_point != b_point) {
        const Edit& p = a_point ? a : b;
        const Edit& r = a_point ? b : a;
        overlap = r.start <= p.start && p.start < r.end;
      }
      if (overlap) {
        return fail_sexp(SexpError::InvalidValue{"schematic command changes of " + *planned[i].uuid + " and " +
                                                 *planned[j].uuid + " overlap"});
      }
    }
  }
  return ok();
}

std::string inverse_label(std::string_view label) {
  if (label.starts_with("Undo ")) return std::string(label.substr(5));
  return "Undo " + std::string(label);
}

}  // namespace

bool is_trailer_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "embedded_fonts" || *kind == "symbol_instances" || *kind == "sheet_instances");
}

TextRevision text_revision(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return TextRevision{hash, static_cast<std::uint64_t>(text.size())};
}

Result<std::vector<SexpItemSummary>> schematic_top_level_items(std::string_view text) {
  auto spans = child_list_spans(text, "kicad_sch");
  if (spans.empty()) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
  std::vector<SexpItemSummary> items;
  items.reserve(spans.size());
  for (const Span& s : spans) {
    auto item = sexp_item_summary(text, s.begin, s.end);
    if (!item) return std::unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<SexpItemSummary> find_item_by_uuid(const std::vector<SexpItemSummary>& items, std::string_view uuid) {
  if (const SexpItemSummary* item = item_with_uuid(items, uuid)) return *item;
  return missing_item(uuid);
}

std::string_view line_indent_before(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  std::size_t start = line_start(text, position);
  std::string_view line = text.substr(start, position - start);
  std::string_view rest = tolvane::text::trim_unicode(line);
  if (rest.empty()) return line;
  return line.substr(0, static_cast<std::size_t>(rest.data() - line.data()));
}

Status check_change_text_uuid(std::string_view item_text, const SchematicItemChange& change) {
  auto uuid = sexp_item_uuid(item_text);
  if (!uuid) return std::unexpected(std::move(uuid).error());
  if (!*uuid) return fail_sexp(SexpError::MissingNode{"replacement UUID for " + change.uuid});
  if (**uuid != change.uuid) {
    return fail_sexp(
        SexpError::InvalidValue{"replacement UUID " + **uuid + " does not match target " + change.uuid});
  }
  return ok();
}

Status validate_schematic_command(const std::vector<SchematicItemChange>& changes) {
  if (changes.empty()) {
    return fail_sexp(SexpError::InvalidValue{"schematic command must contain at least one item change"});
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SchematicItemChange& c = changes[i];
    for (std::size_t k = 0; k < i; ++k) {
      if (changes[k].uuid == c.uuid) {
        return fail_sexp(SexpError::InvalidValue{"duplicate schematic command target " + c.uuid});
      }
    }
    if (c.before) {
      TOLVANE_TRY(check_change_text_uuid(*c.before, c));
      if (!c.after) continue;
    } else if (!c.after) {
      return fail_sexp(
          SexpError::InvalidValue{"schematic item " + c.uuid + " is absent before and after the command"});
    }
    TOLVANE_TRY(check_change_text_uuid(*c.after, c));
  }
  return ok();
}

Status check_command_against_text(const SchematicCommand& command, std::string_view text) {
  TOLVANE_TRY(validate_schematic_command(command.changes));
  auto items = schematic_top_level_items(text);
  if (!items) return std::unexpected(std::move(items).error());
  for (const SchematicItemChange& c : command.changes) {
    const SexpItemSummary* item = item_with_uuid(*items, c.uuid);
    if (item && !c.before) return fail_sexp(SexpError::InvalidValue{"schematic item " + c.uuid + " already exists"});
    if (item && item->text != *c.before) {
      return fail_sexp(SexpError::InvalidValue{"schematic item " + c.uuid + " does not match its prepared revision"});
    }
    if (!item && c.before) return missing_item(c.uuid);
  }
  return ok();
}

Result<SchematicCommand> command_from_changes(std::string_view text, std::string label,
                                              std::vector<SchematicItemChange> changes) {
  TOLVANE_TRY(validate_schematic_command(changes));
  SchematicCommand command{std::move(label), std::move(changes), text_revision(text), false};
  TOLVANE_TRY(check_command_against_text(command, text));
  return command;
}

Result<AppliedSchematicCommand> apply_schematic_command(std::string_view path, std::string_view text,
                                                        const SchematicCommand& command) {
  AppliedSchematicCommand out;
  out.revision_before = text_revision(text);
  if (command.strict_revision && out.revision_before != command.prepared_revision) {
    return fail_sexp(SexpError::Conflict{std::filesystem::path(path)});
  }
  auto items = schematic_top_level_items(text);
  if (!items) return std::unexpected(std::move(items).error());

  auto item_conflict = [&](const std::string& uuid, std::string reason) {
    return fail_sexp(SexpError::ItemConflict{std::filesystem::path(path), uuid, std::move(reason)});
  };
  std::vector<PlannedEdit> planned;
  planned.reserve(command.changes.size());
  for (const SchematicItemChange& c : command.changes) {
    const SexpItemSummary* item = item_with_uuid(*items, c.uuid);
    if (!c.before) {
      if (item) return item_conflict(c.uuid, "target UUID was inserted");
      if (!c.after) {
        return fail_sexp(SexpError::InvalidValue{"item " + c.uuid + " cannot be absent before and after a command"});
      }
      const SexpItemSummary* anchor = nullptr;
      if (c.placement.kind == ItemPlacement::Kind::BeforeItem) {
        anchor = item_with_uuid(*items, c.placement.anchor);
        if (!anchor) return missing_item(c.placement.anchor);
      } else if (c.placement.kind == ItemPlacement::Kind::Auto) {
        auto it = std::find_if(items->begin(), items->end(), [](const auto& i) { return is_trailer_kind(i.kind); });
        if (it != items->end()) anchor = &*it;
      }
      auto edit = anchor ? insertion_before(text, *anchor, *c.after) : insertion_at_end(text, *items, *c.after);
      if (!edit) return std::unexpected(std::move(edit).error());
      planned.push_back({std::move(*edit), &c.uuid});
      continue;
    }
    if (!item) return item_conflict(c.uuid, "target item was deleted");
    if (item->text != *c.before) return item_conflict(c.uuid, "target item was modified");
    if (c.after) {
      planned.push_back({Edit{*c.after, item->start, item->end}, &c.uuid});
    } else {
      Span span = removal_span(text, *item);
      planned.push_back({Edit{std::string(), span.begin, span.end}, &c.uuid});
    }
  }
  TOLVANE_TRY(check_no_overlap(planned));

  std::vector<Edit> edits;
  edits.reserve(planned.size());
  for (auto& p : planned) edits.push_back(std::move(p.edit));
  out.new_text = apply_edits(std::string(text), std::move(edits));
  out.revision_after = text_revision(out.new_text);
  out.changed = out.new_text != text;
  out.base_revision_differs = out.revision_before != command.prepared_revision;

  out.inverse.label = inverse_label(command.label);
  out.inverse.changes.reserve(command.changes.size());
  for (const SchematicItemChange& c : command.changes) {
    out.inverse.changes.push_back(SchematicItemChange{c.uuid, c.after, c.before, c.placement});
  }
  out.inverse.prepared_revision = out.revision_after;
  out.inverse.strict_revision = false;
  return out;
}

}  // namespace tolvane::sexp
