/*
 * Takes file locks with a deadline and ties an open lock file to an owning object. The opening
 * functions get a handle from the file system in use and wrap it in a `FileLock`; they request no
 * lock themselves, so a lock call has to follow. A waiting request polls until it is granted,
 * fails for another reason or runs out of time, and the length of that wait is one setting for the
 * whole process.
 */
#include "tolvane_platform/file_lock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "lock_attempt.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::platform {

namespace {

constexpr std::chrono::milliseconds kLockWait{10000};
// Atomic, since a test may change the wait while other threads take locks; a request already under
// way keeps the deadline it has computed.
std::atomic<std::int64_t> g_lock_wait_ms{kLockWait.count()};

}  // namespace

std::chrono::milliseconds lock_wait() noexcept { return std::chrono::milliseconds(g_lock_wait_ms.load()); }
void set_lock_wait_for_testing(std::chrono::milliseconds wait) noexcept { g_lock_wait_ms = wait.count(); }

// The request is made again and again, each time a little later, rather
// than once to wait in the system: a holder that never lets go is then met
// by a deadline.
SysResult<void> FileSystem::lock(FileHandle file, bool exclusive) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait();
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto granted = detail::lock_without_waiting(file, exclusive);
    // Only EWOULDBLOCK, a conflicting holder, is worth another try; a grant or any other error
    // goes back at once.
    if (granted || granted.error() != EWOULDBLOCK) return granted;
    const auto now = std::chrono::steady_clock::now();
    // Checked after an attempt, so even a wait of zero makes one request before ETIMEDOUT.
    if (now >= deadline) return std::unexpected(ETIMEDOUT);
    // The sleep is cut to the time left, so a last attempt falls at about the deadline. Pauses run
    // 1, 2, 4, 8, 16, 32 and then 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {
// Lock files are never executable and never private to one user: the viewer
// of another session takes the same locks.
constexpr auto kLockPermissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read;
}  // namespace

FileLock::~FileLock() { close(); }

// The handle held so far is closed first, and the source is left with `kNoFile` so that its
// destructor does not close the same handle again.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = kNoFile;
  }
  return *this;
}

SysResult<FileLock> FileLock::open(const std::filesystem::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open(path, OpenMode::open_or_create, kLockPermissions));
  return FileLock(file);
}

SysResult<FileLock> FileLock::open_existing(const std::filesystem::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open(path, OpenMode::read_write));
  return FileLock(file);
}

SysResult<FileLock> FileLock::open_read_only(const std::filesystem::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open(path, OpenMode::read));
  return FileLock(file);
}

SysResult<FileLock> FileLock::open_in(const HeldFolder& folder, const std::filesystem::path& name) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open_entry(folder, name, OpenMode::open_or_create, kLockPermissions));
  return FileLock(file);
}

SysResult<FileLock> FileLock::open_read_only_in(const HeldFolder& folder, const std::filesystem::path& name) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open_entry(folder, name, OpenMode::read));
  return FileLock(file);
}

SysResult<FileLock> FileLock::create_or_truncate(const std::filesystem::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, file_system().open(path, OpenMode::create_or_truncate, kLockPermissions));
  return FileLock(file);
}

SysResult<void> FileLock::lock_shared() { return file_system().lock(file_, false); }
SysResult<void> FileLock::lock_exclusive() { return file_system().lock(file_, true); }
SysResult<void> FileLock::try_lock(bool exclusive) { return file_system().try_lock(file_, exclusive); }
SysResult<void> FileLock::unlock() { return file_system().unlock(file_); }

// Resetting the handle makes a second call do nothing, which the destructor relies on after an
// explicit close. A failure to close is dropped.
void FileLock::close() noexcept {
  if (file_ != kNoFile) {
    (void)file_system().close(file_);
    file_ = kNoFile;
  }
}

}  // namespace tolvane::platform
