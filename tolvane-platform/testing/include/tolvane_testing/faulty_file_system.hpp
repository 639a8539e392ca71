// A file system that fails on request, as SQLite's test file systems do: it
// counts every call that changes the disk and fails the N-th, once or from
// then on, so that a test can prove a write leaves every file wholly old or
// wholly new wherever it is cut short.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::test {

// Counts every call that changes the disk (an open that may create or write,
// write, flush, permission change, rename, removal, folder flush) and fails the N-th: once,
// or from then on ("power lost": nothing more reaches the disk).
class FaultyFileSystem : public platform::FileSystem {
 public:
  enum class Mode { once, crash };

  int fail_at = 0;  // 1-based; 0 never fails
  Mode mode = Mode::once;
  int error = EIO;
  int count = 0;
  bool triggered = false;
  // Called before every link_info; a test returns an error number to refuse it.
  std::function<std::optional<int>(const std::filesystem::path&)> on_lstat;
  // Called after a successful rename onto `to`.
  std::function<void(const std::filesystem::path&)> after_rename;
  // Called before a lock is requested.
  std::function<void()> before_flock;

  using SysVoid = platform::SysResult<void>;
  using Handle = platform::FileHandle;

  platform::SysResult<Handle> open(const std::filesystem::path& p, platform::OpenMode mode, std::filesystem::perms perms) override {
    if (mode != platform::OpenMode::read && hit()) return std::unexpected(error);
    return FileSystem::open(p, mode, perms);
  }
  platform::SysResult<std::size_t> write(Handle file, const char* data, std::size_t size) override {
    if (hit()) return std::unexpected(error);
    return FileSystem::write(file, data, size);
  }
  SysVoid sync(Handle file) override { return hit() ? SysVoid(std::unexpected(error)) : FileSystem::sync(file); }
  SysVoid set_permissions(Handle file, std::filesystem::perms perms) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::set_permissions(file, perms);
  }
  SysVoid rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (hit()) return std::unexpected(error);
    auto r = FileSystem::rename(a, b);
    if (r && after_rename) after_rename(b);
    return r;
  }
  SysVoid rename_noreplace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::rename_noreplace(a, b);
  }
  platform::SysResult<Handle> open_entry(const platform::HeldFolder& folder, const std::filesystem::path& name,
                                         platform::OpenMode mode, std::filesystem::perms perms) override {
    if (mode != platform::OpenMode::read && hit()) return std::unexpected(error);
    return FileSystem::open_entry(folder, name, mode, perms);
  }
  SysVoid replace_entry(const platform::HeldFolder& folder, const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (hit()) return std::unexpected(error);
    auto r = FileSystem::replace_entry(folder, from, to);
    if (r && after_rename) after_rename(folder.path() / to);
    return r;
  }
  SysVoid move_entry(const platform::HeldFolder& from, const std::filesystem::path& from_name,
                     const platform::HeldFolder& to, const std::filesystem::path& to_name) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::move_entry(from, from_name, to, to_name);
  }
  platform::SysResult<bool> move_entry_if_same(const platform::HeldFolder& from, const std::filesystem::path& from_name,
                                               const platform::FileId& id, const platform::HeldFolder& to,
                                               const std::filesystem::path& to_name) override {
    if (hit()) return std::unexpected(error);
    return FileSystem::move_entry_if_same(from, from_name, id, to, to_name);
  }
  SysVoid remove_entry(const platform::HeldFolder& folder, const std::filesystem::path& name) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::remove_entry(folder, name);
  }
  SysVoid sync_folder(const platform::HeldFolder& folder) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::sync_folder(folder);
  }
  SysVoid remove_file(const std::filesystem::path& p) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::remove_file(p);
  }
  SysVoid sync_directory(const std::filesystem::path& p) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::sync_directory(p);
  }
  platform::SysResult<platform::FileInfo> link_info(const std::filesystem::path& p) override {
    if (on_lstat) {
      if (auto e = on_lstat(p)) return std::unexpected(*e);
    }
    return FileSystem::link_info(p);
  }
  SysVoid lock(Handle file, bool exclusive) override {
    if (before_flock) before_flock();
    return FileSystem::lock(file, exclusive);
  }

 private:
  bool hit() {
    ++count;
    if (fail_at == 0) return false;
    if (count == fail_at || (mode == Mode::crash && count > fail_at)) {
      triggered = true;
      return true;
    }
    return false;
  }
};

}  // namespace tolvane::test
