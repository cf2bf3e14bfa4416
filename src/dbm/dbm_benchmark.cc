// The per-line and per-row paths of the database manager: Open of an already-open database
// (every line-protocol line and every new session) and revision draws (every row of a synced
// table, every revision of a rows table), from 8 threads.
#include <benchmark/benchmark.h>

#include <vector>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "testing/testing.h"

namespace vorn::dbm {
namespace {

// One data root with a few open databases, shared by all benchmark threads.
struct node {
  bus::Bus bus;
  testing::TempDir root{"dbm_bench"};
  std::unique_ptr<Manager> m;
  std::shared_ptr<DB> db;
  node() {
    m = std::move(*NewManager(root.path(), {}));
    m->SetBus(&bus);
    for (const char* n : {"metrics", "events", "fleet", "audit"}) {
      (void)m->Create(n);
      db = *m->Open(n);
    }
  }
  ~node() {
    db.reset();
    (void)m->Close();
  }
};

node& shared() {
  static node n;
  return n;
}

void BM_OpenAlreadyOpen(benchmark::State& state) {
  Manager& m = *shared().m;
  const std::string name = "fleet";
  for (auto _ : state) {
    auto db = m.Open(name);
    benchmark::DoNotOptimize(db);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAlreadyOpen)->Threads(1)->Threads(8)->UseRealTime();

// Draw and release at once: a synced time-series writer stamping rows one by one.
void BM_NextRowRev(benchmark::State& state) {
  DB& db = *shared().db;
  const uint32_t table = uint32_t(state.range(0));
  auto seed = []() -> Result<int64_t> { return 0; };
  for (auto _ : state) {
    auto r = db.NextRowRev(table, seed);
    benchmark::DoNotOptimize(r->Rev);
  }
  state.SetItemsProcessed(state.iterations());
}
// Arg 1: every thread on one table; the watermark readers below use the same table.
BENCHMARK(BM_NextRowRev)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Draws held for a batch of 256 rows, then released together: a multi-row INSERT.
void BM_NextRowRevBatch(benchmark::State& state) {
  DB& db = *shared().db;
  auto seed = []() -> Result<int64_t> { return 0; };
  std::vector<DrawnRev> held;
  held.reserve(256);
  for (auto _ : state) {
    held.push_back(std::move(*db.NextRowRev(2, seed)));
    if (held.size() == 256) held.clear();
  }
  held.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextRowRevBatch)->Threads(1)->Threads(8)->UseRealTime();

// What the line-protocol server does per line besides the write itself: open the database,
// take the table's shared lock with the dropped-table check, note the row.
void BM_IngestLinePath(benchmark::State& state) {
  node& n = shared();
  static const catalog::Table t = [&] {
    catalog::ChannelSpec v;
    v.Name = "v";
    return *n.db->Cat().CreateTable("cpu", false, 0, {v});
  }();
  const std::string name = "audit";
  for (auto _ : state) {
    auto db = n.m->Open(name);
    auto l = (*db)->LockTableShared(t);
    benchmark::DoNotOptimize(l);
    (*db)->NoteData(t.Name, 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestLinePath)->Threads(1)->Threads(8)->UseRealTime();

void BM_RowRevWatermark(benchmark::State& state) {
  DB& db = *shared().db;
  auto seed = []() -> Result<int64_t> { return 0; };
  (void)db.RowRevCurrent(1, seed);
  for (auto _ : state) benchmark::DoNotOptimize(db.RowRevWatermark(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowRevWatermark)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorn::dbm
