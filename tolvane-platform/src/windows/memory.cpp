#include "tolvane_platform/memory.hpp"

#include <windows.h>

namespace tolvane::platform {

// Committed memory is zeroed and backed only as each page is first touched;
// the commit charge is the whole reservation until it is trimmed.
void* reserve_pages(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* pages, std::size_t bytes) {
  if (pages != nullptr && bytes > 0) VirtualFree(pages, 0, MEM_RELEASE);
}

std::size_t trim_pages(void* pages, std::size_t bytes, std::size_t keep) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  std::size_t kept = (keep + page - 1) / page * page;
  if (kept == 0) kept = page;
  // Part of a reservation cannot be released, only decommitted: the address
  // space stays reserved until release_pages, the memory goes back now.
  if (kept < bytes && VirtualFree(static_cast<char*>(pages) + kept, bytes - kept, MEM_DECOMMIT)) return kept;
  return bytes;
}

}  // namespace tolvane::platform
