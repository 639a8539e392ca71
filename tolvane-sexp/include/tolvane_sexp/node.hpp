// A parsed S-expression document: a read-only tree whose nodes refer into the
// document text it owns.
//
// Boards run to many megabytes and millions of tokens, so nodes are not
// separate objects: the tree keeps one flat array in document order (a list
// is followed by its whole subtree) and every atom is an offset and length
// into the text. A `SexpNode` is a small handle (tree, index) that stays valid
// as long as the `SexpTree` lives, even when the tree object is moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sexp {

enum class SexpKind : std::uint8_t { Atom, Str, List };

// A byte range [start, end) of the document text.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

namespace detail {

// One slot of the flat array. `tag` holds the kind in its low two bits.
// Atom: `a` = offset of the token, tag >> 2 = its length.
// Str (both forms): `a` = offset of the opening quote, tag >> 2 = the token's
// length including both quotes; an escaped string's translated text lives in
// the tree's side table.
// List: two slots. The first: `a` = offset of "(", tag >> 2 = the number of
// slots of the whole subtree including both of its own; the second: `a` = the
// offset just after ")", `tag` = the number of elements.
struct Slot {
  std::uint32_t a;
  std::uint32_t tag;
};

enum : std::uint32_t { kTagAtom = 0, kTagStr = 1, kTagStrEscaped = 2, kTagList = 3 };

// What a node handle needs to answer without a call: the text and the slots.
struct TreeCore {
  const char* text = nullptr;
  const Slot* slots = nullptr;
  // No list of the tree stands more lists deep than this, itself counted.
  std::uint32_t deepest = 0;
};

struct TreeData;

inline std::uint32_t slot_kind(const Slot& s) { return s.tag & 3u; }
inline std::uint32_t slot_len(const Slot& s) { return s.tag >> 2; }
// The index of the node after the subtree at i.
inline std::uint32_t next_sibling(const TreeCore& t, std::uint32_t i) {
  const Slot& s = t.slots[i];
  return slot_kind(s) == kTagList ? i + slot_len(s) : i + 1;
}

// The translated text of an escaped string.
std::string_view escaped_text(const TreeCore* t, std::uint32_t i);

}  // namespace detail

class SexpNode {
 public:
  class Iterator {
   public:
    using value_type = SexpNode;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    Iterator() = default;
    Iterator(const detail::TreeCore* t, std::uint32_t i) : t_(t), i_(i) {}
    SexpNode operator*() const { return SexpNode(t_, i_); }
    Iterator& operator++() {
      i_ = detail::next_sibling(*t_, i_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& x, const Iterator& y) { return x.i_ == y.i_; }

   private:
    const detail::TreeCore* t_ = nullptr;
    std::uint32_t i_ = 0;
  };

  // This node and every node below it, in document order (depth first, a
  // list before its elements), walked without recursion.
  class PreorderIterator {
   public:
    using value_type = SexpNode;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    PreorderIterator() = default;
    PreorderIterator(const detail::TreeCore* t, std::uint32_t i) : t_(t), i_(i) {}
    SexpNode operator*() const { return SexpNode(t_, i_); }
    PreorderIterator& operator++() {
      i_ += detail::slot_kind(t_->slots[i_]) == detail::kTagList ? 2 : 1;
      return *this;
    }
    PreorderIterator operator++(int) {
      PreorderIterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const PreorderIterator& x, const PreorderIterator& y) { return x.i_ == y.i_; }

   private:
    const detail::TreeCore* t_ = nullptr;
    std::uint32_t i_ = 0;
  };
  struct Preorder {
    PreorderIterator first, last;
    PreorderIterator begin() const { return first; }
    PreorderIterator end() const { return last; }
  };

  SexpNode(const detail::TreeCore* t, std::uint32_t i) : t_(t), i_(i) {}

  SexpKind kind() const {
    switch (detail::slot_kind(slot())) {
      case detail::kTagAtom: return SexpKind::Atom;
      case detail::kTagList: return SexpKind::List;
      default: return SexpKind::Str;
    }
  }
  bool is_list() const { return detail::slot_kind(slot()) == detail::kTagList; }
  bool is_atom() const { return detail::slot_kind(slot()) == detail::kTagAtom; }
  bool is_str() const { return kind() == SexpKind::Str; }
  // An atom or a quoted string: a node that has a text.
  bool is_text() const { return !is_list(); }

  // The payload of an atom or string (escapes translated); empty for a list.
  std::string_view text() const {
    const detail::Slot& s = slot();
    switch (detail::slot_kind(s)) {
      case detail::kTagAtom: return {t_->text + s.a, detail::slot_len(s)};
      case detail::kTagStr: return {t_->text + s.a + 1, detail::slot_len(s) - 2};
      case detail::kTagStrEscaped: return detail::escaped_text(t_, i_);
      default: return {};
    }
  }
  // The number of elements of a list; 0 for atoms and strings.
  std::size_t size() const { return is_list() ? t_->slots[i_ + 1].tag : 0; }
  bool empty() const { return size() == 0; }
  // Element i of a list (a linear walk over the elements before it).
  std::optional<SexpNode> element(std::size_t i) const {
    if (i >= size()) return std::nullopt;
    Iterator it = begin();
    for (std::size_t k = 0; k < i; ++k) ++it;
    return *it;
  }
  // The text of element 0 when it is an atom or a string.
  std::optional<std::string_view> head() const {
    if (size() == 0) return std::nullopt;
    SexpNode first(t_, i_ + 2);
    if (first.is_list()) return std::nullopt;
    return first.text();
  }
  bool has_head(std::string_view name) const {
    if (size() == 0) return false;
    SexpNode first(t_, i_ + 2);
    if (first.is_list()) return false;
    // Readers ask this of every child they pass: most heads differ in their
    // length or first byte, and only the others are worth a memcmp call.
    const std::string_view t = first.text();
    return t.size() == name.size() && (t.empty() || t[0] == name[0]) && t == name;
  }

  // Where the node stands in the document: a list from "(" to just after ")",
  // a string including its quotes, an atom as its token.
  ByteSpan span() const {
    const detail::Slot& s = slot();
    if (detail::slot_kind(s) == detail::kTagList) return {s.a, t_->slots[i_ + 1].a};
    return {s.a, static_cast<std::size_t>(s.a) + detail::slot_len(s)};
  }
  // The exact bytes of the node as they stand in the document.
  std::string_view source_text() const {
    ByteSpan sp = span();
    return {t_->text + sp.start, sp.end - sp.start};
  }

  // The elements of a list in order; empty for atoms and strings.
  Iterator begin() const { return is_list() ? Iterator(t_, i_ + 2) : end(); }
  Iterator end() const { return Iterator(t_, detail::next_sibling(*t_, i_)); }

  Preorder preorder() const {
    return {PreorderIterator(t_, i_), PreorderIterator(t_, detail::next_sibling(*t_, i_))};
  }
  // Whether lists stand more than `levels` deep in this node, itself 1 deep
  // (an atom or a string is 0 deep). The tree knows how deep its lists go at
  // most, so this is only walked for a tree that nests that deep somewhere.
  bool nests_deeper_than(std::size_t levels) const;
  // The lists in this node at any depth, itself included, whose element 0
  // is the bare atom `head` (not a quoted string), in document order, found
  // in one pass over the slots.
  std::vector<SexpNode> lists_headed(std::string_view head) const;

  // True when `other` is this node or lies inside it.
  bool contains(const SexpNode& other) const {
    return other.t_ == t_ && other.i_ >= i_ && other.i_ < detail::next_sibling(*t_, i_);
  }

  friend bool operator==(const SexpNode& x, const SexpNode& y) { return x.t_ == y.t_ && x.i_ == y.i_; }

 private:
  const detail::Slot& slot() const { return t_->slots[i_]; }
  const detail::TreeCore* t_;
  std::uint32_t i_;
};

class SexpTree {
 public:
  SexpTree(SexpTree&&) noexcept;
  SexpTree& operator=(SexpTree&&) noexcept;
  ~SexpTree();

  SexpNode root() const;
  // The document text the nodes refer into.
  std::string_view text() const;
  // The number of nodes (atoms, strings and lists, a wrapper root included).
  std::size_t node_count() const;

 private:
  friend class SexpParser;
  explicit SexpTree(std::unique_ptr<detail::TreeData> data);
  std::unique_ptr<detail::TreeData> data_;
};

}  // namespace tolvane::sexp
