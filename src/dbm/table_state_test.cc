// Per-table runtime state: table locks and the dropped-table check, revision counters and
// watermarks under many threads, sync sequence floors at close, the key/value clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"

namespace vorn::dbm {
namespace {

class TableStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = mustManager(root_.path);
    ASSERT_OK(m_->Create("d"));
    auto db = m_->Open("d");
    ASSERT_OK(db);
    db_ = *db;
  }
  void reopen() {
    db_.reset();
    ASSERT_OK(m_->Close());
    m_.reset();
    m_ = mustManager(root_.path);
    db_ = *m_->Open("d");
  }
  catalog::Table table(const std::string& name, catalog::TableSpec spec = {}) {
    auto t = db_->Cat().CreateTableSpec(name, spec, {floatCol("v")});
    EXPECT_OK(t);
    return *t;
  }

  tempRoot root_;
  std::unique_ptr<Manager> m_;
  std::shared_ptr<DB> db_;
};

auto seedOf(int64_t v) {
  return [v]() -> Result<int64_t> { return v; };
}

TEST_F(TableStateTest, DrawsReleasesAndWatermark) {
  const uint32_t t = 7;
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);  // no counter
  auto cur = db_->RowRevCurrent(t, seedOf(100));
  ASSERT_OK(cur);
  EXPECT_EQ(*cur, 100);
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);  // seeded, nothing pending

  int seeds = 0;
  auto seed = [&]() -> Result<int64_t> {
    seeds++;
    return 999;
  };
  auto a = db_->NextRowRev(t, seed);
  auto b = db_->NextRowRev(t, seed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(seeds, 0);  // seeded by RowRevCurrent already
  EXPECT_EQ(a->Rev, 101);
  EXPECT_EQ(b->Rev, 102);
  EXPECT_EQ(db_->RowRevWatermark(t), 100);
  b->Release.Release();
  EXPECT_EQ(db_->RowRevWatermark(t), 100);  // 101 still pending
  b->Release.Release();                      // twice does no harm
  a->Release.Release();
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);
  EXPECT_EQ(*db_->RowRevCurrent(t, seed), 102);

  {
    auto c = db_->NextRowRev(t, seed);
    ASSERT_OK(c);
    EXPECT_EQ(db_->RowRevWatermark(t), 102);
  }  // an abandoned draw is released with its handle
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);

  db_->ResetRowRev(t);
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);
  auto d = db_->NextRowRev(t, seed);
  ASSERT_OK(d);
  EXPECT_EQ(seeds, 1);  // a new counter life seeds again
  EXPECT_EQ(d->Rev, 1000);
  EXPECT_EQ(db_->RowRevWatermark(t), 999);
}

TEST_F(TableStateTest, AFailingSeedDrawsNothingAndSeedsLater) {
  const uint32_t t = 3;
  auto failing = []() -> Result<int64_t> { return Error::New("scan failed"); };
  auto r = db_->NextRowRev(t, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "scan failed");
  EXPECT_FALSE(db_->RowRevCurrent(t, failing).has_value());
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);
  auto ok = db_->NextRowRev(t, seedOf(41));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Rev, 42);
}

TEST_F(TableStateTest, ReleaseAfterResetDoesNotTouchTheNewCounter) {
  const uint32_t t = 4;
  auto old = db_->NextRowRev(t, seedOf(10));
  ASSERT_OK(old);
  db_->ResetRowRev(t);
  auto fresh = db_->NextRowRev(t, seedOf(10));
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->Rev, 11);
  old->Release.Release();  // belongs to the forgotten counter
  EXPECT_EQ(db_->RowRevWatermark(t), 10);
}

// Every drawn value is unique, the values form one run, and while a writer holds a value the
// watermark stays below it, whatever order the writers release in.
TEST_F(TableStateTest, CountersUnderManyWriters) {
  const uint32_t t = 9;
  constexpr int kThreads = 8, kPerThread = 4000;
  std::atomic<int> seeds{0};
  auto seed = [&]() -> Result<int64_t> {
    seeds++;
    return 5000;
  };
  std::vector<std::vector<int64_t>> got(kThreads);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      std::mt19937 rng{uint32_t(i)};
      std::vector<DrawnRev> held;
      for (int k = 0; k < kPerThread; k++) {
        auto r = db_->NextRowRev(t, seed);
        if (!r.has_value()) {
          bad = true;
          return;
        }
        got[size_t(i)].push_back(r->Rev);
        held.push_back(std::move(*r));
        for (const DrawnRev& h : held) {
          if (db_->RowRevWatermark(t) >= h.Rev) bad = true;
        }
        if (held.size() > 3 || rng() % 2 == 0) {
          size_t at = rng() % held.size();
          held[at].Release.Release();
          held.erase(held.begin() + ptrdiff_t(at));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(seeds, 1);
  std::vector<int64_t> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // one writer's draws increase
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kPerThread));
  for (size_t k = 0; k < all.size(); k++) ASSERT_EQ(all[k], 5001 + int64_t(k));
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);
  EXPECT_EQ(*db_->RowRevCurrent(t, seed), 5000 + kThreads * kPerThread);
}

TEST_F(TableStateTest, LockTableWriteSeesATableDroppedWhileItWaited) {
  catalog::Table x = table("x");
  TableLock held = db_->RowWriteLock(x.ID);
  std::atomic<bool> started{false};
  Error got;
  std::thread waiter([&] {
    started = true;
    auto l = db_->LockTableWrite(x);
    got = l.has_value() ? Error() : l.error();
  });
  while (!started) std::this_thread::yield();
  ASSERT_OK(db_->Cat().DropTable("x"));
  catalog::Table again = table("x");  // the same name, another id
  ASSERT_NE(again.ID, x.ID);
  held.Release();
  waiter.join();
  EXPECT_TRUE(got.Is(ErrTableDropped)) << got.message();
  TableLock free = db_->RowWriteLock(x.ID);  // the failed call released its lock
  EXPECT_TRUE(free.held());
  free.Release();
  auto shared = db_->LockTableShared(again);
  ASSERT_OK(shared);
  EXPECT_TRUE(db_->LockTableShared(x).error().Is(ErrTableDropped));
}

TEST_F(TableStateTest, WritersExcludeEveryoneSharedHoldersOnlyWriters) {
  catalog::Table x = table("x");
  int64_t plain = 0;  // guarded by the table lock
  std::atomic<int> inShared{0}, maxShared{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> inWrite{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; k++) {
        if (i % 2 == 0) {
          auto l = db_->LockTableWrite(x);
          ASSERT_OK(l);
          if (inWrite.fetch_add(1) != 0 || inShared.load() != 0) overlap = true;
          plain++;
          inWrite.fetch_sub(1);
        } else {
          auto l = db_->LockTableShared(x);
          ASSERT_OK(l);
          int n = inShared.fetch_add(1) + 1;
          if (inWrite.load() != 0) overlap = true;
          int prev = maxShared.load();
          while (n > prev && !maxShared.compare_exchange_weak(prev, n)) {
          }
          volatile int64_t seen = plain;
          (void)seen;
          inShared.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(plain, 4 * 500);
}

TEST_F(TableStateTest, ASharedLockMayBeReleasedOnAnotherThread) {
  catalog::Table x = table("x");
  TableLock moved;
  std::thread([&] { moved = *db_->LockTableShared(x); }).join();
  EXPECT_TRUE(moved.held());
  moved.Release();
  TableLock w = db_->RowWriteLock(x.ID);  // would wait forever on a miscounted reader
  EXPECT_TRUE(w.held());
}

TEST_F(TableStateTest, ForgetTableDropsLocksCountersAndClocks) {
  const uint32_t t = 11;
  TableLock old = db_->RowWriteLock(t);
  auto r = db_->NextRowRev(t, seedOf(1));
  ASSERT_OK(r);
  db_->ForgetTable(t);
  TableLock fresh = db_->RowWriteLock(t);  // a new lock: the holder of the old one keeps it
  EXPECT_TRUE(fresh.held() && old.held());
  EXPECT_EQ(db_->RowRevWatermark(t), kNoWatermark);
  EXPECT_EQ(db_->NextRowRev(t, seedOf(50))->Rev, 51);
}

TEST_F(TableStateTest, SyncSeqFloorsSettleAtCloseForIdleCountersOnly) {
  catalog::TableSpec synced;
  synced.Sync = true;
  catalog::Table s = table("s", synced);
  catalog::Table p = table("p", synced);
  ASSERT_OK(db_->Cat().RaiseSyncSeqFloor("s", 65537));
  ASSERT_OK(db_->Cat().RaiseSyncSeqFloor("p", 70000));
  for (int k = 0; k < 100; k++) {
    auto r = db_->NextRowRev(s.ID, seedOf(4400));
    ASSERT_OK(r);
  }
  auto pending = db_->NextRowRev(p.ID, seedOf(100));
  ASSERT_OK(pending);
  reopen();
  EXPECT_EQ(db_->Cat().TableByName("s")->SyncSeqFloor, 4500);
  EXPECT_EQ(db_->Cat().TableByName("p")->SyncSeqFloor, 70000);  // a value was pending
  int64_t floor = db_->Cat().TableByName("s")->SyncSeqFloor;
  EXPECT_EQ(db_->NextRowRev(s.ID, seedOf(floor))->Rev, 4501);
}

TEST_F(TableStateTest, KvClockIncreasesStrictly) {
  const uint32_t t = 21;
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; k++) got[size_t(i)].push_back(db_->NextKvTS(t));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& g : got) {
    for (size_t k = 1; k < g.size(); k++) ASSERT_LT(g[k - 1], g[k]);
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // no value twice
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(all.front(), now);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A clock that restarted from the wall clock would stamp writes the stored rows hide.
TEST_F(TableStateTest, KvClockStartsAboveStoredValuesAndTombstones) {
  catalog::TableSpec kv;
  kv.KV = true;
  catalog::Table a = table("a", kv);
  catalog::Table b = table("b", kv);
  uint32_t ch = a.Channels[0].ID;
  int64_t hour = 3600000, base = nowMs();
  ASSERT_OK(db_->Store().Append({a.ID, "k", base + hour, false, {{ch, record::Value::OfF64(1)}}}));
  ASSERT_OK(db_->Store().Append({b.ID, "k", base + hour, false, {{b.Channels[0].ID, record::Value::OfF64(1)}}}));
  ASSERT_OK(db_->Store().Append({b.ID, "k", base + 2 * hour, true, {}}));
  ASSERT_OK(db_->Store().MergeNow());  // the tombstone becomes a stored horizon
  reopen();
  EXPECT_GT(db_->NextKvTS(a.ID), base + hour);
  EXPECT_GT(db_->NextKvTS(b.ID), base + 2 * hour);
  int64_t fresh = db_->NextKvTS(999);
  EXPECT_LE(fresh, nowMs());  // a table with nothing stored runs on the clock
}

// A tombstone not yet folded is only in the log and, after the restart, in the memtable: the
// clock must still start above it, or a write stamped below it by a clock that stepped back
// would be acknowledged and hidden.
std::atomic<int64_t> stepBackNow{0};

TEST_F(TableStateTest, KvClockStartsAboveATombstoneReplayedFromTheLog) {
  catalog::TableSpec kv;
  kv.KV = true;
  catalog::Table t = table("t", kv);
  int64_t hour = 3600000, base = nowMs();
  ASSERT_OK(db_->Store().Append({t.ID, "k", base, false, {{t.Channels[0].ID, record::Value::OfF64(1)}}}));
  ASSERT_OK(db_->Store().Append({t.ID, "k", base + hour, true, {}}));
  reopen();  // no fold: the tombstone comes back from the log
  stepBackNow = base;
  db_->SetClock([] { return stepBackNow.load(); });
  EXPECT_EQ(db_->KvNow(), base);
  EXPECT_GT(db_->NextKvTS(t.ID), base + hour);
  db_->SetClock(nullptr);
  EXPECT_GE(db_->KvNow(), base);
}

}  // namespace
}  // namespace vorn::dbm
