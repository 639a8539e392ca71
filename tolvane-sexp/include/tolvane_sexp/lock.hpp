// Per-document locks shared by every process of the system (tolvane and
// plotwick): one empty lock file per document in the "locks" folder of the
// lock-state folder, locked shared for reading and exclusive for writing.
// The locks are not re-entrant: code that holds a document's lock uses only
// the unlocked primitives (`read_file_string`, `replace_file_atomically`,
// `create_file_with_tempfile`) for that document.
#pragma once

#include <filesystem>
#include <string>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/file_lock.hpp"

namespace tolvane::sexp {

// An open document lock file. Closing it (destruction) releases its lock.
class DocumentLock {
 public:
  DocumentLock() = default;
  DocumentLock(platform::FileLock file, std::filesystem::path lock_path)
      : file_(std::move(file)), lock_path_(std::move(lock_path)) {}

  // Block until granted; a refused request is `Io`.
  Status lock_shared();
  Status lock_exclusive();

  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }
  platform::FileLock& file() noexcept { return file_; }

 private:
  platform::FileLock file_;
  std::filesystem::path lock_path_;
};

// The lock-state folder: TOLVANE_STATE_DIR when set and not empty (it must be
// absolute), else the XDG state folder; `InvalidValue` for a relative value.
Result<std::filesystem::path> document_lock_state_dir();

// The lock key of a document: SHA-256 of "tolvane-document-lock-v1\0", the
// canonical parent folder and the file name as given, each as a UTF-16LE
// component prefixed by its byte count (64-bit little-endian); 64 lowercase
// hex digits. Fails with `Io` when the parent folder cannot be canonicalised.
Result<std::string> document_lock_key(const std::filesystem::path& document);

// The same document key hashed from already known parts (no file-system access).
std::string document_lock_key_of(const std::filesystem::path& canonical_parent, const std::filesystem::path& file_name);

// Opens (creating when needed) the document's lock file; no lock is taken.
Result<DocumentLock> open_document_lock(const std::filesystem::path& document);

// Succeeds when nothing, or a regular file, is at the lock path.
Status check_document_lock_file(const std::filesystem::path& lock_path);

// The whole file as UTF-8 text, without any lock; `Io` when missing,
// unreadable or not valid UTF-8 (kind "InvalidData").
Result<std::string> read_file_string(const std::filesystem::path& path);
// The whole file as bytes, without any lock or UTF-8 check.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole document read under its shared lock.
Result<std::string> read_document(const std::filesystem::path& document);

}  // namespace tolvane::sexp
