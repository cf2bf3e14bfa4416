// Unique keys and side indexes at the sizes users have: staging and committing keys of one
// text constraint (1 thread; 8 threads on 8 tables), seeding 1 M rows, warm point reads, an
// ordered page of 100 and feed pages of 1,000 over 1 M rows, a sweeper pass over 1,000 idle
// states, and what the fold barrier costs a fold and time-series writers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "dbm/dbm.h"
#include "dbm/dbm_testing.h"
#include "testing/store/store.h"
#include "testing/testing.h"

namespace vorn::dbm {
namespace {

constexpr int kRows = 1000000;

struct bench {
  testing::TempDir root{"dbm_unique_bench"};
  std::unique_ptr<Manager> m;
  std::shared_ptr<DB> db;
  bench() {
    engine::Options o;
    o.MergeBytes = int64_t(1) << 30;  // no fold while the benchmark fills tables
    o.MemBudget = int64_t(8) << 30;
    m = std::move(*NewManager(root.path(), o));
    (void)m->Create("d");
    db = *m->Open("d");
  }
  ~bench() {
    db.reset();
    (void)m->Close();
  }
  catalog::Table table(const std::string& name, bool unique) {
    catalog::TableSpec spec;
    spec.Rows = true;
    spec.Mutable = true;
    if (unique) spec.Uniques = {catalog::UniqueSpec{name + "_email", {"email"}, false}};
    catalog::ChannelSpec del;
    del.Name = "v_deleted";
    catalog::ChannelSpec email;
    email.Name = "email";
    email.Kind = record::KindString;
    return *db->Cat().CreateTableSpec(name, spec, {email, del});
  }
  // n rows r<i> with email e<i>@example.com.
  void fill(const catalog::Table& t, int n) {
    uint32_t email = t.Channel("email")->ID;
    std::vector<record::RowDelta> batch;
    for (int i = 0; i < n; i++) {
      batch.push_back(testing::Row(t.ID, fmt::format("r{:08}", i), i + 1, {testing::Str(email, fmt::format("e{}@example.com", i))}));
      if (batch.size() == 10000) {
        (void)db->Store().AppendBatch(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) (void)db->Store().AppendBatch(batch);
  }
};

bench& shared() {
  static bench b;
  return b;
}

// One INSERT's unique work: enroll, claim one fresh key, commit.
void BM_StageInsertCommit(benchmark::State& state) {
  bench& b = shared();
  static const std::vector<catalog::Table> tables = [&] {  // made once, by the first thread
    std::vector<catalog::Table> v;
    for (int i = 0; i < 8; i++) v.push_back(b.table(fmt::format("stage{}", i), true));
    return v;
  }();
  const catalog::Table& t = tables[size_t(state.thread_index())];
  uint32_t email = t.Channel("email")->ID;
  std::vector<record::Channel> row{testing::Str(email, "")};
  // The framework runs this function several times on the same tables: the numbering goes on
  // across runs, so that every key is fresh (a key met again would be a positive lookup,
  // which reads a run block and the row's values).
  static std::atomic<int64_t> next[8];
  int64_t i = next[size_t(state.thread_index())].load();
  std::string id;
  for (auto _ : state) {
    row[0].Val.Str.clear();
    fmt::format_to(std::back_inserter(row[0].Val.Str), "t{}k{}@example.com", state.thread_index(), i);
    id.clear();
    fmt::format_to(std::back_inserter(id), "r{}", i);
    UniqueTxn tx = b.db->BeginUniqueTxn();
    (void)tx.Enroll(t);
    Error err = tx.StageInsert(t.ID, id, row);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    tx.Commit(++i);
  }
  next[size_t(state.thread_index())].store(i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageInsertCommit)->Threads(1)->Threads(8)->UseRealTime();

// A seed of 1 M rows (reset, then the first lookup builds the index).
void BM_Seed1M(benchmark::State& state) {
  bench& b = shared();
  static catalog::Table t = [&] {
    catalog::Table x = b.table("seeded", true);
    b.fill(x, kRows);
    return x;
  }();
  for (auto _ : state) {
    b.db->UniqueReset(t.ID);
    auto hit = b.db->UniqueLookup(t, "email", record::Value::OfString("e5@example.com"));
    if (!hit.has_value() || !hit->Found) state.SkipWithError("seed failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Seed1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Warm point reads on the seeded table: hits (every key in the seed's run) and misses.
void BM_UniqueLookupWarm(benchmark::State& state) {
  bench& b = shared();
  catalog::Table t = *b.db->Cat().TableByName("seeded");
  const bool hit = state.range(0) == 1;
  int64_t i = 0;
  std::string key;
  for (auto _ : state) {
    key = hit ? fmt::format("e{}@example.com", (i * 7919) % kRows) : fmt::format("x{}@example.com", i);
    auto r = b.db->UniqueLookup(t, "email", record::Value::OfString(key));
    benchmark::DoNotOptimize(r);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniqueLookupWarm)->Arg(1)->Arg(0);

// A page of 100 rows from the ordered index of 1 M rows, at a lower bound.
void BM_OrderedRowsPage100(benchmark::State& state) {
  bench& b = shared();
  catalog::Table t = *b.db->Cat().TableByName("seeded");
  catalog::Channel col = *t.Channel("email");
  OrderedPage page;
  TextBound lo{"e5", true};
  (void)b.db->OrderedRowsPage(t, col, &lo, nullptr, false, 100, std::nullopt, page);  // the build
  int64_t visited = 0;
  for (auto _ : state) {
    (void)b.db->OrderedRowsPage(t, col, &lo, nullptr, false, 100, std::nullopt, page);
    visited += page.Visited;
  }
  state.counters["visited"] = benchmark::Counter(double(visited) / double(state.iterations()));
}
BENCHMARK(BM_OrderedRowsPage100)->Unit(benchmark::kMicrosecond);

// Pages of 1,000 from the revision index of 1 M rows, walking the feed from the start.
void BM_RowRevFeed1000(benchmark::State& state) {
  bench& b = shared();
  static bool seeded = false;
  std::vector<RevCandidate> seed;
  if (!seeded) {
    seed.reserve(kRows);
    for (int i = 0; i < kRows; i++) seed.push_back(RevCandidate{fmt::format("r{:08}", i), i + 1, false});
    seeded = true;
  }
  auto seedFn = [&]() -> Result<std::vector<RevCandidate>> { return std::move(seed); };
  (void)b.db->RowRevFeed(4242, seedFn, 0, kNoWatermark, 1);  // the build, outside the timing
  int64_t cursor = 0;
  for (auto _ : state) {
    auto page = b.db->RowRevFeed(4242, seedFn, cursor, kNoWatermark, 1000);
    cursor = page->Rows.empty() ? 0 : page->Rows.back().Rev;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RowRevFeed1000)->Unit(benchmark::kMicrosecond);

// One sweeper pass over 1,000 idle states (nothing to flush, nothing evicted).
void BM_SweepPass1000(benchmark::State& state) {
  bench& b = shared();
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 1000; i++) {
      catalog::Table t = b.table(fmt::format("idle{}", i), true);
      UniqueTxn tx = b.db->BeginUniqueTxn();
      (void)tx.Enroll(t);
    }
    made = true;
  }
  std::vector<std::shared_ptr<DB>> dbs{b.db};
  for (auto _ : state) {
    UniqueMaintenance m = SweepUniqueIndexes(dbs, std::chrono::system_clock::now(), {}, 0, 0, 0);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SweepPass1000)->Unit(benchmark::kMicrosecond);

// The fold barrier: 8 time-series writers (which never take it) append while 8 rows
// writers hold it around their appends, or not; a fold hook runs every 10 ms. Reports the
// time-series rate and how long each fold waited for the barrier.
void BM_FoldBarrier(benchmark::State& state) {
  bench& b = shared();
  const bool rowsWriters = state.range(0) == 1;
  static catalog::Table ts = *b.db->Cat().CreateTable("ticks", false, 0, {[] {
    catalog::ChannelSpec c;
    c.Name = "v";
    return c;
  }()});
  static std::vector<catalog::Table> rows = [&] {
    std::vector<catalog::Table> v;
    for (int i = 0; i < 8; i++) v.push_back(b.table(fmt::format("barrier{}", i), true));
    return v;
  }();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> tsRows{0};
  std::atomic<int64_t> waitedNs{0}, folds{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; w++) {
    threads.emplace_back([&, w] {
      uint32_t v = ts.Channel("v")->ID;
      std::vector<record::RowDelta> batch;
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
        batch.clear();
        for (int k = 0; k < 100; k++) batch.push_back(testing::Row(ts.ID, fmt::format("s{}", w), i * 100 + k, {testing::F64(v, 1)}));
        (void)b.db->Store().AppendBatch(batch);
        tsRows.fetch_add(100, std::memory_order_relaxed);
      }
    });
    if (rowsWriters) {
      threads.emplace_back([&, w] {
        const catalog::Table& t = rows[size_t(w)];
        uint32_t email = t.Channel("email")->ID;
        for (int64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
          std::string id = fmt::format("b{}", i);
          std::vector<record::Channel> row{testing::Str(email, fmt::format("w{}i{}", w, i))};
          TableLock l = b.db->RowWriteLock(t.ID);
          UniqueTxn tx = b.db->BeginUniqueTxn();
          (void)tx.Enroll(t);
          (void)tx.StageInsert(t.ID, id, row);
          (void)b.db->Store().Append(testing::Row(t.ID, id, i + 1, row));
          tx.Commit(i + 1);
        }
      });
    }
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    tsRows.store(0);
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto t0 = std::chrono::steady_clock::now();
      (void)b.db->FlushUniqueAll();
      waitedNs.fetch_add((std::chrono::steady_clock::now() - t0).count());
      folds.fetch_add(1);
    }
    state.counters["ts_rows_per_s"] = double(tsRows.load()) / 2.0;
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  state.counters["fold_hook_us"] = double(waitedNs.load()) / 1000.0 / double(std::max<int64_t>(1, folds.load()));
}
BENCHMARK(BM_FoldBarrier)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::dbm
