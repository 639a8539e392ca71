/*
 * Maps private read-write pages from the system and gives them back whole or from the tail. No
 * size is recorded here: the caller keeps it, and release_pages needs the one trim_pages returned.
 */
#include "tolvane_platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace tolvane::platform {

void* reserve_pages(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  madvise(pages, bytes, MADV_HUGEPAGE);
#endif
  return pages;
}

void release_pages(void* pages, std::size_t bytes) {
  if (pages != nullptr && bytes > 0) munmap(pages, bytes);
}

std::size_t trim_pages(void* pages, std::size_t bytes, std::size_t keep) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up because munmap needs a page-aligned start: with 4096-byte pages, a keep of 5000
  // gives 8192.
  std::size_t kept = (keep + page - 1) / page * page;
  if (kept == 0) kept = page;
  if (kept < bytes && munmap(static_cast<char*>(pages) + kept, bytes - kept) == 0) return kept;
  return bytes;
}

}  // namespace tolvane::platform
