// The size and modification time of a file, to the finest the file system
// keeps: enough to tell a file from the one that replaced it a moment later.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;       // since 1970, may be negative
  std::uint32_t modified_nanoseconds = 0;  // within that second

  bool operator==(const FileStamp&) const = default;
};

// Follows links; the errno-style error when the entry cannot be read.
SysResult<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace tolvane::platform
