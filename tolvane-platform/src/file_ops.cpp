// What the other modules ask of a path and do with a file, built on the file
// system in use so that a test that replaces it sees every step.
#include <cerrno>
#include <system_error>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

// The errors with which a path names nothing: a missing entry, or a name
// below one that is no folder. The standard library reports both as "not
// found" and every other error as a status it could not learn.
bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

SysResult<void> write_all(FileHandle file, std::string_view bytes) {
  auto& files = file_system();
  while (!bytes.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto n, files.write(file, bytes.data(), bytes.size()));
    if (n == 0) return std::unexpected<int>(EIO);
    bytes.remove_prefix(n);
  }
  return {};
}

bool exists(const fs::path& path) { return file_system().path_info(path).has_value(); }

bool is_regular_file(const fs::path& path) {
  auto info = file_system().path_info(path);
  return info && info->is_regular();
}

bool is_directory(const fs::path& path) {
  auto info = file_system().path_info(path);
  return info && info->is_directory();
}

SysResult<std::uint64_t> file_size(const fs::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto info, file_system().path_info(path));
  if (info.is_regular()) return info.size;
  return std::unexpected<int>(info.is_directory() ? EISDIR : static_cast<int>(std::errc::not_supported));
}

SysResult<fs::path> weakly_canonical(const fs::path& path) {
  auto& files = file_system();
  auto whole = files.path_info(path);
  if (whole) return files.canonical(path);
  if (!names_nothing(whole.error())) return std::unexpected<int>(whole.error());
  // The leading components that exist, one more at a time.
  fs::path existing;
  auto part = path.begin();
  for (; part != path.end(); ++part) {
    fs::path longer = existing / *part;
    auto info = files.path_info(longer);
    if (!info) {
      if (!names_nothing(info.error())) return std::unexpected<int>(info.error());
      break;
    }
    existing = std::move(longer);
  }
  fs::path out;
  if (!existing.empty()) {
    auto canonical = files.canonical(existing);
    if (!canonical) return canonical;
    out = std::move(*canonical);
  }
  for (; part != path.end(); ++part) out /= *part;
  return out.lexically_normal();
}

SysResult<bool> remove(const fs::path& path) {
  auto& files = file_system();
  auto removed = files.remove_file(path);
  if (removed) return true;
  int error = removed.error();
  // What unlinking refuses as a folder is removed as one, as remove(3) does.
  if (error == EISDIR) {
    auto folder = files.remove_directory(path);
    if (folder) return true;
    error = folder.error();
  }
  if (error == ENOENT) return false;
  return std::unexpected<int>(error);
}

}  // namespace tolvane::platform
