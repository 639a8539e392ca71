/*
 * Fills a buffer from the system's preferred random generator, in chunks of at most 0x10000000
 * bytes; got advances only when a chunk succeeds.
 */
#include "tolvane_platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace tolvane::platform {

void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ULONG chunk = size - got > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size - got);
    if (BCryptGenRandom(nullptr, out + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) got += chunk;
  }
}

}  // namespace tolvane::platform
