/*
 * Answers questions about a parsed tree stored as one flat slot array, where an atom or string
 * takes one slot and a list two, followed by its elements. The subtree searches walk from a node's
 * slot to its next sibling in document order, without recursion. Nodes point into data that
 * SexpTree owns, so they must not outlive it.
 */
#include <algorithm>
#include <cstring>

#include "tree_data.hpp"

namespace tolvane::sexp {

std::string_view detail::escaped_text(const TreeCore* t, std::uint32_t i) {
  const auto* d = static_cast<const TreeData*>(t);
  // The parser appends entries in rising slot order, which this search needs; i must be the slot
  // of a string with escapes.
  auto it = std::lower_bound(d->decoded.begin(), d->decoded.end(), i,
                             [](const auto& entry, std::uint32_t k) { return entry.first < k; });
  return it->second;
}

bool SexpNode::nests_deeper_than(std::size_t levels) const {
  if (!is_list() || t_->deepest <= levels) return false;
  const detail::Slot* s = t_->slots;
  const std::uint32_t end = detail::next_sibling(*t_, i_);
  // The ends of the lists around the slot in hand, innermost last; several
  // may end at one slot.
  std::vector<std::uint32_t> ends;
  for (std::uint32_t i = i_; i < end;) {
    while (!ends.empty() && ends.back() == i) ends.pop_back();
    if (detail::slot_kind(s[i]) != detail::kTagList) {
      ++i;
      continue;
    }
    ends.push_back(i + detail::slot_len(s[i]));
    // With levels 1, (a (b)) has two ends open at the inner list and returns true there.
    if (ends.size() > levels) return true;
    i += 2;
  }
  return false;
}

std::vector<SexpNode> SexpNode::lists_headed(std::string_view head) const {
  std::vector<SexpNode> out;
  if (head.empty()) return out;
  const detail::Slot* s = t_->slots;
  const std::uint32_t end = detail::next_sibling(*t_, i_);
  for (std::uint32_t i = i_; i < end;) {
    if (detail::slot_kind(s[i]) != detail::kTagList) {
      ++i;
      continue;
    }
    // A list's element 0, when it has one, is the slot after its two.
    const detail::Slot& first = s[i + 2];
    // The count is tested first, since in an empty list slot i + 2 belongs to whatever follows.
    // The tag packs kind and length, so one comparison checks both.
    if (s[i + 1].tag != 0 && first.tag == (detail::kTagAtom | (static_cast<std::uint32_t>(head.size()) << 2)) &&
        t_->text[first.a] == head[0] && std::memcmp(t_->text + first.a, head.data(), head.size()) == 0)
      out.push_back(SexpNode(t_, i));
    i += 2;
  }
  return out;
}

SexpTree::SexpTree(std::unique_ptr<detail::TreeData> data) : data_(std::move(data)) {}
SexpTree::SexpTree(SexpTree&&) noexcept = default;
SexpTree& SexpTree::operator=(SexpTree&&) noexcept = default;
SexpTree::~SexpTree() = default;

SexpNode SexpTree::root() const { return SexpNode(data_.get(), data_->root); }
std::string_view SexpTree::text() const { return data_->owned_text; }
std::size_t SexpTree::node_count() const { return data_->node_count; }

}  // namespace tolvane::sexp
