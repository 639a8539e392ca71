#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/write_hooks.hpp"

#include <atomic>
#include <optional>
#include <cerrno>
#include <utility>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/random.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

using detail::fail_io;

// One count for the whole process, taken once per name tried, so concurrent
// writes in one process never try the same name; the pid keeps processes apart.
std::atomic<std::uint64_t> g_scratch_counter{0};

thread_local ThreadWriteCounts t_counts;
thread_local int t_recovering = 0;

constexpr int kScratchAttempts = 16;
constexpr int kTempAttempts = 64;

fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

IoError write_zero_error() { return IoError{"WriteZero", std::nullopt, "failed to write whole buffer"}; }

// Writes every byte, repeating short writes.
std::expected<void, IoError> write_all(platform::FileHandle file, std::string_view content) {
  auto& files = platform::file_system();
  while (!content.empty()) {
    auto n = files.write(file, content.data(), content.size());
    if (!n) return std::unexpected(io_error_from_errno(n.error()));
    if (*n == 0) return std::unexpected(write_zero_error());
    content.remove_prefix(*n);
  }
  return {};
}

// Deletes the scratch file on every way out unless released.
struct ScratchFile {
  const platform::HeldFolder* folder = nullptr;
  fs::path name;
  fs::path path;  // for messages
  platform::FileHandle file = platform::kNoFile;
  bool armed = true;
  ~ScratchFile() {
    if (file != platform::kNoFile) (void)platform::file_system().close(file);
    if (armed && folder != nullptr && !name.empty()) (void)platform::file_system().remove_entry(*folder, name);
  }
  bool is_open() const { return file != platform::kNoFile; }
  // Held from creation until the file has taken its target's name: recovery
  // removes only the scratch files whose lock it can take, so it never
  // deletes one that a live writer is still filling. False when recovery
  // holds it already (it is about to remove this name).
  bool hold() {
    if (platform::file_system().try_lock(file, true)) return true;
    (void)platform::file_system().close(std::exchange(file, platform::kNoFile));
    return false;
  }
  Status close() {
    platform::FileHandle f = std::exchange(file, platform::kNoFile);
    if (auto closed = platform::file_system().close(f); !closed) return fail_io(closed.error(), path);
    return ok();
  }
};

// Once the rename has happened the new text is in place; a failure to make the
// folder durable cannot be called "the write failed".
Status sync_folder_after_rename(const fs::path& target, const platform::HeldFolder& folder) {
  auto synced = platform::file_system().sync_folder(folder);
  if (synced) return ok();
  return std::unexpected(mutation_outcome_uncertain(
      MutationOutcomeUncertain{target, std::nullopt, "the file was renamed into place but its folder could not be flushed"},
      detail::io_error(synced.error(), folder.path())));
}

std::string random_name_chars(int count) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[16];
  platform::random_bytes(bytes, static_cast<std::size_t>(count));
  std::string out;
  for (int i = 0; i < count; ++i) out += kAlphabet[bytes[i] % 62];
  return out;
}

}  // namespace

std::uint64_t next_scratch_counter_for_testing() noexcept { return g_scratch_counter.load(); }

ThreadWriteCounts thread_write_counts() noexcept { return t_counts; }
void note_compare_and_swap_conflict(DocumentKind kind) noexcept {
  if (kind == DocumentKind::schematic || kind == DocumentKind::board) ++t_counts.conflicts;
}
void note_file_written() noexcept { ++(t_recovering > 0 ? t_counts.recovered : t_counts.written); }

RecoveryWrites::RecoveryWrites() noexcept { ++t_recovering; }
RecoveryWrites::~RecoveryWrites() { --t_recovering; }

namespace {

// The file a write lands in: the target itself, or the final target of a
// link (renaming onto the link would replace it with a copy and leave the
// file it named unchanged).
Result<fs::path> write_destination(const fs::path& target) {
  auto& files = platform::file_system();
  // Looked at in the folder the call holds, once its path is checked to
  // reach it still: a link in another folder swapped in is never followed.
  std::optional<platform::SysResult<platform::FileInfo>> held_entry;
  if (!target.filename().empty()) {
    auto folder = folder_for_write(folder_of(target));
    if (!folder && !detail::is_not_found(folder.error())) return std::unexpected(std::move(folder).error());
    if (folder) held_entry = (*folder)->entry_info(target.filename());
  }
  auto st = held_entry ? std::move(*held_entry) : files.link_info(target);
  if (!st || !st->is_symlink()) return target;
  auto real = files.canonical(target);
  if (!real) {
    return detail::fail_invalid("'" + display_path(target) +
                                "' is a symbolic link whose target cannot be reached; it is not replaced");
  }
  return *real;
}

// A file is replaced only where KiCad would save it: a regular file (a FIFO
// or a device named like a document is never written into, nor swapped for
// a file) that this user may write. The renamed scratch file must then look
// like the file it replaces, so its owner and group are given to it; where
// this user cannot give them away (another user's file in a folder this user
// may write), the file is refused rather than taken over. Nothing is written
// when these checks fail.
// `shown` is the path as the caller gave it (a link, maybe), which the
// refusal names.
Status check_replaceable(const fs::path& shown, const fs::path& target, const platform::FileInfo& st) {
  if (st.is_directory()) return fail_io(EISDIR, shown);
  if (!st.is_regular()) return fail_io(detail::not_regular_error(st.kind), shown);
  auto writable = platform::file_system().may_write(target);
  if (!writable) return fail_io(writable.error(), shown);
  if (!*writable) return fail_io(detail::read_only_error(), shown);
  return ok();
}

}  // namespace

Status check_file_replaceable(const fs::path& link_or_target) {
  TOLVANE_ASSIGN_OR_RETURN(auto destination, write_destination(link_or_target));
  auto st = platform::file_system().path_info(destination);
  if (!st) {
    if (st.error() == ENOENT) return ok();
    return fail_io(st.error(), destination);
  }
  TOLVANE_TRY(check_replaceable(link_or_target, destination, *st));
  if (!platform::may_give_owner(*st)) return fail_io(detail::foreign_owner_error(), destination);
  return ok();
}

Status give_owner_and_mode_of(const fs::path& made, const fs::path& like) {
  auto& files = platform::file_system();
  auto existing = files.path_info(like);
  if (!existing) return fail_io(existing.error(), like);
  auto fd = files.open(made, platform::OpenMode::read_write);
  if (!fd) return fail_io(fd.error(), made);
  struct Closer {
    platform::FileHandle file;
    ~Closer() { (void)platform::file_system().close(file); }
  } closer{*fd};
  return give_owner_and_mode(*fd, made, *existing, like);
}

Status give_owner_and_mode(platform::FileHandle made, const fs::path& made_path, const platform::FileInfo& like,
                           const fs::path& like_path) {
  auto& files = platform::file_system();
  // The owner first: giving a file away clears its set-user-ID bits.
  if (auto owned = files.set_owner(made, like); !owned) {
    if (owned.error() == EPERM || owned.error() == EACCES) return fail_io(detail::foreign_owner_error(), like_path);
    return fail_io(owned.error(), like_path);
  }
  if (auto chmod = files.set_permissions(made, like.permissions); !chmod) return fail_io(chmod.error(), made_path);
  return ok();
}

Status replace_file_atomically(const fs::path& link_or_target, std::string_view content) {
  TOLVANE_ASSIGN_OR_RETURN(auto destination, write_destination(link_or_target));
  const fs::path& target = destination;
  TOLVANE_TRY(check_kicad_editor_lock(target));
  auto& files = platform::file_system();
  // Every step below names its entry in this one folder, whatever the path
  // names meanwhile.
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(folder_of(target)));
  const fs::path entry = target.filename().empty() ? fs::path("unnamed") : target.filename();
  const std::string name = platform::path_bytes(entry);
  std::optional<platform::FileInfo> existing;
  if (auto st = folder->entry_info(entry)) {
    // A link put in the file's place since it was looked at is not written
    // through: its target is nowhere this write checked.
    if (st->is_symlink()) return fail_io(ELOOP, target);
    TOLVANE_TRY(check_replaceable(link_or_target, target, *st));
    existing = std::move(*st);
  } else if (st.error() != ENOENT) {
    return fail_io(st.error(), target);
  }

  ScratchFile scratch;
  scratch.folder = folder.get();
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kScratchAttempts && !scratch.is_open(); ++attempt) {
    std::uint64_t counter = g_scratch_counter.fetch_add(1);
    fs::path candidate = platform::utf8_path(name + "." + std::to_string(platform::process_id()) + "." +
                                             std::to_string(counter) + ".kicad_tmp");
    auto fd = files.open_entry(*folder, candidate, platform::OpenMode::create_new);
    if (fd) {
      scratch.path = folder_of(target) / candidate;
      scratch.name = std::move(candidate);
      scratch.file = *fd;
      if (!scratch.hold()) scratch.name.clear();
    } else if (fd.error() != EEXIST) {
      scratch.armed = false;
      return fail_io(fd.error(), target);
    } else {
      last_error = fd.error();
    }
  }
  if (!scratch.is_open()) {
    scratch.armed = false;
    return fail_io(last_error, target);
  }

  if (existing) {
    // The owner first: giving a file away clears its set-user-ID bits.
    if (auto owned = files.set_owner(scratch.file, *existing); !owned) {
      if (owned.error() == EPERM || owned.error() == EACCES) return fail_io(detail::foreign_owner_error(), target);
      return fail_io(owned.error(), target);
    }
    if (auto chmod = files.set_permissions(scratch.file, existing->permissions); !chmod)
      return fail_io(chmod.error(), target);
  }
  if (auto written = write_all(scratch.file, content); !written) return fail_io(written.error(), target);
  if (auto synced = files.sync(scratch.file); !synced) return fail_io(synced.error(), target);
  TOLVANE_TRY(check_kicad_editor_lock(target));
  // Checked once more just before the rename: a swap since the folder was
  // taken up refuses here, with the new text only in the scratch file.
  TOLVANE_TRY(folder_for_write(folder_of(target)));
  if (auto renamed = files.replace_entry(*folder, scratch.name, entry); !renamed)
    return fail_io(renamed.error(), target);
  note_file_written();
  scratch.armed = false;
  // The data is flushed and in place; closing only drops the handle and its lock.
  (void)scratch.close();
  return sync_folder_after_rename(target, *folder);
}

Status create_file_with_tempfile(const fs::path& target, std::string_view content) {
  TOLVANE_TRY(check_kicad_editor_lock(target));
  auto& files = platform::file_system();
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(folder_of(target)));
  if (target.filename().empty()) return fail_io(EISDIR, target);

  ScratchFile temp;
  temp.folder = folder.get();
  for (int attempt = 0; attempt < kTempAttempts && !temp.is_open(); ++attempt) {
    fs::path candidate = platform::utf8_path(".tolvane-" + random_name_chars(6));
    // The new document gets the permissions any other new file of the user would get.
    auto fd = files.open_entry(*folder, candidate, platform::OpenMode::create_new);
    if (fd) {
      temp.path = folder_of(target) / candidate;
      temp.name = std::move(candidate);
      temp.file = *fd;
      if (!temp.hold()) temp.name.clear();
    } else if (fd.error() != EEXIST || attempt + 1 == kTempAttempts) {
      temp.armed = false;
      return fail_io(fd.error(), target);
    }
  }
  if (!temp.is_open()) {
    temp.armed = false;
    return fail_io(EEXIST, target);
  }

  if (auto written = write_all(temp.file, content); !written) return fail_io(written.error(), temp.path);
  if (auto synced = files.sync(temp.file); !synced) return fail_io(synced.error(), target);
  TOLVANE_TRY(check_kicad_editor_lock(target));
  TOLVANE_TRY(folder_for_write(folder_of(target)));
  if (auto moved = files.move_entry(*folder, temp.name, *folder, target.filename()); !moved)
    return fail_io(moved.error(), target);
  note_file_written();
  temp.armed = false;
  (void)temp.close();
  return sync_folder_after_rename(target, *folder);
}

Result<DocumentLock> lock_document_for_write(const fs::path& document, LockFile lock_file) {
  // An export, a report or a log is replaced whole by a rename like any
  // document, but gets no lock file beside it; no journal covers one.
  if (lock_file == LockFile::for_kicad_files && !is_kicad_design_file(document, std::nullopt)) {
    TOLVANE_ASSIGN_OR_RETURN(auto lock_path, document_lock_path(document));
    return DocumentLock::none(std::move(lock_path));
  }
  // A commit writes its journal only once it holds the locks of all its
  // targets, so a journal that covers the document while its lock is held
  // here was left by a commit that died: let go and recover it, then lock
  // again. Journals are looked for once per round, under the lock: the walk
  // lists the document's folder and every folder above it, the most a write
  // without a journal pays for journals.
  constexpr int kRecoveries = 4;
  for (int round = 0;; ++round) {
    {
      auto lock = open_document_lock(document);
      if (!lock) return lock;
      TOLVANE_TRY(lock->lock_exclusive());
      TOLVANE_ASSIGN_OR_RETURN(auto covered, has_journal_covering(document));
      if (!covered) {
        if (auto destination = write_destination(document)) {
          // A writer killed in this folder left its lock and scratch files
          // here, whichever document it wrote: the first write after it
          // sweeps what nobody holds, wherever the server was started.
          (void)remove_stale_scratch_files(folder_of(*destination));
        }
        return lock;
      }
    }
    if (round == kRecoveries) {
      return detail::fail_invalid("a pending transaction journal that covers " + display_path(document) +
                                  " reappeared after its recovery; run `tolvane transaction status` on its folder");
    }
    TOLVANE_TRY(recover_journals_covering(document));
  }
}

namespace {

Result<DocumentLock> exclusive_lock(const fs::path& document) {
  return lock_document_for_write(document, LockFile::for_kicad_files);
}

}  // namespace

Status write_document_via_tempfile(const fs::path& document, std::string_view text) {
  TOLVANE_ASSIGN_OR_RETURN(auto lock, exclusive_lock(document));
  return create_file_with_tempfile(document, text);
}

namespace {
ConditionalWriteHook g_conditional_write_hook = nullptr;
}

void set_conditional_write_hook_for_testing(ConditionalWriteHook hook) noexcept { g_conditional_write_hook = hook; }

Status write_document_if_unchanged(const fs::path& document, DocumentKind kind, std::string_view expected,
                                   std::string_view text) {
  // Refused before the lock, by the name alone, so a wrong-kind target is
  // never even given a lock file; the texts are checked under the lock.
  TOLVANE_TRY(check_document_kind(document, kind, std::nullopt));
  if (g_conditional_write_hook != nullptr) g_conditional_write_hook(document);
  TOLVANE_ASSIGN_OR_RETURN(auto lock, lock_document_for_write(document, LockFile::always));
  // The file compared with `expected` where it stands; only a file that
  // differs is read whole, for the error that fits it.
  TOLVANE_ASSIGN_OR_RETURN(auto unchanged, file_holds(document, expected));
  if (unchanged) {
    // The checks a read of the file would make, made on the same bytes.
    if (!text::is_valid_utf8(expected)) return detail::fail_io(detail::invalid_utf8_error(), document);
    TOLVANE_TRY(check_document_kind(document, kind, expected, text));
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto current, read_file_string(document));
    TOLVANE_TRY(check_document_kind(document, kind, current, text));
    if (current != expected) {
      note_compare_and_swap_conflict(kind);
      return fail_sexp(SexpError::Conflict{document});
    }
  }
  TOLVANE_TRY(replace_file_atomically(document, text));
  auto back = file_holds(document, text);
  if (!back) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{document, std::nullopt, "the file was replaced but could not be read back"},
        std::move(back).error()));
  }
  if (!*back) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{document, std::nullopt, "the file was replaced but reads back different text"}));
  }
  return ok();
}

}  // namespace tolvane::sexp
