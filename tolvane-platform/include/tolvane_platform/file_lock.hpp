// Whole-file advisory locks with shared and exclusive modes. They are flock(2)
// locks, which belong to the open file description rather than to the process:
// two handles on one file exclude each other even inside one process, as the
// byte-range locks of Windows do. Per-process fcntl record locks would not, and
// they are also dropped when any descriptor of the file is closed.
#pragma once

#include <filesystem>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating, never truncating) the file for reading and writing. No
  // lock is taken yet.
  static SysResult<FileLock> open(const std::filesystem::path& path);

  // Blocks until the lock is granted.
  SysResult<void> lock_shared();
  SysResult<void> lock_exclusive();
  // Non-blocking attempt; EWOULDBLOCK while another handle holds a conflicting
  // lock. Only tests need it: the document layer always waits.
  SysResult<void> try_lock(bool exclusive);

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  // Closes the handle, which releases any lock it holds.
  void close() noexcept;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolvane::platform
