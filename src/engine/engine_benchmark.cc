// Benchmarks of the store's write side: append throughput (1,000-row batches of 4-channel
// time-series rows, strict and relaxed group commit, 1 and 8 writers), fold throughput from
// memtable to packs at 8 MiB generations, and resident memory per memtable sample.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Options

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/memtable.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

class benchSchema : public SchemaSource {
 public:
  benchSchema() {
    auto td = std::make_shared<TableDef>();
    td->ID = 1;
    for (uint32_t c = 1; c <= 10; c++) td->Channels[c] = ChannelDef{.ID = c, .Kind = record::KindF64};
    t_ = td;
  }
  std::shared_ptr<const TableDef> Table(uint32_t id) const override { return id == 1 ? t_ : nullptr; }

 private:
  std::shared_ptr<const TableDef> t_;
};

std::string freshDir() {
  char tmpl[] = "/tmp/engine_bench_XXXXXX";
  return mkdtemp(tmpl);
}

std::vector<RowDelta> makeBatch(int writer, int64_t seq, int rows, int chans, int entities) {
  std::vector<RowDelta> b(static_cast<size_t>(rows));
  for (int i = 0; i < rows; i++) {
    RowDelta& d = b[size_t(i)];
    d.Table = 1;
    d.Entity = fmt::format("w{}-sensor-{}", writer, i % entities);
    d.TS = seq * rows + i;
    for (int c = 1; c <= chans; c++) d.Channels.push_back({uint32_t(c), Value::OfF64(double(seq + c) * 0.5)});
  }
  return b;
}

// Arg 0: writers; arg 1: 1 = relaxed, 0 = strict (both with group commit); arg 2: 1 = the
// merge worker folds meanwhile (default merge_bytes, so folds and stalls count), 0 = the
// write path alone (the memtable is folded between iterations, outside the timing).
void BM_Append(benchmark::State& state) {
  const int writers = int(state.range(0));
  const bool relaxed = state.range(1) == 1;
  const bool sustained = state.range(2) == 1;
  std::string dir = freshDir();
  auto schema = std::make_shared<benchSchema>();
  Options o{.Dir = dir + "/db", .GroupCommit = std::chrono::milliseconds(1), .Async = relaxed};
  if (sustained) {
    o.MergeEvery = std::chrono::seconds(1);
  } else {
    o.MergeBytes = int64_t(1) << 30;
  }
  auto s = Store::Open(o, schema);
  if (!s.has_value()) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  constexpr int kBatchesPerWriter = 40;
  std::vector<std::vector<std::vector<RowDelta>>> batches(static_cast<size_t>(writers));
  for (int w = 0; w < writers; w++)
    for (int i = 0; i < kBatchesPerWriter; i++) batches[size_t(w)].push_back(makeBatch(w, i, 1000, 4, 1000));
  int64_t rows = 0;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    std::atomic<bool> failed{false};
    for (int w = 0; w < writers; w++) {
      ts.emplace_back([&, w] {
        for (const auto& b : batches[size_t(w)])
          if (!(*s)->AppendBatch(b).ok()) failed = true;
      });
    }
    for (auto& t : ts) t.join();
    if (failed) state.SkipWithError("append failed");
    rows += int64_t(writers) * kBatchesPerWriter * 1000;
    if (!sustained) {
      state.PauseTiming();
      (void)(*s)->MergeNow();
      state.ResumeTiming();
    }
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  (void)(*s)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Append)
    ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}})
    ->ArgNames({"writers", "relaxed", "folding"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Arg 0: entities; 10 channels; the memtable is filled to 8 MiB before each fold.
void BM_Fold(benchmark::State& state) {
  const int entities = int(state.range(0));
  std::string dir = freshDir();
  auto schema = std::make_shared<benchSchema>();
  auto s = Store::Open(Options{.Dir = dir + "/db", .MergeBytes = 1 << 30, .Async = true}, schema);
  if (!s.has_value()) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  int64_t rows = 0, seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RowDelta> b;
    int64_t n = 0;
    // 10 float channels cost 480 bytes per row: 8 MiB is about 17,476 rows.
    while (n * 480 < (8 << 20)) {
      b = makeBatch(0, seq++, 1000, 10, entities);
      if (!(*s)->AppendBatch(b).ok()) state.SkipWithError("append failed");
      n += 1000;
    }
    state.ResumeTiming();
    if (Error err = (*s)->MergeNow(); !err.ok()) state.SkipWithError(err.message().c_str());
    rows += n * 10;
  }
  state.counters["samples/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  state.counters["rows/s"] = benchmark::Counter(double(rows) / 10, benchmark::Counter::kIsRate);
  (void)(*s)->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Fold)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes in use (the memtable's memory; resident once touched, which adding does).
int64_t heapBytes() {
  struct mallinfo2 mi = mallinfo2();
  return int64_t(mi.uordblks + mi.hblkhd);
}

// Heap bytes per float sample of a memtable against its own estimate (48 per value plus
// the entity's 80 + length once).
void BM_MemtableResident(benchmark::State& state) {
  const int entities = int(state.range(0));
  constexpr int kSamples = 4000000;
  for (auto _ : state) {
    int64_t before = heapBytes();
    auto m = std::make_unique<memtable>();
    RowDelta d;
    d.Table = 1;
    d.Channels = {{1, Value::OfF64(0)}, {2, Value::OfF64(0)}, {3, Value::OfF64(0)}, {4, Value::OfF64(0)}};
    for (int i = 0; i < kSamples / 4; i++) {
      d.Entity = fmt::format("sensor-{}", i % entities);
      d.TS = i;
      for (auto& c : d.Channels) c.Val.F64 = i;
      m->add(d);
    }
    int64_t after = heapBytes();
    state.counters["heap_B/sample"] = double(after - before) / kSamples;
    state.counters["estimate_B/sample"] = double(m->byteLen()) / kSamples;
  }
}
BENCHMARK(BM_MemtableResident)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::engine
