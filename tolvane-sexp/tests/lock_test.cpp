#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tolvane_platform/file_lock.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_testing/support.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

using EnvGuard = tolvane::test::ScopedEnv;

std::string invalid_text(const Error& e) {
  const SexpError* s = sexp_error(e);
  if (!s || !s->as<SexpError::InvalidValue>()) return "<not InvalidValue: " + e.describe() + ">";
  return s->as<SexpError::InvalidValue>()->what;
}

}  // namespace

TEST(DocumentLock, KeyIsStableAcrossLinkedFoldersButFollowsFileNameCase) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto direct = document_lock_key(dir / "real" / "a.kicad_sch");
  auto linked = document_lock_key(dir / "link" / "a.kicad_sch");
  auto dotted = document_lock_key(dir / "link" / "." / "a.kicad_sch");
  auto upper = document_lock_key(dir / "real" / "A.kicad_sch");
  ASSERT_TRUE(direct && linked && dotted && upper);
  EXPECT_EQ(direct->size(), 64u);
  EXPECT_EQ(*direct, *linked);
  EXPECT_EQ(*direct, *dotted);
  EXPECT_NE(*direct, *upper);
  EXPECT_EQ(direct->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DocumentLock, KeyHashesTheUtf16FormOfBothComponents) {
  // SHA-256 of "tolvane-document-lock-v1\0", then 02 00 00 00 00 00 00 00 2f 00
  // and 02 00 00 00 00 00 00 00 61 00, worked out with sha256sum.
  EXPECT_EQ(document_lock_key_of("/", "a"), "b4db95790c301ca4df9b50eefe2ff8a185625e2aedb82ba12be6a2910edbcfe7");
  // A stray byte is escaped to U+DC00+byte, so it differs from U+FFFD and
  // from the same bytes' Latin-1 reading.
  EXPECT_NE(document_lock_key_of("/", "\xE9"), document_lock_key_of("/", "\xC3\xA9"));
  EXPECT_NE(document_lock_key_of("/", "\xE9"), document_lock_key_of("/", "\xEF\xBF\xBD"));
}

TEST(DocumentLock, StateFolderRules) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "x");
  {
    EnvGuard env("TOLVANE_STATE_DIR", "relative/state");
    auto lock = open_document_lock(dir / "a.kicad_sch");
    ASSERT_FALSE(lock);
    EXPECT_EQ(invalid_text(lock.error()), "TOLVANE_STATE_DIR must be an absolute path");
    EXPECT_FALSE(fs::exists("relative"));
  }
  {
    TempDir home;
    EnvGuard env("TOLVANE_STATE_DIR", "");
    EnvGuard xdg("XDG_STATE_HOME", home.path().c_str());
    auto lock = open_document_lock(dir / "a.kicad_sch");
    ASSERT_TRUE(lock) << lock.error().describe();
    EXPECT_EQ(lock->lock_path().parent_path(), home / "tolvane" / "locks");
    EXPECT_EQ(lock->lock_path().filename().string().size(), 69u);
  }
}

TEST(DocumentLock, MissingFolderFailsBeforeTheLockFolderIsMade) {
  TempDir state;
  EnvGuard env("TOLVANE_STATE_DIR", (state / "fresh").c_str());
  auto lock = open_document_lock(state / "nowhere" / "a.kicad_sch");
  ASSERT_FALSE(lock);
  ASSERT_NE(sexp_error(lock.error())->as<SexpError::Io>(), nullptr);
  EXPECT_EQ(sexp_error(lock.error())->as<SexpError::Io>()->error.kind, "NotFound");
  EXPECT_FALSE(fs::exists(state / "fresh"));
}

TEST(DocumentLock, RefusesLinkedLockFolderAndFolderLockFile) {
  TempDir state, docs, elsewhere;
  write_file(docs / "a.kicad_sch", "x");
  {
    fs::create_directory_symlink(elsewhere.path(), state / "locks");
    EnvGuard env("TOLVANE_STATE_DIR", state.path().c_str());
    auto lock = open_document_lock(docs / "a.kicad_sch");
    ASSERT_FALSE(lock);
    EXPECT_EQ(invalid_text(lock.error()),
              "Tolvane lock state must be a real directory, not a symlink or file: " + (state / "locks").string());
  }
  {
    TempDir state2;
    EnvGuard env("TOLVANE_STATE_DIR", state2.path().c_str());
    auto key = document_lock_key(docs / "a.kicad_sch");
    fs::create_directories(state2 / "locks" / (*key + ".lock"));
    auto lock = open_document_lock(docs / "a.kicad_sch");
    ASSERT_FALSE(lock);
    EXPECT_EQ(invalid_text(lock.error()), "document lock must be a regular file, not a symlink or directory: " +
                                              (state2 / "locks" / (*key + ".lock")).string());
  }
}

TEST(DocumentLock, MissingDocumentLeavesItsLockFileBehind) {
  TempDir dir;
  auto text = read_document(dir / "absent.kicad_sch");
  ASSERT_FALSE(text);
  EXPECT_EQ(sexp_error(text.error())->as<SexpError::Io>()->error.kind, "NotFound");
  auto key = document_lock_key(dir / "absent.kicad_sch");
  EXPECT_TRUE(fs::is_regular_file(platform::lock_state_dir() / "locks" / (*key + ".lock")));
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
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = open_document_lock(dir / "a.kicad_sch");
    char c = lock && lock->lock_exclusive() ? 'L' : 'E';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto mine = open_document_lock(dir / "a.kicad_sch");
  ASSERT_TRUE(mine);
  auto shared = mine->file().try_lock(false);
  auto exclusive = mine->file().try_lock(true);
  ASSERT_FALSE(shared);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(shared.error(), EWOULDBLOCK);
  EXPECT_EQ(exclusive.error(), EWOULDBLOCK);
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(mine->file().try_lock(true));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(ReadFileString, InvalidUtf8IsInvalidData) {
  TempDir dir;
  write_file(dir / "bad.kicad_sch", "(kicad_sch \xFF)");
  auto text = read_file_string(dir / "bad.kicad_sch");
  ASSERT_FALSE(text);
  const auto* io = sexp_error(text.error())->as<SexpError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, "InvalidData");
  EXPECT_EQ(text.error().message(), "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(*read_file_bytes(dir / "bad.kicad_sch"), "(kicad_sch \xFF)");
}
