// A folder held open while a call works in it. What the call checks in the
// folder and what it then moves into it are one folder's entries, whatever
// happens to the path meanwhile: a link put in place of the folder, or of a
// folder above it, between the check and the move, changes nothing, since
// every step names its entry relative to the held folder (openat, fstatat,
// renameat on POSIX; on Windows a folder handle that denies its own rename
// and removal while held, and moves made through the handle of the entry
// moved).
//
// Errors are POSIX error numbers, as in fileio.hpp. Names are single entries
// of the folder, never paths with separators.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder at `path`, links on the way followed. With `refuse_link`, a
  // link (a symbolic link, or a junction on Windows) as the path's last
  // entry is refused with ELOOP: a folder output is checked as a file
  // output is. Anything that is no folder is ENOTDIR.
  static SysResult<HeldFolder> open(const std::filesystem::path& path, bool refuse_link = false);

  bool is_open() const noexcept { return handle_ != kNoFile; }
  // The path it was opened by, for messages and for kicad-cli's arguments.
  const std::filesystem::path& path() const noexcept { return path_; }
  // What the held folder itself is (its id tells it from another folder).
  SysResult<FileInfo> info() const;

  // A second hold of this same folder, for a holder that lives apart from
  // this one (a piece of a call beside the call's own hold).
  SysResult<HeldFolder> duplicate() const;
  // The folder `name` inside this one, never through a link (ELOOP).
  SysResult<HeldFolder> open_child(const std::filesystem::path& name) const;
  // Creates the folder `name` inside this one; EEXIST when the name is taken.
  SysResult<void> create_child(const std::filesystem::path& name, std::filesystem::perms permissions) const;
  // What stands at `name`, a link reported as a link; ENOENT when nothing.
  SysResult<FileInfo> entry_info(const std::filesystem::path& name) const;
  // Opens the entry `name` for reading (or reading and writing), never
  // through a link (ELOOP) and without waiting on a FIFO or a device: the
  // caller asks the handle what it opened (FileSystem::handle_info) and
  // closes it with FileSystem::close.
  SysResult<FileHandle> open_entry(const std::filesystem::path& name, bool write = false) const;
  // Removes the file, link (never what it names) or empty folder `name`;
  // ENOTEMPTY for a folder that holds anything.
  SysResult<void> remove_entry(const std::filesystem::path& name) const;
  // Creates the regular file `name` for writing; EEXIST when the name is
  // taken, by a link too.
  SysResult<FileHandle> create_entry(const std::filesystem::path& name,
                                     std::filesystem::perms permissions = kNewFilePermissions) const;
  // Opens the regular file `name` for reading and writing, creating it
  // (never truncating) when missing, never through a link (ELOOP): a lock
  // file beside a document.
  SysResult<FileHandle> open_or_create_entry(const std::filesystem::path& name,
                                             std::filesystem::perms permissions = kNewFilePermissions) const;
  // Removes the folder `name` inside this one with everything it holds,
  // never following a link out of it.
  SysResult<void> remove_tree(const std::filesystem::path& name) const;
  // The names in the folder, without "." and "..".
  SysResult<std::vector<std::string>> list() const;

  // The system's handle (a descriptor; a HANDLE on Windows).
  FileHandle native() const noexcept { return handle_; }

 private:
  HeldFolder(FileHandle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void close() noexcept;

  FileHandle handle_ = kNoFile;
  std::filesystem::path path_;
};

// Moves the entry `from_name` of `from` (a file, or a link itself, never
// what it names) to `to_name` in `to`. Never replaces what stands there:
// EEXIST, and nothing moved. The folders may be one.
SysResult<void> move_entry(const HeldFolder& from, const std::filesystem::path& from_name, const HeldFolder& to,
                           const std::filesystem::path& to_name);

// Moves the entry `from_name` of `from` to `to_name` in `to` as move_entry
// does, when it is still the file or folder `id`: false, and nothing moved,
// when another stands at the name now. On Windows the entry is held, with
// its rename and removal denied to others, from the look to the move; on
// POSIX it is looked at and then moved by its name.
SysResult<bool> move_entry_if_same(const HeldFolder& from, const std::filesystem::path& from_name, const FileId& id,
                                   const HeldFolder& to, const std::filesystem::path& to_name);

// Renames the entry `from_name` of the folder to `to_name` in it, replacing
// the file that stands there in one step (the last step of a document's
// atomic write).
SysResult<void> replace_entry(const HeldFolder& folder, const std::filesystem::path& from_name,
                              const std::filesystem::path& to_name);

// Flushes the folder's entries, so that a rename in it is durable.
SysResult<void> sync_folder(const HeldFolder& folder);

}  // namespace tolvane::platform
