// The unique-index sweeper: idle and over-budget eviction with the 5-second grace, pinned
// and broken states left alone, flushes and compactions counted, an evicted state reopened
// by recovery still refusing duplicates, and the sweeper task's report lines.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dbm/unique_testing.h"

namespace vorn::dbm {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class UniqueSweepTest : public rowsFixture {
 protected:
  UniqueMaintenance sweep(std::chrono::system_clock::time_point now, std::chrono::nanoseconds idle, int64_t budget,
                          int64_t flushBytes = 0, int maxRuns = 0) {
    std::vector<std::shared_ptr<DB>> dbs{db_};
    return SweepUniqueIndexes(dbs, now, idle, budget, flushBytes, maxRuns);
  }
  std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
};

TEST_F(UniqueSweepTest, EvictsIdleAndOverBudgetStatesOnly) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", {cell("email", "a")}));
  // Nothing off: nothing evicted.
  UniqueMaintenance m = sweep(now(), {}, 0);
  EXPECT_EQ(m.Evicted, 0);
  EXPECT_GT(m.Resident, 0);
  // Used just now: far over budget but within the grace.
  m = sweep(now(), {}, 1);
  EXPECT_EQ(m.Evicted, 0);
  // Past the grace, over budget: evicted; the delta went to a run first.
  m = sweep(now() + seconds(6), {}, 1);
  EXPECT_EQ(m.Evicted, 1);
  EXPECT_EQ(m.Resident, 0);
  // Reopened by recovery: the key is still taken.
  Error err = insert("B", {cell("email", "a")});
  EXPECT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
  // Default idle: 3 s is not idle, 11 minutes is.
  EXPECT_EQ(sweep(now() + seconds(3), minutes(10), 0).Evicted, 0);
  EXPECT_EQ(sweep(now() + minutes(11), minutes(10), 0).Evicted, 1);
  ASSERT_OK_AND_ASSIGN(auto hit, db_->UniqueLookup(t_, "email", record::Value::OfString("a")));
  EXPECT_EQ(hit.Entity, "A");
}

TEST_F(UniqueSweepTest, PinnedStateIsNeverEvicted) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", {cell("email", "a")}));
  UniqueTxn tx = db_->BeginUniqueTxn();
  ASSERT_OK(tx.Enroll(t_));
  std::vector<record::Channel> row{cell("email", "b")};
  ASSERT_OK(tx.StageInsert(t_.ID, "B", row));
  EXPECT_EQ(sweep(now() + minutes(11), minutes(10), 1).Evicted, 0);
  ASSERT_OK(append({{"B", row}}));
  tx.Commit(rev_);
  EXPECT_EQ(sweep(now() + minutes(11), minutes(10), 1).Evicted, 1);
  // The commit reached the live state: after reopening, b is still B's.
  Error err = insert("C", {cell("email", "b")});
  EXPECT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
}

TEST_F(UniqueSweepTest, BrokenStateIsLeftAlone) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(append({{"A", {cell("email", "a")}}, {"B", {cell("email", "a")}}}));
  EXPECT_FALSE(insert("C", {cell("email", "c")}).ok());
  UniqueMaintenance m = sweep(now() + minutes(11), minutes(10), 1, 1, 1);
  EXPECT_EQ(m.Evicted, 0);
  EXPECT_EQ(m.Flushed, 0);
  EXPECT_TRUE(db_->UniqueBroken(t_.ID));
}

TEST_F(UniqueSweepTest, FlushesAndCompactsPastTheirLimits) {
  makeTable({uniqueOn("u", {"email"})});
  ASSERT_OK(insert("A", {cell("email", "a")}));  // seeded: one run
  for (int i = 0; i < 3; i++) {
    ASSERT_OK(insert(fmt::format("R{}", i), {cell("email", fmt::format("r{}", i))}));
    UniqueMaintenance m = sweep(now(), {}, 0, 1, 0);
    EXPECT_EQ(m.Flushed, 1);
  }
  UniqueMaintenance m = sweep(now(), {}, 0, 1, 2);
  EXPECT_EQ(m.Flushed, 0);
  EXPECT_EQ(m.Compacted, 1);
  EXPECT_EQ(m.Errors, 0);
  EXPECT_FALSE(insert("X", {cell("email", "r1")}).ok());
}

TEST_F(UniqueSweepTest, SweeperTaskReportsOnlyWhenSomethingHappened) {
  makeTable({uniqueOn("u", {"email"})});
  std::mutex mu;
  std::vector<std::string> lines;
  std::condition_variable cv;
  m_->StartUniqueSweeper(std::chrono::milliseconds(20), std::chrono::nanoseconds(1), 0, 0, 0,
                         [&](const std::string& l) {
                           std::lock_guard g(mu);
                           lines.push_back(l);
                           cv.notify_all();
                         });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ticks with no state: silent
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(lines.empty());
  }
  ASSERT_OK(insert("A", {cell("email", "a")}));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !lines.empty(); });  // bounded by the test's own timeout
    EXPECT_EQ(lines[0],
              "unique index: flushed 0, compacted 0, closed 1 idle/over-budget table index(es), 0 error(s); 0 MiB "
              "resident");
  }
  m_->StopUniqueSweeper();
  EXPECT_FALSE(insert("B", {cell("email", "a")}).ok());
}

TEST(UniqueSweepEvery, FollowsShortIdleLimitsWithinBounds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct tickCase {
    nanoseconds idle, every;
  };
  const std::vector<tickCase> cases = {
      {nanoseconds(0), seconds(60)},         {nanoseconds(-1), seconds(60)},
      {milliseconds(1), milliseconds(100)},  {milliseconds(200), milliseconds(100)},
      {seconds(2), seconds(1)},              {seconds(90), seconds(45)},
      {seconds(120), seconds(60)},           {std::chrono::minutes(10), seconds(60)},
  };
  for (const tickCase& c : cases) {
    EXPECT_EQ(UniqueSweepEvery(c.idle), c.every) << c.idle.count();
  }
}

}  // namespace
}  // namespace vorn::dbm
