// The file-system calls of the document layer, behind one small interface so
// that a test can make the N-th write, fsync or rename fail (the way SQLite
// proves its commit) and then check that a document is exactly its old or its
// new text. Every call returns the errno of a refusal; nothing here throws.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::platform {

// A value, or the errno with which the operating system refused the call.
template <typename T>
using SysResult = std::expected<T, int>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; EINTR is retried.
  virtual SysResult<int> open(const std::filesystem::path& path, int flags, mode_t mode);
  // One write(2); EINTR is retried, a short count is returned as it is.
  virtual SysResult<std::size_t> write(int fd, const char* data, std::size_t size);
  virtual SysResult<std::size_t> read(int fd, char* data, std::size_t size);
  virtual SysResult<void> fsync(int fd);
  virtual SysResult<void> close(int fd);
  virtual SysResult<void> fchmod(int fd, mode_t mode);
  virtual SysResult<struct stat> fstat(int fd);
  virtual SysResult<struct stat> stat(const std::filesystem::path& path);
  virtual SysResult<struct stat> lstat(const std::filesystem::path& path);
  // rename(2): atomically replaces an existing target.
  virtual SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // A move that never replaces: renameat2(RENAME_NOREPLACE), or link-then-unlink
  // where the file system does not offer it. EEXIST when the target exists.
  virtual SysResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual SysResult<void> unlink(const std::filesystem::path& path);
  // realpath(3): absolute, every link and "."/".." resolved.
  virtual SysResult<std::filesystem::path> realpath(const std::filesystem::path& path);
  // mkdir -p; an existing folder is success.
  virtual SysResult<void> create_directories(const std::filesystem::path& path);
  // The names in a folder, without "." and "..", in the order the system gives.
  virtual SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path);
  // Flushes a folder's entries (a rename is durable only once its folder is).
  virtual SysResult<void> fsync_directory(const std::filesystem::path& path);
  // flock(2), blocking; EINTR is retried.
  virtual SysResult<void> flock(int fd, bool exclusive);
};

// The file system in use: the real one unless a test installed another.
FileSystem& file_system();

// Installs a file system for the calls that follow (nullptr restores the real
// one) and returns the one it replaces. Meant for tests; not thread-safe.
FileSystem* set_file_system(FileSystem* replacement);

// Installs a file system for one scope.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement) : previous_(set_file_system(&replacement)) {}
  ~ScopedFileSystem() { set_file_system(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace tolvane::platform
