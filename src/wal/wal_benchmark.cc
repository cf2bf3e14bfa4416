// Append throughput of the log with 1, 8 and 64 concurrent writers of one-delta batches, in
// immediate mode and with group commit, on a file under /tmp. Counts and times the write and
// fsync calls that reach the file (and the gap from one fsync to the next write) to show how
// many appends one fsync carries and where a group's time goes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "record/record.h"
#include "wal/log_file.h"
#include "wal/wal.h"

namespace vorn::wal {
namespace {

class countingFile final : public detail::logFile {
 public:
  explicit countingFile(std::unique_ptr<detail::logFile> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
  Error Sync() override {
    syncs++;
    auto t0 = std::chrono::steady_clock::now();
    Error err = inner_->Sync();
    lastSyncEnd_ = std::chrono::steady_clock::now();
    syncNanos += nanosSince(t0, lastSyncEnd_);
    return err;
  }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  detail::WriteResult Write(std::string_view data) override {
    writes++;
    auto t0 = std::chrono::steady_clock::now();
    // From the end of one fsync to the next write: waking the group, waiting for the next
    // appender's wake-up and taking the queue (the writer's own loop in immediate mode).
    if (lastSyncEnd_.time_since_epoch().count() != 0) gapNanos += nanosSince(lastSyncEnd_, t0);
    detail::WriteResult r = inner_->Write(data);
    writeNanos += nanosSince(t0, std::chrono::steady_clock::now());
    return r;
  }
  std::atomic<uint64_t> writes{0}, syncs{0}, syncNanos{0}, writeNanos{0}, gapNanos{0};

 private:
  static uint64_t nanosSince(std::chrono::steady_clock::time_point a,
                             std::chrono::steady_clock::time_point b) {
    return uint64_t(std::chrono::nanoseconds(b - a).count());
  }
  std::unique_ptr<detail::logFile> inner_;
  std::chrono::steady_clock::time_point lastSyncEnd_{};  // calls come one at a time (wmu)
};

struct shared {
  std::string dir;
  std::unique_ptr<Log> log;
  countingFile* file = nullptr;
  std::chrono::steady_clock::time_point start;
} g;

std::string oneDelta() {
  record::RowDelta d{12, "sensor-000042", 1766112000123, false,
                     {{64, record::Value::OfF64(21.375)}, {128, record::Value::OfF64(0.5)},
                      {192, record::Value::OfI64(1234567)}, {256, record::Value::OfString("ok")}}};
  std::string out;
  d.AppendTo(out);
  return out;
}

void setUp(benchmark::State& state, Options opts) {
  std::string tmpl = "/tmp/wal_benchmark.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  g.dir = tmpl;
  std::string path = g.dir + "/log";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto file = std::make_unique<countingFile>(detail::NewOSFile(fd, path));
  g.file = file.get();
  auto log = detail::OpenWithFile(std::move(file), opts);
  if (!log.has_value()) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  g.log = std::move(*log);
  g.start = std::chrono::steady_clock::now();
}

void tearDown(benchmark::State& state, size_t deltas) {
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g.start).count();
  double writes = double(g.file->writes.load()), syncs = double(g.file->syncs.load());
  double appends = double(state.iterations()) * state.threads();
  state.counters["appends_per_s"] = appends / seconds;
  if (deltas > 1) state.counters["deltas_per_s"] = appends * double(deltas) / seconds;
  state.counters["fsyncs_per_s"] = syncs / seconds;
  state.counters["appends_per_fsync"] = appends / syncs;
  state.counters["writes_per_fsync"] = writes / syncs;
  state.counters["fsync_ms"] = double(g.file->syncNanos.load()) / 1e6 / syncs;
  state.counters["write_ms"] = double(g.file->writeNanos.load()) / 1e6 / writes;
  state.counters["gap_ms"] = double(g.file->gapNanos.load()) / 1e6 / syncs;
  (void)g.log->Close();
  g.log.reset();
  std::filesystem::remove_all(g.dir);
}

// Each iteration appends one batch of `deltas` one-delta payloads.
void runAppends(benchmark::State& state, Options opts, size_t deltas = 1) {
  if (state.thread_index() == 0) setUp(state, opts);
  const std::string payload = oneDelta();
  const std::vector<std::string_view> batch(deltas, payload);
  for (auto _ : state) {
    Error err = g.log->AppendBatch(batch);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(payload.size()));
  if (state.thread_index() == 0) tearDown(state, deltas);
}

void BM_Immediate(benchmark::State& state) { runAppends(state, Options{}); }

// One writer whose every batch is as large as a group of 32 or 64 writers: the cost of an
// fsync after a write of 2 or 4 KiB rather than of one delta.
void BM_ImmediateBatch(benchmark::State& state) {
  runAppends(state, Options{}, size_t(state.range(0)));
}

void BM_GroupCommit(benchmark::State& state) {
  Options opts;
  opts.GroupCommit = std::chrono::milliseconds(1);
  runAppends(state, opts);
}

void BM_GroupCommitAsync(benchmark::State& state) {
  Options opts;
  opts.GroupCommit = std::chrono::milliseconds(1);
  opts.Async = true;
  runAppends(state, opts);
}

// Opening a log whose last frame was torn: 2000 committed one-delta batches, then a frame
// whose length promises state.range(0) bytes of which all but the last arrived. The search
// for committed frames behind the torn one runs over the whole tail. Payload bytes: random
// (range(1) == 0), or encoded deltas back to back (range(1) == 1), whose small numbers make
// many offsets look like frame starts with lengths that fit.
void BM_OpenTornTail(benchmark::State& state) {
  const size_t torn = size_t(state.range(0));
  std::string dir = (std::filesystem::temp_directory_path() / "wal_bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/log";
  std::string file;
  const std::string delta = oneDelta();
  for (int i = 0; i < 2000; i++) {
    PutU32(file, uint32_t(delta.size()));
    PutU32(file, Crc32c(delta));
    file.append(delta);
  }
  PutU32(file, uint32_t(torn));
  PutU32(file, 0x12345678);
  std::string payload;
  payload.reserve(torn);
  uint64_t x = 88172645463325252ull;
  while (payload.size() + 1 < torn) {
    if (state.range(1) == 0) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      payload.push_back(char(x));
    } else {
      payload.append(delta);
    }
  }
  payload.resize(torn - 1);
  file.append(payload);
  size_t replayed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, file.data(), file.size()) != ssize_t(file.size())) std::abort();
      ::close(fd);
    }
    state.ResumeTiming();
    replayed = 0;
    auto log = Open(path, Options{}, [&](std::string) {
      replayed++;
      return Error();
    });
    if (!log.has_value() || replayed != 2000) {
      state.SkipWithError("open failed");
      break;
    }
    (void)(*log)->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(torn));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_OpenTornTail)
    ->ArgsProduct({{256 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_Immediate)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ImmediateBatch)->Arg(32)->Arg(64)->UseRealTime();
BENCHMARK(BM_GroupCommit)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_GroupCommitAsync)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace vorn::wal
