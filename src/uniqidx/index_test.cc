// The index of one constraint: lookup precedence over the delta, the frozen delta and the
// runs; flushes and their failures; compaction groups; crash repair at open; and the order
// of runs after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "uniqidx/uniqidx_testing.h"
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {
namespace {

using namespace testing;

std::unique_ptr<Index> mustOpen(const std::string& dir) {
  auto ix = Open(dir);
  EXPECT_OK(ix);
  return ix.has_value() ? std::move(*ix) : nullptr;
}

// Applies changes and flushes them into one run.
void flushRun(Index& ix, const std::vector<Entry>& changes) {
  for (const Entry& e : changes) ix.Apply(e.Key, e.Entity, 0);
  auto flushed = ix.Flush(0);
  ASSERT_OK(flushed);
  ASSERT_TRUE(*flushed);
}

Found lookup(const Index& ix, std::string_view key) {
  auto f = ix.Lookup(key);
  EXPECT_OK(f);
  return f.has_value() ? *f : Found{};
}

// Stops a run write whose path ends with a given name until released, optionally running an
// action first in the writing task. It holds the write where the run's temporary file is
// opened, through fsutil's fault hook.
class WriteGate {
 public:
  explicit WriteGate(std::string name, std::function<void()> action = nullptr)
      : tmpSuffix_("/" + std::move(name) + ".tmp"),
        action_(std::move(action)),
        hook_([this](fsutil::Op op, std::string_view path) {
          if (op == fsutil::Op::Open && path.ends_with(tmpSuffix_)) hold();
          return fsutil::Fault{};
        }) {}
  ~WriteGate() { release(); }
  void waitReached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    if (action_) action_();
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }

  const std::string tmpSuffix_;
  const std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
  fsutil::ScopedFaultHook hook_;  // last: removed before the rest goes
};

TEST(IndexLookup, NewerLayersDecide) {
  const std::string k = Key(1), other = Key(2);
  struct Case {
    std::string name;
    std::vector<std::vector<Entry>> runs;  // oldest first
    std::vector<Entry> delta;
    Found want;
  } cases[] = {
      {"run maps the key", {{{k, "A"}}}, {}, {"A", Source::FromRun}},
      {"newest run decides", {{{k, "A"}}, {{k, "B"}}}, {}, {"B", Source::FromRun}},
      {"delta tombstone hides a run", {{{k, "A"}}}, {{k, ""}}, {}},
      {"run tombstone hides older runs", {{{k, "A"}}, {{other, "C"}}, {{k, ""}}, {{other, "D"}}},
       {}, {}},
      {"delta wins over a run tombstone", {{{k, "A"}}, {{k, ""}}}, {{k, "E"}}, {"E", Source::FromDelta}},
      {"a tombstone released then claimed again", {{{k, ""}}, {{k, "F"}}}, {}, {"F", Source::FromRun}},
      {"unknown key", {{{other, "A"}}}, {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto ix = mustOpen(dir.path());
    for (const auto& run : c.runs) flushRun(*ix, run);
    for (const Entry& e : c.delta) ix->Apply(e.Key, e.Entity, 0);
    Found got = lookup(*ix, k);
    EXPECT_EQ(got.Entity, c.want.Entity) << c.name;
    EXPECT_EQ(got.Src, c.want.Src) << c.name;
    // The same answer after a restart (the delta aside, which Close does not keep).
    if (c.delta.empty()) {
      ASSERT_OK(ix->Close());
      ix = mustOpen(dir.path());
      got = lookup(*ix, k);
      EXPECT_EQ(got.Entity, c.want.Entity) << c.name << " after reopening";
    }
  }
}

// LookupOpen answers as Lookup while the index is open; once closed (its runs let go) it
// fails with ErrClosed where Lookup answers from the delta alone.
TEST(IndexLookup, LookupOpenRefusesAClosedIndex) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  flushRun(*ix, {{Key(1), "A"}});
  ix->Apply(Key(2), "B", 0);
  for (int k : {1, 2, 3}) {
    ASSERT_OK_AND_ASSIGN(Found open, ix->LookupOpen(Key(k)));
    Found plain = lookup(*ix, Key(k));
    EXPECT_EQ(open.Entity, plain.Entity) << k;
    EXPECT_EQ(open.Src, plain.Src) << k;
  }
  ASSERT_OK(ix->Close());
  for (int k : {1, 2, 3}) {
    auto got = ix->LookupOpen(Key(k));
    ASSERT_FALSE(got.has_value()) << k;
    EXPECT_TRUE(got.error().Is(ErrClosed)) << got.error().message();
  }
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);  // the run is gone
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
}

TEST(IndexFlush, FrozenPairsStayVisibleAndASecondFlushReturnsAtOnce) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  auto empty = ix->Flush(0);
  ASSERT_OK(empty);
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(Exists(dir.File("r1.uix")));

  flushRun(*ix, {{Key(1), "old"}, {Key(2), "gone"}});
  ix->Apply(Key(1), "frozen", 3);
  ix->Apply(Key(2), "", 3);
  ix->Apply(Key(3), "frozen3", 3);
  WriteGate gate("r2.uix");
  std::thread flusher([&] {
    auto r = ix->Flush(0);
    EXPECT_TRUE(r.has_value() && *r);
  });
  gate.waitReached();
  ix->Apply(Key(3), "newer", 4);
  EXPECT_TRUE(ix->NeedsFlush(0) == false);  // a flush is running
  auto second = ix->Flush(0);
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  Found f = lookup(*ix, Key(1));
  EXPECT_EQ(f.Entity, "frozen");
  EXPECT_EQ(f.Src, Source::FromDelta);
  EXPECT_EQ(lookup(*ix, Key(2)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(3)).Entity, "newer");
  gate.release();
  flusher.join();
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromRun);
  EXPECT_EQ(lookup(*ix, Key(3)).Entity, "newer");
  ASSERT_OK(ix->FlushAll());
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{3, 2, 1}));
  auto r2 = OpenRun(dir.File("r2.uix"), 2);
  ASSERT_OK(r2);
  EXPECT_EQ((*r2)->meta().Watermark, 3);  // the highest revision applied before the freeze
  EXPECT_EQ((*r2)->meta().Tombstones, 1u);
}

TEST(IndexFlush, FailedFlushMergesBackAndNewerApplyWins) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  ix->Apply(Key(1), "A", 1);
  ix->Apply(Key(2), "B", 1);
  ix->Apply(Key(3), "C", 1);
  int64_t before = ix->Resident();
  // The flush cannot create its temporary file; while it runs, key 1 changes and key 3 is
  // released.
  std::filesystem::create_directory(dir.File("r1.uix.tmp"));
  Index* raw = ix.get();
  WriteGate gate("r1.uix", [raw] {
    raw->Apply(Key(1), "A2", 2);
    raw->Apply(Key(3), "", 2);
  });
  gate.release();
  auto r = ix->Flush(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Errno(), EISDIR);
  EXPECT_EQ(ix->Runs(), 0);
  EXPECT_EQ(lookup(*ix, Key(1)).Entity, "A2");
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
  EXPECT_EQ(lookup(*ix, Key(3)).Src, Source::FromNowhere);
  EXPECT_EQ(ix->Resident(), before + 1 - 1);  // A2 is one byte longer, C's tombstone one shorter
  EXPECT_TRUE(ix->NeedsFlush(1));

  // The next flush takes a new number and writes every change.
  std::filesystem::remove(dir.File("r1.uix.tmp"));
  auto again = ix->Flush(0);
  ASSERT_OK(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{2}));
  ASSERT_OK(ix->Close());
  ix = mustOpen(dir.path());
  Found f = lookup(*ix, Key(1));
  EXPECT_EQ(f.Entity, "A2");
  EXPECT_EQ(f.Src, Source::FromRun);
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
  EXPECT_EQ(lookup(*ix, Key(3)).Src, Source::FromNowhere);
}

TEST(IndexFlush, FailedSyncKeepsEveryChangeAndLeavesNoFile) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  flushRun(*ix, {{Key(1), "A"}});
  ix->Apply(Key(1), "", 1);
  ix->Apply(Key(2), "B", 1);
  {
    vorn::testing::FsyncFault fault(EIO, "r2.uix.tmp");
    auto r = ix->Flush(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Errno(), EIO);
    EXPECT_EQ(fault.Failures(), 1);
  }
  EXPECT_FALSE(Exists(dir.File("r2.uix")));
  EXPECT_FALSE(Exists(dir.File("r2.uix.tmp")));
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
  ASSERT_OK(ix->FlushAll());
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{3, 1}));
  ASSERT_OK(ix->Close());
  ix = mustOpen(dir.path());
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
}

TEST(IndexApply, AccountsEveryEntryOnce) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  KeyMap changes = {{"k1", "row-1"}, {"k2", ""}};
  ix->Apply(changes, 5);
  EXPECT_EQ(ix->Resident(), (2 + 5 + 64) + (2 + 0 + 64));
  ix->Apply("k1", "r", 2);  // overwrite: the old entry's size goes
  EXPECT_EQ(ix->Resident(), (2 + 1 + 64) + (2 + 0 + 64));
  ix->Apply(KeyMap{{"k2", "row-22"}, {"k3", "x"}}, 1);  // taken over, k2 replaced
  EXPECT_EQ(ix->Resident(), (2 + 1 + 64) + (2 + 6 + 64) + (2 + 1 + 64));
  ix->Apply(KeyMap{{"k2", ""}, {"k3", ""}}, 1);
  EXPECT_EQ(ix->Resident(), (2 + 1 + 64) + (2 + 0 + 64) + (2 + 0 + 64));
  EXPECT_FALSE(ix->NeedsFlush(200));
  EXPECT_TRUE(ix->NeedsFlush(199));
  ASSERT_OK(ix->FlushAll());
  auto run = OpenRun(dir.File("r1.uix"), 1);
  ASSERT_OK(run);
  EXPECT_EQ((*run)->meta().Watermark, 5);  // never lowered by the later, smaller revision
  EXPECT_EQ(ix->Resident(), (*run)->Resident());
}

// ---- compaction ----------------------------------------------------------------------------

// Nine runs, newest first r9 .. r1; run r1 is `oldestScale` times the size of the others.
// Every run but r1 maps its own keys; r9 also releases key 0, which r1 maps.
void buildNineRuns(Index& ix, int oldestScale) {
  std::vector<Entry> oldest;
  for (int i = 0; i < 200 * oldestScale; i++) oldest.push_back({Key(i), Vid(i)});
  flushRun(ix, oldest);
  for (int r = 2; r <= 9; r++) {
    std::vector<Entry> run;
    for (int i = 0; i < 200; i++) run.push_back({Key(100000 * r + i), Vid(i, r)});
    if (r == 9) run.push_back({Key(0), ""});
    flushRun(ix, run);
  }
}

TEST(IndexCompact, NineEqualRunsMergeIntoOneBase) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  buildNineRuns(*ix, 1);
  auto none = ix->Compact(9);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto c = ix->Compact(DefaultMaxRuns);
  ASSERT_OK(c);
  EXPECT_TRUE(*c);
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{10}));
  for (int r = 1; r <= 9; r++) EXPECT_FALSE(Exists(dir.File(fmt::format("r{}.uix", r)))) << r;
  auto merged = OpenRun(dir.File("r10.uix"), 10);
  ASSERT_OK(merged);
  EXPECT_EQ((*merged)->meta().Tombstones, 0u);  // a merge of all runs drops tombstones
  EXPECT_EQ((*merged)->meta().Entries, 200u * 9 - 1);
  EXPECT_EQ((*merged)->meta().Inputs, (std::vector<uint64_t>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(lookup(*ix, Key(0)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(1)).Entity, Vid(1));
  EXPECT_EQ(lookup(*ix, Key(100000 * 5 + 7)).Entity, Vid(7, 5));
}

TEST(IndexCompact, AHugeOldestRunIsLeftOutAndTombstonesStay) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  buildNineRuns(*ix, 40);  // r1 is 40 times one run: more than 4 times the other eight together
  auto c = ix->Compact(DefaultMaxRuns);
  ASSERT_OK(c);
  EXPECT_TRUE(*c);
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{10, 1}));
  auto merged = OpenRun(dir.File("r10.uix"), 10);
  ASSERT_OK(merged);
  EXPECT_EQ((*merged)->meta().Tombstones, 1u);  // it must still hide key 0 in r1
  EXPECT_EQ((*merged)->meta().Inputs, (std::vector<uint64_t>{9, 8, 7, 6, 5, 4, 3, 2}));
  EXPECT_EQ(lookup(*ix, Key(0)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(1)).Entity, Vid(1));
  // Merging the remaining two runs is a merge of everything: the tombstone and key 0 go.
  auto all = ix->Compact(1);
  ASSERT_TRUE(all.has_value() && *all);
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{11}));
  auto final = OpenRun(dir.File("r11.uix"), 11);
  ASSERT_OK(final);
  EXPECT_EQ((*final)->meta().Tombstones, 0u);
  EXPECT_EQ((*final)->meta().Entries, 200u * 40 - 1 + 200 * 8);
  EXPECT_EQ(lookup(*ix, Key(0)).Src, Source::FromNowhere);
}

TEST(MergeRuns, NewestEntryDecidesAndBaseDropsTombstones) {
  TempDir dir;
  std::vector<std::vector<Entry>> inputs = {
      {{"a", "new-a"}, {"b", ""}, {"d", "d3"}},  // newest
      {{"a", "mid-a"}, {"c", ""}, {"d", ""}},
      {{"a", "old-a"}, {"b", "old-b"}, {"c", "old-c"}, {"e", "e1"}},
  };
  std::vector<std::unique_ptr<uniqidx::Run>> runs;
  std::vector<const uniqidx::Run*> ptrs;
  for (size_t i = 0; i < inputs.size(); i++) {
    uint64_t seq = 3 - i;
    std::string path = dir.File(fmt::format("r{}.uix", seq));
    ASSERT_OK(WriteRun(path, inputs[i], int64_t(10 * seq), {}));
    auto r = OpenRun(path, seq);
    ASSERT_OK(r);
    ptrs.push_back(r->get());
    runs.push_back(std::move(*r));
  }
  auto readAll = [](const std::string& path) {
    std::vector<Entry> out;
    auto r = OpenRun(path, 0);
    EXPECT_OK(r);
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) {
      auto block = (*r)->ReadBlock(b);
      EXPECT_OK(block);
      out.insert(out.end(), block->begin(), block->end());
    }
    return out;
  };
  auto partial = MergeRuns(dir.File("r4.uix"), ptrs, false);
  ASSERT_OK(partial);
  EXPECT_EQ(readAll(dir.File("r4.uix")),
            (std::vector<Entry>{{"a", "new-a"}, {"b", ""}, {"c", ""}, {"d", "d3"}, {"e", "e1"}}));
  EXPECT_EQ(partial->Inputs, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(partial->Watermark, 30);
  EXPECT_EQ(partial->Tombstones, 2u);
  auto base = MergeRuns(dir.File("r5.uix"), ptrs, true);
  ASSERT_OK(base);
  EXPECT_EQ(readAll(dir.File("r5.uix")),
            (std::vector<Entry>{{"a", "new-a"}, {"d", "d3"}, {"e", "e1"}}));
  // Only tombstones in a merge of everything: a run without blocks, its filter sized from the
  // inputs' entry counts.
  std::vector<Entry> tombs;
  for (int i = 0; i < 100; i++) tombs.push_back({Key(i), ""});
  ASSERT_OK(WriteRun(dir.File("r8.uix"), tombs, 0, {}));
  auto r8 = OpenRun(dir.File("r8.uix"), 8);
  ASSERT_OK(r8);
  auto empty = MergeRuns(dir.File("r9.uix"), std::vector<const uniqidx::Run*>{r8->get()}, true);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Entries, 0u);
  EXPECT_EQ(empty->Blocks, 0u);
  EXPECT_EQ(ReadBytes(dir.File("r9.uix")).size(), 8u + 4 + 4 + 128 + 4 + 8 + 60);  // 1024 bits

  auto nothing = MergeRuns(dir.File("r7.uix"), {}, true);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), "uniqidx: nothing to merge");
}

// ---- opening and crash repair --------------------------------------------------------------

TEST(IndexOpen, CleansLeftoversAndFinishesInterruptedMerges) {
  TempDir dir;
  {
    auto ix = mustOpen(dir.path());
    flushRun(*ix, {{Key(1), "A"}, {Key(2), "B"}});
    flushRun(*ix, {{Key(1), ""}, {Key(3), "C"}});
    ASSERT_OK(ix->Close());
  }
  // A merge of r2 and r1 that a crash stopped before the inputs were deleted, a leftover
  // temporary file and names that are not runs.
  {
    auto r2 = OpenRun(dir.File("r2.uix"), 2);
    auto r1 = OpenRun(dir.File("r1.uix"), 1);
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    ASSERT_OK(MergeRuns(dir.File("r5.uix"), std::vector<const uniqidx::Run*>{r2->get(), r1->get()}, true));
  }
  WriteBytes(dir.File("r7.uix.tmp"), "half a run");
  WriteBytes(dir.File("notes.txt"), "keep");
  WriteBytes(dir.File("rx.uix"), "keep");
  auto ix = mustOpen(dir.path());
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(Exists(dir.File("r1.uix")));
  EXPECT_FALSE(Exists(dir.File("r2.uix")));
  EXPECT_FALSE(Exists(dir.File("r7.uix.tmp")));
  EXPECT_TRUE(Exists(dir.File("notes.txt")));
  EXPECT_TRUE(Exists(dir.File("rx.uix")));
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
  EXPECT_EQ(lookup(*ix, Key(3)).Entity, "C");
  flushRun(*ix, {{Key(4), "D"}});
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{6, 5}));
}

TEST(IndexOpen, ACorruptRunFailsTheOpen) {
  TempDir dir;
  {
    auto ix = mustOpen(dir.path());
    flushRun(*ix, {{Key(1), "A"}});
    flushRun(*ix, {{Key(2), "B"}});
    flushRun(*ix, {{Key(3), "C"}});
  }
  std::string bytes = ReadBytes(dir.File("r3.uix"));
  bytes[bytes.size() - 1] = 'Y';
  WriteBytes(dir.File("r3.uix"), bytes);
  auto ix = Open(dir.path());
  ASSERT_FALSE(ix.has_value());
  EXPECT_TRUE(ix.error().Is(ErrCorrupt));
  EXPECT_EQ(ix.error().message(), "uniqidx: run is corrupt: " + dir.File("r3.uix") + " has a bad footer");
  // The caller's answer: remove the directory and start empty.
  ASSERT_OK(Remove(dir.path()));
  EXPECT_FALSE(Exists(dir.path()));
  ASSERT_OK(Remove(dir.path()));  // a missing directory is no error
  auto fresh = mustOpen(dir.path() + "/t4/c0");
  EXPECT_EQ(fresh->Runs(), 0);
}

TEST(IndexBulk, ReplacesEverythingAndEmptyKeepsTheNumber) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  flushRun(*ix, {{Key(1), "A"}});
  ix->Apply(Key(2), "B", 0);
  ASSERT_OK(ix->Bulk({}, 0));
  EXPECT_EQ(ix->Runs(), 0);
  EXPECT_EQ(ix->Resident(), 0);
  EXPECT_FALSE(Exists(dir.File("r1.uix")));
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(2)).Src, Source::FromNowhere);

  std::vector<Entry> seed = {{Key(5), "E"}, {Key(6), "F"}};
  ASSERT_OK(ix->Bulk(seed, 42));
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{2}));  // the empty bulk took no number
  auto r = OpenRun(dir.File("r2.uix"), 2);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->meta().Watermark, 42);
  EXPECT_EQ(lookup(*ix, Key(6)).Entity, "F");
}

TEST(IndexClose, ACompactionFinishingAfterCloseIsRepairedAtOpen) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  flushRun(*ix, {{Key(1), "A"}});
  flushRun(*ix, {{Key(1), ""}, {Key(2), "B"}});
  flushRun(*ix, {{Key(3), "C"}});
  ix->Apply(Key(4), "D", 0);
  WriteGate gate("r4.uix");
  std::thread compactor([&] {
    auto c = ix->Compact(1);
    ASSERT_OK(c);
    EXPECT_FALSE(*c);
  });
  gate.waitReached();
  ASSERT_OK(ix->Close());
  gate.release();
  compactor.join();
  EXPECT_TRUE(Exists(dir.File("r4.uix")));
  // Closed: flushes and compactions do nothing, lookups and applies use the delta alone.
  auto f = ix->Flush(0);
  ASSERT_OK(f);
  EXPECT_FALSE(*f);
  EXPECT_EQ(lookup(*ix, Key(4)).Entity, "D");
  EXPECT_EQ(lookup(*ix, Key(2)).Src, Source::FromNowhere);
  ix.reset();

  ix = mustOpen(dir.path());
  EXPECT_EQ(ix->RunSeqs(), (std::vector<uint64_t>{4}));
  for (int r = 1; r <= 3; r++) EXPECT_FALSE(Exists(dir.File(fmt::format("r{}.uix", r))));
  EXPECT_EQ(lookup(*ix, Key(1)).Src, Source::FromNowhere);
  EXPECT_EQ(lookup(*ix, Key(2)).Entity, "B");
  EXPECT_EQ(lookup(*ix, Key(3)).Entity, "C");
}

TEST(IndexClose, CloseAndWaitReturnsOnlyAfterTheRunningCompaction) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  flushRun(*ix, {{Key(1), "A"}});
  flushRun(*ix, {{Key(2), "B"}});
  flushRun(*ix, {{Key(3), "C"}});
  WriteGate gate("r4.uix");
  std::thread compactor([&] { ASSERT_OK(ix->Compact(1)); });
  gate.waitReached();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ASSERT_OK(ix->CloseAndWait());
    closed.store(true);
  });
  // The compaction is held inside its write: the close cannot have returned yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  gate.release();
  compactor.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  // Nothing writes into the directory any more: it can be removed and reopened empty.
  ASSERT_OK(Remove(dir.path()));
  ix = mustOpen(dir.path());
  EXPECT_EQ(ix->Runs(), 0);
}

// A flush froze its delta (releasing key 1 and moving key 2) before a compaction started; the
// compaction must not end up ranked above the flush's run, in memory or after a restart.
TEST(IndexRestart, RunOrderAfterAFlushOverlappingACompaction) {
  TempDir dir;
  auto ix = mustOpen(dir.path());
  for (int r = 0; r < 3; r++) flushRun(*ix, {{Key(1), "A"}, {Key(2), "B"}, {Key(10 + r), "x"}});
  ix->Apply(Key(1), "", 0);
  ix->Apply(Key(2), "B2", 0);
  WriteGate gate("r4.uix");
  std::thread flusher([&] {
    auto r = ix->Flush(0);
    EXPECT_TRUE(r.has_value() && *r);
  });
  gate.waitReached();
  std::thread compactor([&] {
    auto c = ix->Compact(1);
    ASSERT_OK(c);
    EXPECT_TRUE(*c);
  });
  // Give the compaction time to start while the flush is still writing (an ordering aid only:
  // the assertions hold whichever runs first).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ix->Apply(Key(3), "C", 0);
  gate.release();
  flusher.join();
  compactor.join();
  flushRun(*ix, {{Key(3), "C"}});

  auto check = [&](const Index& idx, const char* when) {
    EXPECT_EQ(lookup(idx, Key(1)).Src, Source::FromNowhere) << when;
    EXPECT_EQ(lookup(idx, Key(2)).Entity, "B2") << when;
    EXPECT_EQ(lookup(idx, Key(3)).Entity, "C") << when;
    for (int r = 0; r < 3; r++) EXPECT_EQ(lookup(idx, Key(10 + r)).Entity, "x") << when;
  };
  check(*ix, "live");
  std::vector<uint64_t> live = ix->RunSeqs();
  EXPECT_TRUE(std::is_sorted(live.rbegin(), live.rend())) << "newest first by number";
  ASSERT_OK(ix->Close());
  ix = mustOpen(dir.path());
  EXPECT_EQ(ix->RunSeqs(), live);
  check(*ix, "after a restart");
}

}  // namespace
}  // namespace vorn::uniqidx
