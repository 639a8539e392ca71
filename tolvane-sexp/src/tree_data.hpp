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

// The node array. Its size is bounded by the text (see the parser), so a
// large document reserves that bound as address space once and never moves
// or copies its nodes; only the pages actually written are ever resident,
// and the untouched tail is given back after parsing. Large arrays ask for huge pages: first-touch page faults
// otherwise cost more than the parsing itself.
class SlotBuffer {
 public:
  SlotBuffer() = default;
  SlotBuffer(const SlotBuffer&) = delete;
  SlotBuffer& operator=(const SlotBuffer&) = delete;
  ~SlotBuffer();

  // Makes room for `cap` slots in all; push never grows past it.
  void reserve_bound(std::size_t cap);
  void push(Slot s) { p_[size_++] = s; }
  void truncate(std::uint32_t n) { size_ = n; }
  // Returns the unused part of the reservation.
  void shrink_to_fit();
  std::uint32_t size() const { return size_; }
  Slot& operator[](std::uint32_t i) { return p_[i]; }
  const Slot& operator[](std::uint32_t i) const { return p_[i]; }
  const Slot* data() const { return p_; }

 private:
  Slot* p_ = nullptr;
  std::uint32_t size_ = 0;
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
