// What a held folder is on every system; what it holds open and how it is
// closed are in posix/ and windows/.
#include "tolvane_platform/held_folder.hpp"

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace tolvane::platform {

HeldFolder::~HeldFolder() { close(); }

// The source is left with `kNoFile`, so the handle has one owner and is not closed twice.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoFile)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // Closed before the handle is overwritten, as nothing else would remember the folder held
    // until now.
    close();
    handle_ = std::exchange(other.handle_, kNoFile);
    path_ = std::move(other.path_);
  }
  return *this;
}

SysResult<void> FileSystem::move_entry(const HeldFolder& from, const fs::path& from_name, const HeldFolder& to,
                                       const fs::path& to_name) {
  // The `platform::` is needed: without it the name would find this member function, which would
  // call itself without end. The same goes for the other forwarding calls written this way.
  return platform::move_entry(from, from_name, to, to_name);
}

SysResult<bool> FileSystem::move_entry_if_same(const HeldFolder& from, const fs::path& from_name, const FileId& id,
                                               const HeldFolder& to, const fs::path& to_name) {
  return platform::move_entry_if_same(from, from_name, id, to, to_name);
}

// Maps an open mode to the held folder's own calls. `permissions` count only for the two modes
// that can create an entry; the reading modes ignore them.
SysResult<FileHandle> FileSystem::open_entry(const HeldFolder& folder, const fs::path& name, OpenMode mode,
                                             fs::perms permissions) {
  switch (mode) {
    case OpenMode::read: return folder.open_entry(name, false);
    case OpenMode::read_write: return folder.open_entry(name, true);
    case OpenMode::open_or_create: return folder.open_or_create_entry(name, permissions);
    case OpenMode::create_new: return folder.create_entry(name, permissions);
    // Modes with no counterpart here, `create_or_truncate` among them, are refused before the
    // folder is touched.
    default: return std::unexpected<int>(EINVAL);
  }
}

SysResult<void> FileSystem::remove_entry(const HeldFolder& folder, const fs::path& name) {
  return folder.remove_entry(name);
}

SysResult<void> FileSystem::replace_entry(const HeldFolder& folder, const fs::path& from_name, const fs::path& to_name) {
  return platform::replace_entry(folder, from_name, to_name);
}

SysResult<void> FileSystem::sync_folder(const HeldFolder& folder) { return platform::sync_folder(folder); }

}  // namespace tolvane::platform
