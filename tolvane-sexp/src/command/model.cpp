#include <algorithm>
#include <unordered_map>

#include "command/placement.hpp"
#include "text_lines.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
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

// The listed items by UUID, the first of each in document order, so that a
// command of k changes costs k look-ups, not k scans of the item list.
class ItemIndex {
 public:
  explicit ItemIndex(const std::vector<SexpItemSummary>& items) {
    by_uuid_.reserve(items.size());
    for (const auto& item : items)
      if (item.uuid) by_uuid_.try_emplace(std::string_view(*item.uuid), &item);
  }
  const SexpItemSummary* find(std::string_view uuid) const {
    auto it = by_uuid_.find(uuid);
    return it == by_uuid_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const SexpItemSummary*> by_uuid_;
};

// For each change, whether an earlier change names the same UUID; found by
// sorting the positions by UUID rather than by comparing every pair.
std::vector<bool> repeated_targets(const std::vector<SchematicItemChange>& changes) {
  std::vector<std::size_t> order(changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return changes[a].uuid < changes[b].uuid; });
  std::vector<bool> repeated(changes.size(), false);
  for (std::size_t k = 1; k < order.size(); ++k)
    if (changes[order[k]].uuid == changes[order[k - 1]].uuid) repeated[order[k]] = true;
  return repeated;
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

using detail::line_start;

// The end insertion of `after`, from the end insertion of an empty item text:
// the root's closing parenthesis is found once per command.
Result<Edit> insertion_at_end_with(const Result<Edit>& empty_insertion, const std::string& after) {
  TOLVANE_TRY(empty_insertion);
  Edit e = *empty_insertion;
  // The empty form is (prefix + "" + "\n"): the item goes just before that line feed.
  e.replacement.insert(e.replacement.size() - 1, after);
  return e;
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
// on the order in which the edits are applied. Two ranges overlap when they
// share a byte; an insertion overlaps a range that holds its position (its
// first byte included); insertions never overlap each other.
bool edits_overlap(const Edit& a, const Edit& b) {
  bool a_point = a.start == a.end, b_point = b.start == b.end;
  if (!a_point && !b_point) return a.start < b.end && b.start < a.end;
  if (a_point == b_point) return false;
  const Edit& p = a_point ? a : b;
  const Edit& r = a_point ? b : a;
  return r.start <= p.start && p.start < r.end;
}

// Whether each edit overlaps any other, by sorting: ranges by start with the
// largest end so far, insertions by position.
std::vector<bool> overlapping_edits(const std::vector<PlannedEdit>& planned) {
  std::vector<std::size_t> ranges, points;
  for (std::size_t i = 0; i < planned.size(); ++i)
    (planned[i].edit.start == planned[i].edit.end ? points : ranges).push_back(i);
  auto start_of = [&](std::size_t i) { return planned[i].edit.start; };
  auto by_start = [&](std::size_t a, std::size_t b) { return start_of(a) < start_of(b); };
  std::sort(ranges.begin(), ranges.end(), by_start);
  std::sort(points.begin(), points.end(), by_start);

  std::vector<bool> hit(planned.size(), false);
  // max_end[k]: the largest end among ranges[0..k].
  std::vector<std::size_t> max_end(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const Edit& e = planned[ranges[k]].edit;
    max_end[k] = k == 0 ? e.end : std::max(max_end[k - 1], e.end);
    if (k > 0 && max_end[k - 1] > e.start) hit[ranges[k]] = true;
    if (k + 1 < ranges.size() && start_of(ranges[k + 1]) < e.end) hit[ranges[k]] = true;
    // A range holds an insertion when the first insertion at or after its start lies before its end.
    auto p = std::lower_bound(points.begin(), points.end(), e.start,
                              [&](std::size_t i, std::size_t pos) { return start_of(i) < pos; });
    if (p != points.end() && start_of(*p) < e.end) hit[ranges[k]] = true;
  }
  for (std::size_t i : points) {
    std::size_t pos = start_of(i);
    // The ranges that start at or before the insertion; the longest reach decides.
    auto r = std::upper_bound(ranges.begin(), ranges.end(), pos,
                              [&](std::size_t position, std::size_t k) { return position < start_of(k); });
    std::size_t count = static_cast<std::size_t>(r - ranges.begin());
    if (count > 0 && max_end[count - 1] > pos) hit[i] = true;
  }
  return hit;
}

Status check_no_overlap(const std::vector<PlannedEdit>& planned) {
  std::vector<bool> hit = overlapping_edits(planned);
  // The pair reported is the first in list order: the earliest edit that
  // overlaps anything, with the earliest edit after it that it overlaps.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (!hit[i]) continue;
    for (std::size_t j = i + 1; j < planned.size(); ++j) {
      if (edits_overlap(planned[i].edit, planned[j].edit)) {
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

namespace detail {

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

}  // namespace detail

using detail::insertion_at_end;
using detail::insertion_before;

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

namespace {

// The summaries from the tree `root` of the whole text, when its root's child
// lists are exactly the listed spans: then each item's own text parses to the
// same subtree, so the summaries are the ones item-by-item parsing gives,
// without a parse, a copy and a tree per item.
std::optional<std::vector<SexpItemSummary>> summaries_of_tree(std::string_view text, SexpNode root,
                                                              const std::vector<Span>& spans) {
  if (!root.is_list()) return std::nullopt;
  std::vector<SexpItemSummary> items;
  items.reserve(spans.size());
  std::size_t k = 0;
  for (SexpNode child : root) {
    if (!child.is_list()) continue;
    ByteSpan span = child.span();
    if (k >= spans.size() || span.start != spans[k].begin || span.end != spans[k].end) return std::nullopt;
    SexpItemSummary item;
    item.text = text.substr(span.start, span.end - span.start);
    item.start = span.start;
    item.end = span.end;
    if (!child.empty()) {
      // As `sexp_item_summary` with `BlankUuid::Absent`.
      if (auto v = sexp_child_value(child, "uuid"); v && !all_white(*v)) item.uuid = std::string(*v);
      SexpNode first = *child.begin();
      if (first.is_text()) item.kind = std::string(first.text());
    }
    items.push_back(std::move(item));
    ++k;
  }
  if (k != spans.size()) return std::nullopt;
  return items;
}

// The summaries item by item, each item's text parsed on its own.
Result<std::vector<SexpItemSummary>> summaries_item_by_item(std::string_view text, const std::vector<Span>& spans) {
  std::vector<SexpItemSummary> items;
  items.reserve(spans.size());
  // An item with an empty uuid (an older save wrote some) cannot be addressed,
  // but it must not stop commands on every other item: a change naming it is
  // refused by the check of the change's own texts instead.
  for (const Span& s : spans) {
    TOLVANE_ASSIGN_OR_RETURN(auto item, sexp_item_summary(text, s.begin, s.end, BlankUuid::Absent));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

Result<std::vector<SexpItemSummary>> schematic_top_level_items(std::string_view text) {
  auto spans = child_list_spans(text, "kicad_sch");
  if (spans.empty()) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
  // From one parse of the whole text where that parse reads the items alike.
  if (auto tree = sexp_parse(text))
    if (auto fast = summaries_of_tree(text, tree->root(), spans)) return std::move(*fast);
  return summaries_item_by_item(text, spans);
}

Result<std::vector<SexpItemSummary>> schematic_top_level_items(std::string_view text, SexpNode root) {
  auto spans = child_list_spans(text, "kicad_sch");
  if (spans.empty()) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
  if (auto fast = summaries_of_tree(text, root, spans)) return std::move(*fast);
  return summaries_item_by_item(text, spans);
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
  TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp_item_uuid(item_text));
  if (!uuid) return fail_sexp(SexpError::MissingNode{"replacement UUID for " + change.uuid});
  if (*uuid != change.uuid) {
    return fail_sexp(
        SexpError::InvalidValue{"replacement UUID " + *uuid + " does not match target " + change.uuid});
  }
  return ok();
}

Status validate_schematic_command(const std::vector<SchematicItemChange>& changes) {
  if (changes.empty()) {
    return fail_sexp(SexpError::InvalidValue{"schematic command must contain at least one item change"});
  }
  const std::vector<bool> repeated = repeated_targets(changes);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SchematicItemChange& c = changes[i];
    if (repeated[i]) return fail_sexp(SexpError::InvalidValue{"duplicate schematic command target " + c.uuid});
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

namespace {

// check_command_against_text with the text's items listed, the command
// already validated.
Status check_command_against_items(const SchematicCommand& command, const std::vector<SexpItemSummary>& items) {
  const ItemIndex index(items);
  for (const SchematicItemChange& c : command.changes) {
    const SexpItemSummary* item = index.find(c.uuid);
    if (item && !c.before) return fail_sexp(SexpError::InvalidValue{"schematic item " + c.uuid + " already exists"});
    if (item && item->text != *c.before) {
      return fail_sexp(SexpError::InvalidValue{"schematic item " + c.uuid + " does not match its prepared revision"});
    }
    if (!item && c.before) return missing_item(c.uuid);
  }
  return ok();
}

}  // namespace

Status check_command_against_text(const SchematicCommand& command, std::string_view text) {
  TOLVANE_TRY(validate_schematic_command(command.changes));
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  return check_command_against_items(command, items);
}

Result<SchematicCommand> command_from_changes(std::string_view text, std::string label,
                                              std::vector<SchematicItemChange> changes) {
  TOLVANE_TRY(validate_schematic_command(changes));
  SchematicCommand command{std::move(label), std::move(changes), text_revision(text), false};
  TOLVANE_TRY(check_command_against_text(command, text));
  return command;
}

Result<SchematicCommand> command_from_changes(std::string_view text, const std::vector<SexpItemSummary>& items,
                                              std::string label, std::vector<SchematicItemChange> changes) {
  TOLVANE_TRY(validate_schematic_command(changes));
  SchematicCommand command{std::move(label), std::move(changes), text_revision(text), false};
  TOLVANE_TRY(check_command_against_items(command, items));
  return command;
}

namespace {

// The application to `text`, whose revision is `revision_before` and whose
// items are listed, a strict command's revision already checked.
Result<AppliedSchematicCommand> apply_to_listed_text(std::string_view path, std::string_view text,
                                                     TextRevision revision_before,
                                                     const std::vector<SexpItemSummary>& items,
                                                     const SchematicCommand& command) {
  AppliedSchematicCommand out;
  out.revision_before = revision_before;

  auto item_conflict = [&](const std::string& uuid, std::string reason) {
    return fail_sexp(SexpError::ItemConflict{platform::utf8_path(path), uuid, std::move(reason)});
  };
  const ItemIndex index(items);
  const auto first_trailer =
      std::find_if(items.begin(), items.end(), [](const auto& i) { return is_trailer_kind(i.kind); });
  std::optional<Result<Edit>> end_insertion_point;  // found once, for the first insertion at the end
  std::vector<PlannedEdit> planned;
  planned.reserve(command.changes.size());
  for (const SchematicItemChange& c : command.changes) {
    const SexpItemSummary* item = index.find(c.uuid);
    if (!c.before) {
      if (item) return item_conflict(c.uuid, "target UUID was inserted");
      if (!c.after) {
        return fail_sexp(SexpError::InvalidValue{"item " + c.uuid + " cannot be absent before and after a command"});
      }
      const SexpItemSummary* anchor = nullptr;
      if (c.placement.kind == ItemPlacement::Kind::BeforeItem) {
        anchor = index.find(c.placement.anchor);
        if (!anchor) return missing_item(c.placement.anchor);
      } else if (c.placement.kind == ItemPlacement::Kind::Auto) {
        if (first_trailer != items.end()) anchor = &*first_trailer;
      }
      Result<Edit> edit = Edit{};
      if (anchor) {
        edit = insertion_before(text, *anchor, *c.after);
      } else {
        if (!end_insertion_point) end_insertion_point = insertion_at_end(text, items, "");
        edit = insertion_at_end_with(*end_insertion_point, *c.after);
      }
      TOLVANE_TRY(edit);
      planned.push_back({std::move(*edit), &c.uuid});
      continue;
    }
    if (!item) return item_conflict(c.uuid, "target item was deleted");
    if (item->text != *c.before) return item_conflict(c.uuid, "target item was modified");
    if (c.after) {
      // Only the bytes from the first one that differs are replaced: an item
      // inserted before this one then stays clear of the replaced range.
      const std::string_view before_text = item->text;
      const std::string_view after_text = *c.after;
      const std::size_t shorter = std::min(before_text.size(), after_text.size());
      std::size_t same = 0;
      while (same + 1 < shorter && before_text[same] == after_text[same]) ++same;
      planned.push_back({Edit{std::string(after_text.substr(same)), item->start + same, item->end}, &c.uuid});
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

}  // namespace

Result<AppliedSchematicCommand> apply_schematic_command(std::string_view path, std::string_view text,
                                                        const SchematicCommand& command) {
  const TextRevision revision = text_revision(text);
  if (command.strict_revision && revision != command.prepared_revision) {
    return fail_sexp(SexpError::Conflict{platform::utf8_path(path)});
  }
  TOLVANE_ASSIGN_OR_RETURN(auto items, schematic_top_level_items(text));
  return apply_to_listed_text(path, text, revision, items, command);
}

Result<AppliedSchematicCommand> apply_schematic_command(std::string_view path, std::string_view text,
                                                        const std::vector<SexpItemSummary>& items,
                                                        const SchematicCommand& command) {
  const TextRevision revision = text_revision(text);
  if (command.strict_revision && revision != command.prepared_revision) {
    return fail_sexp(SexpError::Conflict{platform::utf8_path(path)});
  }
  return apply_to_listed_text(path, text, revision, items, command);
}

}  // namespace tolvane::sexp
