// Drain throughput of a synced table of 10 M rows (1,000 devices reporting together, stamped
// as INSERT stamps them, folded into packs), pages of 1,000 as a follower pulls them: hot
// (the last 500,000 rows, answered by the ts sequence index) and cold (after the database was
// opened again: the whole table through the cold index, its build included). rows/s.
#include <benchmark/benchmark.h>

#include "bench_node.h"
#include "ts/feed.h"
#include "ts/ts.h"

namespace vorn::ts::bench {
namespace {

using namespace vorn::sql;
using sql::Result;

constexpr int kDevices = 1000;
constexpr int kPage = 1000;

struct feedData {
  benchNode node;
  int64_t rows = sizeFromEnv("VORN_BENCH_ROWS", 10'000'000);
  feedData() {
    std::vector<catalog::ChannelSpec> cols(2);
    cols[0].Name = "temp";
    cols[1].Name = "count", cols[1].Kind = record::KindI64, cols[1].Int = true;
    cols.push_back(dbm::TsSeqChanSpec);
    catalog::TableSpec spec;
    spec.Sync = true;
    (void)node.db->Cat().CreateTableSpec("feed", spec, cols);
    catalog::Table t = node.table("feed");
    uint32_t temp = t.Channel("temp")->ID, cnt = t.Channel("count")->ID;
    std::vector<record::RowDelta> batch;
    auto flush = [&] {
      auto rel = dbm::StampTSSeq(*node.db, t, batch);
      (void)node.db->Store().AppendBatch(batch);
      dbm::CommitTSSeq(*node.db, t, batch);
      batch.clear();
    };
    for (int64_t k = 0; k < rows; k++) {
      batch.push_back(testing::Row(t.ID, "dev" + std::to_string(k % kDevices), 1'700'000'000'000 + (k / kDevices) * 1000,
                                   {testing::F64(temp, double(k % 400) / 10), testing::I64(cnt, k)}));
      if (batch.size() >= 10000) flush();
    }
    if (!batch.empty()) flush();
    (void)node.db->Store().Checkpoint();
  }
};

feedData& data() {
  static feedData d;
  return d;
}

// Pulls pages from the cursor to the end; the rows pulled.
int64_t drainFrom(feedData& d, int64_t cursor, benchmark::State& state) {
  int64_t n = 0;
  for (;;) {
    Select s = parseSelect(fmt::format("SELECT * FROM feed WHERE v_seq > {} LIMIT {}", cursor, kPage));
    catalog::Table t = d.node.table("feed");
    auto r = tsFeed(*d.node.db, t, resolve(t, s, true), s, execCtx{});
    if (!r.has_value()) {
      state.SkipWithError(r.error().message().c_str());
      return n;
    }
    if (r->Rows.empty()) return n;
    n += int64_t(r->Rows.size());
    cursor = std::get<int64_t>(r->Rows.back().back());
  }
}

void BM_DrainHot(benchmark::State& state) {
  feedData& d = data();
  const int64_t from = std::max<int64_t>(0, d.rows - 500'000);
  int64_t n = 0;
  for (auto _ : state) n += drainFrom(d, from, state);
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

void BM_DrainCold(benchmark::State& state) {
  feedData& d = data();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.node.restart();
    state.ResumeTiming();
    n += drainFrom(d, 0, state);
  }
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DrainHot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DrainCold)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace vorn::ts::bench
