#include "tolvane_sexp/lock.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

using detail::fail_invalid;
using detail::fail_io;

constexpr std::string_view kKeyDomain{"tolvane-document-lock-v1\0", 25};

void append_component(std::string& out, const std::u16string& units) {
  std::uint64_t bytes = static_cast<std::uint64_t>(units.size()) * 2;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bytes >> (8 * i)) & 0xFF);
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  }
}

bool has_file_name(const fs::path& p) {
  fs::path name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

Status lock_status(platform::SysResult<void> r) {
  if (!r) return fail_io(r.error());
  return ok();
}

}  // namespace

Status DocumentLock::lock_shared() { return lock_status(file_.lock_shared()); }
Status DocumentLock::lock_exclusive() { return lock_status(file_.lock_exclusive()); }

Result<fs::path> document_lock_state_dir() {
  if (auto dir = platform::env_nonempty("TOLVANE_STATE_DIR")) {
    if (!platform::utf8_path(*dir).is_absolute()) return fail_invalid("TOLVANE_STATE_DIR must be an absolute path");
  }
  return platform::lock_state_dir();
}

std::string document_lock_key_of(const fs::path& canonical_parent, const fs::path& file_name) {
  std::string data(kKeyDomain);
  append_component(data, path_to_utf16(canonical_parent));
  append_component(data, path_to_utf16(file_name));
  return sha256_hex(data);
}

namespace {

Result<fs::path> canonical_parent_of(const fs::path& document) {
  fs::path parent = document.parent_path();
  if (parent.empty()) parent = ".";
  auto canonical = platform::file_system().canonical(parent);
  if (!canonical) return fail_io(canonical.error());
  return *canonical;
}

}  // namespace

Result<std::string> document_lock_key(const fs::path& document) {
  auto parent = canonical_parent_of(document);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (!has_file_name(document)) return fail_invalid("document path has no filename: " + display_path(document));
  return document_lock_key_of(*parent, document.filename());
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

Result<DocumentLock> open_document_lock(const fs::path& document) {
  auto state = document_lock_state_dir();
  if (!state) return std::unexpected(std::move(state).error());
  auto parent = canonical_parent_of(document);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (!has_file_name(document)) return fail_invalid("document path has no filename: " + display_path(document));

  auto& files = platform::file_system();
  fs::path lock_dir = *state / "locks";
  if (auto made = files.create_directories(lock_dir); !made) return fail_io(made.error());
  auto dir_st = files.link_info(lock_dir);
  if (!dir_st) return fail_io(dir_st.error());
  if (!dir_st->is_directory()) {
    return fail_invalid("Tolvane lock state must be a real directory, not a symlink or file: " + display_path(lock_dir));
  }

  fs::path lock_path = lock_dir / (document_lock_key_of(*parent, document.filename()) + ".lock");
  TOLVANE_TRY(check_document_lock_file(lock_path));
  auto file = platform::FileLock::open(lock_path);
  if (!file) return fail_io(file.error());
  // Checked again with the file open: a link or folder put in its place
  // between the first check and the open must not be locked instead.
  TOLVANE_TRY(check_document_lock_file(lock_path));
  auto st = files.handle_info(file->handle());
  if (!st) return fail_io(st.error());
  if (!st->is_regular()) return fail_invalid("document lock is not a regular file: " + display_path(lock_path));
  return DocumentLock(std::move(*file), std::move(lock_path));
}

namespace {

Result<std::string> read_all(const fs::path& path) {
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return fail_io(fd.error());
  struct Closer {
    platform::FileHandle file;
    ~Closer() { (void)platform::file_system().close(file); }
  } closer{*fd};
  auto st = files.handle_info(*fd);
  if (!st) return fail_io(st.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(st->size));
  char buf[65536];
  for (;;) {
    auto n = files.read(*fd, buf, sizeof buf);
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) { return read_all(path); }

Result<std::string> read_file_string(const fs::path& path) {
  auto text = read_all(path);
  if (text && !text::is_valid_utf8(*text)) return fail_io(detail::invalid_utf8_error());
  return text;
}

Result<std::string> read_document(const fs::path& document) {
  auto lock = open_document_lock(document);
  if (!lock) return std::unexpected(std::move(lock).error());
  TOLVANE_TRY(lock->lock_shared());
  return read_file_string(document);
}

}  // namespace tolvane::sexp
