#include "tolvane_sexp/lock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/process_table.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/document_kind.hpp"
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

// Errors that say this user may not create a file in the folder.
bool is_read_only_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A lock file whose holder has just removed it cannot be opened on Windows
// until every handle of it is closed (the waiters close theirs at once);
// the open is tried again for that long, and a refusal that lasts is real.
// POSIX removes the name at once.
#ifdef _WIN32
constexpr int kPendingDeleteRetries = 2000;
#else
constexpr int kPendingDeleteRetries = 0;
#endif

// Opens the lock file, waiting out the moment in which a holder's removal
// keeps it from being opened (Windows).
template <typename Open>
platform::SysResult<platform::FileLock> open_lock_file(Open open) {
  for (int pending = 0;; ++pending) {
    auto file = open();
    if (file || file.error() != EACCES || pending >= kPendingDeleteRetries) return file;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes the lock file's name away, as its only holder. Windows keeps the
// name of a file that other handles hold open (waiters that opened it) until
// the last of them is closed, unless it deletes with POSIX semantics; renamed
// aside first, the name is free at once for the next holder, and the file
// goes with its last handle.
void remove_lock_name(const fs::path& lock_path) {
  auto& files = platform::file_system();
#ifdef _WIN32
  static std::atomic<std::uint64_t> counter{0};
  fs::path aside = lock_path;
  aside += platform::utf8_path("." + std::to_string(platform::process_id()) + "." + std::to_string(counter++) + ".gone");
  if (files.rename_noreplace(lock_path, aside)) {
    (void)files.remove_file(aside);
    return;
  }
#endif
  (void)files.remove_file(lock_path);
}

// Whether the lock file that the handle holds is still the one at the path
// (the entry `lock_name` of `folder`, where the lock lives in a held folder).
platform::SysResult<bool> still_at_path(const platform::FileLock& file, const fs::path& lock_path,
                                        const platform::HeldFolder* folder = nullptr, const fs::path& lock_name = {}) {
  auto& files = platform::file_system();
  auto held = files.handle_info(file.handle());
  TOLVANE_TRY(held);
  auto there = folder != nullptr ? folder->entry_info(lock_name) : files.link_info(lock_path);
  if (!there) {
    // Gone (or, on Windows, being removed): not the file this lock is on.
    if (there.error() == ENOENT || there.error() == EACCES) return false;
    return std::unexpected<int>(there.error());
  }
  return there->is_regular() && there->id == held->id;
}

// Who holds the lock, as a refusal names them: each process by its number
// and, where the system tells, its name.
std::string holders_text(const platform::FileLock& file) {
  const std::vector<long> pids = platform::file_lock_holders(file);
  if (pids.empty()) return "another process";
  const std::vector<platform::ProcessEntry> table = platform::list_processes();
  std::vector<std::string> named;
  for (long pid : pids) {
    std::string one = "process " + std::to_string(pid);
    if (pid == platform::process_id()) one += " (this server)";
    else if (auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
             it != table.end() && !it->name.empty())
      one += " (" + it->name + ")";
    named.push_back(std::move(one));
  }
  return text::joined(named, ", ");
}

std::unexpected<Error> lock_not_a_file(const fs::path& lock_path) {
  return fail_invalid("document lock must be a regular file, not a symlink or directory: " + display_path(lock_path));
}

}  // namespace

DocumentLock::~DocumentLock() { release(); }

DocumentLock::DocumentLock(DocumentLock&& other) noexcept
    : file_(std::move(other.file_)),
      lock_path_(std::move(other.lock_path_)),
      folder_(std::move(other.folder_)),
      lock_name_(std::move(other.lock_name_)),
      absent_error_(other.absent_error_),
      none_(other.none_),
      may_create_(other.may_create_),
      held_(std::exchange(other.held_, Held::nothing)) {}

DocumentLock& DocumentLock::operator=(DocumentLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    lock_path_ = std::move(other.lock_path_);
    folder_ = std::move(other.folder_);
    lock_name_ = std::move(other.lock_name_);
    absent_error_ = other.absent_error_;
    none_ = other.none_;
    may_create_ = other.may_create_;
    held_ = std::exchange(other.held_, Held::nothing);
  }
  return *this;
}

void DocumentLock::release() noexcept {
  const Held held = std::exchange(held_, Held::nothing);
  if (!file_.is_open()) return;
  // Only the lock's one holder may take the name away: another holder's lock
  // would then be on a file that no path names, and a writer arriving after
  // it could lock a new one beside it. A shared holder is the only one when
  // its lock becomes exclusive without waiting. A guest (a reader of a lock
  // file it did not create) never removes it.
  bool alone = held == Held::exclusive;
  if (held == Held::shared && may_create_) {
    // flock(2) turns a shared lock into an exclusive one in place;
    // LockFileEx wants the shared one given back first.
#ifdef _WIN32
    (void)file_.unlock();
#endif
    alone = file_.try_lock(true).has_value();
  }
  if (alone && may_create_) {
    auto there = still_at_path(file_, lock_path_, folder_.get(), lock_name_);
    if (there && *there) {
#ifndef _WIN32
      // Removed from the folder the lock was taken in, whatever its path
      // names now. (A held folder cannot be renamed on Windows, where the
      // name is set aside by the path.)
      if (folder_) (void)platform::file_system().remove_entry(*folder_, lock_name_);
      else
#endif
        remove_lock_name(lock_path_);
    }
  }
  file_.close();
}

Status DocumentLock::take(bool exclusive, bool wait) {
  auto& files = platform::file_system();
  for (;;) {
    if (!file_.is_open()) {
      auto reopened = open_lock_file([&] {
        if (folder_)
          return may_create_ ? platform::FileLock::open_in(*folder_, lock_name_)
                             : platform::FileLock::open_read_only_in(*folder_, lock_name_);
        return may_create_ ? platform::FileLock::open(lock_path_) : platform::FileLock::open_read_only(lock_path_);
      });
      if (!reopened) {
        // A reader's lock file that its holder removed: nobody holds the
        // document now, and it is read without a lock.
        if (!may_create_ && reopened.error() == ENOENT) {
          none_ = true;
          return ok();
        }
        return fail_io(reopened.error(), lock_path_);
      }
      file_ = std::move(*reopened);
      if (auto st = files.handle_info(file_.handle()); !st || !st->is_regular()) {
        file_.close();
        if (!st) return fail_io(st.error(), lock_path_);
        return fail_invalid("document lock is not a regular file: " + display_path(lock_path_));
      }
    }
    auto granted = !wait ? file_.try_lock(exclusive) : exclusive ? file_.lock_exclusive() : file_.lock_shared();
    if (!wait && !granted && granted.error() == EWOULDBLOCK) {
      file_.close();
      none_ = true;
      return ok();
    }
    // A holder that never let go (a hung process) is named, not waited for.
    if (!granted && granted.error() == ETIMEDOUT) {
      const std::string holders = holders_text(file_);
      file_.close();
      const auto waited = platform::lock_wait().count();
      const std::string how_long = waited % 1000 == 0 ? std::to_string(waited / 1000) + " s" : std::to_string(waited) + " ms";
      return fail_invalid("the document lock " + display_path(lock_path_) + " is held by " + holders +
                          ", which did not let go of it within " + how_long +
                          ", so the document was left as it is; retry once that process has finished with it");
    }
    if (!granted) {
      file_.close();
      return fail_io(granted.error(), lock_path_);
    }
    auto there = still_at_path(file_, lock_path_, folder_.get(), lock_name_);
    if (!there) {
      file_.close();
      return fail_io(there.error(), lock_path_);
    }
    if (*there) {
      held_ = exclusive ? Held::exclusive : Held::shared;
      return ok();
    }
    // Granted on a file that is no longer the document's lock file: its
    // holder removed it (or a new one stands there now). Taken again.
    file_.close();
  }
}

Status DocumentLock::lock_shared() {
  if (none_ || absent_error_ != 0) return ok();
  return take(false);
}

Status DocumentLock::lock_shared_unless_written() {
  if (none_ || absent_error_ != 0) return ok();
  return take(false, false);
}

Status DocumentLock::lock_exclusive() {
  if (none_) return ok();
  if (absent_error_ != 0) return fail_io(absent_error_, lock_path_);
  return take(true);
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
    if (!canonical) return fail_io(canonical.error(), parent);
    resolved = *canonical / document.filename();
  }
  return resolved.parent_path() / platform::utf8_path(document_lock_file_name(resolved.filename()));
}

bool remove_unheld_lock_file(const fs::path& lock_path) {
#ifndef _WIN32
  // Looked at, taken and removed in the one folder held for it, so a swap
  // of the folder meanwhile never removes another folder's lock file.
  const fs::path parent = lock_path.parent_path().empty() ? fs::path(".") : lock_path.parent_path();
  auto folder = folder_for_write(parent);
  if (!folder) return false;
  const fs::path name = lock_path.filename();
  auto entry = (*folder)->entry_info(name);
  if (!entry || !entry->is_regular()) return false;
  auto held = platform::FileLock::open_read_only_in(**folder, name);
  if (!held || !held->try_lock(true)) return false;
  auto still = still_at_path(*held, lock_path, folder->get(), name);
  if (!still || !*still) return false;
  return platform::file_system().remove_entry(**folder, name).has_value();
#else
  auto st = platform::file_system().link_info(lock_path);
  if (!st || !st->is_regular()) return false;
  auto file = platform::FileLock::open_read_only(lock_path);
  if (!file || !file->try_lock(true)) return false;
  auto there = still_at_path(*file, lock_path);
  if (!there || !*there) return false;
  remove_lock_name(lock_path);
  return true;
#endif
}

bool is_document_lock_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tolvane.lck";
  return name.size() > kSuffix.size() + 1 && name.front() == '~' && name.ends_with(kSuffix);
}

Status check_document_lock_file(const fs::path& lock_path) {
  auto st = platform::file_system().link_info(lock_path);
  if (!st) {
    if (st.error() == ENOENT) return ok();
    return fail_io(st.error(), lock_path);
  }
  if (st->is_directory() || st->is_symlink()) {
    return lock_not_a_file(lock_path);
  }
  return ok();
}

namespace {

// Checked again with the file open: a link or folder put in its place
// between the first check and the open must not be locked instead.
Status check_opened_lock_file(const platform::FileLock& file, const fs::path& lock_path) {
  TOLVANE_TRY(check_document_lock_file(lock_path));
  auto st = platform::file_system().handle_info(file.handle());
  if (!st) return fail_io(st.error(), lock_path);
  if (!st->is_regular()) return fail_invalid("document lock is not a regular file: " + display_path(lock_path));
  return ok();
}

}  // namespace

namespace {

// The lock file as it was opened in a held folder: refused where a link
// stands at its name or it is no regular file.
Result<platform::FileLock> opened_lock_file(platform::SysResult<platform::FileLock> file, const fs::path& lock_path) {
  if (!file && file.error() == ELOOP) return lock_not_a_file(lock_path);
  if (!file) return fail_io(file.error(), lock_path);
  auto st = platform::file_system().handle_info(file->handle());
  if (!st) return fail_io(st.error(), lock_path);
  if (!st->is_regular()) return fail_invalid("document lock is not a regular file: " + display_path(lock_path));
  return std::move(*file);
}

// The folder a document's lock file is in, as the write that takes it names
// it: the document's own folder, or, for a document that is a link, its
// final target's. Whether it is a link is asked of the document's folder as
// the call holds it.
Result<fs::path> lock_folder_of(const fs::path& document, const fs::path& lock_path) {
  fs::path parent = document.parent_path();
  if (parent.empty()) parent = ".";
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(parent));
  auto st = folder->entry_info(document.filename());
  if (st && st->is_symlink()) return lock_path.parent_path();
  return parent;
}

}  // namespace

Result<DocumentLock> open_document_lock(const fs::path& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto lock_path, document_lock_path(document));
  // Taken in the folder the write holds: a swap of the folder cannot leave a
  // lock file in another one, nor have the lock taken on another's file.
  TOLVANE_ASSIGN_OR_RETURN(auto lock_folder, lock_folder_of(document, lock_path));
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(lock_folder));
  const fs::path lock_name = lock_path.filename();
  if (auto st = folder->entry_info(lock_name); st && (st->is_directory() || st->is_symlink()))
    return lock_not_a_file(lock_path);
  auto file = open_lock_file([&] { return platform::FileLock::open_in(*folder, lock_name); });
  bool may_create = true;
  if (!file && is_read_only_refusal(file.error())) {
    const int refused = file.error();
    file = platform::FileLock::open_read_only_in(*folder, lock_name);
    if (!file && file.error() == ENOENT) return DocumentLock::absent(std::move(lock_path), refused);
    // A lock file in a folder where this user may create none is not this
    // user's to remove either.
    may_create = false;
  }
  TOLVANE_ASSIGN_OR_RETURN(auto opened, opened_lock_file(std::move(file), lock_path));
#ifdef _WIN32
  // Not kept: the folder's handle would keep a transaction from renaming it
  // while it holds its documents' locks.
  return DocumentLock(std::move(opened), std::move(lock_path), may_create);
#else
  return DocumentLock(std::move(opened), std::move(lock_path), std::move(folder), lock_name, may_create);
#endif
}

Result<std::optional<DocumentLock>> open_existing_document_lock(const fs::path& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto lock_path, document_lock_path(document));
#ifndef _WIN32
  // Inside a call, the lock file beside a document that is no link is opened
  // in the folder the call reads the document from, so the lock guards the
  // file read whatever the path names meanwhile.
  fs::path parent = document.parent_path();
  if (parent.empty()) parent = ".";
  if (auto folder = folder_for_read(parent)) {
    if (auto entry = folder->entry_info(document.filename()); !entry || !entry->is_symlink()) {
      const fs::path lock_name = lock_path.filename();
      if (auto st = folder->entry_info(lock_name); st && (st->is_directory() || st->is_symlink()))
        return lock_not_a_file(lock_path);
      auto file = open_lock_file([&] { return platform::FileLock::open_read_only_in(*folder, lock_name); });
      if (!file && file.error() == ENOENT) return std::optional<DocumentLock>();
      TOLVANE_ASSIGN_OR_RETURN(auto opened, opened_lock_file(std::move(file), lock_path));
      return std::optional<DocumentLock>(
          DocumentLock(std::move(opened), std::move(lock_path), std::move(folder), lock_name, false));
    }
  }
#endif
  TOLVANE_TRY(check_document_lock_file(lock_path));
  auto file = open_lock_file([&] { return platform::FileLock::open_read_only(lock_path); });
  if (!file && file.error() == ENOENT) return std::optional<DocumentLock>();
  if (!file) return fail_io(file.error(), lock_path);
  TOLVANE_TRY(check_opened_lock_file(*file, lock_path));
  return std::optional<DocumentLock>(DocumentLock(std::move(*file), std::move(lock_path), false));
}

namespace {

// A KiCad document read inside a call is read through the folder the call
// holds for it, where its writes land too; a document that is a link, and
// every other file, by its path.
platform::SysResult<platform::FileHandle> open_for_reading(const fs::path& path) {
  auto& files = platform::file_system();
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != ".." && is_kicad_design_file(path, std::nullopt)) {
    if (auto folder = folder_for_read(path.parent_path())) {
#ifndef _WIN32
      auto fd = files.open_entry(*folder, name, platform::OpenMode::read);
      if (fd || fd.error() != ELOOP) return fd;
#endif
      // Windows: the held folder cannot be renamed while held, so its path
      // names it.
    }
  }
  return files.open(path, platform::OpenMode::read);
}

// Hands `read` the file `fd` opened for reading (the file at `path`) and the
// size it has, and closes it after; fails as opening or asking its size fails.
template <typename Read>
auto with_opened(const fs::path& path, platform::SysResult<platform::FileHandle> fd, Read&& read)
    -> decltype(read(platform::FileHandle{}, std::declval<const platform::FileInfo&>())) {
  auto& files = platform::file_system();
  if (!fd) {
    // A socket cannot be opened at all (ENXIO): said as what it is.
    if (auto st = files.path_info(path); st && !st->is_regular() && !st->is_directory())
      return fail_io(detail::not_regular_error(st->kind), path);
    return fail_io(fd.error(), path);
  }
  struct Closer {
    platform::FileHandle file;
    ~Closer() { (void)platform::file_system().close(file); }
  } closer{*fd};
  auto st = files.handle_info(*fd);
  if (!st) return fail_io(st.error(), path);
  // A folder reads as the system says (EISDIR); anything else that is no
  // regular file is refused before the first read, which could wait for
  // ever on a FIFO or a device.
  if (st->is_directory()) return fail_io(EISDIR, path);
  if (!st->is_regular()) return fail_io(detail::not_regular_error(st->kind), path);
  return read(*fd, *st);
}

template <typename Read>
auto with_file_open(const fs::path& path, Read&& read) {
  return with_opened(path, open_for_reading(path), std::forward<Read>(read));
}

Result<std::string> read_whole(platform::FileHandle fd, const platform::FileInfo& st, const fs::path& path) {
  auto text = platform::read_to_end(fd, static_cast<std::size_t>(st.size));
  if (!text) return fail_io(text.error(), path);
  return std::move(*text);
}

Result<std::string> read_all(const fs::path& path) {
  CallDocuments* call = CallDocuments::current();
  if (call != nullptr && !CallDocuments::keeps(path)) call = nullptr;
  if (call != nullptr) {
    if (auto bytes = call->find(path)) return std::move(*bytes);
  }
  return with_file_open(path, [&](platform::FileHandle fd, const platform::FileInfo& st) -> Result<std::string> {
    auto text = read_whole(fd, st, path);
    if (text && call != nullptr) call->keep(st, *text);
    return text;
  });
}

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) { return read_all(path); }

Result<std::string> read_entry_bytes(const platform::HeldFolder& folder, const fs::path& path) {
  return with_opened(path, platform::file_system().open_entry(folder, path.filename(), platform::OpenMode::read),
                     [&](platform::FileHandle fd, const platform::FileInfo& st) { return read_whole(fd, st, path); });
}

Status check_file_readable(const fs::path& path) {
  return with_file_open(path, [](platform::FileHandle, const platform::FileInfo&) -> Status { return ok(); });
}

Result<bool> file_holds(const fs::path& path, std::string_view bytes) {
  // The bytes read decide, not the size the file had when opened: a file
  // that changes while it is read is compared as a whole read would be.
  return with_file_open(path, [&](platform::FileHandle fd, const platform::FileInfo& st) -> Result<bool> {
    // Room for the whole of a small file and a piece of a big one, left
    // unfilled: each read writes what it compares.
    const std::size_t size = std::min<std::size_t>(std::size_t{1} << 20, bytes.size() + 4096);
    const auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::size_t at = 0;
    for (;;) {
      auto n = platform::file_system().read(fd, buf.get(), size);
      if (!n) return fail_io(n.error(), path);
      if (*n == 0) {
        if (at != bytes.size()) return false;
        // The file holds these bytes: the call's later readers take them
        // from here (a write's check reads back what it wrote once).
        if (CallDocuments* call = CallDocuments::current(); call != nullptr && CallDocuments::keeps(path))
          call->keep(st, std::string(bytes));
        return true;
      }
      if (*n > bytes.size() - at || std::string_view(buf.get(), *n) != bytes.substr(at, *n)) return false;
      at += *n;
    }
  });
}

Result<std::string> read_file_string(const fs::path& path) {
  auto text = read_all(path);
  if (text && !text::is_valid_utf8(*text)) return fail_io(detail::invalid_utf8_error(), path);
  return text;
}

Result<std::string> read_document(const fs::path& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto lock, open_existing_document_lock(document));
  if (lock) TOLVANE_TRY((lock)->lock_shared_unless_written());
  auto text = read_file_string(document);
  // A read goes by the path: one that fails because the call's folder was
  // swapped for another meanwhile says so, rather than that a file of the
  // folder the user named is missing.
  if (!text) TOLVANE_TRY(folder_for_check(document.parent_path()));
  return text;
}

}  // namespace tolvane::sexp
