// Compaction on realistic shapes: many entities (sensors) reporting together in time order,
// folded generation by generation. Throughput in input rows per second of the level-0 to
// level-1 merge of six runs of a mutable table and of the tier merge of eight packs of one
// 28-day bucket, unthrottled and throttled; and the append latency (p50, p99) of a writer
// while compactions run beside it, against the same writer alone.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Options

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

constexpr uint32_t kRuns = 1, kPacks = 2, kChans = 4;

class benchSchema : public SchemaSource {
 public:
  benchSchema() {
    for (uint32_t id : {kRuns, kPacks}) {
      auto td = std::make_shared<TableDef>();
      td->ID = id;
      td->Mutable = id == kRuns;
      for (uint32_t c = 1; c <= kChans; c++) td->Channels[c] = ChannelDef{.ID = c, .Kind = record::KindF64};
      t_[id] = td;
    }
  }
  std::shared_ptr<const TableDef> Table(uint32_t id) const override {
    auto it = t_.find(id);
    return it == t_.end() ? nullptr : it->second;
  }

 private:
  std::map<uint32_t, std::shared_ptr<const TableDef>> t_;
};

struct tempDir {
  tempDir() {
    char tmpl[] = "/tmp/compaction_bench_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path); }
  std::string path;
};

// One generation: every entity reports `samples` times, one second apart, from t0 on.
std::vector<RowDelta> generation(uint32_t table, int entities, int samples, int64_t t0) {
  std::vector<RowDelta> out;
  out.reserve(size_t(entities) * size_t(samples));
  for (int s = 0; s < samples; s++) {
    for (int e = 0; e < entities; e++) {
      RowDelta d;
      d.Table = table;
      d.Entity = fmt::format("sensor-{:05d}", e);
      d.TS = t0 + int64_t(s) * 1000;
      for (uint32_t c = 1; c <= kChans; c++) d.Channels.push_back({c, Value::OfF64(double(e % 97) + s * 0.25 + c)});
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::unique_ptr<Store> openStore(const std::string& dir, int64_t throttle) {
  Options o{.Dir = dir, .ThrottleBps = throttle, .CompactRuns = 1000};  // no pass merges during set-up
  auto s = Store::Open(o, std::make_shared<benchSchema>());
  if (!s.has_value()) return nullptr;
  return std::move(*s);
}

// Folds `folds` generations into the table: level-0 runs or level-0 packs of one bucket.
bool fill(Store& s, uint32_t table, int folds, int entities, int samples) {
  for (int f = 0; f < folds; f++) {
    auto rows = generation(table, entities, samples, int64_t(f) * samples * 1000);
    if (!s.AppendBatch(rows).ok() || !s.MergeNow().ok()) return false;
  }
  return true;
}

// Arg 0: table (1 runs, 2 packs); arg 1: throttle in row-cost bytes per second (0: none).
void BM_Compaction(benchmark::State& state) {
  const uint32_t table = uint32_t(state.range(0));
  const int64_t throttle = state.range(1);
  const int entities = 5000, samples = table == kRuns ? 1 : 4;
  const int folds = table == kRuns ? 6 : 7;  // seven packs: the pass leaves them alone
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tempDir dir;
    auto s = openStore(dir.path, throttle);
    if (!s || !fill(*s, table, folds, entities, samples)) {
      state.SkipWithError("set-up failed");
      break;
    }
    if (table == kPacks && !fill(*s, table, 1, entities, samples)) {  // the eighth, merged by REINDEX
      state.SkipWithError("set-up failed");
      break;
    }
    state.ResumeTiming();
    // Runs: the full merge of the six level-0 runs into one level-1 run. Packs: the one
    // group of eight, one level up.
    Error err = table == kRuns ? s->CompactTable(table) : s->ReindexTable(table);
    state.PauseTiming();
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    rows += int64_t(entities) * samples * (table == kRuns ? folds : folds + 1) * kChans;
    (void)s->Close();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Compaction)
    ->ArgNames({"table", "throttle"})
    ->Args({kRuns, 0})
    ->Args({kRuns, 64 << 20})
    ->Args({kPacks, 0})
    ->Args({kPacks, 64 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arg 0: 1 = compactions run beside the writer, 0 = the writer alone. The writer appends
// 100-row batches (strict, no group commit); the compactor rewrites the pack table again and
// again (REINDEX of eight 20,000-row packs).
void BM_AppendDuringCompaction(benchmark::State& state) {
  const bool compact = state.range(0) == 1;
  tempDir dir;
  auto s = openStore(dir.path, 0);
  if (!s || !fill(*s, kPacks, 8, 5000, 4)) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> compactions{0};
  std::thread compactor;
  if (compact) {
    compactor = std::thread([&] {
      while (!stop.load()) {
        if (s->ReindexTable(kPacks).ok()) compactions++;
      }
    });
  }
  std::vector<double> lat;
  int64_t seq = 0;
  for (auto _ : state) {
    auto batch = generation(kRuns, 100, 1, 1000 * seq++);
    auto t0 = std::chrono::steady_clock::now();
    Error err = s->AppendBatch(batch);
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  stop = true;
  if (compactor.joinable()) compactor.join();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
  state.counters["compactions"] = compactions.load();
  (void)s->Close();
}
BENCHMARK(BM_AppendDuringCompaction)->ArgNames({"compact"})->Arg(0)->Arg(1)->Iterations(3000)->UseRealTime();

}  // namespace
}  // namespace vorn::engine
