// Tests of the memtable: shards, the memory estimate, point collection through the
// per-entity chains (checked against a naive scan), whole-table visits, drain and drops.
#include "engine/memtable.h"
#include "engine/engine_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <latch>
#include <map>
#include <random>
#include <thread>

namespace vorn::engine {
namespace {

using record::RowDelta;
using record::Value;

record::Channel s(uint32_t id, std::string v) { return {id, Value::OfString(std::move(v))}; }

TEST(Memtable, MemoryEstimate) {
  struct Case {
    const char* name;
    std::vector<RowDelta> deltas;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"new entity with two floats", {Row(1, "abcd", 1, {F64(1, 1), F64(2, 2)})}, 4 + 80 + 48 + 48},
      {"known entity adds no 80", {Row(1, "ab", 1, {F64(1, 1)}), Row(1, "ab", 2, {F64(1, 1)})}, 2 + 80 + 48 + 48},
      {"three-byte text", {Row(1, "", 1, {}), Row(1, "", 1, {s(1, "xyz")})}, 80 + 51},
      {"tombstone", {Tombstone(1, "ab", 5)}, 18},
      {"no channels", {Row(1, "abcd", 1, {})}, 84},
  };
  for (const Case& c : cases) {
    memtable m;
    for (const RowDelta& d : c.deltas) m.add(d);
    EXPECT_EQ(m.byteLen(), c.want) << c.name;
  }
}

TEST(Memtable, EmptyCountsColumnsAndTombstonesOnly) {
  memtable m;
  m.add(Row(1, "e", 1, {}));
  EXPECT_TRUE(m.empty());
  m.add(Tombstone(1, "e", 1));
  EXPECT_FALSE(m.empty());
  m.dropTombs(1);
  EXPECT_TRUE(m.empty());
  m.add(Row(1, "e", 1, {F64(3, 1)}));
  EXPECT_FALSE(m.empty());
}

TEST(Memtable, CollectKeepsArrivalOrderAndTombstones) {
  memtable m;
  m.add(Row(1, "e", 5, {F64(1, 1)}));
  m.add(Row(1, "e", 5, {F64(1, 2)}));
  m.add(Row(1, "e", 3, {F64(1, 3)}));
  m.add(Row(1, "other", 4, {F64(1, 9)}));
  m.add(Tombstone(1, "e", 2));
  m.add(Tombstone(1, "e", 1));
  m.add(Tombstone(1, "ghost", 7));
  std::vector<Sample> got;
  EXPECT_EQ(m.collect({1, 1}, "e", kMinTS, kMaxTS, got), 2);
  EXPECT_EQ(got, (std::vector<Sample>{{5, Value::OfF64(1)}, {5, Value::OfF64(2)}, {3, Value::OfF64(3)}}));
  got.clear();
  EXPECT_EQ(m.collect({1, 1}, "e", 4, 5, got), 2);
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  EXPECT_EQ(m.collect({1, 1}, "ghost", kMinTS, kMaxTS, got), 7);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(m.collect({1, 1}, "nobody", kMinTS, kMaxTS, got), kMinTS);
  EXPECT_EQ(m.collect({2, 1}, "e", kMinTS, kMaxTS, got), kMinTS);  // tombstones are per table
  EXPECT_TRUE(got.empty());

  auto latest = m.latestByEntity({1, 1});
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest["e"], (Sample{5, Value::OfF64(2)}));  // greatest ts, later write wins a tie
  EXPECT_EQ(latest["other"], (Sample{4, Value::OfF64(9)}));
  auto tl = m.tombLatest(1);
  EXPECT_EQ(tl.size(), 2u);
  EXPECT_EQ(tl["e"], 2);
  EXPECT_EQ(tl["ghost"], 7);
}

// The per-entity chains must give exactly what a scan of the whole column gives, whether the
// deltas came one by one or in batches.
TEST(Memtable, CollectMatchesNaiveScan) {
  memtable m, single;  // batched adds and one-by-one adds must agree
  std::vector<RowDelta> batch;
  std::mt19937_64 rng(42);
  std::map<std::pair<std::string, uint32_t>, std::vector<Sample>> want;
  for (int i = 0; i < 20000; i++) {
    std::string e = "ent" + std::to_string(rng() % 300);
    int64_t ts = int64_t(rng() % 1000) - 500;
    uint32_t ch = uint32_t(rng() % 3);
    Value v = (rng() % 2) ? Value::OfI64(int64_t(rng())) : Value::OfString(std::to_string(rng() % 50));
    batch.push_back(Row(7, e, ts, {{ch, v}}));
    want[{e, ch}].push_back(Sample{ts, v});
    if (batch.size() == size_t(1 + i % 97)) {  // batches of many sizes, small ones too
      m.addBatch(batch);
      for (const RowDelta& d : batch) single.add(d);
      batch.clear();
    }
  }
  m.addBatch(batch);
  for (const RowDelta& d : batch) single.add(d);
  EXPECT_EQ(m.byteLen(), single.byteLen());
  for (const auto& [key, all] : want) {
    for (auto [from, to] : {std::pair<int64_t, int64_t>{kMinTS, kMaxTS}, {-100, 100}, {400, 401}}) {
      std::vector<Sample> expect;
      for (const Sample& x : all)
        if (x.TS >= from && x.TS <= to) expect.push_back(x);
      std::vector<Sample> got;
      m.collect({7, key.second}, key.first, from, to, got);
      ASSERT_EQ(got, expect) << key.first << " ch " << key.second;
    }
  }
}

// A memtable whose columns start at the length of an earlier one's (none, short, past one
// chunk) holds every value in order: collect, the fold's view and the memory estimate agree
// with a memtable grown from the smallest columns, across the first chunk and the later ones.
TEST(Memtable, ColumnsSizedLikeAnEarlierMemtableKeepEveryValue) {
  auto rows = [](int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<RowDelta> out;
    for (int i = 0; i < n; i++) {
      uint32_t ch = uint32_t(rng() % 3);
      Value v = ch == 0 ? Value::OfF64(double(rng() % 1000) / 8)
                        : ch == 1 ? Value::OfI64(int64_t(rng())) : Value::OfString(std::to_string(rng() % 70));
      out.push_back(Row(7, "ent" + std::to_string(rng() % 3), int64_t(rng() % 5000), {{ch, v}}));
    }
    return out;
  };
  const std::vector<RowDelta> add = rows(60000, 5);
  memtable grown;
  for (size_t i = 0; i < add.size(); i += 500) grown.addBatch(std::span(add).subspan(i, std::min<size_t>(500, add.size() - i)));
  const auto wantFold = grown.sortedForFold(1);
  for (int prevRows : {0, 600, 60000}) {
    SCOPED_TRACE(prevRows);
    memtable prev, m;
    prev.addBatch(rows(prevRows, 9));
    m.sizeColumnsLike(prev);
    for (size_t i = 0; i < add.size(); i += 500) m.addBatch(std::span(add).subspan(i, std::min<size_t>(500, add.size() - i)));
    EXPECT_EQ(m.byteLen(), grown.byteLen());
    for (int e = 0; e < 3; e++) {
      for (uint32_t ch = 0; ch < 3; ch++) {
        std::vector<Sample> got, want;
        m.collect({7, ch}, "ent" + std::to_string(e), kMinTS, kMaxTS, got);
        grown.collect({7, ch}, "ent" + std::to_string(e), kMinTS, kMaxTS, want);
        ASSERT_EQ(got, want) << e << " ch " << ch;
      }
    }
    const auto gotFold = m.sortedForFold(1);
    ASSERT_EQ(gotFold.size(), wantFold.size());
    for (const auto& [k, want] : wantFold) {
      const foldColumn& got = gotFold.at(k);
      ASSERT_EQ(got.rows, want.rows);
      ASSERT_EQ(got.runs.size(), want.runs.size());
      for (size_t r = 0; r < want.runs.size(); r++) {
        const entityRun &a = got.runs[r], &b = want.runs[r];
        ASSERT_EQ(a.entity, b.entity);
        ASSERT_EQ(a.len, b.len);
        for (uint32_t j = 0; j < a.len; j++) {
          ASSERT_EQ(a.ts[j], b.ts[j]);
          ASSERT_EQ(a.kinds[j], b.kinds[j]);
          if (a.strs != nullptr && a.kinds[j] == record::KindString) {
            ASSERT_EQ(a.strs[j], b.strs[j]);
          } else {
            ASSERT_EQ(a.nums[j], b.nums[j]);
          }
        }
      }
    }
  }
}

// The fold's view of each channel: entities ascending, each entity's values stably sorted by
// ts (arrival order among equal ts), with the value each element had; checked against a
// model of every add, over many shards, a second table, out-of-order and repeated ts.
TEST(Memtable, SortedForFoldIsAStableSortOfEveryEntity) {
  memtable m;
  std::mt19937_64 rng(7);
  std::map<std::pair<uint32_t, uint32_t>, std::map<std::string, std::vector<std::pair<int64_t, Value>>>> want;
  std::vector<RowDelta> batch;
  for (int i = 0; i < 30000; i++) {
    uint32_t table = rng() % 5 == 0 ? 8 : 7;
    std::string e = "e" + std::to_string(rng() % 400);
    int64_t ts = i % 3 == 0 ? int64_t(rng() % 50) : i;  // in order, with late and equal ones
    RowDelta d = Row(table, e, ts, {});
    for (uint32_t ch = 1; ch <= 3; ch++) {
      if (rng() % 3 == 0) continue;
      Value v = ch == 1 ? Value::OfF64(double(rng() % 100)) : ch == 2 ? Value::OfI64(int64_t(rng()))
                                                                       : Value::OfString(std::to_string(rng() % 9));
      d.Channels.push_back({ch, v});
      want[{table, ch}][e].emplace_back(ts, v);
    }
    batch.push_back(std::move(d));
    if (batch.size() == 64) {
      m.addBatch(batch);
      batch.clear();
    }
  }
  m.addBatch(batch);
  for (auto& [k, ents] : want) {
    for (auto& [e, vals] : ents) {
      std::stable_sort(vals.begin(), vals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  // On the calling thread, and with the shards spread over several threads.
  for (size_t workers : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    auto got = m.sortedForFold(workers);
    ASSERT_EQ(got.size(), want.size());
    for (auto& [k, ents] : want) {
      const foldColumn& fc = got.at(chanKey{k.first, k.second});
      ASSERT_EQ(fc.runs.size(), ents.size());
      size_t rows = 0, r = 0;
      for (auto& [e, vals] : ents) {  // std::map: ascending, as the runs must be
        const entityRun& run = fc.runs[r++];
        ASSERT_EQ(run.entity, e);
        ASSERT_EQ(run.len, vals.size()) << e;
        for (uint32_t j = 0; j < run.len; j++) {
          ASSERT_EQ(run.ts[j], vals[j].first) << e << " #" << j;
          Value v;
          v.Kind = record::Kind(run.kinds[j]);
          if (v.Kind == record::KindF64) v.F64 = std::bit_cast<double>(run.nums[j]);
          if (v.Kind == record::KindI64) v.I64 = int64_t(run.nums[j]);
          if (v.Kind == record::KindString) v.Str = run.strs[j];
          ASSERT_EQ(v, vals[j].second) << e << " #" << j;
        }
        rows += vals.size();
      }
      EXPECT_EQ(fc.rows, rows);
    }
  }
}

TEST(Memtable, ShardsShareByLowHashBits) {
  // Find two entities in one shard and make sure they stay apart in reads.
  std::string a = "a0", b;
  for (int i = 1; b.empty(); i++) {
    std::string c = "a" + std::to_string(i);
    if (shardOf(c) == shardOf(a)) b = c;
  }
  memtable m;
  m.add(Row(1, a, 1, {F64(1, 1)}));
  m.add(Row(1, b, 2, {F64(1, 2)}));
  std::vector<Sample> got;
  m.collect({1, 1}, b, kMinTS, kMaxTS, got);
  EXPECT_EQ(got, (std::vector<Sample>{{2, Value::OfF64(2)}}));
  EXPECT_EQ(shardOf(""), int(14695981039346656037ull % kMemShards));
}

TEST(Memtable, ExtentVisitsDrainAndDrops) {
  memtable m;
  m.add(Row(1, "x", 10, {F64(1, 1), s(2, "hello")}));
  m.add(Row(1, "y", -3, {s(2, "hello"), s(2, "bye")}));
  m.add(Row(2, "x", 99, {F64(1, 1)}));
  m.add(Tombstone(3, "x", 50));

  int64_t mn, mx;
  ASSERT_TRUE(m.tsExtent(1, &mn, &mx));
  EXPECT_EQ(mn, -3);
  EXPECT_EQ(mx, 10);
  EXPECT_FALSE(m.tsExtent(3, &mn, &mx));  // tombstones only

  std::vector<std::pair<std::string, int64_t>> hits;
  m.matchStr({1, 2}, "hello", kMinTS, kMaxTS, [&](std::string_view e, int64_t ts) { hits.emplace_back(e, ts); });
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::pair<std::string, int64_t>>{{"x", 10}, {"y", -3}}));
  hits.clear();
  m.matchStr({1, 2}, "hello", 0, 5, [&](std::string_view e, int64_t ts) { hits.emplace_back(e, ts); });
  EXPECT_TRUE(hits.empty());

  std::set<std::string> ents;
  m.forEachEntity(1, [&](std::string_view e) { ents.emplace(e); });
  EXPECT_EQ(ents, (std::set<std::string>{"x", "y"}));
  absl::flat_hash_set<uint32_t> chans;
  m.channels(1, chans);
  EXPECT_EQ(chans, (absl::flat_hash_set<uint32_t>{1, 2}));

  drainedMem d = m.drain();
  EXPECT_EQ(d.cols.size(), 3u);
  EXPECT_EQ(d.cols[(chanKey{1, 2})].size(), 3u);
  ASSERT_EQ(d.tombs[3].size(), 1u);
  EXPECT_EQ(d.tombs[3][0].ts, 50);

  int64_t before = m.byteLen();
  m.dropChan({1, 2});
  EXPECT_EQ(m.drain().cols.count(chanKey{1, 2}), 0u);
  m.dropTable(1);
  EXPECT_FALSE(m.tsExtent(1, &mn, &mx));
  EXPECT_TRUE(m.tsExtent(2, &mn, &mx));
  EXPECT_EQ(m.byteLen(), before);  // the estimate only grows
}

// Everything a memtable shows of one channel of one table, through each of its reads.
struct memView {
  std::map<std::string, std::vector<Sample>> collected;  // per entity, from collect
  std::map<std::string, int64_t> latest;                 // per entity, latest ts
  std::set<std::string> entities;                        // forEachEntity
  std::set<std::pair<std::string, int64_t>> matches;     // matchStr of "hit"
  size_t drained = 0;
  bool hasChannel = false;

  static memView of(const memtable& m, const std::vector<std::string>& names) {
    memView v;
    for (const std::string& e : names) {
      std::vector<Sample> got;
      m.collect({1, 1}, e, kMinTS, kMaxTS, got);
      if (!got.empty()) v.collected[e] = got;
    }
    for (const auto& [e, smp] : m.latestByEntity({1, 1})) v.latest[e] = smp.TS;
    m.forEachEntity(1, [&](std::string_view e) { v.entities.emplace(e); });
    m.matchStr({1, 1}, "hit", kMinTS, kMaxTS, [&](std::string_view e, int64_t ts) { v.matches.emplace(e, ts); });
    drainedMem d = m.drain();
    if (auto it = d.cols.find(chanKey{1, 1}); it != d.cols.end()) v.drained = it->second.size();
    absl::flat_hash_set<uint32_t> chans;
    m.channels(1, chans);
    v.hasChannel = chans.contains(1);
    return v;
  }
};

std::vector<RowDelta> textBatch(const std::vector<std::string>& names, int64_t ts) {
  std::vector<RowDelta> b;
  for (const std::string& e : names) b.push_back(Row(1, e, ts, {s(1, "hit")}));
  return b;
}

// A batch of several deltas stays out of every read until it is published as a whole, while
// later batches publish around it; at most kPubWindow batches publish past one still being added.
// The held batch comes after 0, a few short of one window and past two windows of published
// batches (of another table), so the window's bits wrap around at different places.
TEST(Memtable, PlainBatchIsHiddenUntilPublished) {
  std::vector<std::string> held, later;
  for (int i = 0; i < 600; i++) held.push_back(fmt::format("held{}", i));  // every shard or nearly
  for (int i = 0; i < 40; i++) later.push_back(fmt::format("later{}", i));
  for (uint32_t before : {0u, kPubWindow - 3, 2 * kPubWindow + 7}) {
    SCOPED_TRACE(before);
    memtable m;
    for (uint32_t b = 1; b <= before; b++) {
      m.addBatch(std::vector<RowDelta>{Row(2, "pre0", b, {F64(1, 1)}), Row(2, "pre1", b, {F64(1, 1)})});
    }
    std::latch inPlace(1), release(1);
    m.beforePublish = [&](uint32_t seq) {
      if (seq != before + 1) return;
      inPlace.count_down();
      release.wait();
    };
    std::thread first([&] { m.addBatch(textBatch(held, 1)); });
    inPlace.wait();

    memView v = memView::of(m, held);
    EXPECT_TRUE(v.collected.empty());
    EXPECT_TRUE(v.latest.empty());
    EXPECT_TRUE(v.entities.empty());
    EXPECT_TRUE(v.matches.empty());
    EXPECT_EQ(v.drained, 0u);
    EXPECT_FALSE(v.hasChannel);

    // Batches 2..kPubWindow publish while the first is held; the next one must wait for it.
    constexpr int kLast = int(kPubWindow);
    for (int b = 2; b <= kLast; b++) m.addBatch(textBatch(later, b));
    std::thread waiting([&] { m.addBatch(textBatch(later, kLast + 1)); });
    v = memView::of(m, later);
    EXPECT_EQ(v.collected.size(), later.size());
    EXPECT_EQ(v.latest.size(), later.size());
    EXPECT_EQ(v.entities.size(), later.size());
    EXPECT_EQ(v.matches.size(), later.size() * (kLast - 1));
    for (const auto& [e, ts] : v.latest) EXPECT_EQ(ts, kLast) << e;
    EXPECT_EQ(v.drained, later.size() * (kLast - 1));
    EXPECT_TRUE(v.hasChannel);
    EXPECT_EQ(memView::of(m, held).collected.size(), 0u);

    release.count_down();
    first.join();
    waiting.join();
    v = memView::of(m, held);
    EXPECT_EQ(v.collected.size(), held.size());
    EXPECT_EQ(v.entities.size(), held.size() + later.size());
    EXPECT_EQ(v.matches.size(), held.size() + later.size() * kLast);
    EXPECT_EQ(v.drained, held.size() + later.size() * kLast);
    for (const auto& [e, ts] : v.latest) EXPECT_EQ(ts, e.starts_with("held") ? 1 : kLast + 1) << e;
  }
}

// The channel list is kept beside the shards: it must agree with what the shards hold (drain
// shows every visible value) through adds, drops and the columns made again after them.
TEST(Memtable, ChannelsAgreeWithTheShardsThroughDrops) {
  memtable m;
  std::mt19937 rng(7);
  auto fromShards = [&](uint32_t table) {
    std::set<uint32_t> out;
    for (const auto& [k, list] : m.drain().cols) {
      if (k.table == table && !list.empty()) out.insert(k.channel);
    }
    return out;
  };
  auto listed = [&](uint32_t table) {
    absl::flat_hash_set<uint32_t> got;
    m.channels(table, got);
    return std::set<uint32_t>(got.begin(), got.end());
  };
  for (int step = 0; step < 400; step++) {
    const uint32_t table = 1 + rng() % 2;
    switch (rng() % 6) {
      case 0:
        m.dropChan({table, 1 + uint32_t(rng() % 5)});
        break;
      case 1:
        if (rng() % 4 == 0) m.dropTable(table);
        break;
      case 2:
        m.add(Row(table, fmt::format("e{}", rng() % 50), step, {F64(1 + rng() % 5, 1)}));
        break;
      default: {
        std::vector<RowDelta> batch;
        for (int i = 0; i < 1 + int(rng() % 20); i++) {
          batch.push_back(Row(table, fmt::format("e{}", rng() % 50), step, {F64(1 + rng() % 5, 1), F64(1 + rng() % 5, 2)}));
        }
        m.addBatch(batch);
      }
    }
    for (uint32_t t : {1u, 2u}) ASSERT_EQ(listed(t), fromShards(t)) << "step " << step << " table " << t;
  }

  // A column made again after a drop by a batch not yet published is not listed until it is.
  m.dropTable(1);
  m.add(Row(1, "a", 1, {F64(2, 1)}));
  m.dropChan({1, 2});
  std::latch inPlace(1), release(1);
  std::atomic<uint32_t> held{0};
  m.beforePublish = [&](uint32_t seq) {
    uint32_t none = 0;
    if (!held.compare_exchange_strong(none, seq)) return;  // only the first batch is held
    inPlace.count_down();
    release.wait();
  };
  std::thread w([&] { m.addBatch(textBatch({"a", "b", "c"}, 5)); });  // text in channel 1
  inPlace.wait();
  m.addBatch(std::vector<RowDelta>{Row(1, "a", 6, {F64(2, 1)}), Row(1, "b", 6, {F64(2, 1)})});
  EXPECT_EQ(listed(1), (std::set<uint32_t>{2}));
  release.count_down();
  w.join();
  EXPECT_EQ(listed(1), (std::set<uint32_t>{1, 2}));
}

// A batch with a tombstone is added delta by delta in list order, visible at once.
TEST(Memtable, BatchWithTombstoneAddsInListOrder) {
  memtable m;
  m.beforePublish = [](uint32_t) { ADD_FAILURE() << "a batch with a tombstone was published as a whole"; };
  m.addBatch(std::vector<RowDelta>{Row(1, "a", 5, {F64(1, 1)}), Tombstone(1, "a", 3), Row(1, "b", 7, {F64(1, 2)})});
  std::vector<Sample> got;
  EXPECT_EQ(m.collect({1, 1}, "a", kMinTS, kMaxTS, got), 3);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(m.latestByEntity({1, 1}).size(), 2u);
}

// Writers add batches of rows spread over every shard while readers look: no read may show a
// later row of a batch without the earlier ones. Each writer's batch b gives its entities
// w/0..w/n-1 the ts b in that order, so what a read shows of one writer must be newest-first
// non-increasing along the list: a point read looks at the later entity first, and a
// whole-table read (one call) must show every writer's rows as such a prefix.
TEST(Memtable, ReadersSeeEveryBatchAsAPrefix) {
  constexpr int kWriters = 4, kRows = 160, kBatches = 300;
  memtable m;
  std::vector<std::vector<std::string>> names(kWriters);
  for (int w = 0; w < kWriters; w++) {
    for (int i = 0; i < kRows; i++) names[size_t(w)].push_back(fmt::format("w{}/{}", w, i));
  }
  std::atomic<bool> done{false};
  std::atomic<int> gaps{0}, looks{0};
  auto latestOf = [&](const std::string& e) {
    std::vector<Sample> got;
    m.collect({1, 1}, e, kMinTS, kMaxTS, got);
    int64_t best = 0;
    for (const Sample& x : got) best = std::max(best, x.TS);
    return best;
  };
  std::vector<std::thread> ts;
  ts.emplace_back([&] {  // point reads, later entity first
    std::mt19937 rng(1);
    while (!done.load()) {
      const auto& ns = names[rng() % kWriters];
      int i = 1 + int(rng() % (kRows - 1));
      int64_t later = latestOf(ns[size_t(i)]);
      int64_t earlier = latestOf(ns[size_t(i - 1)]);
      if (earlier < later) gaps++;
      looks++;
    }
  });
  ts.emplace_back([&] {  // one whole-table read at a time
    while (!done.load()) {
      absl::flat_hash_map<std::string, Sample> all = m.latestByEntity({1, 1});
      for (const auto& ns : names) {
        for (int i = 1; i < kRows; i++) {
          auto later = all.find(ns[size_t(i)]), earlier = all.find(ns[size_t(i - 1)]);
          int64_t l = later == all.end() ? 0 : later->second.TS;
          int64_t e = earlier == all.end() ? 0 : earlier->second.TS;
          if (e < l) gaps++;
        }
      }
      looks++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      std::vector<RowDelta> batch;
      for (int b = 1; b <= kBatches; b++) {
        batch.clear();
        for (const std::string& e : names[size_t(w)]) batch.push_back(Row(1, e, b, {F64(1, double(b))}));
        m.addBatch(batch);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(gaps.load(), 0);
  EXPECT_GT(looks.load(), 0);
  for (const auto& ns : names) {
    for (const std::string& e : ns) EXPECT_EQ(latestOf(e), kBatches) << e;
  }
}

// Reads of a shard (and the channel list of a memtable) that has never held anything take no
// lock: a value or tombstone added by one thread (one by one, in a published batch or an
// atomic batch) is seen by a reader that learns of the add afterwards, also when it was the
// first thing its shard or the memtable ever held.
TEST(Memtable, FirstAddToAShardIsSeenByLaterReads) {
  enum class way { one, batch, grouped };
  for (way w : {way::one, way::batch, way::grouped}) {
    SCOPED_TRACE(int(w));
    for (int round = 0; round < 300; round++) {
      memtable m;
      const std::string e = fmt::format("r{}", round), gone = fmt::format("t{}", round);
      std::atomic<int> stage{0};
      std::thread writer([&] {
        std::vector<RowDelta> rows{Row(1, e, 7, {F64(1, 1.5)}), Row(1, e + "x", 8, {F64(1, 2.5)})};
        if (w == way::one) {
          m.add(rows[0]);
        } else if (w == way::batch) {
          m.addBatch(rows);
        } else {
          m.addGrouped(rows);
        }
        stage.store(1, std::memory_order_release);
        m.add(Tombstone(1, gone, 5));
        stage.store(2, std::memory_order_release);
      });
      while (stage.load(std::memory_order_acquire) < 1) std::this_thread::yield();
      std::vector<Sample> got;
      m.collect({1, 1}, e, kMinTS, kMaxTS, got);
      ASSERT_EQ(got.size(), 1u) << e;
      EXPECT_EQ(got[0].TS, 7);
      std::vector<int64_t> tss;
      m.collectTS({1, 1}, e, kMinTS, kMaxTS, tss);
      EXPECT_EQ(tss, std::vector<int64_t>{7});
      absl::flat_hash_set<uint32_t> chans;
      m.channels(1, chans);
      EXPECT_TRUE(chans.contains(1));
      while (stage.load(std::memory_order_acquire) < 2) std::this_thread::yield();
      EXPECT_EQ(m.tombOf(1, gone), 5) << gone;
      got.clear();
      EXPECT_EQ(m.collect({1, 1}, gone, kMinTS, kMaxTS, got), 5);
      writer.join();
    }
  }
}

}  // namespace
}  // namespace vorn::engine
