/*
 * Checks that a change to several files, committed through a journal in a root folder, ends up
 * complete or not made at all, whatever step fails. A commit takes transitions (path, text before,
 * text after), and a journal left behind by an interrupted commit is rolled forward by recovery,
 * by a later commit or by a single-file write. Fault tests install a failing file system for the
 * commit alone and drop it before recovery runs, while other tests write journals by hand to reach
 * states of their own choosing. Project supplies a standard three-file change and the predicates
 * that judge the folder afterwards.
 */
#include <gtest/gtest.h>

#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// Another kind of error comes back as marked text instead of a null dereference, so a comparison
// with the expected message fails and shows what the error really was.
std::string transaction_invalid_text(const Error& e) {
  const SexpError* s = sexp_error(e);
  if (!s || !s->as<SexpError::InvalidValue>()) return "<not InvalidValue: " + e.describe() + ">";
  return s->as<SexpError::InvalidValue>()->what;
}

// Null covers both an error that is no SexpError and a SexpError of another kind, so tests check
// the pointer before they read its reason, path or journal.
const SexpError::TransactionConflict* conflict_of(const Error& e) {
  const SexpError* s = sexp_error(e);
  return s ? s->as<SexpError::TransactionConflict>() : nullptr;
}

// Matches on the prefix alone, which is looser than list_journals: an abandoned or misnamed
// journal counts too. An empty result therefore means that nothing with this prefix is left
// directly in the folder; subfolders are not searched.
std::vector<std::string> journal_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : folder_names(dir)) {
    if (name.starts_with(".tolvane-transaction-")) out.push_back(name);
  }
  return out;
}

// Places a journal without running a commit. The file name is derived from the journal's own id,
// so name and content agree; tests that need them to differ write the file themselves.
void put_journal(const fs::path& root, const Journal& j) { write_file(journal_path(root, j.id), serialize_journal(j)); }

// A project with two existing sheets (one in a subfolder) and one new file.
struct Project {
  TempDir dir;
  fs::path root;
  Project() {
    // Conflict paths and journal folders are compared with root as exact paths, so root has to be
    // free of symlinks such as a linked system temp folder.
    root = fs::canonical(dir.path());
    fs::create_directory(root / "sub");
    write_file(root / "top.kicad_sch", "(kicad_sch top old)");
    write_file(root / "sub" / "child.kicad_sch", "(kicad_sch child old)");
  }
  // The three targets cover a relative path, an absolute path inside the root, and a file that
  // does not exist yet, whose before text is nullopt. Tests that put this change straight into a
  // journal must make the absolute path relative first.
  std::vector<Transition> change() const {
    return {{"top.kicad_sch", "(kicad_sch top old)", "(kicad_sch top new)"},
            {root / "sub" / "child.kicad_sch", "(kicad_sch child old)", "(kicad_sch child new)"},
            {"new.kicad_pro", std::nullopt, "{\"new\":true}"}};
  }
  bool all_old() const {
    return read_file(root / "top.kicad_sch") == "(kicad_sch top old)" &&
           read_file(root / "sub" / "child.kicad_sch") == "(kicad_sch child old)" && !fs::exists(root / "new.kicad_pro");
  }
  bool all_new() const {
    return read_file(root / "top.kicad_sch") == "(kicad_sch top new)" &&
           read_file(root / "sub" / "child.kicad_sch") == "(kicad_sch child new)" &&
           read_file(root / "new.kicad_pro") == "{\"new\":true}";
  }
  // Weaker than all_old or all_new: it accepts a mix of old and new files, as an interrupted
  // commit may leave, but no partial text. A missing sheet reads as nullopt and fails, whereas a
  // missing new.kicad_pro is simply its old state.
  bool each_old_or_new() const {
    auto top = read_file(root / "top.kicad_sch");
    auto child = read_file(root / "sub" / "child.kicad_sch");
    auto pro = read_file(root / "new.kicad_pro");
    return (top == "(kicad_sch top old)" || top == "(kicad_sch top new)") &&
           (child == "(kicad_sch child old)" || child == "(kicad_sch child new)") &&
           (!pro || *pro == "{\"new\":true}");
  }
};

}  // namespace

TEST(CommitFileTransaction, CreatesThreeFilesAndNoJournal) {
  TempDir dir;
  auto result = commit_file_transaction(
      dir.path(), {{"a.kicad_pro", std::nullopt, "{}"}, {"a.kicad_sch", std::nullopt, "(kicad_sch)"},
                   {"a.kicad_pcb", std::nullopt, "(kicad_pcb)"}});
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(result->transitions, 3u);
  // The id has the length and alphabet of a UUID in lower-case text form: 32 hex digits and four
  // dashes.
  EXPECT_EQ(result->id.size(), 36u);
  EXPECT_EQ(result->id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // folder_names leaves out the lock files that stay beside documents, so this exact list also
  // shows that neither a journal nor a scratch file was left.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"a.kicad_pcb", "a.kicad_pro", "a.kicad_sch"}));
}

TEST(CommitFileTransaction, LocksJournalsAndWritesInComponentOrder) {
  TempDir dir;
  fs::create_directory(dir / "a");
  for (const char* p : {"b.kicad_sch", "a.kicad_sch", "a/x.kicad_sch"}) write_file(dir / p, "(kicad_sch old)");
  FaultyFileSystem recorder;
  std::vector<std::string> renamed;
  recorder.after_rename = [&](const fs::path& to) {
    // The generic form gives forward slashes on each platform, so the recorded names can be
    // compared with literals.
    renamed.push_back(platform::path_bytes(fs::relative(to, dir.path()).generic_string<fs::path::value_type>()));
  };
  platform::ScopedFileSystem scoped(recorder);
  auto result = commit_file_transaction(
      dir.path(), {{"b.kicad_sch", "(kicad_sch old)", "(kicad_sch 1)"},
                   {"a.kicad_sch", "(kicad_sch old)", "(kicad_sch 2)"},
                   {"a/x.kicad_sch", "(kicad_sch old)", "(kicad_sch 3)"}});
  ASSERT_TRUE(result) << result.error().describe();
  // Paths are ordered component by component: the folder a sorts before the name a.kicad_sch. A
  // plain string sort would give the reverse, because '.' (0x2E) comes before '/' (0x2F). The
  // transitions were passed in as b, a, a/x, so the caller's order does not count either.
  EXPECT_EQ(renamed, (std::vector<std::string>{"a/x.kicad_sch", "a.kicad_sch", "b.kicad_sch"}));
}

TEST(CommitFileTransaction, RefusalsBeforeAnyJournal) {
  struct Case {
    const char* name;
    // Receives the project so that a case can prepare the disk before the commit starts, as the
    // symlink and editor lock cases do.
    std::function<std::vector<Transition>(const Project&)> transitions;
    std::string invalid;  // empty: checked by `check`
    std::function<void(const Project&, const Error&)> check;
  };
  std::vector<Case> cases = {
      {"empty", [](const Project&) { return std::vector<Transition>{}; },
       "file transaction needs at least one transition", nullptr},
      {"duplicate",
       [](const Project& p) {
         // Both entries reach the same file through different spellings, so duplicates have to be
         // found on resolved paths. The message shows the second spelling, the one that collided.
         return std::vector<Transition>{{"top.kicad_sch", "(kicad_sch top old)", "(kicad_sch x)"},
                                        {p.root / "." / "top.kicad_sch", "(kicad_sch top old)", "(kicad_sch y)"}};
       },
       "",
       [](const Project& p, const Error& e) {
         EXPECT_EQ(transaction_invalid_text(e),
                   "duplicate transaction target " + platform::display_path(p.root / "." / "top.kicad_sch"));
       }},
      {"unchanged",
       [](const Project&) {
         return std::vector<Transition>{{"top.kicad_sch", "(kicad_sch top old)", "(kicad_sch top old)"}};
       },
       "transaction target top.kicad_sch is unchanged", nullptr},
      {"escape",
       [](const Project&) {
         return std::vector<Transition>{{"../x.kicad_sch", std::nullopt, "(kicad_sch x)"}};
       },
       "transaction target escapes journal root: " + tolvane::test::shown_path("../x.kicad_sch"), nullptr},
      {"absolute elsewhere",
       [](const Project&) {
         // An absolute path is not refused as such, since change() uses one below the root; this
         // one is refused because it lies outside.
         return std::vector<Transition>{{"/x.kicad_sch", std::nullopt, "(kicad_sch x)"}};
       },
       "transaction target escapes journal root: " + tolvane::test::shown_path("/x.kicad_sch"), nullptr},
      {"missing folder",
       [](const Project&) {
         return std::vector<Transition>{{"nope/x.kicad_sch", std::nullopt, "(kicad_sch x)"}};
       },
       "",
       [](const Project&, const Error& e) {
         ASSERT_NE(sexp_error(e)->as<SexpError::Io>(), nullptr);
         EXPECT_EQ(sexp_error(e)->as<SexpError::Io>()->error.kind, "NotFound");
       }},
      {"exists though new",
       [](const Project&) {
         // A before text of nullopt claims that the file is absent. An existing file breaks that
         // claim and is reported as changed content, not overwritten.
         return std::vector<Transition>{{"top.kicad_sch", std::nullopt, "(kicad_sch x)"}};
       },
       "",
       [](const Project& p, const Error& e) {
         ASSERT_NE(conflict_of(e), nullptr) << e.describe();
         EXPECT_EQ(conflict_of(e)->reason, "content changed before the transaction committed");
         EXPECT_EQ(conflict_of(e)->path, p.root / "top.kicad_sch");
       }},
      {"changed",
       [](const Project&) {
         return std::vector<Transition>{{"top.kicad_sch", "(kicad_sch top other)", "(kicad_sch x)"}};
       },
       "", [](const Project&, const Error& e) { EXPECT_NE(conflict_of(e), nullptr) << e.describe(); }},
      {"symlink",
       [](const Project& p) {
         // Read through the link, the content equals the stated before text, so the refusal can
         // come only from the target being a link and not from a content conflict.
         fs::create_symlink(p.root / "top.kicad_sch", p.root / "link.kicad_sch");
         return std::vector<Transition>{{"link.kicad_sch", "(kicad_sch top old)", "(kicad_sch x)"}};
       },
       "",
       [](const Project& p, const Error& e) {
         EXPECT_EQ(transaction_invalid_text(e),
                   "transaction target must not be a symlink: " + platform::display_path(p.root / "link.kicad_sch"));
       }},
      {"kicad editor lock",
       [](const Project& p) {
         // The lock belongs to one sheet in a subfolder, yet the whole change must be refused,
         // including the targets that no editor has open.
         write_file(p.root / "sub" / "~child.kicad_sch.lck", "");
         return p.change();
       },
       "",
       [](const Project&, const Error& e) {
         EXPECT_NE(sexp_error(e)->as<SexpError::KiCadEditorLocked>(), nullptr) << e.describe();
       }},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "symlink" && !tolvane::test::symlinks_available()) continue;
    // A new project for each case keeps the link, lock file or changed state of one case out of
    // the next.
    Project p;
    auto transitions = c.transitions(p);
    auto result = commit_file_transaction(p.root, std::move(transitions));
    ASSERT_FALSE(result) << c.name;
    if (!c.invalid.empty()) {
      EXPECT_EQ(transaction_invalid_text(result.error()), c.invalid) << c.name;
    }
    if (c.check) c.check(p, result.error());
    // These three checks hold for each refusal: the error does not claim an uncertain outcome, all
    // files keep their old state (new.kicad_pro is still absent), and no journal exists that a
    // later recovery could roll forward.
    EXPECT_EQ(find_mutation_outcome_uncertain(result.error()), nullptr) << c.name;
    EXPECT_TRUE(p.all_old()) << c.name;
    EXPECT_TRUE(journal_names(p.root).empty()) << c.name;
  }
}

TEST(CommitFileTransaction, RootMustBeAnExistingFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The two bad roots fail differently: a plain file is an InvalidValue with its own message,
  // while a path that does not exist surfaces as the Io error of looking it up.
  auto not_dir = commit_file_transaction(dir / "file", {{"a", std::nullopt, "x"}});
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(transaction_invalid_text(not_dir.error()),
            "transaction journal root is not a directory: " + platform::display_path(dir / "file"));
  auto missing = commit_file_transaction(dir / "missing", {{"a", std::nullopt, "x"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(sexp_error(missing.error())->as<SexpError::Io>(), nullptr);
}

// Every disk-changing step of a commit fails in turn, once or as a power loss.
// Afterwards each target is its old or new text; after recovery the change is
// all-or-nothing, and it is "all" exactly when the failure said the outcome
// was uncertain (the journal had reached the disk).
TEST(CommitFileTransaction, FailureAtEveryStepThenRecoveryIsAllOrNothing) {
  for (auto mode : {FaultyFileSystem::Mode::once, FaultyFileSystem::Mode::crash}) {
    int uncertain_seen = 0, plain_seen = 0;
    // There is no fixed number of steps: n grows until a run finishes without reaching its fault,
    // and that last run is the undisturbed commit. A step added to the commit is thus covered
    // without a change here.
    for (int n = 1;; ++n) {
      Project p;
      FaultyFileSystem faulty;
      faulty.fail_at = n;
      faulty.mode = mode;
      Result<CommitResult> result;
      {
        // The failing file system is installed for this block alone. Recovery further down must
        // run on the normal one, as it would in a new process after the crash.
        platform::ScopedFileSystem scoped(faulty);
        result = commit_file_transaction(p.root, p.change());
      }
      SCOPED_TRACE(std::string(mode == FaultyFileSystem::Mode::once ? "once" : "crash") + " at step " + std::to_string(n));
      // Checked before recovery, because recovery would hide a half-written target by replacing
      // it.
      EXPECT_TRUE(p.each_old_or_new());
      // The error is looked at only when the commit failed; the short circuit matters, since a
      // successful result holds no error.
      bool uncertain = !result && find_mutation_outcome_uncertain(result.error());
      if (uncertain) {
        ++uncertain_seen;
        EXPECT_EQ(find_mutation_outcome_uncertain(result.error())->journal->parent_path(), p.root);
        EXPECT_NE(result.error().cause(), nullptr) << "the failing step stays in the chain";
      } else if (!result) {
        ++plain_seen;
      }
      auto recovered = recover_pending_transactions(p.root);
      ASSERT_TRUE(recovered) << recovered.error().describe();
      // Three outcomes meet here. Success and uncertain must both end in the new state, the latter
      // because the journal survived and was rolled forward. A plain failure must end in the old
      // state, and recovery must have found no journal to work on.
      if (result || uncertain) {
        EXPECT_TRUE(p.all_new()) << (result ? "success" : result.error().describe());
      } else {
        EXPECT_TRUE(p.all_old()) << result.error().describe();
        EXPECT_TRUE(recovered->empty());
      }
      EXPECT_TRUE(journal_names(p.root).empty());
      if (!faulty.triggered) break;
    }
    // Guards against an empty test: if no fault ever fired, the loop would stop at n = 1 with a
    // success and both counters at 0. More than three of each shows that faults hit both before
    // and after the journal was in place.
    EXPECT_GT(uncertain_seen, 3);
    EXPECT_GT(plain_seen, 3);
  }
}

TEST(CommitFileTransaction, AMoveIsACreateAndARemovalRolledForwardAtEveryStep) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("crash at step " + std::to_string(n));
    TempDir dir;
    fs::path root = fs::canonical(dir.path());
    write_file(root / "a.kicad_sch", "(kicad_sch a)");
    FaultyFileSystem faulty;
    faulty.fail_at = n;
    faulty.mode = FaultyFileSystem::Mode::crash;
    Result<CommitResult> result;
    {
      platform::ScopedFileSystem scoped(faulty);
      // The last field marks a removal, which goes with an empty after text. The names are chosen
      // so that path order alone would remove a.kicad_sch before b.kicad_sch is created; a crash
      // in between would then lose the sheet.
      result = commit_file_transaction(root, {{"a.kicad_sch", "(kicad_sch a)", std::string(), true},
                                              {"b.kicad_sch", std::nullopt, "(kicad_sch b)", false}});
    }
    // Before any recovery: the file is whole under its old name or its new
    // one (the new name is created before the old one is removed).
    EXPECT_TRUE(read_file(root / "a.kicad_sch") == "(kicad_sch a)" || read_file(root / "b.kicad_sch") == "(kicad_sch b)");
    auto recovered = recover_pending_transactions(root);
    ASSERT_TRUE(recovered) << recovered.error().describe();
    // The two states exclude each other, and leftovers match neither: with both files present, or
    // with none, moved and kept are false and the test fails.
    bool moved = !fs::exists(root / "a.kicad_sch") && read_file(root / "b.kicad_sch") == "(kicad_sch b)";
    bool kept = read_file(root / "a.kicad_sch") == "(kicad_sch a)" && !fs::exists(root / "b.kicad_sch");
    EXPECT_TRUE(moved || kept);
    // Kept is a valid end only for a commit that failed early; one that reported success must have
    // moved the file.
    if (result) {
      EXPECT_TRUE(moved);
    }
    EXPECT_TRUE(journal_names(root).empty());
    if (!faulty.triggered) break;
  }
  // Removing a file that is not there is no change at all.
  TempDir dir;
  // The before state is absent and a removal leaves it absent, so the entry is refused like a
  // replacement by equal text.
  auto none = commit_file_transaction(dir.path(), {{"x.kicad_sch", std::nullopt, std::string(), true}});
  ASSERT_FALSE(none);
  EXPECT_NE(transaction_invalid_text(none.error()).find("is unchanged"), std::string::npos);
}

// A parent that gains a sheet and the new child sheet, as add_hierarchical_sheet
// commits them, killed at every step: the parent never names a child that is
// not there, since new files are written before the files that name them.
TEST(CommitFileTransaction, NewFilesStandBeforeAnythingThatNamesThem) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("crash at step " + std::to_string(n));
    TempDir dir;
    fs::path root = fs::canonical(dir.path());
    write_file(root / "a.kicad_sch", "(kicad_sch parent)");
    FaultyFileSystem faulty;
    faulty.fail_at = n;
    faulty.mode = FaultyFileSystem::Mode::crash;
    {
      platform::ScopedFileSystem scoped(faulty);
      (void)commit_file_transaction(root, {{"a.kicad_sch", "(kicad_sch parent)", "(kicad_sch parent (sheet z))"},
                                           {"z.kicad_sch", std::nullopt, "(kicad_sch child)"}});
    }
    // No recovery runs here, so this is the state a reader would meet right after the crash. Since
    // a.kicad_sch sorts before z.kicad_sch, writing in path order alone would let the parent name
    // a child that does not exist yet.
    if (read_file(root / "a.kicad_sch") == "(kicad_sch parent (sheet z))") {
      EXPECT_EQ(read_file(root / "z.kicad_sch"), "(kicad_sch child)");
    }
    if (!faulty.triggered) break;
  }
}

// A single-file edit after a killed commit: the journal that covers the file
// is rolled forward first, so the edit (made against the text before the
// commit) is a plain conflict, and the journal never becomes divergent.
TEST(RecoverPendingTransactions, ASingleFileWriteFinishesTheJournalThatCoversItFirst) {
  Project p;
  // Counts the replacing renames and fails the second without carrying it out. In this change the
  // first is sub/child.kicad_sch and the second top.kicad_sch, so the commit stops with the child
  // new, the top sheet old and its journal on disk.
  struct FailSecondRename : FaultyFileSystem {
    int seen = 0;
    platform::SysResult<void> replace_entry(const platform::HeldFolder& folder, const fs::path& a,
                                            const fs::path& b) override {
      if (++seen == 2) return std::unexpected(EIO);
      return FileSystem::replace_entry(folder, a, b);
    }
  } failing;
  {
    platform::ScopedFileSystem scoped(failing);
    ASSERT_FALSE(commit_file_transaction(p.root, p.change()));
  }
  ASSERT_EQ(journal_names(p.root).size(), 1u);
  ASSERT_EQ(read_file(p.root / "top.kicad_sch"), "(kicad_sch top old)");
  // A stale scratch file of the document, left by a writer that is gone.
  write_file(p.root / "top.kicad_sch.999999999.1.kicad_tmp", "partial");

  auto edit = write_document_if_unchanged(p.root / "top.kicad_sch", DocumentKind::schematic, "(kicad_sch top old)",
                                          "(kicad_sch top edited)");
  ASSERT_FALSE(edit);
  // The kind is Conflict, the one for a single document, and not TransactionConflict: the journal
  // was completed without trouble, and just the caller's before text is out of date.
  EXPECT_NE(sexp_error(edit.error())->as<SexpError::Conflict>(), nullptr) << edit.error().describe();
  EXPECT_TRUE(p.all_new());
  EXPECT_TRUE(journal_names(p.root).empty());
  // The same edit goes through once its before text is the one the finished commit left.
  EXPECT_TRUE(write_document_if_unchanged(p.root / "top.kicad_sch", DocumentKind::schematic, "(kicad_sch top new)",
                                          "(kicad_sch top edited)"));
  EXPECT_FALSE(fs::exists(p.root / "top.kicad_sch.999999999.1.kicad_tmp"));

  // A file in a subfolder finds the journal of the folder above it.
  {
    platform::ScopedFileSystem scoped(failing);
    // The counter goes on from the first commit, so it has to return to 0 for the second rename to
    // fail again. The child is written first once more, and top.kicad_sch is the one left behind.
    failing.seen = 0;
    ASSERT_FALSE(commit_file_transaction(
        p.root, {{"top.kicad_sch", "(kicad_sch top edited)", "(kicad_sch top 2)"},
                 {p.root / "sub" / "child.kicad_sch", "(kicad_sch child new)", "(kicad_sch child 2)"}}));
  }
  ASSERT_EQ(journal_names(p.root).size(), 1u);
  EXPECT_TRUE(write_document_if_unchanged(p.root / "sub" / "child.kicad_sch", DocumentKind::schematic,
                                          "(kicad_sch child 2)", "(kicad_sch child 3)"));
  // The write above named the child alone. That the top sheet is new as well shows the journal in
  // the parent folder was found and all of its entries were applied.
  EXPECT_EQ(read_file(p.root / "top.kicad_sch"), "(kicad_sch top 2)");
  EXPECT_TRUE(journal_names(p.root).empty());
}

TEST(RecoverPendingTransactions, RemovesScratchFilesThatNoLiveWriterHolds) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // The number after the document name is the writer's process id. Using this process's own id
  // gives a scratch file whose writer is certainly alive, whereas 999999999 stands for one that is
  // gone.
  const std::string self = std::to_string(platform::process_id());
  const std::vector<std::string> stale = {"top.kicad_sch.999999999.4.kicad_tmp", ".tolvane-aB3xYz"};
  // The last four names fall outside the scratch patterns: one has no process id, one has eight
  // characters where the pattern takes six, and the others are an ordinary file and an abandoned
  // journal. Recovery must not delete what it does not recognise.
  const std::vector<std::string> kept = {
      "top.kicad_sch." + self + ".7.kicad_tmp",  // this process's own writer
      ".tolvane-held01",                         // a live writer holds it
      "top.kicad_sch.kicad_tmp", ".tolvane-toolong7", "notes.txt", ".tolvane-transaction-x.abandoned.json"};
  for (const auto& n : stale) write_file(root / n, "partial");
  for (const auto& n : kept) write_file(root / n, "keep");
  auto& files = platform::file_system();
  // This name carries no process id, so a lock on the open file is the sign of a live writer. The
  // handle has to stay open until recovery has returned, or the file would look stale.
  auto held = files.open(root / ".tolvane-held01", platform::OpenMode::read);
  ASSERT_TRUE(held);
  ASSERT_TRUE(files.try_lock(*held, true));

  auto recovered = recover_pending_transactions(root);
  ASSERT_TRUE(recovered) << recovered.error().describe();
  (void)files.close(*held);
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(root / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(root / n)) << n;

  // Three kinds of answer: the process id if the name holds one, 0 for a scratch name without an
  // id, and nullopt for a name that is no scratch file. The last three are rejected for an empty
  // document name, a non-numeric id and a dash among the six characters.
  EXPECT_EQ(scratch_file_owner("a.kicad_sch.12.3.kicad_tmp"), 12);
  EXPECT_EQ(scratch_file_owner(".tolvane-abcdef"), 0);
  EXPECT_EQ(scratch_file_owner(".12.3.kicad_tmp"), std::nullopt);
  EXPECT_EQ(scratch_file_owner("a.x.3.kicad_tmp"), std::nullopt);
  EXPECT_EQ(scratch_file_owner(".tolvane-abc-ef"), std::nullopt);
}

TEST(CommitFileTransaction, ALaterCommitFinishesAnInterruptedOneFirst) {
  Project p;
  // The second replacing rename (the second existing target) fails.
  struct FailSecondRename : FaultyFileSystem {
    int seen = 0;
    platform::SysResult<void> replace_entry(const platform::HeldFolder& folder, const fs::path& a,
                                            const fs::path& b) override {
      if (++seen == 2) return std::unexpected(EIO);
      return FileSystem::replace_entry(folder, a, b);
    }
  } failing;
  {
    platform::ScopedFileSystem scoped(failing);
    auto result = commit_file_transaction(p.root, p.change());
    ASSERT_FALSE(result);
    EXPECT_NE(find_mutation_outcome_uncertain(result.error()), nullptr);
  }
  EXPECT_EQ(read_file(p.root / "new.kicad_pro"), "{\"new\":true}") << "new.kicad_pro sorts first";
  EXPECT_EQ(read_file(p.root / "sub" / "child.kicad_sch"), "(kicad_sch child new)");
  EXPECT_EQ(read_file(p.root / "top.kicad_sch"), "(kicad_sch top old)");
  EXPECT_EQ(journal_names(p.root).size(), 1u);

  // This commit touches none of the interrupted targets, yet it must finish the journal first
  // because both share the same root.
  auto next = commit_file_transaction(p.root, {{"other.kicad_sch", std::nullopt, "(kicad_sch o)"}});
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_TRUE(p.all_new());
  EXPECT_TRUE(journal_names(p.root).empty());
}

TEST(RecoverPendingTransactions, RollsForwardPendingAndAppliedJournals) {
  Project p;
  EXPECT_TRUE(recover_pending_transactions(p.root)->empty());
  Journal pending{1, "pending", p.change()};
  // Journal entries must be relative to the root, and change() holds one absolute path. Joining an
  // absolute path to root yields that path itself, so this one expression handles both forms.
  for (auto& e : pending.entries) e.path = fs::relative(p.root / e.path, p.root);
  put_journal(p.root, pending);
  auto first = recover_pending_transactions(p.root);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].id, "pending");
  // Counts the files actually written: three here, and 0 in the second run, where the targets
  // already hold the new text. That second journal is still reported and removed, so a recovery
  // that was itself interrupted can be repeated.
  EXPECT_EQ((*first)[0].rewritten, 3u);
  EXPECT_TRUE(p.all_new());

  put_journal(p.root, pending);  // everything already applied
  auto second = recover_pending_transactions(p.root);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].rewritten, 0u);
  EXPECT_TRUE(journal_names(p.root).empty());
}

TEST(RecoverPendingTransactions, DivergentEntryWritesNothingAndStopsLaterJournals) {
  Project p;
  write_file(p.root / "b.kicad_sch", "b old");
  // "a-..." sorts before "b-...": the first is divergent, the second pending.
  Journal divergent{1, "a-divergent",
                    {{"sub/child.kicad_sch", "(kicad_sch child old)", "child new"},
                     {"top.kicad_sch", "(kicad_sch top something else)", "top new"}}};
  // Valid by itself and ready to be applied, so b.kicad_sch staying old below can be due only to
  // the stop at the journal before it.
  Journal later{1, "b-pending", {{"b.kicad_sch", "b old", "b new"}}};
  put_journal(p.root, divergent);
  put_journal(p.root, later);
  // Within the divergent journal the child entry comes first and still matches its before text. It
  // may be written only after all entries have been compared with the disk, otherwise the folder
  // would be left half changed.
  auto result = recover_pending_transactions(p.root);
  ASSERT_FALSE(result);
  const auto* c = conflict_of(result.error());
  ASSERT_NE(c, nullptr) << result.error().describe();
  EXPECT_EQ(c->reason, "content matches neither the before image nor replacement");
  EXPECT_EQ(c->path, p.root / "top.kicad_sch");
  EXPECT_EQ(c->journal, journal_path(p.root, "a-divergent"));
  EXPECT_EQ(result.error().message(), "transaction conflict in " +
                                          platform::display_path(journal_path(p.root, "a-divergent")) + ": " +
                                          platform::display_path(p.root / "top.kicad_sch") +
                                          ": content matches neither the before image nor replacement");
  EXPECT_TRUE(p.all_old()) << "the pending entry before the divergent one is not written";
  EXPECT_EQ(read_file(p.root / "b.kicad_sch"), "b old");
  // Both journals stay, so neither the recorded change nor the evidence of the conflict is lost.
  EXPECT_EQ(journal_names(p.root).size(), 2u);

  // A commit in the folder fails the same way until the journal is dealt with.
  auto commit = commit_file_transaction(p.root, {{"x.kicad_sch", std::nullopt, "x"}});
  ASSERT_FALSE(commit);
  EXPECT_NE(conflict_of(commit.error()), nullptr);
  EXPECT_FALSE(fs::exists(p.root / "x.kicad_sch"));
}

TEST(RecoverPendingTransactions, DeletedTargetWithBeforeImageIsDivergentAbsentNewFileIsDue) {
  Project p;
  // The entry expects the text "was here", but the file is missing, which is neither the before
  // nor the after state. Creating it would undo a deletion made by someone else.
  put_journal(p.root, Journal{1, "j", {{"gone.kicad_sch", "was here", "new"}}});
  auto result = recover_pending_transactions(p.root);
  ASSERT_FALSE(result);
  EXPECT_NE(conflict_of(result.error()), nullptr);
  // Cleared by hand, since a divergent journal that sorts first would stop recovery before it
  // reached the next one. In that one the before text is nullopt, so the missing file is the
  // expected state and gets created.
  fs::remove(journal_path(p.root, "j"));
  put_journal(p.root, Journal{1, "k", {{"fresh.kicad_sch", std::nullopt, "new"}}});
  ASSERT_TRUE(recover_pending_transactions(p.root));
  EXPECT_EQ(read_file(p.root / "fresh.kicad_sch"), "new");
}

// A commit still running elsewhere holds the targets' locks; by the time the
// recovery gets them that commit has finished and removed its own journal.
TEST(RecoverPendingTransactions, JournalRemovedWhileWaitingForLocksIsDone) {
  Project p;
  Journal j{1, "racing", {{"top.kicad_sch", "(kicad_sch top old)", "(kicad_sch top new)"}}};
  put_journal(p.root, j);
  FaultyFileSystem racing;
  bool finished = false;
  // Plays the other process from inside the recovery: the journal has been listed, and it vanishes
  // just before a lock is taken. The flag limits this to the first lock, as the hook may be called
  // again.
  racing.before_flock = [&] {
    if (finished) return;
    finished = true;
    write_file(p.root / "top.kicad_sch", "(kicad_sch top new)");
    fs::remove(journal_path(p.root, "racing"));
  };
  platform::ScopedFileSystem scoped(racing);
  auto result = recover_pending_transactions(p.root);
  ASSERT_TRUE(result) << result.error().describe();
  // Nothing is reported, because this recovery completed no journal itself; a journal that has
  // vanished counts as finished and not as a read error.
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(read_file(p.root / "top.kicad_sch"), "(kicad_sch top new)");
}

TEST(ListJournals, OnlyPendingJournalNames) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // An id has 1 to 128 ASCII letters, digits, dashes or underscores, followed by exactly .json.
  // The lengths 129 and 128 sit on either side of the limit, and the abandoned name drops out
  // because its id would contain a dot.
  for (std::string name : std::vector<std::string>{".tolvane-transaction-abc.abandoned.json", ".tolvane-transaction-.json",
                           ".tolvane-transaction-a b.json", ".tolvane-transaction-x.JSON",
                           ".tolvane-transaction-" + std::string(129, 'a') + ".json", ".tolvane-transaction-\xFF.json",
                           ".tolvane-transaction-A_b-9.json", ".tolvane-transaction-" + std::string(128, 'z') + ".json"}) {
    write_file(root / name, "");
  }
  // Listing goes by name and not by file type, so the folder is included; read_journal is the one
  // that refuses it. The result is sorted by byte value, with the capital A ahead of d and z.
  fs::create_directory(root / ".tolvane-transaction-dir.json");
  auto listed = list_journals(root);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<fs::path>{root / ".tolvane-transaction-A_b-9.json",
                                            root / ".tolvane-transaction-dir.json",
                                            root / (".tolvane-transaction-" + std::string(128, 'z') + ".json")}));
}

TEST(ReadJournal, ValidationTexts) {
  struct Case {
    const char* name;
    // Names the file on disk, separately from the id inside the content, so that the two can
    // disagree.
    std::string file_id;
    std::function<std::string(const fs::path&)> content;
    std::function<std::string(const fs::path&)> message;
  };
  // Serializing does not validate, which is what lets these cases write journals that reading must
  // refuse.
  auto j = [](std::uint32_t version, std::string id, std::vector<JournalEntry> entries) {
    return serialize_journal(Journal{version, std::move(id), std::move(entries)});
  };
  std::vector<Case> cases = {
      {"id mismatch", "one",
       [&](const fs::path&) {
         return j(1, "two", {{"a", std::nullopt, "x"}});
       },
       [](const fs::path& r) {
         return "transaction journal ID does not match its filename: " + platform::display_path(journal_path(r, "one"));
       }},
      {"version", "v",
       [&](const fs::path&) {
         return j(2, "v", {{"a", std::nullopt, "x"}});
       },
       [](const fs::path& r) {
         return "unsupported transaction journal version 2 in " + platform::display_path(journal_path(r, "v"));
       }},
      {"invalid id before version", "w",
       [&](const fs::path&) {
         // Wrong in three ways: a dot in the id, an id unlike the file name, and version 2. The
         // expected message fixes which check comes first.
         return j(2, "w.x", {{"a", std::nullopt, "x"}});
       },
       [](const fs::path&) {
         return std::string("transaction ID must contain only ASCII letters, digits, '-' or '_'");
       }},
      {"no entries", "e", [&](const fs::path&) { return j(1, "e", {}); },
       [](const fs::path&) { return std::string("transaction journal has no entries"); }},
      {"absolute entry", "abs",
       [&](const fs::path& r) {
         // The path lies inside the root and is refused all the same: in a journal, unlike in a
         // transition, an absolute path is not accepted.
         return j(1, "abs", {{r / "a", std::nullopt, "x"}});
       },
       [](const fs::path&) { return std::string("transaction journal contains an unsafe or duplicate path"); }},
      {"dotdot entry", "up",
       [&](const fs::path& r) {
         // Although sub/../a resolves to a file inside the root, the dotdot component alone is
         // enough for a refusal.
         return j(1, "up", {{"sub/../a", std::nullopt, "x"}});
         (void)r;
       },
       [](const fs::path&) { return std::string("transaction journal contains an unsafe or duplicate path"); }},
      {"repeated entry", "rep",
       [&](const fs::path&) {
         return j(1, "rep", {{"a", std::nullopt, "x"}, {"./a", std::nullopt, "y"}});
       },
       [](const fs::path&) { return std::string("transaction journal contains an unsafe or duplicate path"); }},
      {"not json", "bad", [](const fs::path&) { return std::string("{"); },
       [](const fs::path& r) {
         return "invalid transaction journal " + platform::display_path(journal_path(r, "bad")) +
                ": EOF while parsing an object at line 1 column 1";
       }},
  };
  for (const Case& c : cases) {
    Project p;
    fs::create_directory(p.root / "sub");
    write_file(journal_path(p.root, c.file_id), c.content(p.root));
    auto read = read_journal(p.root, journal_path(p.root, c.file_id));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(transaction_invalid_text(read.error()), c.message(p.root)) << c.name;
  }
  Project p;
  fs::create_directory(journal_path(p.root, "dir"));
  auto dir = read_journal(p.root, journal_path(p.root, "dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(transaction_invalid_text(dir.error()),
            "transaction journal must be a regular file, not a symlink or directory: " +
                platform::display_path(journal_path(p.root, "dir")));
  // The commit has an unrelated target and fails at the unreadable journal in its root, since it
  // has to deal with pending journals before it may write.
  auto commit = commit_file_transaction(p.root, {{"x", std::nullopt, "x"}});
  ASSERT_FALSE(commit) << "a folder named like a journal blocks every commit";
}
