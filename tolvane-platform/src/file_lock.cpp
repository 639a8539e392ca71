#include "tolvane_platform/file_lock.hpp"

namespace tolvane::platform {

namespace {
// Lock files are never executable and never private to one user: the viewer
// of another session takes the same locks.
constexpr auto kLockPermissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read;
}  // namespace

FileLock::~FileLock() { close(); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = kNoFile;
  }
  return *this;
}

SysResult<FileLock> FileLock::open(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::open_or_create, kLockPermissions);
  if (!file) return std::unexpected<int>(file.error());
  return FileLock(*file);
}

SysResult<FileLock> FileLock::open_existing(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::read_write);
  if (!file) return std::unexpected<int>(file.error());
  return FileLock(*file);
}

SysResult<FileLock> FileLock::open_read_only(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::read);
  if (!file) return std::unexpected<int>(file.error());
  return FileLock(*file);
}

SysResult<FileLock> FileLock::create_or_truncate(const std::filesystem::path& path) {
  auto file = file_system().open(path, OpenMode::create_or_truncate, kLockPermissions);
  if (!file) return std::unexpected<int>(file.error());
  return FileLock(*file);
}

SysResult<void> FileLock::lock_shared() { return file_system().lock(file_, false); }
SysResult<void> FileLock::lock_exclusive() { return file_system().lock(file_, true); }
SysResult<void> FileLock::try_lock(bool exclusive) { return file_system().try_lock(file_, exclusive); }
SysResult<void> FileLock::unlock() { return file_system().unlock(file_); }

void FileLock::close() noexcept {
  if (file_ != kNoFile) {
    (void)file_system().close(file_);
    file_ = kNoFile;
  }
}

}  // namespace tolvane::platform
