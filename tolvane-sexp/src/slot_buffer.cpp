#include <cstdlib>
#include <new>

#include "tree_data.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tolvane::sexp::detail {

namespace {
// Below this the heap serves the array; above it a private mapping does.
constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
}  // namespace

SlotBuffer::~SlotBuffer() {
#if defined(__linux__)
  if (mapped_) {
    if (bytes_ > 0) munmap(p_, bytes_);
    return;
  }
#endif
  std::free(p_);
}

void SlotBuffer::reserve_bound(std::size_t cap) {
  std::size_t bytes = cap * sizeof(Slot);
#if defined(__linux__)
  if (bytes >= kMapThreshold) {
    void* q = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    madvise(q, bytes, MADV_HUGEPAGE);
#endif
    p_ = static_cast<Slot*>(q);
    bytes_ = bytes;
    mapped_ = true;
    return;
  }
#endif
  void* q = std::malloc(bytes == 0 ? sizeof(Slot) : bytes);
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<Slot*>(q);
  bytes_ = bytes;
}

void SlotBuffer::shrink_to_fit() {
  std::size_t used = static_cast<std::size_t>(size_) * sizeof(Slot);
#if defined(__linux__)
  if (mapped_) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t keep = (used + page - 1) / page * page;
    if (keep == 0) keep = page;
    if (keep < bytes_ && munmap(reinterpret_cast<char*>(p_) + keep, bytes_ - keep) == 0) bytes_ = keep;
    return;
  }
#endif
  if (used > 0 && used < bytes_) {
    if (void* q = std::realloc(p_, used)) {
      p_ = static_cast<Slot*>(q);
      bytes_ = used;
    }
  }
}

}  // namespace tolvane::sexp::detail
