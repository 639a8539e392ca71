#include "tolvane_sexp/sheet_working_copy.hpp"

#include <algorithm>
#include <map>

#include "command/placement.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::sexp {

Result<SheetWorkingCopy> SheetWorkingCopy::open(std::string text) {
  SheetWorkingCopy copy;
  copy.base_ = std::move(text);
  auto items = schematic_top_level_items(copy.base_);
  if (!items) return std::unexpected(std::move(items).error());
  copy.items_.reserve(items->size());
  copy.by_uuid_.reserve(items->size());
  for (auto& listed : *items) {
    Item item;
    item.uuid = std::move(listed.uuid);
    item.kind = std::move(listed.kind);
    item.start = listed.start;
    item.end = listed.end;
    if (!copy.first_trailer_ && is_trailer_kind(item.kind)) copy.first_trailer_ = copy.items_.size();
    if (item.uuid) copy.by_uuid_.try_emplace(*item.uuid, copy.items_.size());
    copy.items_.push_back(std::move(item));
  }
  copy.listed_ = copy.items_.size();

  // The end point as the commands find it: the first insertion there gets
  // its own prefix, and each later one lands on the line the one before it
  // opened, with the same indentation.
  auto first = detail::insertion_at_end(copy.base_, *items, "");
  if (first) {
    EndPoint end;
    end.offset = first->start;
    end.first_prefix = first->replacement.substr(0, first->replacement.size() - 1);
    std::size_t lf = end.first_prefix.rfind('\n');
    end.next_prefix = lf == std::string::npos ? end.first_prefix : end.first_prefix.substr(lf + 1);
    copy.end_point_ = std::move(end);
  }
  return copy;
}

std::optional<std::string_view> SheetWorkingCopy::item_uuid(std::size_t item) const {
  if (!items_[item].uuid) return std::nullopt;
  return std::string_view(*items_[item].uuid);
}

std::string_view SheetWorkingCopy::item_text(std::size_t item) const {
  const Item& i = items_[item];
  if (i.current) return *i.current;
  return std::string_view(base_).substr(i.start, i.end - i.start);
}

std::optional<std::size_t> SheetWorkingCopy::find(std::string_view uuid) const {
  auto it = by_uuid_.find(std::string(uuid));
  if (it == by_uuid_.end()) return std::nullopt;
  return it->second;
}

void SheetWorkingCopy::set_item_text(std::size_t item, std::string text) { items_[item].current = std::move(text); }

Result<std::size_t> SheetWorkingCopy::insert_item(std::string text, const ItemPlacement& placement) {
  auto uuid = sexp_item_uuid(text);
  if (!uuid) return std::unexpected(std::move(uuid).error());
  Item item;
  item.inserted = true;
  item.uuid = std::move(*uuid);
  if (auto tree = sexp_parse(text); tree && tree->root().is_list() && !tree->root().empty()) {
    SexpNode head = *tree->root().begin();
    if (head.is_text()) item.kind = std::string(head.text());
  }

  std::optional<std::size_t> anchor;
  if (placement.kind == ItemPlacement::Kind::BeforeItem) {
    auto it = by_uuid_.find(placement.anchor);
    if (it == by_uuid_.end() || it->second >= listed_) {
      return fail_sexp(SexpError::MissingNode{"schematic item " + placement.anchor});
    }
    anchor = it->second;
  } else if (placement.kind == ItemPlacement::Kind::Auto) {
    anchor = first_trailer_;
  }
  if (anchor) {
    const Item& a = items_[*anchor];
    item.start = item.end = a.start;
    item.suffix = "\n" + std::string(line_indent_before(base_, a.start));
  } else {
    if (!end_point_) return fail_sexp(SexpError::MissingNode{"kicad_sch"});
    item.start = item.end = end_point_->offset;
    item.prefix = end_point_->used ? end_point_->next_prefix : end_point_->first_prefix;
    item.suffix = "\n";
    end_point_->used = true;
  }
  item.placement = placement;
  item.current = std::move(text);
  std::size_t index = items_.size();
  if (item.uuid) by_uuid_.try_emplace(*item.uuid, index);
  items_.push_back(std::move(item));
  return index;
}

std::string SheetWorkingCopy::text() const {
  std::vector<Edit> edits;
  // Items as read first, then the insertions: at an item's start an
  // insertion then lands before the item's new text, as it would have when
  // applied to a whole copy in either order.
  for (std::size_t i = 0; i < listed_; ++i)
    if (items_[i].current) edits.push_back({*items_[i].current, items_[i].start, items_[i].end});
  // Insertions at one offset, joined in the order they were made.
  std::map<std::size_t, std::string> inserted;
  for (std::size_t i = listed_; i < items_.size(); ++i) {
    const Item& item = items_[i];
    inserted[item.start] += item.prefix + *item.current + item.suffix;
  }
  for (auto& [offset, joined] : inserted) edits.push_back({std::move(joined), offset, offset});
  return apply_edits(base_, std::move(edits));
}

Result<SchematicCommand> SheetWorkingCopy::command(std::string label) const {
  std::vector<SchematicItemChange> changes;
  for (std::size_t i = 0; i < listed_; ++i) {
    const Item& item = items_[i];
    if (!item.current) continue;
    if (!item.uuid) return fail_sexp(SexpError::MissingNode{"schematic item UUID of a changed item"});
    changes.push_back({*item.uuid, std::string(base_.substr(item.start, item.end - item.start)), *item.current,
                       ItemPlacement::at_end()});
  }
  // A command applies insertions at one point in the reverse of their order
  // in the command; listing each group backwards keeps the order they were made.
  std::vector<std::size_t> order;
  for (std::size_t i = listed_; i < items_.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items_[a].start < items_[b].start; });
  for (std::size_t k = 0; k < order.size();) {
    std::size_t group_end = k;
    while (group_end < order.size() && items_[order[group_end]].start == items_[order[k]].start) ++group_end;
    for (std::size_t g = group_end; g > k; --g) {
      const Item& item = items_[order[g - 1]];
      if (!item.uuid) return fail_sexp(SexpError::MissingNode{"schematic item UUID of an inserted item"});
      changes.push_back({*item.uuid, std::nullopt, *item.current, item.placement});
    }
    k = group_end;
  }
  return command_from_changes(base_, std::move(label), std::move(changes));
}

}  // namespace tolvane::sexp
