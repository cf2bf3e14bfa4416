// Unique-index throughput: inserts into one index (Bloom tests of every run plus the delta),
// negative and positive lookups over 8 runs, flushes of a full delta and the merge of 8 runs.
// Keys are folded e-mail addresses, row ids 32-character ids; each of the 8 runs of 100000
// keys holds keys from across the whole key space, as commits arriving in time order leave
// them. Files are read warm from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "testing/testing.h"
#include "uniqidx/uniqidx.h"

namespace vorn::uniqidx {
namespace {

constexpr int kRuns = 8;
constexpr int kPerRun = 100000;

std::string key(int i) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "user-%09d@example.com", i);
  std::string_view v(buf, size_t(n));
  return FoldKey(std::span<const std::string_view>(&v, 1), false);
}

std::string vid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190f3a2c4d1%020x", unsigned(i) * 2654435761u);
  return buf;
}

// Strings stored back to back in the order they are used, so that a benchmark finds its next
// key in cache as a caller that has just folded it would.
struct Strings {
  std::string bytes;
  std::vector<uint32_t> ends;
  void add(std::string_view s) {
    bytes.append(s);
    ends.push_back(uint32_t(bytes.size()));
  }
  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    uint32_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
};

struct Fixture {
  testing::TempDir tmp{"vorn_uniqidx_bench"};
  std::string dir = tmp.path();
  Strings present;  // keys in the runs, in random order
  Strings absent;   // keys in no run, between them
  Strings vids;

  Fixture() {
    auto ix = Open(dir + "/ix");
    if (!ix.has_value()) std::abort();
    // Run r holds the keys 2*i with i % kRuns == r; odd keys are never written.
    for (int r = 0; r < kRuns; r++) {
      KeyMap batch;
      for (int i = r; i < kRuns * kPerRun; i += kRuns) batch[key(2 * i)] = vid(i);
      (*ix)->Apply(batch, r + 1);
      if (!(*ix)->FlushAll().ok()) std::abort();
    }
    std::vector<int> order(kRuns * kPerRun);
    for (int i = 0; i < kRuns * kPerRun; i++) order[size_t(i)] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      present.add(key(2 * i));
      absent.add(key(2 * i + 1));
      vids.add(vid(i));
    }
  }
  std::unique_ptr<Index> open() const {
    auto ix = Open(dir + "/ix");
    if (!ix.has_value() || (*ix)->Runs() != kRuns) std::abort();
    return std::move(*ix);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// One commit of 256 new keys: each is checked against the index (a negative lookup through
// the delta and 8 Bloom filters), then the batch is applied. At the flush threshold the index
// is reopened with an empty delta, outside the timing.
void BM_Insert(benchmark::State& state) {
  const Fixture& f = fixture();
  auto ix = f.open();
  size_t next = 0;
  KeyMap batch;
  for (auto _ : state) {
    batch.clear();
    for (int i = 0; i < 256; i++) {
      std::string_view k = f.absent[next];
      auto found = ix->Lookup(k);
      if (!found.has_value() || found->Src != Source::FromNowhere) std::abort();
      batch.emplace(k, f.vids[next]);
      next = next + 1 == f.absent.size() ? 0 : next + 1;
    }
    ix->Apply(std::move(batch), 1);
    if (ix->NeedsFlush(DefaultFlushBytes)) {
      state.PauseTiming();
      ix.reset();
      ix = f.open();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Insert);

void BM_LookupNegative(benchmark::State& state) {
  const Fixture& f = fixture();
  auto ix = f.open();
  size_t next = 0;
  for (auto _ : state) {
    auto found = ix->Lookup(f.absent[next]);
    benchmark::DoNotOptimize(found);
    next = next + 1 == f.absent.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNegative);

void BM_LookupPositive(benchmark::State& state) {
  const Fixture& f = fixture();
  auto ix = f.open();
  size_t next = 0;
  for (auto _ : state) {
    auto found = ix->Lookup(f.present[next]);
    if (!found.has_value() || found->Src != Source::FromRun) std::abort();
    next = next + 1 == f.present.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPositive);

// Writing a delta of 4 MiB (about 32000 entries) as one run, fsync and rename included.
void BM_Flush(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string dir = f.dir + "/flush";
  std::filesystem::remove_all(dir);
  auto ix = Open(dir);
  if (!ix.has_value()) std::abort();
  size_t next = 0;
  int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!(*ix)->Bulk({}, 0).ok()) std::abort();
    KeyMap batch;
    while ((*ix)->Resident() < DefaultFlushBytes) {
      batch.clear();
      for (int i = 0; i < 1024; i++) {
        batch.emplace(f.absent[next], f.vids[next]);
        next = next + 1 == f.absent.size() ? 0 : next + 1;
      }
      (*ix)->Apply(batch, 1);
      entries += 1024;
    }
    state.ResumeTiming();
    auto r = (*ix)->Flush(0);
    if (!r.has_value() || !*r) std::abort();
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMillisecond);

// The merge of the 8 runs of 100000 keys into one run.
void BM_Compact(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::unique_ptr<Run>> runs;
  std::vector<const Run*> ptrs;
  for (int r = kRuns; r >= 1; r--) {
    auto run = OpenRun(fmt::format("{}/ix/r{}.uix", f.dir, r), uint64_t(r));
    if (!run.has_value()) std::abort();
    ptrs.push_back(run->get());
    runs.push_back(std::move(*run));
  }
  std::string out = f.dir + "/merged.uix";
  int64_t bytes = 0;
  for (auto _ : state) {
    auto meta = MergeRuns(out, ptrs, false);
    if (!meta.has_value() || meta->Entries != uint64_t(kRuns) * kPerRun) std::abort();
    bytes += int64_t(std::filesystem::file_size(out));
  }
  state.SetItemsProcessed(state.iterations() * kRuns * kPerRun);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::uniqidx
