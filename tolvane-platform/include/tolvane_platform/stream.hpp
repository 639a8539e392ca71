// The process's standard streams as byte streams, for the stdio transport.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

// A stream end: a descriptor here, a HANDLE on Windows.
using StreamHandle = std::intptr_t;
inline constexpr StreamHandle kNoStream = -1;

StreamHandle standard_input();
StreamHandle standard_output();

// One read of what is available, waiting for at least one byte; 0 at the
// end of the input. Interrupted calls are repeated.
SysResult<std::size_t> read_stream(StreamHandle stream, char* data, std::size_t size);
// One write; a short count is returned as it is. Interrupted calls are repeated.
SysResult<std::size_t> write_stream(StreamHandle stream, const char* data, std::size_t size);

// Waits at most `limit` milliseconds (negative: without a limit) until a read
// would not block: true when data or the end of the stream is there, false
// when the time ran out. Interrupted waits are repeated for the time left.
SysResult<bool> wait_readable(StreamHandle stream, long long limit_ms);

// A second handle of the same stream end, not inherited by children, which
// its taker closes with `close_stream` (a reader on a thread of its own keeps
// reading what it holds, whoever closes the first); `kNoStream` when the
// system refuses.
StreamHandle duplicate_stream(StreamHandle stream) noexcept;

// Closes a stream end (pipes of child processes); `kNoStream` is ignored.
void close_stream(StreamHandle stream) noexcept;

// A peer that closes its end of a pipe makes later writes fail with an error
// instead of ending the process. The handler is a caught one, not "ignore",
// so programs started later get the system's default back.
void survive_broken_pipe();

}  // namespace tolvane::platform
