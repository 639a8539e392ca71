/*
 * Reads a file's size and modification time from one stat call, so the fields belong together.
 * Links are followed, and a failure returns errno.
 */
#include "tolvane_platform/file_stamp.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tolvane::platform {

SysResult<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected<int>(errno);
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return stamp;
}

}  // namespace tolvane::platform
