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

// Every target is a KiCad document whose name, before image and replacement
// agree on its kind: a transaction never turns a file into another kind.
Status check_transition_kinds(const fs::path& root, const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) {
    const fs::path full = root / t.path;
    auto kind = document_kind_of_path(full);
    if (!kind) {
      return std::unexpected(Error::of(WrongDocumentKind{
          full, "design", "a transaction writes only KiCad documents (.kicad_sch, .kicad_pcb, .kicad_pro, "
                          "...); nothing was written"}));
    }
    std::optional<std::string_view> replacement;
    if (!t.removes) replacement = t.replacement;
    std::optional<std::string_view> expected;
    if (t.expected) expected = *t.expected;
    TOLVANE_TRY(check_document_kind(full, *kind, expected, replacement));
  }
  return ok();
}

}  // namespace

Result<fs::path> canonical_journal_root(const fs::path& folder) {
  auto& files = platform::file_system();
  auto canonical = files.canonical(folder);
  if (!canonical) return fail_io(canonical.error());
  auto st = files.path_info(*canonical);
  if (!st) return fail_io(st.error());
  if (!st->is_directory()) return fail_invalid("transaction journal root is not a directory: " + display_path(folder));
  return *canonical;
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
  auto canonical_parent = platform::file_system().canonical(parent);
  if (!canonical_parent) return fail_io(canonical_parent.error());
  auto rest = strip_root(root, *canonical_parent);
  if (!rest) return fail_invalid("transaction target escapes journal root: " + display_path(target));
  return *rest / full.filename();
}

Result<std::vector<Transition>> prepare_transitions(const fs::path& root, std::vector<Transition> transitions) {
  if (transitions.empty()) return fail_invalid("file transaction needs at least one transition");
  std::vector<Transition> prepared;
  prepared.reserve(transitions.size());
  for (Transition& t : transitions) {
    auto relative = validate_transition_target(root, t.path);
    if (!relative) return std::unexpected(std::move(relative).error());
    for (const Transition& seen : prepared) {
      if (path_components_equal(seen.path, *relative)) {
        return fail_invalid("duplicate transaction target " + display_path(t.path));
      }
    }
    if (t.removes ? !t.expected : (t.expected && *t.expected == t.replacement)) {
      return fail_invalid("transaction target " + display_path(t.path) + " is unchanged");
    }
    prepared.push_back(Transition{std::move(*relative), std::move(t.expected), std::move(t.replacement), t.removes});
  }
  std::sort(prepared.begin(), prepared.end(),
            [](const Transition& a, const Transition& b) { return path_components_less(a.path, b.path); });
  return prepared;
}

Result<std::optional<std::string>> read_transition_target(const fs::path& full_path) {
  auto st = platform::file_system().link_info(full_path);
  if (!st) {
    if (st.error() == ENOENT) return std::optional<std::string>();
    return fail_io(st.error());
  }
  if (st->is_symlink()) return fail_invalid("transaction target must not be a symlink: " + display_path(full_path));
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
    auto lock = open_document_lock(root / t.path);
    if (!lock) return std::unexpected(std::move(lock).error());
    TOLVANE_TRY(lock->lock_exclusive());
    locks.push_back(std::move(*lock));
  }
  return locks;
}

Status check_transition_editor_locks(const fs::path& root, const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) TOLVANE_TRY(check_kicad_editor_lock(root / t.path));
  return ok();
}

Status verify_targets_unchanged(const fs::path& root, const fs::path& journal, const std::vector<Transition>& transitions) {
  for (const Transition& t : transitions) {
    fs::path full = root / t.path;
    auto current = read_transition_target(full);
    if (!current) return std::unexpected(std::move(current).error());
    if (*current != t.expected) {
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
  if (transition.removes) return !current;
  return current && *current == transition.replacement;
}

Status write_transition(const fs::path& root, const Transition& transition) {
  fs::path full = root / transition.path;
  if (transition.removes) {
    auto& files = platform::file_system();
    if (auto removed = files.remove_file(full); !removed && removed.error() != ENOENT) return fail_io(removed.error());
    note_file_written();
    fs::path folder = full.parent_path();
    if (auto synced = files.sync_directory(folder.empty() ? fs::path(".") : folder); !synced) {
      return fail_io(synced.error());
    }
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
    fs::path full = root / t.path;
    auto current = read_transition_target(full);
    if (!current) return std::unexpected(std::move(current).error());
    if (!transition_applied(t, *current)) {
      return std::unexpected(transaction_conflict(journal, full, kReasonNotDurable));
    }
  }
  return ok();
}

Status remove_journal(const fs::path& journal_file) {
  auto& files = platform::file_system();
  if (auto removed = files.remove_file(journal_file); !removed) return fail_io(removed.error());
  return ok();
}

Result<CommitResult> commit_file_transaction(const fs::path& folder, std::vector<Transition> transitions) {
  auto root = canonical_journal_root(folder);
  if (!root) return std::unexpected(std::move(root).error());
  if (auto recovered = recover_pending_transactions(*root); !recovered) {
    return std::unexpected(std::move(recovered).error());
  }
  auto prepared = prepare_transitions(*root, std::move(transitions));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  TOLVANE_TRY(check_transition_kinds(*root, *prepared));

  Journal journal{1, new_uuid_string(), std::move(*prepared)};
  const fs::path journal_file = journal_path(*root, journal.id);
  const std::vector<Transition>& entries = journal.entries;

  auto locks = lock_transaction_documents(*root, entries);
  if (!locks) return std::unexpected(std::move(locks).error());
  TOLVANE_TRY(check_transition_editor_locks(*root, entries));
  TOLVANE_TRY(verify_targets_unchanged(*root, journal_file, entries));

  // From the moment the journal may be on disk, recovery will finish the
  // change: a failure is then "uncertain", never a plain failure.
  auto uncertain = [&](Error cause) {
    return std::unexpected(mutation_outcome_uncertain(
        MutationOutcomeUncertain{*root, journal_file, ""}, std::move(cause)));
  };
  if (auto written = write_journal(journal_file, journal); !written) {
    if (find_mutation_outcome_uncertain(written.error())) return uncertain(std::move(written).error());
    return std::unexpected(std::move(written).error());
  }
  std::vector<const Transition*> order;
  for (const Transition& t : entries) order.push_back(&t);
  for (const Transition* t : in_write_order(order)) {
    if (auto written = write_transition(*root, *t); !written) return uncertain(std::move(written).error());
  }
  if (auto durable = verify_replacements_durable(*root, journal_file, entries); !durable) {
    return uncertain(std::move(durable).error());
  }
  if (auto removed = remove_journal(journal_file); !removed) return uncertain(std::move(removed).error());
  // The change is complete; should the journal's deletion not be durable, a
  // journal found again later reads as "applied" everywhere and is removed.
  (void)platform::file_system().sync_directory(*root);
  return CommitResult{journal.id, entries.size()};
}

}  // namespace tolvane::sexp
