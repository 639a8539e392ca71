#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_testing/support.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

using EnvGuard = tolvane::test::ScopedEnv;

// A child process that holds the document's exclusive lock from its start
// until `let_go`, which waits for it to end.
class ChildHoldingLock {
 public:
  explicit ChildHoldingLock(const fs::path& document) {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      auto lock = open_document_lock(document);
      char c = lock && lock->lock_exclusive() ? 'L' : 'E';
      (void)!::write(to_parent_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    holds_ = pid_ > 0 && ::read(to_parent_[0], &c, 1) == 1 && c == 'L';
  }
  ~ChildHoldingLock() {
    let_go();
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]})
      if (fd >= 0) ::close(fd);
  }
  ChildHoldingLock(const ChildHoldingLock&) = delete;
  ChildHoldingLock& operator=(const ChildHoldingLock&) = delete;
  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }
  void let_go() {
    if (pid_ <= 0) return;
    (void)!::write(to_child_[1], "x", 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holds_ = false;
};

std::string invalid_text(const Error& e) {
  const SexpError* s = sexp_error(e);
  if (!s || !s->as<SexpError::InvalidValue>()) return "<not InvalidValue: " + e.describe() + ">";
  return s->as<SexpError::InvalidValue>()->what;
}

}  // namespace

// The lock file lies beside the document, where every process finds it
// whatever its state folder: reached through a linked folder, a "." or a
// linked document, it is the same file; another file name is another lock.
TEST(DocumentLock, LockFileSitsBesideTheDocumentsFinalTarget) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "real" / "a.kicad_sch", "(kicad_sch)");
  fs::create_symlink(dir / "real" / "a.kicad_sch", dir / "alias.kicad_sch");
  const fs::path expected = fs::canonical(dir / "real") / "~a.kicad_sch.tolvane.lck";
  for (const fs::path& p : {dir / "real" / "a.kicad_sch", dir / "link" / "a.kicad_sch",
                            dir / "link" / "." / "a.kicad_sch", dir / "alias.kicad_sch"}) {
    auto lock_path = document_lock_path(p);
    ASSERT_TRUE(lock_path) << p;
    EXPECT_EQ(*lock_path, expected) << p;
  }
  EXPECT_EQ(*document_lock_path(dir / "real" / "A.kicad_sch"), fs::canonical(dir / "real") / "~A.kicad_sch.tolvane.lck");
  EXPECT_EQ(*document_lock_path(dir / "real" / "new.kicad_pcb"),
            fs::canonical(dir / "real") / "~new.kicad_pcb.tolvane.lck");
  EXPECT_EQ(document_lock_file_name("board.kicad_pcb"), "~board.kicad_pcb.tolvane.lck");
}

// Two servers with different state folders (two AI clients) must still
// exclude each other: the lock does not depend on TOLVANE_STATE_DIR at all.
TEST(DocumentLock, ServersWithDifferentStateFoldersShareTheLock) {
  TempDir dir, state_a, state_b;
  write_file(dir / "a.kicad_sch", "x");
  std::optional<DocumentLock> first;
  {
    EnvGuard env("TOLVANE_STATE_DIR", state_a.path().c_str());
    auto lock = open_document_lock(dir / "a.kicad_sch");
    ASSERT_TRUE(lock) << lock.error().describe();
    ASSERT_TRUE(lock->lock_exclusive());
    first = std::move(*lock);
  }
  {
    EnvGuard env("TOLVANE_STATE_DIR", state_b.path().c_str());
    auto second = open_document_lock(dir / "a.kicad_sch");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->lock_path(), first->lock_path());
    auto refused = second->file().try_lock(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EWOULDBLOCK);
  }
  {
    EnvGuard env("TOLVANE_STATE_DIR", "relative/state");
    EXPECT_TRUE(open_document_lock(dir / "a.kicad_sch")) << "the state folder plays no part";
  }
  EXPECT_TRUE(fs::is_empty(state_a.path()));
  EXPECT_TRUE(fs::is_empty(state_b.path()));
}

TEST(DocumentLock, MissingFolderFailsWithNotFound) {
  TempDir dir;
  auto lock = open_document_lock(dir / "nowhere" / "a.kicad_sch");
  ASSERT_FALSE(lock);
  ASSERT_NE(sexp_error(lock.error())->as<SexpError::Io>(), nullptr);
  EXPECT_EQ(sexp_error(lock.error())->as<SexpError::Io>()->error.kind, "NotFound");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(DocumentLock, RefusesALockPathThatIsAFolderOrALink) {
  TempDir docs, elsewhere;
  write_file(docs / "a.kicad_sch", "x");
  write_file(docs / "b.kicad_sch", "x");
  fs::create_directory(docs / "~a.kicad_sch.tolvane.lck");
  write_file(elsewhere / "target", "");
  fs::create_symlink(elsewhere / "target", docs / "~b.kicad_sch.tolvane.lck");
  for (const char* name : {"a.kicad_sch", "b.kicad_sch"}) {
    auto lock = open_document_lock(docs / name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(invalid_text(lock.error()),
              "document lock must be a regular file, not a symlink or directory: " +
                  platform::display_path(fs::canonical(docs.path()) /
                                         platform::utf8_path("~" + std::string(name) + ".tolvane.lck")));
  }
}

// A read leaves nothing beside the document, and neither does a write: the
// lock file lives only while its lock is held, as KiCad's own does. An
// export is written without one.
TEST(DocumentLock, NoLockFileOutlivesItsLock) {
  TempDir dir;
  auto text = read_document(dir / "absent.kicad_sch");
  ASSERT_FALSE(text);
  EXPECT_EQ(sexp_error(text.error())->as<SexpError::Io>()->error.kind, "NotFound");
  write_file(dir / "a.kicad_sch", "(kicad_sch)");
  ASSERT_TRUE(read_document(dir / "a.kicad_sch"));
  EXPECT_FALSE(fs::exists(dir / "~a.kicad_sch.tolvane.lck"));
  EXPECT_FALSE(fs::exists(dir / "~absent.kicad_sch.tolvane.lck"));
  ASSERT_TRUE(
      write_document_if_unchanged(dir / "a.kicad_sch", DocumentKind::schematic, "(kicad_sch)", "(kicad_sch x)"));
  EXPECT_FALSE(fs::exists(dir / "~a.kicad_sch.tolvane.lck"));
  EXPECT_EQ(*read_document(dir / "a.kicad_sch"), "(kicad_sch x)");
  {
    auto held = open_document_lock(dir / "a.kicad_sch");
    ASSERT_TRUE(held && held->lock_exclusive());
    EXPECT_TRUE(fs::is_regular_file(dir / "~a.kicad_sch.tolvane.lck")) << "there while held";
    EXPECT_EQ(fs::file_size(dir / "~a.kicad_sch.tolvane.lck"), 0u);
  }
  EXPECT_FALSE(fs::exists(dir / "~a.kicad_sch.tolvane.lck"));
  {
    // A reader's lock taken on a lock file it created (plotwick's copies)
    // goes too once its last holder lets go.
    auto first = open_document_lock(dir / "a.kicad_sch");
    auto second = open_document_lock(dir / "a.kicad_sch");
    ASSERT_TRUE(first && first->lock_shared() && second && second->lock_shared());
    first->release();
    EXPECT_TRUE(fs::exists(dir / "~a.kicad_sch.tolvane.lck")) << "the other reader still holds it";
  }
  EXPECT_FALSE(fs::exists(dir / "~a.kicad_sch.tolvane.lck"));
  ASSERT_TRUE(write_document_via_tempfile(dir / "report.json", "{}"));
  EXPECT_FALSE(fs::exists(dir / "~report.json.tolvane.lck"));
}

// Where the lock file cannot be created (a read-only folder or medium), a
// reader still reads (no writer of this system can write there either) and
// a writer is refused with the error.
TEST(DocumentLock, ReadOnlyFolderReadsWithoutALockAndRefusesWriters) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "(kicad_sch)");
  struct ReadOnly : FaultyFileSystem {
    platform::SysResult<platform::FileHandle> open(const fs::path& p, platform::OpenMode mode, fs::perms perms) override {
      if (mode != platform::OpenMode::read && platform::path_bytes(p.filename()).ends_with(".tolvane.lck"))
        return std::unexpected(EROFS);
      return FaultyFileSystem::open(p, mode, perms);
    }
    platform::SysResult<platform::FileHandle> open_entry(const platform::HeldFolder& folder, const fs::path& name,
                                                         platform::OpenMode mode, fs::perms perms) override {
      if (mode != platform::OpenMode::read && platform::path_bytes(name).ends_with(".tolvane.lck"))
        return std::unexpected(EROFS);
      return FaultyFileSystem::open_entry(folder, name, mode, perms);
    }
  } read_only;
  platform::ScopedFileSystem scoped(read_only);
  auto text = read_document(dir / "a.kicad_sch");
  ASSERT_TRUE(text) << text.error().describe();
  EXPECT_EQ(*text, "(kicad_sch)");
  EXPECT_FALSE(fs::exists(dir / "~a.kicad_sch.tolvane.lck"));
  auto lock = open_document_lock(dir / "a.kicad_sch");
  ASSERT_TRUE(lock);
  auto exclusive = lock->lock_exclusive();
  ASSERT_FALSE(exclusive);
  EXPECT_NE(sexp_error(exclusive.error())->as<SexpError::Io>(), nullptr);
}

TEST(DocumentLock, TwoHandlesInOneProcessExcludeEachOther) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "x");
  auto first = open_document_lock(dir / "a.kicad_sch");
  auto second = open_document_lock(dir / "a.kicad_sch");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lock_shared());
  EXPECT_TRUE(second->file().try_lock(false)) << "two readers share";
  second->file().close();
  auto third = open_document_lock(dir / "a.kicad_sch");
  auto refused = third->file().try_lock(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  first->file().close();
  EXPECT_TRUE(third->file().try_lock(true)) << "closing the handle releases its lock";
}

// A child process holds the exclusive lock until told to let go; the parent
// can take neither kind meanwhile, and both once the child has ended.
TEST(DocumentLock, ExclusiveLockExcludesAnotherProcess) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "x");
  ChildHoldingLock child(dir / "a.kicad_sch");
  ASSERT_TRUE(child.holds());
  auto mine = open_document_lock(dir / "a.kicad_sch");
  ASSERT_TRUE(mine);
  auto shared = mine->file().try_lock(false);
  auto exclusive = mine->file().try_lock(true);
  ASSERT_FALSE(shared);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(shared.error(), EWOULDBLOCK);
  EXPECT_EQ(exclusive.error(), EWOULDBLOCK);
  child.let_go();
  EXPECT_TRUE(mine->file().try_lock(true));
}

TEST(ReadFileString, InvalidUtf8IsInvalidData) {
  TempDir dir;
  write_file(dir / "bad.kicad_sch", "(kicad_sch \xFF)");
  auto text = read_file_string(dir / "bad.kicad_sch");
  ASSERT_FALSE(text);
  const auto* io = sexp_error(text.error())->as<SexpError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, "InvalidData");
  EXPECT_EQ(text.error().message(), "IO error: stream did not contain valid UTF-8 at path \"" +
                                        platform::display_path(dir / "bad.kicad_sch") + "\"");
  EXPECT_EQ(*read_file_bytes(dir / "bad.kicad_sch"), "(kicad_sch \xFF)");
}

// A file read in pieces (a design of megabytes is read past the first
// buffer) reads and compares whole; a missing one is an Io error.
TEST(ReadFileString, ReadsAndComparesTheWholeFile) {
  TempDir dir;
  std::string big(3'000'000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('b' + i % 20);
  write_file(dir / "big.kicad_sch", big);
  EXPECT_EQ(*read_file_string(dir / "big.kicad_sch"), big);
  EXPECT_EQ(*read_file_bytes(dir / "big.kicad_sch"), big);
  std::string last_changed = big;
  last_changed.back() = 'z';
  struct HoldsCase {
    std::string bytes;
    bool holds;
  };
  for (const HoldsCase& c : {HoldsCase{big, true}, HoldsCase{big.substr(0, big.size() - 1), false},
                             HoldsCase{big + "a", false}, HoldsCase{last_changed, false}, HoldsCase{"", false}}) {
    auto held = file_holds(dir / "big.kicad_sch", c.bytes);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(*held, c.holds) << c.bytes.size() << " bytes";
  }
  write_file(dir / "empty.kicad_sch", "");
  EXPECT_TRUE(*file_holds(dir / "empty.kicad_sch", ""));
  EXPECT_EQ(*read_file_bytes(dir / "empty.kicad_sch"), "");
  auto missing = file_holds(dir / "none.kicad_sch", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(sexp_error(missing.error())->as<SexpError::Io>(), nullptr);
}

// Processes that each add one to a counter many times, each time under the
// document's exclusive lock (a read and a plain, non-atomic write, as any
// holder may do): with lock files made and removed all the while, no
// increment is lost, and no lock file is left.
TEST(DocumentLock, ProcessesNeverHoldOneDocumentAtOnce) {
  TempDir dir;
  const fs::path counter = dir / "count.kicad_sch";
  write_file(counter, "0");
  constexpr int kProcesses = 4, kRounds = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = open_document_lock(counter);
        if (!lock || !lock->lock_exclusive()) _exit(2);
        int value = std::stoi(read_file(counter).value_or("-1000000"));
        write_file(counter, std::to_string(value + 1));
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_file(counter), std::to_string(kProcesses * kRounds));
  EXPECT_FALSE(fs::exists(dir / "~count.kicad_sch.tolvane.lck"));
}

// Another live process holds a document's lock and does not let go: a write
// waits the bounded time and is refused, naming the lock file and that
// process, with the document as it was; a read of it reads the whole file
// at once, without the lock.
TEST(DocumentLock, AHolderThatDoesNotLetGoIsNamedAndReadsGoOn) {
  TempDir dir;
  const fs::path document = dir / "a.kicad_sch";
  write_file(document, "(kicad_sch)");
  ChildHoldingLock child(document);
  ASSERT_TRUE(child.holds());
  const pid_t pid = child.pid();
  const auto wait = platform::lock_wait();
  platform::set_lock_wait_for_testing(std::chrono::milliseconds(50));
  auto written = write_document_if_unchanged(document, DocumentKind::schematic, "(kicad_sch)", "(kicad_sch (x))");
  auto read = read_document(document);
  platform::set_lock_wait_for_testing(wait);
  child.let_go();

  ASSERT_FALSE(written);
  const std::string message = invalid_text(written.error());
  EXPECT_NE(message.find(platform::display_path(dir / "~a.kicad_sch.tolvane.lck")), std::string::npos) << message;
  EXPECT_NE(message.find("process " + std::to_string(pid)), std::string::npos) << message;
  EXPECT_NE(message.find("within 50 ms"), std::string::npos) << message;
  EXPECT_EQ(read_file(document), "(kicad_sch)");
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, "(kicad_sch)");
}
