// Tests of the annotated mutex and its scoped holders: they exclude, release where they say,
// and UniqueLock's std::unique_lock serves a std::condition_variable.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/mutex.h"
#include "base/read_mostly_mutex.h"

namespace vorn {
namespace {

// Whether another thread can take mu right now.
bool freeElsewhere(Mutex& mu) {
  bool took = false;
  // The attempt needs its own thread, because try_lock on a std::mutex the calling thread already
  // owns is undefined. Joining before the return makes took readable without a lock.
  std::thread([&] {
    if (mu.try_lock()) {
      took = true;
      mu.unlock();
    }
  }).join();
  return took;
}

TEST(Mutex, HoldersExcludeForTheirScope) {
  Mutex mu;
  {
    MutexLock l(mu);
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));

  UniqueLock u(mu);
  EXPECT_FALSE(freeElsewhere(mu));
  u.unlock();
  EXPECT_TRUE(freeElsewhere(mu));
  u.lock();
  EXPECT_FALSE(freeElsewhere(mu));
}

struct handOff {
  Mutex mu;
  std::condition_variable cv;
  int stage ABSL_GUARDED_BY(mu) = 0;
};

TEST(Mutex, UniqueLockWaitsOnConditionVariable) {
  handOff h;
  std::thread peer([&] {
    UniqueLock l(h.mu);
    // The predicate is tested before the first sleep, so the peer may get here before or after
    // stage becomes 1 without missing the signal.
    h.cv.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(h.mu) { return h.stage == 1; });
    h.stage = 2;
    h.cv.notify_all();
  });
  UniqueLock l(h.mu);
  h.stage = 1;
  h.cv.notify_all();
  // The wait lets go of the mutex, which is what allows the peer to take it and set stage to 2.
  h.cv.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(h.mu) { return h.stage == 2; });
  EXPECT_EQ(h.stage, 2);
  l.unlock();
  peer.join();
}

TEST(ReadMostlyMutex, ReadersShareWritersExclude) {
  ReadMostlyMutex mu;
  {
    ReaderLock r(mu);
    bool sharedToo = false;
    // The outer reader is still held during the join, so a lock that did not share would hang
    // here.
    std::thread([&] {
      ReaderLock r2(mu);
      sharedToo = true;
    }).join();
    EXPECT_TRUE(sharedToo);
  }
  int writes = 0;
  // The first reader's scope has ended, so the writer can get in; the join orders its write before
  // the read below.
  std::thread w([&] {
    MutexLock l(mu);
    writes++;
  });
  w.join();
  ReaderLock r(mu);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace vorn
