#include <algorithm>
#include <cerrno>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_sexp/document_folder.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

using detail::fail_invalid;
using detail::fail_io;

constexpr std::string_view kPrefix = ".tolvane-transaction-";
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kAbandonedSuffix = ".abandoned.json";

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_pending_journal_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.ends_with(kAbandonedSuffix)) return false;
  if (name.size() < 27 || name.size() > 154) return false;
  return valid_id(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

// A journal as read, with what the file system tells of its file.
struct ReadJournal {
  Journal journal;
  platform::FileInfo info;
};

// The journal file's bytes, read in the folder the call holds for it (by the
// path outside a call); `Io` naming the file as the read fails.
Result<std::string> read_journal_bytes(const fs::path& journal_file) {
  const fs::path parent = journal_file.parent_path().empty() ? fs::path(".") : journal_file.parent_path();
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_check(parent));
  if (!folder) return read_file_bytes(journal_file);
  return read_entry_bytes(*folder, journal_file);
}

// The journal, or none when the file itself is gone.
Result<std::optional<ReadJournal>> read_journal_if_present(const fs::path& root, const fs::path& journal_file) {
  TOLVANE_ASSIGN_OR_RETURN(auto st, held_entry_info(journal_file));
  if (!st) return std::optional<ReadJournal>();
  if ((st)->is_directory() || (st)->is_symlink()) {
    return fail_invalid("transaction journal must be a regular file, not a symlink or directory: " +
                        display_path(journal_file));
  }
  auto bytes = read_journal_bytes(journal_file);
  if (!bytes) {
    if (detail::is_not_found(bytes.error())) return std::optional<ReadJournal>();
    return std::unexpected(std::move(bytes).error());
  }
  auto journal = parse_journal(*bytes);
  if (!journal) return fail_invalid("invalid transaction journal " + display_path(journal_file) + ": " + journal.error().message());
  TOLVANE_TRY(validate_transaction_id(journal->id));
  if (!path_components_equal(journal_path(root, journal->id), journal_file)) {
    return fail_invalid("transaction journal ID does not match its filename: " + display_path(journal_file));
  }
  // Version 2 is written only for the journals that rename folders, and
  // only they may carry what it adds.
  if (journal->version != journal_version_for(*journal)) {
    return fail_invalid("unsupported transaction journal version " + std::to_string(journal->version) + " in " +
                        display_path(journal_file));
  }
  TOLVANE_TRY(validate_journal_entries(root, journal->entries));
  return std::optional<ReadJournal>(ReadJournal{std::move(*journal), *st});
}

bool is_bare_name(const fs::path& p) {
  return !p.empty() && !p.has_root_path() && std::next(p.begin()) == p.end() && p != "." && p != "..";
}

bool is_backups_folder_name(const fs::path& p) {
  return is_bare_name(p) && platform::path_bytes(p).ends_with("-backups");
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<long> scratch_file_owner(std::string_view name) {
  // ".tolvane-" + 6 letters or digits: a file being created.
  constexpr std::string_view kTemp = ".tolvane-";
  if (name.size() == kTemp.size() + 6 && name.starts_with(kTemp)) {
    bool alnum = std::all_of(name.begin() + kTemp.size(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (alnum) return 0;
    return std::nullopt;
  }
  // "<name>.<pid>.<counter>.kicad_tmp": a file being replaced.
  constexpr std::string_view kTmp = ".kicad_tmp";
  if (!name.ends_with(kTmp)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTmp.size());
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return std::nullopt;
  rest = rest.substr(0, dot);
  dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !all_digits(rest.substr(dot + 1))) return std::nullopt;
  std::string_view pid = rest.substr(dot + 1);
  if (pid.size() > 12) return std::nullopt;
  return std::stol(std::string(pid));
}

std::size_t remove_stale_scratch_files(const fs::path& folder, std::string_view document_name) {
  auto& files = platform::file_system();
  // Listed and swept through the one folder held for it: a swap of the
  // folder meanwhile never has another folder's files removed.
  auto held = folder_for_write(folder);
  if (!held) return 0;
  const platform::HeldFolder& in = **held;
  auto names = in.list();
  if (!names) return 0;
  const long self = platform::process_id();
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    const fs::path entry = platform::utf8_path(name);
    // A lock file that a killed holder left; removed only once it is taken.
    if (document_name.empty() && is_document_lock_file_name(name)) {
      if (remove_unheld_lock_file(folder / entry)) ++removed;
      continue;
    }
    // A lock file set aside for removal (Windows) by a holder killed before
    // it removed it: no lock is ever taken on that name.
    if (document_name.empty() && !name.empty() && name.front() == '~' && name.ends_with(".gone") &&
        name.find(".tolvane.lck.") != std::string::npos) {
      if (files.remove_entry(in, entry)) ++removed;
      continue;
    }
    // "<document name>.<pid>.<counter>.kicad_tmp" only, when a name is given.
    if (!document_name.empty() &&
        !(name.size() > document_name.size() && name.starts_with(document_name) && name[document_name.size()] == '.'))
      continue;
    auto owner = scratch_file_owner(name);
    if (!document_name.empty() && owner == 0) continue;
    // This process's own writers clean up after themselves.
    if (!owner || *owner == self) continue;
    auto st = in.entry_info(entry);
    if (!st || !st->is_regular()) continue;
    auto fd = files.open_entry(in, entry, platform::OpenMode::read);
    if (!fd) continue;
    // A live writer holds its scratch file's lock until the file has its
    // target's name.
    if (files.try_lock(*fd, true)) {
      if (files.remove_entry(in, entry)) ++removed;
    }
    (void)files.close(*fd);
  }
  if (removed > 0) (void)files.sync_folder(in);
  return removed;
}

namespace {

bool journal_still_present(const fs::path& journal_file) {
  auto st = held_entry_info(journal_file);
  return !st || st->has_value();
}

}  // namespace

Status validate_transaction_id(std::string_view id) {
  if (!valid_id(id)) return fail_invalid("transaction ID must contain only ASCII letters, digits, '-' or '_'");
  return ok();
}

Status validate_journal_entries(const fs::path& root, const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return fail_invalid("transaction journal has no entries");
  std::vector<fs::path> seen;
  for (const JournalEntry& e : entries) {
    TOLVANE_ASSIGN_OR_RETURN(auto relative, validate_transition_target(root, root / e.path));
    bool repeated = std::any_of(seen.begin(), seen.end(), [&](const fs::path& p) { return path_components_equal(p, relative); });
    if (e.path.is_absolute() || !path_components_equal(relative, e.path) || repeated) {
      return fail_invalid("transaction journal contains an unsafe or duplicate path");
    }
    seen.push_back(std::move(relative));
  }
  return ok();
}

Result<std::vector<fs::path>> list_journals(const fs::path& root) {
  // Listed in the folder the call holds: a link swapped in for it never has
  // another folder's journals applied here.
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_write(root));
  auto names = folder->list();
  if (!names) return fail_io(names.error(), root);
  std::vector<fs::path> out;
  for (const std::string& name : *names) {
    if (is_pending_journal_name(name)) out.push_back(root / platform::utf8_path(name));
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return path_components_less(a, b); });
  return out;
}

Result<Journal> read_journal(const fs::path& root, const fs::path& journal_file) {
  TOLVANE_ASSIGN_OR_RETURN(auto journal, read_journal_if_present(root, journal_file));
  if (!journal) return fail_io(ENOENT, journal_file);
  return std::move((journal)->journal);
}

std::optional<std::string> journal_not_applied_reason(const fs::path& root, const fs::path&,
                                                      const platform::FileInfo& journal_info, const Journal& journal) {
  // A journal in a folder that others may write (a shared temporary folder,
  // a project folder shared with a group) may have been put there by anyone:
  // only one written by this user is this system's own.
  if (!platform::owned_by_this_user(journal_info)) {
    return "it belongs to another user (" + std::to_string(journal_info.owner) + "), so it was not written here";
  }
  for (const JournalEntry& e : journal.entries) {
    if (e.is_folder_move()) {
      if (!is_backups_folder_name(e.path) || !is_backups_folder_name(*e.moves_to)) {
        return "it renames " + display_path(e.path) + ", which is not a project's backups folder";
      }
      continue;
    }
    if (!document_kind_of_path(root / e.path)) {
      return "it names " + display_path(e.path) + ", which is not a file of a kind that tolvane writes";
    }
  }
  if (journal.root_renamed_to && !is_bare_name(*journal.root_renamed_to)) {
    return "it renames its folder to " + display_path(*journal.root_renamed_to) + ", which is not a folder name";
  }
  return std::nullopt;
}

namespace {

// What a journal's rename of its own folder has still to do.
enum class RootRename { none, done, due };

Result<RootRename> root_rename_state(const fs::path& root, const fs::path& journal_file, const Journal& journal) {
  if (!journal.root_renamed_to) return RootRename::none;
  if (path_components_equal(root.filename(), *journal.root_renamed_to)) return RootRename::done;
  const fs::path target = root.parent_path() / *journal.root_renamed_to;
  TOLVANE_ASSIGN_OR_RETURN(auto st, held_entry_info(target));
  if (st) return std::unexpected(transaction_conflict(journal_file, target, kReasonFolderTaken));
  return RootRename::due;
}

}  // namespace

Result<std::optional<RecoveredTransaction>> recover_journal(const fs::path& root, const fs::path& journal_file) {
  TOLVANE_ASSIGN_OR_RETURN(auto read, read_journal_if_present(root, journal_file));
  if (!read) return std::optional<RecoveredTransaction>();
  const Journal& journal = (read)->journal;
  if (auto reason = journal_not_applied_reason(root, journal_file, (read)->info, journal)) {
    return std::optional<RecoveredTransaction>(RecoveredTransaction{journal.id, 0, journal_file, std::move(*reason), {}});
  }

  TOLVANE_ASSIGN_OR_RETURN(auto locks, lock_transaction_documents(root, journal.entries));
  // A commit still running in another process held these locks; if it has
  // finished meanwhile it removed its own journal, and nothing is left to do.
  if (!journal_still_present(journal_file)) return std::optional<RecoveredTransaction>();

  TOLVANE_TRY(check_transition_editor_locks(root, journal.entries));
  std::vector<const JournalEntry*> due;
  for (const JournalEntry& e : journal.entries) {
    TOLVANE_ASSIGN_OR_RETURN(auto state, entry_state(root, e));
    if (state == EntryState::applied) continue;
    if (state == EntryState::pending) {
      due.push_back(&e);
      continue;
    }
    return std::unexpected(transaction_conflict(journal_file, root / e.path, kReasonDivergent));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto root_state, root_rename_state(root, journal_file, journal));
  std::size_t rewritten = 0;
  const RecoveryWrites on_behalf_of_the_journal;
  for (const JournalEntry* e : in_write_order(due)) {
    TOLVANE_TRY(write_transition(root, *e));
    if (!e->is_folder_move()) ++rewritten;
  }
  TOLVANE_TRY(verify_replacements_durable(root, journal_file, journal.entries));
  fs::path final_journal = journal_file;
  std::optional<fs::path> renamed_root;
  if (root_state == RootRename::due) {
    // As in the commit: nothing inside the folder is held while it moves.
    locks.clear();
    TOLVANE_ASSIGN_OR_RETURN(auto moved, rename_journal_root(root, *journal.root_renamed_to));
    renamed_root = moved;
    final_journal = moved / journal_file.filename();
  }
  if (auto removed = remove_journal(final_journal); !removed) {
    if (!(renamed_root && detail::is_not_found(removed.error()))) return std::unexpected(std::move(removed).error());
  }
  return std::optional<RecoveredTransaction>(
      RecoveredTransaction{journal.id, rewritten, final_journal, std::nullopt, std::move(renamed_root)});
}

Result<std::vector<RecoveredTransaction>> recover_pending_transactions(const fs::path& folder) {
  TOLVANE_ASSIGN_OR_RETURN(auto root, canonical_journal_root(folder));
  TOLVANE_ASSIGN_OR_RETURN(auto journals, list_journals(root));
  std::vector<RecoveredTransaction> out;
  fs::path folder_now = root;
  for (const fs::path& j : journals) {
    // A journal that renamed the folder took the folder's other journals
    // with it.
    TOLVANE_ASSIGN_OR_RETURN(auto recovered, recover_journal(folder_now, folder_now / j.filename()));
    if (!recovered) continue;
    if ((recovered)->renamed_root) folder_now = *(recovered)->renamed_root;
    out.push_back(std::move(*recovered));
  }
  // Writers killed midway leave their lock and scratch files; nothing else
  // removes them.
  (void)remove_stale_project_files(folder_now);
  return out;
}

std::vector<fs::path> footprint_library_folders(const fs::path& project) {
  std::vector<fs::path> libraries;
  auto visit = [&](const fs::path& folder, bool descend) {
    std::vector<fs::path> inner;
    // Looked into as the call holds the folder: a folder swapped in for it
    // is never swept.
    auto held = folder_for_write(folder);
    if (!held) return inner;
    auto names = (*held)->list();
    if (!names) return inner;
    for (const std::string& name : *names) {
      const fs::path path = folder / platform::utf8_path(name);
      auto info = (*held)->entry_info(platform::utf8_path(name));
      if (!info || !info->is_directory()) continue;
      if (name.size() > 7 && text::ends_with_ignore_ascii_case(name, ".pretty")) libraries.push_back(path);
      else if (descend && !name.starts_with(".")) inner.push_back(path);
    }
    return inner;
  };
  for (const auto& folder : visit(project, true)) (void)visit(folder, false);
  return libraries;
}

std::size_t remove_stale_project_files(const fs::path& folder) {
  std::size_t removed = remove_stale_scratch_files(folder);
  for (const auto& library : footprint_library_folders(folder)) removed += remove_stale_scratch_files(library);
  return removed;
}

namespace {

// Whether a journal of the folder has an entry for the document, or renames
// the folder itself (which moves every document in it).
bool journal_covers(const fs::path& root, const Journal& journal, const fs::path& document) {
  if (journal.root_renamed_to) return true;
  return std::any_of(journal.entries.begin(), journal.entries.end(), [&](const JournalEntry& e) {
    return !e.is_folder_move() && path_components_equal(root / e.path, document);
  });
}

// The document as journals name it: its canonical folder joined with its
// name; the refusal that names the swap where that folder is no longer the
// one the call holds, none where it cannot be resolved.
Result<std::optional<fs::path>> canonical_document(const fs::path& document) {
  fs::path parent = document.parent_path();
  auto canonical = canonical_held_folder(parent.empty() ? fs::path(".") : parent);
  if (!canonical) {
    if (detail::find_io(canonical.error()) != nullptr) return std::optional<fs::path>();
    return std::unexpected(std::move(canonical).error());
  }
  return std::optional<fs::path>(*canonical / document.filename());
}

bool is_project_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".kicad_pro";
  return name.size() > kExtension.size() && text::ends_with_ignore_ascii_case(name, kExtension);
}

// Calls `visit(root, journal file, journal)` for each valid pending journal
// that recovery may apply, in the document's folder and every folder above
// it up to the project's folder (a journal's targets lie in its root or
// below), that has an entry for the document, until it returns false.
// Folders that cannot be listed, and journals that cannot be read, are
// passed over: the commit in their own folder reports them.
template <typename Visit>
Status for_each_journal_covering(const fs::path& document, Visit visit) {
  TOLVANE_ASSIGN_OR_RETURN(auto resolved, canonical_document(document));
  if (!resolved) return ok();
  const fs::path* canonical = &*resolved;
  // The folders to look in, nearest first, each with its journals' names:
  // up to the project's folder, or the document's own folder alone where no
  // folder above holds a project file.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> folders;
  bool found_project = false;
  for (fs::path folder = canonical->parent_path();; folder = folder.parent_path()) {
    std::vector<fs::path> journals;
    // Each folder listed as the call holds it, the document's own from its
    // first use: journals of a folder swapped in are never applied here.
    auto held = folder_for_write(folder);
    if (!held && !detail::find_io(held.error())) return std::unexpected(std::move(held).error());
    if (auto names = held ? (*held)->list() : platform::SysResult<std::vector<std::string>>()) {
      for (const std::string& name : *names) {
        if (is_pending_journal_name(name)) journals.push_back(folder / platform::utf8_path(name));
        if (!found_project && is_project_file_name(name)) {
          auto st = (*held)->entry_info(platform::utf8_path(name));
          found_project = st && st->is_regular();
        }
      }
    }
    std::sort(journals.begin(), journals.end(),
              [](const fs::path& a, const fs::path& b) { return path_components_less(a, b); });
    folders.emplace_back(folder, std::move(journals));
    if (found_project || folder == folder.root_path() || folder.parent_path() == folder) break;
  }
  if (!found_project) folders.resize(1);
  for (const auto& [folder, journals] : folders) {
    for (const fs::path& j : journals) {
      auto read = read_journal_if_present(folder, j);
      if (!read || !*read || !journal_covers(folder, (*read)->journal, *canonical)) continue;
      if (journal_not_applied_reason(folder, j, (*read)->info, (*read)->journal)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto go_on, visit(folder, j));
      if (!go_on) return ok();
    }
  }
  return ok();
}

}  // namespace

Status recover_journals_covering(const fs::path& document) {
  const auto resolved = canonical_document(document);
  const bool before = resolved && *resolved;
  return for_each_journal_covering(document, [&](const fs::path& root, const fs::path& journal) -> Result<bool> {
    TOLVANE_ASSIGN_OR_RETURN(auto recovered, recover_journal(root, journal));
    if (recovered && (recovered)->renamed_root && before) {
      const fs::path& now = *(recovered)->renamed_root;
      return fail_invalid("recovery finished an interrupted rename of the folder " + display_path(root) + " to " +
                          display_path(now) + "; " + display_path(document) +
                          " is not there any more, and nothing was written to it");
    }
    return true;
  });
}

Result<bool> has_journal_covering(const fs::path& document) {
  bool found = false;
  TOLVANE_TRY(for_each_journal_covering(document, [&](const fs::path&, const fs::path&) -> Result<bool> {
    found = true;
    return false;
  }));
  return found;
}

std::vector<const JournalEntry*> in_write_order(const std::vector<const JournalEntry*>& entries) {
  // Files come into being before anything names them, and a file goes away
  // only once its replacement stands: a crash at any point leaves every file
  // of the change whole, under its old name or its new one.
  std::vector<const JournalEntry*> out;
  out.reserve(entries.size());
  auto rank = [](const JournalEntry* e) { return e->is_folder_move() ? 3 : e->removes ? 2 : (e->expected ? 1 : 0); };
  for (int r = 0; r < 4; ++r) {
    for (const JournalEntry* e : entries) {
      if (rank(e) == r) out.push_back(e);
    }
  }
  return out;
}

std::string_view entry_state_name(EntryState state) {
  switch (state) {
    case EntryState::pending: return "pending";
    case EntryState::applied: return "applied";
    case EntryState::divergent: return "divergent";
  }
  return "divergent";
}

Result<JournalInspection> inspect_journal_entries(const fs::path& root, const fs::path& journal_file,
                                                  const Journal& journal) {
  JournalInspection out{journal.id, journal_file, {}, std::nullopt};
  for (const JournalEntry& e : journal.entries) {
    TOLVANE_ASSIGN_OR_RETURN(auto state, entry_state(root, e));
    out.entries.push_back(EntryInspection{e.path, state, e.moves_to});
  }
  if (journal.root_renamed_to) {
    EntryState state = EntryState::pending;
    if (path_components_equal(root.filename(), *journal.root_renamed_to)) {
      state = EntryState::applied;
    } else if (auto there = held_entry_info(root.parent_path() / *journal.root_renamed_to); !there) {
      if (!detail::find_io(there.error())) return std::unexpected(std::move(there).error());
    } else if (*there) {
      state = EntryState::divergent;
    }
    out.entries.push_back(EntryInspection{".", state, journal.root_renamed_to});
  }
  return out;
}

Result<std::vector<JournalInspection>> transaction_status(const fs::path& folder) {
  TOLVANE_ASSIGN_OR_RETURN(auto root, canonical_journal_root(folder));
  TOLVANE_ASSIGN_OR_RETURN(auto journals, list_journals(root));
  std::vector<JournalInspection> out;
  for (const fs::path& j : journals) {
    TOLVANE_ASSIGN_OR_RETURN(auto read, read_journal_if_present(root, j));
    if (!read) return fail_io(ENOENT, j);
    const Journal& journal = (read)->journal;
    if (auto reason = journal_not_applied_reason(root, j, (read)->info, journal)) {
      out.push_back(JournalInspection{journal.id, j, {}, std::move(*reason)});
      continue;
    }
    // A status creates nothing: only lock files that exist are locked.
    TOLVANE_ASSIGN_OR_RETURN(auto locks, lock_existing_transaction_documents(root, journal.entries));
    TOLVANE_ASSIGN_OR_RETURN(auto inspection, inspect_journal_entries(root, j, journal));
    out.push_back(std::move(inspection));
  }
  return out;
}

Result<std::vector<RecoveredTransaction>> recover_transactions(const fs::path& folder) {
  return recover_pending_transactions(folder);
}

fs::path abandoned_journal_path(const fs::path& root, std::string_view id) {
  return root / platform::utf8_path(std::string(kPrefix) + std::string(id) + std::string(kAbandonedSuffix));
}

Result<AbandonResult> abandon_transaction(const fs::path& folder, std::string_view id) {
  TOLVANE_ASSIGN_OR_RETURN(auto root, canonical_journal_root(folder));
  TOLVANE_TRY(validate_transaction_id(id));
  auto& files = platform::file_system();
  // The journal is looked at and set aside in the one folder held for it.
  auto held = folder_for_write(root);
  TOLVANE_TRY(held);
  const platform::HeldFolder& in = **held;
  const fs::path journal_file = journal_path(root, id);
  auto own = in.entry_info(journal_file.filename());
  if (!own || !(own->is_regular() || own->is_symlink())) {
    return fail_invalid("transaction journal '" + std::string(id) + "' was not found in " + display_path(root));
  }

  std::vector<DocumentLock> locks;
  auto journal = read_journal(root, journal_file);
  // A journal that recovery will never apply is set aside like an invalid one.
  if (journal && own->is_regular() && journal_not_applied_reason(root, journal_file, *own, *journal)) {
    // nothing to lock or inspect
  } else if (journal) {
    TOLVANE_ASSIGN_OR_RETURN(auto held, lock_transaction_documents(root, journal->entries));
    TOLVANE_ASSIGN_OR_RETURN(auto inspection, inspect_journal_entries(root, journal_file, *journal));
    bool divergent = std::any_of(inspection.entries.begin(), inspection.entries.end(),
                                 [](const EntryInspection& e) { return e.state == EntryState::divergent; });
    if (!divergent) {
      return fail_invalid("transaction '" + std::string(id) + "' is safely recoverable; run transaction recover instead");
    }
    locks = std::move(held);
  } else if (detail::find_io(journal.error())) {
    return std::unexpected(std::move(journal).error());
  }

  const fs::path abandoned = abandoned_journal_path(root, id);
  if (in.entry_info(abandoned.filename())) return fail_invalid("abandoned journal already exists: " + display_path(abandoned));
  // Never replaces: an abandoned journal that appeared meanwhile is kept.
  if (auto moved = files.move_entry(in, journal_file.filename(), in, abandoned.filename()); !moved)
    return fail_io(moved.error(), journal_file);
  (void)files.sync_folder(in);
  return AbandonResult{std::string(id), journal_file, abandoned};
}

}  // namespace tolvane::sexp
