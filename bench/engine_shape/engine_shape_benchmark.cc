// The storage engine on time-series data as devices send it: every entity reports a sample
// each second, so rows arrive time-major (all entities at second 0, then second 1, ...) from
// 8 writers that each own a fixed set of entities, in 1,000-row batches. A fold's pack then
// holds every entity, each block of 8,192 rows spans dozens of entities, and packs pile up.
// The benchmark makes this data set itself (timing the ingest with its folds) and then runs
// the read workloads, each cold (the first call after the store is reopened with the files
// dropped from the page cache) and warm (the median of repeated calls), reporting each figure
// with its goal and how far it is from it (vs_goal: measured / goal for times, goal / measured
// for rates; 1 or below meets the goal).
//
// The workloads run twice: on the packs as the folds and the merge worker's compaction passes
// left them ("folded"), then, after BM_Compact rewrote the table with REINDEX (every
// (bucket, level) group of packs merged into one pack one level up), on the compacted packs
// ("compacted"). Both phases must give the same answers (the check counters).
//
// Run (release build; about four minutes, 10 M rows, about 1 GB under /tmp):
//   cmake --build build/release --target engine_shape_benchmark
//   build/release/bench/engine_shape/engine_shape_benchmark
// A smaller shape for a quick look: VORN_SHAPE_ENTITIES=200 VORN_SHAPE_SECONDS=2000; one
// workload: --benchmark_filter=LatestByEntity; one phase: VORN_SHAPE_PHASES=folded (or
// compacted); VORN_SHAPE_WARM_REPS=200 repeats each warm call that often (for a profiler);
// VORN_SHAPE_COMPACT_RUNS=100 keeps every fold's pack (a layout that does not depend on the
// merge worker's timing; with VORN_SHAPE_MERGE_MB it sets the pack count);
// VORN_SHAPE_KEEP_PAGE_CACHE=1 leaves the files in the page cache for cold calls (only the
// engine's own caches are cold); VORN_SHAPE_DEBUG=1 prints the store's fold and compaction
// lines with their times to stderr. VORN_SHAPE_BLOCK_MB sets the block cache's cap.
// VORN_SHAPE_DIR=path keeps the data set at path: the
// first run makes it, later runs (of any build) read the same packs without an ingest, so
// that builds compare on one pack layout (a compacted phase rewrites it). Otherwise the data
// set stays under $TMPDIR (or /tmp) in engine_shape_XXXXXX only while the benchmark runs.
// blocks_cold and blocks_warm count the blocks decoded by the cold call and by one warm call.
//
// Data: entities dev-0001..dev-1000, 10,000 rows each at one-second steps; channels temp (a
// float random walk with two decimals), load (a float in 0-100), count (an int64 counter) and
// status (a text that changes about 5 times per entity).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "segment/segment.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using record::RowDelta;
using record::Value;

constexpr uint32_t kTable = 1;
constexpr uint32_t kTemp = 1, kLoad = 2, kCount = 3, kStatus = 4;
constexpr int kWriters = 8;
constexpr int kBatchRows = 1000;
constexpr int kReaders = 8;
constexpr int64_t kBaseTS = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kHourMs = 3600000;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// Bytes of the packs the compaction steps wrote (for the rewriting per ingested byte), from
// the engine's debug lines; VORN_SHAPE_DEBUG=1 also prints every fold and compaction line
// with the seconds since the start.
std::atomic<int64_t> compactedBytes{0}, compactSteps{0};
const Clock::time_point processStart = Clock::now();

void engineDebug(const std::string& root, const std::string& line) {
  if (line.starts_with("compact")) {
    size_t p = line.rfind(" p");
    if (p != std::string::npos) {
      std::error_code ec;
      auto n = fs::file_size(fmt::format("{}/db/data/t{}/p{}/pack.seg", root, kTable, line.substr(p + 2)), ec);
      if (!ec) compactedBytes += int64_t(n);
      compactSteps++;
    }
  }
  if (envInt("VORN_SHAPE_DEBUG", 0) != 0) {
    fmt::print(stderr, "{:9.3f} s  {}\n", std::chrono::duration<double>(Clock::now() - processStart).count(), line);
  }
}

class shapeSchema : public SchemaSource {
 public:
  shapeSchema() {
    auto td = std::make_shared<TableDef>();
    td->ID = kTable;
    td->Channels[kTemp] = ChannelDef{.ID = kTemp, .Kind = record::KindF64};
    td->Channels[kLoad] = ChannelDef{.ID = kLoad, .Kind = record::KindF64};
    td->Channels[kCount] = ChannelDef{.ID = kCount, .Kind = record::KindI64};
    td->Channels[kStatus] = ChannelDef{.ID = kStatus, .Kind = record::KindString};
    t_ = td;
  }
  std::shared_ptr<const TableDef> Table(uint32_t id) const override { return id == kTable ? t_ : nullptr; }

 private:
  std::shared_ptr<const TableDef> t_;
};

int64_t storageReadBytes();

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Drops the files below dir from the page cache (clean pages only, which written and synced
// pack files are), so that the next read goes to the disk.
void dropPageCache(const std::string& dir) {
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(dir, ec)) {
    if (!f.is_regular_file()) continue;
    int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

class dataset {
 public:
  int entities = envInt("VORN_SHAPE_ENTITIES", 1000);
  int secs = envInt("VORN_SHAPE_SECONDS", 10000);
  std::string root;
  std::shared_ptr<shapeSchema> schema = std::make_shared<shapeSchema>();
  std::unique_ptr<Store> store;
  std::vector<std::string> names;
  double ingestSeconds = 0;
  int64_t ingestCompactedBytes = 0, ingestCompactSteps = 0;  // by the compactions during the ingest
  int64_t rows = 0;
  std::string error;

  dataset() {
    for (int e = 1; e <= entities; e++) names.push_back(fmt::format("dev-{:04d}", e));
    if (const char* keep = std::getenv("VORN_SHAPE_DIR"); keep != nullptr && *keep != 0) {
      // A kept data set: made on the first run, read as it stands (no ingest) by later ones.
      root = keep;
      kept = true;
      std::error_code ec;
      if (fs::exists(root + "/db", ec)) {
        rows = int64_t(entities) * secs;
        reopenCold();
        return;
      }
      fs::create_directories(root, ec);
      ingest();
      return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/engine_shape_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = t;
    ingest();
  }
  ~dataset() {
    if (store) (void)store->Close();
    store.reset();
    std::error_code ec;
    if (!kept) fs::remove_all(root, ec);
  }
  bool kept = false;  // VORN_SHAPE_DIR: the files stay
  // Store::Open of the last reopenCold (not in a cold call's time) and what it read from
  // storage: a call does not read again what the open brought into the page cache.
  double openMs = 0, openReadMB = 0;

  Options options() const {
    Options o;
    o.Dir = root + "/db";
    o.GroupCommit = std::chrono::milliseconds(50);
    o.MergeEvery = std::chrono::seconds(30);
    // VORN_SHAPE_MERGE_MB sets merge_bytes (the merge worker's kick, and 16 times it the write
    // stall up to the memory budget), VORN_SHAPE_MEM_MB the memory budget; unset, the defaults.
    // For one large fold at the end of the ingest, say 4096 each.
    o.MergeBytes = int64_t(envInt("VORN_SHAPE_MERGE_MB", 0)) << 20;
    o.MemBudget = int64_t(envInt("VORN_SHAPE_MEM_MB", 0)) << 20;
    // VORN_SHAPE_COMPACT_RUNS sets how many level-0 packs start a compaction pass (unset, the
    // store's default): a large value keeps every fold's pack, for a layout that does not
    // depend on when the compaction passes happen to run.
    o.CompactRuns = envInt("VORN_SHAPE_COMPACT_RUNS", 0);
    o.Async = true;  // relaxed durability
    // VORN_SHAPE_BLOCK_MB: the block cache's cap (default the node's).
    o.Caches = NewReadCaches(int64_t(envInt("VORN_SHAPE_BLOCK_MB", int(kDefaultBlockCacheBytes >> 20))) << 20);
    // Counts the compactions' bytes; with VORN_SHAPE_DEBUG=1 prints the fold and compaction lines.
    o.Debug = [root = root](const std::string& line) { engineDebug(root, line); };
    return o;
  }

  // Closes the store, drops its files from the page cache and opens it again, with fresh
  // caches: the next read is a cold one.
  void reopenCold() {
    if (store) (void)store->Close();
    store.reset();
    if (envInt("VORN_SHAPE_KEEP_PAGE_CACHE", 0) == 0) dropPageCache(root);
    const int64_t read0 = storageReadBytes();
    auto t0 = Clock::now();
    auto s = Store::Open(options(), schema);
    openMs = seconds(Clock::now() - t0) * 1000;
    openReadMB = double(storageReadBytes() - read0) / double(1 << 20);
    if (!s.has_value()) {
      error = s.error().message();
      return;
    }
    store = std::move(*s);
  }

  // The compacted phase: the table rewritten once by REINDEX before its first workload.
  bool compacted = false;
  int packsBefore = 0, packsAfter = 0;
  double compactSeconds = 0;
  std::map<std::string, double> foldedChecks;  // answers of the folded phase, by workload

  void compactOnce() {
    if (compacted || !error.empty()) return;
    compacted = true;
    packsBefore = packs();
    auto t0 = Clock::now();
    if (Error err = store->ReindexTable(kTable); !err.ok()) error = err.message();
    compactSeconds = seconds(Clock::now() - t0);
    packsAfter = packs();
  }

  int packs() const {
    int n = 0;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(root + "/db/data", ec)) n += f.path().filename() == "pack.seg";
    return n;
  }
  int64_t diskBytes() const {
    int64_t n = 0;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(root + "/db/data", ec)) {
      if (f.is_regular_file()) n += int64_t(f.file_size());
    }
    return n;
  }

 private:
  void ingest() {
    auto s = Store::Open(options(), schema);
    if (!s.has_value()) {
      error = s.error().message();
      return;
    }
    store = std::move(*s);
    static const char* kStatuses[] = {"ok", "idle", "warn", "alarm", "maint"};
    std::atomic<bool> failed{false};
    // Devices report in real time: no writer runs ahead of the others by more than a batch, so
    // every fold finds all entities at about the same seconds.
    std::barrier sync(kWriters);
    const int stepSecs = std::max(1, kBatchRows * kWriters / std::max(entities, 1));
    auto t0 = Clock::now();
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++) {
      ws.emplace_back([&, w] {
        int lo = w * entities / kWriters, hi = (w + 1) * entities / kWriters;
        int n = hi - lo;
        std::mt19937_64 rng(uint64_t(w) + 1);
        std::uniform_real_distribution<double> step(-0.05, 0.05), unit(0, 1);
        std::vector<double> temp(static_cast<size_t>(n));
        std::vector<int64_t> count(static_cast<size_t>(n), 0);
        std::vector<int> status(static_cast<size_t>(n), 0);
        std::vector<std::vector<int>> changes(static_cast<size_t>(n));  // seconds at which the status changes
        for (int i = 0; i < n; i++) {
          temp[size_t(i)] = std::round((15 + 10 * unit(rng)) * 100) / 100;
          for (int c = 0; c < 5; c++) changes[size_t(i)].push_back(int(unit(rng) * secs));
          std::sort(changes[size_t(i)].begin(), changes[size_t(i)].end());
        }
        std::vector<RowDelta> batch(kBatchRows);
        for (RowDelta& d : batch) {
          d.Table = kTable;
          d.Channels = {{kTemp, Value::OfF64(0)}, {kLoad, Value::OfF64(0)}, {kCount, Value::OfI64(0)},
                        {kStatus, Value::OfString("")}};
        }
        size_t fill = 0;
        std::vector<size_t> nextChange(static_cast<size_t>(n), 0);
        for (int sec = 0; sec < secs && !failed; sec++) {
          for (int i = 0; i < n; i++) {
            RowDelta& d = batch[fill++];
            d.Entity = names[size_t(lo + i)];
            d.TS = kBaseTS + int64_t(sec) * 1000;
            double& t = temp[size_t(i)];
            t = std::round((t + step(rng)) * 100) / 100;
            d.Channels[0].Val.F64 = t;
            d.Channels[1].Val.F64 = std::round(unit(rng) * 10000) / 100;
            count[size_t(i)] += int64_t(unit(rng) * 4);
            d.Channels[2].Val.I64 = count[size_t(i)];
            auto& ch = changes[size_t(i)];
            size_t& nc = nextChange[size_t(i)];
            while (nc < ch.size() && ch[nc] <= sec) {
              status[size_t(i)] = (status[size_t(i)] + 1) % 5;
              nc++;
            }
            d.Channels[3].Val.Str = kStatuses[status[size_t(i)]];
            if (fill == batch.size()) {
              if (!store->AppendBatch(batch).ok()) failed = true;
              fill = 0;
            }
          }
          if ((sec + 1) % stepSecs == 0) sync.arrive_and_wait();
        }
        if (fill > 0 && !store->AppendBatch(std::span(batch).first(fill)).ok()) failed = true;
        sync.arrive_and_drop();
      });
    }
    for (auto& t : ws) t.join();
    if (Error err = store->MergeNow(); !err.ok()) error = err.message();
    ingestSeconds = seconds(Clock::now() - t0);
    ingestCompactedBytes = compactedBytes.load();
    ingestCompactSteps = compactSteps.load();
    if (failed) error = "append failed";
    rows = int64_t(entities) * secs;
  }
};

// The data set's directory, removed when the process exits.
std::string* dataRoot = nullptr;

dataset& data() {
  // Kept to the end (the benchmarks share it) and never destroyed, since the engine's own
  // statics may be gone by then; only its files are removed at exit.
  static dataset* d = [] {
    auto* ds = new dataset();
    dataRoot = new std::string(ds->kept ? "" : ds->root);
    std::atexit([] {
      std::error_code ec;
      if (dataRoot != nullptr && !dataRoot->empty()) fs::remove_all(*dataRoot, ec);
    });
    return ds;
  }();
  return *d;
}

// ---- workloads; each returns a checksum of its answer ----

// A value's part of a checksum that does not depend on the order of summing (floats hold two
// decimals).
int64_t checkOf(const Sample& v) {
  return v.TS + std::llround(v.Val.F64 * 100) + v.Val.I64 + int64_t(std::hash<std::string>{}(v.Val.Str) & 0xffff);
}

double latestByEntity(Store& s) {
  auto m = s.LatestByEntity(kTable, kTemp);
  if (!m.has_value()) return NAN;
  int64_t sum = 0;
  for (const auto& [e, v] : *m) sum += checkOf(v) % 1000000007;
  return double(sum);
}

double shadowAll(Store& s) {
  auto sess = s.NewReadSession();
  int64_t sum = 0;
  for (const std::string& e : data().names) {
    auto m = sess->Shadow(kTable, e);
    if (!m.has_value()) return NAN;
    for (const auto& [ch, v] : *m) sum += (checkOf(v) + ch) % 1000000007;
  }
  return double(sum);
}

double scanChannelAll(Store& s) {
  double sum = 0;
  for (const std::string& e : data().names) {
    Error err = s.ScanChannel(kTable, kTemp, e, kMinTS, kMaxTS, [&](const Sample& v) -> Error {
      sum += v.Val.F64;
      return {};
    });
    if (!err.ok()) return NAN;
  }
  return sum;
}

// fn(session, entity index) on kReaders threads over contiguous entity ranges, one budget.
template <typename Fn>
bool parallelEntities(Store& s, Fn fn) {
  std::shared_ptr<ReadBudget> budget = NewStatementReadBudget();
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  const int n = int(data().names.size());
  for (int t = 0; t < kReaders; t++) {
    ts.emplace_back([&, t] {
      auto sess = s.NewReadSessionShared(budget);
      for (int e = t * n / kReaders; e < (t + 1) * n / kReaders && ok; e++) {
        if (!fn(*sess, t, e)) ok = false;
      }
    });
  }
  for (auto& th : ts) th.join();
  if (budget) budget->Release();
  return ok;
}

double sweepAll(Store& s) {
  std::vector<double> sums(kReaders, 0);
  const uint32_t chans[] = {kTemp};
  bool ok = parallelEntities(s, [&](ReadSession& sess, int t, int e) {
    // Summed in a local (the same additions in the same order): the threads' slots share a
    // cache line, and writing them on every row would measure that line's ping-pong.
    double acc = sums[size_t(t)];
    bool done = sess.SweepEach(kTable, chans, data().names[size_t(e)], kMinTS, kMaxTS, SweepOpts{},
                               [&](int64_t, int, int, std::span<const NullValue> cells) {
                                 if (cells[0].Valid) acc += cells[0].Val.F64;
                                 return true;
                               })
                    .ok();
    sums[size_t(t)] = acc;
    return done;
  });
  if (!ok) return NAN;
  double sum = 0;
  for (double v : sums) sum += v;
  return sum;
}

// The same sum through SweepSpans: stretches of rows as column spans, other rows one by one.
double sweepSpansAll(Store& s) {
  std::vector<double> sums(kReaders, 0);
  const uint32_t chans[] = {kTemp};
  bool ok = parallelEntities(s, [&](ReadSession& sess, int t, int e) {
    double acc = sums[size_t(t)];
    bool done = sess.SweepSpans(
                        kTable, chans, data().names[size_t(e)], kMinTS, kMaxTS, SweepOpts{},
                        [&](int64_t, int, int, std::span<const NullValue> cells) {
                          if (cells[0].Valid) acc += cells[0].Val.F64;
                          return true;
                        },
                        [&](const ReadSession::SweepSpan& sp) {
                          const double* v = sp.Cols[0].F64;
                          for (size_t k = 0; k < sp.TS.size(); k++) acc += v[k];
                          return true;
                        })
                    .ok();
    sums[size_t(t)] = acc;
    return done;
  });
  if (!ok) return NAN;
  double sum = 0;
  for (double v : sums) sum += v;
  return sum;
}

// Every row of every entity with its three number channels, one callback per row or
// column spans: the sum of all three.
double rowsThreeChannels(Store& s, bool spans) {
  std::vector<double> sums(kReaders, 0);
  const uint32_t chans[] = {kTemp, kLoad, kCount};
  bool ok = parallelEntities(s, [&](ReadSession& sess, int t, int e) {
    double acc = sums[size_t(t)];
    auto row = [&](int64_t, int, int, std::span<const NullValue> cells) {
      for (const NullValue& c : cells) {
        if (c.Valid) acc += c.Val.Kind == record::KindI64 ? double(c.Val.I64) : c.Val.F64;
      }
      return true;
    };
    auto span = [&](const ReadSession::SweepSpan& sp) {
      for (size_t k = 0; k < sp.TS.size(); k++) {
        for (const ReadSession::SweepCol& c : sp.Cols) acc += c.Kind == record::KindI64 ? double(c.I64[k]) : c.F64[k];
      }
      return true;
    };
    const std::string& name = data().names[size_t(e)];
    bool done = (spans ? sess.SweepSpans(kTable, chans, name, kMinTS, kMaxTS, SweepOpts{}, row, span)
                       : sess.SweepEach(kTable, chans, name, kMinTS, kMaxTS, SweepOpts{}, row))
                    .ok();
    sums[size_t(t)] = acc;
    return done;
  });
  if (!ok) return NAN;
  double sum = 0;
  for (double v : sums) sum += v;
  return sum;
}
double sweepThreeAll(Store& s) { return rowsThreeChannels(s, false); }
double sweepSpansThreeAll(Store& s) { return rowsThreeChannels(s, true); }

// count(*) of the table over the number channels: every entity's rows without building one.
double countRows(Store& s) {
  const uint32_t chans[] = {kTemp, kLoad, kCount};
  auto n = s.CountRows(kTable, chans, kMinTS, kMaxTS, {});
  return n.has_value() ? double(*n) : NAN;
}

double oneEntityHourly(Store& s) {
  const std::string& e = data().names[data().names.size() / 2];
  std::vector<double> sum, cnt;
  auto sess = s.NewReadSession();
  const uint32_t chans[] = {kTemp};
  Error err = sess->SweepEach(kTable, chans, e, kMinTS, kMaxTS, SweepOpts{},
                              [&](int64_t ts, int, int, std::span<const NullValue> cells) {
                                size_t h = size_t((ts - kBaseTS) / kHourMs);
                                if (h >= sum.size()) {
                                  sum.resize(h + 1);
                                  cnt.resize(h + 1);
                                }
                                if (cells[0].Valid) {
                                  sum[h] += cells[0].Val.F64;
                                  cnt[h]++;
                                }
                                return true;
                              });
  if (!err.ok()) return NAN;
  double check = 0;
  for (size_t h = 0; h < sum.size(); h++) check += cnt[h] > 0 ? sum[h] / cnt[h] : 0;
  return check;
}

double hourlyAll(Store& s) {
  const size_t hours = size_t((int64_t(data().secs) * 1000 + kHourMs - 1) / kHourMs);
  const size_t n = data().names.size();
  std::vector<double> sum(n * hours, 0), cnt(n * hours, 0);  // each entity's slots: one thread
  const uint32_t chans[] = {kTemp};
  bool ok = parallelEntities(s, [&](ReadSession& sess, int, int e) {
    double* es = &sum[size_t(e) * hours];
    double* ec = &cnt[size_t(e) * hours];
    return sess.SweepEach(kTable, chans, data().names[size_t(e)], kMinTS, kMaxTS, SweepOpts{},
                          [&](int64_t ts, int, int, std::span<const NullValue> cells) {
                            size_t h = size_t((ts - kBaseTS) / kHourMs);
                            if (cells[0].Valid && h < hours) {
                              es[h] += cells[0].Val.F64;
                              ec[h]++;
                            }
                            return true;
                          })
        .ok();
  });
  if (!ok) return NAN;
  double check = 0;
  for (size_t i = 0; i < sum.size(); i++) check += cnt[i] > 0 ? sum[i] / cnt[i] : 0;
  return check;
}

// ---- reporting ----

// User and system CPU time of the process so far.
double processCpuMs() {
  rusage ru{};
  (void)getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Page faults that had to read the disk, and bytes the process read from storage, so far.
int64_t majorFaults() {
  rusage ru{};
  (void)getrusage(RUSAGE_SELF, &ru);
  return int64_t(ru.ru_majflt);
}
int64_t storageReadBytes() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  long long n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "read_bytes: %lld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

enum class goalKind { latencyMs, rowsPerSec };

struct workload {
  const char* name;
  std::function<double(Store&)> fn;
  goalKind kind;
  double goalWarm, goalCold;  // ms, or M rows/s
  int warmReps;
};

void runWorkload(benchmark::State& state, const workload& w, bool compactedPhase) {
  dataset& d = data();
  if (compactedPhase) d.compactOnce();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double coldMs = 0, warmMs = 0, warmCpuMs = 0, check = 0;
  // The cold call's process CPU time, disk-reading page faults and bytes read from storage.
  double coldCpuMs = 0, coldReadMB = 0;
  int64_t coldFaults = 0;
  uint64_t coldBlocks = 0, warmBlocks = 0;
  for (auto _ : state) {
    d.reopenCold();
    if (!d.error.empty()) {
      state.SkipWithError(d.error.c_str());
      return;
    }
    uint64_t b0 = segment::TotalDecodedBlocks();
    const double cpu0 = processCpuMs();
    const int64_t faults0 = majorFaults(), read0 = storageReadBytes();
    auto t0 = Clock::now();
    check = w.fn(*d.store);
    coldMs = seconds(Clock::now() - t0) * 1000;
    coldCpuMs = processCpuMs() - cpu0;
    coldFaults = majorFaults() - faults0;
    coldReadMB = double(storageReadBytes() - read0) / double(1 << 20);
    coldBlocks = segment::TotalDecodedBlocks() - b0;
    std::vector<double> warm, cpu;
    const int reps = envInt("VORN_SHAPE_WARM_REPS", w.warmReps);
    b0 = segment::TotalDecodedBlocks();
    for (int i = 0; i < reps; i++) {
      auto t1 = Clock::now();
      double c0 = processCpuMs();
      double c = w.fn(*d.store);
      warm.push_back(seconds(Clock::now() - t1) * 1000);
      cpu.push_back(processCpuMs() - c0);
      if (c != check && !(std::isnan(c) && std::isnan(check))) state.SkipWithError("answers differ between calls");
    }
    warmBlocks = reps > 0 ? (segment::TotalDecodedBlocks() - b0) / uint64_t(reps) : 0;
    warmMs = median(warm);
    warmCpuMs = median(cpu);
  }
  if (std::isnan(check)) state.SkipWithError("read failed");
  if (!compactedPhase) {
    d.foldedChecks[w.name] = check;
  } else if (auto it = d.foldedChecks.find(w.name); it != d.foldedChecks.end() && it->second != check) {
    state.SkipWithError("answers differ after compaction");
  }
  state.counters["blocks_cold"] = double(coldBlocks);
  state.counters["cold_cpu_ms"] = coldCpuMs;
  state.counters["cold_majflt"] = double(coldFaults);
  state.counters["cold_read_MB"] = coldReadMB;
  state.counters["cold_open_ms"] = d.openMs;
  state.counters["cold_open_read_MB"] = d.openReadMB;
  state.counters["blocks_warm"] = double(warmBlocks);
  if (w.kind == goalKind::latencyMs) {
    state.counters["cold_ms"] = coldMs;
    state.counters["warm_ms"] = warmMs;
    state.counters["goal_cold_ms"] = w.goalCold;
    state.counters["goal_warm_ms"] = w.goalWarm;
    state.counters["cold_vs_goal"] = coldMs / w.goalCold;
    state.counters["warm_vs_goal"] = warmMs / w.goalWarm;
  } else {
    double rows = double(d.rows) / 1e6;
    double cold = rows / (coldMs / 1000), warm = rows / (warmMs / 1000);
    state.counters["cold_Mrows/s"] = cold;
    state.counters["warm_Mrows/s"] = warm;
    state.counters["warm_ms"] = warmMs;
    state.counters["goal_Mrows/s"] = w.goalWarm;
    state.counters["warm_vs_goal"] = w.goalWarm / warm;
  }
  // CPU time of the whole process (all threads, the store's own workers too) per warm call:
  // against warm_ms it tells work from waiting for a core on a loaded machine.
  state.counters["warm_cpu_ms"] = warmCpuMs;
  state.counters["check"] = check;
  state.SetLabel(fmt::format("{}, {} packs", compactedPhase ? "compacted" : "folded", d.packs()));
}

// The table rewritten by REINDEX: every (bucket, level) group of packs into one pack.
void BM_Compact(benchmark::State& state) {
  dataset& d = data();
  for (auto _ : state) d.compactOnce();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  state.counters["packs_before"] = d.packsBefore;
  state.counters["packs_after"] = d.packsAfter;
  state.counters["seconds"] = d.compactSeconds;
  state.counters["Mrows/s"] = double(d.rows) / 1e6 / d.compactSeconds;
  state.counters["B/row"] = double(d.diskBytes()) / double(d.rows);
  state.SetLabel(fmt::format("REINDEX: {} packs -> {}", d.packsBefore, d.packsAfter));
}

void BM_Ingest(benchmark::State& state) {
  dataset& d = data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.rows);
  }
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double mrows = double(d.rows) / 1e6 / d.ingestSeconds;
  state.counters["Mrows/s"] = mrows;
  state.counters["goal_Mrows/s"] = 5;
  state.counters["vs_goal"] = 5 / mrows;
  state.counters["packs"] = d.packs();
  state.counters["B/row"] = double(d.diskBytes()) / double(d.rows);
  // How often a stored byte was rewritten by compaction during the ingest (the folds wrote
  // each about once more).
  state.counters["compact_steps"] = double(d.ingestCompactSteps);
  state.counters["rewrites"] = double(d.ingestCompactedBytes) / double(std::max<int64_t>(1, d.diskBytes()));
  state.SetLabel(fmt::format("{} entities x {} rows, 8 writers, relaxed, folds included", d.entities, d.secs));
}
BENCHMARK(BM_Ingest)->Iterations(1)->Unit(benchmark::kMillisecond);

const workload kWorkloads[] = {
    {"LatestByEntity", latestByEntity, goalKind::latencyMs, 1, 5, 7},
    {"ShadowEveryEntity", shadowAll, goalKind::latencyMs, 2, 10, 7},
    {"ScanChannelEveryEntity", scanChannelAll, goalKind::rowsPerSec, 50, 50, 3},
    {"SweepEachEveryEntity8Threads", sweepAll, goalKind::rowsPerSec, 200, 200, 5},
    {"SweepSpansEveryEntity8Threads", sweepSpansAll, goalKind::rowsPerSec, 200, 200, 5},
    {"SweepEachThreeChannels8Threads", sweepThreeAll, goalKind::rowsPerSec, 200, 200, 5},
    {"SweepSpansThreeChannels8Threads", sweepSpansThreeAll, goalKind::rowsPerSec, 200, 200, 5},
    {"CountRows", countRows, goalKind::latencyMs, 30, 30, 5},
    {"OneEntityHourly", oneEntityHourly, goalKind::latencyMs, 0.2, 2, 9},
    {"HourlyEveryEntity8Threads", hourlyAll, goalKind::latencyMs, 50, 50, 5},
};

bool phaseOn(std::string_view phase) {
  const char* v = std::getenv("VORN_SHAPE_PHASES");
  return v == nullptr || *v == 0 || std::string_view(v).find(phase) != std::string_view::npos;
}

[[maybe_unused]] const bool kRegistered = [] {
  for (bool compacted : {false, true}) {
    if (!phaseOn(compacted ? "compacted" : "folded")) continue;
    if (compacted) benchmark::RegisterBenchmark("BM_Compact", BM_Compact)->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const workload& w : kWorkloads) {
      benchmark::RegisterBenchmark(fmt::format("BM_{}{}", w.name, compacted ? "/compacted" : "").c_str(),
                                   [&w, compacted](benchmark::State& st) { runWorkload(st, w, compacted); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace vorn::engine
