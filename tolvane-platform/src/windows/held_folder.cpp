#include "tolvane_platform/held_folder.hpp"

#include <cerrno>
#include <utility>
#include <cstring>
#include <system_error>

#include "tolvane_platform/remove_tree.hpp"
#include "windows/handle_info.hpp"
#include "windows/win32.hpp"

#include <winternl.h>

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

using win32::api_path;
using win32::Handle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A held folder shares everything but its own deletion: while it is held,
// neither it nor a folder above it can be renamed, removed or replaced by a
// junction, so a path inside it keeps naming an entry of this folder.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool single_entry(const fs::path& name) {
  const std::wstring& text = name.native();
  return !text.empty() && text != L"." && text != L".." && text.find_first_of(L"/\\:") == std::wstring::npos;
}

HANDLE open_folder_handle(const fs::path& path, bool refuse_link) {
  return CreateFileW(api_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareHeld,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (refuse_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                     nullptr);
}

// The rename is asked of the kernel itself: kernel32's FileRenameInfo makes
// the new name absolute against the working folder on Wine, which a name
// relative to a folder handle cannot be, and every Windows takes
// FILE_RENAME_INFORMATION with a root folder as it is. The flag
// (ReplaceIfExists) is cleared, so that nothing standing at the name is
// replaced.
SysResult<void> rename_handle_into(HANDLE source, HANDLE folder, const std::wstring& name) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t);
  std::string buffer(bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(source, &io, info, static_cast<ULONG>(bytes), FileRenameInformation);
  if (status < 0) return std::unexpected<int>(win32::errno_of(RtlNtStatusToDosError(status)));
  return {};
}

}  // namespace

void HeldFolder::close() noexcept {
  if (handle_ != kNoFile) CloseHandle(handle_of(handle_));
  handle_ = kNoFile;
}

SysResult<HeldFolder> HeldFolder::open(const fs::path& path, bool refuse_link) {
  if (path.empty()) return std::unexpected<int>(ENOENT);
  HANDLE h = open_folder_handle(path, refuse_link);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  Handle folder(h);
  auto info = info_of_open_handle(folder.get());
  if (!info) return std::unexpected<int>(info.error());
  if (info->is_symlink()) return std::unexpected<int>(ELOOP);
  if (!info->is_directory()) return std::unexpected<int>(ENOTDIR);
  return HeldFolder(reinterpret_cast<FileHandle>(folder.release()), path);
}

SysResult<FileInfo> HeldFolder::info() const { return info_of_open_handle(handle_of(handle_)); }

SysResult<HeldFolder> HeldFolder::duplicate() const {
  HANDLE copy = nullptr;
  // The copy shares the original's access and its refusal of the folder's
  // rename and removal.
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(handle_), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return last_error();
  return HeldFolder(reinterpret_cast<FileHandle>(copy), path_);
}

SysResult<HeldFolder> HeldFolder::open_child(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  return open(path_ / name, true);
}

SysResult<void> HeldFolder::create_child(const fs::path& name, fs::perms) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  // A new folder inherits the access rules of the folder it is made in.
  if (!CreateDirectoryW(api_path(path_ / name).c_str(), nullptr)) return last_error();
  return {};
}

SysResult<FileInfo> HeldFolder::entry_info(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  Handle h(CreateFileW(api_path(path_ / name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_error();
  return info_of_open_handle(h.get());
}

SysResult<FileHandle> HeldFolder::open_entry(const fs::path& name, bool write) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  Handle h(CreateFileW(api_path(path_ / name).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_error();
  auto info = info_of_open_handle(h.get());
  if (!info) return std::unexpected<int>(info.error());
  if (info->is_symlink()) return std::unexpected<int>(ELOOP);
  return reinterpret_cast<FileHandle>(h.release());
}

SysResult<void> HeldFolder::remove_entry(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  auto removed = platform::remove(path_ / name);
  if (!removed && removed.error() != ENOENT) return std::unexpected<int>(removed.error());
  if (removed && !*removed) return std::unexpected<int>(ENOENT);
  return {};
}

SysResult<FileHandle> HeldFolder::create_entry(const fs::path& name, fs::perms permissions) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  // CREATE_NEW refuses a name that a link holds too: nothing is created
  // through one.
  return file_system().FileSystem::open(path_ / name, OpenMode::create_new, permissions);
}

SysResult<FileHandle> HeldFolder::open_or_create_entry(const fs::path& name, fs::perms permissions) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  // The held folder cannot be renamed or removed while its handle is open,
  // so its path keeps naming it. Opened as every lock file is (the sharing
  // its removal needs), once the name is seen to hold no link.
  if (auto there = entry_info(name); there && there->is_symlink()) return std::unexpected<int>(ELOOP);
  auto file = file_system().FileSystem::open(path_ / name, OpenMode::open_or_create, permissions);
  if (!file) return file;
  auto info = info_of_open_handle(handle_of(*file));
  if (!info || !info->is_regular()) {
    (void)file_system().close(*file);
    return std::unexpected<int>(!info ? info.error() : ELOOP);
  }
  return file;
}

SysResult<void> HeldFolder::remove_tree(const fs::path& name) const {
  if (!single_entry(name)) return std::unexpected<int>(EINVAL);
  // The tree removal opens every entry without following a reparse point.
  std::error_code ec;
  platform::remove_tree(path_ / name, ec);
  if (ec) return std::unexpected<int>(ec.value());
  return {};
}

SysResult<std::vector<std::string>> HeldFolder::list() const { return file_system().list_directory(path_); }

SysResult<void> move_entry(const HeldFolder& from, const fs::path& from_name, const HeldFolder& to,
                           const fs::path& to_name) {
  if (!single_entry(from_name) || !single_entry(to_name)) return std::unexpected<int>(EINVAL);
  // The entry itself is opened (a link as a link) and moved by its handle,
  // under a name relative to the held destination.
  Handle source(CreateFileW(api_path(from.path() / from_name).c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                            kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source) return last_error();
  return rename_handle_into(source.get(), reinterpret_cast<HANDLE>(to.native()), to_name.native());
}

SysResult<bool> move_entry_if_same(const HeldFolder& from, const fs::path& from_name, const FileId& id,
                                   const HeldFolder& to, const fs::path& to_name) {
  if (!single_entry(from_name) || !single_entry(to_name)) return std::unexpected<int>(EINVAL);
  // Opened for the move without sharing its deletion: from the look at what
  // it is to the move nothing else can be renamed into its place.
  Handle source(CreateFileW(api_path(from.path() / from_name).c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                            kShareHeld, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source) return last_error();
  auto info = info_of_open_handle(source.get());
  if (!info) return std::unexpected<int>(info.error());
  if (info->id != id) return false;
  if (auto moved = rename_handle_into(source.get(), reinterpret_cast<HANDLE>(to.native()), to_name.native()); !moved)
    return std::unexpected<int>(moved.error());
  return true;
}

// The folder's handle keeps it from being renamed or removed, so the paths
// inside it name its entries while it is held; the rename is the file
// system's own, which waits out a reader that holds the target open.
SysResult<void> replace_entry(const HeldFolder& folder, const fs::path& from_name, const fs::path& to_name) {
  if (!single_entry(from_name) || !single_entry(to_name)) return std::unexpected<int>(EINVAL);
  // The file system's own rename, not a stand-in's: this is the held
  // folder's operation, which a stand-in sees as such.
  return file_system().FileSystem::rename(folder.path() / from_name, folder.path() / to_name);
}

// A folder handle flushes only when opened for writing, which the held one
// is not.
SysResult<void> sync_folder(const HeldFolder& folder) {
  return file_system().FileSystem::sync_directory(folder.path());
}

}  // namespace tolvane::platform
