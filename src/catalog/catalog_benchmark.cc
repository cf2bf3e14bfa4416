// The catalog's hot paths: the store's Table(id) lookup from many threads while another
// thread runs DDL (each change a real crash-safe save), and EnsureChannel of an existing
// column (the line-protocol fast path). Heap allocations are counted and reported per lookup.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "catalog/catalog.h"

namespace {
std::atomic<int64_t> gAllocs{0};
}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vorn::catalog {
namespace {

constexpr int kTables = 8;

ChannelSpec floatSpec(std::string name) {
  ChannelSpec s;
  s.Name = std::move(name);
  return s;
}

struct fixture {
  std::string dir;
  std::shared_ptr<Catalog> cat;
  std::jthread ddl;
  std::atomic<int64_t> ddlOps{0};

  explicit fixture(bool runDDL) {
    char tmpl[] = "/tmp/catalog_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    cat = *Catalog::Load(dir + "/catalog.json");
    for (int t = 0; t < kTables; t++) {
      std::vector<ChannelSpec> cols;
      for (int c = 0; c < 20; c++) cols.push_back(floatSpec("c" + std::to_string(c)));
      if (!cat->CreateTable("t" + std::to_string(t), false, 0, cols).has_value()) std::abort();
    }
    if (runDDL) {
      // Adds and drops a column of every table in turn; each change saves with fsync.
      ddl = std::jthread([this](std::stop_token st) {
        for (int64_t i = 0; !st.stop_requested(); i++) {
          std::string table = "t" + std::to_string(i % kTables);
          if (!cat->AddChannel(table, floatSpec("ddl")).has_value()) std::abort();
          if (!cat->DropChannel(table, "ddl").has_value()) std::abort();
          ddlOps.fetch_add(2, std::memory_order_relaxed);
        }
      });
    }
  }
  ~fixture() {
    ddl.request_stop();
    if (ddl.joinable()) ddl.join();
    std::filesystem::remove_all(dir);
  }
};

fixture* gFixture = nullptr;
int64_t gAllocsAtStart = 0;

void setUp(const benchmark::State& state, bool runDDL) {
  if (state.thread_index() != 0) return;
  gFixture = new fixture(runDDL);
  gAllocsAtStart = gAllocs.load();
}

void tearDown(benchmark::State& state, int64_t totalIterations) {
  if (state.thread_index() != 0) return;
  // Every thread runs the same number of iterations, all between the start and stop barriers;
  // the DDL thread's own allocations are included, so the figure is an upper bound.
  const int64_t allocs = gAllocs.load() - gAllocsAtStart;
  state.counters["allocs_per_op"] = benchmark::Counter(double(allocs) / double(std::max<int64_t>(totalIterations, 1)));
  state.counters["ddl_ops"] = double(gFixture->ddlOps.load());
  delete gFixture;
  gFixture = nullptr;
}

// Lookups of the store while DDL runs: each reader thread asks for its own table
// (sameTable = 0) or all ask for one table (sameTable = 1).
void BM_TableLookupDuringDDL(benchmark::State& state) {
  setUp(state, true);
  const bool sameTable = state.range(0) != 0;
  const uint32_t id = sameTable ? 1 : uint32_t(state.thread_index() % kTables) + 1;
  for (auto _ : state) {
    std::shared_ptr<const engine::TableDef> def = gFixture->cat->Table(id);
    benchmark::DoNotOptimize(def.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  tearDown(state, int64_t(state.iterations()) * state.threads());
}
BENCHMARK(BM_TableLookupDuringDDL)->Arg(0)->Arg(1)->Threads(8)->UseRealTime()->MinTime(1.0);

// EnsureChannel (strict and relaxed) of a column that exists and is in the file.
void BM_EnsureExistingChannel(benchmark::State& state) {
  setUp(state, false);
  const bool relaxed = state.range(0) != 0;
  const std::string table = "t" + std::to_string(state.thread_index() % kTables);
  const ChannelSpec spec = floatSpec("c17");
  for (auto _ : state) {
    auto ch = relaxed ? gFixture->cat->EnsureChannelRelaxed(table, spec) : gFixture->cat->EnsureChannel(table, spec);
    benchmark::DoNotOptimize(ch->ID);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  tearDown(state, int64_t(state.iterations()) * state.threads());
}
BENCHMARK(BM_EnsureExistingChannel)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace vorn::catalog
