// Benchmarks of the store's reads: Latest of one entity from the memtable, an L0 run and deep
// levels; a statement's read session on a folded table; LatestByEntity over 100,000 entities in packs; a sweep of one entity over 10 M rows
// with and without value pruning (blocks decoded reported); and a sweep of 10,000 entities of
// a 4-channel table split over 8 threads sharing one read budget.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <thread>

#include "enc/enc.h"
#include "engine/engine.h"
#include "engine/part_ids.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::Value;

constexpr uint32_t kTS = 1, kMut = 2;

class benchSchema : public SchemaSource {
 public:
  benchSchema() {
    for (uint32_t id : {kTS, kMut}) {
      auto td = std::make_shared<TableDef>();
      td->ID = id;
      td->Mutable = id == kMut;
      for (uint32_t c = 1; c <= 4; c++) {
        ChannelDef cd;
        cd.ID = c;
        cd.Fill = c == 1 ? FillNone : FillHold;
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

// Writes one pack: per channel, rows from gen(i) for i in [0, n) (sorted by the caller).
template <class Gen>
void writePack(const std::string& dir, uint32_t table, int64_t part, std::vector<uint32_t> chans, size_t n, Gen gen,
               bool compressed = false) {
  std::string pdir = fmt::format("{}/data/t{}/p{}", dir, table, part);
  fs::create_directories(pdir);
  auto pw = segment::NewPackWriter(pdir + "/pack.seg", table);
  if (!pw.has_value()) std::abort();
  std::string e;
  int64_t ts;
  double v;
  for (uint32_t ch : chans) {
    segment::StringSink sink;
    segment::Writer* w;
    std::unique_ptr<segment::Writer> own;
    if (compressed) {
      own = std::make_unique<segment::Writer>(sink, segment::Meta{table, ch, record::KindF64}, 0);
      w = own.get();
    } else {
      w = *(*pw)->Channel(ch, record::KindF64, 0, false);
    }
    std::string last;
    for (size_t i = 0; i < n; i++) {
      gen(i, ch, e, ts, v);
      if (e != last) {
        (*pw)->NoteEntity(e);
        last = e;
      }
      if (!w->Append(e, ts, Value::OfF64(v)).ok()) std::abort();
    }
    if (compressed) {
      if (!w->Seal().has_value()) std::abort();
      std::string frame;
      enc::ZstdCompress(sink.bytes(), frame);
      if (!(*pw)->AddRawChannel(ch, {record::KindF64, segment::EncZstdFrame, sink.bytes().size(), frame}, {}).ok())
        std::abort();
    } else if (!(*pw)->EndChannel().ok()) {
      std::abort();
    }
  }
  if (!(*pw)->Close().ok()) std::abort();
}

struct dataset {
  std::string dir;
  std::unique_ptr<Store> store;
  ~dataset() {
    store.reset();
    fs::remove_all(dir);
  }
};

std::unique_ptr<Store> openStore(const std::string& dir) {
  Options o;
  o.Dir = dir;
  auto s = Store::Open(o, std::make_shared<benchSchema>());
  if (!s.has_value()) std::abort();
  return std::move(*s);
}

std::string freshDir() {
  char tmpl[] = "/tmp/engine_read_bench_XXXXXX";
  return mkdtemp(tmpl);
}

constexpr int kEntities = 100000;

// Mutable table: 100,000 entities in one L0 run; deep levels: runs at levels 3, 2 and 1 plus
// two L0 runs, each holding every entity, the deepest with the greatest ts; 1,000 entities x 100 values
// in the active memtable of another table.
dataset& latestData() {
  static std::unique_ptr<dataset> d = [] {
    auto x = std::make_unique<dataset>();
    x->dir = freshDir();
    auto gen = [](int64_t base) {
      return [base](size_t i, uint32_t, std::string& e, int64_t& ts, double& v) {
        e = ent(int(i));
        ts = base;
        v = double(i);
      };
    };
    for (int64_t part : {300000, 200000, 100000, 0, 1}) {
      writePack(x->dir, kMut, part, {1}, kEntities, gen(part == 1 ? 2 : 1000000 + part));
    }
    x->store = openStore(x->dir);
    std::vector<record::RowDelta> rows;
    for (int e = 0; e < 1000; e++) {
      for (int i = 0; i < 100; i++) {
        record::RowDelta dlt;
        dlt.Table = kTS;
        dlt.Entity = ent(e);
        dlt.TS = i;
        dlt.Channels = {{1, Value::OfF64(i)}};
        rows.push_back(std::move(dlt));
      }
    }
    if (!x->store->AppendBatch(rows).ok()) std::abort();
    return x;
  }();
  return *d;
}

void BM_LatestMemtable(benchmark::State& state) {
  Store& s = *latestData().store;
  int i = 0;
  for (auto _ : state) {
    auto r = s.Latest(kTS, 1, ent(i++ % 1000), kMaxTS);
    if (!r.has_value() || !r->has_value()) std::abort();
  }
}
BENCHMARK(BM_LatestMemtable);

// A table whose only part is one L0 run of 100,000 entities, opened with the store's block
// cache on or off (off: every call decodes its block; the pack stays open in the pack cache).
std::unique_ptr<dataset> makeL0Data(bool blockCache) {
  auto x = std::make_unique<dataset>();
  x->dir = freshDir();
  writePack(x->dir, kMut, 0, {1}, kEntities, [](size_t i, uint32_t, std::string& e, int64_t& ts, double& v) {
    e = ent(int(i));
    ts = 5;
    v = double(i);
  });
  int64_t was = blockCache ? ReadBlockCacheBytes.load() : ReadBlockCacheBytes.exchange(0);
  x->store = openStore(x->dir);
  ReadBlockCacheBytes = was;
  return x;
}
dataset& l0Data() {
  static std::unique_ptr<dataset> d = makeL0Data(true);
  return *d;
}
dataset& l0DataNoBlockCache() {
  static std::unique_ptr<dataset> d = makeL0Data(false);
  return *d;
}

void latestL0(benchmark::State& state, Store& s) {
  int i = 0;
  for (auto _ : state) {
    auto r = s.Latest(kMut, 1, ent((i++ * 7919) % kEntities), kMaxTS);
    if (!r.has_value() || !r->has_value()) std::abort();
  }
}
void BM_LatestL0Run(benchmark::State& state) { latestL0(state, *l0Data().store); }
BENCHMARK(BM_LatestL0Run);
void BM_LatestL0RunNoBlockCache(benchmark::State& state) { latestL0(state, *l0DataNoBlockCache().store); }
BENCHMARK(BM_LatestL0RunNoBlockCache);

// Five runs over levels 3..0 holding the entity; the greatest ts is in the deepest run, so
// every run is looked at (the block bounds spare decoding the others).
void BM_LatestDeepLevels(benchmark::State& state) {
  Store& s = *latestData().store;
  int i = 0;
  for (auto _ : state) {
    auto r = s.Latest(kMut, 1, ent((i++ * 7919) % kEntities), kMaxTS);
    if (!r.has_value() || !r->has_value() || (*r)->TS != 1300000) std::abort();
  }
}
BENCHMARK(BM_LatestDeepLevels);

void BM_LatestByEntity100k(benchmark::State& state) {
  Store& s = *l0Data().store;
  for (auto _ : state) {
    auto r = s.LatestByEntity(kMut, 1);
    if (!r.has_value() || r->size() != size_t(kEntities)) std::abort();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntities);
}
BENCHMARK(BM_LatestByEntity100k)->Unit(benchmark::kMillisecond);

// One entity with 10 M rows (one per ms, value = row number) in one time-series pack.
constexpr int64_t kSweepRows = 10000000;
dataset& sweepData() {
  static std::unique_ptr<dataset> d = [] {
    auto x = std::make_unique<dataset>();
    x->dir = freshDir();
    writePack(x->dir, kTS, packID(0, 0, 0), {1}, size_t(kSweepRows),
              [](size_t i, uint32_t, std::string& e, int64_t& ts, double& v) {
                e = "one";
                ts = int64_t(i);
                v = double(i);
              });
    x->store = openStore(x->dir);
    return x;
  }();
  return *d;
}

// Arg: 0 = whole sweep, 1 = value pruning to 1% of the values.
void BM_SweepOneEntity10M(benchmark::State& state) {
  Store& s = *sweepData().store;
  SweepOpts opts;
  int64_t skipped = 0;
  if (state.range(0) == 1) {
    opts.PruneCh = 1;
    opts.Ranges = {{segment::F64OrderKey(5000000), segment::F64OrderKey(5099999)}};
    opts.Skipped = &skipped;
  }
  uint32_t chans[] = {1};
  int64_t rows = 0;
  uint64_t decoded0 = segment::TotalDecodedBlocks();
  for (auto _ : state) {
    auto sess = s.NewReadSession();
    Error err = sess->SweepEach(kTS, chans, "one", kMinTS, kMaxTS, opts,
                                [&](int64_t, int, int, std::span<const NullValue>) {
                                  rows++;
                                  return true;
                                });
    if (!err.ok()) std::abort();
  }
  state.SetItemsProcessed(rows);
  state.counters["blocks_decoded"] =
      double(segment::TotalDecodedBlocks() - decoded0) / double(state.iterations());
  state.counters["blocks_skipped"] = double(skipped) / double(state.iterations());
}
BENCHMARK(BM_SweepOneEntity10M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A folded time-series table: 10,000 entities x 100 rows in one pack and their newer rows in
// a second one, as after two folds.
constexpr int kFoldedEntities = 10000, kFoldedRows = 100;
dataset& foldedData() {
  static std::unique_ptr<dataset> d = [] {
    auto x = std::make_unique<dataset>();
    x->dir = freshDir();
    for (int64_t fold : {0, 1}) {
      writePack(x->dir, kTS, packID(0, 0, fold), {1}, size_t(kFoldedEntities) * kFoldedRows,
                [fold](size_t i, uint32_t, std::string& e, int64_t& ts, double& v) {
                  e = ent(int(i / kFoldedRows));
                  ts = (fold * kFoldedRows + int64_t(i % kFoldedRows)) * 1000;
                  v = double(i);
                });
    }
    x->store = openStore(x->dir);
    return x;
  }();
  return *d;
}

// A statement's newest-value read of one entity as the SQL layer makes it: a read session,
// the entity's newest values, the session closed; on 1 and 8 threads at once.
void BM_SessionPointReadFolded(benchmark::State& state) {
  Store& s = *foldedData().store;
  int i = state.thread_index() * 1237;
  for (auto _ : state) {
    i = (i + 7919) % kFoldedEntities;
    auto sess = s.NewReadSession();
    auto got = sess->Shadow(kTS, ent(i));
    if (!got.has_value() || got->size() != 1) std::abort();
    sess->Close();
  }
}
BENCHMARK(BM_SessionPointReadFolded)->Threads(1)->Threads(8);

// The same read of one entity over and over, as a prepared statement's executions make it:
// each thread reads its own entity.
void BM_SessionPointReadRepeated(benchmark::State& state) {
  Store& s = *foldedData().store;
  const std::string e = ent((state.thread_index() * 1237) % kFoldedEntities);
  for (auto _ : state) {
    auto sess = s.NewReadSession();
    auto got = sess->Shadow(kTS, e);
    if (!got.has_value() || got->size() != 1) std::abort();
    sess->Close();
  }
}
BENCHMARK(BM_SessionPointReadRepeated)->Threads(1)->Threads(8);

// 10,000 entities x 500 rows x 4 channels in one pack.
constexpr int kParEntities = 10000, kParRows = 500;
dataset& parallelData(bool compressed) {
  static std::unique_ptr<dataset> ds[2];
  std::unique_ptr<dataset>& d = ds[compressed ? 1 : 0];
  if (d) return *d;
  d = [compressed] {
    auto x = std::make_unique<dataset>();
    x->dir = freshDir();
    writePack(
        x->dir, kTS, packID(0, 0, 0), {1, 2, 3, 4}, size_t(kParEntities) * kParRows,
        [](size_t i, uint32_t ch, std::string& e, int64_t& ts, double& v) {
          e = ent(int(i / kParRows));
          ts = int64_t(i % kParRows) * 1000;
          v = double(i % 97) + ch;
        },
        compressed);
    x->store = openStore(x->dir);
    return x;
  }();
  return *d;
}

// Arg 0: threads; arg 1: 1 = channels stored as Zstandard frames (decoded once per statement
// through the shared budget), 0 = plain channels (views of the mapping).
void BM_ParallelSweep8Threads(benchmark::State& state) {
  Store& s = *parallelData(state.range(1) == 1).store;
  const int threads = int(state.range(0));
  uint32_t chans[] = {1, 2, 3, 4};
  std::atomic<int64_t> rows{0};
  for (auto _ : state) {
    std::shared_ptr<ReadBudget> budget = NewStatementReadBudget();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        auto sess = s.NewReadSessionShared(budget);
        int64_t mine = 0;
        int lo = kParEntities * t / threads, hi = kParEntities * (t + 1) / threads;
        for (int e = lo; e < hi; e++) {
          Error err = sess->SweepEach(kTS, chans, ent(e), kMinTS, kMaxTS, {},
                                      [&](int64_t, int, int, std::span<const NullValue>) {
                                        mine++;
                                        return true;
                                      });
          if (!err.ok()) std::abort();
        }
        rows += mine;
      });
    }
    for (auto& t : ts) t.join();
    if (budget) budget->Release();
  }
  state.SetItemsProcessed(rows.load());
}
BENCHMARK(BM_ParallelSweep8Threads)->Args({1, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::engine
