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

// The node array. Its size is bounded by the text (see the parser). A large
// text reserves that bound as address space once, so its nodes never move
// or get copied; only the pages written are ever resident, the untouched
// tail is given back after parsing, and the array asks for huge pages, as
// first-touch page faults otherwise cost more than the parsing itself. A
// small text takes a part of the bound from the heap, which grows while it
// is being filled: the heap hands out pages that a program that parses
// again and again has touched before.
class SlotBuffer {
 public:
  SlotBuffer() = default;
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;
  ~SlotBuffer();

  // Makes room for slots of a text that never takes more than `bound`.
  void reserve(std::size_t bound);
  // Makes room for more slots; false when the room is the bound already.
  bool grow();
  void push(Slot s) { p_[size_++] = s; }
  void truncate(std::uint32_t n) { size_ = n; }
  // Returns the unused part of a reservation of the whole bound.
  void shrink_to_fit();
  std::uint32_t size() const { return size_; }
  // The slots there is room for now; push never goes past it.
  std::uint32_t capacity() const { return cap_; }
  Slot& operator[](std::uint32_t i) { return p_[i]; }
  const Slot& operator[](std::uint32_t i) const { return p_[i]; }
  Slot* data() { return p_; }
  const Slot* data() const { return p_; }

 private:
  Slot* p_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  std::uint32_t bound_ = 0;
  std::size_t bytes_ = 0;  // size of the block
  bool mapped_ = false;
};

// The core pointers are set once parsing is done; the text and the slots
// never move after that.
struct TreeData : TreeCore {
  std::string owned_text;
  SlotBuffer slot_buffer;
  // Translated texts of strings that held escapes, by slot index, ascending.
  std::vector<std::pair<std::uint32_t, std::string>> decoded;
  std::uint32_t root = 0;
  std::uint32_t node_count = 0;
};


}  // namespace tolvane::sexp::detail
