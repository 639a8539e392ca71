// A transaction that renames its own folder (a project renamed with its
// folder): one journal, which moves with the folder, so that a commit
// killed at any point is finished, folder rename included, by recovery.
#include <gtest/gtest.h>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

constexpr const char* kNewPro = "{\"meta\":{\"filename\":\"preamp.kicad_pro\"}}";
constexpr const char* kNewSch = "(kicad_sch (project \"preamp\"))";

// parent/amp with its project file, its sheet and KiCad's backups folder.
struct Amp {
  TempDir dir;
  fs::path parent, old_root, new_root;
  Amp() {
    parent = fs::canonical(dir.path());
    old_root = parent / "amp";
    new_root = parent / "preamp";
    write_amp_project(old_root);
  }
  std::vector<Transition> renames() const {
    return {{"amp.kicad_pro", std::string(kAmpPro), "", true},
            {"preamp.kicad_pro", std::nullopt, kNewPro},
            {"amp.kicad_sch", std::string(kAmpSch), "", true},
            {"preamp.kicad_sch", std::nullopt, kNewSch}};
  }
  CommitOptions options() const {
    CommitOptions o;
    o.folder_moves = {{"amp-backups", "preamp-backups"}};
    o.root_renamed_to = fs::path("preamp");
    return o;
  }
  // Only what the project holds: no journal and no lock file. (A scratch
  // file of this process that the lost power kept it from removing is left
  // to this process, which recovery never takes for dead.)
  static std::vector<std::string> names(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      std::string name = e.path().filename().string();
      if (!name.ends_with(".kicad_tmp")) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool all_old() const {
    return !fs::exists(new_root) &&
           names(old_root) == std::vector<std::string>{"amp-backups", "amp.kicad_pro", "amp.kicad_sch"} &&
           read_file(old_root / "amp.kicad_sch") == kAmpSch;
  }
  bool all_new() const {
    return !fs::exists(old_root) &&
           names(new_root) == std::vector<std::string>{"preamp-backups", "preamp.kicad_pro", "preamp.kicad_sch"} &&
           read_file(new_root / "preamp.kicad_pro") == kNewPro && read_file(new_root / "preamp.kicad_sch") == kNewSch &&
           read_file(new_root / "preamp-backups" / "amp-2025-01-01.zip") == "zip";
  }
};

// The rename of the folder `amp` itself fails, in its parent as held or by
// its path.
struct FailFolderRename : FaultyFileSystem {
  platform::SysResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (from.filename() == "amp") return std::unexpected(EIO);
    return FileSystem::rename_noreplace(from, to);
  }
  platform::SysResult<void> move_entry(const platform::HeldFolder& from, const fs::path& from_name,
                                       const platform::HeldFolder& to, const fs::path& to_name) override {
    if (from_name == "amp") return std::unexpected(EIO);
    return FileSystem::move_entry(from, from_name, to, to_name);
  }
  platform::SysResult<bool> move_entry_if_same(const platform::HeldFolder& from, const fs::path& from_name,
                                               const platform::FileId& id, const platform::HeldFolder& to,
                                               const fs::path& to_name) override {
    if (from_name == "amp") return std::unexpected(EIO);
    return FileSystem::move_entry_if_same(from, from_name, id, to, to_name);
  }
};

}  // namespace

TEST(FolderRename, OneCommitRenamesFilesBackupsAndItsFolder) {
  Amp a;
  auto committed = commit_file_transaction(a.old_root, a.renames(), a.options());
  ASSERT_TRUE(committed) << committed.error().describe();
  ASSERT_TRUE(committed->renamed_root);
  EXPECT_EQ(*committed->renamed_root, a.new_root);
  EXPECT_TRUE(a.all_new());
}

// The power is lost at each step in turn (nothing more reaches the disk);
// recovery, run where the folder now is, ends every run with the project
// wholly renamed, folder included, or (lost before its journal) untouched:
// never renamed inside its old folder.
TEST(FolderRename, LostAtEveryStepRecoveryFinishesTheRename) {
  bool completed = false;
  for (int n = 1; n < 200 && !completed; ++n) {
    Amp a;
    FaultyFileSystem faulty;
    faulty.fail_at = n;
    faulty.mode = FaultyFileSystem::Mode::crash;
    bool ok_commit = false;
    {
      platform::ScopedFileSystem scoped(faulty);
      ok_commit = commit_file_transaction(a.old_root, a.renames(), a.options()).has_value();
    }
    if (!faulty.triggered) {
      ASSERT_TRUE(ok_commit);
      EXPECT_TRUE(a.all_new());
      completed = true;
      continue;
    }
    const fs::path where = fs::exists(a.old_root) ? a.old_root : a.new_root;
    auto recovered = recover_pending_transactions(where);
    ASSERT_TRUE(recovered) << n << ": " << recovered.error().describe();
    EXPECT_TRUE(a.all_old() || a.all_new()) << "lost at step " << n << ": old " << ::testing::PrintToString(
                                                   fs::exists(a.old_root) ? Amp::names(a.old_root)
                                                                          : std::vector<std::string>{})
                                            << ", new "
                                            << ::testing::PrintToString(fs::exists(a.new_root) ? Amp::names(a.new_root)
                                                                                             : std::vector<std::string>{});
  }
  EXPECT_TRUE(completed);
}

// A write of a sheet in a folder whose rename was cut short finishes the
// rename first, and says that the sheet is no longer where it was asked for.
TEST(FolderRename, AWriteInTheOldFolderFinishesTheRenameFirst) {
  Amp a;
  FailFolderRename failing;
  {
    platform::ScopedFileSystem scoped(failing);
    auto committed = commit_file_transaction(a.old_root, a.renames(), a.options());
    ASSERT_FALSE(committed);
    EXPECT_NE(find_mutation_outcome_uncertain(committed.error()), nullptr) << "its journal will finish it";
  }
  ASSERT_TRUE(fs::exists(a.old_root / "preamp.kicad_sch")) << "renamed inside the old folder so far";
  auto written = write_document_if_unchanged(a.old_root / "preamp.kicad_sch", DocumentKind::schematic, kNewSch,
                                             "(kicad_sch (project \"preamp\") (edited))");
  ASSERT_FALSE(written);
  const SexpError* e = sexp_error(written.error());
  ASSERT_TRUE(e && e->as<SexpError::InvalidValue>()) << written.error().describe();
  EXPECT_NE(written.error().message().find("is not there any more, and nothing was written to it"), std::string::npos)
      << written.error().message();
  EXPECT_TRUE(a.all_new());
}

// A commit that must not roll another change forward first (its caller read
// its before images already) is refused before anything moves, and says so.
TEST(FolderRename, RefusedWhileAnotherChangeIsPending) {
  Amp a;
  const std::string other = "(kicad_sch (project \"amp\") (other change))";
  write_file(journal_path(a.old_root, "other"),
             serialize_journal(Journal{1, "other", {{"amp.kicad_sch", std::string(kAmpSch), other}}}));
  auto committed = commit_file_transaction(a.old_root, a.renames(), [&] {
    CommitOptions o = a.options();
    o.refuse_pending_journals = true;
    return o;
  }());
  ASSERT_FALSE(committed);
  const SexpError* e = sexp_error(committed.error());
  ASSERT_TRUE(e && e->as<SexpError::TransactionConflict>()) << committed.error().describe();
  EXPECT_EQ(e->as<SexpError::TransactionConflict>()->reason, kReasonOtherChangePending);
  EXPECT_EQ(read_file(a.old_root / "amp.kicad_sch"), kAmpSch) << "the other change was not rolled forward";
  EXPECT_TRUE(fs::exists(journal_path(a.old_root, "other")));
  EXPECT_FALSE(fs::exists(a.new_root));
}

// The status of a rename cut short lists its folder moves.
TEST(FolderRename, StatusListsTheFolderMoves) {
  Amp a;
  FailFolderRename failing;
  {
    platform::ScopedFileSystem scoped(failing);
    ASSERT_FALSE(commit_file_transaction(a.old_root, a.renames(), a.options()));
  }
  auto status = transaction_status(a.old_root);
  ASSERT_TRUE(status) << status.error().describe();
  ASSERT_EQ(status->size(), 1u);
  const auto& entries = (*status)[0].entries;
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].path, "amp-backups");
  EXPECT_EQ(entries[0].moves_to, fs::path("preamp-backups"));
  EXPECT_EQ(entries[0].state, EntryState::applied);
  EXPECT_EQ(entries.back().path, ".");
  EXPECT_EQ(entries.back().moves_to, fs::path("preamp"));
  EXPECT_EQ(entries.back().state, EntryState::pending);
}
