// Throughput of the row-delta record: AppendTo plus Decode of four-channel deltas.
#include <benchmark/benchmark.h>

#include "record/record.h"

namespace vorn::record {
namespace {

// A mixed delta (two floats, an integer and a short text) and an all-float sensor reading.
RowDelta fourChannels() {
  // Ids straddle the step in uvarint length at 128: id 64 takes one byte, the other three take
  // two.
  return RowDelta{12, "sensor-000042", 1766112000123, false,
                  {{64, Value::OfF64(21.375)},
                   {128, Value::OfF64(0.5)},
                   {192, Value::OfI64(1234567)},
                   {256, Value::OfString("ok")}}};
}
RowDelta fourFloats() {
  // The header and ids match fourChannels, so the two records differ only in their last two
  // values: 66 bytes here, 57 there.
  return RowDelta{12, "sensor-000042", 1766112000123, false,
                  {{64, Value::OfF64(21.375)},
                   {128, Value::OfF64(0.5)},
                   {192, Value::OfF64(1013.25)},
                   {256, Value::OfF64(48.5)}}};
}

void BM_AppendToDecode(benchmark::State& state) {
  const RowDelta d = state.range(0) == 0 ? fourChannels() : fourFloats();
  std::string buf;
  for (auto _ : state) {
    // AppendTo appends, so without the clear the second pass would hold two records and Decode
    // would return a trailing-bytes error.
    buf.clear();
    d.AppendTo(buf);
    auto back = Decode(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  // buf still holds the record of the last pass, so this is the size of one record.
  state.counters["record_bytes"] = double(buf.size());
}
BENCHMARK(BM_AppendToDecode)->ArgName("floats")->Arg(0)->Arg(1);

// Replay's form: DecodeInto one reused delta.
void BM_AppendToDecodeInto(benchmark::State& state) {
  const RowDelta d = fourChannels();
  // Declared outside the loop so that later passes find the channel list and strings already
  // allocated.
  RowDelta out;
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    d.AppendTo(buf);
    Error err = DecodeInto(buf, out);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToDecodeInto);

void BM_AppendTo(benchmark::State& state) {
  const RowDelta d = fourChannels();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    d.AppendTo(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendTo);

void BM_Decode(benchmark::State& state) {
  std::string buf;
  // Encoded once before the loop, so the timed part holds only Decode, which builds a fresh delta
  // on each pass.
  fourChannels().AppendTo(buf);
  for (auto _ : state) {
    auto back = Decode(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

}  // namespace
}  // namespace vorn::record
