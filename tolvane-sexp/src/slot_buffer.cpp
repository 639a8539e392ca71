#include <cstdlib>
#include <new>

#include "tolvane_platform/memory.hpp"
#include "tree_data.hpp"

namespace tolvane::sexp::detail {

namespace {
// Below this the heap serves the array; above it pages of its own do, which
// the system backs only as the parser reaches them.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
}  // namespace

SlotBuffer::~SlotBuffer() {
  if (mapped_) {
    platform::release_pages(p_, bytes_);
    return;
  }
  std::free(p_);
}

void SlotBuffer::reserve_bound(std::size_t cap) {
  std::size_t bytes = cap * sizeof(Slot);
  if (bytes >= kMapThreshold) {
    void* q = platform::reserve_pages(bytes);
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<Slot*>(q);
    bytes_ = bytes;
    mapped_ = true;
    return;
  }
  void* q = std::malloc(bytes == 0 ? sizeof(Slot) : bytes);
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<Slot*>(q);
  bytes_ = bytes;
}

void SlotBuffer::shrink_to_fit() {
  std::size_t used = static_cast<std::size_t>(size_) * sizeof(Slot);
  if (mapped_) {
    bytes_ = platform::trim_pages(p_, bytes_, used);
    return;
  }
  if (used > 0 && used < bytes_) {
    if (void* q = std::realloc(p_, used)) {
      p_ = static_cast<Slot*>(q);
      bytes_ = used;
    }
  }
}

}  // namespace tolvane::sexp::detail
