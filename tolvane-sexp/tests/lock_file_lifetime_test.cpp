// The lifetime of a document lock file, on every system: made by its first
// holder, removed by its last, and never two holders of one document at once
// while files come and go at its path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

// A writer that waited on a lock file whose holder then removed it is
// granted the lock of a file that no path names any more: it must take the
// lock again on the file now there, and wait for that file's holder, never
// go on beside it.
TEST(DocumentLock, AWaiterOfARemovedLockFileTakesItAgain) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", "x");
  const fs::path lock_file = dir / "~a.kicad_sch.tolvane.lck";
  auto first = open_document_lock(dir / "a.kicad_sch");
  ASSERT_TRUE(first && first->lock_exclusive());
  auto waiter = open_document_lock(dir / "a.kicad_sch");  // opened now, on the first holder's file
  ASSERT_TRUE(waiter);
  first->release();
  EXPECT_FALSE(fs::exists(lock_file));
  auto third = open_document_lock(dir / "a.kicad_sch");  // a new file at the path, held
  ASSERT_TRUE(third && third->lock_exclusive());

  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  struct Counting : FaultyFileSystem {};
  Counting counting;
  counting.before_flock = [&] {
    std::lock_guard lock(mu);
    ++requests;
    cv.notify_all();
  };
  platform::ScopedFileSystem scoped(counting);
  std::atomic<bool> granted = false;
  std::thread waiting([&] {
    EXPECT_TRUE(waiter->lock_exclusive());
    std::lock_guard lock(mu);
    granted = true;
    cv.notify_all();
  });
  {
    // Its first request is granted at once, on the removed file; the second,
    // on the file at the path, waits.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requests >= 2 || granted; });
  }
  EXPECT_FALSE(granted.load()) << "granted on a removed lock file while another writer holds the document";
  third->release();
  waiting.join();
  EXPECT_TRUE(granted.load());
  EXPECT_TRUE(fs::exists(lock_file)) << "held, so there";
  waiter->release();
  EXPECT_FALSE(fs::exists(lock_file));
}


#ifndef _WIN32
// A writer killed while it held a footprint's lock leaves the lock file in
// the library's folder. The next start in the project (the recovery of its
// journals) sweeps it, in a ".pretty" folder one level down too, and so
// does the next write of any file in that folder, wherever the server was
// started; a lock that a live writer holds stays.
TEST(DocumentLock, ALockLeftByAKilledWriterIsSweptAtTheNextStartAndTheNextWrite) {
  TempDir dir;
  const fs::path library = dir / "lib" / "my.pretty";
  fs::create_directories(library);
  write_file(library / "R.kicad_mod", "(footprint \"R\")\n");
  const fs::path left = library / "~NEWFP.kicad_mod.tolvane.lck";
  auto leave_lock = [&] {
    // The writer takes its lock and is killed before it lets go.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock = open_document_lock(library / "NEWFP.kicad_mod");
      if (!lock || !lock->lock_exclusive()) ::_exit(1);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(left));
  };
  leave_lock();
  auto held = open_document_lock(library / "R.kicad_mod");
  ASSERT_TRUE(held && held->lock_exclusive());
  ASSERT_TRUE(recover_pending_transactions(dir.path()));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(library / "~R.kicad_mod.tolvane.lck")) << "a held lock stays";
  held->release();

  leave_lock();
  ASSERT_TRUE(write_document_via_tempfile(library / "C.kicad_mod", "(footprint \"C\")\n"));
  EXPECT_FALSE(fs::exists(left));
}
#endif
