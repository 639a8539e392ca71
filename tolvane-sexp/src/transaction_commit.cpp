#include <algorithm>
#include <cerrno>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

using detail::fail_invalid;
using detail::fail_io;

bool has_file_name(const fs::path& p) {
  fs::path name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

// `root` is a prefix of `path`, component by component.
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& path) {
  auto r = path_components(root);
  auto p = path_components(path);
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= platform::utf8_path(p[i]);
  return rest;
}

bool is_bare_name(const fs::path& p) {
  return !p.empty() && !p.has_root_path() && std::next(p.begin()) == p.end() && p != "." && p != "..";
}

// Whether something (anything) is at the path, as the folder the call holds
// shows it; `Io` when that cannot be told.
Result<bool> entry_exists(const fs::path& path) {
  TOLVANE_ASSIGN_OR_RETURN(auto st, held_entry_info(path));
  return st.has_value();
}

}  // namespace

Status check_transition_kinds(const fs::path& root, const std::vector<Transition>& transitions, bool texts) {
  // Every target is a KiCad document whose name, before image and
  // replacement agree on its kind: a transaction never turns a file into
  // another kind.
  for (const Transition& t : transitions) {
    if (t.is_folder_move()) continue;
    const fs::path full = root / t.path;
    auto kind = document_kind_of_path(full);
    if (!kind) {
      return std::unexpected(Error::of(WrongDocumentKind{
          full, "design", "a transaction writes only KiCad documents (.kicad_sch, .kicad_pcb, .kicad_pro, "
                          "...); nothing was written"}));
    }
    if (!texts) continue;
    std::optional<std::string_view> replacement;
    if (!t.removes) replacement = t.replacement;
    std::optional<std::string_view> expected;
    if (t.expected) expected = *t.expected;
    TOLVANE_TRY(check_document_kind(full, *kind, expected, replacement));
  }
  return ok();
}

Result<EntryState> entry_state(const fs::path& root, const JournalEntry& entry) {
  if (entry.is_folder_move()) {
    const fs::path from = root / entry.path, to = root / *entry.moves_to;
    TOLVANE_ASSIGN_OR_RETURN(auto old_there, held_entry_info(from));
    TOLVANE_ASSIGN_OR_RETURN(auto new_there, held_entry_info(to));
    if (!old_there && new_there && (new_there)->is_directory()) return EntryState::applied;
    if (old_there && (old_there)->is_directory() && !new_there) return EntryState::pending;
    return EntryState::divergent;
  }
  TOLVANE_ASSIGN_OR_RETURN(auto current, read_transition_target(root / entry.path));
  if (transition_applied(entry, current)) return EntryState::applied;
  if (current == entry.expected) return EntryState::pending;
  return EntryState::divergent;
}

Result<fs::path> canonical_journal_root(const fs::path& folder) {
  auto& files = platform::file_system();
  if (auto named = files.path_info(folder); named && !named->is_directory())
    return fail_invalid("transaction journal root is not a directory: " + display_path(folder));
  // Resolved as the call holds the folder: a link swapped in for it since
  // never makes its target the root of a change.
  TOLVANE_ASSIGN_OR_RETURN(auto canonical, canonical_held_folder(folder));
  auto st = files.path_info(canonical);
  if (!st) return fail_io(st.error(), canonical);
  if (!st->is_directory()) return fail_invalid("transaction journal root is not a directory: " + display_path(folder));
  return canonical;
}

fs::path journal_path(const fs::path& root, std::string_view id) {
  return root / platform::utf8_path(".tolvane-transaction-" + std::string(id) + ".json");
}

Error transaction_conflict(const fs::path& journal, const fs::path& full_target, std::string_view reason) {
  return to_error(SexpError{SexpError::TransactionConflict{full_target, journal, std::string(reason)}});
}

Result<fs::path> validate_transition_target(const fs::path& root, const fs::path& target) {
  fs::path full = target.is_absolute() ? target : root / target;
  if (!has_file_name(full)) return fail_invalid("transaction target has no filename: " + display_path(target));
  fs::path parent = full.parent_path();
  if (parent.empty()) return fail_invalid("transaction target has no parent: " + display_path(target));
  // Resolved as the call holds the folder, so that a link swapped in for it
  // is refused as the swap it is.
  TOLVANE_ASSIGN_OR_RETURN(auto canonical_parent, canonical_held_folder(parent));
  auto rest = strip_root(root, canonical_parent);
  if (!rest) return fail_invalid("transaction target escapes journal root: " + display_path(target));
  return *rest / full.filename();
}

Result<std::vector<Transition>> prepare_transitions(const fs::path& root, std::vector<Transition> transitions) {
  if (transitions.empty()) return fail_invalid("file transaction needs at least one transition");
  std::vector<Transition> prepared;
  prepared.reserve(transitions.size());
  for (Transition& t : transitions) {
    TOLVANE_ASSIGN_OR_RETURN(auto relative, validate_transition_target(root, t.path));
    for (const Transition& seen : prepared) {
      if (path_components_equal(seen.path, relative)) {
        return fail_invalid("duplicate transaction target " + display_path(t.path));
      }
    }
    std::optional<fs::path> moves_to;
    if (t.moves_to) {
      // Folders of the root itself, renamed within it.
      TOLVANE_ASSIGN_OR_RETURN(auto to, validate_transition_target(root, *t.moves_to));
      if (!is_bare_name(relative) || !is_bare_name(to) || path_components_equal(relative, to)) {
        return fail_invalid("a transaction renames only folders of its root folder, to another name there: " +
                            display_path(t.path));
      }
      moves_to = std::move(to);
    } else if (t.removes ? !t.expected : (t.expected && *t.expected == t.replacement)) {
      return fail_invalid("transaction target " + display_path(t.path) + " is unchanged");
    }
    prepared.push_back(Transition{std::move(relative), std::move(t.expected), std::move(t.replacement), t.removes,
                                  std::move(moves_to)});
  }
  std::sort(prepared.begin(), prepared.end(),
            [](const Transition& a, const Transition& b) { return path_components_less(a.path, b.path); });
  return prepared;
}

Result<std::optional<std::string>> read_transition_target(const fs::path& full_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto st, held_entry_info(full_path));
  if (!st) return std::optional<std::string>();
  if ((st)->is_symlink()) return fail_invalid("transaction target must not be a symlink: " + display_path(full_path));
  auto text = read_file_string(full_path);
  if (!text) {
    if (detail::is_not_found(text.error())) return std::optional<std::string>();
    return std::unexpected(std::move(text).error());
  }
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<DocumentLock>> lock_transaction_documents(const fs::path& root,
                                                             const std::vector<Transition>& transitions) {
  std::vector<DocumentLock> locks;
  locks.reserve(transitions.size());
  for (const Transition& t : transitions) {
    if (t.is_folder_move()) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto lock, open_document_lock(root / t.path));
    TOLVANE_TRY(lock.lock_exclusive());
    locks.push_back(std::move(lock));
  }
  return locks;
}

Result<std::vector<DocumentLock>> lock_existing_transaction_documents(const fs::path& root,
                                                                      const std::vector<Transition>& transitions) {
  std::vector<DocumentLock> locks;
  for (const Transition& t : transitions) {
    if (t.is_folder_move()) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto lock, open_existing_document_lock(root / t.path));
    if (!lock) continue;
    TOLVANE_TRY((lock)->lock_exclusive());
    locks.push_back(std::move(*lock));
  }
  return locks;
}

Status check_transition_editor_locks(const fs::path& root, const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) {
    if (!t.is_folder_move()) TOLVANE_TRY(check_kicad_editor_lock(root / t.path));
  }
  return ok();
}

Status verify_targets_unchanged(const fs::path& root, const fs::path& journal, const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) {
    fs::path full = root / t.path;
    if (t.is_folder_move()) {
      TOLVANE_ASSIGN_OR_RETURN(auto state, entry_state(root, t));
      if (state != EntryState::pending) return std::unexpected(transaction_conflict(journal, full, kReasonFolderTaken));
      continue;
    }
    TOLVANE_ASSIGN_OR_RETURN(auto current, read_transition_target(full));
    if (current != t.expected) {
      // Nothing is written yet: a tool call that lost this way may run again.
      if (auto kind = document_kind_of_path(full)) note_compare_and_swap_conflict(*kind);
      return std::unexpected(transaction_conflict(journal, full, kReasonChangedBeforeCommit));
    }
  }
  return ok();
}

Status write_journal(const fs::path& journal_file, const Journal& journal) {
  // The writer cannot fail for a journal held in memory, so "could not
  // serialize journal" never arises here.
  return create_file_with_tempfile(journal_file, serialize_journal(journal));
}

bool transition_applied(const Transition& transition, const std::optional<std::string>& current) {
  if (transition.removes && !transition.is_folder_move()) return !current;
  return current && *current == transition.replacement;
}

Status write_transition(const fs::path& root, const Transition& transition) {
  fs::path full = root / transition.path;
  auto& files = platform::file_system();
  if (transition.is_folder_move()) {
    // Moved inside the root as the call holds it, never in a folder swapped
    // in for it. Never onto a name that was taken since the check: that
    // folder is kept and recovery finds the move divergent.
    TOLVANE_ASSIGN_OR_RETURN(auto held, folder_for_write(root));
#ifdef _WIN32
    // A folder is moved by its path there: the root's handle, held to the
    // call's end, denies the root's rename, so the path names the root the
    // check above found.
    held.reset();
    if (auto moved = files.rename_noreplace(full, root / *transition.moves_to); !moved) return fail_io(moved.error(), full);
    if (auto synced = files.sync_directory(root); !synced) return fail_io(synced.error(), root);
#else
    if (auto moved = files.move_entry(*held, transition.path, *held, *transition.moves_to); !moved)
      return fail_io(moved.error(), full);
    if (auto synced = files.sync_folder(*held); !synced) return fail_io(synced.error(), root);
#endif
    return ok();
  }
  if (transition.removes) {
    fs::path folder = full.parent_path();
    if (folder.empty()) folder = ".";
    TOLVANE_ASSIGN_OR_RETURN(auto held, folder_for_write(folder));
    if (auto removed = files.remove_entry(*held, full.filename()); !removed && removed.error() != ENOENT)
      return fail_io(removed.error(), full);
    note_file_written();
    if (auto synced = files.sync_folder(*held); !synced) return fail_io(synced.error(), folder);
    return ok();
  }
  // Never replaces: a file that appeared since the check is kept, and the
  // transaction stops there (recovery then finds it divergent).
  if (!transition.expected) return create_file_with_tempfile(full, transition.replacement);
  return replace_file_atomically(full, transition.replacement);
}

Status verify_replacements_durable(const fs::path& root, const fs::path& journal,
                                   const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) {
    TOLVANE_ASSIGN_OR_RETURN(auto state, entry_state(root, t));
    if (state != EntryState::applied) {
      return std::unexpected(transaction_conflict(journal, root / t.path, kReasonNotDurable));
    }
  }
  return ok();
}

Result<fs::path> rename_journal_root(const fs::path& root, const fs::path& new_name) {
  auto& files = platform::file_system();
  const fs::path target = root.parent_path() / new_name;
  // The folder renamed is the one the change was made in: its entry in the
  // parent the call holds must still be that folder.
  std::optional<platform::FileId> changed;
  if (auto held = folder_for_write(root)) {
    if (auto info = (*held)->info()) changed = info->id;
  } else if (!detail::is_not_found(held.error())) {
    return std::unexpected(std::move(held).error());
  }
  forget_call_folders_under(root);
  TOLVANE_ASSIGN_OR_RETURN(auto parent, folder_for_write(root.parent_path()));
  const platform::HeldFolder& in = *parent;
  // Moved only while its entry is still the folder the change was made in:
  // once the call has let go of it (which on Windows it must, to rename it),
  // another folder could be renamed into its place before the move.
  platform::SysResult<void> moved;
  if (changed) {
    auto same = files.move_entry_if_same(in, root.filename(), *changed, in, new_name);
    if (same && !*same) return refuse_swapped_folder(root);
    if (!same) moved = std::unexpected<int>(same.error());
  } else {
    moved = files.move_entry(in, root.filename(), in, new_name);
  }
  if (!moved) {
    // Another recovery of the same journal got there first.
    auto old_there = in.entry_info(root.filename());
    auto new_there = in.entry_info(new_name);
    if (!old_there && old_there.error() == ENOENT && new_there && new_there->is_directory()) return target;
    return fail_io(moved.error(), root);
  }
  (void)files.sync_folder(in);
  return target;
}

Status remove_journal(const fs::path& journal_file) {
  auto& files = platform::file_system();
  // From the folder the commit wrote it in, not whatever its path names now.
  const fs::path parent = journal_file.parent_path().empty() ? fs::path(".") : journal_file.parent_path();
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(parent));
  if (auto removed = files.remove_entry(*folder, journal_file.filename()); !removed)
    return fail_io(removed.error(), journal_file);
  return ok();
}

Result<CommitResult> commit_file_transaction(const fs::path& folder, std::vector<Transition> transitions) {
  return commit_file_transaction(folder, std::move(transitions), CommitOptions{});
}

namespace {

// The pending journals of the root that recovery would apply (or fail on).
Status refuse_other_pending_journals(const fs::path& root) {
  TOLVANE_ASSIGN_OR_RETURN(auto journals, list_journals(root));
  for (const fs::path& j : journals) {
    TOLVANE_ASSIGN_OR_RETURN(auto st, held_entry_info(j));
    if (!st) continue;
    if (auto journal = read_journal(root, j)) {
      if (journal_not_applied_reason(root, j, *st, *journal)) continue;
    }
    return std::unexpected(transaction_conflict(j, root, kReasonOtherChangePending));
  }
  return ok();
}

}  // namespace

Result<CommitResult> commit_file_transaction(const fs::path& folder, std::vector<Transition> transitions,
                                             CommitOptions options) {
  TOLVANE_ASSIGN_OR_RETURN(auto root, canonical_journal_root(folder));
  if (options.refuse_pending_journals) {
    TOLVANE_TRY(refuse_other_pending_journals(root));
  } else if (auto recovered = recover_pending_transactions(root); !recovered) {
    return std::unexpected(std::move(recovered).error());
  }
  for (FolderMove& move : options.folder_moves) {
    Transition t;
    t.path = std::move(move.from);
    t.moves_to = std::move(move.to);
    transitions.push_back(std::move(t));
  }
  if (options.root_renamed_to &&
      (!is_bare_name(*options.root_renamed_to) || *options.root_renamed_to == root.filename())) {
    return fail_invalid("a transaction's root folder is renamed to another bare name: " +
                        display_path(*options.root_renamed_to));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto prepared, prepare_transitions(root, std::move(transitions)));
  TOLVANE_TRY(check_transition_kinds(root, prepared));

  Journal journal{1, new_uuid_string(), std::move(prepared), std::move(options.root_renamed_to)};
  journal.version = journal_version_for(journal);
  fs::path journal_file = journal_path(root, journal.id);
  const std::vector<Transition>& entries = journal.entries;

  TOLVANE_ASSIGN_OR_RETURN(auto locks, lock_transaction_documents(root, entries));
  TOLVANE_TRY(check_transition_editor_locks(root, entries));
  TOLVANE_TRY(verify_targets_unchanged(root, journal_file, entries));
  if (journal.root_renamed_to) {
    TOLVANE_ASSIGN_OR_RETURN(auto taken, entry_exists(root.parent_path() / *journal.root_renamed_to));
    if (taken) {
      return std::unexpected(
          transaction_conflict(journal_file, root.parent_path() / *journal.root_renamed_to, kReasonFolderTaken));
    }
  }

  // Every file the change replaces or removes is one a single edit could
  // replace, asked before the journal is written: a refusal then leaves
  // nothing behind, where one met midway would leave the journal and the new
  // files for recovery to finish.
  for (const Transition& t : entries) {
    if (!t.is_folder_move() && t.expected) TOLVANE_TRY(check_file_replaceable(root / t.path));
  }

  // From the moment the journal may be on disk, recovery will finish the
  // change: a failure is then "uncertain", never a plain failure.
  auto uncertain = [&](Error cause) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{root, journal_file, ""}, std::move(cause)));
  };
  if (auto written = write_journal(journal_file, journal); !written) {
    if (find_mutation_outcome_uncertain(written.error())) return uncertain(std::move(written).error());
    return std::unexpected(std::move(written).error());
  }
  std::vector<const Transition*> order;
  for (const Transition& t : entries) order.push_back(&t);
  for (const Transition* t : in_write_order(order)) {
    if (auto written = write_transition(root, *t); !written) return uncertain(std::move(written).error());
  }
  if (auto durable = verify_replacements_durable(root, journal_file, entries); !durable) {
    return uncertain(std::move(durable).error());
  }
  std::optional<fs::path> renamed_root;
  fs::path final_root = root;
  if (journal.root_renamed_to) {
    // Nothing inside the folder may be held open while it is renamed (Windows
    // refuses to rename a folder with open files): the locks go first. A
    // writer that comes in between finds the journal, which covers the whole
    // folder, and finishes the rename itself.
    locks.clear();
    auto moved = rename_journal_root(root, *journal.root_renamed_to);
    if (!moved) return uncertain(std::move(moved).error());
    final_root = *moved;
    renamed_root = *moved;
    journal_file = final_root / journal_file.filename();
  }
  if (auto removed = remove_journal(journal_file); !removed) {
    // Removed already by a recovery that finished the folder rename.
    if (!(renamed_root && detail::is_not_found(removed.error()))) return uncertain(std::move(removed).error());
  }
  // The change is complete; should the journal's deletion not be durable, a
  // journal found again later reads as "applied" everywhere and is removed.
  (void)platform::file_system().sync_directory(final_root);
  return CommitResult{journal.id, entries.size(), std::move(renamed_root)};
}

}  // namespace tolvane::sexp
