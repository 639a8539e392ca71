// Per-document locks shared by every process of the system (tolvane and
// plotwick, whatever their state folders): one empty lock file beside each
// document, "~" + its file name + ".tolvane.lck", locked shared for reading and
// exclusive for writing. The lock is never taken on the document itself, which
// an atomic replace swaps out (and which, on Windows, KiCad could then not
// read); the lock file is never written or replaced.
//
// The lock file lives only while the lock is held, as KiCad's own lock file
// does: its holder removes it before it lets go. So that two writers can
// never hold one document at once, a lock counts only once it is granted on
// the file that the path names at that moment (a waiter may be granted the
// lock of a file its holder has just removed, or one that a third party
// created anew since): otherwise it is let go and taken again on the file now
// there. The name is removed only by a holder that knows itself the lock's
// only holder: an exclusive one, or a shared one whose lock becomes exclusive
// without waiting.
//
// The locks are not re-entrant: code that holds a document's lock uses only
// the unlocked primitives (`read_file_string`, `replace_file_atomically`,
// `create_file_with_tempfile`) for that document.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::sexp {

// An open document lock file. Destruction releases its lock, removing the
// lock file first where this handle is its only holder.
class DocumentLock {
 public:
  DocumentLock() = default;
  // `may_create`: the file was opened with "create when missing", and is
  // opened so again when the lock has to be taken once more; otherwise a
  // lock file that has gone away leaves nothing to lock (a reader then reads
  // without one, as where no writer ever locked the document).
  DocumentLock(platform::FileLock file, std::filesystem::path lock_path, bool may_create = true)
      : file_(std::move(file)), lock_path_(std::move(lock_path)), may_create_(may_create) {}
  // A lock file that is the entry `lock_name` of a held folder: it is
  // opened again, looked at and removed there, never by its path.
  DocumentLock(platform::FileLock file, std::filesystem::path lock_path, std::shared_ptr<const platform::HeldFolder> folder,
               std::filesystem::path lock_name, bool may_create = true)
      : file_(std::move(file)),
        lock_path_(std::move(lock_path)),
        folder_(std::move(folder)),
        lock_name_(std::move(lock_name)),
        may_create_(may_create) {}
  ~DocumentLock();
  DocumentLock(DocumentLock&& other) noexcept;
  DocumentLock& operator=(DocumentLock&& other) noexcept;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  // A lock file that could not be created; `error` is why.
  static DocumentLock absent(std::filesystem::path lock_path, int error) {
    DocumentLock lock;
    lock.lock_path_ = std::move(lock_path);
    lock.absent_error_ = error;
    return lock;
  }

  // No lock file at all, for a write that needs none (an export, a report):
  // both requests are granted at once.
  static DocumentLock none(std::filesystem::path lock_path) {
    DocumentLock lock;
    lock.lock_path_ = std::move(lock_path);
    lock.none_ = true;
    return lock;
  }

  // Wait until granted on the file the lock path names, for at most
  // platform::lock_wait(); a refused request is `Io`, and one still not granted then
  // is `InvalidValue` naming the lock file and the processes that hold it.
  Status lock_shared();
  Status lock_exclusive();
  // A reader's shared lock: taken where no writer holds the lock, else the
  // file is read without one, at once. Every write replaces the file by a
  // rename, so what is read is whole either way, and a read never waits on
  // a writer (a walk of a design reads sheets another process is writing).
  Status lock_shared_unless_written();
  // Lets go now (as destruction would): removes the lock file where this is
  // its only holder, then closes it.
  void release() noexcept;

  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  platform::FileLock& file() noexcept { return file_; }

 private:
  enum class Held { nothing, shared, exclusive };
  // With `wait` none, a lock held by another is not waited for: nothing is
  // held, and the lock reads as none.
  Status take(bool exclusive, bool wait = true);

  platform::FileLock file_;
  std::filesystem::path lock_path_;
  std::shared_ptr<const platform::HeldFolder> folder_;
  std::filesystem::path lock_name_;
  int absent_error_ = 0;
  bool none_ = false;
  bool may_create_ = true;
  Held held_ = Held::nothing;
};

// The lock file of a document: beside the document's final target when it
// exists (a linked document is locked where its text lives), else beside the
// canonical parent folder's entry of that name. `Io` when the parent folder
// cannot be canonicalised; `InvalidValue` for a path without a file name.
Result<std::filesystem::path> document_lock_path(const std::filesystem::path& document);

// The lock file's name for a document's file name.
std::string document_lock_file_name(const std::filesystem::path& file_name);

// Opens (creating when needed) the document's lock file; no lock is taken.
// In a folder where this user cannot create it (read-only folder or medium),
// an existing lock file is opened for reading, and without one the lock is
// "absent": a shared lock on it is granted at once (nobody can write there
// through this system either) and an exclusive one fails with the error.
Result<DocumentLock> open_document_lock(const std::filesystem::path& document);

// For readers: the document's lock file when one exists (opened for
// reading, never created), else none. A document that no writer holds is
// read without a lock, so reading leaves nothing beside it; the reader still
// sees a whole file, since every write replaces the file by a rename. Such a
// lock never removes the file: it is only ever a guest of it.
Result<std::optional<DocumentLock>> open_existing_document_lock(const std::filesystem::path& document);

// Removes a lock file that nobody holds (one left by a process that was
// killed while it held it), as a holder would: taken exclusively without
// waiting, checked to be the file at the path, then removed. False when it
// is held, gone or cannot be taken.
bool remove_unheld_lock_file(const std::filesystem::path& lock_path);

// Whether a file name is a document lock file's ("~" ... ".tolvane.lck").
bool is_document_lock_file_name(std::string_view name);

// Succeeds when nothing, or a regular file, is at the lock path.
Status check_document_lock_file(const std::filesystem::path& lock_path);

// The whole file as UTF-8 text, without any lock; `Io` when missing,
// unreadable or not valid UTF-8 (kind "InvalidData"), and (kind
// "InvalidInput") when it is no regular file: a FIFO, a socket or a device
// is refused once opened, without waiting and without a read. Every such
// error names the path.
Result<std::string> read_file_string(const std::filesystem::path& path);
// Whether the file could be read as these readers read one: opened (links
// followed) and asked its kind, without a byte read, so a FIFO, a socket or a
// device is refused at once as `read_file_string` refuses it. `Io` as that
// read fails, a missing file included.
Status check_file_readable(const std::filesystem::path& path);
// The whole file as bytes, without any lock or UTF-8 check.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The same of the file `path` names, read as the entry of its file name in
// `folder` (the folder a call holds for it), never through a link.
Result<std::string> read_entry_bytes(const platform::HeldFolder& folder, const std::filesystem::path& path);
// Whether the file's bytes are exactly `bytes`, compared a piece at a time
// without a copy of the file (which a compare-and-swap of a design of many
// megabytes would otherwise make twice); `Io` as read_file_bytes fails.
Result<bool> file_holds(const std::filesystem::path& path, std::string_view bytes);

// The whole document read under its shared lock.
Result<std::string> read_document(const std::filesystem::path& document);

}  // namespace tolvane::sexp
