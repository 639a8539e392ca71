/*
 * Works on a folder through an open descriptor, so that renaming the folder or swapping a part of
 * its path does not redirect later calls. HeldFolder::open() resolves a path once; its methods
 * then name single entries relative to the descriptor, and single_entry() turns away names that
 * would lead elsewhere. Entries are opened without following links. The free functions at the end
 * move and replace entries between or within held folders and sync a folder to disk. Failures come
 * back as errno values.
 */
#include "tolvane_platform/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdio>

#include "posix/stat_info.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

std::unexpected<int> last_error() { return std::unexpected<int>(errno); }

int fd_of(FileHandle handle) { return static_cast<int>(handle); }

// One entry of the folder: a name with a separator would reach past it.
bool single_entry(const fs::path& name) {
  // "a.txt" passes; "a/b", "..", "." and the empty name do not.
  const std::string& text = name.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// A path written with a final separator ("out/") names the folder itself,
// whose last entry O_NOFOLLOW must see.
std::string without_trailing_separators(const fs::path& path) {
  // "out//" becomes "out", while "/" keeps its one character, since an empty text would name
  // nothing.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Opens a folder relative to base, or to the working directory when base is AT_FDCWD. With
// refuse_link, a link as the last part fails with ELOOP; links earlier in the name are still
// followed.
SysResult<int> open_folder_at(int base, const char* name, bool refuse_link) {
  for (;;) {
    int fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (refuse_link ? O_NOFOLLOW : 0));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    int err = errno;
    // O_NOFOLLOW with O_DIRECTORY refuses a link with ENOTDIR on some
    // systems: the entry tells which it was.
    if (refuse_link && err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    return std::unexpected<int>(err);
  }
}

// A file of the folder, never through a link.
SysResult<FileHandle> open_file_at(int base, const char* name, int flags, fs::perms permissions) {
  for (;;) {
    int fd = ::openat(base, name, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permissions) & 07777);
    if (fd >= 0) return static_cast<FileHandle>(fd);
    if (errno != EINTR) return last_error();
  }
}

// Deletes an entry and, for a folder, all it can below it. A link is unlinked rather than entered,
// and the work goes through descriptors, so a folder swapped for a link during the walk is not
// followed. An entry already gone counts as removed.
SysResult<void> remove_tree_at(int base, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? SysResult<void>{} : last_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(base, name, 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  // The top entry has depth 0, so folders down to depth 64 are entered and one at 65 is refused.
  // This bounds both the recursion and the descriptors, since one stays open per level.
  if (depth > 64) return std::unexpected<int>(ELOOP);
  auto child = open_folder_at(base, name, true);
  if (!child) return std::unexpected<int>(child.error());
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = ::fdopendir(*child);
  if (!dir) {
    int err = errno;
    ::close(*child);
    return std::unexpected<int>(err);
  }
  SysResult<void> result;
  // Names are gathered before anything is deleted, because removing entries during a readdir pass
  // may disturb what it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
  }
  // A failure does not stop the loop: the other entries are still removed, and the first error is
  // the one kept.
  for (const auto& entry : names)
    if (auto removed = remove_tree_at(::dirfd(dir), entry.c_str(), depth + 1); !removed && result) result = removed;
  ::closedir(dir);
  // If a child could not be removed this fails too, but the child's earlier error is kept because
  // it says more than ENOTEMPTY.
  if (::unlinkat(base, name, AT_REMOVEDIR) != 0 && errno != ENOENT && result) result = last_error();
  return result;
}

}  // namespace

// Resetting the handle makes a second call harmless and keeps a reused descriptor number from
// being closed by mistake.
void HeldFolder::close() noexcept {
  if (handle_ != kNoFile) ::close(fd_of(handle_));
  handle_ = kNoFile;
}

// The object keeps the path as it was given, while the descriptor is opened from the trimmed text.
// The path is a label: later calls go through the descriptor.
SysResult<HeldFolder> HeldFolder::open(const fs::path& path, bool refuse_link) {
  if (path.empty()) return std::unexpected<int>(ENOENT);
  const std::string text = without_trailing_separators(path);
  auto fd = open_folder_at(AT_FDCWD, text.c_str(), refuse_link);
  if (!fd) return std::unexpected<int>(fd.error());
  return HeldFolder(*fd, path);
}

SysResult<FileInfo> HeldFolder::info() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return last_error();
  return info_of_stat(st);
}

// The copy has its own descriptor and can outlive this object, but both share one open file
// description, including its read position. That is why list() opens the folder afresh.
SysResult<HeldFolder> HeldFolder::duplicate() const {
  const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return HeldFolder(static_cast<FileHandle>(fd), path_);
}

// Always refuses a link, so walking down child by child cannot leave the tree through one.
SysResult<HeldFolder> HeldFolder::open_child(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  auto fd = open_folder_at(fd_of(handle_), name.c_str(), true);
  if (!fd) return std::unexpected<int>(fd.error());
  return HeldFolder(*fd, path_ / name);
}

SysResult<void> HeldFolder::create_child(const fs::path& name, fs::perms permissions) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  if (::mkdirat(fd_of(handle_), name.c_str(), static_cast<mode_t>(permissions) & 07777) != 0) return last_error();
  return {};
}

// A link is described as itself, not as its target.
SysResult<FileInfo> HeldFolder::entry_info(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  struct stat st {};
  if (::fstatat(fd_of(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return info_of_stat(st);
}

SysResult<FileHandle> HeldFolder::open_entry(const fs::path& name, bool write) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  for (;;) {
    // O_NONBLOCK: a FIFO opens at once rather than waiting for a writer.
    int fd = ::openat(fd_of(handle_), name.c_str(),
                      (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      // Reads of a regular file do not wait anyway; others keep to their own.
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return static_cast<FileHandle>(fd);
    }
    if (errno != EINTR) return last_error();
  }
}

// Removes a file, a link or an empty folder. Plain unlink is tried first, so the type need not be
// looked up beforehand.
SysResult<void> HeldFolder::remove_entry(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  if (::unlinkat(fd_of(handle_), name.c_str(), 0) == 0) return {};
  const int err = errno;
  // Unlinking a folder fails with EISDIR on Linux and EPERM under POSIX, so just these two lead to
  // a try as a folder.
  if (err != EISDIR && err != EPERM) return std::unexpected<int>(err);
  if (::unlinkat(fd_of(handle_), name.c_str(), AT_REMOVEDIR) == 0) return {};
  // ENOTDIR shows that the entry was no folder, so the first error is the real one: a file that
  // may not be deleted reports EPERM, not ENOTDIR. A full folder reports ENOTEMPTY.
  return std::unexpected<int>(errno == ENOTDIR ? err : errno);
}

// Fails with EEXIST if the name is taken, even by a link, so a handle returned here is to a new
// file.
SysResult<FileHandle> HeldFolder::create_entry(const fs::path& name, fs::perms permissions) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  return open_file_at(fd_of(handle_), name.c_str(), O_RDWR | O_CREAT | O_EXCL, permissions);
}

SysResult<FileHandle> HeldFolder::open_or_create_entry(const fs::path& name, fs::perms permissions) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  return open_file_at(fd_of(handle_), name.c_str(), O_RDWR | O_CREAT | O_NOCTTY, permissions);
}

SysResult<void> HeldFolder::remove_tree(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  return remove_tree_at(fd_of(handle_), name.c_str(), 0);
}

SysResult<std::vector<std::string>> HeldFolder::list() const {
  // A descriptor of its own: readdir moves the position of the one it reads.
  int fd = ::openat(fd_of(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected<int>(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
  }
  // Read before closedir, which may change it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected<int>(err);
  return names;
}

// Moves an entry without replacing what already has the new name; a taken name gives EEXIST.
// Unlike replace_entry(), both names may be in different folders.
SysResult<void> move_entry(const HeldFolder& from, const fs::path& from_name, const HeldFolder& to,
                           const fs::path& to_name) {
  if (!single_entry(from_name) || !single_entry(to_name)) return std::unexpected<int>(EINVAL);
  const int from_fd = fd_of(from.native()), to_fd = fd_of(to.native());
  if (::renameat2(from_fd, from_name.c_str(), to_fd, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected<int>(err);
  // A file system that cannot refuse to replace in one call: a hard link
  // fails when the name is taken (and links a link itself, not what it
  // names), and the old name is then dropped.
  if (::linkat(from_fd, from_name.c_str(), to_fd, to_name.c_str(), 0) != 0) return last_error();
  (void)::unlinkat(from_fd, from_name.c_str(), 0);
  return {};
}

// Moves the entry if it still has the given device and inode. False means another file now has the
// name and nothing was moved; a missing entry is an error.
SysResult<bool> move_entry_if_same(const HeldFolder& from, const fs::path& from_name, const FileId& id,
                                   const HeldFolder& to, const fs::path& to_name) {
  auto there = from.entry_info(from_name);
  if (!there) return std::unexpected<int>(there.error());
  if (there->id != id) return false;
  if (auto moved = move_entry(from, from_name, to, to_name); !moved) return std::unexpected<int>(moved.error());
  return true;
}

// Renames over an existing target in one step, so a reader of that name finds the old file or the
// new one, never a gap.
SysResult<void> replace_entry(const HeldFolder& folder, const fs::path& from_name, const fs::path& to_name) {
  if (!single_entry(from_name) || !single_entry(to_name)) return std::unexpected<int>(EINVAL);
  const int fd = fd_of(folder.native());
  if (::renameat(fd, from_name.c_str(), fd, to_name.c_str()) != 0) return last_error();
  return {};
}

// Makes earlier creates, renames and removals in the folder durable.
SysResult<void> sync_folder(const HeldFolder& folder) {
  while (::fsync(fd_of(folder.native())) != 0)
    if (errno != EINTR) return last_error();
  return {};
}

}  // namespace tolvane::platform
