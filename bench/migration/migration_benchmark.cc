// The cost of a migration's copy and swap: BEGIN MIGRATION (checkpoint, close, archive copy,
// open of the copy) followed by COMMIT MIGRATION (checkpoint, close, two renames, removal of
// the old tree) of one database holding VORN_MIGRATION_BYTES (1 GiB by default) of stored
// rows, once as the manager copies (cp -a --reflink=auto) and once with the clone refused
// (a cp on PATH that fails --reflink, so the copy falls back to cp -a), against `cp -a` of the
// same tree in the same run. On a file system without clones (ext4) the first two copy bytes.
//
//   build/release/bench/migration/migration_benchmark [--benchmark_filter=...]
//   VORN_MIGRATION_BYTES=268435456 VORN_MIGRATION_DIR=/tmp build/release/bench/migration/migration_benchmark
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "dbm/dbm.h"
#include "fsutil/fsutil.h"
#include "testing/testing.h"

namespace vorn::dbm {
namespace {

namespace fs = std::filesystem;

int64_t envBytes() {
  const char* v = getenv("VORN_MIGRATION_BYTES");
  return v ? std::atoll(v) : int64_t(1) << 30;
}

// One data root with database "app" of about envBytes() of incompressible rows, made once.
struct fixture {
  std::string root;
  std::unique_ptr<Manager> mgr;
  int64_t bytes = 0;

  fixture() {
    const char* base = getenv("VORN_MIGRATION_DIR");
    root = fmt::format("{}/vorn-migration-bench-{}", base ? base : "/tmp", getpid());
    fs::remove_all(root);
    auto m = NewManager(root, engine::Options{});
    if (!m.has_value()) abort();
    mgr = std::move(*m);
    if (!mgr->Create("app").ok()) abort();
    auto db = mgr->Open("app");
    if (!db.has_value()) abort();
    catalog::ChannelSpec c;
    c.Name = "payload";
    c.Kind = record::KindString;
    if (!(*db)->Cat().CreateTableSpec("blobs", {}, {c}).has_value()) abort();
    catalog::Table t = *(*db)->Cat().TableByName("blobs");
    std::mt19937_64 rng(7);
    std::string text(4096, 'x');
    const int64_t rows = envBytes() / int64_t(text.size());
    std::vector<record::RowDelta> batch;
    for (int64_t i = 0; i < rows; i++) {
      for (size_t k = 0; k < text.size(); k += 8) {
        uint64_t r = rng();
        for (size_t b = 0; b < 8; b++) text[k + b] = char(33 + (r >> (b * 8)) % 90);
      }
      record::RowDelta d;
      d.Table = t.ID;
      d.Entity = fmt::format("dev-{:05d}", i % 1000);
      d.TS = 1700000000000 + i;
      d.Channels.push_back({t.Channels[0].ID, record::Value::OfString(text)});
      batch.push_back(std::move(d));
      if (batch.size() == 256) {
        if (!(*db)->Store().AppendBatch(batch).ok()) abort();
        batch.clear();
      }
    }
    if (!batch.empty() && !(*db)->Store().AppendBatch(batch).ok()) abort();
    if (!(*db)->Store().Checkpoint().ok()) abort();
    for (const auto& e : fs::recursive_directory_iterator(mgr->dbDir("app"))) {
      if (e.is_regular_file()) bytes += int64_t(e.file_size());
    }
  }
  ~fixture() {
    (void)mgr->Close();
    fs::remove_all(root);
  }
};

fixture& theFixture() {
  static fixture f;
  return f;
}

void beginCommit(benchmark::State& state, bool refuseClone) {
  fixture& f = theFixture();
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  const std::string shim = f.root + "/bin";
  if (refuseClone) {
    fs::create_directories(shim);
    testing::WriteBytes(shim + "/cp",
                        "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --reflink=auto ] && exit 1; done\nexec /bin/cp \"$@\"\n");
    fs::permissions(shim + "/cp", fs::perms::owner_all);
    setenv("PATH", (shim + ":" + savedPath).c_str(), 1);
  }
  for (auto _ : state) {
    auto mig = f.mgr->BeginMigration("app");
    if (!mig.has_value()) {
      state.SkipWithError(mig.error().message().c_str());
      break;
    }
    if (Error err = f.mgr->CommitMigration(**mig); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  if (refuseClone) setenv("PATH", savedPath.c_str(), 1);
  state.counters["db_bytes"] = double(f.bytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes);
}

void BM_BeginCommitMigration(benchmark::State& state) { beginCommit(state, false); }
void BM_BeginCommitMigrationNoClone(benchmark::State& state) { beginCommit(state, true); }

void BM_PlainCopyOfTheTree(benchmark::State& state) {
  fixture& f = theFixture();
  const std::string dst = f.root + "/plain-copy";
  for (auto _ : state) {
    std::string cmd = fmt::format("cp -a '{}' '{}'", f.mgr->dbDir("app"), dst);
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp -a failed");
      break;
    }
    // As the migration's copy is: made durable.
    if (!fsutil::SyncTree(dst).ok()) state.SkipWithError("sync failed");
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
  state.counters["db_bytes"] = double(f.bytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * f.bytes);
}

BENCHMARK(BM_PlainCopyOfTheTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BeginCommitMigration)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BeginCommitMigrationNoClone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vorn::dbm

BENCHMARK_MAIN();
