#include "tolvane_platform/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

std::unexpected<int> last_error() { return std::unexpected<int>(errno); }

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

FileSystem* g_current = nullptr;

}  // namespace

SysResult<int> FileSystem::open(const fs::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return last_error();
  }
}

SysResult<std::size_t> FileSystem::write(int fd, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<std::size_t> FileSystem::read(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<void> FileSystem::fsync(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

SysResult<void> FileSystem::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

SysResult<void> FileSystem::fchmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

SysResult<struct stat> FileSystem::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return st;
}

SysResult<struct stat> FileSystem::stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return st;
}

SysResult<struct stat> FileSystem::lstat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return st;
}

SysResult<void> FileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> FileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected<int>(err);
  // The file system cannot refuse to replace in one call: a hard link fails
  // when the name is taken, and the scratch name is then dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

SysResult<void> FileSystem::unlink(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<fs::path> FileSystem::realpath(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_error();
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

SysResult<void> FileSystem::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected<int>(ec.value());
  return {};
}

SysResult<std::vector<std::string>> FileSystem::list_directory(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return last_error();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected<int>(err);
  return names;
}

SysResult<void> FileSystem::fsync_directory(const fs::path& path) {
  auto fd = open(path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected<int>(fd.error());
  auto synced = fsync(*fd);
  ::close(*fd);
  return synced;
}

SysResult<void> FileSystem::flock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

FileSystem& file_system() { return g_current ? *g_current : real_file_system(); }

FileSystem* set_file_system(FileSystem* replacement) {
  FileSystem* previous = g_current ? g_current : &real_file_system();
  g_current = (replacement == &real_file_system()) ? nullptr : replacement;
  return previous;
}

}  // namespace tolvane::platform
