// A project folder swapped for a link to a copy of it (a decoy) while a call
// works in it: whatever the call does next, on its own thread or one it
// lends its folders to, writes nothing into the decoy, and looks at the
// project it read. The swap is made at a chosen moment, so each row shows
// one step that went by the path.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <functional>
#include <future>
#include <map>

#include "tolvane_platform/file_lock.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

constexpr const char* kEdited = "(kicad_sch (project \"amp\") (edited))";

// Every file under `folder` by its path there, with its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    files[name] = entry.is_symlink() || !entry.is_regular_file() ? "<not a file>" : *read_file(entry.path());
  }
  return files;
}

// parent/amp, a project with its backups folder, and parent/decoy, a copy
// of it; `swap()` puts a link to the decoy at amp's path, `restore()` puts
// amp back.
struct SwappedProject {
  TempDir dir;
  fs::path parent, project, decoy, aside;
  SwappedProject() {
    parent = fs::canonical(dir.path());
    project = parent / "amp";
    decoy = parent / "decoy";
    aside = parent / "amp.aside";
    write_amp_project(project);
    fs::copy(project, decoy, fs::copy_options::recursive);
  }
  void swap() {
    fs::rename(project, aside);
    fs::create_directory_symlink(decoy, project);
  }
  void restore() {
    if (!fs::is_symlink(project)) return;
    fs::remove(project);
    fs::rename(aside, project);
  }
};

// Swaps the project once, at the first removal of a file named `at`.
struct SwapAtRemoval : FaultyFileSystem {
  SwappedProject* project = nullptr;
  std::string at;
  bool swapped = false;
  void after(const fs::path& name) {
    if (!swapped && name == at) {
      swapped = true;
      project->swap();
    }
  }
  platform::SysResult<void> remove_file(const fs::path& path) override {
    auto removed = FileSystem::remove_file(path);
    after(path.filename());
    return removed;
  }
  platform::SysResult<void> remove_entry(const platform::HeldFolder& folder, const fs::path& name) override {
    auto removed = FileSystem::remove_entry(folder, name);
    after(name);
    return removed;
  }
};

struct SwapCase {
  std::string name;
  // Readies the project and the decoy (both as made, before the call).
  std::function<void(SwappedProject&)> prepare;
  // The call's step after it read the project: true when it went on (its
  // refusals are checked to name the swap).
  std::function<::testing::AssertionResult(SwappedProject&)> step;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

bool names_the_swap(const Error& e) { return e.describe().find("was swapped for another folder") != std::string::npos; }

::testing::AssertionResult refused_naming_the_swap(const Status& done) {
  if (done) return ::testing::AssertionFailure() << "it went on";
  if (!names_the_swap(done.error())) return ::testing::AssertionFailure() << done.error().describe();
  return ::testing::AssertionSuccess();
}

class HeldProject : public ::testing::TestWithParam<SwapCase> {};

TEST_P(HeldProject, AFolderSwappedMidCallGetsNothingWritten) {
  const SwapCase& c = GetParam();
  SwappedProject p;
  if (c.prepare) c.prepare(p);
  const auto decoy_before = tree_bytes(p.decoy);
  ::testing::AssertionResult outcome = ::testing::AssertionSuccess();
  {
    CallFolders folders;
    ASSERT_EQ(read_document(p.project / "amp.kicad_sch").value_or(""), kAmpSch);
    outcome = c.step(p);
    p.restore();
  }
  EXPECT_TRUE(outcome) << c.name;
  EXPECT_EQ(tree_bytes(p.decoy), decoy_before) << c.name << ": the decoy was written";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HeldProject,
    ::testing::Values(
        // The annotation's write is made on a job thread the call waits for.
        SwapCase{"AWriteOnAThreadTheCallLendsItsFoldersTo", nullptr,
                 [](SwappedProject& p) {
                   p.swap();
                   auto job = std::async(std::launch::async, [&p, folders = CallFolders::current()] {
                     CallFolders::Lend lend(folders);
                     return write_document_if_unchanged(p.project / "amp.kicad_sch", DocumentKind::schematic, kAmpSch,
                                                        kEdited);
                   });
                   return refused_naming_the_swap(job.get());
                 }},
        // The decoy holds a pending change of its own sheet: listing the
        // root's journals by the path would roll it forward, and the change
        // itself would be made there.
        SwapCase{"AChangeAfterTheSwapListsNoJournalOfTheDecoy",
                 [](SwappedProject& p) {
                   write_file(journal_path(p.decoy, "decoy"),
                              serialize_journal(Journal{1, "decoy", {{"amp.kicad_sch", std::string(kAmpSch), kEdited}}}));
                 },
                 [](SwappedProject& p) {
                   p.swap();
                   auto committed =
                       commit_file_transaction(p.project, {{"amp.kicad_sch", std::string(kAmpSch), std::string(kEdited)}});
                   if (committed) return ::testing::AssertionFailure() << "it committed";
                   return refused_naming_the_swap(std::unexpected(committed.error()));
                 }},
        // The swap lands between the change's removals and its folder move.
        SwapCase{"AChangeSwappedBetweenItsRemovalsAndItsFolderMove", nullptr,
                 [](SwappedProject& p) {
                   SwapAtRemoval swapping;
                   swapping.project = &p;
                   swapping.at = "amp.kicad_pro";
                   platform::ScopedFileSystem scoped(swapping);
                   CommitOptions options;
                   options.folder_moves = {{"amp-backups", "preamp-backups"}};
                   auto committed = commit_file_transaction(
                       p.project,
                       {{"amp.kicad_pro", std::string(kAmpPro), "", true},
                        {"amp.kicad_sch", std::string(kAmpSch), "", true},
                        {"preamp.kicad_sch", std::nullopt, std::string(kAmpSch)}},
                       options);
                   if (!swapping.swapped) return ::testing::AssertionFailure() << "never swapped";
                   if (committed) return ::testing::AssertionFailure() << "it committed";
                   return refused_naming_the_swap(std::unexpected(committed.error()));
                 }},
        // KiCad has the project's sheet open; the decoy's is not.
        SwapCase{"KicadsLockIsLookedForBesideTheSheetRead",
                 [](SwappedProject& p) { write_file(p.project / "~amp.kicad_sch.lck", "{}"); },
                 [](SwappedProject& p) {
                   p.swap();
                   if (inspect_kicad_lock(p.project / "amp.kicad_sch").kind != KicadLockState::Kind::present)
                     return ::testing::AssertionFailure() << "KiCad's lock beside the sheet read is not seen";
                   return refused_naming_the_swap(check_kicad_editor_lock(p.project / "amp.kicad_sch"));
                 }},
        // A file the decoy lacks, read after the swap by its path (only
        // KiCad's own files are read through the folder the call holds):
        // the read fails, and says the folder was swapped rather than that
        // the user's file is missing.
        SwapCase{"AReadThatFailsInTheDecoyNamesTheSwap",
                 [](SwappedProject& p) { write_file(p.project / "notes.txt", "bench notes"); },
                 [](SwappedProject& p) {
                   p.swap();
                   auto read = read_document(p.project / "notes.txt");
                   if (read) return ::testing::AssertionFailure() << "it read a file the decoy does not have";
                   return refused_naming_the_swap(std::unexpected(read.error()));
                 }},
        // A writer of the project holds its sheet's lock file; the decoy has
        // none. A reader's lock is the project's.
        SwapCase{"AReadersLockIsTheLockOfTheSheetRead", nullptr,
                 [](SwappedProject& p) {
                   auto writer = open_document_lock(p.project / "amp.kicad_sch");
                   if (!writer) return ::testing::AssertionFailure() << writer.error().describe();
                   auto writer_file = platform::file_system().handle_info(writer->file().handle());
                   p.swap();
                   auto reader = open_existing_document_lock(p.project / "amp.kicad_sch");
                   if (!reader) return ::testing::AssertionFailure() << reader.error().describe();
                   if (!*reader) return ::testing::AssertionFailure() << "no lock file found beside the sheet read";
                   auto reader_file = platform::file_system().handle_info((*reader)->file().handle());
                   if (!writer_file || !reader_file || writer_file->id != reader_file->id)
                     return ::testing::AssertionFailure() << "the reader's lock is another file";
                   return ::testing::AssertionSuccess();
                 }}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

}  // namespace

#endif  // _WIN32
