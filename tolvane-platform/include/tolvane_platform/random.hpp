// The system's random source, for identifiers and scratch names that must not
// repeat across processes (getrandom here, the system generator on Windows).
#pragma once

#include <cstddef>

namespace tolvane::platform {

// Fills the buffer with random bytes; waits for the source rather than fail.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace tolvane::platform
