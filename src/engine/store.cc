// The store's lifecycle: opening with recovery from the write-ahead-log generations, new
// generations, the merge worker, the durability switch, the checkpoint marker and Close.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "engine/store.h"
#include "base/thread_weight.h"
#include "fsutil/fsutil.h"
#include "wal/wal.h"

namespace vorn::engine {

const Error ErrImmutable = Error::Sentinel("engine: tombstone on an immutable table");

generation::generation() = default;
generation::~generation() = default;

namespace {

wal::Options logOptions(const Options& o, bool groupCommit, bool async) {
  wal::Options w;
  w.GroupCommit = groupCommit ? o.GroupCommit : std::chrono::nanoseconds(0);
  w.Async = async;
  w.CommitInterval = o.CommitInterval;
  w.Warn = o.Warn;
  return w;
}

// The local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Folds and compactions free their large buffers when a step ends, and the allocator keeps
// what its arenas freed for reuse: resident memory would stay at the peak of the largest step
// long after it. After a merge or a compaction pass the free pages go back to the system, at
// most once a second for the process; a trim put off by that limit is owed, and a store's
// merge worker runs it once the second is over, so the memory the last step of a burst freed
// is returned too.
std::atomic<int64_t> lastTrimMs{0};
std::atomic<bool> trimOwed{false};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void returnFreedMemory() {
  const int64_t now = steadyMs();
  int64_t prev = lastTrimMs.load(std::memory_order_relaxed);
  if (now - prev < 1000 || !lastTrimMs.compare_exchange_strong(prev, now, std::memory_order_relaxed)) {
    trimOwed.store(true, std::memory_order_relaxed);
    return;
  }
  trimOwed.store(false, std::memory_order_relaxed);
  ::malloc_trim(0);
}

// When an owed trim may run (none owed: never).
std::chrono::steady_clock::time_point owedTrimAt() {
  if (!trimOwed.load(std::memory_order_relaxed)) return std::chrono::steady_clock::time_point::max();
  const int64_t at = lastTrimMs.load(std::memory_order_relaxed) + 1000;
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at));
}

}  // namespace

storeImpl::storeImpl(Options opts, std::shared_ptr<const SchemaSource> schema)
    : StoreReads(opts.Caches ? opts.Caches
                             : NewReadCaches(ReadBlockCacheBytes.load(std::memory_order_relaxed), kStoreOpenPacks)),
      opts_(std::move(opts)),
      schema_(std::move(schema)) {
  if (opts_.MergeBytes <= 0) opts_.MergeBytes = kDefaultMergeBytes;
  if (opts_.MemBudget <= 0) opts_.MemBudget = kDefaultMemBudget;
  async_.store(opts_.Async);
  retireOwner_ = std::make_shared<retireOwner>();
  MutexLock l(retireOwner_->mu);
  retireOwner_->s = this;
}

storeImpl::~storeImpl() {
  bool open;
  {
    ReaderLock l(mu_);
    open = !closed_ && active_ != nullptr;
  }
  if (open) (void)Close();
  stopWorker();
  // The last views go while the members that deleting retired files needs still exist.
  viewPtr last;
  {
    MutexLock l(viewMu_);
    last = std::move(view_);
  }
  last.reset();
  gate_.reset();
  MutexLock l(retireOwner_->mu);
  retireOwner_->s = nullptr;
}

void storeImpl::stopWorker() {
  std::call_once(stopOnce_, [&] {
    if (!worker_.joinable()) return;
    {
      MutexLock l(kickMu_);
      stopping_ = true;
    }
    kickCv_.notify_all();
    compactCv_.notify_all();
    worker_.join();
    if (compactor_.joinable()) compactor_.join();
  });
}

Result<std::unique_ptr<Store>> Store::Open(Options opts, std::shared_ptr<const SchemaSource> schema) {
  RETURN_IF_ERROR(fsutil::MkdirAllSync(opts.Dir));
  RETURN_IF_ERROR(fsutil::MkdirAllSync(opts.Dir + "/wal"));
  RETURN_IF_ERROR(fsutil::MkdirAllSync(opts.Dir + "/data"));
  std::unique_ptr<storeImpl> s(new storeImpl(std::move(opts), std::move(schema)));
  RETURN_IF_ERROR(s->loadRegistry());
  RETURN_IF_ERROR(s->loadDeleted());
  RETURN_IF_ERROR(s->recover());
  bool recovered = false;
  {
    UniqueLock l(s->mu_);
    s->publishLocked();
    // Read before the worker starts: from then on it may rotate the active generation.
    recovered = !s->active_->mem.empty();
  }
  if (s->opts_.MergeEvery.count() > 0) {
    s->compactor_ = std::jthread([st = s.get()](std::stop_token tok) { st->compactor(tok); });
    s->worker_ = std::jthread([st = s.get()](std::stop_token tok) { st->worker(tok); });
  }
  if (recovered) s->kickMerge();
  return std::unique_ptr<Store>(std::move(s));
}

Error storeImpl::recover() {
  ASSIGN_OR_RETURN(std::vector<walFile> files, walSeqs());
  // A fold deletes the logs of its generation and all older ones, so the logs left are
  // numbered without a gap; a missing one between two present ones lost its batches.
  for (size_t i = 1; i < files.size(); i++) {
    if (files[i].seq > files[i - 1].seq + 1) {
      return Errorf(
          "engine: {} is missing between {} and {}: its writes would be lost; restore it, or move the "
          "later logs away to open without them",
          walPath(files[i - 1].seq + 1), files[i - 1].path, files[i].path);
    }
  }
  auto g = std::make_shared<generation>();
  record::RowDelta d;
  for (const walFile& f : files) {
    auto replay = [&](std::string payload) -> Error {
      RETURN_IF_ERROR(record::DecodeInto(payload, d));
      g->mem.add(d);
      return {};
    };
    auto log = wal::Open(f.path, logOptions(opts_, false, false), replay);
    Error err = log.has_value() ? (*log)->Close() : log.error();
    if (!err.ok()) return Wrapf(err, "engine: replay wal {}: {}: {}", f.seq, f.path, err.message());
  }
  g->seq = files.empty() ? 1 : files.back().seq + 1;
  ASSIGN_OR_RETURN(g->log, wal::Open(walPath(g->seq), logOptions(opts_, true, async_.load()), nullptr));
  if (Error err = fsutil::SyncDir(opts_.Dir + "/wal"); !err.ok()) {
    (void)g->log->Close();
    return err;
  }
  active_ = std::move(g);
  return {};
}

Result<std::shared_ptr<generation>> storeImpl::newGen(int64_t seq) {
  auto g = std::make_shared<generation>();
  g->seq = seq;
  ASSIGN_OR_RETURN(g->log, wal::Open(walPath(seq), logOptions(opts_, true, async_.load()), nullptr));
  if (Error err = fsutil::SyncDir(opts_.Dir + "/wal"); !err.ok()) {
    (void)g->log->Close();
    return err;
  }
  return g;
}

// The entries of wal named as a decimal number followed by ".log", by number (then name:
// "7.log" and "0000000000000007.log" are both generation 7, each its own file).
Result<std::vector<walFile>> storeImpl::walSeqs() const {
  std::vector<walFile> files;
  bool missing = false;
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(opts_.Dir + "/wal", &missing));
  if (missing) return Errorf("engine: {}/wal does not exist", opts_.Dir);
  for (const fsutil::DirEntry& e : entries) {
    if (e.Name.size() <= 4 || !e.Name.ends_with(".log")) continue;
    std::string_view num(e.Name.data(), e.Name.size() - 4);
    int64_t v;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || p != num.data() + num.size()) continue;
    files.push_back(walFile{v, opts_.Dir + "/wal/" + e.Name});
  }
  std::stable_sort(files.begin(), files.end(), [](const walFile& a, const walFile& b) { return a.seq < b.seq; });
  return files;
}

void storeImpl::worker(std::stop_token st) {
  // Folds and compactions are bulk work: strict commits waiting for a CPU go first. A fold
  // that rotates the log starts the next log's flusher at the node's own weight (wal).
  LowerToBulkWeight();
  auto next = std::chrono::steady_clock::now() + opts_.MergeEvery;
  for (;;) {
    bool merge = true;
    {
      UniqueLock l(kickMu_);
      kickCv_.wait_until(l.native(), std::min(next, owedTrimAt()), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kickMu_) {
        return kicked_ || stopping_ || st.stop_requested();
      });
      if (stopping_ || st.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      merge = kicked_ || now >= next;  // otherwise woken for an owed trim alone
      kicked_ = false;
      if (now >= next) next = now + opts_.MergeEvery;
    }
    if (merge) {
      (void)mergeNow(false, true);
      DropExpired(std::chrono::system_clock::now());
    }
    returnFreedMemory();
  }
}

void storeImpl::compactor(std::stop_token st) {
  LowerToBulkWeight();
  for (;;) {
    {
      UniqueLock l(kickMu_);
      compactCv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kickMu_) {
        return compactKicked_ || stopping_ || st.stop_requested();
      });
      if (stopping_ || st.stop_requested()) return;
      compactKicked_ = false;
    }
    compactPass();
    returnFreedMemory();
  }
}

void storeImpl::requestCompaction() {
  {
    MutexLock l(kickMu_);
    if (compactor_.joinable() && !stopping_) {
      compactKicked_ = true;  // a request during a pass brings another pass after it
      compactCv_.notify_one();
      return;
    }
  }
  compactPass();
}

void storeImpl::compactPass() {
  MutexLock c(compactMu_);
  compactAll();
}

void storeImpl::kickMerge() {
  {
    MutexLock l(kickMu_);
    if (kicked_) return;
    kicked_ = true;
  }
  kickCv_.notify_one();
}

void storeImpl::SetDurability(bool async) {
  async_.store(async);
  ReaderLock l(mu_);
  if (active_ && active_->log) active_->log->SetAsync(async);
}

Error storeImpl::Checkpoint() {
  RETURN_IF_ERROR(mergeNow(false));
  MutexLock l(checkpointMu_);
  return fsutil::WriteFileSync(opts_.Dir + "/CHECKPOINT", "checkpoint " + rfc3339Now() + "\n", 0644);
}

Error storeImpl::Close() {
  stopWorker();
  MutexLock merge(mergeMu_);
  MutexLock compacting(compactMu_);
  std::shared_ptr<generation> g;
  {
    UniqueLock l(mu_);
    if (closed_) return wal::ErrClosed;
    closed_ = true;
    g = active_;
  }
  g->wg.wait();
  Error err = closeLog(*g->log, async_.load());
  // A frozen generation whose fold never started keeps its log file for the next open, but
  // its handle goes now (a log the fold closed already answers ErrClosed).
  std::shared_ptr<generation> fz;
  {
    ReaderLock l(mu_);
    fz = frozen_;
  }
  if (fz && fz->log) {
    fz->wg.wait();
    Error ferr = closeLog(*fz->log, async_.load());
    if (!ferr.ok() && !ferr.Is(wal::ErrClosed)) err = err.ok() ? ferr : Error::Join(err, ferr);
  }
  {
    MutexLock l(retireOwner_->mu);  // waits for a deletion under way
    retireOwner_->closed = true;
  }
  return err;
}

// Relaxed appends were acknowledged before their frames reached the file: a flush that
// fails now loses them, so its error is the close's answer too, and says so.
Error storeImpl::closeLog(wal::Log& log, bool relaxed) {
  Error flushed = log.Flush();
  Error closed = log.Close();
  if (flushed.ok() || flushed.Is(wal::ErrClosed)) return closed;
  if (relaxed) {
    flushed = Wrapf(flushed,
                    "engine: relaxed durability: writes acknowledged since the last log flush are lost: {}",
                    flushed.message());
  }
  if (closed.ok() || closed.Is(flushed)) return closed.ok() ? flushed : closed;
  return Error::Join(flushed, closed);
}

}  // namespace vorn::engine
