// The lifetime of a document lock file, on every system: made by its first
// holder, removed by its last, and never two holders of one document at once
// while files come and go at its path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tolvane_sexp/lock.hpp"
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

