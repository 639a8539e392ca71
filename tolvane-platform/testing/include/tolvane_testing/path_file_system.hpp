// The base of a test's file system that changes what a few path operations
// do (a rename that another writer follows at once, a flush that fails):
// the operations on a held folder's entries go through the path operations
// of the same names, so the fake sees the writes made through a held
// folder as it sees every other.
#pragma once

#include <filesystem>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::test {

class PathFileSystem : public platform::FileSystem {
 public:
  platform::SysResult<platform::FileHandle> open_entry(const platform::HeldFolder& folder,
                                                       const std::filesystem::path& name, platform::OpenMode mode,
                                                       std::filesystem::perms permissions) override {
    return open(folder.path() / name, mode, permissions);
  }
  platform::SysResult<void> remove_entry(const platform::HeldFolder& folder, const std::filesystem::path& name) override {
    return remove_file(folder.path() / name);
  }
  platform::SysResult<void> replace_entry(const platform::HeldFolder& folder, const std::filesystem::path& from_name,
                                          const std::filesystem::path& to_name) override {
    return rename(folder.path() / from_name, folder.path() / to_name);
  }
  platform::SysResult<void> move_entry(const platform::HeldFolder& from, const std::filesystem::path& from_name,
                                       const platform::HeldFolder& to, const std::filesystem::path& to_name) override {
    return rename_noreplace(from.path() / from_name, to.path() / to_name);
  }
  platform::SysResult<bool> move_entry_if_same(const platform::HeldFolder& from, const std::filesystem::path& from_name,
                                               const platform::FileId& id, const platform::HeldFolder& to,
                                               const std::filesystem::path& to_name) override {
    auto there = from.entry_info(from_name);
    if (!there) return std::unexpected(there.error());
    if (there->id != id) return false;
    if (auto moved = rename_noreplace(from.path() / from_name, to.path() / to_name); !moved)
      return std::unexpected(moved.error());
    return true;
  }
  platform::SysResult<void> sync_folder(const platform::HeldFolder& folder) override {
    return sync_directory(folder.path());
  }
};

}  // namespace tolvane::test
