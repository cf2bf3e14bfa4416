// Pack benchmarks over a realistic series (1,000 entities x 10,000 rows, 10 s steps with
// occasional jitter): a float random walk (two decimals), an int counter and a low-cardinality
// text. Reports bytes per sample, write and full-read throughput, and a value-pruned read.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "enc/enc.h"
#include "segment/segment.h"

namespace vorn::segment {
namespace {

constexpr int kEntities = 1000;
constexpr int kRowsPerEntity = 10000;
constexpr size_t kRows = size_t(kEntities) * kRowsPerEntity;
constexpr uint32_t kFloatCh = 1, kIntCh = 2, kTextCh = 3;
const char* const kStates[] = {"idle", "running", "charging", "fault", "maintenance"};

struct Series {
  std::vector<std::string> entities;
  std::vector<int64_t> ts;
  std::vector<double> f64;
  std::vector<int64_t> i64;
  std::vector<uint8_t> text;
};

const Series& series() {
  static const Series s = [] {
    Series s;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.05);
    s.ts.reserve(kRows);
    s.f64.reserve(kRows);
    s.i64.reserve(kRows);
    s.text.reserve(kRows);
    for (int e = 0; e < kEntities; e++) {
      char name[32];
      std::snprintf(name, sizeof name, "dev-%06d", e);
      s.entities.emplace_back(name);
      int64_t t = 1766000000000;
      double walk = 20.0 + double(rng() % 1000) / 100.0;
      // Counters of the fleet grow with the device number, so a value range picks devices.
      int64_t counter = int64_t(e) * 1000000 + int64_t(rng() % 1000);
      uint8_t state = uint8_t(rng() % 5);
      for (int i = 0; i < kRowsPerEntity; i++) {
        t += 10000;
        int64_t jitter = rng() % 20 == 0 ? int64_t(rng() % 7) - 3 : 0;
        s.ts.push_back(t + jitter);
        walk += step(rng);
        s.f64.push_back(std::round(walk * 100.0) / 100.0);
        counter += int64_t(rng() % 10);
        s.i64.push_back(counter);
        if (rng() % 200 == 0) state = uint8_t(rng() % 5);
        s.text.push_back(state);
      }
    }
    return s;
  }();
  return s;
}

// One directory per process, so that two benchmark runs side by side do not collide; it is
// removed again once the file in it is gone.
std::string benchDir() {
  std::string d = (std::filesystem::temp_directory_path() /
                   ("vorn-segment-bench-" + std::to_string(getpid())))
                      .string();
  std::filesystem::create_directories(d);
  return d;
}

void removeBenchFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(std::filesystem::path(path).parent_path(), ec);  // only when empty
}

Error writeSeriesPack(const std::string& path) {
  const Series& s = series();
  ASSIGN_OR_RETURN(std::unique_ptr<PackWriter> w, NewPackWriter(path, 1));
  Value v;
  for (uint32_t ch : {kFloatCh, kIntCh, kTextCh}) {
    Kind kind = ch == kFloatCh ? record::KindF64 : ch == kIntCh ? record::KindI64 : record::KindString;
    ASSIGN_OR_RETURN(Writer * cw, w->Channel(ch, kind, 0, ch == kTextCh));
    v.Kind = kind;
    for (size_t r = 0; r < kRows; r++) {
      const std::string& ent = s.entities[r / kRowsPerEntity];
      if (ch == kFloatCh) v.F64 = s.f64[r];
      if (ch == kIntCh) v.I64 = s.i64[r];
      if (ch == kTextCh) v.Str.assign(kStates[s.text[r]]);
      w->NoteEntity(ent);
      RETURN_IF_ERROR(cw->Append(ent, s.ts[r], v));
    }
    RETURN_IF_ERROR(w->EndChannel());
  }
  return w->Close();
}

const PackReader& pack() {
  static std::unique_ptr<PackReader> p = [] {
    std::string path = benchDir() + "/series.pack";
    Error err = writeSeriesPack(path);
    if (!err.ok()) std::abort();
    auto r = OpenPack(path);
    if (!r) std::abort();
    removeBenchFile(path);  // the mapping stays readable
    return std::move(*r);
  }();
  return *p;
}

const Reader& channel(uint32_t ch) {
  static std::unique_ptr<Reader> readers[4];
  if (readers[ch] == nullptr) readers[ch] = std::move(*pack().Channel(ch));
  return *readers[ch];
}

void BM_WritePack(benchmark::State& state) {
  series();
  std::string path = benchDir() + "/write.pack";
  for (auto _ : state) {
    Error err = writeSeriesPack(path);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRows) * 3);
  removeBenchFile(path);
}
BENCHMARK(BM_WritePack)->Unit(benchmark::kMillisecond)->Iterations(2);

// Bytes per sample of each channel on disk, beside the raw size and zstd of the raw column.
void BM_BytesPerSample(benchmark::State& state) {
  const Series& s = series();
  const PackReader& p = pack();
  for (auto _ : state) {
    for (uint32_t ch : {kFloatCh, kIntCh, kTextCh}) {
      std::string raw, chunkZ;
      size_t zstdBytes = 0, rawBytes = 0;
      for (size_t r = 0; r < kRows; r++) {
        PutU64(raw, uint64_t(s.ts[r]));
        if (ch == kFloatCh) PutU64(raw, std::bit_cast<uint64_t>(s.f64[r]));
        if (ch == kIntCh) PutU64(raw, uint64_t(s.i64[r]));
        if (ch == kTextCh) {
          std::string_view t = kStates[s.text[r]];
          PutUvarint(raw, t.size());
          raw.append(t);
        }
        if ((r + 1) % 8192 == 0 || r + 1 == kRows) {
          chunkZ.clear();
          enc::ZstdCompress(raw, chunkZ);
          zstdBytes += chunkZ.size();
          rawBytes += raw.size();
          raw.clear();
        }
      }
      std::string name = ch == kFloatCh ? "f64" : ch == kIntCh ? "i64" : "text";
      state.counters[name + "_disk_B"] = double(p.ChannelRawLen(ch)) / double(kRows);
      state.counters[name + "_raw_B"] = double(rawBytes) / double(kRows);
      state.counters[name + "_zstd_raw_B"] = double(zstdBytes) / double(kRows);
    }
  }
}
BENCHMARK(BM_BytesPerSample)->Unit(benchmark::kMillisecond)->Iterations(1);

// The path of a read session: the channel is opened from the mapped pack (its block index
// parsed), then every block is decoded into one reused DecodedBlock, as the engine's cursors do.
template <uint32_t Ch>
void BM_ReadChannel(benchmark::State& state) {
  const PackReader& p = pack();  // built and mapped before the clock starts
  uint64_t rows = 0;
  DecodedBlock blk;
  for (auto _ : state) {
    Result<std::unique_ptr<Reader>> opened = p.Channel(Ch);
    if (!opened.has_value() || *opened == nullptr) {
      state.SkipWithError("channel does not open");
      break;
    }
    const Reader& r = **opened;
    rows = r.NumRows();
    // Touch every value: four sums in registers, so the consumer is not one long chain of
    // dependent adds (nor of stores and reloads, as sums in memory would be).
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t b = 0; b < r.NumBlocks(); b++) {
      if (Error err = r.Block(b, blk); !err.ok()) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      // Per-block locals: sums living across the Block call would be kept in memory.
      auto add = [&](const auto& col) {
        double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        size_t n = col.size(), i = 0;
        for (; i + 4 <= n; i += 4) {
          a0 += double(col[i]);
          a1 += double(col[i + 1]);
          a2 += double(col[i + 2]);
          a3 += double(col[i + 3]);
        }
        for (; i < n; i++) a0 += double(col[i]);
        s0 += a0;
        s1 += a1;
        s2 += a2;
        s3 += a3;
      };
      if constexpr (Ch == kFloatCh) {
        add(blk.F64);
      } else {
        add(blk.I64);
      }
    }
    double sum = s0 + s1 + s2 + s3;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows));
}
BENCHMARK(BM_ReadChannel<kFloatCh>)->Name("BM_ReadFloatChannel")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChannel<kIntCh>)->Name("BM_ReadIntChannel")->Unit(benchmark::kMillisecond);

// Full read of the int channel through ScanRanges with a range over every value, and a
// value-range read of ten devices' counters, which meets about 1% of the blocks.
void BM_ScanRanges(benchmark::State& state) {
  const Reader& r = channel(kIntCh);
  bool pruned = state.range(0) == 1;
  std::vector<I64Range> ranges = {pruned ? I64Range{500 * 1000000, 510 * 1000000 - 1}
                                         : I64Range{INT64_MIN, INT64_MAX}};
  int64_t skipped = 0;
  uint64_t decodedBefore = r.DecodedBlocks();
  size_t rows = 0;
  for (auto _ : state) {
    Error err = r.ScanRanges(ranges, &skipped, [&](std::string_view, const Value&) {
      rows++;
      return Error();
    });
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  double iters = double(state.iterations());
  state.counters["blocks_read_pct"] =
      100.0 * double(r.DecodedBlocks() - decodedBefore) / iters / double(r.NumBlocks());
  state.counters["rows"] = double(rows) / iters;
}
BENCHMARK(BM_ScanRanges)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::segment
