// Benchmarks of the write path under contention.
// BM_AppendLatencyUnderReads: one writer appends 100-row batches to a time-series table while
// the merge worker rotates and folds generations, and 8 reader threads run LatestByEntity over
// a mutable table and EntitiesInRange over a time-series table, both stored in compressed
// packs (so every read decompresses). Reports the append latency percentiles: a read that
// held the store's lock across its file work would stall every rotation and, behind it, every
// append.
// BM_Writers/secs/writers: the writers alone (no fold while they write): 8 writers (or 1, for
// the cost of a row without contention), each owning a fixed share of 1,000 entities, append 1,000-row batches of 4 channels arriving time-major (every
// entity at second 0, then second 1, ...), relaxed durability. Reports rows/s and the process
// CPU time per row; the memtable's shard locks and column appends are what it measures.
// BM_SortedForFold: the fold's copy of a full memtable (the write stall's 128 MiB: 690,000
// rows of the same shape, 2.76 M values) into per-entity runs sorted by ts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ctime>
#include <map>
#include <thread>

#include "enc/enc.h"
#include "engine/engine.h"
#include "engine/memtable.h"
#include "engine/part_ids.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::Value;

constexpr uint32_t kTS = 1, kMut = 2, kWrite = 3;

class benchSchema : public SchemaSource {
 public:
  benchSchema() {
    for (uint32_t id : {kTS, kMut, kWrite}) {
      auto td = std::make_shared<TableDef>();
      td->ID = id;
      td->Mutable = id == kMut;
      for (uint32_t c = 1; c <= 2; c++) {
        ChannelDef cd;
        cd.ID = c;
        td->Channels[c] = cd;
      }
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

std::string ent(int i) { return fmt::format("sensor-{:06d}", i); }

// One pack whose channels are single Zstandard frames: entities [0, n), rows per entity.
void writeCompressedPack(const std::string& dir, uint32_t table, int64_t part, int n, int rows, int64_t tsBase) {
  std::string pdir = fmt::format("{}/data/t{}/p{}", dir, table, part);
  fs::create_directories(pdir);
  auto pw = segment::NewPackWriter(pdir + "/pack.seg", table);
  if (!pw.has_value()) std::abort();
  for (int e = 0; e < n; e++) (*pw)->NoteEntity(ent(e));
  for (uint32_t ch : {1u, 2u}) {
    segment::StringSink sink;
    segment::Writer w(sink, segment::Meta{table, ch, record::KindF64}, 0);
    for (int e = 0; e < n; e++) {
      std::string name = ent(e);
      for (int r = 0; r < rows; r++) {
        if (!w.Append(name, tsBase + int64_t(r) * 1000, Value::OfF64(double(e + r + ch))).ok()) std::abort();
      }
    }
    if (!w.Seal().has_value()) std::abort();
    std::string frame;
    enc::ZstdCompress(sink.bytes(), frame);
    if (!(*pw)->AddRawChannel(ch, {record::KindF64, segment::EncZstdFrame, sink.bytes().size(), frame}, {}).ok())
      std::abort();
  }
  if (!(*pw)->Close().ok()) std::abort();
}

void BM_AppendLatencyUnderReads(benchmark::State& state) {
  const int readers = int(state.range(0));
  char tmpl[] = "/tmp/engine_contention_XXXXXX";
  std::string dir = std::string(mkdtemp(tmpl)) + "/db";
  for (int64_t run : {100000, 0, 1}) writeCompressedPack(dir, kMut, run, 200000, 1, 1000 + run);
  for (int64_t b = 0; b < 2; b++) writeCompressedPack(dir, kTS, packID(b, 0, 0), 20000, 50, b * BucketWidthMs);
  Options o;
  o.Dir = dir;
  o.GroupCommit = std::chrono::milliseconds(1);
  o.Async = true;  // the latency measured is the store's, not the disk's
  o.MergeBytes = 256 << 10;
  o.MergeEvery = std::chrono::milliseconds(50);
  auto opened = Store::Open(o, std::make_shared<benchSchema>());
  if (!opened.has_value()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  Store& s = **opened;

  std::vector<record::RowDelta> batch(100);
  std::vector<double> lat;
  int64_t reads = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < readers; t++) {
      ts.emplace_back([&, t] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (t % 2 == 0) {
            auto r = s.LatestByEntity(kMut, 1);
            if (!r.has_value() || r->size() < 200000) std::abort();
          } else {
            auto r = s.EntitiesInRange(kTS, 5000, 15000);
            if (!r.has_value() || r->size() < 20000) std::abort();
          }
          done++;
        }
      });
    }
    lat.clear();
    for (int i = 0; i < 4000; i++) {
      for (int j = 0; j < 100; j++) {
        record::RowDelta& d = batch[size_t(j)];
        d.Table = kWrite;
        d.Entity = ent(j);
        d.TS = int64_t(i) * 100 + j;
        d.Channels = {{1, Value::OfF64(double(i))}};
      }
      auto t0 = std::chrono::steady_clock::now();
      if (!s.AppendBatch(batch).ok()) std::abort();
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    for (auto& t : ts) t.join();
    reads += done.load();
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = lat.back();
  state.counters["reads"] = double(reads) / double(state.iterations());
  (void)s.Close();
  opened->reset();
  fs::remove_all(fs::path(dir).parent_path());
}
BENCHMARK(BM_AppendLatencyUnderReads)->Arg(0)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Writers appending time-major batches of sensor rows (4 channels) in relaxed durability.
// Args: seconds of 1,000 entities, writers, and folds: 0 holds every row in the memtable; 1
// keeps the node's merge settings (a fold every 8 MiB, writers stalled past 128 MiB) and
// counts the fold of the rest and the compactions the folds bring until the store is at rest.
void BM_Writers(benchmark::State& state) {
  constexpr int kEntities = 1000, kBatch = 1000;
  const int secs = int(state.range(0));
  const int kWriters = int(state.range(1));
  const bool folds = state.range(2) != 0;
  const int64_t rows = int64_t(kEntities) * secs;
  std::vector<std::string> names;
  for (int e = 1; e <= kEntities; e++) names.push_back(fmt::format("dev-{:04d}", e));
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/engine_writers_XXXXXX";
    std::string dir = std::string(mkdtemp(tmpl)) + "/db";
    Options o;
    o.Dir = dir;
    o.GroupCommit = std::chrono::milliseconds(50);
    o.Async = true;
    if (folds) {
      o.MergeBytes = 8388608;
      o.MergeEvery = std::chrono::seconds(30);
    } else {
      o.MergeBytes = int64_t(1) << 40;  // no kick and no stall while writing
      o.MemBudget = int64_t(1) << 40;
    }
    auto opened = Store::Open(o, std::make_shared<benchSchema>());
    if (!opened.has_value()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    Store& s = **opened;
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = processCPUSeconds();
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++) {
      ws.emplace_back([&, w] {
        int lo = w * kEntities / kWriters, hi = (w + 1) * kEntities / kWriters;
        std::vector<record::RowDelta> batch(kBatch);
        for (record::RowDelta& d : batch) {
          d.Table = kWrite;
          d.Channels = {{1, Value::OfF64(0)}, {2, Value::OfF64(0)}, {3, Value::OfI64(0)}, {4, Value::OfString("")}};
        }
        static const char* kStatus[] = {"ok", "idle", "warn"};
        size_t fill = 0;
        for (int sec = 0; sec < secs; sec++) {
          for (int e = lo; e < hi; e++) {
            record::RowDelta& d = batch[fill++];
            d.Entity = names[size_t(e)];
            d.TS = int64_t(sec) * 1000;
            d.Channels[0].Val.F64 = double(sec % 100) / 4;
            d.Channels[1].Val.F64 = double(e % 17);
            d.Channels[2].Val.I64 = sec;
            d.Channels[3].Val.Str = kStatus[(sec / 1000 + e) % 3];
            if (fill == batch.size()) {
              if (!s.AppendBatch(batch).ok()) failed = true;
              fill = 0;
            }
          }
        }
        if (fill > 0 && !s.AppendBatch(std::span(batch).first(fill)).ok()) failed = true;
      });
    }
    for (auto& t : ws) t.join();
    if (folds) {
      if (!s.MergeNow().ok()) failed = true;
      s.CompactNow();
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += processCPUSeconds() - c0;
    state.PauseTiming();
    if (failed) state.SkipWithError("append failed");
    (void)s.Close();
    opened->reset();
    fs::remove_all(fs::path(dir).parent_path());
    state.ResumeTiming();
  }
  state.counters["Mrows/s"] = double(rows) * double(state.iterations()) / wall / 1e6;
  state.counters["cpu_ns/row"] = cpu * 1e9 / (double(rows) * double(state.iterations()));
}
void BM_SortedForFold(benchmark::State& state) {
  constexpr int kEntities = 1000, kSecs = 690;
  memtable m;
  std::vector<record::RowDelta> batch;
  for (int sec = 0; sec < kSecs; sec++) {
    batch.clear();
    for (int e = 0; e < kEntities; e++) {
      batch.push_back(record::RowDelta{.Table = kWrite,
                                       .Entity = fmt::format("dev-{:04d}", e + 1),
                                       .TS = int64_t(sec) * 1000,
                                       .Channels = {{1, Value::OfF64(double(sec) / 4)},
                                                    {2, Value::OfF64(double(e % 17))},
                                                    {3, Value::OfI64(sec)},
                                                    {4, Value::OfString(sec % 500 < 250 ? "ok" : "idle")}}});
    }
    m.addBatch(batch);
  }
  size_t values = 0;
  for (auto _ : state) {
    auto cols = m.sortedForFold();
    values = 0;
    for (const auto& [k, fc] : cols) values += fc.rows;
    benchmark::DoNotOptimize(cols);
  }
  state.counters["values"] = double(values);
  state.counters["ns/value"] = benchmark::Counter(double(values) * double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortedForFold)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Writers)
    ->Args({1000, 8, 0})
    ->Args({1000, 1, 0})
    ->Args({10000, 8, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vorn::engine
