// Tests of the store's lifecycle and write path: the layout of a new directory, replay of
// log generations (also after a forked writer is killed), validation, closed stores, the
// stall, atomic publication, durability and the checkpoint marker.
// Options are built with designated initializers; g++ 12 warns about the fields left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/engine_testing.h"
#include "fsutil/fsutil.h"
#include "wal/wal.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;


class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(1, false, {{1, record::KindF64}, {2, record::KindF64}, {3, record::KindString}});
    schema->Set(2, true, {{1, record::KindF64}, {2, record::KindI64}});
  }
  std::unique_ptr<Store> open(Options o = {}) {
    o.Dir = dir.path() + "/db";
    auto s = Store::Open(o, schema);
    EXPECT_OK(s);
    return s.has_value() ? std::move(*s) : nullptr;
  }
  std::string walFile(int64_t seq) { return fmt::format("{}/db/wal/{:016d}.log", dir.path(), seq); }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
};

std::vector<storedRow> sorted(std::vector<storedRow> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Once a writer waits, a new reader queues behind it instead of joining the readers.
TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
  RWLock lk;
  std::vector<char> order;
  std::mutex orderMu;
  auto note = [&](char c) {
    std::lock_guard l(orderMu);
    order.push_back(c);
  };
  lk.lock_shared();
  std::thread w([&] {
    lk.lock();
    note('W');
    lk.unlock();
  });
  while (lk.waitingWriters() == 0) std::this_thread::yield();
  std::thread r([&] {
    lk.lock_shared();
    note('R');
    lk.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the reader reach the lock
  lk.unlock_shared();
  w.join();
  r.join();
  EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
}

TEST_F(StoreTest, OpenEmptyDirectoryMakesLayout) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/db/wal"));
  EXPECT_TRUE(fs::is_directory(dir.path() + "/db/data"));
  EXPECT_TRUE(fs::exists(walFile(1)));
  EXPECT_EQ(StoreAccess::activeSeq(*s), 1);
  EXPECT_OK(s->Close());
  Error again = s->Close();
  EXPECT_TRUE(again.Is(wal::ErrClosed));
  EXPECT_EQ(again.message(), "wal: log is closed");
}

// Records the resolved path of everything fsynced through fsutil while alive.
class dirSyncLog {
 public:
  std::set<std::string> synced() const {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  fsutil::Fault record(fsutil::Op op, std::string_view path) {
    if (op != fsutil::Op::Fsync) return fsutil::Fault{};
    std::error_code ec;
    std::string p = fs::canonical(std::string(path), ec).string();
    if (!ec) {
      std::lock_guard l(mu_);
      paths_.insert(std::move(p));
    }
    return fsutil::Fault{};
  }

  mutable std::mutex mu_;
  std::set<std::string> paths_;
  fsutil::ScopedFaultHook hook_{[this](fsutil::Op op, std::string_view path) { return record(op, path); }};
};

// A power loss may drop a directory entry whose parent was never synced, and with it every
// acknowledged batch in the log below it: each directory the write path creates has its
// parent synced.
TEST_F(StoreTest, NewDirectoriesAreDurable) {
  std::string root = fs::canonical(dir.path()).string();
  dirSyncLog log;
  Options o;
  o.Dir = root + "/a/db";
  auto s = Store::Open(o, schema);
  ASSERT_OK(s);
  std::set<std::string> got = log.synced();
  for (const std::string& parent : {root, root + "/a", root + "/a/db"}) {
    EXPECT_TRUE(got.contains(parent)) << parent << " not synced after creating an entry in it";
  }
  ASSERT_OK((*s)->Append(Tombstone(2, "a", 5)));
  ASSERT_OK((*s)->Append(Row(1, "e", 5, {F64(1, 1)})));
  ASSERT_OK((*s)->MergeNow());
  got = log.synced();
  for (const std::string& parent : {root + "/a/db/data", root + "/a/db/data/t1", root + "/a/db/data/t2"}) {
    EXPECT_TRUE(got.contains(parent)) << parent << " not synced after creating an entry in it";
  }
  ASSERT_OK((*s)->Close());
}

TEST_F(StoreTest, ReplaysGenerationsInOrderAndIgnoresOtherNames) {
  fs::create_directories(dir.path() + "/db/wal");
  // Generation 3 writes e=1, generation 5 writes e=2 at the same ts: arrival order 3 then 5.
  for (auto [seq, v] : {std::pair<int64_t, double>{3, 1.0}, {5, 2.0}}) {
    auto log = wal::Open(walFile(seq), wal::Options{}, nullptr);
    ASSERT_OK(log);
    std::string payload;
    Row(2, "e", 10, {F64(1, v)}).AppendTo(payload);
    std::vector<std::string_view> batch{payload};
    ASSERT_OK((*log)->AppendBatch(batch));
    ASSERT_OK((*log)->Close());
  }
  std::ofstream(dir.path() + "/db/wal/notes.txt") << "x";
  std::ofstream(dir.path() + "/db/wal/0000000000000009.log.bak") << "garbage";
  fs::copy_file(walFile(3), dir.path() + "/db/wal/4.log");  // a short name is a generation too
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(StoreAccess::activeSeq(*s), 6);
  auto latest = StoreAccess::active(*s).latestByEntity({2, 1});
  EXPECT_EQ(latest["e"].Val, Value::OfF64(2.0));
  std::vector<Sample> all;
  StoreAccess::active(*s).collect({2, 1}, "e", kMinTS, kMaxTS, all);
  EXPECT_EQ(all, (std::vector<Sample>{{10, Value::OfF64(1)}, {10, Value::OfF64(1)}, {10, Value::OfF64(2)}}));
  EXPECT_TRUE(fs::exists(walFile(3)));
  EXPECT_TRUE(fs::exists(walFile(5)));
  ASSERT_OK(s->MergeNow());
  EXPECT_FALSE(fs::exists(walFile(3)));
  EXPECT_FALSE(fs::exists(walFile(5)));
  EXPECT_FALSE(fs::exists(dir.path() + "/db/wal/4.log"));
  EXPECT_FALSE(fs::exists(walFile(6)));
  EXPECT_TRUE(fs::exists(walFile(7)));
  EXPECT_TRUE(fs::exists(dir.path() + "/db/wal/notes.txt"));
}

// Folds delete the oldest logs only, so the logs left have no gap; a log missing between two
// present ones would silently lose its batches, and the open is refused naming it.
TEST_F(StoreTest, AMissingMiddleLogRefusesTheOpen) {
  fs::create_directories(dir.path() + "/db/wal");
  auto writeLog = [&](int64_t seq) {
    auto log = wal::Open(walFile(seq), wal::Options{}, nullptr);
    ASSERT_OK(log);
    std::string payload;
    Row(2, "e", 10 + seq, {F64(1, double(seq))}).AppendTo(payload);
    std::vector<std::string_view> batch{payload};
    ASSERT_OK((*log)->AppendBatch(batch));
    ASSERT_OK((*log)->Close());
  };
  // Generations 1 to 4 were folded away: 5 and 6 are left, which is no gap.
  writeLog(5);
  writeLog(6);
  {
    auto s = open();
    ASSERT_TRUE(s);
    std::vector<Sample> all;
    StoreAccess::active(*s).collect({2, 1}, "e", kMinTS, kMaxTS, all);
    EXPECT_EQ(all.size(), 2u);
    ASSERT_OK(s->Close());
  }
  // The open made generation 7; with 6 gone, 5 and 7 have a gap.
  ASSERT_TRUE(fs::exists(walFile(7)));
  fs::remove(walFile(6));
  auto s = Store::Open(Options{.Dir = dir.path() + "/db"}, schema);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            fmt::format("engine: {} is missing between {} and {}: its writes would be lost; restore it, or move "
                        "the later logs away to open without them",
                        walFile(6), walFile(5), walFile(7)));
  EXPECT_TRUE(fs::exists(walFile(5)));  // nothing was replayed or deleted
  EXPECT_TRUE(fs::exists(walFile(7)));
  EXPECT_FALSE(fs::exists(walFile(8)));

  // Logs left by real folds reopen: write, fold, write, reopen.
  fs::remove_all(dir.path() + "/db");
  {
    auto st = open();
    ASSERT_TRUE(st);
    ASSERT_OK(st->Append(Row(2, "a", 1, {F64(1, 1)})));
    ASSERT_OK(st->MergeNow());
    ASSERT_OK(st->Append(Row(2, "a", 2, {F64(1, 2)})));
    ASSERT_OK(st->MergeNow());
    ASSERT_OK(st->Append(Row(2, "a", 3, {F64(1, 3)})));
    ASSERT_OK(st->Close());
  }
  auto again = open();
  ASSERT_TRUE(again);
  auto latest = again->Latest(2, 1, "a", kMaxTS);
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->TS, 3);
}

TEST_F(StoreTest, ReplayFailureNamesTheGeneration) {
  fs::create_directories(dir.path() + "/db/wal");
  auto log = wal::Open(walFile(4), wal::Options{}, nullptr);
  ASSERT_OK(log);
  std::vector<std::string_view> batch{std::string_view("\x05", 1)};  // not a whole record
  ASSERT_OK((*log)->AppendBatch(batch));
  ASSERT_OK((*log)->Close());
  auto s = Store::Open(Options{.Dir = dir.path() + "/db"}, schema);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("engine: replay wal 4: ")) << s.error().message();
  EXPECT_TRUE(fs::exists(walFile(4)));
}

TEST_F(StoreTest, ValidationRefusesWholeBatch) {
  auto s = open();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::vector<RowDelta> batch;
    std::string err;
  };
  std::vector<Case> cases = {
      {"empty entity", {Row(1, "a", 1, {F64(1, 1)}), Row(1, "", 1, {F64(1, 1)}), Row(1, "c", 1, {F64(1, 1)})},
       "engine: empty entity"},
      {"tombstone on unknown table", {Tombstone(99, "a", 1)}, "engine: tombstone on an immutable table"},
      {"tombstone on time series", {Tombstone(1, "a", 1)}, "engine: tombstone on an immutable table"},
      {"wrong kind", {Row(1, "a", 1, {F64(3, 1)})}, "engine: channel 3 expects kind 1, got 0"},
      // The kinds of one delta's channels are remembered by position for the next delta.
      {"wrong kind after a good delta of the same shape",
       {Row(1, "a", 1, {F64(1, 1), {3, Value::OfString("x")}}), Row(1, "b", 1, {F64(1, 1), F64(3, 1)})},
       "engine: channel 3 expects kind 1, got 0"},
      {"wrong kind where the previous delta had another channel",
       {Row(1, "a", 1, {F64(1, 1), F64(77, 1)}), Row(1, "b", 1, {F64(1, 1), F64(3, 1)})},
       "engine: channel 3 expects kind 1, got 0"},
      {"wrong kind after a delta of an unknown table", {Row(99, "a", 1, {F64(3, 1)}), Row(1, "a", 1, {F64(3, 1)})},
       "engine: channel 3 expects kind 1, got 0"},
      {"wrong kind in a tombstone", {[] { auto d = Tombstone(2, "a", 1); d.Channels = {F64(2, 1)}; return d; }()},
       "engine: channel 2 expects kind 2, got 0"},
      {"tombstone of an entity deleted.json cannot hold", {Tombstone(2, "a\xff", 1)},
       "engine: cannot delete entity \"a\\xff\": it is not valid UTF-8"},
      // The smallest int64 is at or before every horizon: a sample there could never be read.
      {"ts at the smallest int64", {Row(1, "a", 1, {F64(1, 1)}), Row(1, "b", INT64_MIN, {F64(1, 1)})},
       "engine: timestamp -9223372036854775808 of entity \"b\" is out of range (the smallest is "
       "-9223372036854775807)"},
      {"tombstone at the smallest int64", {Tombstone(2, "a", INT64_MIN)},
       "engine: timestamp -9223372036854775808 of entity \"a\" is out of range (the smallest is "
       "-9223372036854775807)"},
  };
  for (const Case& c : cases) {
    Error err = s->AppendBatch(c.batch);
    EXPECT_EQ(err.message(), c.err) << c.name;
  }
  EXPECT_TRUE(s->Append(Tombstone(99, "a", 1)).Is(ErrImmutable));
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 0);
  // Accepted: an unknown table, an undeclared channel with any kind, a tombstone of a mutable table.
  EXPECT_OK(s->Append(Row(99, "a", 1, {F64(1, 1)})));
  EXPECT_OK(s->Append(Row(1, "a", 1, {{77, Value::OfString("x")}})));
  EXPECT_OK(s->Append(Tombstone(2, "a", 1)));
  EXPECT_OK(s->Append(Tombstone(2, "caf\xc3\xa9", 1)));
  EXPECT_OK(s->Append(Row(2, "b\xff", 1, {})));  // only a delete leaves a horizon
  EXPECT_OK(s->Append(Row(1, "lo", INT64_MIN + 1, {F64(1, 5)})));
  auto lo = s->Latest(1, 1, "lo", INT64_MIN + 1);
  ASSERT_OK(lo);
  EXPECT_TRUE(lo->has_value()) << "the smallest accepted ts is readable";
  ASSERT_OK(s->Close());
  // Nothing of the refused batches reached the log.
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_EQ(sorted(StoreAccess::readAll(*r, 1)), (std::vector<storedRow>{{1, "lo", INT64_MIN + 1, Value::OfF64(5)},
                                                                     {77, "a", 1, Value::OfString("x")}}));
}

TEST_F(StoreTest, ClosedStoreRefusesAppends) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Close());
  EXPECT_OK(s->AppendBatch({}));
  EXPECT_TRUE(s->Append(Row(1, "a", 1, {F64(1, 1)})).Is(wal::ErrClosed));
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 0);
  EXPECT_OK(s->MergeNow());
}

TEST_F(StoreTest, StallThresholds) {
  struct Case {
    int64_t mergeBytes, memBudget, want;
  };
  for (Case c : {Case{1000, 0, 16000}, Case{8388608, 4096, 4096}, Case{0, 0, 134217728}}) {
    auto s = open(Options{.MergeBytes = c.mergeBytes, .MemBudget = c.memBudget});
    ASSERT_TRUE(s);
    EXPECT_EQ(StoreAccess::stallBytes(*s), c.want);
  }
}

TEST_F(StoreTest, StallMergesInTheWritersTask) {
  auto s = open(Options{.MergeBytes = 1000});
  ASSERT_TRUE(s);
  // Each delta of a new entity with one float costs 2 + 80 + 48 = 130 bytes: the 124th append
  // reaches 16120 >= 16000 and merges before it returns.
  for (int i = 0; i < 123; i++) ASSERT_OK(s->Append(Row(1, fmt::format("{:02x}", i), 1, {F64(1, i)})));
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 123 * 130);
  EXPECT_EQ(StoreAccess::activeSeq(*s), 1);
  ASSERT_OK(s->Append(Row(1, "zz", 1, {F64(1, 1)})));
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 0);
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1), (std::vector<int64_t>{packID(0, 0, 0)}));
  EXPECT_FALSE(fs::exists(walFile(1)));
}

// Writes are ahead of the folds while a generation folds and the next one has reached the
// stall; a writer holding back (as the line-protocol server does) sees it end with the fold,
// and MergeIfStalled then folds the full generation. Held-back intake waits already from twice
// the merge size on, and also only while a fold runs.
TEST_F(StoreTest, FoldsBehindWhileTheNextGenerationIsFull) {
  std::mutex mu;
  std::condition_variable cv;
  bool folding = false, release = false;
  thread_local bool putOff = false;
  auto s = open(Options{.MergeBytes = 1000,
                        .BeforeFold = [&]() -> Error {
                          std::unique_lock l(mu);
                          folding = true;
                          cv.notify_all();
                          cv.wait(l, [&] { return release; });
                          return {};
                        },
                        .PutOffWriterMerge = [] { return putOff; }});
  ASSERT_TRUE(s);
  // 124 deltas of about 130 bytes each reach the stall of 16000 bytes.
  auto fill = [&](std::string_view prefix, int n = 124) {
    for (int i = 0; i < n; i++) ASSERT_OK(s->Append(Row(1, fmt::format("{}{:02x}", prefix, i), 1, {F64(1, i)})));
  };
  EXPECT_FALSE(s->FoldsBehind());
  std::thread first([&] { fill("a"); });  // its stall rotates and folds, held in BeforeFold
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return folding; });
  }
  EXPECT_FALSE(s->FoldsBehind());  // a fold runs, the new generation is empty
  EXPECT_FALSE(s->IntakeAhead());
  putOff = true;  // this thread's stall is left to the caller
  fill("b", 20);  // about 2,600 bytes: past twice the merge size, far below the stall
  EXPECT_TRUE(s->IntakeAhead());
  EXPECT_FALSE(s->FoldsBehind());
  fill("c", 104);
  EXPECT_TRUE(s->FoldsBehind());
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(s->FoldsBehind());  // the fold is done; the full generation waits for a merge
  EXPECT_FALSE(s->IntakeAhead());
  ASSERT_OK(s->MergeIfStalled());
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 0);
  EXPECT_EQ(sorted(StoreAccess::readAll(*s, 1)).size(), 248u);
  fill("z", 20);  // past twice the merge size, with no fold under way
  EXPECT_FALSE(s->IntakeAhead());
  putOff = false;
}

TEST_F(StoreTest, StallMergeFailureStillAcknowledgesTheWrite) {
  bool fail = true;
  auto s = open(Options{.MemBudget = 100, .BeforeFold = [&]() -> Error {
                          return fail ? Error::New("hook failed") : Error();
                        }});
  ASSERT_TRUE(s);
  EXPECT_OK(s->Append(Row(1, "abc", 1, {F64(1, 1)})));
  EXPECT_TRUE(StoreAccess::hasFrozen(*s));
  EXPECT_EQ(s->MergeNow().message(), "hook failed");
  fail = false;
  EXPECT_OK(s->MergeNow());
  EXPECT_FALSE(StoreAccess::hasFrozen(*s));
  EXPECT_EQ(StoreAccess::readAll(*s, 1).size(), 1u);
}

// A fold that fails every time (here: no pack can be made durable) must not let the memtable
// and the log grow without bound: far past the stall appends are refused with the fold's own
// error, reads go on, and once the fault is gone appends are taken again and nothing
// acknowledged is lost across a restart.
TEST_F(StoreTest, FoldsFailingEveryTimeRefuseWritesUntilOneSucceeds) {
  auto s = open(Options{.MergeBytes = 1000});
  ASSERT_TRUE(s);
  const int64_t refuse = 4 * StoreAccess::stallBytes(*s);
  int acked = 0;
  Error refused;
  {
    vorn::testing::FsyncFault fault(ENOSPC, "pack.seg.tmp");
    for (int i = 0; i < 10000 && refused.ok(); i++) {
      Error err = s->Append(Row(1, fmt::format("e{}", i), i, {F64(1, i)}));
      if (err.ok()) {
        acked++;
      } else {
        refused = err;
      }
    }
    ASSERT_FALSE(refused.ok()) << "appends were never refused";
    EXPECT_GE(fault.Failures(), 1);
    EXPECT_TRUE(refused.message().starts_with("engine: write refused: ")) << refused.message();
    EXPECT_NE(refused.message().find("because folds keep failing: engine: merge pack t1/p"), std::string::npos)
        << refused.message();
    EXPECT_EQ(refused.Errno(), ENOSPC) << refused.message();
    EXPECT_GE(StoreAccess::active(*s).byteLen(), refuse / 2);
    auto v = s->Latest(1, 1, "e0", kMaxTS);  // reads keep working
    ASSERT_OK(v);
    EXPECT_TRUE(v->has_value());
    EXPECT_FALSE(s->Append(Row(1, "late", 1, {F64(1, 1)})).ok());
  }
  // The fault is gone: the writer's own merge succeeds and the append is taken.
  ASSERT_OK(s->Append(Row(1, "after", 1, {F64(1, 1)})));
  acked++;
  ASSERT_OK(s->Close());
  s.reset();
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_EQ(StoreAccess::readAll(*r, 1).size(), size_t(acked));
}

// A queued atomic batch is visible as soon as the call returns and durable once Wait has
// returned: the store opened again replays it.
TEST_F(StoreTest, QueuedAtomicBatchIsVisibleAtOnceAndDurableAfterWait) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<RowDelta> batch;
  for (int i = 0; i < 4; i++) batch.push_back(Row(2, fmt::format("q{}", i), 1, {F64(1, i)}));
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<PendingAppend> pending, s->AppendBatchAtomicQueued(batch));
  auto seen = s->LatestByEntity(2, 1);
  ASSERT_OK(seen);
  EXPECT_EQ(seen->size(), 4u);
  ASSERT_OK(pending->Wait());
  ASSERT_OK(pending->Wait());
  pending.reset();
  ASSERT_OK(s->Close());
  s.reset();
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_EQ(StoreAccess::readAll(*r, 2).size(), 4u);
}

// Readers holding the store's read lock see a multi-row atomic batch whole or not at all.
TEST_F(StoreTest, AtomicBatchIsPublishedWhole) {
  auto s = open(Options{.Async = true});
  ASSERT_TRUE(s);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto m = s->LatestByEntity(2, 1);
      if (!m.has_value() || m->size() % 16 != 0) torn++;
    }
  });
  std::vector<RowDelta> batch;
  for (int b = 0; b < 200; b++) {
    batch.clear();
    for (int i = 0; i < 16; i++) batch.push_back(Row(2, fmt::format("b{}-{}", b, i), 1, {F64(1, i)}));
    ASSERT_OK(s->AppendBatchAtomic(batch));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Without atomic publication a reader sees a prefix of a batch: the deltas become visible in
// batch order, whatever shards their entities fall in.
TEST_F(StoreTest, PlainBatchBecomesVisibleInBatchOrder) {
  auto s = open(Options{.Async = true});
  ASSERT_TRUE(s);
  constexpr int kRows = 64;
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Newest first: a delta seen implies every earlier one is seen on the next look.
      for (int i = kRows - 1; i > 0; i--) {
        auto later = s->Latest(1, 1, fmt::format("e{}", i), kMaxTS);
        if (!later.has_value() || !later->has_value()) continue;
        auto earlier = s->Latest(1, 1, fmt::format("e{}", i - 1), kMaxTS);
        int64_t want = (*later)->TS;
        if (!earlier.has_value() || !earlier->has_value() || (*earlier)->TS < want) gaps++;
        break;
      }
    }
  });
  std::vector<RowDelta> batch;
  for (int b = 1; b <= 150; b++) {
    batch.clear();
    for (int i = 0; i < kRows; i++) batch.push_back(Row(1, fmt::format("e{}", i), b, {F64(1, i)}));
    ASSERT_OK(s->AppendBatch(batch));
  }
  done = true;
  reader.join();
  EXPECT_EQ(gaps.load(), 0);
}

// Several writers whose batches spread over every shard, with folds moving the rows into
// packs meanwhile: a reader never sees a later row of a batch without the earlier ones, in a
// point read (later entity first) or in one table-wide LatestByEntity.
TEST_F(StoreTest, ConcurrentPlainBatchesBecomeVisibleInBatchOrder) {
  auto s = open(Options{.MergeBytes = 64 << 10, .MergeEvery = std::chrono::milliseconds(5), .Async = true});
  ASSERT_TRUE(s);
  constexpr int kWriters = 4, kRows = 40, kBatches = 60;
  auto name = [](int w, int i) { return fmt::format("w{}/{}", w, i); };
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0};
  auto ts = [](const Result<std::optional<Sample>>& r) { return r.has_value() && r->has_value() ? (*r)->TS : 0; };
  std::thread points([&] {
    for (int n = 0; !done.load(); n++) {
      int w = n % kWriters, i = 1 + n % (kRows - 1);
      int64_t later = ts(s->Latest(1, 1, name(w, i), kMaxTS));
      int64_t earlier = ts(s->Latest(1, 1, name(w, i - 1), kMaxTS));
      if (earlier < later) gaps++;
    }
  });
  std::thread tables([&] {
    while (!done.load()) {
      auto all = s->LatestByEntity(1, 1);
      if (!all.has_value()) continue;
      for (int w = 0; w < kWriters; w++) {
        for (int i = 1; i < kRows; i++) {
          auto l = all->find(name(w, i)), e = all->find(name(w, i - 1));
          if ((e == all->end() ? 0 : e->second.TS) < (l == all->end() ? 0 : l->second.TS)) gaps++;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      std::vector<RowDelta> batch;
      for (int b = 1; b <= kBatches; b++) {
        batch.clear();
        for (int i = 0; i < kRows; i++) batch.push_back(Row(1, name(w, i), b, {F64(1, b)}));
        failures += !s->AppendBatch(batch).ok();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  points.join();
  tables.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(gaps.load(), 0);
  auto all = s->LatestByEntity(1, 1);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), size_t(kWriters * kRows));
  for (const auto& [e, smp] : *all) EXPECT_EQ(smp.TS, kBatches) << e;
}

// A relaxed append is acknowledged once queued; when the log's flush of it fails, Close must
// say so instead of reporting success for rows that never reached the file.
TEST_F(StoreTest, CloseReportsAFailedFinalFlush) {
  auto s = open(Options{.GroupCommit = std::chrono::milliseconds(1), .Async = true,
                        .CommitInterval = std::chrono::hours(1)});
  ASSERT_TRUE(s);
  vorn::testing::FsyncFault fault(EIO, ".log");
  ASSERT_OK(s->Append(Row(1, "a", 1, {F64(1, 1)})));
  Error err = s->Close();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.Errno(), EIO) << err.message();
  EXPECT_TRUE(err.message().starts_with(
      "engine: relaxed durability: writes acknowledged since the last log flush are lost: "))
      << err.message();
  EXPECT_GE(fault.Failures(), 1);
}

TEST_F(StoreTest, DurabilitySwitchAndCheckpoint) {
  auto s = open(Options{.GroupCommit = std::chrono::milliseconds(5)});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Async());
  s->SetDurability(true);
  EXPECT_TRUE(s->Async());
  ASSERT_OK(s->Append(Row(1, "a", 1, {F64(1, 1)})));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { failures += !s->Checkpoint().ok(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::ifstream in(dir.path() + "/db/CHECKPOINT");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("checkpoint 20")) << line;
  EXPECT_TRUE(line.ends_with("Z") || line[line.size() - 3] == ':') << line;
  EXPECT_FALSE(fs::exists(dir.path() + "/db/CHECKPOINT.tmp"));
  // The relaxed flag carries over to the generation the merge opened.
  ASSERT_OK(s->Append(Row(1, "a", 2, {F64(1, 1)})));
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
  ASSERT_OK(s->Close());
}

TEST_F(StoreTest, CheckpointWithFailingMergeWritesNothing) {
  auto s = open(Options{.BeforeFold = [] { return Error::New("no"); }});
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "a", 1, {F64(1, 1)})));
  EXPECT_FALSE(s->Checkpoint().ok());
  EXPECT_FALSE(fs::exists(dir.path() + "/db/CHECKPOINT"));
}

TEST_F(StoreTest, WorkerMergesOnKick) {
  auto s = open(Options{.MergeBytes = 100, .MergeEvery = std::chrono::hours(1)});
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "abcdefgh", 1, {F64(1, 1)})));  // 136 bytes: a kick
  for (int i = 0; i < 500 && StoreAccess::parts(*s, 1, 1).empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1).size(), 1u);
  EXPECT_OK(s->Close());
}

// A replay that holds only tombstones still counts as unmerged data: the worker is kicked
// and folds it into the table's horizons.
TEST_F(StoreTest, TombstoneOnlyReplayKicksTheWorker) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_OK(s->Append(Tombstone(2, "gone", 42)));
    ASSERT_OK(s->Close());
  }
  auto s = open(Options{.MergeEvery = std::chrono::hours(1)});
  ASSERT_TRUE(s);
  std::string path = dir.path() + "/db/data/t2/deleted.json";
  for (int i = 0; i < 500 && !fs::exists(path); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"gone":42})");
  ASSERT_OK(s->Close());
}

// Writers, merges and readers at once: every appended row ends up stored exactly once.
TEST_F(StoreTest, ConcurrentWritersAndMerges) {
  auto s = open(Options{.MergeBytes = 20000, .MergeEvery = std::chrono::milliseconds(1)});
  ASSERT_TRUE(s);
  constexpr int kWriters = 4, kBatches = 150, kRows = 10;
  std::atomic<bool> done{false};
  std::thread merger([&] {
    while (!done.load()) (void)s->MergeNow();
  });
  std::thread reader([&] {
    while (!done.load()) (void)StoreAccess::unmergedValues(*s, {1, 1});
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        std::vector<RowDelta> batch;
        for (int i = 0; i < kRows; i++) batch.push_back(Row(1, fmt::format("w{}-{}", w, i), b, {F64(1, b)}));
        ASSERT_OK((b % 2 ? s->AppendBatchAtomic(batch) : s->AppendBatch(batch)));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  merger.join();
  reader.join();
  std::vector<storedRow> all = StoreAccess::readAll(*s, 1);
  EXPECT_EQ(all.size(), size_t(kWriters * kBatches * kRows));
  std::set<std::pair<std::string, int64_t>> keys;
  for (const storedRow& r : all) keys.emplace(r.entity, r.ts);
  EXPECT_EQ(keys.size(), all.size());
  ASSERT_OK(s->Close());
}

// A forked writer killed before Close: everything it had acknowledged is replayed exactly.
// Earlier tests' folds leave the process's node-weight starter thread running, so this fork is
// made from a multi-threaded process; the child only opens a store, writes and is killed.
TEST_F(StoreTest, ReplayAfterKilledWriter) {
  std::vector<RowDelta> ts = {Row(1, "a", 5, {F64(1, 1.5), F64(2, -0.0), {3, Value::OfString("hi")}}),
                              Row(1, "b", -7, {F64(1, 2)}), Row(1, "a", 5, {F64(1, 1.5)})};
  std::vector<RowDelta> atomic = {Row(2, "r1", 1, {F64(1, 1), {2, Value::OfI64(-9)}}), Row(2, "r2", 1, {F64(1, 2)}),
                                  Tombstone(2, "r0", 3)};
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto s = Store::Open(Options{.Dir = dir.path() + "/db", .GroupCommit = std::chrono::milliseconds(2)}, schema);
    bool ok = s.has_value() && (*s)->AppendBatch(ts).ok() && (*s)->AppendBatchAtomic(atomic).ok() &&
              (*s)->Append(Tombstone(2, "r1", 0)).ok();
    char c = ok ? 'y' : 'n';
    (void)!write(pipefd[1], &c, 1);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  close(pipefd[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(c, 'y');

  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
  std::vector<storedRow> want1 = {{1, "a", 5, Value::OfF64(1.5)}, {1, "a", 5, Value::OfF64(1.5)},
                                  {1, "b", -7, Value::OfF64(2)},  {2, "a", 5, Value::OfF64(-0.0)},
                                  {3, "a", 5, Value::OfString("hi")}};
  EXPECT_EQ(sorted(StoreAccess::readAll(*s, 1)), want1);
  std::vector<storedRow> want2 = {{1, "r1", 1, Value::OfF64(1)}, {1, "r2", 1, Value::OfF64(2)},
                                  {2, "r1", 1, Value::OfI64(-9)}};
  EXPECT_EQ(sorted(StoreAccess::readAll(*s, 2)), want2);
  auto tl = StoreAccess::active(*s).tombLatest(2);
  EXPECT_EQ(tl.size(), 2u);
  EXPECT_EQ(tl["r0"], 3);
  EXPECT_EQ(tl["r1"], 0);
}

}  // namespace
}  // namespace vorn::engine

// ThreadSanitizer refuses threads in a child forked from a multi-threaded process unless told
// otherwise; ReplayAfterKilledWriter's child needs its store's threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
