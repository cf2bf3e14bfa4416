// The write path: validation against the schema, one log batch per call, memtable adds
// (atomic publication under the store's write lock), the kick and the write stall.
#include "engine/store.h"
#include "wal/wal.h"

namespace vorn::engine {

Error storeImpl::Append(const record::RowDelta& d) { return appendAndMaybeMerge(std::span(&d, 1), false); }
Error storeImpl::AppendBatch(std::span<const record::RowDelta> batch) { return appendAndMaybeMerge(batch, false); }
Error storeImpl::AppendBatchAtomic(std::span<const record::RowDelta> batch) {
  return appendAndMaybeMerge(batch, true);
}

// The generation stays counted as written to until the frames are durable, so its fold waits
// for them; the merge the batch calls for runs after the wait, outside the caller's locks.
struct storeImpl::queuedAppend final : PendingAppend {
  explicit queuedAppend(storeImpl* s) : store(s) {}
  ~queuedAppend() override { (void)Wait(); }
  Error Wait() override {
    if (waited) return err;
    waited = true;
    err = pending.Wait();
    if (g) {
      g->wg.done();
      g.reset();
    }
    if (err.ok() && over && !store->putOffWriterMerge()) (void)store->mergeNow(false, true);
    return err;
  }
  storeImpl* store;
  std::shared_ptr<generation> g;
  wal::Pending pending;
  bool over = false;
  bool waited = false;
  Error err;
};

Result<std::unique_ptr<PendingAppend>> storeImpl::AppendBatchAtomicQueued(std::span<const record::RowDelta> batch) {
  auto q = std::make_unique<queuedAppend>(this);
  Error err = appendBatch(batch, true, &q->over, q.get());
  if (!err.ok()) {
    q->waited = true;
    return std::unexpected(err);
  }
  return q;
}

Error storeImpl::appendAndMaybeMerge(std::span<const record::RowDelta> batch, bool atomicPublish) {
  bool over = false;
  RETURN_IF_ERROR(appendBatch(batch, atomicPublish, &over));
  // The write has succeeded; a failed merge leaves its frozen generation for the next one.
  if (over && !putOffWriterMerge()) (void)mergeNow(false, true);
  return {};
}

bool storeImpl::putOffWriterMerge() const { return opts_.PutOffWriterMerge && opts_.PutOffWriterMerge(); }

Error storeImpl::MergeIfStalled() {
  int64_t n = 0;
  {
    ReaderLock l(mu_);
    if (closed_ || !active_) return {};
    n = active_->mem.byteLen();
  }
  if (n < stallBytes()) return {};
  return mergeNow(false, true);
}

bool storeImpl::FoldsBehind() const {
  ReaderLock l(mu_);
  return !closed_ && frozen_ && active_->mem.byteLen() >= stallBytes();
}

bool storeImpl::IntakeAhead() const {
  ReaderLock l(mu_);
  return !closed_ && frozen_ && active_->mem.byteLen() >= intakeHoldBytes();
}

// A fold that fails every time (a full disk, a file it cannot write) leaves its generation
// frozen and the log untruncated while writes keep landing in the active memtable: past a wide
// margin over the stall the write is refused, with the fold's own error, instead of letting
// memory and the log grow until the process dies. The writer first tries a merge itself, so
// writes go on as soon as the cause is gone. Reads are not affected.
Error storeImpl::refuseWhileFoldsFail() {
  auto unmerged = [&] {
    ReaderLock l(mu_);
    int64_t n = active_->mem.byteLen();
    if (frozen_) n += frozen_->mem.byteLen();
    return n;
  };
  auto failing = [&] {
    MutexLock l(foldErrMu_);
    return foldErr_;
  };
  if (failing().ok() || unmerged() < refuseBytes()) return {};
  Error err = putOffWriterMerge() ? failing() : mergeNow(false, true);
  int64_t n = unmerged();
  if (err.ok() || n < refuseBytes()) return {};
  return Wrapf(err,
               "engine: write refused: {} bytes are waiting in the memtables, more than {} times the write "
               "stall of {} bytes, because folds keep failing: {}",
               n, kRefuseFactor, stallBytes(), err.message());
}

// memo keeps the schema's definition of the previous delta's table across one batch, and the
// kinds of its channels by position, so that a batch whose deltas carry the same channels looks
// each one up once.
Error storeImpl::validate(const record::RowDelta& d, validateMemo& memo) const {
  if (d.Entity.empty()) return Error::New("engine: empty entity");
  // The smallest int64 is the "no horizon" value of reads: a sample there could never be read.
  if (d.TS == kMinTS) {
    return Errorf("engine: timestamp {} of entity {} is out of range (the smallest is {})", d.TS, Quote(d.Entity),
                  kMinTS + 1);
  }
  if (!memo.td || memo.td->ID != d.Table) {
    memo.td = schema_->Table(d.Table);
    memo.kinds.clear();
  }
  const TableDef* td = memo.td.get();
  if (d.Tombstone && (!td || !td->Mutable)) return ErrImmutable;
  // A delete leaves a horizon keyed by the entity in deleted.json; JSON cannot carry bytes
  // that are not UTF-8, so such a horizon would come back altered and the rows it hides with it.
  if (d.Tombstone && !ValidUTF8(d.Entity)) {
    return Errorf("engine: cannot delete entity {}: it is not valid UTF-8", Quote(d.Entity));
  }
  if (!td) return {};
  if (memo.kinds.size() < d.Channels.size()) memo.kinds.resize(d.Channels.size(), {0, -2});
  for (size_t i = 0; i < d.Channels.size(); i++) {
    const record::Channel& c = d.Channels[i];
    auto& [id, kind] = memo.kinds[i];
    if (kind == -2 || id != c.ID) {
      auto it = td->Channels.find(c.ID);
      id = c.ID;
      kind = it == td->Channels.end() ? -1 : int(it->second.Kind);
    }
    if (kind >= 0 && kind != int(c.Val.Kind)) {
      return Errorf("engine: channel {} expects kind {}, got {}", c.ID, kind, int(c.Val.Kind));
    }
  }
  return {};
}

Error storeImpl::appendBatch(std::span<const record::RowDelta> batch, bool atomicPublish, bool* over,
                              queuedAppend* queued) {
  *over = false;
  if (batch.empty()) return {};
  {
    thread_local validateMemo memo;
    Error bad;
    for (const record::RowDelta& d : batch) {
      bad = validate(d, memo);
      if (!bad.ok()) break;
    }
    memo.td.reset();  // the next batch looks its table up afresh
    memo.kinds.clear();
    RETURN_IF_ERROR(bad);
  }
  RETURN_IF_ERROR(refuseWhileFoldsFail());

  // Encoded outside every lock, each delta straight into its log frame, in a batch this
  // thread reuses.
  thread_local wal::Batch frames;
  frames.Clear();
  for (const record::RowDelta& d : batch) {
    d.AppendTo(frames.Begin());
    if (Error err = frames.End(); !err.ok()) {
      frames.Clear();
      return err;
    }
  }

  std::shared_ptr<generation> g;
  {
    ReaderLock l(mu_);
    if (closed_) return wal::ErrClosed;
    g = active_;
    g->wg.add();
  }
  struct release {
    generation* g;
    ~release() {
      if (g != nullptr) g->wg.done();
    }
  } rel{g.get()};

  if (queued != nullptr) {
    ASSIGN_OR_RETURN(queued->pending, g->log->Enqueue(frames));
    queued->g = g;  // counted until the wait
    rel.g = nullptr;
  } else {
    RETURN_IF_ERROR(g->log->AppendBatch(frames));
  }
  if (atomicPublish && batch.size() > 1) {
    // Reads visiting many entities hold pubMu_ for reading over their memtable phase.
    UniqueLock l(pubMu_);
    g->mem.addGrouped(batch);
  } else {
    g->mem.addBatch(batch);
  }
  int64_t n = g->mem.byteLen();
  if (n >= opts_.MergeBytes) kickMerge();
  *over = n >= stallBytes();
  return {};
}

}  // namespace vorn::engine
