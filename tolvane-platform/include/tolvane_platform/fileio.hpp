// The file-system calls of the document layer and the other modules, behind
// one small interface so that a test can make the N-th write, flush or rename
// fail (the way SQLite proves its commit) and then check that a document is
// exactly its old or its new text. Nothing here throws.
//
// Errors are POSIX error numbers (ENOENT, EEXIST, ...: the values of
// std::errc, in std::generic_category); an implementation for a system with
// other error codes maps them onto these, so callers test one vocabulary.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

class HeldFolder;

// A value, or the error number with which the operating system refused the call.
template <typename T>
using SysResult = std::expected<T, int>;

// An open file: a descriptor here, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// A FIFO, a socket or a device is never a document: opening one for reading
// could wait for a writer that never comes.
enum class FileKind { regular, directory, symlink, other, fifo, socket, device };

// A name for the kind, for messages: "a regular file", "a FIFO", ...
const char* file_kind_text(FileKind kind) noexcept;

// Which file an entry is, whatever its name: two names (or a name and an
// open handle) show the same file when both numbers agree. The device and
// inode here; the volume serial number and the file index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// What the file system tells of one entry.
struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::filesystem::perms permissions = std::filesystem::perms::none;
  std::int64_t modified_unix_seconds = 0;  // may be negative for a file dated before 1970
  // The same time to the file system's own precision, so that a write within
  // the same second shows as a change.
  std::int64_t modified_unix_nanoseconds = 0;
  FileId id;
  // The owning user and group (0 on Windows, which has no such numbers).
  std::uint32_t owner = 0;
  std::uint32_t group = 0;

  bool is_regular() const noexcept { return kind == FileKind::regular; }
  bool is_directory() const noexcept { return kind == FileKind::directory; }
  bool is_symlink() const noexcept { return kind == FileKind::symlink; }
};

// How a file is opened. Every mode but `read` and `append` opens for reading
// and writing.
enum class OpenMode {
  read,                // an existing file, read only
  read_write,          // an existing file
  create_new,          // a new file; EEXIST when the name is taken
  open_or_create,      // created when missing, never truncated
  create_or_truncate,  // created when missing, emptied when present
  append,              // created when missing, write only, every write at its end
};

// The permissions a new file asks for; the process's file-creation mask
// still applies, so a new document gets what any other new file of the user gets.
inline constexpr std::filesystem::perms kNewFilePermissions =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::group_write |
    std::filesystem::perms::others_read | std::filesystem::perms::others_write;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The handle is never inherited by child processes. Opening never waits:
  // a FIFO without a writer, or a device, opens at once (or is refused), so
  // a caller that finds it is no regular file (`handle_info`) lets go.
  virtual SysResult<FileHandle> open(const std::filesystem::path& path, OpenMode mode,
                                     std::filesystem::perms permissions = kNewFilePermissions);
  // One write; a short count is returned as it is.
  virtual SysResult<std::size_t> write(FileHandle file, const char* data, std::size_t size);
  // One read; 0 at the end of the file.
  virtual SysResult<std::size_t> read(FileHandle file, char* data, std::size_t size);
  // Moves where the next read or write starts to `offset` bytes from the
  // file's start; beyond its end too, where a read then gives 0.
  virtual SysResult<void> seek(FileHandle file, std::uint64_t offset);
  // Flushes the file's data to the disk.
  virtual SysResult<void> sync(FileHandle file);
  virtual SysResult<void> close(FileHandle file);
  virtual SysResult<void> set_permissions(FileHandle file, std::filesystem::perms permissions);
  // Gives the file the owner and group of `like` (nothing to do where they
  // are already the same; EPERM where this user may not give them away).
  // Windows keeps no such numbers: success.
  virtual SysResult<void> set_owner(FileHandle file, const FileInfo& like);
  // Whether this user may write the file at the path, as KiCad asks before
  // it saves one: its permissions for this user (and, for the super-user,
  // whether any write bit is set at all); the read-only attribute on Windows.
  virtual SysResult<bool> may_write(const std::filesystem::path& path);
  virtual SysResult<FileInfo> handle_info(FileHandle file);
  // The entry at the path, following links.
  virtual SysResult<FileInfo> path_info(const std::filesystem::path& path);
  // The entry at the path itself: a link is reported as a link.
  virtual SysResult<FileInfo> link_info(const std::filesystem::path& path);
  // Atomically replaces an existing target. On Windows a target that
  // another program holds open without delete sharing cannot be replaced:
  // after waiting a little for it, EBUSY.
  virtual SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // A move that never replaces: EEXIST when the target exists.
  virtual SysResult<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // `move_entry` of held_folder.hpp: an entry of one held folder moved into
  // another, never replacing (EEXIST).
  virtual SysResult<void> move_entry(const HeldFolder& from, const std::filesystem::path& from_name,
                                     const HeldFolder& to, const std::filesystem::path& to_name);
  // `move_entry_if_same` of held_folder.hpp: the move made when the entry is
  // still the one a change was made in.
  virtual SysResult<bool> move_entry_if_same(const HeldFolder& from, const std::filesystem::path& from_name,
                                             const FileId& id, const HeldFolder& to,
                                             const std::filesystem::path& to_name);
  // The entry `name` of a held folder opened as `open` opens a path (`read`,
  // `read_write`, `open_or_create`, `create_new`), never through a link
  // (ELOOP), and removed as `remove_entry` of held_folder.hpp removes it:
  // a document's scratch and lock files in the folder its write holds.
  virtual SysResult<FileHandle> open_entry(const HeldFolder& folder, const std::filesystem::path& name, OpenMode mode,
                                           std::filesystem::perms permissions = kNewFilePermissions);
  virtual SysResult<void> remove_entry(const HeldFolder& folder, const std::filesystem::path& name);
  // `replace_entry` and `sync_folder` of held_folder.hpp: a document's
  // scratch file renamed onto it inside its held folder, and that folder
  // flushed after.
  virtual SysResult<void> replace_entry(const HeldFolder& folder, const std::filesystem::path& from_name,
                                        const std::filesystem::path& to_name);
  virtual SysResult<void> sync_folder(const HeldFolder& folder);
  virtual SysResult<void> remove_file(const std::filesystem::path& path);
  // Removes an empty folder; ENOTEMPTY while it holds anything.
  virtual SysResult<void> remove_directory(const std::filesystem::path& path);
  // Absolute, every link and "."/".." resolved; the entry must exist.
  virtual SysResult<std::filesystem::path> canonical(const std::filesystem::path& path);
  // The process's working folder.
  virtual SysResult<std::filesystem::path> current_directory();
  // The path made absolute as the standard library makes it: an absolute path
  // as it is, a relative one joined to the working folder
  // (`current_directory`), an empty one EINVAL. On Windows the system's own
  // rule (GetFullPathNameW), which also knows each drive's working folder and
  // resolves "." and "..".
  virtual SysResult<std::filesystem::path> absolute(const std::filesystem::path& path);
  // Creates the folder and its missing parents; an existing folder is success.
  virtual SysResult<void> create_directories(const std::filesystem::path& path);
  // Creates one folder; EEXIST when the name is taken, whatever holds it.
  virtual SysResult<void> create_directory(const std::filesystem::path& path, std::filesystem::perms permissions);
  // The names in a folder, without "." and "..", in the order the system gives.
  virtual SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path);
  // Flushes a folder's entries (a rename is durable only once its folder is).
  virtual SysResult<void> sync_directory(const std::filesystem::path& path);
  // A whole-file lock, shared or exclusive, that waits until granted, for
  // at most `lock_wait()`: ETIMEDOUT when another holder kept it that long.
  virtual SysResult<void> lock(FileHandle file, bool exclusive);
  // The same without waiting; EWOULDBLOCK while another handle holds a
  // conflicting lock.
  virtual SysResult<void> try_lock(FileHandle file, bool exclusive);
  virtual SysResult<void> unlock(FileHandle file);
};

// Whether the entry belongs to the user this process runs as (its
// effective user). Windows reports no owner numbers here: always true there,
// where the temporary folder is the user's own rather than shared.
bool owned_by_this_user(const FileInfo& info) noexcept;

// Writes all the bytes, repeating short writes; EIO for a write that takes none.
SysResult<void> write_all(FileHandle file, std::string_view bytes);

// What is at a path, asked of the file system in use with links followed (a
// dangling link is nothing); an entry that cannot be looked at counts as
// none, as the standard library's answers do when their error is not read.
bool exists(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// Whether a file this process writes may be given the owner and group of
// `like` (FileSystem::set_owner): the super-user may give any; another user
// only its own user and a group it is in. Windows keeps no such numbers: true.
bool may_give_owner(const FileInfo& like);

// The size of the regular file at the path, links followed; EISDIR for a
// folder and ENOTSUP for any other kind, as the standard library refuses them.
SysResult<std::uint64_t> file_size(const std::filesystem::path& path);

// The standard library's weakly_canonical through the file system in use: the
// longest leading part that exists made canonical, the rest appended as
// written, the whole normalised lexically (a relative path of which nothing
// exists stays relative). An entry that cannot be looked at for another
// reason than its absence (EACCES, ELOOP) is the error.
SysResult<std::filesystem::path> weakly_canonical(const std::filesystem::path& path);

// Removes a file, a link (never what it names) or an empty folder; false when
// nothing was there, as the standard library's remove answers.
SysResult<bool> remove(const std::filesystem::path& path);

// The file system in use: the real one unless a test installed another.
// How long a lock request waits for its holders: a holder that never lets
// go (a hung process) makes the request fail rather than wait for as long
// as that process lives.
std::chrono::milliseconds lock_wait() noexcept;
void set_lock_wait_for_testing(std::chrono::milliseconds wait) noexcept;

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

// An open file read to its end through the file system in use: `expected_size`
// bytes (the size it had when opened) straight into the text, then whatever
// it gained since. The error number of the read that failed.
SysResult<std::string> read_to_end(FileHandle file, std::size_t expected_size = 0);
// The whole file at the path, opened for reading and closed after. Nothing is
// asked of its kind: a caller that may meet a FIFO or a device checks first.
SysResult<std::string> read_file(const std::filesystem::path& path);

// The system's own text for an error number ("No such file or directory").
std::string error_text(int error);
// That text followed by the number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace tolvane::platform
