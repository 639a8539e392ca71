/*
 * Runs the transaction command in-process and compares its returned status and its standard output
 * with exact expected text. Apart from the argument test, each test builds a temporary folder,
 * writes target files and journals into it, runs status, recover or abandon, then checks what is
 * left on disk. What a journal entry leads to depends on how the target's present text compares
 * with the entry's before and after text, so the file contents are chosen in pairs with the
 * journals. Later steps in a test reuse the folder left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_testing/support.hpp"
#include "transaction_cli.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

struct Folder {
  test::TempDir dir{"tolvane-cli"};
  // Must stay declared after dir: members are initialised in declaration order, and this one reads
  // dir.path().
  fs::path root = dir.path();
  Folder() { test::use_program_lock_state(); }
  void write(const fs::path& rel, const std::string& text) const {
    // Binary mode keeps the bytes exactly as given. An ofstream does not create parent folders, so
    // a subfolder has to exist before a file is written into it.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) const {
    return tolvane::test::read_text(root / rel);
  }
  // Puts the same id in the file name and in the journal body. Each entry is a relative path, the
  // text before and the text after; std::nullopt as the before text means the file did not exist
  // yet.
  void journal(const std::string& id, std::vector<sexp::JournalEntry> entries) const {
    write(".tolvane-transaction-" + id + ".json", sexp::serialize_journal(sexp::Journal{1, id, std::move(entries)}));
  }
};

struct Outcome {
  Status status;
  std::string out;
};

Outcome run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  Status s = run_transaction_command(args);
  // Braced initialisers are evaluated left to right, and the command has already finished here, so
  // the capture holds its whole output.
  return Outcome{std::move(s), testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(TransactionCommand, ArgumentErrorsTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string abandon_usage = "usage: tolvane transaction abandon <project-dir> <transaction-id> --force";
  // Covers a missing command, too few and too many arguments, and a capitalised command name. For
  // abandon, --force is required and must come last: placing it before the id gives the usage
  // text, as does an extra word after it.
  std::vector<Case> cases = {
      {{}, "transaction command required; expected status, recover, or abandon"},
      {{"status"}, "usage: tolvane transaction status <project-dir>"},
      {{"status", "a", "b"}, "usage: tolvane transaction status <project-dir>"},
      {{"recover"}, "usage: tolvane transaction recover <project-dir>"},
      {{"Status", "dir"}, "unknown transaction command 'Status'; expected status, recover, or abandon"},
      {{"abandon", "dir", "id"}, abandon_usage},
      {{"abandon", "dir", "--force", "id"}, abandon_usage},
      {{"abandon", "dir", "id", "--force", "more"}, abandon_usage},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().describe(), c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(TransactionCommand, StatusTranscripts) {
  Folder f;
  Outcome empty = run({"status", f.root.string()});
  ASSERT_TRUE(empty.status);
  EXPECT_EQ(empty.out, "No active transaction journals.\n");

  fs::create_directory(f.root / "sheets");
  f.write("top.kicad_sch", "new top");
  f.write("sheets/power.kicad_sch", "old power");
  const std::string id = "0b9c6a3e-8f2d-4c1b-9a7e-5d4c3b2a1f00";
  // The power sheet on disk still equals its before text, so it is listed as pending;
  // top.kicad_sch already equals its after text, so it is listed as applied.
  f.journal(id, {{"sheets/power.kicad_sch", "old power", "new power"}, {"top.kicad_sch", "old top", "new top"}});
  Outcome listed = run({"status", f.root.string()});
  ASSERT_TRUE(listed.status) << listed.status.error().describe();
  EXPECT_EQ(listed.out, "Transaction " + id + " (" + (f.root / (".tolvane-transaction-" + id + ".json")).string() +
                            ")\n"
                            "  pending   " + tolvane::test::shown_path("sheets/power.kicad_sch") + "\n"
                            "  applied   top.kicad_sch\n"
                            "Journal contents are redacted because they contain complete schematic images.\n");
  EXPECT_EQ(f.read("sheets/power.kicad_sch"), "old power") << "status writes nothing";
  for (const auto& e : fs::recursive_directory_iterator(f.root))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tolvane.lck")) << "nor a lock file: " << e.path();

  // The readable journal from above is still in the folder, yet one truncated journal makes the
  // whole command fail with no partial listing printed.
  f.write(".tolvane-transaction-broken.json", "{");
  Outcome broken = run({"status", f.root.string()});
  ASSERT_FALSE(broken.status);
  EXPECT_EQ(broken.status.error().message(), "failed to inspect transactions in " + f.root.string());
  EXPECT_EQ(broken.out, "");
}

TEST(TransactionCommand, RecoverTranscripts) {
  Folder f;
  f.write("a.kicad_sch", "new a");
  // The file already holds the after text, so recovery has 0 files to complete and only removes
  // the journal.
  f.journal("done", {{"a.kicad_sch", "old a", "new a"}});
  Outcome r = run({"recover", f.root.string()});
  ASSERT_TRUE(r.status) << r.status.error().describe();
  EXPECT_EQ(r.out, "Recovered transaction done (completed 0 file(s)).\n");
  EXPECT_FALSE(fs::exists(f.root / ".tolvane-transaction-done.json"));

  // Both targets are in their before state: a.kicad_sch holds "new a" from the previous step and
  // b.kicad_sch does not exist. Recovery therefore completes 2 files.
  f.journal("due", {{"a.kicad_sch", "new a", "newer a"}, {"b.kicad_sch", std::nullopt, "b"}});
  r = run({"recover", f.root.string()});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "Recovered transaction due (completed 2 file(s)).\n");
  EXPECT_EQ(f.read("a.kicad_sch"), "newer a");
  EXPECT_EQ(f.read("b.kicad_sch"), "b");

  r = run({"recover", f.root.string()});
  EXPECT_EQ(r.out, "No active transaction journals.\n");

  Outcome missing = run({"recover", (f.root / "nope").string()});
  ASSERT_FALSE(missing.status);
  auto chain = missing.status.error().chain_for_testing();
  // An ASSERT, because the checks below index up to chain[2].
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed to recover transactions in " + (f.root / "nope").string());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(chain[1].rfind("IO error: ", 0), 0u);
  EXPECT_EQ(chain[2], "No such file or directory (os error 2)");
}

// A journal that recovery will not apply (one naming a file of a kind no
// tool writes) is listed with its reason by status and recover, and left.
TEST(TransactionCommand, JournalsNotAppliedAreSaidSo) {
  Folder f;
  f.write("a.kicad_sch", "old a");
  // The first entry could be applied by itself, but the second holds back the whole journal, so
  // a.kicad_sch must keep its old text.
  f.journal("odd", {{"a.kicad_sch", "old a", "new a"}, {"notes.txt", std::nullopt, "planted"}});
  const std::string journal = (f.root / ".tolvane-transaction-odd.json").string();
  const std::string reason = "it names notes.txt, which is not a file of a kind that tolvane writes";
  Outcome status = run({"status", f.root.string()});
  ASSERT_TRUE(status.status) << status.status.error().describe();
  EXPECT_EQ(status.out, "Transaction odd (" + journal + ")\n  not applied: " + reason +
                            "\nJournal contents are redacted because they contain complete schematic images.\n");
  Outcome recovered = run({"recover", f.root.string()});
  // Declining a journal is not a command failure: the status is still success and the reason goes
  // to standard output.
  ASSERT_TRUE(recovered.status);
  EXPECT_EQ(recovered.out, "Did not apply transaction odd (" + journal + "): " + reason + ".\n");
  EXPECT_EQ(f.read("a.kicad_sch"), "old a");
  EXPECT_FALSE(fs::exists(f.root / "notes.txt"));
  EXPECT_TRUE(fs::exists(journal));
}

TEST(TransactionCommand, AbandonTranscripts) {
  Folder f;
  f.write("a.kicad_sch", "somebody else's text");
  f.write("b.kicad_sch", "old b");
  // a.kicad_sch matches neither its before nor its after text. That one entry is enough to allow
  // abandoning, although b.kicad_sch could still be completed.
  f.journal("div", {{"a.kicad_sch", "old a", "new a"}, {"b.kicad_sch", "old b", "new b"}});
  // Its only target equals the before text, so recovery could finish it and abandon refuses even
  // with --force.
  f.journal("safe", {{"b.kicad_sch", "old b", "new b"}});
  f.write(".tolvane-transaction-junk.json", "not json");
  const std::string dir = f.root.string();

  Outcome safe = run({"abandon", dir, "safe", "--force"});
  ASSERT_FALSE(safe.status);
  EXPECT_EQ(safe.status.error().chain_for_testing()[1],
            "Invalid value: transaction 'safe' is safely recoverable; run transaction recover instead");
  EXPECT_TRUE(fs::exists(f.root / ".tolvane-transaction-safe.json"));

  for (const std::string id : {"div", "junk"}) {
    Outcome r = run({"abandon", dir, id, "--force"});
    ASSERT_TRUE(r.status) << r.status.error().describe();
    fs::path abandoned = f.root / (".tolvane-transaction-" + id + ".abandoned.json");
    EXPECT_EQ(r.out, "Abandoned transaction " + id + " without modifying target files.\nEvidence retained at " +
                         abandoned.string() +
                         ".\nWarning: the abandoned journal contains complete before/after schematic images.\n");
    EXPECT_TRUE(fs::exists(abandoned));
    // The retained evidence has the .abandoned.json ending and no longer counts as a journal for
    // this id, so a second attempt reports not found.
    Outcome again = run({"abandon", dir, id, "--force"});
    ASSERT_FALSE(again.status);
    EXPECT_EQ(again.status.error().message(), "failed to abandon transaction '" + id + "' in " + dir);
    EXPECT_EQ(again.status.error().chain_for_testing()[1],
              "Invalid value: transaction journal '" + id + "' was not found in " + dir);
  }
  EXPECT_EQ(f.read("a.kicad_sch"), "somebody else's text");
  EXPECT_EQ(f.read("b.kicad_sch"), "old b");

  // Reuses an id whose abandoned file already exists. The command must refuse instead of replacing
  // that evidence, and the new journal stays in place.
  f.write(".tolvane-transaction-junk.json", "still not json");
  Outcome taken = run({"abandon", dir, "junk", "--force"});
  ASSERT_FALSE(taken.status);
  EXPECT_EQ(taken.status.error().chain_for_testing()[1], "Invalid value: abandoned journal already exists: " +
                                                 (f.root / ".tolvane-transaction-junk.abandoned.json").string());
  EXPECT_TRUE(fs::exists(f.root / ".tolvane-transaction-junk.json"));

  // The first id has only permitted letters, so its length of 129 is what gets it refused; the
  // second is refused for its dot. Both give the same message.
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b")}) {
    Outcome bad = run({"abandon", dir, id, "--force"});
    ASSERT_FALSE(bad.status);
    EXPECT_EQ(bad.status.error().chain_for_testing()[1],
              "Invalid value: transaction ID must contain only ASCII letters, digits, '-' or '_'");
  }

  // An I/O failure while reading the journal (a target's folder is gone)
  // keeps it pending, for abandon and recovery alike.
  f.journal("io", {{"gone/x.kicad_sch", std::nullopt, "x"}});
  Outcome io = run({"abandon", dir, "io", "--force"});
  ASSERT_FALSE(io.status);
  // The prefix tells this read failure apart from the "Invalid value" refusals above; --force does
  // not override it.
  EXPECT_EQ(io.status.error().chain_for_testing()[1].rfind("IO error: ", 0), 0u);
  EXPECT_TRUE(fs::exists(f.root / ".tolvane-transaction-io.json"));
}
