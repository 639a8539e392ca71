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

struct TreeData;

}  // namespace detail

class SexpNode {
 public:
  class Iterator {
   public:
    using value_type = SexpNode;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    Iterator() = default;
    Iterator(const detail::TreeData* t, std::uint32_t i) : t_(t), i_(i) {}
    SexpNode operator*() const { return SexpNode(t_, i_); }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& x, const Iterator& y) { return x.i_ == y.i_; }

   private:
    const detail::TreeData* t_ = nullptr;
    std::uint32_t i_ = 0;
  };

  SexpNode(const detail::TreeData* t, std::uint32_t i) : t_(t), i_(i) {}

  SexpKind kind() const;
  bool is_list() const { return kind() == SexpKind::List; }
  bool is_atom() const { return kind() == SexpKind::Atom; }
  bool is_str() const { return kind() == SexpKind::Str; }
  // An atom or a quoted string: a node that has a text.
  bool is_text() const { return kind() != SexpKind::List; }

  // The payload of an atom or string (escapes translated); empty for a list.
  std::string_view text() const;
  // The number of elements of a list; 0 for atoms and strings.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Element i of a list (a linear walk over the elements before it).
  std::optional<SexpNode> element(std::size_t i) const;
  // The text of element 0 when it is an atom or a string.
  std::optional<std::string_view> head() const;
  bool has_head(std::string_view name) const;

  // Where the node stands in the document: a list from "(" to just after ")",
  // a string including its quotes, an atom as its token.
  ByteSpan span() const;
  // The exact bytes of the node as they stand in the document.
  std::string_view source_text() const;

  // The elements of a list in order; empty for atoms and strings.
  Iterator begin() const;
  Iterator end() const;

  // This node and every node below it, in document order (depth first, a
  // list before its elements), walked without recursion.
  class PreorderIterator {
   public:
    using value_type = SexpNode;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    PreorderIterator() = default;
    PreorderIterator(const detail::TreeData* t, std::uint32_t i) : t_(t), i_(i) {}
    SexpNode operator*() const { return SexpNode(t_, i_); }
    PreorderIterator& operator++();
    PreorderIterator operator++(int) {
      PreorderIterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const PreorderIterator& x, const PreorderIterator& y) { return x.i_ == y.i_; }

   private:
    const detail::TreeData* t_ = nullptr;
    std::uint32_t i_ = 0;
  };
  struct Preorder {
    PreorderIterator first, last;
    PreorderIterator begin() const { return first; }
    PreorderIterator end() const { return last; }
  };
  Preorder preorder() const;
  // True when `other` is this node or lies inside it.
  bool contains(const SexpNode& other) const;

  friend bool operator==(const SexpNode& x, const SexpNode& y) { return x.t_ == y.t_ && x.i_ == y.i_; }

 private:
  friend class Iterator;
  const detail::Slot& slot() const;
  const detail::TreeData* t_;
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
