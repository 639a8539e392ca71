// Whole-file writes that never leave a half-written document: the new bytes go
// to a fresh file in the target's folder, are flushed to disk, and only then
// take the target's name in one rename (followed by a flush of the folder).
// KiCad's editor lock is checked before the new file is written and again just
// before the rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::sexp {

// Replaces the target's content, or creates the target when absent, through
// the scratch file "<name>.<pid>.<counter>.kicad_tmp" (up to 16 names tried),
// which takes the target's permission bits. A target that is a symbolic link
// is written through: its final target gets the text and the link stays (a
// link whose target is missing is refused). Takes no document lock. A failure
// before the rename leaves the target untouched and no scratch file behind; a
// failure after it (the folder flush) is `MutationOutcomeUncertain`.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content);

// Whether `replace_file_atomically` would be refused before it writes: a link
// whose target cannot be reached, a folder or special file, a file this user
// may not write or one of another user or group. Success for a path where
// nothing is. Operations that write several files ask first, for each file,
// so that a refusal comes before anything is written.
Status check_file_replaceable(const std::filesystem::path& target);

// Gives the file `made` (a new file about to take the place of `like`) the
// owner, group and permission bits of `like`, as every replacement here keeps
// them; where this user cannot give them away, the refusal of the direct
// edits ("belongs to another user or group ... not replaced"), naming `like`.
Status give_owner_and_mode_of(const std::filesystem::path& made, const std::filesystem::path& like);
// The same for a file already open (`made`, shown as `made_path`) and what
// the file it replaces was found to be (`like`, at `like_path`).
Status give_owner_and_mode(platform::FileHandle made, const std::filesystem::path& made_path,
                           const platform::FileInfo& like, const std::filesystem::path& like_path);

// Creates the target whole through ".tolvane-" + 6 random characters; never
// replaces an existing target (`Io` already-exists). Takes no document lock.
Status create_file_with_tempfile(const std::filesystem::path& target, std::string_view content);

// Which writes lock a lock file beside the document: every write of a KiCad
// design file (by its name) and every compare-and-swap write; a plain write
// of anything else (an export, a report, a log) is an atomic replacement
// without one, so nothing is left beside it.
enum class LockFile { for_kicad_files, always };

// The exclusive lock that every single-document write holds, taken only once
// no pending journal covers the document (each such journal is rolled forward
// first; one that cannot be is the error, and nothing is written). With it
// held, the lock and scratch files that writers now gone left in the
// document's folder (for any document of it) are removed.
Result<DocumentLock> lock_document_for_write(const std::filesystem::path& document,
                                             LockFile lock_file = LockFile::for_kicad_files);

// `create_file_with_tempfile` under the document's exclusive lock: it only
// creates documents that do not exist yet and never replaces one.
Status write_document_via_tempfile(const std::filesystem::path& document, std::string_view text);

// Compare-and-swap write under the exclusive lock: a `WrongDocumentKind`
// refusal unless the document is of `kind` (its name, the text it holds and
// the new text: `check_document_kind`), then `Conflict` (nothing
// written) unless the document holds exactly `expected`; then replaces it and
// reads it back. A read-back that fails or differs is
// `MutationOutcomeUncertain`: the file was replaced, so "conflict" would be
// untrue.
Status write_document_if_unchanged(const std::filesystem::path& document, DocumentKind kind,
                                   std::string_view expected, std::string_view text);

// What the calling thread's writes did so far (the counts only grow): files
// replaced, created or removed, and compare-and-swap writes refused because
// the file had changed since it was read. A tool call that met only such
// refusals and wrote nothing may run its read-modify-write again.
// Files that recovery rewrote to finish another change's journal count
// apart: they are that change's writes, not the call's own, so a call that
// met a journal and then lost its compare-and-swap to what recovery wrote
// has still written nothing of its own.
struct ThreadWriteCounts {
  std::uint64_t written = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t recovered = 0;
};
ThreadWriteCounts thread_write_counts() noexcept;
// While one is alive, the calling thread's writes count as `recovered`.
class RecoveryWrites {
 public:
  RecoveryWrites() noexcept;
  ~RecoveryWrites();
  RecoveryWrites(const RecoveryWrites&) = delete;
  RecoveryWrites& operator=(const RecoveryWrites&) = delete;
};
// Counts one refused compare-and-swap (for writers outside this layer) of a
// schematic or a board: the documents that several tool calls edit at once,
// so a call that lost is worth running again. A library, a table or a
// settings file that changed under a call is reported as a conflict at once.
void note_compare_and_swap_conflict(DocumentKind kind) noexcept;
// Counts one file written (for writers outside this layer).
void note_file_written() noexcept;

// The counter value the next scratch name will use (for tests of the names).
std::uint64_t next_scratch_counter_for_testing() noexcept;

}  // namespace tolvane::sexp
