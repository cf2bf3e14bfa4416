// Password masking on the per-statement path of the session registry: a typical SELECT, a
// 1,000-row INSERT whose literals hold the word "user", and a CREATE USER (statements/s).
#include <benchmark/benchmark.h>

#include <string>

#include "base/base.h"
#include "sql/parse/parse.h"

namespace {

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = vorn::sql::RedactStatement(text);
    benchmark::DoNotOptimize(out);
  }
  state.counters["stmts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_RedactSelect(benchmark::State& state) {
  run(state,
      "SELECT entity, avg(temp) FROM metrics WHERE entity = 'sensor-0042' AND ts >= 1700000000000 "
      "SAMPLE BY 1h FILL(PREV) LIMIT 100");
}

void BM_RedactInsert1000(benchmark::State& state) {
  std::string s = "INSERT INTO events (entity, ts, who, action) VALUES ";
  for (int i = 0; i < 1000; i++) {
    if (i) s += ", ";
    s += fmt::format("('user-{:04d}', {}, 'user {}', 'login')", i % 300, 1700000000000LL + i * 1000, i);
  }
  run(state, s);
}

void BM_RedactCreateUser(benchmark::State& state) {
  run(state, "CREATE USER reporter WITH PASSWORD 'c0rrect-h0rse-battery' DATABASE shop OWNER");
}

BENCHMARK(BM_RedactSelect);
BENCHMARK(BM_RedactInsert1000);
BENCHMARK(BM_RedactCreateUser);

}  // namespace
