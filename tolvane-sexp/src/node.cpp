#include <algorithm>

#include "tree_data.hpp"

namespace tolvane::sexp {

using detail::kTagAtom;
using detail::kTagList;
using detail::kTagStr;
using detail::kTagStrEscaped;
using detail::slot_kind;
using detail::slot_len;

SexpNode::Iterator& SexpNode::Iterator::operator++() {
  i_ = detail::next_sibling(*t_, i_);
  return *this;
}

const detail::Slot& SexpNode::slot() const { return t_->slots[i_]; }

SexpKind SexpNode::kind() const {
  switch (slot_kind(slot())) {
    case kTagAtom: return SexpKind::Atom;
    case kTagList: return SexpKind::List;
    default: return SexpKind::Str;
  }
}

std::string_view SexpNode::text() const {
  const detail::Slot& s = slot();
  switch (slot_kind(s)) {
    case kTagAtom: return std::string_view(t_->text).substr(s.a, slot_len(s));
    case kTagStr: return std::string_view(t_->text).substr(s.a + 1, slot_len(s) - 2);
    case kTagStrEscaped: {
      auto it = std::lower_bound(t_->decoded.begin(), t_->decoded.end(), i_,
                                 [](const auto& entry, std::uint32_t i) { return entry.first < i; });
      return it->second;
    }
    default: return {};
  }
}

std::size_t SexpNode::size() const {
  if (slot_kind(slot()) != kTagList) return 0;
  return t_->slots[i_ + 1].tag;
}

std::optional<SexpNode> SexpNode::element(std::size_t i) const {
  if (i >= size()) return std::nullopt;
  Iterator it = begin();
  for (std::size_t k = 0; k < i; ++k) ++it;
  return *it;
}

std::optional<std::string_view> SexpNode::head() const {
  if (size() == 0) return std::nullopt;
  SexpNode first(t_, i_ + 2);
  if (first.is_list()) return std::nullopt;
  return first.text();
}

bool SexpNode::has_head(std::string_view name) const {
  auto h = head();
  return h && *h == name;
}

ByteSpan SexpNode::span() const {
  const detail::Slot& s = slot();
  if (slot_kind(s) == kTagList) return {s.a, t_->slots[i_ + 1].a};
  return {s.a, static_cast<std::size_t>(s.a) + slot_len(s)};
}

std::string_view SexpNode::source_text() const {
  ByteSpan sp = span();
  return std::string_view(t_->text).substr(sp.start, sp.end - sp.start);
}

SexpNode::Iterator SexpNode::begin() const {
  if (slot_kind(slot()) != kTagList) return end();
  return Iterator(t_, i_ + 2);
}

SexpNode::Iterator SexpNode::end() const { return Iterator(t_, detail::next_sibling(*t_, i_)); }

SexpNode::PreorderIterator& SexpNode::PreorderIterator::operator++() {
  i_ += slot_kind(t_->slots[i_]) == kTagList ? 2 : 1;
  return *this;
}

SexpNode::Preorder SexpNode::preorder() const {
  return {PreorderIterator(t_, i_), PreorderIterator(t_, detail::next_sibling(*t_, i_))};
}

bool SexpNode::contains(const SexpNode& other) const {
  return other.t_ == t_ && other.i_ >= i_ && other.i_ < detail::next_sibling(*t_, i_);
}

SexpTree::SexpTree(std::unique_ptr<detail::TreeData> data) : data_(std::move(data)) {}
SexpTree::SexpTree(SexpTree&&) noexcept = default;
SexpTree& SexpTree::operator=(SexpTree&&) noexcept = default;
SexpTree::~SexpTree() = default;

SexpNode SexpTree::root() const { return SexpNode(data_.get(), data_->root); }
std::string_view SexpTree::text() const { return data_->text; }
std::size_t SexpTree::node_count() const { return data_->node_count; }

}  // namespace tolvane::sexp
