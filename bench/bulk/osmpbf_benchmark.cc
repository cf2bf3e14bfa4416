// PBF decode rate over a generated extract held in memory: dense nodes in blocks of 8000,
// every tenth node tagged, zlib-compressed as extracts ship (and raw, to see inflate's share).
//   build/release/bench/bulk/osmpbf_benchmark --benchmark_filter=Decode
#include <benchmark/benchmark.h>

#include "osmpbf/osmpbf.h"
#include "testing/pbf/pbf.h"

namespace vorn::osmpbf {
namespace {

namespace pbf = vorn::testing::pbf;

// Keeps one generated extract per compression flag, with the bool as index (raw 0, zlib 1). A call
// with another node count overwrites that slot, so an earlier reference then sees the new bytes.
const std::string& file(int64_t nodes, bool zlib) {
  static std::string cached[2];
  static int64_t cachedNodes[2] = {0, 0};
  if (cachedNodes[zlib] != nodes) {
    cached[zlib] = pbf::DenseFile(nodes, 8000, 10, zlib);
    cachedNodes[zlib] = nodes;
  }
  return cached[zlib];
}

void decode(benchmark::State& state, bool zlib, bool withWays) {
  const int64_t n = state.range(0);
  // Fetched before the timed loop, so generating the extract doesn't count towards the decode
  // time.
  const std::string& data = file(n, zlib);
  int64_t nodes = 0, tags = 0;
  for (auto _ : state) {
    StringSource src(data);
    Reader r(src);
    Block b;
    for (;;) {
      auto more = withWays ? r.NextBlockFull(b) : r.NextBlock(b);
      // The error check must come before the dereference below; a false value there means the end
      // of the input.
      if (!more.has_value()) {
        state.SkipWithError(more.error().message().c_str());
        return;
      }
      if (!*more) break;
      nodes += int64_t(b.Nodes.size());
      for (const Node& node : b.Nodes) tags += int64_t(node.Tags.size());
    }
  }
  // The tag total is not reported, so this keeps the compiler from dropping the counting loop.
  benchmark::DoNotOptimize(tags);
  // The count spans all iterations: three passes over 10,000,000 nodes give 30,000,000, divided by
  // the total time.
  state.counters["nodes/s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsRate);
  state.counters["file_MB"] = double(data.size()) / 1e6;
  // Counts file bytes, compressed ones for zlib, so compare zlib with raw by nodes/s instead.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_DecodeZlib(benchmark::State& state) { decode(state, true, false); }
void BM_DecodeZlibFull(benchmark::State& state) { decode(state, true, true); }
void BM_DecodeRaw(benchmark::State& state) { decode(state, false, false); }
BENCHMARK(BM_DecodeZlib)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeZlibFull)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeRaw)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vorn::osmpbf
