#include "tolvane_platform/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lock_attempt.hpp"
#include "tolvane_platform/file_lock.hpp"
#include "windows/handle_info.hpp"
#include "windows/win32.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

using win32::api_path;
using win32::Handle;

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

FileSystem* g_current = nullptr;

// Every file is opened with all three sharing modes, so that another program
// (or another handle of this one) may read, write, rename or delete it
// meanwhile, as on POSIX; the locks, not the sharing modes, keep writers apart.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a rename waits for a target that another handle holds open.
constexpr int kHeldTargetWaitMs = 2000;

DWORD disposition_of(OpenMode mode) {
  switch (mode) {
    case OpenMode::read:
    case OpenMode::read_write: return OPEN_EXISTING;
    case OpenMode::create_new: return CREATE_NEW;
    case OpenMode::open_or_create: return OPEN_ALWAYS;
    case OpenMode::create_or_truncate: return CREATE_ALWAYS;
    case OpenMode::append: return OPEN_ALWAYS;
  }
  return OPEN_EXISTING;
}

// 100 ns ticks since 1601, as nanoseconds since 1970.
std::int64_t unix_nanoseconds(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

std::int64_t unix_seconds(const FILETIME& t) {
  const std::uint64_t ticks = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // 100 ns ticks since 1601; floor division keeps dates before 1970 right.
  const std::int64_t since_1970 = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  std::int64_t seconds = since_1970 / 10000000;
  if (since_1970 % 10000000 < 0) --seconds;
  return seconds;
}

// A reparse point whose tag is a name surrogate (a symbolic link or a
// junction) stands for another entry; others (deduplicated or cloud files)
// are the entry itself.
bool is_name_surrogate(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparse_tag);
}

SysResult<FileInfo> info_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_error();
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag_info, sizeof tag_info))
      tag = tag_info.ReparseTag;
  }
  FileInfo out;
  if (is_name_surrogate(info.dwFileAttributes, tag)) out.kind = FileKind::symlink;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.kind = FileKind::directory;
  else {
    switch (GetFileType(h)) {
      case FILE_TYPE_DISK: out.kind = FileKind::regular; break;
      case FILE_TYPE_PIPE: out.kind = FileKind::fifo; break;
      case FILE_TYPE_CHAR: out.kind = FileKind::device; break;
      default: break;
    }
  }
  out.id = FileId{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Windows keeps one read-only bit in place of permission bits.
  using fs::perms;
  perms p = perms::owner_read | perms::group_read | perms::others_read;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    p |= perms::owner_write | perms::group_write | perms::others_write;
  if (out.kind == FileKind::directory) p |= perms::owner_exec | perms::group_exec | perms::others_exec;
  out.permissions = p;
  out.modified_unix_seconds = unix_seconds(info.ftLastWriteTime);
  out.modified_unix_nanoseconds = unix_nanoseconds(info.ftLastWriteTime);
  return out;
}

// Opens an entry only to ask about it: no access rights, so that even a
// file opened exclusively elsewhere can be inspected; folders open too.
Handle open_for_query(const fs::path& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return Handle(CreateFileW(api_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            flags, nullptr));
}

SysResult<void> set_read_only(HANDLE h, bool read_only) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
  DWORD attributes = basic.FileAttributes;
  attributes = read_only ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == basic.FileAttributes) return {};
  basic.FileAttributes = attributes;
  // Zero times leave the times as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
  return {};
}

// FILE_RENAME_INFO with the flags word of FileRenameInfoEx, which MinGW's
// headers do not declare.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The rename through an open handle of the source: with POSIX semantics it
// replaces a target that other handles hold open (with delete sharing),
// where a plain move is refused with access denied.
SysResult<void> rename_by_handle(const fs::path& from, const fs::path& to) {
  Handle source(CreateFileW(api_path(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!source) return last_error();
  const std::wstring target = api_path(to);
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::string buffer(bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The union's first member is the BOOLEAN ReplaceIfExists; in the Ex form
  // it is a DWORD of flags in the same place.
  DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  std::memcpy(info, &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  if (!SetFileInformationByHandle(source.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                  static_cast<DWORD>(bytes)))
    return last_error();
  return {};
}

}  // namespace

SysResult<FileInfo> info_of_open_handle(HANDLE h) { return info_of_handle(h); }

SysResult<FileHandle> FileSystem::open(const fs::path& path, OpenMode mode, fs::perms permissions) {
  // Appending asks for no right to write elsewhere in the file, so that the
  // system puts every write at the end, as O_APPEND does.
  const DWORD access = mode == OpenMode::read     ? GENERIC_READ
                       : mode == OpenMode::append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE
                                                  : GENERIC_READ | GENERIC_WRITE;
  const bool creates = mode != OpenMode::read && mode != OpenMode::read_write;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (creates && (permissions & fs::perms::owner_write) == fs::perms::none) attributes = FILE_ATTRIBUTE_READONLY;
  // Backup semantics let a folder be opened for reading, as open(2) allows.
  if (mode == OpenMode::read) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  // The handle is not inheritable (no security attributes asking for it).
  HANDLE h = CreateFileW(api_path(path).c_str(), access, kShareAll, nullptr, disposition_of(mode), attributes,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return reinterpret_cast<FileHandle>(h);
}

SysResult<std::size_t> FileSystem::write(FileHandle file, const char* data, std::size_t size) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD written = 0;
  if (!WriteFile(handle_of(file), data, chunk, &written, nullptr)) return last_error();
  return static_cast<std::size_t>(written);
}

SysResult<std::size_t> FileSystem::read(FileHandle file, char* data, std::size_t size) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handle_of(file), data, chunk, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    // A folder opens for reading (as with open(2)) but reading it fails with a
    // code that says nothing of why; read(2)'s EISDIR says it.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle_of(file), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::unexpected<int>(EISDIR);
    return std::unexpected<int>(win32::errno_of(error));
  }
  return static_cast<std::size_t>(got);
}

SysResult<void> FileSystem::seek(FileHandle file, std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

SysResult<void> FileSystem::sync(FileHandle file) {
  if (!FlushFileBuffers(handle_of(file))) return last_error();
  return {};
}

SysResult<void> FileSystem::close(FileHandle file) {
  if (!CloseHandle(handle_of(file))) return last_error();
  return {};
}

SysResult<void> FileSystem::set_permissions(FileHandle file, fs::perms permissions) {
  return set_read_only(handle_of(file), (permissions & fs::perms::owner_write) == fs::perms::none);
}

SysResult<void> FileSystem::set_owner(FileHandle, const FileInfo&) { return {}; }

bool may_give_owner(const FileInfo&) { return true; }

SysResult<bool> FileSystem::may_write(const fs::path& path) {
  // KiCad refuses to save a file whose read-only attribute is set; so does a
  // rename onto it.
  DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

SysResult<FileInfo> FileSystem::handle_info(FileHandle file) { return info_of_handle(handle_of(file)); }

SysResult<FileInfo> FileSystem::path_info(const fs::path& path) {
  Handle h = open_for_query(path, true);
  if (!h) return last_error();
  return info_of_handle(h.get());
}

SysResult<FileInfo> FileSystem::link_info(const fs::path& path) {
  Handle h = open_for_query(path, false);
  if (!h) return last_error();
  return info_of_handle(h.get());
}

SysResult<void> FileSystem::rename(const fs::path& from, const fs::path& to) {
  const std::wstring source = api_path(from), target = api_path(to);
  const auto move = [&] {
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (move()) return {};
  DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
    return std::unexpected<int>(win32::errno_of(error));
  // Only a regular, writable file that is there can be held open: a folder
  // or a read-only file is refused at once, as it always will be.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
    return std::unexpected<int>(win32::errno_of(error));
  // A target that another handle holds open refuses a plain move; the
  // rename through a handle with POSIX semantics replaces it while every
  // handle on it shares delete, as all of this program's do.
  if (rename_by_handle(from, to)) return {};
  // Where that form is missing (Windows before 10 1709, Wine) no open
  // target can be replaced at all, and a handle of another program that
  // does not share delete refuses both; this program's own readers hold a
  // file only while they read it, so both are tried again for a while. A
  // target still held after that is another program's: EBUSY says so.
  int delay_ms = 1;
  for (int waited_ms = 0; waited_ms < kHeldTargetWaitMs;
       waited_ms += delay_ms, delay_ms = std::min(delay_ms * 2, 50)) {
    Sleep(static_cast<DWORD>(delay_ms));
    if (move()) return {};
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      return std::unexpected<int>(win32::errno_of(error));
    if (rename_by_handle(from, to)) return {};
  }
  return std::unexpected<int>(EBUSY);
}

SysResult<void> FileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

SysResult<void> FileSystem::remove_file(const fs::path& path) {
  const std::wstring name = api_path(path);
  if (DeleteFileW(name.c_str())) return {};
  const DWORD error = GetLastError();
  // POSIX removes a read-only file (the folder's rights decide); Windows
  // wants the attribute cleared first.
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
      if (DeleteFileW(name.c_str())) return {};
      SetFileAttributesW(name.c_str(), attributes);
    }
  }
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::unexpected<int>(EISDIR);
  }
  return std::unexpected<int>(win32::errno_of(error));
}

SysResult<void> FileSystem::remove_directory(const fs::path& path) {
  if (!RemoveDirectoryW(api_path(path).c_str())) return last_error();
  return {};
}

SysResult<fs::path> FileSystem::canonical(const fs::path& path) {
  Handle h = open_for_query(path, true);
  if (!h) return last_error();
  // The final path name: every link and junction resolved, each component in
  // its on-disk letter case. The system gives it in the extended-length form
  // (\\?\X:\... or \\?\UNC\server\share\...); it is returned in the form
  // users write and see (X:\... or \\server\share\...), which the calls here
  // take back into the long form where a path needs it (api_path).
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      if (buffer.starts_with(LR"(\\?\UNC\)")) return fs::path(LR"(\\)" + buffer.substr(8));
      if (buffer.starts_with(LR"(\\?\)")) return fs::path(buffer.substr(4));
      return fs::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

SysResult<fs::path> FileSystem::current_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // The length without the terminator when it fit, else the room it needs.
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return last_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(std::move(buffer));
    }
    buffer.resize(n);
  }
}

SysResult<fs::path> FileSystem::absolute(const fs::path& path) {
  // The standard library's rule is the system's here (GetFullPathNameW, a
  // run of leading separators taken as one); its refusals come as system
  // error codes, an empty path as EINVAL.
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec)
    return std::unexpected<int>(ec.category() == std::generic_category() ? ec.value()
                                                                         : win32::errno_of(static_cast<DWORD>(ec.value())));
  return out;
}

SysResult<void> FileSystem::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected<int>(ec.value());
  return {};
}

SysResult<void> FileSystem::create_directory(const fs::path& path, fs::perms) {
  if (!CreateDirectoryW(api_path(path).c_str(), nullptr)) return last_error();
  return {};
}

SysResult<std::vector<std::string>> FileSystem::list_directory(const fs::path& path) {
  std::wstring pattern = api_path(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An empty folder has no entry at all on some file systems.
    if (error == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (error == ERROR_DIRECTORY) return std::unexpected<int>(ENOTDIR);
    return std::unexpected<int>(win32::errno_of(error));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return std::unexpected<int>(win32::errno_of(error));
  return names;
}

SysResult<void> FileSystem::sync_directory(const fs::path& path) {
  // NTFS journals its folder entries, and every rename here is written
  // through: there is no folder handle to flush. The folder must exist.
  DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  return {};
}

namespace {
// The whole file: offset 0, the largest length (both halves all ones).
SysResult<void> lock_range(HANDLE h, DWORD flags) {
  OVERLAPPED at{};
  if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) return last_error();
  return {};
}
}  // namespace

SysResult<void> detail::lock_without_waiting(FileHandle file, bool exclusive) {
  return lock_range(handle_of(file), LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0));
}

SysResult<void> FileSystem::try_lock(FileHandle file, bool exclusive) {
  return detail::lock_without_waiting(file, exclusive);
}

SysResult<void> FileSystem::unlock(FileHandle file) {
  OVERLAPPED at{};
  if (!UnlockFileEx(handle_of(file), 0, MAXDWORD, MAXDWORD, &at)) {
    // Nothing was locked: flock(2) calls that success as well.
    if (GetLastError() == ERROR_NOT_LOCKED) return {};
    return last_error();
  }
  return {};
}

// Windows lists no holder of a byte-range lock.
std::vector<long> file_lock_holders(const FileLock&) { return {}; }

bool owned_by_this_user(const FileInfo&) noexcept { return true; }

FileSystem& file_system() { return g_current ? *g_current : real_file_system(); }

FileSystem* set_file_system(FileSystem* replacement) {
  FileSystem* previous = g_current ? g_current : &real_file_system();
  g_current = (replacement == &real_file_system()) ? nullptr : replacement;
  return previous;
}

std::string error_text(int error) {
  // The C library of MinGW knows only the oldest numbers; the texts of the
  // others are those of the GNU C library, so messages read alike on both
  // systems.
  switch (error) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case ENOTSUP: return "Operation not supported";
    case ELOOP: return "Too many levels of symbolic links";
    case ETIMEDOUT: return "Connection timed out";
    case ENOTEMPTY: return "Directory not empty";
    case ENAMETOOLONG: return "File name too long";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    // The socket library's own numbers, which a listener that cannot bind
    // reports (`last_socket_error`); the C library knows none of them.
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEACCES: return "Permission denied";
    default: break;
  }
  return std::strerror(error);
}

std::string os_error_text(int error) { return error_text(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace tolvane::platform
