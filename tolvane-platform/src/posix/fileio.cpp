/*
 * Wraps the POSIX file calls behind FileSystem, turning a failed call into an errno value instead
 * of an exception. Callers reach it through file_system(), which yields either the real instance
 * or a replacement put in place by set_file_system(). Open hands out a plain descriptor as a
 * FileHandle, which the caller passes to the other handle calls and must finally close. The
 * stat-based queries share info_of_stat(), and the lock calls share flock_retrying(). Free
 * functions beside the class answer questions about ownership, lock holders and error texts.
 */
#include "tolvane_platform/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "lock_attempt.hpp"
#include "posix/stat_info.hpp"
#include "tolvane_platform/file_lock.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

std::unexpected<int> last_error() { return std::unexpected<int>(errno); }

int fd_of(FileHandle file) { return static_cast<int>(file); }

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

// Null stands for the real file system. It is a plain pointer with no lock around it, so swap it
// while no other thread is using file_system().
FileSystem* g_current = nullptr;

// O_EXCL makes create_new fail with EEXIST when the name is taken, even by a dangling link. The
// append mode is write-only, and O_APPEND moves to the end of the file before each write.
int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::read: return O_RDONLY;
    case OpenMode::read_write: return O_RDWR;
    case OpenMode::create_new: return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::open_or_create: return O_RDWR | O_CREAT;
    case OpenMode::create_or_truncate: return O_RDWR | O_CREAT | O_TRUNC;
    case OpenMode::append: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

// The mask keeps the nine access bits plus set-user-ID, set-group-ID and sticky. It also cuts the
// extra bits of fs::perms::unknown (0xFFFF), which would otherwise reach the system call.
mode_t mode_of(fs::perms permissions) { return static_cast<mode_t>(permissions) & 07777; }

// A signal can interrupt flock before it has done anything, so EINTR means ask again. Other errors
// go back to the caller, including EWOULDBLOCK when LOCK_NB was given.
SysResult<void> flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

// Shared by the stat, lstat and fstat callers; a symlink kind can come from lstat but not from
// stat, which follows links. A type that matches no branch keeps the default kind of FileInfo.
FileInfo info_of_stat(const struct stat& st) {
  FileInfo out;
  if (S_ISREG(st.st_mode)) out.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode)) out.kind = FileKind::directory;
  else if (S_ISLNK(st.st_mode)) out.kind = FileKind::symlink;
  else if (S_ISFIFO(st.st_mode)) out.kind = FileKind::fifo;
  else if (S_ISSOCK(st.st_mode)) out.kind = FileKind::socket;
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) out.kind = FileKind::device;
  // An inode number is unique just within its device, so both are needed to tell whether two names
  // lead to the same file.
  out.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  out.owner = static_cast<std::uint32_t>(st.st_uid);
  out.group = static_cast<std::uint32_t>(st.st_gid);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.permissions = static_cast<fs::perms>(st.st_mode & 07777);
  out.modified_unix_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // The full time in nanoseconds, not the fraction alone: 2 s and 5 ns give 2'000'000'005. The
  // cast comes first so that the product is computed in 64 bits.
  out.modified_unix_nanoseconds =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return out;
}

SysResult<FileHandle> FileSystem::open(const fs::path& path, OpenMode mode, fs::perms permissions) {
  // Without O_NONBLOCK, opening a FIFO waits until its other end is opened,
  // which may be never: one planted FIFO would stop a server that serves one
  // request at a time for good. O_NOCTTY: a terminal device never becomes
  // this process's controlling terminal.
  int fd = -1;
  for (;;) {
    // The process umask still trims these permissions when the file is created; set_permissions()
    // on the handle is not subject to it.
    fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode_of(permissions));
    if (fd >= 0) break;
    if (errno != EINTR) return last_error();
  }
  // A regular file or folder is read and written as usual; anything else
  // keeps O_NONBLOCK, so that a caller that reads it anyway gets EAGAIN
  // rather than a wait without end.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return static_cast<FileHandle>(fd);
}

// May write fewer bytes than asked. The count returned tells the caller where to go on from.
SysResult<std::size_t> FileSystem::write(FileHandle file, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::write(fd_of(file), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// May return fewer bytes than asked; for a non-zero size, 0 means the end of the file.
SysResult<std::size_t> FileSystem::read(FileHandle file, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<void> FileSystem::seek(FileHandle file, std::uint64_t offset) {
  if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

SysResult<void> FileSystem::sync(FileHandle file) {
  if (::fsync(fd_of(file)) != 0) return last_error();
  return {};
}

SysResult<void> FileSystem::close(FileHandle file) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd_of(file)) != 0 && errno != EINTR) return last_error();
  return {};
}

SysResult<void> FileSystem::set_permissions(FileHandle file, fs::perms permissions) {
  if (::fchmod(fd_of(file), mode_of(permissions)) != 0) return last_error();
  return {};
}

// Gives the file the owner and group of another. An id that already matches is passed as -1, which
// fchown leaves alone, so an unprivileged process is not refused over an owner it need not change.
SysResult<void> FileSystem::set_owner(FileHandle file, const FileInfo& like) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  const uid_t owner = st.st_uid == static_cast<uid_t>(like.owner) ? static_cast<uid_t>(-1) : like.owner;
  const gid_t group = st.st_gid == static_cast<gid_t>(like.group) ? static_cast<gid_t>(-1) : like.group;
  // Nothing differs, so fchown is skipped; even a call that changes nothing could be refused or
  // clear the set-user-ID bits.
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return {};
  if (::fchown(fd_of(file), owner, group) != 0) return last_error();
  return {};
}

// Predicts whether this process could give a file the owner and group in the argument: root may,
// others just when the owner is themselves and the group is one they belong to.
bool may_give_owner(const FileInfo& like) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  if (like.owner != self) return false;
  if (like.group == ::getegid()) return true;
  // A size of 0 asks for the number of supplementary groups without writing any; the second call
  // fills the list.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == like.group) return true;
  return false;
}

SysResult<bool> FileSystem::may_write(const fs::path& path) {
  // The super-user passes every permission test, so access(2) tells it
  // nothing; a file that no one may write is still one that its owner made
  // read-only, and KiCad's own test of the bits refuses to save it.
  if (::geteuid() == 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    // Any one of the owner, group or other write bits is enough: 0444 gives false, 0644 gives
    // true.
    return (st.st_mode & 0222) != 0;
  }
  // AT_EACCESS tests the effective ids, which are those used when a file is opened; plain access()
  // tests the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  // These errors are the answer "no". Others, such as ENOENT, mean the question could not be
  // answered and are returned as errors.
  if (errno == EACCES || errno == EROFS || errno == EPERM) return false;
  return last_error();
}

SysResult<FileInfo> FileSystem::handle_info(FileHandle file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  return info_of_stat(st);
}

SysResult<FileInfo> FileSystem::path_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return info_of_stat(st);
}

// Describes a link itself, where path_info() describes what it points to.
SysResult<FileInfo> FileSystem::link_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return info_of_stat(st);
}

SysResult<void> FileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> FileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // A taken name gives EEXIST and returns here. Just the errors that mean the flag or call is
  // unsupported go on to the fallback.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected<int>(err);
  // The file system cannot refuse to replace in one call: a hard link fails
  // when the name is taken, and the scratch name is then dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  ::unlink(from.c_str());
  return {};
}

SysResult<void> FileSystem::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> FileSystem::remove_directory(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

// Resolves links, "." and ".."; the path must exist. realpath allocates the result with malloc,
// hence the free.
SysResult<fs::path> FileSystem::canonical(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_error();
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

SysResult<fs::path> FileSystem::current_directory() {
  char* folder = ::getcwd(nullptr, 0);
  if (!folder) return last_error();
  fs::path out(folder);
  std::free(folder);
  return out;
}

// Joins without tidying: "../a" under /work gives /work/../a, and links stay unresolved. An empty
// path is refused, since joining it would name the current folder.
SysResult<fs::path> FileSystem::absolute(const fs::path& path) {
  if (path.empty()) return std::unexpected<int>(EINVAL);
  if (path.is_absolute()) return path;
  auto folder = current_directory();
  if (!folder) return folder;
  return *folder / path;
}

// Folders that already exist are not an error. The error_code overload reports file system
// failures without throwing.
SysResult<void> FileSystem::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected<int>(ec.value());
  return {};
}

SysResult<void> FileSystem::create_directory(const fs::path& path, fs::perms permissions) {
  if (::mkdir(path.c_str(), mode_of(permissions)) != 0) return last_error();
  return {};
}

SysResult<std::vector<std::string>> FileSystem::list_directory(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return last_error();
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved first because closedir may overwrite errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected<int>(err);
  return names;
}

// Flushes the folder's own entries. Syncing a file does not ensure that its new name survives a
// crash, so this follows a create or rename.
SysResult<void> FileSystem::sync_directory(const fs::path& path) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) return last_error();
  }
  auto synced = sync(static_cast<FileHandle>(fd));
  ::close(fd);
  return synced;
}

SysResult<void> detail::lock_without_waiting(FileHandle file, bool exclusive) {
  return flock_retrying(fd_of(file), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

SysResult<void> FileSystem::try_lock(FileHandle file, bool exclusive) {
  return detail::lock_without_waiting(file, exclusive);
}

SysResult<void> FileSystem::unlock(FileHandle file) { return flock_retrying(fd_of(file), LOCK_UN); }

// Lists the pids recorded as holding a flock on the lock's file. Empty can mean no holder, a
// closed lock, an unreadable table or a system other than Linux.
std::vector<long> file_lock_holders(const FileLock& lock) {
  std::vector<long> out;
#ifdef __linux__
  struct stat st {};
  if (!lock.is_open() || ::fstat(fd_of(lock.handle()), &st) != 0) return out;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131 0 EOF": the holder's pid, then
  // the file's device (major:minor in hex) and inode; a waiter's line reads
  // "1: -> FLOCK ..." and holds nothing.
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return out;
  char line[512];
  while (std::fgets(line, sizeof line, locks)) {
    char kind[32], mode[32], access[32];
    long pid = 0;
    unsigned major_dev = 0, minor_dev = 0;
    unsigned long long inode = 0;
    // A holder's line fills all seven fields. On a waiter's line "->" takes the first, so the
    // words shift by one and %ld meets "WRITE", which stops the scan short of 7.
    if (std::sscanf(line, "%*d: %31s %31s %31s %ld %x:%x:%llu", kind, mode, access, &pid, &major_dev, &minor_dev,
                    &inode) != 7)
      continue;
    // The sample's 08:01:131 means major 8, minor 1, inode 131; all three must match, as must the
    // FLOCK kind, since the table lists other locks too.
    if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major_dev != major(st.st_dev) ||
        minor_dev != minor(st.st_dev))
      continue;
    // Two descriptors of one process can both hold a shared lock; its pid is listed once.
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  }
  std::fclose(locks);
#else
  (void)lock;
#endif
  return out;
}

bool owned_by_this_user(const FileInfo& info) noexcept { return info.owner == static_cast<std::uint32_t>(::geteuid()); }

FileSystem& file_system() { return g_current ? *g_current : real_file_system(); }

// Returns the one in use before, so passing that value back restores it. The replacement is not
// owned here and must outlive its use. Null also selects the real one.
FileSystem* set_file_system(FileSystem* replacement) {
  FileSystem* previous = g_current ? g_current : &real_file_system();
  g_current = (replacement == &real_file_system()) ? nullptr : replacement;
  return previous;
}

std::string error_text(int error) { return std::strerror(error); }

// On Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int error) { return error_text(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace tolvane::platform
