#include "tolvane_sexp/sheet_working_copy.hpp"

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"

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
    if (item.uuid) copy.by_uuid_.try_emplace(*item.uuid, copy.items_.size());
    copy.items_.push_back(std::move(item));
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

std::string SheetWorkingCopy::text() const {
  std::vector<Edit> edits;
  for (const Item& item : items_)
    if (item.current) edits.push_back({*item.current, item.start, item.end});
  return apply_edits(base_, std::move(edits));
}

Result<SchematicCommand> SheetWorkingCopy::command(std::string label) const {
  std::vector<SchematicItemChange> changes;
  for (const Item& item : items_) {
    if (!item.current) continue;
    if (!item.uuid) return fail_sexp(SexpError::MissingNode{"schematic item UUID of a changed item"});
    changes.push_back({*item.uuid, std::string(base_.substr(item.start, item.end - item.start)), *item.current,
                       ItemPlacement::at_end()});
  }
  return command_from_changes(base_, std::move(label), std::move(changes));
}

}  // namespace tolvane::sexp
