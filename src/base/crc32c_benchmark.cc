// CRC-32C throughput, hardware and table paths.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crc32c.h"

namespace {

// Times the checksum over buffers of one repeated byte, the public entry point at three sizes and
// the table path at the largest; DoNotOptimize keeps the otherwise unused results from being
// optimized away.
void BM_Crc32c(benchmark::State& state) {
  std::string data(size_t(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vorn::Crc32c(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cPortable(benchmark::State& state) {
  std::string data(size_t(state.range(0)), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(vorn::detail::Crc32cPortable(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cPortable)->Arg(1 << 20);

}  // namespace
