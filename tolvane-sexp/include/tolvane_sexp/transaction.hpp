// Multi-file transactions: a write-ahead journal in the root folder holds every
// target's before image and replacement before the first target is touched;
// a surviving journal is only ever rolled forward (by the next commit in the
// folder or by `tolvane transaction recover`), never back.
//
// Lock order: every operation here takes the exclusive document locks of all
// its targets one at a time in ascending path order (component by component)
// and holds them to the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::sexp {

// One target: absolute or relative to the root from a caller; relative to the
// canonical root once prepared. `expected` none means "must not exist yet".
using Transition = JournalEntry;

struct CommitResult {
  std::string id;
  std::size_t transitions = 0;
};

inline constexpr std::string_view kReasonChangedBeforeCommit = "content changed before the transaction committed";
inline constexpr std::string_view kReasonNotDurable = "replacement did not remain durable";
inline constexpr std::string_view kReasonDivergent = "content matches neither the before image nor replacement";

// Replaces or creates every target all-or-nothing. Pending journals of the
// root are rolled forward first. A failure after this commit's journal is on
// disk carries `MutationOutcomeUncertain` (with the journal's path) over the
// failing step's error: recovery will still carry the change out.
Result<CommitResult> commit_file_transaction(const std::filesystem::path& root, std::vector<Transition> transitions);

// The steps shared by commit, recovery, status and abandon.
Result<std::filesystem::path> canonical_journal_root(const std::filesystem::path& folder);
Result<std::vector<Transition>> prepare_transitions(const std::filesystem::path& root,
                                                    std::vector<Transition> transitions);
Result<std::filesystem::path> validate_transition_target(const std::filesystem::path& root,
                                                         const std::filesystem::path& target);
Result<std::optional<std::string>> read_transition_target(const std::filesystem::path& full_path);
Result<std::vector<DocumentLock>> lock_transaction_documents(const std::filesystem::path& root,
                                                             const std::vector<Transition>& transitions);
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
std::filesystem::path journal_path(const std::filesystem::path& root, std::string_view id);
Error transaction_conflict(const std::filesystem::path& journal, const std::filesystem::path& full_target,
                           std::string_view reason);

// ---- recovery and inspection ----

struct RecoveredTransaction {
  std::string id;
  std::size_t rewritten = 0;
};

// Rolls every pending journal of the folder forward, in listing order; the
// first failure ends it (journals before it stay recovered).
Result<std::vector<RecoveredTransaction>> recover_pending_transactions(const std::filesystem::path& folder);

// The scratch-file names of the atomic writes: the pid of the writer for
// "<name>.<pid>.<counter>.kicad_tmp", 0 for ".tolvane-" + 6 letters or
// digits; none for any other name.
std::optional<long> scratch_file_owner(std::string_view name);

// Removes the folder's scratch files that no live writer holds (their writer
// was killed, or lost power, before renaming them into place); those of this
// process are left to it. With a document name, only that document's
// "<name>.<pid>.<counter>.kicad_tmp" files. Returns how many were removed;
// failures are skipped.
std::size_t remove_stale_scratch_files(const std::filesystem::path& folder, std::string_view document_name = {});

// Rolls forward every pending journal that has an entry for the document,
// looked for in the document's folder and each folder above it, so that no
// single-document write slips in between a crashed commit and its recovery
// (the journal would then be divergent for good). Journals there that cannot
// be read are left to the commits of their own folder.
Status recover_journals_covering(const std::filesystem::path& document);
// Whether such a journal exists now (checked under the document's lock).
Result<bool> has_journal_covering(const std::filesystem::path& document);

// The order in which a transaction's entries are written: new files first,
// then replacements, then removals, each in target order.
std::vector<const JournalEntry*> in_write_order(const std::vector<const JournalEntry*>& entries);

// Full paths of ".tolvane-transaction-<id>.json" entries, sorted.
Result<std::vector<std::filesystem::path>> list_journals(const std::filesystem::path& root);
Result<Journal> read_journal(const std::filesystem::path& root, const std::filesystem::path& journal_file);
Status validate_transaction_id(std::string_view id);
Status validate_journal_entries(const std::filesystem::path& root, const std::vector<JournalEntry>& entries);

// Rolls one journal forward. None when the journal was gone by the time it
// was read or its locks were held: the commit that wrote it finished (or
// another recovery did) and there is nothing left to do.
Result<std::optional<RecoveredTransaction>> recover_journal(const std::filesystem::path& root,
                                                            const std::filesystem::path& journal_file);

enum class EntryState { pending, applied, divergent };
std::string_view entry_state_name(EntryState state);

struct EntryInspection {
  std::filesystem::path path;  // relative to the root
  EntryState state = EntryState::pending;
};

struct JournalInspection {
  std::string id;
  std::filesystem::path journal;
  std::vector<EntryInspection> entries;
};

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
