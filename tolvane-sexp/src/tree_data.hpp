// The storage behind SexpTree and SexpNode.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp::detail {

// A growable array of slots on malloc/realloc: large blocks are mapped
// memory that realloc grows and shrinks in place, so a big board never holds
// two copies of its node array at once.
class SlotBuffer {
 public:
  SlotBuffer() = default;
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;
  ~SlotBuffer() { std::free(p_); }

  void reserve(std::uint32_t cap) {
    if (cap <= cap_) return;
    void* q = std::realloc(p_, static_cast<std::size_t>(cap) * sizeof(Slot));
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<Slot*>(q);
    cap_ = cap;
  }
  void push(Slot s) {
    if (size_ == cap_) reserve(cap_ + cap_ / 2 + 64);
    p_[size_++] = s;
  }
  void truncate(std::uint32_t n) { size_ = n; }
  void shrink_to_fit() {
    if (size_ == 0 || size_ == cap_) return;
    if (void* q = std::realloc(p_, static_cast<std::size_t>(size_) * sizeof(Slot))) {
      p_ = static_cast<Slot*>(q);
      cap_ = size_;
    }
  }
  std::uint32_t size() const { return size_; }
  Slot& operator[](std::uint32_t i) { return p_[i]; }
  const Slot& operator[](std::uint32_t i) const { return p_[i]; }

 private:
  Slot* p_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
};

struct TreeData {
  std::string text;
  SlotBuffer slots;
  // Translated texts of strings that held escapes, by slot index, ascending.
  std::vector<std::pair<std::uint32_t, std::string>> decoded;
  std::uint32_t root = 0;
  std::uint32_t node_count = 0;
};

inline std::uint32_t slot_kind(const Slot& s) { return s.tag & 3u; }
inline std::uint32_t slot_len(const Slot& s) { return s.tag >> 2; }

// The index of the node after the subtree at i.
inline std::uint32_t next_sibling(const TreeData& t, std::uint32_t i) {
  const Slot& s = t.slots[i];
  return slot_kind(s) == kTagList ? i + slot_len(s) : i + 1;
}

}  // namespace tolvane::sexp::detail
