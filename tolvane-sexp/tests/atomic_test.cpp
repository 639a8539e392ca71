/*
 * Runs the atomic write functions, the editor lock inspection, the content sniffing and the export
 * target check against files in temporary folders. A typical test puts a file in place, makes one
 * call, then checks three things: the returned status, the bytes now on disk and, where scratch
 * files matter, the full list of names in the folder. Failures that a real disk won't produce on
 * demand come from a FaultyFileSystem, whose hooks are set first and which then takes effect
 * through a ScopedFileSystem until that object's scope ends. Errors are told apart by type, since
 * a conflict, a lock, an I/O failure, a wrong kind and an uncertain outcome mean different things
 * to a caller.
 */
#include <gtest/gtest.h>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// Compares the whole listing, so a leftover scratch file fails the check just as a missing file
// does. The expected names are sorted here and may be given in any order, which relies on
// folder_names returning a sorted list. The vector is taken by value, so a caller can use its own
// list again afterwards.
bool only_names(const fs::path& dir, std::vector<std::string> expected) {
  std::sort(expected.begin(), expected.end());
  return folder_names(dir) == expected;
}

}  // namespace

// The lock name is the document's own file name, letter case kept, between "~" and ".lck" in the
// same folder. The extension is matched without regard to case, and file kinds that have no such
// lock give nullopt rather than a path.
TEST(KicadEditorLock, LockPathRules) {
  TempDir dir;
  write_file(dir / "Board.KICAD_PCB", "x");
  EXPECT_EQ(kicad_lock_path(dir / "Board.KICAD_PCB"), dir / "~Board.KICAD_PCB.lck");
  EXPECT_EQ(kicad_lock_path(dir / "new.kicad_sch"), dir / "~new.kicad_sch.lck") << "an absent document has one too";
  EXPECT_EQ(kicad_lock_path(dir / "p.kicad_pro"), std::nullopt);
  EXPECT_EQ(kicad_lock_path(dir / "s.kicad_sym"), std::nullopt);
  EXPECT_EQ(kicad_lock_path(dir.path()), std::nullopt) << "a folder's extension is none";
  // The skip returns from the test at this point, so the rules above are checked even where links
  // can't be made.
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << tolvane::test::kNoSymlinks;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "top.kicad_sch", "x");
  fs::create_symlink(dir / "real" / "top.kicad_sch", dir / "link.kicad_sch");
  EXPECT_EQ(kicad_lock_path(dir / "link.kicad_sch"), dir / "real" / "~top.kicad_sch.lck")
      << "the lock lies beside the link's final target";
}

// The expected kind drives both checks: inspect_kicad_lock must report it, and the write must
// succeed exactly when it is absent.
TEST(KicadEditorLock, PresentFolderDanglingAndUnreadableAllBlock) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    KicadLockState::Kind kind;
  };
  // What counts is that the name exists, not what it is. The dangling link shows this best: a
  // lookup that follows the link finds nothing and would call the lock absent, while one that
  // looks at the link itself finds it present.
  std::vector<Case> cases = {
      {"file", [](const TempDir& d) { write_file(d / "~a.kicad_sch.lck", ""); }, KicadLockState::Kind::present},
      {"folder", [](const TempDir& d) { fs::create_directory(d / "~a.kicad_sch.lck"); }, KicadLockState::Kind::present},
      {"dangling link", [](const TempDir& d) { fs::create_symlink(d / "gone", d / "~a.kicad_sch.lck"); },
       KicadLockState::Kind::present},
      {"absent", [](const TempDir&) {}, KicadLockState::Kind::absent},
  };
  for (const Case& c : cases) {
    // A continue, not GTEST_SKIP, because a skip would end the test and drop the cases that need
    // no link. The string_view makes this a comparison of characters instead of pointers.
    if (std::string_view(c.name) == "dangling link" && !tolvane::test::symlinks_available()) continue;
    // A new folder for each case keeps one case's lock from blocking the next.
    TempDir dir;
    write_file(dir / "a.kicad_sch", "(kicad_sch old)");
    c.make(dir);
    EXPECT_EQ(inspect_kicad_lock(dir / "a.kicad_sch").kind, c.kind) << c.name;
    // The expected text equals what the file holds, so a conflict can't be the cause of a refusal;
    // only the lock differs between the cases.
    auto written = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch old)",
                                               "(kicad_sch new)");
    EXPECT_EQ(written.has_value(), c.kind == KicadLockState::Kind::absent) << c.name;
    if (!written) {
      const auto* locked = sexp_error(written.error())->as<SexpError::KiCadEditorLocked>();
      ASSERT_NE(locked, nullptr) << c.name;
      // The lock could be looked at here, so there is no inspection error to report. The
      // unreadable lock in the next test is the opposite case.
      EXPECT_EQ(locked->inspection_error, std::nullopt);
      EXPECT_EQ(written.error().message(), "KiCad editor lock blocks write to " +
                                               platform::display_path(dir / "a.kicad_sch") + ": " +
                                               platform::display_path(dir / "~a.kicad_sch.lck"));
      EXPECT_EQ(read_file(dir / "a.kicad_sch"), "(kicad_sch old)") << c.name;
    }
  }
}

// A lock whose state can't be determined blocks the write as a present one does. The user sees the
// same message; the reason for the failed look is kept apart, in inspection_error and in the
// diagnostic text.
TEST(KicadEditorLock, UnreadableLockCountsAsPresentWithTheSameText) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "(kicad_sch old)");
  FaultyFileSystem faulty;
  // An errno value returned from the hook makes that one lstat fail, and nullopt lets the call go
  // ahead. Matching on the lock's name keeps lookups of the document itself working.
  faulty.on_lstat = [](const fs::path& p) -> std::optional<int> {
    if (p.filename() == "~a.kicad_sch.lck") return EACCES;
    return std::nullopt;
  };
  // Declared after faulty and therefore destroyed before it, so the installed file system is not
  // left referring to a dead object.
  platform::ScopedFileSystem scoped(faulty);
  auto state = inspect_kicad_lock(dir / "a.kicad_sch");
  EXPECT_EQ(state.kind, KicadLockState::Kind::unreadable);
  EXPECT_EQ(state.error, EACCES);
  auto written = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch old)",
                                             "(kicad_sch new)");
  ASSERT_FALSE(written);
  const auto* locked = sexp_error(written.error())->as<SexpError::KiCadEditorLocked>();
  ASSERT_NE(locked, nullptr);
  // Asserted, not merely expected, because the next line dereferences the optional.
  ASSERT_TRUE(locked->inspection_error);
  EXPECT_NE(locked->inspection_error->find("Permission denied"), std::string::npos);
  EXPECT_EQ(written.error().message(), "KiCad editor lock blocks write to " +
                                           platform::display_path(dir / "a.kicad_sch") + ": " +
                                           platform::display_path(dir / "~a.kicad_sch.lck"));
  EXPECT_NE(sexp_error(written.error())->diagnostic_for_testing().find("inspection_error: Some("), std::string::npos);
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "(kicad_sch old)");
}

// Pins down that the lock is looked up twice during a replacement: once when no lock exists yet,
// and again after the scratch file is written but before the target is touched.
TEST(KicadEditorLock, LockAppearingDuringTheWriteStopsItBeforeTheRename) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "old");
  FaultyFileSystem faulty;
  int lstats = 0;
  faulty.on_lstat = [&](const fs::path& p) -> std::optional<int> {
    // The name test comes first, so only lookups of the lock are counted. The first finds nothing
    // and lets the write start; the second creates the lock just before it is looked up, and so
    // must see it. A change in how often the code looks up the lock shifts this moment and needs
    // another number here.
    if (p.filename() == "~a.kicad_sch.lck" && ++lstats == 2) write_file(p, "");  // KiCad opens it now
    return std::nullopt;
  };
  platform::ScopedFileSystem scoped(faulty);
  auto written = replace_file_atomically(dir / "a.kicad_sch", "new");
  ASSERT_FALSE(written);
  EXPECT_NE(sexp_error(written.error())->as<SexpError::KiCadEditorLocked>(), nullptr);
  EXPECT_TRUE(only_names(dir.path(), {"a.kicad_sch", "~a.kicad_sch.lck"})) << "the scratch file is gone";
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "old");
}

TEST(ReplaceFileAtomically, CreatesKeepsPermissionsAndLeavesNoScratch) {
  TempDir dir;
  ASSERT_TRUE(replace_file_atomically(dir / "new.kicad_sch", "one"));
  EXPECT_EQ(read_file(dir / "new.kicad_sch"), "one");
  // These bits are 0640, which is neither the usual 0644 of a new file nor the 0600 of a private
  // temporary one. They survive the second write only if the replacement copies them from the old
  // file.
  fs::permissions(dir / "new.kicad_sch", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(replace_file_atomically(dir / "new.kicad_sch", "two"));
  EXPECT_EQ(read_file(dir / "new.kicad_sch"), "two");
#ifndef _WIN32
  // Windows keeps only the read-only attribute, not these permission bits.
  EXPECT_EQ(fs::status(dir / "new.kicad_sch").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
  EXPECT_TRUE(only_names(dir.path(), {"new.kicad_sch"}));
}

// A scratch name that is already taken is skipped for the next counter value, and after sixteen
// taken names the write gives up. The files in the way belong to someone else and must still be
// there afterwards.
TEST(ReplaceFileAtomically, ScratchNameExhaustionCreatesNothing) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "old");
  // Reading the counter doesn't use up a value, as the check for first + 16 further down shows. If
  // it reads 5, the loop occupies 5 to 20, the failed write tries just those, and the counter then
  // stands at 21.
  std::uint64_t first = next_scratch_counter_for_testing();
  std::vector<std::string> names = {"a.kicad_sch"};
  for (std::uint64_t i = first; i < first + 16; ++i) {
    // This has to match the scratch name the writer builds, character for character: target name,
    // process id, counter, suffix. With any difference the writer would find a free name and the
    // expected failure would not happen.
    std::string name = "a.kicad_sch." + std::to_string(getpid()) + "." + std::to_string(i) + ".kicad_tmp";
    write_file(dir / name, "foreign");
    names.push_back(name);
  }
  auto written = replace_file_atomically(dir / "a.kicad_sch", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(sexp_error(written.error())->as<SexpError::Io>()->error.kind, "AlreadyExists");
  EXPECT_TRUE(only_names(dir.path(), names));
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "old");
  EXPECT_EQ(next_scratch_counter_for_testing(), first + 16);
  // The counter has moved past the occupied names, so the same call now succeeds at its first
  // attempt without anything having been cleaned up.
  ASSERT_TRUE(replace_file_atomically(dir / "a.kicad_sch", "new"));
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "new");
  EXPECT_TRUE(only_names(dir.path(), names));
}

// Every disk-changing step of the two replacement operations fails in turn,
// once and as a power loss: the target is always exactly its old or its new
// text, and a failure before the rename leaves no scratch file behind.
TEST(ReplaceFileAtomically, FailureAtEveryStepIsOldOrNew) {
  for (auto mode : {FaultyFileSystem::Mode::once, FaultyFileSystem::Mode::crash}) {
    for (bool create : {false, true}) {
      // The loop has no upper bound because the number of steps is not written down here. Run n
      // makes step n fail; once n is past the last step nothing triggers and the loop ends. An
      // operation of five steps would thus take six runs, the sixth a plain success.
      for (int n = 1;; ++n) {
        TempDir dir;
        if (!create) write_file(dir / "a.kicad_sch", "old");
        FaultyFileSystem faulty;
        faulty.fail_at = n;
        faulty.mode = mode;
        Status written;
        {
          // The inner block removes the faulty file system before the checks below, so they read
          // the real state of the disk, as a program would after a restart.
          platform::ScopedFileSystem scoped(faulty);
          written = create ? create_file_with_tempfile(dir / "a.kicad_sch", "new")
                           : replace_file_atomically(dir / "a.kicad_sch", "new");
        }
        auto now = read_file(dir / "a.kicad_sch");
        SCOPED_TRACE("step " + std::to_string(n) + (create ? " create" : " replace"));
        // Three outcomes are allowed. Success and an uncertain outcome both require the new text;
        // an ordinary error promises that nothing changed, which means the old text or, when
        // creating, no file at all.
        if (written) {
          EXPECT_EQ(now, "new");
        } else if (find_mutation_outcome_uncertain(written.error())) {
          EXPECT_EQ(now, "new") << "uncertain only after the rename";
        } else {
          EXPECT_EQ(now, create ? std::nullopt : std::optional<std::string>("old"));
          // After a simulated power loss the cleanup can't run either, so a scratch file may stay
          // behind; only the single failure must leave the folder tidy.
          if (mode == FaultyFileSystem::Mode::once) {
            EXPECT_TRUE(only_names(dir.path(), create ? std::vector<std::string>{} : std::vector<std::string>{"a.kicad_sch"}))
                << written.error().describe();
          }
        }
        // Tested after the checks, so the final run without a fault is verified too.
        if (!faulty.triggered) break;
      }
    }
  }
}

// Unlike replace_file_atomically, this function only creates: a taken name is an AlreadyExists
// error, and the scratch file is removed on that path as well.
TEST(WriteDocumentViaTempfile, NeverReplacesAnExistingDocument) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "old");
  auto written = write_document_via_tempfile(dir / "a.kicad_sch", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(sexp_error(written.error())->as<SexpError::Io>()->error.kind, "AlreadyExists");
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "old");
  EXPECT_TRUE(only_names(dir.path(), {"a.kicad_sch"}));
  ASSERT_TRUE(write_document_via_tempfile(dir / "b.kicad_sch", "fresh"));
  EXPECT_EQ(read_file(dir / "b.kicad_sch"), "fresh");
}

TEST(WriteDocumentIfUnchanged, ConflictLeavesTheFileUntouched) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "(kicad_sch A)");
  // The time stamp catches what the content check can't: a file that was rewritten with the same
  // bytes.
  auto before = fs::last_write_time(dir / "a.kicad_sch");
  auto written = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch B)", "(kicad_sch C)");
  ASSERT_FALSE(written);
  ASSERT_NE(sexp_error(written.error())->as<SexpError::Conflict>(), nullptr);
  EXPECT_EQ(written.error().message(),
            "write conflict: " + platform::display_path(dir / "a.kicad_sch") + " changed since it was read");
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "(kicad_sch A)");
  EXPECT_EQ(fs::last_write_time(dir / "a.kicad_sch"), before);
  EXPECT_TRUE(only_names(dir.path(), {"a.kicad_sch"}));

  // The same replacement goes through once the expected text matches, so the mismatch alone caused
  // the refusal above.
  ASSERT_TRUE(write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch A)", "(kicad_sch C)"));
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "(kicad_sch C)");
}

// Neither failure may look like a conflict, which would tell the caller that someone edited the
// file. The byte 0xFF can't occur in UTF-8, and it is passed as the expected text too, so the
// error stems from the encoding and not from a difference.
TEST(WriteDocumentIfUnchanged, MissingAndInvalidDocumentsAreIoNotConflict) {
  TempDir dir;
  auto missing = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "", "(kicad_sch x)");
  ASSERT_FALSE(missing);
  EXPECT_EQ(sexp_error(missing.error())->as<SexpError::Io>()->error.kind, "NotFound");
  write_file(dir / "b.kicad_sch", "\xFF");
  auto invalid = write_document_if_unchanged(dir / "b.kicad_sch", DocumentKind::schematic, "\xFF", "(kicad_sch x)");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(sexp_error(invalid.error())->as<SexpError::Io>()->error.kind, "InvalidData");
}

// The write reads the file back after its rename. By then the old text is gone, so finding other
// content can't be reported as an untouched file; the result is an uncertain outcome that carries
// the path.
TEST(WriteDocumentIfUnchanged, DifferentReadBackIsUncertainNotConflict) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "(kicad_sch old)");
  FaultyFileSystem faulty;
  // Something outside the lock (KiCad, an editor) writes right after the rename.
  faulty.after_rename = [](const fs::path& to) { write_file(to, "someone else"); };
  platform::ScopedFileSystem scoped(faulty);
  auto written = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch old)", "(kicad_sch new)");
  ASSERT_FALSE(written);
  const auto* uncertain = find_mutation_outcome_uncertain(written.error());
  ASSERT_NE(uncertain, nullptr);
  EXPECT_EQ(uncertain->path, dir / "a.kicad_sch");
  // An uncertain outcome is not a SexpError at all, so code that handles only sexp_error must look
  // for it separately with find_mutation_outcome_uncertain.
  EXPECT_EQ(sexp_error(written.error()), nullptr) << "not reported as a conflict";
}

// A write names its document's kind; a file of another kind, by its name or
// by its first token, is refused and left byte for byte as it was.
TEST(WriteDocumentIfUnchanged, RefusesAFileOfAnotherKind) {
  struct Case {
    const char* name;
    std::string text;  // what the file holds
    DocumentKind kind;
    std::string replacement;
    bool written;
  };
  // Name, present content and replacement are all checked. A board's text under a schematic's name
  // is refused, and so is a good schematic with a replacement that isn't one. Accepted are an
  // extension in capitals, a footprint that starts with "module", and design rules that start with
  // a comment. A library table holding the other table's token may also be overwritten with the
  // right one.
  const std::vector<Case> cases = {
      {"notes.txt", "hello", DocumentKind::schematic, "(kicad_sch (wire))", false},
      {"data.json", "{\"a\":1}", DocumentKind::schematic, "(kicad_sch (wire))", false},
      {"board.kicad_pcb", "(kicad_pcb (version 20241229))", DocumentKind::schematic, "(kicad_sch (wire))", false},
      {"sheet.kicad_sch", "(kicad_sch (version 20250114))", DocumentKind::board, "(kicad_sch (gr_text))", false},
      {"renamed.kicad_sch", "(kicad_pcb (version 20241229))", DocumentKind::schematic, "(kicad_sch)", false},
      {"Upper.KICAD_SCH", "(kicad_sch)", DocumentKind::schematic, "(kicad_sch (wire))", true},
      {"fp.kicad_mod", "(module old (layer F.Cu))", DocumentKind::footprint, "(module old (layer F.Cu) (pad))", true},
      {"rules.kicad_dru", "# comment\n(version 1)\n", DocumentKind::design_rules, "(version 1)\n(rule a)\n", true},
      {"rules.kicad_dru", "", DocumentKind::design_rules, "(version 1)\n", true},
      {"sym-lib-table", "(fp_lib_table)", DocumentKind::symbol_lib_table, "(sym_lib_table)", true},
      {"p.kicad_pro", "{}", DocumentKind::project, "(kicad_sch)", false},
      {"s.kicad_sch", "(kicad_sch)", DocumentKind::schematic, "not a schematic", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / c.name, c.text);
    // The file's own text is passed as the expected text, so no case can fail as a conflict; a
    // refusal must come from the kind check, which the error type below confirms.
    auto written = write_document_if_unchanged(dir / c.name, c.kind, c.text, c.replacement);
    EXPECT_EQ(written.has_value(), c.written) << c.name << ": " << (written ? "" : written.error().message());
    EXPECT_EQ(read_file(dir / c.name), c.written ? c.replacement : c.text) << c.name;
    if (!c.written) {
      EXPECT_NE(find_wrong_document_kind(written.error()), nullptr) << c.name;
    }
  }
  // The refusal names the file and what it needed.
  TempDir dir;
  write_file(dir / "notes.txt", "hello");
  auto refused = write_document_if_unchanged(dir / "notes.txt", DocumentKind::schematic, "hello", "(kicad_sch)");
  EXPECT_EQ(refused.error().message(), "'" + platform::display_path(dir / "notes.txt") +
                                           "' is not a KiCad schematic file: a schematic file has the extension "
                                           "'.kicad_sch'; nothing was written");
}

// KiCad reads a line of at most 1,000,000 bytes; a write that would make a
// longer one is refused, unless the file had it already.
TEST(WriteDocumentIfUnchanged, RefusesALineKiCadCannotRead) {
  TempDir dir;
  const std::string head = "(kicad_sch\n\t(text \"";
  write_file(dir / "a.kicad_sch", "(kicad_sch)");
  // The second line is 8 bytes of lead-in, 1,000,100 of filler and 2 of closing, 1,000,110 in all
  // and so over the limit. The accepted text further down has 999,000 of filler and reaches
  // 999,010.
  const std::string too_long = head + std::string(1'000'100, 'x') + "\")\n)";
  auto refused = write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch)", too_long);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("KiCad reads lines of at most 1000000 bytes"), std::string::npos);
  EXPECT_EQ(read_file(dir / "a.kicad_sch"), "(kicad_sch)");
  const std::string fits = head + std::string(999'000, 'x') + "\")\n)";
  ASSERT_TRUE(write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch)", fits));
  // The long line is in the file beforehand, and the replacement adds only a line feed after the
  // last parenthesis. Refusing this would make such a file impossible to edit.
  write_file(dir / "b.kicad_sch", too_long);
  EXPECT_TRUE(write_document_if_unchanged(dir / "b.kicad_sch", DocumentKind::schematic, too_long, too_long + "\n"))
      << "a line the file already had";
  // At the limit, with its line feed and as the last line without one.
  struct LimitCase {
    std::size_t bytes;
    const char* after;
    bool written;
  };
  // The line feed counts towards the limit: 999,999 bytes and a line feed make exactly 1,000,000
  // and pass, while one byte more is refused. A last line without a line feed has the same
  // cut-off, so 1,000,000 bytes are refused there too.
  for (const LimitCase& c : {LimitCase{999'999, "\n)", true}, LimitCase{1'000'000, "\n)", false},
                             LimitCase{999'999, "", true}, LimitCase{1'000'000, "", false}}) {
    // Written anew in each round, because an accepted case replaces the text that the next call
    // expects to find.
    write_file(dir / "c.kicad_sch", "(kicad_sch)");
    const std::string text = "(kicad_sch\n" + std::string(c.bytes, 'x') + c.after;
    EXPECT_EQ(write_document_if_unchanged(dir / "c.kicad_sch", DocumentKind::schematic, "(kicad_sch)", text)
                  .has_value(),
              c.written)
        << c.bytes << " bytes" << (*c.after ? " and a line feed" : " at the end");
  }
}

// Editing a schematic through a symbolic link writes the link's target and
// keeps the link.
TEST(WriteDocumentIfUnchanged, WritesThroughALinkToItsTarget) {
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << tolvane::test::kNoSymlinks;
  TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "a.kicad_sch", "(kicad_sch old)");
  fs::create_symlink(dir / "real" / "a.kicad_sch", dir / "link.kicad_sch");
  ASSERT_TRUE(write_document_if_unchanged(dir / "link.kicad_sch", DocumentKind::schematic, "(kicad_sch old)",
                                          "(kicad_sch new)"));
  // A rename onto the link's own path would put a regular file in its place and leave the real
  // document unchanged, so the target has to be resolved first.
  EXPECT_TRUE(fs::is_symlink(dir / "link.kicad_sch"));
  EXPECT_EQ(read_file(dir / "real" / "a.kicad_sch"), "(kicad_sch new)");
  // The folder of the target is the one listed, as a stray scratch file beside the real document
  // would show up here.
  EXPECT_TRUE(only_names(dir / "real", {"a.kicad_sch"}));
  // With its target gone the link dangles. The replacement must then fail, neither creating the
  // missing target nor turning the link into a file.
  fs::remove(dir / "real" / "a.kicad_sch");
  auto dangling = replace_file_atomically(dir / "link.kicad_sch", "(kicad_sch x)");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(fs::is_symlink(dir / "link.kicad_sch"));
  EXPECT_FALSE(fs::exists(dir / "real" / "a.kicad_sch"));
}

TEST(ContentKind, TheFirstBytesNameWhatAFileHolds) {
  // A byte order mark, leading white space, the XML declaration and XML comments are skipped, and
  // a space after an opening parenthesis is dropped. What follows is cut to its telling part:
  // "%PDF-1.7" loses its version, "G04 gerber" stops at the digit, and a JSON object is known by
  // its first key, or by the brace alone if it has none.
  for (const auto& [head, kind] : std::vector<std::pair<std::string, std::string>>{
           {"(export (version \"E\")", "(export"},
           {"\xEF\xBB\xBF  ( export", "(export"},
           {"<?xml version=\"1.0\"?>\n<!-- made -->\n<export version=\"E\">", "<export"},
           {"<netlist/>", "<netlist"},
           {"{\n  \"counts\": {}", "{\"counts\""},
           {"{}", "{"},
           {"[1, 2]", "["},
           {"%PDF-1.5\n", "%PDF"},
           {"%PDF-1.7", "%PDF"},
           {"\x89PNG\r\n", "\x89PNG"},
           {"mine, all mine", "mine"},
           {"G04 gerber", "G"},
           {"   \n\t", ""},
           {"", ""}}) {
    EXPECT_EQ(content_kind(head), kind) << head;
  }
}

// The refusal of a file of another kind names the kinds the export writes,
// and never an empty list.
TEST(CheckOutputTarget, TheRefusalNamesTheKindsTheExportWrites) {
  TempDir dir;
  write_file(dir / "notes.txt", "mine");
  const fs::path there = dir / "notes.txt";
  struct Case {
    Status checked;
    std::string reason;
  };
  // The checks run while this list is being filled, so notes.txt has to exist before the first
  // push_back. The file is the same for all three; only the list of allowed extensions changes,
  // and with it the wording.
  std::vector<Case> cases;
  cases.push_back({check_output_target(there, {".net", ".xml"}),
                   "a file that is not of this export's kind ('.net', '.xml') exists there and is not replaced; "
                   "choose another output path"});
  cases.push_back({check_output_target(there, {""}),
                   "a file that is not of this export's kind (a name without an extension) exists there and is not "
                   "replaced; choose another output path"});
  cases.push_back({check_output_target(there, {}),
                   "a file exists there that this export does not replace; choose another output path"});
  for (const Case& c : cases) {
    // Stops the test on an unexpected success, since the next line needs an error to read the
    // reason from.
    ASSERT_FALSE(c.checked) << c.reason;
    EXPECT_EQ(find_wrong_document_kind(c.checked.error())->reason, c.reason);
  }
}

// An export's output: never a KiCad design file, never a file of another kind.
TEST(CheckOutputTarget, NeverAKicadDesignFileNorAFileOfAnotherKind) {
  TempDir dir;
  write_file(dir / "sheet.kicad_sch", "(kicad_sch)");
  write_file(dir / "board.net", "(kicad_pcb (version 1))");
  write_file(dir / "old.net", "(export (version \"E\"))");
  write_file(dir / "notes.txt", "mine");
  struct Case {
    const char* name;
    bool allowed;
  };
  // Design files are refused by name even when nothing is there yet, as with new.kicad_pcb and
  // fp-lib-table. An existing file must fit by content as well: board.net has an allowed extension
  // but holds a board, while old.net holds an earlier export and may be replaced. The path
  // fresh.other passes despite its extension, because no file exists there to be lost.
  for (const Case& c : std::vector<Case>{{"sheet.kicad_sch", false},
                                         {"new.kicad_pcb", false},
                                         {"board.net", false},
                                         {"notes.txt", false},
                                         {"old.net", true},
                                         {"fresh.net", true},
                                         {"fresh.other", true},
                                         {"fp-lib-table", false}}) {
    auto checked = check_output_target(dir / c.name, {".net", ".xml"});
    EXPECT_EQ(checked.has_value(), c.allowed) << c.name;
    if (!checked) {
      // The refusal reuses the wrong-kind error of the document writes; "output" in place of a
      // document kind marks it as coming from an export target.
      EXPECT_EQ(find_wrong_document_kind(checked.error())->wanted, "output");
    }
  }
}
