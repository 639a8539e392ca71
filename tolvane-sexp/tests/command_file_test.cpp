/*
 * Runs schematic commands against real files in a temporary folder and checks both the returned
 * result and the bytes left on disk. A command is prepared from a known text, then
 * run_schematic_command checks it, locks and reads the file, applies the change and writes the
 * result by a rename. Hooks in a substitute file system act just before the lock or just after the
 * rename, which lets a test play another writer at an exact moment. Such a file system takes
 * effect while its ScopedFileSystem lives, so it is set up before the call under test.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "command_test_support.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// A folder of its own with one schematic in it. The folder is declared before the path because the
// path's initializer uses it, and members are initialized in order of declaration.
struct SchematicFile {
  TempDir dir;
  fs::path path = dir / "top.kicad_sch";
  SchematicFile(const std::string& text = kDoc) { write_file(path, text); }
  // An unreadable file gives a marker text, so a comparison fails with a visible reason instead of
  // the test reading an empty result.
  std::string text() const { return read_file(path).value_or("<unreadable>"); }
};

// Deletes wa: the text before is the item as it stands in the given text, and no text after means
// deletion. The revision comes from the same text, so a file that has since changed can be
// noticed; strict checking is off.
SchematicCommand delete_wa(const std::string& text) {
  return SchematicCommand{"Delete wire", {{"wa", item_of(text, "wa"), std::nullopt, ItemPlacement::before_item("wb")}},
                          text_revision(text), false};
}

// Renames onto the document, counted.
struct RenameCounter : FaultyFileSystem {
  int renames = 0;
  RenameCounter() {
    // The hook ignores the destination, so a rename to another path would count too. It holds a
    // pointer to this object, which must therefore stay where it was built.
    after_rename = [this](const fs::path&) { ++renames; };
  }
};

}  // namespace

TEST(CommandFile, WritesAndReturnsTheApplication) {
  SchematicFile f;
  auto applied = run_schematic_command(f.path, delete_wa(kDoc));
  ASSERT_TRUE(applied) << describe(applied.error());
  EXPECT_TRUE(applied->changed);
  EXPECT_EQ(f.text(), applied->new_text);
  EXPECT_EQ(item_of(f.text(), "wa"), "<missing>");
  // The inverse is run on the file as just written, so this also shows that the returned command
  // fits the new text and not the old one.
  auto undone = run_schematic_command(f.path, applied->inverse);
  ASSERT_TRUE(undone) << describe(undone.error());
  EXPECT_EQ(f.text(), kDoc) << "the inverse puts the original bytes back";
}

TEST(CommandFile, NoChangeLeavesTheFileAlone) {
  SchematicFile f;
#ifndef _WIN32
  struct stat before {};
  ::stat(f.path.c_str(), &before);
#endif
  RenameCounter files;
  platform::ScopedFileSystem scope(files);
  std::string wa = item_of(kDoc, "wa");
  write_file(f.dir / "~top.kicad_sch.lck", "");  // no editor-lock check when nothing is written
  // The text before and after is the same, so the command is valid but changes nothing.
  auto applied = run_schematic_command(f.path, SchematicCommand{"Touch", {{"wa", wa, wa, {}}}, text_revision(kDoc), false});
  ASSERT_TRUE(applied) << describe(applied.error());
  EXPECT_FALSE(applied->changed);
  EXPECT_EQ(files.renames, 0);
#ifndef _WIN32
  // The same file, not a replacement (Windows has no inode numbers to compare).
  struct stat after {};
  ::stat(f.path.c_str(), &after);
  // A write by rename would put a new file in place with another inode, even if its bytes were
  // equal.
  EXPECT_EQ(before.st_ino, after.st_ino);
#endif
}

TEST(CommandFile, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::string name;
    std::function<void(SchematicFile&)> arrange;
    std::function<bool(const Error&)> expected;
  };
  std::vector<Case> cases{
      {"target edited since preparation",
       [](SchematicFile& f) {
         // The search text runs on to wa's UUID, so that it finds this wire's end point and not an
         // equal point of another item; just the first 9 characters, the point itself, are
         // replaced.
         std::string t = kDoc;
         t.replace(t.find("(xy 10 0)) (uuid \"wa\")"), 9, "(xy 11 0)");
         write_file(f.path, t);
       },
       [](const Error& e) {
         // The error may hold no SexpError at all, so that is tested before the conflict is asked
         // for.
         auto* c = e.find<SexpError>() ? e.find<SexpError>()->as<SexpError::ItemConflict>() : nullptr;
         return c && c->reason == "target item was modified" && c->item == "wa";
       }},
      {"KiCad editor lock present", [](SchematicFile& f) { write_file(f.dir / "~top.kicad_sch.lck", ""); },
       [](const Error& e) { return has_error<SexpError::KiCadEditorLocked>(e); }},
      {"not UTF-8", [](SchematicFile& f) { write_file(f.path, kDoc + "\xff\xfe"); },
       [](const Error& e) { return has_error<SexpError::Io>(e); }},
  };
  for (auto& c : cases) {
    SchematicFile f;
    c.arrange(f);
    // Taken after the arrangement, so the comparison is with the file as the case left it and not
    // with kDoc.
    std::string before = f.text();
    auto r = run_schematic_command(f.path, delete_wa(kDoc));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(c.expected(r.error())) << c.name << ": " << describe(r.error());
    EXPECT_EQ(f.text(), before) << c.name;
  }
}

TEST(CommandFile, ValidationComesBeforeAnyFileAccess) {
  TempDir dir;
  // The file does not exist and the command has no changes. Getting the message about the changes
  // shows that they are checked first.
  auto r = run_schematic_command(dir / "absent.kicad_sch", SchematicCommand{"Nothing", {}, {}, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_error<SexpError::InvalidValue>(
      r.error(), "Invalid value: schematic command must contain at least one item change"));
}

TEST(CommandFile, ConcurrentWriterBetweenPreparationAndWrite) {
  // Another writer saves the file after the command was prepared and just
  // before this call takes the lock.
  struct Case {
    std::string name;
    std::string other_writer_text;
    bool strict;
    bool succeeds;
  };
  std::string unrelated = kDoc;
  // The first edit changes the paper, which the command does not touch; the second moves an end
  // point of wa, the very item to be deleted.
  unrelated.replace(unrelated.find("(paper \"A4\")"), 12, "(paper \"A3\")");
  std::string touched = kDoc;
  touched.replace(touched.find("(xy 0 0) (xy 10 0)"), 18, "(xy 0 0) (xy 12 0)");
  std::vector<Case> cases{
      {"target item changed", touched, false, false},
      {"unrelated change, non-strict", unrelated, false, true},
      {"unrelated change, strict", unrelated, true, false},
  };
  // A command applied to the text as prepared before the call goes as one
  // that was not: the file no longer holds that text.
  for (const auto& c : cases) {
    for (const bool applied_before : {false, true}) {
      SCOPED_TRACE(applied_before ? "applied before" : "not applied before");
      SchematicFile f;
      FaultyFileSystem files;
      bool done = false;
      // The file changes after the call has begun but before it holds the lock, so a text read
      // earlier would be out of date. The flag limits this to the first lock, so that a later one
      // does not overwrite the result.
      files.before_flock = [&] {
        if (!done) write_file(f.path, c.other_writer_text);
        done = true;
      };
      SchematicCommand cmd = delete_wa(kDoc);
      cmd.strict_revision = c.strict;
      // Made from kDoc, so its new text still has paper A4. Writing it as it stands would drop the
      // other writer's A3.
      auto prior = apply_schematic_command("top.kicad_sch", kDoc, cmd);
      ASSERT_TRUE(prior) << describe(prior.error());
      platform::ScopedFileSystem scope(files);
      auto r = applied_before ? run_schematic_command(f.path, cmd, kDoc, *prior) : run_schematic_command(f.path, cmd);
      EXPECT_EQ(r.has_value(), c.succeeds) << c.name << (r ? "" : ": " + describe(r.error()));
      if (r) {
        EXPECT_TRUE(r->base_revision_differs) << c.name;
        EXPECT_NE(f.text().find("(paper \"A3\")"), std::string::npos) << c.name << ": the other writer's change stays";
        EXPECT_EQ(item_of(f.text(), "wa"), "<missing>");
      } else {
        EXPECT_EQ(f.text(), c.other_writer_text) << c.name << ": the file stays as the other writer left it";
        // A changed target and a strict revision mismatch are different refusals; either kind is
        // accepted here.
        EXPECT_TRUE(has_error<SexpError::ItemConflict>(r.error()) || has_error<SexpError::Conflict>(r.error()));
      }
    }
  }
}

// Where the file still holds the text the command was applied to, that
// application is written as it is: the text is not parsed again.
TEST(CommandFile, AnApplicationMadeBeforeStandsWhereTheFileHoldsItsText) {
  SchematicFile f;
  const SchematicCommand cmd = delete_wa(kDoc);
  auto prior = apply_schematic_command("top.kicad_sch", kDoc, cmd);
  ASSERT_TRUE(prior) << describe(prior.error());
  // Created after the first application, so that parsing done for that one is not counted.
  ParseRecorder recorder;
  auto r = run_schematic_command(f.path, cmd, kDoc, *prior);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(recorder.documents(), 0u);
  EXPECT_EQ(f.text(), prior->new_text);
  EXPECT_EQ(r->inverse, prior->inverse);
}

TEST(CommandFile, DifferentReadBackIsAnUncertainOutcome) {
  SchematicFile f;
  FaultyFileSystem files;
  // Replaces the document right after the command's own rename, so reading it back finds another
  // text than the one written.
  files.after_rename = [&](const fs::path& to) {
    if (to == f.path) write_file(to, "(kicad_sch (saved by someone else))\n");
  };
  platform::ScopedFileSystem scope(files);
  auto r = run_schematic_command(f.path, delete_wa(kDoc));
  ASSERT_FALSE(r);
  // The rename has already happened, so the failure cannot be reported as a refusal that left the
  // file alone. The error names the path and keeps the conflict as its cause.
  const MutationOutcomeUncertain* u = find_mutation_outcome_uncertain(r.error());
  ASSERT_NE(u, nullptr) << describe(r.error());
  EXPECT_EQ(u->path, f.path);
  EXPECT_TRUE(has_error<SexpError::Conflict>(r.error())) << "the cause is the conflict";
}
