/*
 * Takes exports from a private staging folder beside the output to the published file: making that
 * folder, checking what was written into it, moving the result into place and putting an earlier
 * output back when a move fails. The tests write the artifacts themselves, on real files in
 * temporary folders, so no exporter runs. Failures come in at two points, through a PublishFileOps
 * whose chosen moves are refused and through a file system that refuses one path while a
 * ScopedFileSystem is in force. A staging handle has to stay alive until publishing is over,
 * because its release removes the folder.
 */
#include <cerrno>

#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/held_folder.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;

namespace {
// File operations whose N-th rename (counting from 1) fails, given as a list.
struct FailingRenames {
  std::vector<int> failing;
  // Runs on for the life of the object, across every ops() taken from it, so a fresh object is
  // needed wherever the numbering should start again at 1.
  int count = 0;
  PublishFileOps ops() {
    // The lambda holds a pointer to this object, so the object must outlive the operations it
    // hands out; the tests keep it in a local variable for that reason.
    return {[this](const tolvane::platform::HeldFolder& from, const fs::path& a, const tolvane::platform::HeldFolder& to,
                   const fs::path& b) {
              // Counted before the check, so a refused move uses up a number too: with {2, 3} the
              // move that follows the failed second one fails as well.
              ++count;
              for (int n : failing)
                if (n == count) return std::make_error_code(std::errc::permission_denied);
              // Moves that are not listed are really carried out, so the disk ends in the state
              // that a partial failure leaves behind.
              return real_publish_file_ops().move(from, a, to, b);
            },
            real_publish_file_ops().remove_file};
  }
};

// A file system that will not show one entry, or not list one folder.
class HidesOneEntry : public tolvane::platform::FileSystem {
 public:
  // Matched by comparing paths as written, without resolving links or dots, so it must be spelled
  // the way the checks ask for it.
  fs::path hidden;
  // Picks the call that refuses: false hides the entry from path_info; true lets path_info answer
  // and fails list_directory, giving a folder that can be seen but not read.
  bool listing = false;
  // An errno value. EIO comes out as std::errc::io_error, which is how a test can tell that the
  // reason was passed on.
  int error = EIO;
  tolvane::platform::SysResult<tolvane::platform::FileInfo> path_info(const fs::path& p) override {
    if (!listing && p == hidden) return std::unexpected(error);
    return FileSystem::path_info(p);
  }
  tolvane::platform::SysResult<std::vector<std::string>> list_directory(const fs::path& p) override {
    if (listing && p == hidden) return std::unexpected(error);
    return FileSystem::list_directory(p);
  }
};

// Returns names, not paths, and lets lock files through as well, since `<name>.lck` begins with
// the same prefix. A caller that wants the folders alone has to check the length too.
std::vector<std::string> staging_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : entries(dir))
    if (e.starts_with(".tolvane-export-")) out.push_back(e);
  return out;
}
}  // namespace

TEST(ExportStaging, FolderLiesBesideTheOutputAndGoesWithItsHandle) {
  TempFolder t;
  fs::path staging_path;
  {
    // Neither `new` nor `new/sub` exists yet, so the call has to create the missing parents before
    // it can place its folder there.
    auto staging = create_export_staging_dir(t / "new/sub/bom.csv");
    ASSERT_TRUE(staging) << staging.error().describe();
    staging_path = staging->path();
    EXPECT_TRUE(staging_path.is_absolute());
    EXPECT_EQ(staging_path.parent_path(), t / "new/sub");
    std::string name = staging_path.filename().string();
    // The name is the prefix plus six characters. The sweep depends on that form to tell a staging
    // folder from a look-alike.
    ASSERT_EQ(name.size(), std::string(".tolvane-export-").size() + 6);
    EXPECT_TRUE(name.starts_with(".tolvane-export-"));
    // With a file inside, the release has to remove a folder with contents and not just an empty
    // one.
    write_file(staging_path / "bom.csv", "x");
  }
  EXPECT_FALSE(fs::exists(staging_path));

  // A bare file name stages in the current folder.
  auto old = fs::current_path();
  fs::current_path(t.path());
  {
    auto staging = create_export_staging_dir("bom.csv");
    ASSERT_TRUE(staging);
    // The current folder is reported with links resolved, while the temporary path may lead
    // through one, so the expected path is made canonical before the two are compared.
    EXPECT_EQ(staging->path().parent_path(), fs::canonical(t.path()));
  }
  fs::current_path(old);
  EXPECT_TRUE(staging_entries(t.path()).empty());
}

// What killed exports left in an output folder, and what only looks like
// it: the next export into the folder removes a staging folder whose lock
// nobody holds (and a lock left without its folder), and leaves a live
// export's, one holding the only copy of an earlier output, one without its
// lock, a link, a file that is no lock, and names of another form.
TEST(ExportStaging, TheNextExportSweepsWhatKilledExportsLeftAndNothingElse) {
  TempFolder t;
  TempFolder elsewhere;
  write_file(elsewhere / "keep.txt", "the user's");
  const fs::path out = t / "out";
  fs::create_directories(out);
  struct Case {
    const char* what;
    std::string name;
    bool folder;                  // a folder, else a link to `elsewhere`
    std::optional<std::string> lock;  // the lock file's text; none: no lock
    std::string inside;           // a file in the folder
    // Holds for the folder and its lock together: both go or both stay.
    bool swept;
  };
  // The first two rows meet all the conditions for removal: six characters after the prefix, a
  // real folder, an empty lock that nobody holds, and no earlier output inside. Each other row
  // breaks one of these, so a failure points at the condition that was lost.
  const std::vector<Case> cases = {
      {"a killed export's", ".tolvane-export-aB3dE5", true, "", "partial.pdf", true},
      {"a killed export's, empty", ".tolvane-export-Zz0000", true, "", "", true},
      {"one holding an earlier output", ".tolvane-export-Prev01", true, "", ".tolvane-previous-board.pdf", false},
      {"one without its lock", ".tolvane-export-NoLock", true, std::nullopt, "board.pdf", false},
      {"a link", ".tolvane-export-Linked", false, "", "", false},
      {"a lock file with text", ".tolvane-export-Texted", true, "not a lock", "board.pdf", false},
      {"a longer name", ".tolvane-export-Longer7", true, "", "board.pdf", false},
      {"another prefix", ".tolvane-exports-abcdef", true, "", "board.pdf", false},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      fs::create_directory(out / c.name);
      if (!c.inside.empty()) write_file(out / c.name / c.inside, "bytes");
    } else {
      fs::create_directory_symlink(elsewhere.path(), out / c.name);
    }
    // The lock lies beside the folder, not in it. Writing the file takes no lock on it, so an
    // empty one looks like that of a process that has died.
    if (c.lock) write_file(out / (c.name + ".lck"), *c.lock);
  }
  // Kept out of the table because the rows also create a folder or a link, and this lock must have
  // neither.
  write_file(out / ".tolvane-export-Orphan.lck", "");
  {
    // Creating a staging folder is what sets off the sweep. The checks wait until a second one has
    // been created, so they also cover a sweep that runs while another export is live.
    auto live = create_export_staging_dir(out / "board.pdf");
    ASSERT_TRUE(live) << live.error().describe();
    const fs::path live_lock = live->path().string() + ".lck";
    EXPECT_TRUE(fs::exists(live_lock));
    // A second export meanwhile leaves the first one's folder and lock.
    auto second = create_export_staging_dir(out / "board.svg");
    ASSERT_TRUE(second) << second.error().describe();
    EXPECT_TRUE(fs::is_directory(live->path()));
    EXPECT_TRUE(fs::exists(live_lock));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // symlink_status looks at the link itself; a plain exists would follow it and report on the
      // folder it points to.
      EXPECT_EQ(fs::exists(fs::symlink_status(out / c.name)), !c.swept);
      if (c.lock) {
        EXPECT_EQ(fs::exists(out / (c.name + ".lck")), !c.swept);
      }
    }
    EXPECT_FALSE(fs::exists(out / ".tolvane-export-Orphan.lck"));
    // Proof that no removal went through the link into the folder behind it.
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "the user's");
  }
  // Each export's own folder and lock go with it.
  std::size_t left = 0;
  // The length test drops lock files, which are four characters longer, and the seven-character
  // name. The other prefix never gets into the list, because it has an `s` where the dash should
  // be.
  for (const std::string& e : staging_entries(out)) left += e.size() == std::string(".tolvane-export-").size() + 6;
  EXPECT_EQ(left, 4u) << "the earlier output's, the lockless, the linked and the text-locked";
}

// Verification starts from an exporter that claimed success and looks at the path itself:
// something must be there, it must not be a folder, and it must not be empty. On success the
// result is the size in bytes, 3 for "abc".
TEST(ExportStaging, VerifyMessages) {
  TempFolder t;
  write_file(t / "empty.csv", "");
  fs::create_directories(t / "folder.svg");
  write_file(t / "good.csv", "abc");
  auto missing = verify_export_output(t / "missing.csv", "BOM");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "BOM, export reported success but did not create " + (t / "missing.csv").string());
  EXPECT_NE(missing.error().cause(), nullptr);
  auto empty = verify_export_output(t / "empty.csv", "BOM");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "BOM export reported success but created an empty file at " + (t / "empty.csv").string());
  auto folder = verify_export_output(t / "folder.svg", "schematic SVG");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "schematic SVG export reported success but " + (t / "folder.svg").string() + " is not a file");
  auto good = verify_export_output(t / "good.csv", "BOM");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3u);
}

// The checks look through the file system in use, and a refusal there is
// reported with the system's reason rather than taken for a missing or an
// empty output.
TEST(ExportStaging, VerifyReportsWhatTheFileSystemRefusesWithItsReason) {
  TempFolder t;
  write_file(t / "good.csv", "abc");
  fs::create_directories(t / "svgs");
  write_file(t / "svgs" / "a.svg", "<svg/>");
  // Checked first on the real file system, so the later refusal can be put down to the hidden
  // listing and not to the folder's contents. Unlike verify_export_output, this check accepts a
  // folder.
  ASSERT_TRUE(verify_written_output(t / "svgs", "schematic SVG"));

  HidesOneEntry files;
  // `files` is declared first so that it outlives this scope, which refers to it until the test
  // ends.
  tolvane::platform::ScopedFileSystem scoped(files);
  files.hidden = t / "good.csv";
  auto unreadable = verify_export_output(t / "good.csv", "BOM");
  ASSERT_FALSE(unreadable);
  // The top message is the same as for a missing file, so the reason has to be read from the
  // cause: its text names the path and the system's error, and its payload holds the
  // std::error_code for callers that branch on it.
  EXPECT_EQ(unreadable.error().message(), "BOM, export reported success but did not create " + (t / "good.csv").string());
  ASSERT_NE(unreadable.error().cause(), nullptr);
  EXPECT_EQ(unreadable.error().cause()->message(), "cannot read " + (t / "good.csv").string() + ": " +
                                                       std::make_error_code(std::errc::io_error).message());
  const auto* code = unreadable.error().cause()->payload<std::error_code>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::errc::io_error);

  files.hidden = t / "svgs";
  files.listing = true;
  auto unlisted = verify_written_output(t / "svgs", "schematic SVG");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(),
            "schematic SVG export reported success but wrote nothing into " + (t / "svgs").string());
}

// Removing what publishing set aside: a file, or a folder that stood at the
// target, which an earlier output may have been; one already gone is done.
TEST(ExportPublishing, RemovingAPreviousCopy) {
  TempFolder t;
  write_file(t / "old.csv", "x");
  fs::create_directories(t / "empty");
  fs::create_directories(t / "full" / "inner");
  auto held = tolvane::platform::HeldFolder::open(t.path());
  ASSERT_TRUE(held);
  // The result is an error that tests false when all went well, so EXPECT_FALSE here means that
  // the removal succeeded.
  auto remove = [&](const char* name) { return real_publish_file_ops().remove_file(*held, name); };
  EXPECT_FALSE(remove("old.csv"));
  EXPECT_FALSE(fs::exists(t / "old.csv"));
  EXPECT_FALSE(remove("old.csv")) << "already gone";
  EXPECT_FALSE(remove("empty"));
  EXPECT_FALSE(fs::exists(t / "empty"));
  // Removal is not recursive: a folder that still holds something is refused and left as it was.
  EXPECT_EQ(remove("full"), std::errc::directory_not_empty);
  EXPECT_TRUE(fs::exists(t / "full" / "inner"));
}

// Earlier BOMs of the same columns: a table is told by its header.
const std::string kHeader = "\"Refs\",\"Value\"\n";

TEST(ExportPublishing, TargetAbsentOrPresent) {
  TempFolder t;
  auto staging = create_export_staging_dir(t / "out/bom.csv");
  ASSERT_TRUE(staging);
  write_file(staging->path() / "bom.csv", kHeader + "new");
  // An empty list refuses nothing; the object is here to count the moves.
  FailingRenames counter;
  auto first = publish_staged_artifact(*staging, staging->path() / "bom.csv", t / "out/bom.csv", "BOM", counter.ops());
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(counter.count, 1);  // one rename, no previous copy
  EXPECT_EQ(read_file(t / "out/bom.csv"), kHeader + "new");

  // The first publish moved the staged file away, so it is written anew. One staging folder can
  // serve several publishes.
  write_file(staging->path() / "bom.csv", kHeader + "newer");
  auto second = publish_staged_artifact(*staging, staging->path() / "bom.csv", t / "out/bom.csv", "BOM");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kHeader.size() + 5u);
  EXPECT_EQ(read_file(t / "out/bom.csv"), kHeader + "newer");
  // Both the staged file and the earlier copy that was set aside are gone, so nothing is left that
  // would make the release keep the folder.
  EXPECT_TRUE(entries(staging->path()).empty());

  // An artifact that fails verification must not cost the user the good output already in place.
  write_file(staging->path() / "empty.csv", "");
  auto refused = publish_staged_artifact(*staging, staging->path() / "empty.csv", t / "out/bom.csv", "BOM");
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(t / "out/bom.csv"), kHeader + "newer");
}

TEST(ExportPublishing, FailedMoveRestoresTheEarlierFile) {
  TempFolder t;
  write_file(t / "bom.csv", kHeader + "old");
  auto staging = create_export_staging_dir(t / "bom.csv");
  ASSERT_TRUE(staging);
  write_file(staging->path() / "bom.csv", kHeader + "new");
  // With an earlier file at the target, move 1 sets it aside in staging, move 2 brings the new
  // file in, and move 3 puts the old one back if move 2 failed. Refusing 2 alone lets 3 restore
  // it.
  FailingRenames fail_second{{2}};
  auto r = publish_staged_artifact(*staging, staging->path() / "bom.csv", t / "bom.csv", "BOM", fail_second.ops());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to publish verified artifact " + (t / "bom.csv").string());
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(read_file(t / "bom.csv"), kHeader + "old");

  // Refusing move 1 stops the publish while the target is still in place. The staged file is there
  // for this second try because the refused move left it in staging.
  FailingRenames fail_first{{1}};
  auto aside = publish_staged_artifact(*staging, staging->path() / "bom.csv", t / "bom.csv", "BOM", fail_first.ops());
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().message(), "cannot preserve the previous artifact at " + (t / "bom.csv").string() + " before publishing");
  EXPECT_EQ(read_file(t / "bom.csv"), kHeader + "old");
}

TEST(ExportPublishing, DoubleFailureKeepsTheEarlierFileAndSaysWhere) {
  TempFolder t;
  write_file(t / "bom.csv", kHeader + "old");
  fs::path kept;
  {
    auto staging = create_export_staging_dir(t / "bom.csv");
    ASSERT_TRUE(staging);
    write_file(staging->path() / "bom.csv", kHeader + "new");
    // The new file cannot go in (2) and the old one cannot go back (3), so the staging folder now
    // has the last copy of the old contents.
    FailingRenames fail{{2, 3}};
    auto r = publish_staged_artifact(*staging, staging->path() / "bom.csv", t / "bom.csv", "BOM", fail.ops());
    ASSERT_FALSE(r);
    kept = staging->path() / ".tolvane-previous-bom.csv";
    std::string denied = std::make_error_code(std::errc::permission_denied).message();
    EXPECT_EQ(r.error().message(), "failed to publish " + (t / "bom.csv").string() + " (" + denied +
                                       ") and restore its previous contents (" + denied +
                                       "); the previous contents are kept at " + kept.string());
    // Both reasons already stand in the message, so no cause is attached, unlike after a single
    // failure.
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  // Releasing the staging folder keeps the only copy of the earlier output.
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(read_file(kept), kHeader + "old");
  // The staged new file is gone: the release clears the rest and spares the earlier copy with the
  // folder around it.
  EXPECT_EQ(entries(kept.parent_path()), std::vector<std::string>{".tolvane-previous-bom.csv"});
}

// The folder comes from the staged file and the name from the target: /s/x.gbr gives /s, and
// /o/board-F_Cu.gtl gives the part after the prefix.
TEST(ExportPublishing, PreviousCopyName) {
  EXPECT_EQ(previous_copy_path("/s/x.gbr", "/o/board-F_Cu.gtl"), fs::path("/s/.tolvane-previous-board-F_Cu.gtl"));
  // The byte 0xff is not valid UTF-8, and `/o/` has no file name at all; both fall back to
  // `artifact`.
  EXPECT_EQ(previous_copy_path("/s/x.gbr", "/o/bad\xff.gtl"), fs::path("/s/.tolvane-previous-artifact"));
  EXPECT_EQ(previous_copy_path("/s/x.gbr", "/o/"), fs::path("/s/.tolvane-previous-artifact"));
}

TEST(ExportPublishing, SetOfFiles) {
  TempFolder t;
  auto staging = create_folder_export_staging_dir(t / "out");
  ASSERT_TRUE(staging);
  const fs::path s = staging->path();
  write_file(s / "a.drl", "a");
  write_file(s / "b.drl", "");
  write_file(s / "c.drl", "c");
  // The whole set is checked before the first move. The empty b.drl therefore holds back a.drl
  // too, and `out` is not even created.
  auto none = publish_staged_files(*staging, {s / "a.drl", s / "b.drl", s / "c.drl"}, "drill");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "drill export reported success but created an empty file at " + (s / "b.drl").string());
  EXPECT_FALSE(fs::exists(t / "out"));

  write_file(s / "b.drl", "b");
  // No earlier files are at the targets, so each file takes one move: a.drl is number 1 and b.drl
  // number 2. Once moving has begun there is no rollback of the set, and a.drl stays published.
  FailingRenames fail_second{{2}};
  auto partial = publish_staged_files(*staging, {s / "a.drl", s / "b.drl", s / "c.drl"}, "drill", fail_second.ops());
  ASSERT_FALSE(partial);
  EXPECT_EQ(entries(t / "out"), std::vector<std::string>{"a.drl"});

  // No files to publish is a success with an empty result, not an error.
  auto empty = publish_staged_files(*staging, {}, "drill");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // `s / ""` ends in a separator and has no file name to publish under, so the set is refused.
  auto no_name = publish_staged_files(*staging, {s / "c.drl", s / ""}, "drill");
  ASSERT_FALSE(no_name);
}
