// Time-series SELECT through ExecSessionStream into a discarding sink, on a table of 10 M rows
// (VORN_BENCH_ROWS overrides): 10,000 entities reporting together once a second, 4 channels
// (temp float, count int, status indexed text of 1,000 values, ok bool), folded into packs every
// million rows, the last tick left unmerged. A second table of 1,000 entities x 1,000 ticks
// serves the smaller latest-values case. Warm: every statement runs once before timing.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <variant>

#include "dbm/dbm.h"
#include "server/pg_stream.h"
#include "sql/sql.h"
#include "testing/sql/sql.h"
#include "testing/testing.h"
#include "ts/ts_testing.h"

namespace vorn::sql {
namespace {

using testing::MemUsers;

constexpr int kEntities = 10000;
constexpr int kStatuses = 1000;

int64_t totalRows() {
  if (const char* v = std::getenv("VORN_BENCH_ROWS")) return std::max<int64_t>(kEntities, std::atoll(v));
  return 10'000'000;
}

struct node {
  testing::TempDir root{"vorn_ts_select_bench"};
  std::unique_ptr<dbm::Manager> mgr;
  std::shared_ptr<dbm::DB> db;
  MemUsers users;
  int64_t rows = 0;

  node() {
    engine::Options opts;
    // VORN_BENCH_BLOCK_CACHE: the node's decoded-block cache in MiB (the node's default otherwise).
    if (const char* v = std::getenv("VORN_BENCH_BLOCK_CACHE")) opts.Caches = engine::NewReadCaches(std::atoll(v) << 20);
    mgr = std::move(*dbm::NewManager(root.path(), opts));
    (void)mgr->Create("app");
    db = *mgr->Open("app");
    (void)users.Create("bench", "pw", UserRow{.DB = "app", .Owner = true});
    rows = fill("m", kEntities, totalRows() / kEntities);
    fill("m1k", 1000, 1000);
  }
  // entities x ticks rows, one tick (every entity once) per second in time order.
  int64_t fill(const std::string& name, int entities, int64_t ticks) {
    std::vector<catalog::ChannelSpec> cols(4);
    cols[0].Name = "temp";
    cols[1].Name = "count", cols[1].Kind = record::KindI64, cols[1].Int = true;
    cols[2].Name = "status", cols[2].Kind = record::KindString, cols[2].Indexed = true;
    cols[3].Name = "ok", cols[3].Bool = true;
    auto t = db->Cat().CreateTableSpec(name, catalog::TableSpec{}, cols);
    if (!t.has_value()) std::abort();
    std::vector<uint32_t> ids;
    for (const auto& c : t->Channels) ids.push_back(c.ID);
    std::vector<std::string> ents;
    for (int e = 0; e < entities; e++) ents.push_back(fmt::format("dev-{:05d}", e));
    const int64_t t0 = 1'700'000'000'000;
    std::vector<record::RowDelta> batch;
    int64_t written = 0;
    for (int64_t k = 0; k < ticks; k++) {
      batch.clear();
      for (int e = 0; e < entities; e++) {
        const int64_t n = k * entities + e;
        record::RowDelta d;
        d.Table = t->ID;
        d.Entity = ents[size_t(e)];
        d.TS = t0 + k * 1000;
        d.Channels = {{ids[0], record::Value::OfF64(20 + double((n * 7919) % 1000) / 10)},
                      {ids[1], record::Value::OfI64(n % 100000)},
                      {ids[2], record::Value::OfString(fmt::format("s{:03d}", (n * 31) % kStatuses))},
                      {ids[3], record::Value::OfF64(double(n % 2))}};
        batch.push_back(std::move(d));
      }
      if (!db->Store().AppendBatch(batch).ok()) std::abort();
      written += entities;
      // Fold every million rows and before the last tick, which stays in the memtable.
      if (written % 1000000 == 0 || k + 1 == ticks - 1) (void)db->Store().MergeNow();
    }
    return written;
  }
  void bind(Session& s) {
    s.User = "bench";
    s.Owner = true;
    s.Users = &users;
    s.Mgr = mgr.get();
    s.DB = db;
    ts::ServeTimeSeries(s);
  }
  ~node() {
    db.reset();
    (void)mgr->Close();
  }
};

node& theNode() {
  static node n;
  return n;
}

// Bytes the allocator has handed out and not taken back.
double heapMiB() {
  struct mallinfo2 mi = mallinfo2();
  return double(mi.uordblks + mi.hblkhd) / (1 << 20);
}

// Discards rows and samples the heap every 64 batches: a streamed result should run in flat
// memory, whatever its length.
class heapSink : public RowSink {
 public:
  Error Cols(std::span<const ResultCol>) override { return {}; }
  Error Rows(std::span<const Row> batch) override {
    if (rows == 0 && batch.size() == 1 && batch[0].size() == 1 && std::holds_alternative<int64_t>(batch[0][0])) {
      value = std::get<int64_t>(batch[0][0]);
    }
    rows += int64_t(batch.size());
    if (++batches % 64 == 0) peak = std::max(peak, heapMiB());
    return {};
  }
  // Column batches of streamed sweeps are discarded whole.
  bool TakesColumns() const override { return true; }
  Error Columns(const ColBatch&, size_t lo, size_t hi) override {
    const int64_t before = rows;
    rows += int64_t(hi - lo);
    ++batches;
    if (before / 65536 != rows / 65536) peak = std::max(peak, heapMiB());
    return {};
  }
  int64_t rows = 0;
  int64_t batches = 0;
  double peak = 0;
  std::optional<int64_t> value;  // the only cell of a one-row integer result (a count)
};

// A connection that drops every byte written to it.
class nullConn final : public server::Stream {
 public:
  vorn::Result<size_t> ReadSome(char*, size_t) override { return size_t(0); }
  Error WriteAll(std::string_view b) override {
    bytes += int64_t(b.size());
    return {};
  }
  int64_t bytes = 0;
};

// SELECT * encoded as the PostgreSQL server encodes it (RowDescription, then DataRows in text
// format written in batches) into a connection that drops the bytes.
void BM_StreamAllWire(benchmark::State& state) {
  node& n = theNode();
  Session s;
  n.bind(s);
  int64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    nullConn conn;
    server::PGBackend be(&conn, server::defaultMaxPGMsgBytes);
    server::pgStream sink(&be, &conn, true);
    auto r = ExecSessionStream(s, "SELECT * FROM m", sink);
    if (!r.has_value() || !sink.flush().ok()) {
      state.SkipWithError(r.has_value() ? "flush" : r.error().message().c_str());
      return;
    }
    rows += n.rows;
    bytes += conn.bytes;
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  state.counters["bytes/row"] = double(bytes) / double(std::max<int64_t>(rows, 1));
}

void runQuery(benchmark::State& state, const std::string& q) {
  node& n = theNode();
  Session s;
  n.bind(s);
  const double cold = heapMiB();
  heapSink warm;
  const auto t0 = std::chrono::steady_clock::now();
  auto first = ExecSessionStream(s, q, warm);
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!first.has_value()) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  int64_t rows = 0;
  const double before = heapMiB();
  double peak = 0;
  for (auto _ : state) {
    heapSink sink;
    auto r = ExecSessionStream(s, q, sink);
    if (!r.has_value()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    rows += sink.rows;
    peak = std::max(peak, sink.peak);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  state.counters["rows"] = double(warm.rows);
  state.counters["first_ms"] = firstMs;
  if (warm.value) state.counters["value"] = double(*warm.value);
  state.counters["heap_MiB"] = before;
  if (peak > 0) state.counters["heap_peak_MiB"] = peak;
  state.counters["heap_first_MiB"] = cold;
  if (warm.peak > 0) state.counters["heap_first_peak_MiB"] = warm.peak;
}

void BM_Latest1k(benchmark::State& st) { runQuery(st, "SELECT * FROM m1k LATEST ON ts PARTITION BY entity"); }
// A ts bound that every entity meets: the entities come from the window, the values are the newest.
void BM_Latest1kWindow(benchmark::State& st) {
  runQuery(st, "SELECT * FROM m1k WHERE ts <= 1700000500000 LATEST ON ts PARTITION BY entity");
}
void BM_Latest10k(benchmark::State& st) { runQuery(st, "SELECT * FROM m LATEST ON ts PARTITION BY entity"); }
void BM_CountStar(benchmark::State& st) { runQuery(st, "SELECT count(*) FROM m"); }
void BM_StreamAll(benchmark::State& st) { runQuery(st, "SELECT * FROM m"); }
// Every row passes the filter: the row sweep without rendering rows (what SELECT * costs on
// the engine's side, and a filtered count).
void BM_CountFilterAll(benchmark::State& st) { runQuery(st, "SELECT count(*) FROM m WHERE temp > 0"); }
// Counts that few rows pass: a numeric needle (0.1 % of the rows) and an indexed text value.
void BM_CountFilterFew(benchmark::State& st) { runQuery(st, "SELECT count(*) FROM m WHERE temp > 119.85"); }
void BM_CountTextEq(benchmark::State& st) { runQuery(st, "SELECT count(*) FROM m WHERE status = 's123'"); }
void BM_OrderDescLimit10(benchmark::State& st) { runQuery(st, "SELECT * FROM m ORDER BY ts DESC LIMIT 10"); }
void BM_NumericFilter(benchmark::State& st) { runQuery(st, "SELECT * FROM m WHERE temp > 119.85"); }
void BM_NumericFilterLimit100(benchmark::State& st) { runQuery(st, "SELECT * FROM m WHERE temp > 119.85 LIMIT 100"); }
void BM_IndexedTextEq(benchmark::State& st) { runQuery(st, "SELECT * FROM m WHERE status = 's123'"); }

BENCHMARK(BM_Latest1k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Latest1kWindow)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Latest10k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CountStar)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_StreamAllWire)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_CountFilterAll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_CountFilterFew)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_CountTextEq)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_OrderDescLimit10)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_NumericFilter)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_NumericFilterLimit100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_IndexedTextEq)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vorn::sql
