// Concurrent writers of one unique column racing flushes, folds, compactions and sweeper
// evictions (run under ThreadSanitizer in CI): every key is claimed by at most one row, and
// every claimed key is still refused after the database reopens; point reads racing
// evictions always find the owner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbm/unique_testing.h"

namespace vorn::dbm {
namespace {

class UniqueRaceTest : public rowsFixture {};

TEST_F(UniqueRaceTest, OverlappingWritersFlushesAndSweepsCommitNoDuplicate) {
  makeTable({uniqueOn("u", {"email"})});
  const int64_t flushBytes = UniqueFlushBytes();
  SetUniqueFlushBytes(256);  // commits start background flushes and compactions too
  constexpr int kWriters = 4, kKeys = 64, kTries = 150;
  std::atomic<int64_t> ts{0};
  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> claimed(kKeys);
  auto writer = [&](int w) {
    for (int i = 0; i < kTries; i++) {
      int k = (i * 7 + w * 13) % kKeys;
      std::string id = fmt::format("w{}-{}", w, i);
      std::vector<record::Channel> row{cell("email", fmt::format("k{}", k)), testing::I64(col("v_rev"), 0)};
      TableLock lock = db_->RowWriteLock(t_.ID);
      UniqueTxn tx = db_->BeginUniqueTxn();
      ASSERT_OK(tx.Enroll(t_));
      Error err = tx.StageInsert(t_.ID, id, row);
      if (!err.ok()) {
        ASSERT_TRUE(err.Is(ErrUniqueViolation)) << err.message();
        continue;
      }
      int64_t rev = ts.fetch_add(1) + 1;
      row[1].Val.I64 = rev;
      ASSERT_OK(db_->Store().Append(testing::Row(t_.ID, id, rev, row)));
      tx.Commit(rev);
      claimed[size_t(k)].fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) threads.emplace_back(writer, w);
  std::thread folder([&] {
    while (!done.load()) (void)db_->Store().MergeNow();
  });
  std::thread sweeper([&] {
    std::vector<std::shared_ptr<DB>> dbs{db_};
    while (!done.load()) {
      (void)SweepUniqueIndexes(dbs, std::chrono::system_clock::now() + std::chrono::minutes(1),
                               std::chrono::nanoseconds(1), 1, 1, 2);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done.store(true);
  folder.join();
  sweeper.join();
  SetUniqueFlushBytes(flushBytes);
  for (int k = 0; k < kKeys; k++) EXPECT_LE(claimed[size_t(k)].load(), 1) << "k" << k;
  reopen();
  for (int k = 0; k < kKeys; k++) {
    Error err = insert(fmt::format("late{}", k), {cell("email", fmt::format("k{}", k))});
    if (claimed[size_t(k)].load() == 1) {
      EXPECT_TRUE(err.Is(ErrUniqueViolation)) << "k" << k << ": " << err.message();
    } else {
      EXPECT_OK(err);
    }
  }
}

// Unique point reads ask the index without the state's mutex while the sweeper evicts (flushes
// and closes) the state over and over: a read that meets a closed index asks the state that
// replaced it, so every key is always found under its row, never answered as absent.
TEST_F(UniqueRaceTest, ReadsRacingEvictionsAlwaysFindTheOwner) {
  makeTable({uniqueOn("u", {"email"})});
  constexpr int kKeys = 64, kReaders = 4, kReads = 3000;
  for (int k = 0; k < kKeys; k++) ASSERT_OK(insert(fmt::format("r{}", k), {cell("email", fmt::format("k{}", k))}));
  ASSERT_OK(db_->FlushUniqueAll());
  // Half the keys in a run, half only in the delta of whichever state is open.
  for (int k = kKeys; k < 2 * kKeys; k++) {
    ASSERT_OK(insert(fmt::format("r{}", k), {cell("email", fmt::format("k{}", k))}));
  }
  std::atomic<bool> done{false};
  std::atomic<int> evictions{0};
  std::thread sweeper([&] {
    std::vector<std::shared_ptr<DB>> dbs{db_};
    while (!done.load()) {
      evictions += SweepUniqueIndexes(dbs, std::chrono::system_clock::now() + std::chrono::minutes(1),
                                      std::chrono::nanoseconds(1), 0, 0, 0)
                       .Evicted;
    }
  });
  std::vector<std::atomic<int>> wrong(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < kReads; i++) {
        int k = (i * 31 + r * 17) % (2 * kKeys);
        record::Value v = record::Value::OfString(fmt::format("k{}", k));
        auto hit = (i & 1) ? db_->UniqueLookup(t_, "email", v) : db_->UniqueCandidate(t_, "email", v);
        if (!hit.has_value() || !hit->Found || hit->Entity != fmt::format("r{}", k)) wrong[size_t(r)]++;
      }
    });
  }
  for (auto& t : readers) t.join();
  done.store(true);
  sweeper.join();
  EXPECT_GT(evictions.load(), 0);
  for (int r = 0; r < kReaders; r++) EXPECT_EQ(wrong[size_t(r)].load(), 0) << "reader " << r;
}

}  // namespace
}  // namespace vorn::dbm
