// The index of one unique constraint: a delta, the delta being flushed and the runs newest
// first, with flushes, bulk seeding, compaction and crash repair at open.
//
// Precedence is the order of sequence numbers: a flush takes its number when it freezes the
// delta and installs its run in front. A compaction takes its number, waits for a flush that
// froze before (it holds a smaller number), and only then takes its snapshot; every run in
// front of the merged run therefore has a larger number and every run behind it a smaller
// one. A merged run may consume a flush that froze after its number was taken, so its input
// list can name a number above its own: Open counts input numbers when it picks the next
// number, so no later run can be taken for an input that was already merged.
#include <algorithm>

#include "fsutil/fsutil.h"
#include "uniqidx/run_internal.h"

namespace vorn::uniqidx {

namespace {

constexpr int64_t kEntryOverhead = 64;

int64_t entrySize(std::string_view key, std::string_view entity) {
  return int64_t(key.size() + entity.size()) + kEntryOverhead;
}

// "r<decimal>.uix" with a number that fits 64 bits.
bool parseRunName(std::string_view name, uint64_t* seq) {
  if (name.size() < 6 || name.front() != 'r' || !name.ends_with(".uix")) return false;
  std::string_view num = name.substr(1, name.size() - 5);
  if (num.empty() || (num.size() > 1 && num[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *seq = v;
  return true;
}

// Deletes the files of merged-away runs (a missing file is no error), then syncs their
// directory.
Error removeRunFiles(const std::vector<std::shared_ptr<Run>>& runs) {
  for (const auto& r : runs) {
    RETURN_IF_ERROR(fsutil::RemoveFile(r->path()));
  }
  if (runs.empty()) return Error();
  return fsutil::SyncParent(runs.front()->path());
}

}  // namespace

Index::~Index() {
  MutexLock lock(mu_);
  runs_.clear();  // a run still held by a compaction closes when the compaction lets it go
}

std::string Index::runPath(uint64_t seq) const { return fmt::format("{}/r{}.uix", dir_, seq); }

Result<std::unique_ptr<Index>> Open(const std::string& dir) {
  RETURN_IF_ERROR(fsutil::MkdirAllSync(dir, 0755));
  ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ListDir(dir));
  std::unique_ptr<Index> ix(new Index(dir));
  std::vector<std::shared_ptr<Run>> opened;
  for (const fsutil::DirEntry& e : entries) {
    const std::string& name = e.Name;
    const std::string path = dir + "/" + name;
    if (name.ends_with(".tmp")) {
      (void)fsutil::RemoveFile(path);  // an interrupted write; a failure changes nothing
      continue;
    }
    uint64_t seq;
    if (!parseRunName(name, &seq)) continue;
    ASSIGN_OR_RETURN(std::unique_ptr<Run> r, OpenRun(path, seq));  // opened runs close with `opened`
    ix->nextSeq_ = std::max(ix->nextSeq_, seq + 1);
    opened.push_back(std::move(r));
  }
  std::sort(opened.begin(), opened.end(),
            [](const auto& a, const auto& b) { return a->seq() > b->seq(); });
  // A run named as input by another run was consumed by a merge whose output exists.
  absl::flat_hash_map<uint64_t, bool> consumed;
  for (const auto& r : opened) {
    for (uint64_t in : r->meta().Inputs) {
      if (in != r->seq()) consumed[in] = true;
      if (in != UINT64_MAX) ix->nextSeq_ = std::max(ix->nextSeq_, in + 1);
    }
  }
  for (auto& r : opened) {
    if (consumed.contains(r->seq())) {
      std::string path = r->path();
      (void)r->Close();
      (void)fsutil::RemoveFile(path);
      continue;
    }
    ix->runs_.push_back(std::move(r));
  }
  return ix;
}

Error Remove(const std::string& dir) {
  RETURN_IF_ERROR(fsutil::RemoveAll(dir));
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fsutil::SyncParent(trimmed);
}

int Index::Runs() const {
  ReaderLock lock(mu_);
  return int(runs_.size());
}

std::vector<uint64_t> Index::RunSeqs() const {
  ReaderLock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& r : runs_) out.push_back(r->seq());
  return out;
}

Result<Found> Index::Lookup(std::string_view key) const {
  // One filter hash for every run, taken before the lock.
  const uint64_t hash = KeyHash(key);
  ReaderLock lock(mu_);
  return lookupLocked(key, hash);
}

Result<Found> Index::LookupOpen(std::string_view key) const {
  const uint64_t hash = KeyHash(key);
  ReaderLock lock(mu_);
  if (closed_) return ErrClosed;
  return lookupLocked(key, hash);
}

Result<Found> Index::lookupLocked(std::string_view key, uint64_t hash) const {
  for (const auto& r : runs_) r->PrefetchProbes(hash);  // the filters load meanwhile
  if (auto it = delta_.find(key); it != delta_.end()) {
    if (it->second.empty()) return Found{};
    return Found{it->second, Source::FromDelta};
  }
  if (flushing_) {
    if (auto it = frozen_.find(key); it != frozen_.end()) {
      if (it->second.empty()) return Found{};
      return Found{it->second, Source::FromDelta};
    }
  }
  for (const auto& r : runs_) {
    ASSIGN_OR_RETURN(RunHit hit, r->LookupHashed(key, hash));
    switch (hit.state) {
      case State::Present:
        return Found{std::move(hit.Entity), Source::FromRun};
      case State::Tombstone:
        return Found{};
      case State::Absent:
        break;
    }
  }
  return Found{};
}

void Index::Apply(std::string_view key, std::string_view entity, int64_t rev) {
  MutexLock lock(mu_);
  auto [it, inserted] = delta_.try_emplace(key, entity);
  if (!inserted) {
    deltaBytes_ -= entrySize(key, it->second);
    it->second.assign(entity);
  }
  deltaBytes_ += entrySize(key, entity);
  deltaMax_ = std::max(deltaMax_, rev);
}

void Index::Apply(const KeyMap& changes, int64_t rev) {
  MutexLock lock(mu_);
  for (const auto& [key, entity] : changes) {
    auto [it, inserted] = delta_.try_emplace(key, entity);
    if (!inserted) {
      deltaBytes_ -= entrySize(key, it->second);
      it->second = entity;
    }
    deltaBytes_ += entrySize(key, entity);
  }
  deltaMax_ = std::max(deltaMax_, rev);
}

void Index::Apply(KeyMap&& changes, int64_t rev) {
  MutexLock lock(mu_);
  if (delta_.empty()) {
    delta_.swap(changes);
    for (const auto& [key, entity] : delta_) deltaBytes_ += entrySize(key, entity);
  } else {
    // Whole entries move from one map to the other: no string is copied.
    for (auto it = changes.begin(); it != changes.end();) {
      auto res = delta_.insert(changes.extract(it++));
      if (!res.inserted) {
        deltaBytes_ -= entrySize(res.position->first, res.position->second);
        res.position->second = std::move(res.node.mapped());
      }
      deltaBytes_ += entrySize(res.position->first, res.position->second);
    }
  }
  deltaMax_ = std::max(deltaMax_, rev);
}

int64_t Index::Resident() const {
  ReaderLock lock(mu_);
  int64_t n = deltaBytes_ + (flushing_ ? frozenBytes_ : 0);
  for (const auto& r : runs_) n += r->Resident();
  return n;
}

bool Index::NeedsFlush(int64_t flushBytes) const {
  ReaderLock lock(mu_);
  return deltaBytes_ >= flushBytes && !flushing_ && !delta_.empty();
}

// Puts every frozen key the delta does not hold back into it (a key written since the freeze
// keeps its newer value) and ends the flush.
void Index::mergeBackLocked() {
  for (auto& [key, entity] : frozen_) {
    auto [it, inserted] = delta_.try_emplace(key, std::move(entity));
    if (inserted) deltaBytes_ += entrySize(it->first, it->second);
  }
  frozen_.clear();
  frozenBytes_ = 0;
  flushing_ = false;
  flushDone_.notify_all();
}

Result<bool> Index::Flush(int64_t watermark) {
  uint64_t seq;
  int64_t frozenMax;
  {
    MutexLock lock(mu_);
    if (closed_ || flushing_ || delta_.empty()) return false;
    frozen_.swap(delta_);  // frozen_ is empty between flushes
    frozenBytes_ = deltaBytes_;
    deltaBytes_ = 0;
    frozenMax_ = deltaMax_;
    frozenMax = frozenMax_;
    flushing_ = true;
    seq = nextSeq_++;
    flushSeq_ = seq;
  }
  // Only this flush changes frozen_ until it ends; lookups read it concurrently.
  std::vector<detail::EntryView> entries;
  entries.reserve(frozen_.size());
  for (const auto& [k, e] : frozen_) entries.emplace_back(k, e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string path = runPath(seq);
  auto meta = detail::writeRun(path, entries.size(), std::max(watermark, frozenMax), {},
                               [&](detail::AddFn add) -> Error {
                                 for (const auto& [k, e] : entries) RETURN_IF_ERROR(add(k, e));
                                 return Error();
                               });
  Result<std::unique_ptr<Run>> run = meta.has_value() ? OpenRun(path, seq)
                                                      : Result<std::unique_ptr<Run>>(meta.error());
  if (!run.has_value()) {
    if (meta.has_value()) (void)fsutil::RemoveFile(path);
    MutexLock lock(mu_);
    mergeBackLocked();
    return run.error();
  }
  MutexLock lock(mu_);
  if (closed_) {
    // The run stays on disk for the next Open; the closed index answers from its maps.
    (void)(*run)->Close();
    mergeBackLocked();
    return true;
  }
  runs_.insert(runs_.begin(), std::shared_ptr<Run>(std::move(*run)));
  frozen_.clear();
  frozenBytes_ = 0;
  flushing_ = false;
  flushDone_.notify_all();
  return true;
}

Error Index::FlushAll() {
  for (;;) {
    ASSIGN_OR_RETURN(bool flushed, Flush(0));
    if (flushed) continue;
    UniqueLock lock(mu_);
    if (closed_ || (!flushing_ && delta_.empty())) return Error();
    // Another task's flush is still writing: wait for it to end, then look again.
    flushDone_.wait(lock.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !flushing_; });
  }
}

Error Index::Bulk(std::span<const Entry> entries, int64_t watermark) {
  std::vector<std::shared_ptr<Run>> old;
  uint64_t seq;
  {
    MutexLock lock(mu_);
    old.swap(runs_);
    delta_.clear();
    deltaBytes_ = 0;
    seq = nextSeq_;
    if (!entries.empty()) nextSeq_++;
  }
  for (auto& r : old) {
    std::string path = r->path();
    (void)r->Close();
    (void)fsutil::RemoveFile(path);
  }
  if (entries.empty()) return Error();
  const std::string path = runPath(seq);
  RETURN_IF_ERROR(WriteRun(path, entries, watermark, {}));
  ASSIGN_OR_RETURN(std::unique_ptr<Run> run, OpenRun(path, seq));
  MutexLock lock(mu_);
  runs_.insert(runs_.begin(), std::shared_ptr<Run>(std::move(run)));
  return Error();
}

Result<bool> Index::Compact(int maxRuns) {
  std::vector<std::shared_ptr<Run>> snap;
  uint64_t seq;
  {
    UniqueLock lock(mu_);
    if (closed_ || compacting_ || maxRuns < 0 || runs_.size() <= size_t(maxRuns)) return false;
    compacting_ = true;
    seq = nextSeq_++;
    // A flush that froze its delta before this number was taken holds a smaller number and
    // would stand in front of the merged run: let it install first, so that it is merged or
    // stays behind. Flushes that freeze from now on have larger numbers and cannot hold the
    // compaction up.
    flushDone_.wait(lock.native(),
                    [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !flushing_ || flushSeq_ > seq; });
    if (closed_ || runs_.size() <= size_t(maxRuns)) {
      compacting_ = false;
      flushDone_.notify_all();
      return false;
    }
    snap = runs_;
  }
  auto endCompaction = [this] {
    MutexLock lock(mu_);
    compacting_ = false;
    flushDone_.notify_all();
  };
  const size_t n = snap.size();
  std::vector<int64_t> sizes(n);
  for (size_t i = 0; i < n; i++) sizes[i] = snap[i]->FileSize();
  // The newest j runs: enough to bring the count to maxRuns, then as long as the next older
  // run is at most 4 times what was gathered.
  size_t j = 0;
  int64_t gathered = 0;
  while (j < n) {
    if (j + size_t(maxRuns) >= n + 1 && j >= 2 && sizes[j] > 4 * gathered) break;
    gathered += sizes[j];
    j++;
  }
  std::vector<std::shared_ptr<Run>> group(snap.begin(), snap.begin() + ptrdiff_t(j));
  std::vector<const Run*> inputs;
  for (const auto& r : group) inputs.push_back(r.get());
  const std::string path = runPath(seq);
  if (auto meta = MergeRuns(path, inputs, j == n); !meta.has_value()) {
    endCompaction();
    return meta.error();
  }
  auto opened = OpenRun(path, seq);
  if (!opened.has_value()) {
    (void)fsutil::RemoveFile(path);
    endCompaction();
    return opened.error();
  }
  std::shared_ptr<Run> merged(std::move(*opened));
  {
    MutexLock lock(mu_);
    if (closed_) {
      // The merged file stays: the next Open deletes the group, which it names as inputs.
      compacting_ = false;
      flushDone_.notify_all();
      return false;
    }
    // Flushes installed since the snapshot stand before the group; the group itself is
    // contiguous and unchanged, as only this compaction removes runs.
    auto at = std::find(runs_.begin(), runs_.end(), group.front());
    size_t pos = size_t(at - runs_.begin());
    runs_.erase(at, at + ptrdiff_t(j));
    runs_.insert(runs_.begin() + ptrdiff_t(pos), merged);
    compacting_ = false;
    flushDone_.notify_all();
  }
  Error err = removeRunFiles(group);
  snap.clear();
  for (auto& r : group) (void)r->Close();
  return err.ok() ? Result<bool>(true) : Result<bool>(err);
}

Error Index::CloseAndWait() {
  Error err = Close();
  UniqueLock lock(mu_);
  flushDone_.wait(lock.native(), [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !flushing_ && !compacting_; });
  return err;
}

Error Index::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  Error first;
  for (auto& r : runs_) {
    // A run a running compaction still reads closes when the compaction lets it go.
    if (r.use_count() == 1) {
      Error err = r->Close();
      if (first.ok()) first = err;
    }
  }
  runs_.clear();
  flushDone_.notify_all();
  return first;
}

}  // namespace vorn::uniqidx
