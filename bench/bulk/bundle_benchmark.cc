// Table package write and unpack rates over column segment files, beside `tar | zstd -3` and
// `zstd -d | tar x` over the same files in the same run (the shell pipeline is the peer):
//   build/release/bench/bulk/bundle_benchmark
// The segments are 4 columns of 32 MiB each shaped like sealed column data: little-endian
// ids that grow by small steps, and text drawn from a small vocabulary with numbered
// suffixes, so that they compress about as well as real runs do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bundle/bundle.h"
#include "fsutil/fsutil.h"

namespace vorn::bundle {
namespace {

constexpr size_t kSegmentBytes = 32u << 20;
constexpr int kColumns = 4;

struct Fixture {
  std::string dir;
  std::map<std::string, std::string> files;
  Manifest manifest;
  int64_t bytes = 0;
  std::string pkg;
};

std::string segmentData(int col) {
  std::mt19937_64 rng(uint64_t(col) + 1);
  std::string out;
  out.reserve(kSegmentBytes);
  if (col % 2 == 0) {
    uint64_t v = 1000000;
    while (out.size() < kSegmentBytes) {
      v += rng() % 64;
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
  } else {
    static const char* words[] = {"residential", "bus_stop", "bench", "crossing", "tree", "footway", "parking"};
    while (out.size() < kSegmentBytes) {
      out += words[rng() % 7];
      out += std::to_string(rng() % 5000);
      out += '\0';
    }
  }
  out.resize(kSegmentBytes);
  return out;
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    char tmpl[] = "/tmp/vorn-bundle-bench.XXXXXX";
    fx->dir = mkdtemp(tmpl);
    fx->manifest.Table = "bench";
    fx->manifest.Kind = "rows";
    for (int c = 0; c < kColumns; c++) {
      std::string name = "col" + std::to_string(c);
      std::string path = fx->dir + "/c" + std::to_string(c + 1) + ".seg";
      std::string data = segmentData(c);
      (void)fsutil::WriteFileSync(path, data, 0644);
      fx->files[name] = path;
      fx->manifest.Channels.push_back({name, c % 2 == 0 ? "int64" : "string", "", ""});
      fx->bytes += int64_t(data.size());
    }
    fx->pkg = fx->dir + "/bench.vpkg";
    (void)Write(fx->pkg, fx->manifest, fx->files);
    std::atexit([] { (void)fsutil::RemoveAll(fixture().dir); });
    return fx;
  }();
  return *f;
}

void report(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes);
  state.counters["pkg_MB"] = double(fsutil::StatIdentity(f.pkg)->Size) / 1e6;
  state.counters["data_MB"] = double(f.bytes) / 1e6;
}

void BM_Write(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = f.dir + "/w.vpkg";
  for (auto _ : state) {
    (void)fsutil::RemoveFile(out);
    if (Error err = Write(out, f.manifest, f.files); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  (void)fsutil::RemoveFile(out);
  report(state, f);
}

void BM_Unpack(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = f.dir + "/unpacked";
  for (auto _ : state) {
    state.PauseTiming();
    (void)fsutil::RemoveAll(out);
    (void)fsutil::MkdirAll(out);
    state.ResumeTiming();
    if (auto m = Unpack(f.pkg, out); !m.has_value()) {
      state.SkipWithError(m.error().message().c_str());
      return;
    }
  }
  (void)fsutil::RemoveAll(out);
  report(state, f);
}

// The peer: the same files through tar piped into zstd -3, written and fsynced the same way.
void BM_PeerTarZstd(benchmark::State& state) {
  Fixture& f = fixture();
  std::string cmd = "cd " + f.dir + " && tar cf - c1.seg c2.seg c3.seg c4.seg | zstd -3 -q -f -o peer.tar.zst && sync peer.tar.zst";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tar | zstd failed");
      return;
    }
  }
  report(state, f);
}

void BM_PeerZstdUntar(benchmark::State& state) {
  Fixture& f = fixture();
  std::string cmd = "cd " + f.dir + " && rm -rf px && mkdir px && zstd -d -q -c peer.tar.zst | tar xf - -C px";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("zstd -d | tar x failed");
      return;
    }
  }
  report(state, f);
}

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PeerTarZstd)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PeerZstdUntar)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vorn::bundle
