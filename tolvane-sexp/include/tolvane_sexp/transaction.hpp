// Multi-file transactions: a write-ahead journal in the root folder holds every
// target's before image and replacement before the first target is touched;
// a surviving journal is only ever rolled forward (by the next commit in the
// folder or by `tolvane transaction recover`), never back.
//
// Lock order: every operation here takes the exclusive document locks of all
// its targets one at a time in ascending path order (component by component)
// and holds them to the end.
//
// Recovery applies only journals this system wrote for the folder: a journal
// that belongs to another user, or that names a file of a kind no tool here
// writes, is reported and left alone, never applied. A single-document write
// looks for journals in its own folder and the folders above it up to the
// project's folder (the nearest one that holds a .kicad_pro file; without
// one, its own folder only), never beyond: a shared folder above a project
// (the temporary folder) may hold anybody's files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::sexp {

// One target: absolute or relative to the root from a caller; relative to the
// canonical root once prepared. `expected` none means "must not exist yet".
using Transition = JournalEntry;

struct CommitResult {
  std::string id;
  std::size_t transitions = 0;
  // The root's new path, when the commit renamed it.
  std::optional<std::filesystem::path> renamed_root;
};

inline constexpr std::string_view kReasonChangedBeforeCommit = "content changed before the transaction committed";
inline constexpr std::string_view kReasonNotDurable = "replacement did not remain durable";
inline constexpr std::string_view kReasonDivergent = "content matches neither the before image nor replacement";
inline constexpr std::string_view kReasonOtherChangePending =
    "another change's journal is pending in this folder; nothing was changed";
inline constexpr std::string_view kReasonFolderTaken = "the folder's new name is taken";

// A folder of the root renamed by a transaction (KiCad's backups folder of a
// renamed project): both names relative to the root, in the root itself.
struct FolderMove {
  std::filesystem::path from;
  std::filesystem::path to;
};

struct CommitOptions {
  // Renamed after every file, in this order.
  std::vector<FolderMove> folder_moves;
  // The root folder's new name (a bare name, beside it), taken last: the
  // journal goes with the folder and is removed there, so a commit killed
  // at any point is finished, folder rename included, by recovery.
  std::optional<std::filesystem::path> root_renamed_to;
  // Refuse with `TransactionConflict` (reason kReasonOtherChangePending)
  // while the root holds another pending journal, instead of rolling it
  // forward first: a caller that read its before images before the commit
  // would then find them changed by that recovery, after it had run.
  bool refuse_pending_journals = false;
};

// Replaces or creates every target all-or-nothing. Pending journals of the
// root are rolled forward first. A failure after this commit's journal is on
// disk carries `MutationOutcomeUncertain` (with the journal's path) over the
// failing step's error: recovery will still carry the change out.
Result<CommitResult> commit_file_transaction(const std::filesystem::path& root, std::vector<Transition> transitions);
Result<CommitResult> commit_file_transaction(const std::filesystem::path& root, std::vector<Transition> transitions,
                                             CommitOptions options);

// The steps shared by commit, recovery, status and abandon.
Result<std::filesystem::path> canonical_journal_root(const std::filesystem::path& folder);
Result<std::vector<Transition>> prepare_transitions(const std::filesystem::path& root,
                                                    std::vector<Transition> transitions);
Result<std::filesystem::path> validate_transition_target(const std::filesystem::path& root,
                                                         const std::filesystem::path& target);
Result<std::optional<std::string>> read_transition_target(const std::filesystem::path& full_path);
Result<std::vector<DocumentLock>> lock_transaction_documents(const std::filesystem::path& root,
                                                             const std::vector<Transition>& transitions);
// The same for an inspection that must create nothing: only lock files that
// exist are locked (a document without one has no writer now).
Result<std::vector<DocumentLock>> lock_existing_transaction_documents(const std::filesystem::path& root,
                                                                      const std::vector<Transition>& transitions);
// Every target is named as a file of a kind this system writes and, with
// `texts`, its before image and replacement are of that kind too.
Status check_transition_kinds(const std::filesystem::path& root, const std::vector<Transition>& transitions,
                              bool texts = true);
Status check_transition_editor_locks(const std::filesystem::path& root, const std::vector<Transition>& transitions);
Status verify_targets_unchanged(const std::filesystem::path& root, const std::filesystem::path& journal,
                                const std::vector<Transition>& transitions);
Status write_journal(const std::filesystem::path& journal_file, const Journal& journal);
// Whether the target already holds what the transition leaves (for a removal:
// it is gone).
bool transition_applied(const Transition& transition, const std::optional<std::string>& current);
Status write_transition(const std::filesystem::path& root, const Transition& transition);
Status verify_replacements_durable(const std::filesystem::path& root, const std::filesystem::path& journal,
                                   const std::vector<Transition>& transitions);
Status remove_journal(const std::filesystem::path& journal_file);
// Renames the root folder to a bare new name beside it, never onto an entry
// that is there; the root's new path. Success too when a recovery of the
// same journal renamed it first.
Result<std::filesystem::path> rename_journal_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& new_name);
std::filesystem::path journal_path(const std::filesystem::path& root, std::string_view id);
Error transaction_conflict(const std::filesystem::path& journal, const std::filesystem::path& full_target,
                           std::string_view reason);

// ---- recovery and inspection ----

struct RecoveredTransaction {
  std::string id;
  std::size_t rewritten = 0;
  std::filesystem::path journal;
  // Set for a journal that was not applied, and why (another user's, or one
  // naming files of another kind): it is left as it is.
  std::optional<std::string> not_applied;
  // The root's new path, when recovery finished a folder rename.
  std::optional<std::filesystem::path> renamed_root;
};

// Rolls every pending journal of the folder forward, in listing order; the
// first failure ends it (journals before it stay recovered). Journals that
// are not to be applied are listed with their reason and left alone.
Result<std::vector<RecoveredTransaction>> recover_pending_transactions(const std::filesystem::path& folder);

// The scratch-file names of the atomic writes: the pid of the writer for
// "<name>.<pid>.<counter>.kicad_tmp", 0 for ".tolvane-" + 6 letters or
// digits; none for any other name.
std::optional<long> scratch_file_owner(std::string_view name);

// Removes the folder's scratch files that no live writer holds (their writer
// was killed, or lost power, before renaming them into place); those of this
// process are left to it. Without a document name, also the document lock
// files that nobody holds (left by a process killed while it held them).
// With a document name, only that document's
// "<name>.<pid>.<counter>.kicad_tmp" files. Returns how many were removed;
// failures are skipped.
std::size_t remove_stale_scratch_files(const std::filesystem::path& folder, std::string_view document_name = {});

// The footprint libraries of a project folder: its ".pretty" folders, where
// KiCad's own layouts put them (the folder and the folders in it, one level
// down: "lib/", "footprints/"). Links are not followed, so the walk stays in
// the project.
std::vector<std::filesystem::path> footprint_library_folders(const std::filesystem::path& project);

// `remove_stale_scratch_files` for the folder and each of its footprint
// libraries, where a footprint writer killed midway leaves its lock: the
// number of files removed.
std::size_t remove_stale_project_files(const std::filesystem::path& folder);

// Rolls forward every pending journal that has an entry for the document
// (or renames a folder that holds it), looked for in the document's folder
// and each folder above it up to the project's folder, so that no
// single-document write slips in between a crashed commit and its recovery
// (the journal would then be divergent for good). Journals there that cannot
// be read are left to the commits of their own folder, and journals not to
// be applied are passed over. When the recovery renamed the folder that
// holds the document, `InvalidValue` says where it is now: the document's
// path no longer names it.
Status recover_journals_covering(const std::filesystem::path& document);
// Whether such a journal exists now (checked under the document's lock).
Result<bool> has_journal_covering(const std::filesystem::path& document);

// The order in which a transaction's entries are written: new files first,
// then replacements, then removals, then folder moves, each in target order.
std::vector<const JournalEntry*> in_write_order(const std::vector<const JournalEntry*>& entries);

// Full paths of ".tolvane-transaction-<id>.json" entries, sorted.
Result<std::vector<std::filesystem::path>> list_journals(const std::filesystem::path& root);
Result<Journal> read_journal(const std::filesystem::path& root, const std::filesystem::path& journal_file);
Status validate_transaction_id(std::string_view id);
Status validate_journal_entries(const std::filesystem::path& root, const std::vector<JournalEntry>& entries);

// Why a valid journal is not to be applied, or none: a journal owned by
// another user, or one that names a file of a kind this system never
// writes (or a folder other than a project's backups folder).
std::optional<std::string> journal_not_applied_reason(const std::filesystem::path& root,
                                                      const std::filesystem::path& journal_file,
                                                      const platform::FileInfo& journal_info, const Journal& journal);

// Rolls one journal forward. None when the journal was gone by the time it
// was read or its locks were held: the commit that wrote it finished (or
// another recovery did) and there is nothing left to do. A journal that is
// not to be applied comes back with `not_applied` and is left as it is.
Result<std::optional<RecoveredTransaction>> recover_journal(const std::filesystem::path& root,
                                                            const std::filesystem::path& journal_file);

enum class EntryState { pending, applied, divergent };
std::string_view entry_state_name(EntryState state);

struct EntryInspection {
  std::filesystem::path path;  // relative to the root
  EntryState state = EntryState::pending;
  // A folder move's new name; for the root's own rename, `path` is ".".
  std::optional<std::filesystem::path> moves_to;
};

struct JournalInspection {
  std::string id;
  std::filesystem::path journal;
  std::vector<EntryInspection> entries;
  // Set for a journal that recovery will not apply, and why.
  std::optional<std::string> not_applied;
};

// The state of one entry now (a folder move: the old folder still there and
// the new name free is pending; only the new one there is applied).
Result<EntryState> entry_state(const std::filesystem::path& root, const JournalEntry& entry);

// Writes nothing and takes no lock; callers hold the journal's locks.
Result<JournalInspection> inspect_journal_entries(const std::filesystem::path& root,
                                                  const std::filesystem::path& journal_file, const Journal& journal);

// ---- the transaction command's operations ----

Result<std::vector<JournalInspection>> transaction_status(const std::filesystem::path& folder);
Result<std::vector<RecoveredTransaction>> recover_transactions(const std::filesystem::path& folder);

struct AbandonResult {
  std::string id;
  std::filesystem::path journal;
  std::filesystem::path abandoned;
};

// Sets a journal aside (renames it to its ".abandoned.json" name) without
// touching any target; only when it holds a divergent target or is invalid.
Result<AbandonResult> abandon_transaction(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path abandoned_journal_path(const std::filesystem::path& root, std::string_view id);

}  // namespace tolvane::sexp
