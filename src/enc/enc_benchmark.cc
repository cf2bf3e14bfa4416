// Throughput of the column coders on block-sized columns (8192 values). Float and integer
// figures count 8 bytes per value; text figures count the raw string bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "enc/enc.h"

namespace {

using namespace vorn::enc;
using vorn::Error;

constexpr size_t kRows = 8192;

// 0: a sensor-like random walk of two-decimal readings, 1: random IEEE bits (worst case),
// 2: a column with long constant stretches, 3: the pack benchmark's float series (a walk
// with normal steps of 0.05, rounded to two decimals).
std::vector<double> floats(int shape) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> step(0.0, 0.05);
  std::vector<double> v(kRows);
  double walk = 20;
  for (size_t i = 0; i < kRows; i++) {
    switch (shape) {
      case 0: walk += double(int(rng() % 21) - 10) / 100; v[i] = std::round(walk * 100) / 100; break;
      case 1: v[i] = std::bit_cast<double>(rng() & 0x7fefffffffffffffull); break;
      case 2: v[i] = double((i / 64) % 5); break;
      case 3: walk += step(rng); v[i] = std::round(walk * 100.0) / 100.0; break;
    }
  }
  return v;
}

// 0: millisecond timestamps one second apart with jitter, 1: random int64 (worst case).
std::vector<int64_t> ints(int shape) {
  std::mt19937_64 rng(2);
  std::vector<int64_t> v(kRows);
  for (size_t i = 0; i < kRows; i++)
    v[i] = shape == 0 ? 1700000000000 + int64_t(i) * 1000 + int64_t(rng() % 5) : int64_t(rng());
  return v;
}

// 0: entity column (few distinct, long runs, dictionary mode), 1: distinct ids (zstd mode).
std::vector<std::string> texts(int shape, int64_t* bytes) {
  std::vector<std::string> v(kRows);
  *bytes = 0;
  for (size_t i = 0; i < kRows; i++) {
    v[i] = shape == 0 ? "sensor-" + std::to_string(i / 512) : "user-" + std::to_string(i * 7919 % 100003);
    *bytes += int64_t(v[i].size());
  }
  return v;
}

void BM_EncodeF64(benchmark::State& state) {
  auto v = floats(int(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeF64(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
  state.counters["bytes/value"] = double(out.size()) / kRows;
}
BENCHMARK(BM_EncodeF64)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_DecodeF64(benchmark::State& state) {
  std::string b;
  EncodeF64(floats(int(state.range(0))), b);
  std::vector<double> out;
  for (auto _ : state) {
    if (!DecodeF64(b, out, kRows).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
}
BENCHMARK(BM_DecodeF64)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The float column of newer segments on the same shapes: decimal integers for 0, 2 and 3,
// the XOR column for 1.
void BM_EncodeF64Column(benchmark::State& state) {
  auto v = floats(int(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeF64Column(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
  state.counters["bytes/value"] = double(out.size()) / kRows;
  state.counters["mode"] = double(uint8_t(out[0]));
}
BENCHMARK(BM_EncodeF64Column)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_DecodeF64Column(benchmark::State& state) {
  std::string b;
  EncodeF64Column(floats(int(state.range(0))), b);
  std::vector<double> out;
  for (auto _ : state) {
    if (!DecodeF64Column(b, out, kRows).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
}
BENCHMARK(BM_DecodeF64Column)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_EncodeTS(benchmark::State& state) {
  auto v = ints(int(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeTS(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
  state.counters["bytes/value"] = double(out.size()) / kRows;
}
BENCHMARK(BM_EncodeTS)->Arg(0)->Arg(1);

void BM_DecodeTS(benchmark::State& state) {
  std::string b;
  EncodeTS(ints(int(state.range(0))), b);
  std::vector<int64_t> out;
  for (auto _ : state) {
    if (!DecodeTS(b, out, kRows).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * 8));
}
BENCHMARK(BM_DecodeTS)->Arg(0)->Arg(1);

void BM_EncodeStr(benchmark::State& state) {
  int64_t bytes;
  auto v = texts(int(state.range(0)), &bytes);
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeStr(std::span<const std::string>(v), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
}
BENCHMARK(BM_EncodeStr)->Arg(0)->Arg(1);

void BM_DecodeStr(benchmark::State& state) {
  int64_t bytes;
  auto v = texts(int(state.range(0)), &bytes);
  std::string b;
  EncodeStr(std::span<const std::string>(v), b);
  std::vector<std::string> out;
  for (auto _ : state) {
    if (!DecodeStr(b, out, kRows).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
}
BENCHMARK(BM_DecodeStr)->Arg(0)->Arg(1);

// The columns of one block of device data as the store writes them: rows sorted by entity,
// 8 entities of 1,024 one-second samples each. temp: a random walk in steps of up to 0.05,
// two decimals; load: a uniform 0-100 reading, two decimals; count: a counter growing by 0-3
// per sample; ts: milliseconds at one-second steps, restarting with each entity; status: one
// of five words, changing a few times per entity; entity: the device names.
enum shapeCol { kTemp, kLoad, kCount, kTS, kStatus, kEntity };
constexpr size_t kRun = 1024;

struct ShapeBlock {
  std::vector<double> temp, load;
  std::vector<int64_t> count, ts;
  std::vector<std::string> status, entity;
};

const ShapeBlock& shapeBlock() {
  static const ShapeBlock* b = [] {
    auto* s = new ShapeBlock;
    static const char* kStatuses[] = {"ok", "idle", "warn", "alarm", "maint"};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(-0.05, 0.05), unit(0, 1);
    for (size_t e = 0; e < kRows / kRun; e++) {
      double t = std::round((15 + 10 * unit(rng)) * 100) / 100;
      int64_t c = int64_t(unit(rng) * 1e6);
      int st = 0;
      for (size_t i = 0; i < kRun; i++) {
        t = std::round((t + step(rng)) * 100) / 100;
        s->temp.push_back(t);
        s->load.push_back(std::round(unit(rng) * 10000) / 100);
        c += int64_t(unit(rng) * 4);
        s->count.push_back(c);
        s->ts.push_back(1700000000000 + int64_t(i) * 1000);
        if (unit(rng) < 5.0 / 10000) st = (st + 1) % 5;
        s->status.push_back(kStatuses[st]);
        s->entity.push_back("dev-" + std::to_string(1000 + e));
      }
    }
    return s;
  }();
  return *b;
}

const char* shapeName(int col) {
  static const char* kNames[] = {"temp", "load", "count", "ts", "status", "entity"};
  return kNames[col];
}

void encodeShape(int col, std::string& out) {
  const ShapeBlock& b = shapeBlock();
  switch (col) {
    case kTemp: EncodeF64(b.temp, out); break;
    case kLoad: EncodeF64(b.load, out); break;
    case kCount: EncodeTS(b.count, out); break;
    case kTS: EncodeTS(b.ts, out); break;
    case kStatus: EncodeStr(std::span<const std::string>(b.status), out); break;
    default: EncodeStr(std::span<const std::string>(b.entity), out); break;
  }
}

// Items are values, so the reported time per item is the cost of one value.
void BM_EncodeShape(benchmark::State& state) {
  int col = int(state.range(0));
  state.SetLabel(shapeName(col));
  std::string out;
  for (auto _ : state) {
    out.clear();
    encodeShape(col, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
  state.counters["ns/value"] = benchmark::Counter(double(kRows) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes/value"] = double(out.size()) / kRows;
}
BENCHMARK(BM_EncodeShape)->DenseRange(kTemp, kEntity);

void BM_DecodeShape(benchmark::State& state) {
  int col = int(state.range(0));
  state.SetLabel(shapeName(col));
  std::string b;
  encodeShape(col, b);
  std::vector<double> f;
  std::vector<int64_t> i;
  std::vector<std::string> s;
  for (auto _ : state) {
    Error err = col <= kLoad ? DecodeF64(b, f, kRows)
                : col <= kTS ? DecodeTS(b, i, kRows)
                             : DecodeStr(b, s, kRows);
    if (!err.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(f.data());
    benchmark::DoNotOptimize(i.data());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows));
  state.counters["ns/value"] = benchmark::Counter(double(kRows) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeShape)->DenseRange(kTemp, kEntity);

}  // namespace
