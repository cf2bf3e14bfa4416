// Cost of decoding one 8,192-row block of device data, per row, by channel kind, for the two
// forms readers ask for (Block: a per-row entity list; CompactBlock: entity runs), and of the
// block's Zstandard frame alone; and of writing such blocks. Rows: 8 devices of 1,024 one-second samples each per block;
// temp a two-decimal random walk, load a two-decimal 0-100 reading, count a counter, status
// one of five words, ids a text of many distinct values (a compressed list per block).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
#include <mutex>
#include <random>

#include "enc/enc.h"
#include "segment/segment.h"

namespace vorn::segment {
namespace {

constexpr size_t kBlockRows = 8192;
constexpr size_t kBlocks = 16;
constexpr size_t kRun = 1024;
enum channel { kTemp, kLoad, kCount, kStatus, kIds };

Kind kindOf(int ch) {
  return ch == kCount                   ? record::KindI64
         : ch == kStatus || ch == kIds ? record::KindString
                                       : record::KindF64;
}

const std::vector<Row>& rows(int ch) {
  static std::vector<Row> all[5];
  std::vector<Row>& out = all[ch];
  if (!out.empty()) return out;
  static const char* kStatuses[] = {"ok", "idle", "warn", "alarm", "maint"};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> step(-0.05, 0.05), unit(0, 1);
  for (size_t e = 0; e < kBlocks * kBlockRows / kRun; e++) {
    std::string entity = "dev-" + std::to_string(10000 + e);
    double t = std::round((15 + 10 * unit(rng)) * 100) / 100;
    int64_t c = int64_t(unit(rng) * 1e6);
    int st = 0;
    for (size_t i = 0; i < kRun; i++) {
      t = std::round((t + step(rng)) * 100) / 100;
      c += int64_t(unit(rng) * 4);
      if (unit(rng) < 5.0 / 10000) st = (st + 1) % 5;
      Value v;
      switch (ch) {
        case kTemp: v = Value::OfF64(t); break;
        case kLoad: v = Value::OfF64(std::round(unit(rng) * 10000) / 100); break;
        case kCount: v = Value::OfI64(c); break;
        case kStatus: v = Value::OfString(kStatuses[st]); break;
        default: v = Value::OfString("user-" + std::to_string(rng() % 100003)); break;
      }
      out.push_back(Row{entity, 1700000000000 + int64_t(i) * 1000, std::move(v)});
    }
  }
  return out;
}

std::string segmentImage(int ch) {
  StringSink sink;
  Writer w(sink, Meta{1, uint32_t(ch + 1), kindOf(ch)}, int(kBlockRows));
  for (const Row& row : rows(ch))
    if (!w.Append(row).ok()) std::abort();
  if (!w.Seal().has_value()) std::abort();
  return sink.bytes();
}

const Reader& reader(int ch) {
  static std::string images[5];
  static std::unique_ptr<Reader> readers[5];
  if (!readers[ch]) {
    images[ch] = segmentImage(ch);
    Result<std::unique_ptr<Reader>> r = Reader::FromView(images[ch]);
    if (!r.has_value()) std::abort();
    readers[ch] = std::move(*r);
  }
  return *readers[ch];
}

const char* kNames[] = {"temp", "load", "count", "status", "ids"};

template <bool Compact>
void BM_DecodeBlock(benchmark::State& state) {
  const Reader& r = reader(int(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  DecodedBlock blk;
  size_t b = 0;
  for (auto _ : state) {
    Error err = Compact ? r.CompactBlock(b, blk) : r.Block(b, blk);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(blk.TS.data());
    b = (b + 1) % r.NumBlocks();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBlockRows));
}
BENCHMARK(BM_DecodeBlock<false>)->Name("BM_Block")->DenseRange(kTemp, kIds);
BENCHMARK(BM_DecodeBlock<true>)->Name("BM_CompactBlock")->DenseRange(kTemp, kIds);

// Writing the segment (16 blocks) from rows in memory: the encoders, the block's Zstandard
// frame and the writer's own work per row.
void BM_WriteSegment(benchmark::State& state) {
  int ch = int(state.range(0));
  state.SetLabel(kNames[ch]);
  const std::vector<Row>& in = rows(ch);
  for (auto _ : state) {
    StringSink sink;
    Writer w(sink, Meta{1, uint32_t(ch + 1), kindOf(ch)}, int(kBlockRows));
    for (const Row& row : in)
      if (!w.Append(row).ok()) std::abort();
    if (!w.Seal().has_value()) std::abort();
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_WriteSegment)->DenseRange(kTemp, kIds)->Unit(benchmark::kMillisecond);

// The Zstandard part alone: the first block's frame (it starts right after the 8-byte header
// of these segments) decompressed into a reused buffer, and compressed again.
void BM_BlockFrame(benchmark::State& state) {
  static std::mutex mu;
  std::unique_lock lock(mu);  // the readers are built once, by the first thread
  const Reader& r = reader(int(state.range(0)));
  lock.unlock();
  state.SetLabel(kNames[state.range(0)]);
  std::string_view image = r.image().substr(8);
  size_t frameLen = ZSTD_findFrameCompressedSize(image.data(), image.size());
  std::string_view frame = image.substr(0, frameLen);
  size_t rawLen = ZSTD_getFrameContentSize(frame.data(), frame.size());
  std::string raw, again;
  if (!enc::ZstdDecompress(frame, rawLen, raw).ok()) std::abort();
  bool compress = state.range(1) == 1;
  for (auto _ : state) {
    if (compress) {
      again.clear();
      enc::ZstdCompress(raw, again);
      benchmark::DoNotOptimize(again.data());
    } else {
      if (!enc::ZstdDecompress(frame, rawLen, raw).ok()) state.SkipWithError("decompress failed");
      benchmark::DoNotOptimize(raw.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kBlockRows));
  state.counters["frame_bytes"] = double(frameLen);
  state.counters["raw_bytes"] = double(rawLen);
}
BENCHMARK(BM_BlockFrame)->ArgsProduct({{kTemp, kLoad, kCount, kStatus, kIds}, {0, 1}});
// Many readers at once: the shared decompression contexts must not serialise them.
BENCHMARK(BM_BlockFrame)->Args({kStatus, 0})->Args({kTemp, 0})->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorn::segment
