/*
 * Holds an advisory file lock through one owned descriptor, where -1 means none. Opening creates
 * the file if needed but takes no lock; the lock calls then work on that descriptor. Moving hands
 * the descriptor over, and closing gives up this object's hold.
 */
#include "tolvane_platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane::platform {

FileLock::~FileLock() { close(); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SysResult<FileLock> FileLock::open(const std::filesystem::path& path) {
  auto fd = file_system().open(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected<int>(fd.error());
  return FileLock(*fd);
}

SysResult<void> FileLock::lock_shared() { return file_system().flock(fd_, false); }
SysResult<void> FileLock::lock_exclusive() { return file_system().flock(fd_, true); }

SysResult<void> FileLock::try_lock(bool exclusive) {
  for (;;) {
    // LOCK_NB makes a lock held elsewhere fail with EWOULDBLOCK at once.
    if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected<int>(errno);
  }
}

void FileLock::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tolvane::platform
