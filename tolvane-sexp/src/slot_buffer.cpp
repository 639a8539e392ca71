#include <algorithm>
#include <cstdlib>
#include <new>

#include "tolvane_platform/memory.hpp"
#include "tree_data.hpp"

namespace tolvane::sexp::detail {

namespace {
// A first part of this size or more is the whole bound in pages of its own,
// which the system backs only as the parser reaches them. (glibc's
// allocator maps blocks above 32 MiB afresh on every call in any case, and
// in small pages.)
constexpr std::size_t kMapThreshold = std::size_t{32} << 20;
}  // namespace

SlotBuffer::~SlotBuffer() {
  if (mapped_) {
    platform::release_pages(p_, bytes_);
    return;
  }
  std::free(p_);
}

void SlotBuffer::reserve(std::size_t bound) {
  bound_ = static_cast<std::uint32_t>(bound);
  // KiCad's texts take about one slot for five bytes.
  const std::size_t first = std::min(bound, bound / 4 + 64);
  if (first * sizeof(Slot) >= kMapThreshold) {
    const std::size_t bytes = bound * sizeof(Slot);
    void* q = platform::reserve_pages(bytes);
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<Slot*>(q);
    bytes_ = bytes;
    cap_ = bound_;
    mapped_ = true;
    return;
  }
  void* q = std::malloc(first * sizeof(Slot));
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<Slot*>(q);
  bytes_ = first * sizeof(Slot);
  cap_ = static_cast<std::uint32_t>(first);
}

bool SlotBuffer::grow() {
  if (cap_ >= bound_) return false;
  const std::size_t next = std::min<std::size_t>(bound_, std::size_t{2} * cap_);
  void* q = std::realloc(p_, next * sizeof(Slot));
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<Slot*>(q);
  bytes_ = next * sizeof(Slot);
  cap_ = static_cast<std::uint32_t>(next);
  return true;
}

void SlotBuffer::shrink_to_fit() {
  // A heap block keeps its size: shrinking one that glibc has mapped would
  // keep it from serving the next parse out of pages already touched.
  if (!mapped_) return;
  const std::size_t used = static_cast<std::size_t>(size_) * sizeof(Slot);
  bytes_ = platform::trim_pages(p_, bytes_, used);
}

}  // namespace tolvane::sexp::detail
