// Where a document write must not go: paths that are no regular file (a FIFO
// would stop a server that serves one request at a time for good) and files
// this user may not write, or could only take over; and the path that every
// I/O error names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

constexpr const char* kSheet = "(kicad_sch (version 20250114))";
constexpr const char* kEdited = "(kicad_sch (version 20250114) (edited))";

const IoError* io_of(const Error& e) {
  const SexpError* s = sexp_error(e);
  const auto* io = s ? s->as<SexpError::Io>() : nullptr;
  return io ? &io->error : nullptr;
}

std::string quoted(const fs::path& p) { return "\"" + platform::display_path(p) + "\""; }

// The names beside the document, other than the document itself.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& document) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != document) out.push_back(name);
  }
  return out;
}

fs::file_type type_of(const fs::path& p) { return fs::symlink_status(p).type(); }

// A Unix socket bound at the path, as a stray server might leave one.
bool make_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = p.string();
  if (text.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::copy(text.begin(), text.end(), addr.sun_path);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// Every read and write of a sheet that is a FIFO, a socket, a device or a
// link to one is refused at once (a FIFO without a writer would make an
// open wait for ever), naming the path; the entry stays what it was and
// nothing is left beside it. A dangling link is "not found", naming it too.
TEST(NonRegularPaths, AreRefusedAtOnceNamingThePath) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    const char* kind;                           // the IoError kind of a read
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "InvalidInput"},
      {"socket", make_socket, "InvalidInput"},
      {"link to a device", [](const fs::path& p) { return ::symlink("/dev/null", p.c_str()) == 0; }, "InvalidInput"},
      {"link to a fifo",
       [](const fs::path& p) {
         fs::path fifo = p.parent_path() / "real.fifo";
         return ::mkfifo(fifo.c_str(), 0644) == 0 && ::symlink(fifo.c_str(), p.c_str()) == 0;
       },
       "InvalidInput"},
      {"dangling link", [](const fs::path& p) { return ::symlink("gone.kicad_sch", p.c_str()) == 0; }, "NotFound"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path sheet = dir / "odd.kicad_sch";
    if (!c.make(sheet)) {
      ADD_FAILURE() << c.name << ": cannot be made here";
      continue;
    }
    const fs::file_type before = type_of(sheet);
    std::vector<std::string> around = leftovers(dir.path(), "odd.kicad_sch");

    auto read = read_file_string(sheet);
    ASSERT_FALSE(read) << c.name;
    ASSERT_NE(io_of(read.error()), nullptr) << c.name << ": " << read.error().describe();
    EXPECT_EQ(io_of(read.error())->kind, c.kind) << c.name;
    EXPECT_NE(read.error().message().find(quoted(sheet)), std::string::npos) << c.name << ": " << read.error().message();
    EXPECT_FALSE(read_document(sheet)) << c.name;
    EXPECT_FALSE(file_holds(sheet, kSheet)) << c.name;

    auto cas = write_document_if_unchanged(sheet, DocumentKind::schematic, kSheet, kEdited);
    ASSERT_FALSE(cas) << c.name;
    EXPECT_EQ(find_mutation_outcome_uncertain(cas.error()), nullptr) << c.name << ": nothing was written";
    EXPECT_NE(cas.error().message().find(platform::display_path(sheet)), std::string::npos)
        << c.name << ": " << cas.error().message();
    // The replacement every writer ends in refuses the entry too, where a
    // writer does not read the file first (a transaction's commit).
    auto replaced = replace_file_atomically(sheet, kEdited);
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_NE(replaced.error().message().find(platform::display_path(sheet)), std::string::npos)
        << c.name << ": " << replaced.error().message();

    EXPECT_EQ(type_of(sheet), before) << c.name << ": the entry is what it was";
    EXPECT_EQ(leftovers(dir.path(), "odd.kicad_sch"), around) << c.name << ": no scratch or lock file is left";
  }
}

// The errors of missing files and folders say which path they concern.
TEST(IoErrors, NameTheirPath) {
  TempDir dir;
  const fs::path missing = dir / "missing.kicad_sch";
  auto read = read_file_string(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "IO error: No such file or directory (os error 2) at path " + quoted(missing));
  ASSERT_NE(read.error().cause(), nullptr);
  EXPECT_EQ(read.error().cause()->message(), "No such file or directory (os error 2)") << "the system's own text";

  const fs::path nowhere = dir / "no folder" / "a.kicad_sch";
  auto written = write_document_via_tempfile(nowhere, kSheet);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find(quoted(dir / "no folder")), std::string::npos) << written.error().message();
}

// A sheet whose permissions say that nobody may write it is not replaced,
// as KiCad will not save it; the refusal names it and leaves it as it was.
TEST(ReadOnlyFiles, AreNotReplaced) {
  TempDir dir;
  const fs::path sheet = dir / "a.kicad_sch";
  write_file(sheet, kSheet);
  fs::permissions(sheet, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (int round = 0; round < 2; ++round) {
    auto written = round == 0 ? write_document_if_unchanged(sheet, DocumentKind::schematic, kSheet, kEdited)
                              : replace_file_atomically(sheet, kEdited);
    ASSERT_FALSE(written) << round;
    const IoError* io = io_of(written.error());
    ASSERT_NE(io, nullptr) << written.error().describe();
    EXPECT_EQ(io->kind, "PermissionDenied");
    EXPECT_EQ(written.error().message(),
              "IO error: Permission denied (os error 13): the file is read-only for this user, so it is not replaced "
              "at path " +
                  quoted(sheet));
    EXPECT_EQ(find_mutation_outcome_uncertain(written.error()), nullptr) << "nothing was written";
  }
  EXPECT_EQ(read_file(sheet), kSheet);
  EXPECT_EQ(fs::status(sheet).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(leftovers(dir.path(), "a.kicad_sch").empty());
}

// A replaced file keeps its owner, group and permissions, set-group-ID bit
// included (the replacement is a new file, which would otherwise be this
// user's, with this user's defaults).
TEST(ReplacedFiles, KeepTheirOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs the super-user";
  TempDir dir;
  const fs::path sheet = dir / "a.kicad_sch";
  write_file(sheet, kSheet);
  ASSERT_EQ(::chown(sheet.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sheet.c_str(), 02664), 0);
  ASSERT_TRUE(write_document_if_unchanged(sheet, DocumentKind::schematic, kSheet, kEdited));
  struct stat st {};
  ASSERT_EQ(::stat(sheet.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 02664u);
  EXPECT_EQ(read_file(sheet), kEdited);
}

// Run as an ordinary user (a child that gives up the super-user's rights):
// a sheet of another user that this user may write through its group or
// others bits, in a folder this user may write, is refused rather than taken
// over by a rename; a read-only sheet of this user's is refused; a sheet of
// this user's is written and stays this user's.
TEST(ReplacedFiles, AnOrdinaryUserTakesNoFileOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test gives up the super-user's rights in a child; it runs as another user";
  TempDir dir;
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  for (fs::path up = folder.parent_path(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
      GTEST_SKIP() << "another user cannot reach " << up << "; the case is not run here";
  }
  const fs::path foreign = folder / "foreign.kicad_sch", read_only = folder / "read_only.kicad_sch",
                 own = folder / "own.kicad_sch";
  for (const fs::path& p : {foreign, read_only, own}) write_file(p, kSheet);
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);  // root's, writable by everyone
  ASSERT_EQ(::chown(read_only.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int code = 0;
    auto foreign_write = write_document_if_unchanged(foreign, DocumentKind::schematic, kSheet, kEdited);
    if (foreign_write || !io_of(foreign_write.error()) || io_of(foreign_write.error())->kind != "PermissionDenied")
      code |= 1;
    if (write_document_if_unchanged(read_only, DocumentKind::schematic, kSheet, kEdited)) code |= 2;
    if (!write_document_if_unchanged(own, DocumentKind::schematic, kSheet, kEdited)) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 90) << "the child could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: another user's file written; 2: a read-only file written; "
                                       "4: the user's own file refused";
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the other user's file is still theirs";
  EXPECT_EQ(read_file(foreign), kSheet);
  EXPECT_EQ(read_file(read_only), kSheet);
  EXPECT_EQ(read_file(own), kEdited);
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"foreign.kicad_sch", "own.kicad_sch", "read_only.kicad_sch"}))
      << "no scratch or lock file is left";
}

namespace {

// A change of several files: a new sheet beside `replaced`, which it rewrites.
std::vector<Transition> new_sheet_and(const fs::path& replaced) {
  Transition made;
  made.path = replaced.parent_path() / "child.kicad_sch";
  made.replacement = kSheet;
  Transition rewritten;
  rewritten.path = replaced;
  rewritten.expected = kSheet;
  rewritten.replacement = kEdited;
  return {made, rewritten};
}

}  // namespace

// A change of several files asks of each file it replaces what a single edit
// asks, before it writes its journal: a refused one leaves no journal and no
// new file behind.
TEST(Transactions, RefuseWhatASingleEditRefusesBeforeTheJournal) {
  TempDir dir;
  const fs::path read_only = dir / "read_only" / "parent.kicad_sch";
  fs::create_directories(read_only.parent_path());
  write_file(read_only, kSheet);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const fs::path dangling = dir / "dangling" / "parent.kicad_sch";
  fs::create_directories(dangling.parent_path());
  fs::create_symlink("gone.kicad_sch", dangling);
  const fs::path fifo = dir / "fifo" / "parent.kicad_sch";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const fs::path& parent : {read_only, dangling, fifo}) {
    const fs::path folder = parent.parent_path();
    const std::vector<std::string> before = folder_names(folder);
    auto committed = commit_file_transaction(folder, new_sheet_and(parent));
    ASSERT_FALSE(committed) << parent;
    EXPECT_EQ(find_mutation_outcome_uncertain(committed.error()), nullptr) << committed.error().message();
    EXPECT_NE(committed.error().message().find(platform::display_path(parent)), std::string::npos)
        << committed.error().message();
    EXPECT_EQ(folder_names(folder), before) << "a journal or the new sheet was left: " << parent;
  }
  EXPECT_EQ(read_file(read_only), kSheet);
}

// The same as another user: a sheet that belongs to someone else (writable
// by all) or a read-only sheet of this user's is refused before anything is
// written; a sheet of this user's is rewritten with its new neighbour.
TEST(Transactions, AnOrdinaryUserTakesNoFileOverInAChangeOfSeveralFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test gives up the super-user's rights in a child; it runs as another user";
  TempDir dir;
  // The other user passes through this test's own folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  for (fs::path up = dir.path(); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
      GTEST_SKIP() << "another user cannot reach " << up << "; the case is not run here";
  }
  const fs::path foreign = dir / "foreign" / "parent.kicad_sch", read_only = dir / "read_only" / "parent.kicad_sch",
                 own = dir / "own" / "parent.kicad_sch";
  for (const fs::path& p : {foreign, read_only, own}) {
    fs::create_directories(p.parent_path());
    write_file(p, kSheet);
    ASSERT_EQ(::chmod(p.parent_path().c_str(), 0777), 0);
  }
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);  // root's, writable by everyone
  ASSERT_EQ(::chown(read_only.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int code = 0;
    if (commit_file_transaction(foreign.parent_path(), new_sheet_and(foreign))) code |= 1;
    if (commit_file_transaction(read_only.parent_path(), new_sheet_and(read_only))) code |= 2;
    if (!commit_file_transaction(own.parent_path(), new_sheet_and(own))) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 90) << "the child could not become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: another user's file replaced; 2: a read-only file replaced; "
                                       "4: the user's own change refused";
  EXPECT_EQ(folder_names(foreign.parent_path()), std::vector<std::string>{"parent.kicad_sch"});
  EXPECT_EQ(folder_names(read_only.parent_path()), std::vector<std::string>{"parent.kicad_sch"});
  EXPECT_EQ(folder_names(own.parent_path()), (std::vector<std::string>{"child.kicad_sch", "parent.kicad_sch"}));
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the other user's file is still theirs";
  EXPECT_EQ(read_file(foreign), kSheet);
  EXPECT_EQ(read_file(read_only), kSheet);
  EXPECT_EQ(read_file(own), kEdited);
}
