#include "tolvane_sexp/lock.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

using detail::fail_invalid;
using detail::fail_io;

bool has_file_name(const fs::path& p) {
  fs::path name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

Status lock_status(platform::SysResult<void> r) {
  if (!r) return fail_io(r.error());
  return ok();
}

// Errors that say this user may not create a file in the folder.
bool is_read_only_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

Status DocumentLock::lock_shared() {
  if (none_ || absent_error_ != 0) return ok();
  return lock_status(file_.lock_shared());
}

Status DocumentLock::lock_exclusive() {
  if (none_) return ok();
  if (absent_error_ != 0) return fail_io(absent_error_);
  return lock_status(file_.lock_exclusive());
}

std::string document_lock_file_name(const fs::path& file_name) {
  return "~" + platform::path_bytes(file_name) + ".tolvane.lck";
}

Result<fs::path> document_lock_path(const fs::path& document) {
  if (!has_file_name(document)) return fail_invalid("document path has no filename: " + display_path(document));
  auto& files = platform::file_system();
  // An existing document is locked beside its final target, so a link to it
  // and the file itself share one lock, as they share one text.
  fs::path resolved;
  if (auto whole = files.canonical(document)) {
    resolved = std::move(*whole);
  } else {
    fs::path parent = document.parent_path();
    if (parent.empty()) parent = ".";
    auto canonical = files.canonical(parent);
    if (!canonical) return fail_io(canonical.error());
    resolved = *canonical / document.filename();
  }
  return resolved.parent_path() / platform::utf8_path(document_lock_file_name(resolved.filename()));
}

Status check_document_lock_file(const fs::path& lock_path) {
  auto st = platform::file_system().link_info(lock_path);
  if (!st) {
    if (st.error() == ENOENT) return ok();
    return fail_io(st.error());
  }
  if (st->is_directory() || st->is_symlink()) {
    return fail_invalid("document lock must be a regular file, not a symlink or directory: " + display_path(lock_path));
  }
  return ok();
}

namespace {

// Checked again with the file open: a link or folder put in its place
// between the first check and the open must not be locked instead.
Status check_opened_lock_file(const platform::FileLock& file, const fs::path& lock_path) {
  TOLVANE_TRY(check_document_lock_file(lock_path));
  auto st = platform::file_system().handle_info(file.handle());
  if (!st) return fail_io(st.error());
  if (!st->is_regular()) return fail_invalid("document lock is not a regular file: " + display_path(lock_path));
  return ok();
}

}  // namespace

Result<DocumentLock> open_document_lock(const fs::path& document) {
  auto lock_path = document_lock_path(document);
  if (!lock_path) return std::unexpected(std::move(lock_path).error());
  TOLVANE_TRY(check_document_lock_file(*lock_path));
  auto file = platform::FileLock::open(*lock_path);
  if (!file && is_read_only_refusal(file.error())) {
    const int refused = file.error();
    file = platform::FileLock::open_read_only(*lock_path);
    if (!file && file.error() == ENOENT) return DocumentLock::absent(std::move(*lock_path), refused);
  }
  if (!file) return fail_io(file.error());
  TOLVANE_TRY(check_opened_lock_file(*file, *lock_path));
  return DocumentLock(std::move(*file), std::move(*lock_path));
}

Result<std::optional<DocumentLock>> open_existing_document_lock(const fs::path& document) {
  auto lock_path = document_lock_path(document);
  if (!lock_path) return std::unexpected(std::move(lock_path).error());
  TOLVANE_TRY(check_document_lock_file(*lock_path));
  auto file = platform::FileLock::open_read_only(*lock_path);
  if (!file && file.error() == ENOENT) return std::optional<DocumentLock>();
  if (!file) return fail_io(file.error());
  TOLVANE_TRY(check_opened_lock_file(*file, *lock_path));
  return std::optional<DocumentLock>(DocumentLock(std::move(*file), std::move(*lock_path)));
}

namespace {

// Hands `read` the file opened for reading and the size it has, and closes
// it after; fails as opening or asking its size fails.
template <typename Read>
auto with_file_open(const fs::path& path, Read&& read) -> decltype(read(platform::FileHandle{}, std::size_t{})) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return fail_io(fd.error());
  struct Closer {
    platform::FileHandle file;
    ~Closer() { (void)platform::file_system().close(file); }
  } closer{*fd};
  auto st = files.handle_info(*fd);
  if (!st) return fail_io(st.error());
  return read(*fd, static_cast<std::size_t>(st->size));
}

Result<std::string> read_all(const fs::path& path) {
  return with_file_open(path, [](platform::FileHandle fd, std::size_t size) -> Result<std::string> {
    auto& files = platform::file_system();
    // Read straight into the string, as many bytes as the file had when
    // opened: a design of many megabytes is read several times per edit,
    // and going through a small buffer copied each read twice.
    std::string out;
    int failed = 0;
    bool ended = false;
    out.resize_and_overwrite(size, [&](char* data, std::size_t room) {
      std::size_t got = 0;
      while (got < room) {
        auto n = files.read(fd, data + got, room - got);
        if (!n) {
          failed = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        got += *n;
      }
      return got;
    });
    if (failed != 0) return fail_io(failed);
    // Whatever the file gained since it was opened is read too.
    char buf[65536];
    while (!ended) {
      auto n = files.read(fd, buf, sizeof buf);
      if (!n) return fail_io(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  });
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) { return read_all(path); }

Result<bool> file_holds(const fs::path& path, std::string_view bytes) {
  // The bytes read decide, not the size the file had when opened: a file
  // that changes while it is read is compared as a whole read would be.
  return with_file_open(path, [&](platform::FileHandle fd, std::size_t) -> Result<bool> {
    // Room for the whole of a small file and a piece of a big one, left
    // unfilled: each read writes what it compares.
    const std::size_t size = std::min<std::size_t>(std::size_t{1} << 20, bytes.size() + 4096);
    const auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::size_t at = 0;
    for (;;) {
      auto n = platform::file_system().read(fd, buf.get(), size);
      if (!n) return fail_io(n.error());
      if (*n == 0) return at == bytes.size();
      if (*n > bytes.size() - at || std::string_view(buf.get(), *n) != bytes.substr(at, *n)) return false;
      at += *n;
    }
  });
}

Result<std::string> read_file_string(const fs::path& path) {
  auto text = read_all(path);
  if (text && !text::is_valid_utf8(*text)) return fail_io(detail::invalid_utf8_error());
  return text;
}

Result<std::string> read_document(const fs::path& document) {
  auto lock = open_existing_document_lock(document);
  if (!lock) return std::unexpected(std::move(lock).error());
  if (*lock) TOLVANE_TRY((*lock)->lock_shared());
  return read_file_string(document);
}

}  // namespace tolvane::sexp
