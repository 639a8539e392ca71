// Which journals recovery applies: only this system's own, in the project's
// own folders, naming files of the kinds its tools write. Any other is
// reported and left alone, and never blocks a write.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

constexpr const char* kTop = "(kicad_sch top)";

// A shared folder (the temporary folder, say) that holds a project folder.
struct Shared {
  TempDir dir;
  fs::path shared, project;
  Shared() {
    shared = fs::canonical(dir.path());
    project = shared / "proj";
    fs::create_directory(project);
    write_file(project / "proj.kicad_pro", "{}");
    write_file(project / "top.kicad_sch", kTop);
  }
  void plant(const fs::path& folder, const std::string& id, std::vector<JournalEntry> entries) const {
    write_file(journal_path(folder, id), serialize_journal(Journal{1, id, std::move(entries)}));
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A journal planted in a folder above the project, naming the project's
// sheet (with its current text as the before image) and a new file, is never
// applied by a write of that sheet: the sheet gets the write's own text, the
// new file is not made and the journal stays. One whose before image matches
// nothing blocks no write either.
TEST(PlantedJournals, AboveTheProjectAreNeverApplied) {
  Shared s;
  s.plant(s.shared, "planted", {{"proj/top.kicad_sch", std::string(kTop), "(kicad_sch planted)"},
                                {"planted.kicad_sch", std::nullopt, "(kicad_sch planted)"}});
  s.plant(s.shared, "stale", {{"proj/top.kicad_sch", std::string("(kicad_sch nothing like it)"), "(kicad_sch x)"}});
  ASSERT_TRUE(write_document_if_unchanged(s.project / "top.kicad_sch", DocumentKind::schematic, kTop,
                                          "(kicad_sch top edited)"));
  EXPECT_EQ(read_file(s.project / "top.kicad_sch"), "(kicad_sch top edited)");
  EXPECT_FALSE(fs::exists(s.shared / "planted.kicad_sch"));
  EXPECT_TRUE(fs::exists(journal_path(s.shared, "planted")));
  EXPECT_TRUE(write_document_if_unchanged(s.project / "top.kicad_sch", DocumentKind::schematic,
                                          "(kicad_sch top edited)", "(kicad_sch top again)"));
}

// Without a project file anywhere above, only the document's own folder is
// looked in.
TEST(PlantedJournals, AboveALooseSheetAreNeverApplied) {
  TempDir dir;
  const fs::path shared = fs::canonical(dir.path());
  fs::create_directory(shared / "loose");
  write_file(shared / "loose" / "a.kicad_sch", kTop);
  write_file(journal_path(shared, "planted"),
             serialize_journal(Journal{1, "planted", {{"loose/a.kicad_sch", std::string(kTop), "(kicad_sch planted)"}}}));
  ASSERT_TRUE(write_document_if_unchanged(shared / "loose" / "a.kicad_sch", DocumentKind::schematic, kTop,
                                          "(kicad_sch mine)"));
  EXPECT_EQ(read_file(shared / "loose" / "a.kicad_sch"), "(kicad_sch mine)");
}

// In the project's own folder, a journal that names a file of a kind no
// tool writes is not applied by recovery, a commit or a write: the status
// and recovery report it with the reason, and every file stays as it is.
TEST(PlantedJournals, NamingOtherKindsOfFilesAreReportedNotApplied) {
  Shared s;
  s.plant(s.project, "kinds", {{"top.kicad_sch", std::string(kTop), "(kicad_sch planted)"},
                               {"planted.txt", std::nullopt, "planted"}});
  auto recovered = recover_pending_transactions(s.project);
  ASSERT_TRUE(recovered) << recovered.error().describe();
  ASSERT_EQ(recovered->size(), 1u);
  ASSERT_TRUE((*recovered)[0].not_applied);
  EXPECT_EQ(*(*recovered)[0].not_applied, "it names planted.txt, which is not a file of a kind that tolvane writes");
  EXPECT_EQ(read_file(s.project / "top.kicad_sch"), kTop);
  EXPECT_FALSE(fs::exists(s.project / "planted.txt"));

  auto status = transaction_status(s.project);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_TRUE((*status)[0].not_applied);
  EXPECT_TRUE((*status)[0].entries.empty());

  ASSERT_TRUE(commit_file_transaction(s.project, {{"top.kicad_sch", std::string(kTop), "(kicad_sch committed)"}}));
  ASSERT_TRUE(write_document_if_unchanged(s.project / "top.kicad_sch", DocumentKind::schematic, "(kicad_sch committed)",
                                          "(kicad_sch written)"));
  EXPECT_FALSE(fs::exists(s.project / "planted.txt"));
  EXPECT_TRUE(fs::exists(journal_path(s.project, "kinds"))) << "reported, never applied nor removed";
}

#ifndef _WIN32
// A journal that another user put in the project folder is not applied.
TEST(PlantedJournals, OfAnotherUserAreReportedNotApplied) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file another user's needs the super-user";
  Shared s;
  s.plant(s.project, "theirs", {{"top.kicad_sch", std::string(kTop), "(kicad_sch theirs)"}});
  ASSERT_EQ(::chown(journal_path(s.project, "theirs").c_str(), 65534, 65534), 0);
  auto recovered = recover_pending_transactions(s.project);
  ASSERT_TRUE(recovered);
  ASSERT_EQ(recovered->size(), 1u);
  ASSERT_TRUE((*recovered)[0].not_applied);
  EXPECT_EQ(*(*recovered)[0].not_applied, "it belongs to another user (65534), so it was not written here");
  EXPECT_EQ(read_file(s.project / "top.kicad_sch"), kTop);
  ASSERT_TRUE(write_document_if_unchanged(s.project / "top.kicad_sch", DocumentKind::schematic, kTop,
                                          "(kicad_sch mine)"));
  EXPECT_EQ(read_file(s.project / "top.kicad_sch"), "(kicad_sch mine)");
  // Set aside like an invalid journal: recovery will never apply it.
  auto abandoned = abandon_transaction(s.project, "theirs");
  ASSERT_TRUE(abandoned) << abandoned.error().describe();
}
#endif

// The status of a folder with a pending journal writes nothing at all: no
// lock file beside the documents it inspects.
TEST(TransactionStatus, CreatesNothing) {
  Shared s;
  s.plant(s.project, "pending", {{"top.kicad_sch", std::string(kTop), "(kicad_sch new)"},
                                 {"new.kicad_sch", std::nullopt, "(kicad_sch created)"}});
  const auto before = names_in(s.project);
  auto status = transaction_status(s.project);
  ASSERT_TRUE(status) << status.error().describe();
  ASSERT_EQ(status->size(), 1u);
  ASSERT_EQ((*status)[0].entries.size(), 2u);
  EXPECT_EQ((*status)[0].entries[0].state, EntryState::pending);
  EXPECT_EQ(names_in(s.project), before);
}
