// Whole-file advisory locks with shared and exclusive modes. They belong to
// the open file rather than to the process: two handles on one file exclude
// each other even inside one process, as the byte-range locks of Windows do
// (flock(2) here; per-process fcntl record locks would not, and they are also
// dropped when any descriptor of the file is closed). The system drops a lock
// when its process ends, however it ends.
#pragma once

#include <filesystem>
#include <vector>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept : file_(other.file_) { other.file_ = kNoFile; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating, never truncating) the file for reading and writing. No
  // lock is taken yet.
  static SysResult<FileLock> open(const std::filesystem::path& path);
  // Opens a file that must exist already; never creates one.
  static SysResult<FileLock> open_existing(const std::filesystem::path& path);
  // Opens an existing file for reading only: enough for a shared lock where
  // the folder or medium does not let this user write.
  static SysResult<FileLock> open_read_only(const std::filesystem::path& path);
  // The same two for the entry `name` of a held folder, never through a
  // link (ELOOP): a document's lock file in the folder its write holds.
  static SysResult<FileLock> open_in(const HeldFolder& folder, const std::filesystem::path& name);
  static SysResult<FileLock> open_read_only_in(const HeldFolder& folder, const std::filesystem::path& name);
  // Creates the file, or empties the one at the path.
  static SysResult<FileLock> create_or_truncate(const std::filesystem::path& path);

  // Blocks until the lock is granted.
  SysResult<void> lock_shared();
  SysResult<void> lock_exclusive();
  // Non-blocking attempt; EWOULDBLOCK while another handle holds a conflicting lock.
  SysResult<void> try_lock(bool exclusive);
  SysResult<void> unlock();

  bool is_open() const noexcept { return file_ != kNoFile; }
  FileHandle handle() const noexcept { return file_; }
  // Closes the handle, which releases any lock it holds.
  void close() noexcept;

 private:
  explicit FileLock(FileHandle file) : file_(file) {}
  FileHandle file_ = kNoFile;
};

// The processes that hold a lock on the file `lock` has open, where the
// system tells (Linux lists every flock(2) lock in /proc/locks); none where
// it does not (Windows), or when none is held. For a refusal that names who
// keeps a document locked.
std::vector<long> file_lock_holders(const FileLock& lock);

}  // namespace tolvane::platform
