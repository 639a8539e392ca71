/*
 * Reads a file's size and last write time from its attributes and turns the time into seconds and
 * nanoseconds since 1970.
 */
#include "tolvane_platform/file_stamp.hpp"

#include "windows/win32.hpp"

namespace tolvane::platform {

SysResult<FileStamp> file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::api_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::unexpected<int>(win32::last_errno());
  FileStamp stamp;
  stamp.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // 100 ns ticks since 1601, the finest NTFS keeps.
  const std::uint64_t ticks = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  std::int64_t since_1970 = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  std::int64_t seconds = since_1970 / 10000000;
  std::int64_t rest = since_1970 % 10000000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. One tick before 1970
  // gives 0 and -1, which becomes -1 second and 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  stamp.modified_seconds = seconds;
  stamp.modified_nanoseconds = static_cast<std::uint32_t>(rest * 100);
  return stamp;
}

}  // namespace tolvane::platform
