// Scratch folders, file helpers and a file system that fails on request, shared
// by the document-layer tests.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::sexp::testing {

namespace fs = std::filesystem;

// A scratch folder; every test program takes its document locks in one
// lock-state folder of its own.
class TempDir : public tolvane::test::TempDir {
 public:
  TempDir() { tolvane::test::use_program_lock_state(); }
};

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted, without the document lock files that every
// locked read or write leaves beside its document for good.
inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = tolvane::platform::path_bytes(e.path().filename());
    if (!name.ends_with(".tolvane.lck")) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline const SexpError* sexp_error(const Error& e) { return e.find<SexpError>(); }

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
  std::function<std::optional<int>(const fs::path&)> on_lstat;
  // Called after a successful rename onto `to`.
  std::function<void(const fs::path&)> after_rename;
  // Called before a lock is requested.
  std::function<void()> before_flock;

  using SysVoid = platform::SysResult<void>;
  using Handle = platform::FileHandle;

  platform::SysResult<Handle> open(const fs::path& p, platform::OpenMode mode, fs::perms perms) override {
    if (mode != platform::OpenMode::read && hit()) return std::unexpected(error);
    return FileSystem::open(p, mode, perms);
  }
  platform::SysResult<std::size_t> write(Handle file, const char* data, std::size_t size) override {
    if (hit()) return std::unexpected(error);
    return FileSystem::write(file, data, size);
  }
  SysVoid sync(Handle file) override { return hit() ? SysVoid(std::unexpected(error)) : FileSystem::sync(file); }
  SysVoid set_permissions(Handle file, fs::perms perms) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::set_permissions(file, perms);
  }
  SysVoid rename(const fs::path& a, const fs::path& b) override {
    if (hit()) return std::unexpected(error);
    auto r = FileSystem::rename(a, b);
    if (r && after_rename) after_rename(b);
    return r;
  }
  SysVoid rename_noreplace(const fs::path& a, const fs::path& b) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::rename_noreplace(a, b);
  }
  SysVoid remove_file(const fs::path& p) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::remove_file(p);
  }
  SysVoid sync_directory(const fs::path& p) override {
    return hit() ? SysVoid(std::unexpected(error)) : FileSystem::sync_directory(p);
  }
  platform::SysResult<platform::FileInfo> link_info(const fs::path& p) override {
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

}  // namespace tolvane::sexp::testing
