/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include "tolvane_platform/random.hpp"

#include <sys/random.h>

namespace tolvane::platform {

void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

}  // namespace tolvane::platform
