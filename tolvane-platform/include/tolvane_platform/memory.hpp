// Large arrays in address space of their own: reserved at once, backed by
// memory only as their pages are first touched, and trimmed to what was used.
#pragma once

#include <cstddef>

namespace tolvane::platform {

// Reserves `bytes` of zeroed, private, read-write memory; nullptr when the
// system refuses.
void* reserve_pages(std::size_t bytes);
// Returns a reservation of `bytes` made by reserve_pages.
void release_pages(void* pages, std::size_t bytes);
// Gives back what lies beyond the first `keep` bytes (rounded up to whole
// pages, at least one) and returns the size the reservation now has.
std::size_t trim_pages(void* pages, std::size_t bytes, std::size_t keep);

}  // namespace tolvane::platform
