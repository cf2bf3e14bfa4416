// SELECT avg(v), min(v), max(v), count(v), last(v) FROM t WHERE entity = 'e' AND ts >= A AND
// ts <= B SAMPLE BY 1h over one entity's 10,000 rows (in a table where 100 devices report
// together every 10 s) and over 10 M rows of one entity (one sample a second, 116 days),
// folded into packs; warm (packs mapped and cached) and cold (the database opened again).
#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "ts/sample.h"

namespace vorn::ts::bench {
namespace {

using namespace vorn::sql;
using sql::Result;

constexpr int kDevices = 100;

struct sampleData {
  benchNode node;
  // Sets the length of table "one" alone; "fleet" keeps its 1,000,000 rows whatever the
  // environment says.
  int64_t bigRows = sizeFromEnv("VORN_BENCH_ROWS", 10'000'000);
  int64_t smallPerDevice = 10'000;
  sampleData() {
    (void)node.db->Cat().CreateTable("fleet", false, 0, {floatSpec("v"), floatSpec("w")});
    (void)node.db->Cat().CreateTable("one", false, 0, {floatSpec("v")});
    catalog::Table fleet = node.table("fleet");
    uint32_t v = fleet.Channel("v")->ID, w = fleet.Channel("w")->ID;
    std::vector<record::RowDelta> batch;
    // Ticks are the outer loop, so the devices' rows arrive interleaved in time order, from ts 0
    // to 99,990,000 ms, and one entity's rows are spread over all batches.
    for (int64_t k = 0; k < smallPerDevice; k++) {
      for (int d = 0; d < kDevices; d++) {
        batch.push_back(testing::Row(fleet.ID, "dev" + std::to_string(d), k * 10000,
                                     {testing::F64(v, double(k % 97) + d), testing::F64(w, double(k))}));
      }
      // Tested once per tick of 100 rows, so a batch goes out at exactly 10,000 rows, after 100
      // ticks.
      if (batch.size() >= 10000) flush(batch);
    }
    flush(batch);
    catalog::Table one = node.table("one");
    uint32_t ov = one.Channel("v")->ID;
    for (int64_t k = 0; k < bigRows; k++) {
      // One row a second puts 3,600 rows in a full 1h bucket; the values cycle from 0 to 249.75
      // every 1,000 rows.
      batch.push_back(testing::Row(one.ID, "e", k * 1000, {testing::F64(ov, double(k % 1000) * 0.25)}));
      if (batch.size() >= 20000) flush(batch);
    }
    // Writes the remainder when bigRows is no multiple of 20,000: 50,000 rows leave 10,000 for
    // here.
    flush(batch);
    (void)node.db->Store().Checkpoint();
  }
  static catalog::ChannelSpec floatSpec(std::string name) {
    catalog::ChannelSpec s;
    s.Name = std::move(name);
    return s;
  }
  void flush(std::vector<record::RowDelta>& b) {
    // The empty check lets the fill loops end with an unconditional flush, even when the last full
    // batch has just gone out.
    if (!b.empty()) (void)node.db->Store().AppendBatch(b);
    b.clear();
  }
};

sampleData& data() {
  // Built on the first call and shared by the benchmarks after it. runSample calls data() ahead of
  // its timing loop, so the fill is not measured.
  static sampleData d;
  return d;
}

void runSample(benchmark::State& state, const char* tab, const char* ent, int64_t to, bool cold) {
  sampleData& d = data();
  const std::string q = fmt::format(
      "SELECT ts, avg(v), min(v), max(v), count(v), last(v) FROM {} WHERE entity = '{}' AND ts >= 0 AND ts <= {} "
      "SAMPLE BY 1h",
      tab, ent, to);
  Select s = parseSelect(q);
  int64_t rows = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // Closing and opening stay off the clock; what the first query after them has to load again
      // is timed.
      d.node.restart();
      state.ResumeTiming();
    }
    // Looked up inside the loop because restart() replaces the database; the lookup and resolve()
    // are therefore part of the measured time, while parsing is not.
    catalog::Table t = d.node.table(tab);
    std::vector<colspec> cols = resolve(t, s, false);
    Result res;
    Error err = sampleRows(*d.node.db, t, cols, s, res, nullptr);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    rows = int64_t(res.Rows.size());
    benchmark::DoNotOptimize(res);
  }
  // The row count of the last iteration. For "fleet" the range of 100,000,000 ms covers 27.8
  // hours, which gives 28 buckets.
  state.counters["buckets"] = double(rows);
}

// The bound is ticks times the 10,000 ms step, less one: 99,999,999 lies past the last row at
// 99,990,000, so all 10,000 rows of dev42 qualify.
void BM_SampleBy10kRowsWarm(benchmark::State& st) { runSample(st, "fleet", "dev42", 10'000 * 10'000 - 1, false); }
void BM_SampleBy10kRowsCold(benchmark::State& st) { runSample(st, "fleet", "dev42", 10'000 * 10'000 - 1, true); }
// The bound follows bigRows, so a smaller VORN_BENCH_ROWS still has the whole table sampled.
void BM_SampleBy10MRowsWarm(benchmark::State& st) { runSample(st, "one", "e", data().bigRows * 1000 - 1, false); }
void BM_SampleBy10MRowsCold(benchmark::State& st) { runSample(st, "one", "e", data().bigRows * 1000 - 1, true); }

BENCHMARK(BM_SampleBy10kRowsWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The fixed count limits the reopenings, whose paused time would not count towards an automatic
// choice of iterations.
BENCHMARK(BM_SampleBy10kRowsCold)->Unit(benchmark::kMicrosecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SampleBy10MRowsWarm)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SampleBy10MRowsCold)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vorn::ts::bench
