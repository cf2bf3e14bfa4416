// Parse throughput: a 1,000-row, 6-column INSERT (rows/s), a typical SELECT with WHERE and
// SAMPLE BY and the latest-value point read (statements/s).
#include <benchmark/benchmark.h>

#include <string>

#include "base/base.h"
#include "sql/parse/parse.h"

namespace {

std::string makeInsert(int rows) {
  std::string s = "INSERT INTO metrics (entity, ts, temp, count, status, ok) VALUES ";
  for (int i = 0; i < rows; i++) {
    if (i) s += ", ";
    s += fmt::format("('sensor-{:04d}', {}, {}.{}, {}, 'ok', {})", i % 500,
                     1700000000000LL + i * 1000, 20 + i % 15, i % 10, i * 7,
                     i % 2 ? "TRUE" : "FALSE");
  }
  return s;
}

void BM_ParseInsert1000x6(benchmark::State& state) {
  const std::string text = makeInsert(1000);
  for (auto _ : state) {
    auto r = vorn::sql::Parse(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(state.iterations()) * 1000, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseInsert1000x6);

// Statements per second of parsing one text over and over.
void parseRate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = vorn::sql::Parse(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["stmts/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseSelectSampleBy(benchmark::State& state) {
  parseRate(state,
            "SELECT avg(temp), max(temp), min(temp) FROM metrics WHERE entity = 'sensor-0042' AND ts >= "
            "1700000000000 AND ts < 1700086400000 AND status = 'ok' SAMPLE BY 5m FILL(prev) LIMIT 1000");
}
BENCHMARK(BM_ParseSelectSampleBy);

// The latest-value point read of one entity, as a client sends it again and again.
void BM_ParsePointRead(benchmark::State& state) {
  parseRate(state, "SELECT * FROM pt WHERE entity = 'e42' LATEST ON ts PARTITION BY entity");
}
BENCHMARK(BM_ParsePointRead);

}  // namespace
