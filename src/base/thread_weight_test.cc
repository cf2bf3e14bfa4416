// Bulk weight: a lowered thread and the threads it starts run below the node's niceness, the
// threads it starts through StartAtNodeWeight at the node's own, and lowering twice goes no
// further than once.
#include "base/thread_weight.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <thread>

namespace vorn {
namespace {

int niceHere() {
  errno = 0;
  int n = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(errno, 0);
  return n;
}

TEST(ThreadWeight, LoweredThreadsStartNodeWeightThreadsOnlyThroughTheHelper) {
  const int node = niceHere();
  if (node + kBulkNice > 19) GTEST_SKIP() << "the tests run at niceness " << node;
  struct seen {
    int lowered = 0, again = 0, inherited = 0, started = 0, startedTwice = 0;
    bool loweredBulk = false, inheritedBulk = false, startedBulk = true;
  } s;
  std::thread([&] {
    LowerToBulkWeight();
    s.lowered = niceHere();
    s.loweredBulk = AtBulkWeight();
    LowerToBulkWeight();
    s.again = niceHere();
    std::thread([&] {
      s.inherited = niceHere();
      s.inheritedBulk = AtBulkWeight();
    }).join();
    Result<std::thread> t = StartAtNodeWeight([&] {
      s.started = niceHere();
      s.startedBulk = AtBulkWeight();
    });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    t->join();
    // The helper goes on serving: a second thread is started as the first.
    Result<std::thread> second = StartAtNodeWeight([&] { s.startedTwice = niceHere(); });
    ASSERT_TRUE(second.has_value()) << second.error().message();
    second->join();
  }).join();
  EXPECT_EQ(s.lowered, node + kBulkNice);
  EXPECT_TRUE(s.loweredBulk);
  EXPECT_EQ(s.again, node + kBulkNice);
  EXPECT_EQ(s.inherited, node + kBulkNice);
  EXPECT_TRUE(s.inheritedBulk);
  EXPECT_EQ(s.started, node);
  EXPECT_FALSE(s.startedBulk);
  EXPECT_EQ(s.startedTwice, node);
  // The test's own thread was never touched.
  EXPECT_EQ(niceHere(), node);
  EXPECT_FALSE(AtBulkWeight());
}

}  // namespace
}  // namespace vorn
