// The read budget (a statement's decode cache with single-flight decoding, charged against the
// statement's and the node's byte limits), the read context that opens each part's files once,
// and read sessions.
#include <cerrno>

#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

const Error ErrReadTooLarge = Error::Sentinel(
    "read would exceed the source memory budget \xe2\x80\x94 add a LIMIT, a WHERE entity=\xe2\x80\xa6 or a ts "
    "window (a full scan of a wide table cannot be held in memory)");
const Error ErrReadCanceled = Error::Sentinel("read canceled");
const Error ErrStopScan = Error::Sentinel("engine: stop scan");

namespace {
std::atomic<int64_t> nodeReadUsed{0};
}  // namespace

int64_t NodeReadUsed() { return nodeReadUsed.load(std::memory_order_relaxed); }

std::shared_ptr<ReadBudget> NewReadBudget(int64_t limit) { return std::make_shared<ReadBudget>(limit); }

std::shared_ptr<ReadBudget> NewStatementReadBudget() {
  int64_t limit = ReadSourceBudget.load(std::memory_order_relaxed);
  return limit > 0 ? NewReadBudget(limit) : nullptr;
}

void ReadBudget::uncharge(int64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  nodeReadUsed.fetch_sub(n, std::memory_order_relaxed);
}

Error ReadBudget::chargeLocked(int64_t n) {
  for (;;) {
    int64_t node = nodeReadUsed.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t nodeLimit = ReadNodeBudget.load(std::memory_order_relaxed);
    if (nodeLimit > 0 && node > nodeLimit) {
      nodeReadUsed.fetch_sub(n, std::memory_order_relaxed);
    } else if (used_.fetch_add(n, std::memory_order_relaxed) + n <= limit_) {
      return {};
    } else {
      uncharge(n);
    }
    if (!evictOneLocked()) return ErrReadTooLarge;
  }
}

void ReadBudget::unlinkIdleLocked(decodeEnt* e) {
  if (!e->idle) return;
  (e->prev ? e->prev->next : idleHead_) = e->next;
  (e->next ? e->next->prev : idleTail_) = e->prev;
  e->prev = e->next = nullptr;
  e->idle = false;
}

bool ReadBudget::evictOneLocked() {
  decodeEnt* e = idleHead_;
  if (e == nullptr) return false;
  unlinkIdleLocked(e);
  int64_t raw = e->raw;
  ents_.erase(e->key);  // the reader lives on with whoever still holds it
  uncharge(raw);
  return true;
}

Result<ReaderPtr> ReadBudget::acquireChan(decodeKey k, int64_t raw, FillFn fill) {
  UniqueLock l(cmu_);
  if (auto it = ents_.find(k); it != ents_.end()) {
    std::shared_ptr<decodeEnt> e = it->second;
    if (e->refs++ == 0) unlinkIdleLocked(e.get());
    waiters_.fetch_add(1, std::memory_order_relaxed);
    readyCv_.wait(l.native(), [&] { return e->ready; });
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (!e->err.ok()) return e->err;  // the decoder removed the entry; nothing is pinned
    return e->r;
  }
  RETURN_IF_ERROR(chargeLocked(raw));
  auto e = std::make_shared<decodeEnt>();
  e->key = k;
  e->raw = raw;
  e->refs = 1;
  ents_.emplace(k, e);
  l.unlock();

  Result<ReaderPtr> got = fill();

  l.lock();
  if (got.has_value()) {
    e->r = *got;
  } else {
    e->err = got.error();
    // Release may have dropped (and uncharged) the entry meanwhile.
    if (auto it = ents_.find(k); it != ents_.end() && it->second == e) {
      ents_.erase(it);
      uncharge(raw);
    }
  }
  e->ready = true;
  l.unlock();
  readyCv_.notify_all();
  return got;
}

void ReadBudget::releaseChan(decodeKey k) {
  MutexLock l(cmu_);
  auto it = ents_.find(k);
  if (it == ents_.end()) return;
  decodeEnt* e = it->second.get();
  if (e->refs <= 0) return;
  if (--e->refs == 0) {
    e->prev = idleTail_;
    e->next = nullptr;
    (idleTail_ ? idleTail_->next : idleHead_) = e;
    idleTail_ = e;
    e->idle = true;
  }
}

void ReadBudget::Release() {
  MutexLock l(cmu_);
  for (auto& [k, e] : ents_) {
    uncharge(e->raw);
    e->prev = e->next = nullptr;
    e->idle = false;
  }
  ents_.clear();
  idleHead_ = idleTail_ = nullptr;
}

size_t ReadBudget::cachedEntries() const {
  MutexLock l(cmu_);
  return ents_.size();
}

size_t ReadBudget::idleEntries() const {
  MutexLock l(cmu_);
  size_t n = 0;
  for (decodeEnt* e = idleHead_; e != nullptr; e = e->next) n++;
  return n;
}

// ---- read context ----

namespace {
bool fileMissing(const Error& err) { return err.Errno() == ENOENT; }
}  // namespace

void readCtx::followPartIds() {
  const uint64_t cur = readAccess::partIdEpoch(*s);
  if (cur == idEpoch) return;
  idEpoch = cur;
  for (auto& [k, r] : views) aside.views.push_back(std::move(r));
  views.clear();
  for (auto& [k, p] : packs) {
    if (p.op) aside.packs.push_back(std::move(p.op));
  }
  packs.clear();
}

Result<segment::PackReader*> readCtx::packReader(uint32_t table, int64_t part, uint64_t* epoch) {
  // Every read asks for its parts' packs after taking its view, so a free that happened before
  // the view (and so before the id could name a new file in it) is seen here.
  followPartIds();
  partKey pk{table, part};
  if (auto it = packs.find(pk); it != packs.end()) {
    if (epoch != nullptr) *epoch = it->second.epoch;
    return it->second.op ? it->second.op->pr.get() : nullptr;
  }
  // Noted before the open: a purge after it marks whatever this opens as possibly stale.
  uint64_t seen = readAccess::tsMetaEpoch(*s);
  readAccess::fileWork(*s);
  // Only a missing file is remembered as "no pack"; other failures are returned each time.
  ASSIGN_OR_RETURN(std::shared_ptr<openPack> op, sharedPacks().get(packCache::key{static_cast<const StoreReads*>(s), pk}, readAccess::packPath(*s, table, part)));
  segment::PackReader* raw = op ? op->pr.get() : nullptr;
  packs.emplace(pk, ctxPack{std::move(op), seen});
  if (epoch != nullptr) *epoch = seen;
  return raw;
}

Result<ReaderPtr> readCtx::openChan(uint32_t table, uint32_t channel, int64_t part) {
  ASSIGN_OR_RETURN(segment::PackReader * pr, packReader(table, part));
  if (pr != nullptr) return chanFromPack(pr, table, part, channel);
  return openLegacy(chanKey{table, channel}, part);
}

Result<ReaderPtr> readCtx::chanFromPack(segment::PackReader* pr, uint32_t table, int64_t part, uint32_t channel) {
  decodeKey k{table, part, channel, idEpoch};
  readAccess::fileWork(*s);
  bool compressed = pr->Has(channel) && pr->ChannelCompressed(channel);
  if (compressed && !budget && budgetLimit > 0) budget = NewReadBudget(budgetLimit);
  if (budget && compressed) {
    auto fill = [&]() -> Result<ReaderPtr> {
      ASSIGN_OR_RETURN(std::unique_ptr<segment::Reader> r, pr->Channel(channel));
      if (!r) return segment::ErrCorrupt;  // the directory listed it
      return ReaderPtr(std::move(r));
    };
    ASSIGN_OR_RETURN(ReaderPtr r, budget->acquireChan(k, int64_t(pr->ChannelRawLen(channel)), fill));
    acq.emplace_back(k, r);
    return r;
  }
  if (auto it = views.find(k); it != views.end()) return it->second;
  ReaderPtr shared;
  auto op = packs.find(partKey{table, part});
  if (!compressed && op != packs.end() && op->second.op && op->second.op->pr.get() == pr) {
    // Plain channels are parsed once per file and shared with the other contexts.
    ASSIGN_OR_RETURN(shared, op->second.op->plainChannel(channel));
    if (shared) sharedViews.insert(shared.get());
  } else {
    // Compressed channels decoded without a budget stay this context's own.
    ASSIGN_OR_RETURN(std::unique_ptr<segment::Reader> r, pr->Channel(channel));
    if (r) shared = ReaderPtr(std::move(r));
  }
  if (shared) views.emplace(k, shared);
  return shared;
}

Result<ReaderPtr> readCtx::openLegacy(chanKey k, int64_t part) {
  auto r = segment::Reader::Open(readAccess::segPath(*s, k, part));
  if (!r.has_value()) {
    if (fileMissing(r.error())) return ReaderPtr();
    return r.error();
  }
  legacy.push_back(std::shared_ptr<segment::Reader>(std::move(*r)));
  return legacy.back();
}

cachedBlock* readCtx::borrowBlock(const ReaderPtr& r) {
  for (auto& b : blocks) {
    if (!b->inUse && sameOwner(b->r, r)) {
      b->inUse = true;
      return b.get();
    }
  }
  cachedBlock* got = nullptr;
  if (blocks.size() < kBlockSlots) {
    blocks.push_back(std::make_unique<cachedBlock>());
    got = blocks.back().get();
  } else {
    for (size_t i = 0; i < blocks.size() && got == nullptr; i++) {
      size_t j = (blockClock + i) % blocks.size();
      if (!blocks[j]->inUse) {
        got = blocks[j].get();
        blockClock = j + 1;
      }
    }
    if (got == nullptr) return nullptr;
  }
  got->r = r;
  got->idx = -1;
  got->inUse = true;
  return got;
}

void readCtx::releaseSince(size_t base) {
  if (!budget || base >= acq.size()) return;
  for (size_t i = base; i < acq.size(); i++) budget->releaseChan(acq[i].first);
  acq.resize(base);
}

void readCtx::Close() {
  releaseSince(0);
  if (ownBudget && budget) budget->Release();
  budget.reset();
  budgetLimit = 0;
  blocks.clear();
  forgetBlocks();
  memo.clear();
  plans.clear();
  memoView.reset();
  // Views point into the packs' mappings: drop them first. Dropping the last reference
  // (this context's or the store's pack cache's) unmaps a pack; close errors are of no
  // interest to a reader.
  views.clear();
  aside.views.clear();
  sharedViews.clear();
  packs.clear();
  aside.packs.clear();
  legacy.clear();
}

// ---- sessions ----

ReadSession::ReadSession(const storeImpl& s, std::unique_ptr<readCtx> rc) : s_(&s), rc_(std::move(rc)) {}
ReadSession::~ReadSession() { Close(); }

void ReadSession::Close() {
  if (!rc_) return;
  if (!rc_->pooled) {
    rc_->Close();
    rc_.reset();
    return;
  }
  readCtx& rc = *rc_;
  rc.releaseSince(0);
  if (rc.ownBudget && rc.budget) rc.budget->Release();
  rc.budget.reset();
  rc.budgetLimit = 0;
  rc.ownBudget = false;
  // Many tails held by an idle context would outlive the tail cache's bound; a few stay for
  // the next session, whose reads then find them without the shared cache's lock.
  if (rc.planTailBytes > readCtx::kIdlePlanTailBytes) rc.forgetPlanTails();
  rc.forgetBlocks();
  rc.idleAtDrops = rc.sharedPacks().drops();
  s_->giveSessionCtx(std::move(rc_));
}

const storeImpl& StoreReads::self() const { return static_cast<const storeImpl&>(*this); }

std::unique_ptr<ReadSession> StoreReads::NewReadSession() const {
  std::unique_ptr<readCtx> rc = takeSessionCtx();
  rc->budgetLimit = ReadSourceBudget.load(std::memory_order_relaxed);  // as NewStatementReadBudget, made on use
  rc->ownBudget = true;
  rc->pooled = true;
  return std::make_unique<ReadSession>(self(), std::move(rc));
}

namespace {

// The calling thread's session pool: threads are spread over the pools in turn.
size_t threadPool(size_t pools) {
  static std::atomic<size_t> next{0};
  static thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % pools;
}

// An idle context made fit to serve: closed first when what it holds belongs to an older
// view, or may be a file the pack cache let go since.
std::unique_ptr<readCtx> freshened(std::unique_ptr<readCtx> rc) {
  if (rc->memoView.expired() || rc->idleAtDrops != rc->sharedPacks().drops()) rc->Close();
  return rc;
}

}  // namespace

std::unique_ptr<readCtx> StoreReads::takeScanCtx() const {
  std::unique_ptr<readCtx> rc;
  {
    MutexLock l(scanCtxMu_);
    if (!scanCtxs_.empty()) {
      rc = std::move(scanCtxs_.back());
      scanCtxs_.pop_back();
    }
  }
  if (!rc) return std::make_unique<readCtx>(self());
  return freshened(std::move(rc));
}

std::unique_ptr<readCtx> StoreReads::takeSessionCtx() const {
  const size_t own = threadPool(kSessionPools);
  for (size_t i = 0; i < kSessionPools; i++) {
    sessionPool& p = sessionPools_[(own + i) % kSessionPools];
    std::unique_ptr<readCtx> rc;
    {
      MutexLock l(p.mu);
      if (p.idle.empty()) continue;
      rc = std::move(p.idle.back());
      p.idle.pop_back();
    }
    return freshened(std::move(rc));
  }
  return std::make_unique<readCtx>(self());
}

void StoreReads::giveSessionCtx(std::unique_ptr<readCtx> rc) const {
  sessionPool& p = sessionPools_[threadPool(kSessionPools)];
  {
    MutexLock l(p.mu);
    if (p.idle.size() < kSessionCtxs / kSessionPools) {
      p.idle.push_back(std::move(rc));
      return;
    }
  }
  rc->Close();  // after the lock: unmapping takes a while
}

void StoreReads::giveScanCtx(std::unique_ptr<readCtx> rc) const {
  rc->releaseSince(0);
  rc->forgetBlocks();
  rc->idleAtDrops = rc->sharedPacks().drops();
  MutexLock l(scanCtxMu_);
  if (scanCtxs_.size() < kScanCtxs) scanCtxs_.push_back(std::move(rc));
}

void StoreReads::dropScanCtxs() const {
  std::vector<std::unique_ptr<readCtx>> gone;  // closed after the locks
  {
    MutexLock l(scanCtxMu_);
    gone.swap(scanCtxs_);
  }
  for (sessionPool& p : sessionPools_) {
    MutexLock l(p.mu);
    for (auto& rc : p.idle) gone.push_back(std::move(rc));
    p.idle.clear();
  }
}

std::unique_ptr<ReadSession> StoreReads::NewReadSessionShared(std::shared_ptr<ReadBudget> b) const {
  auto rc = std::make_unique<readCtx>(self());
  rc->budget = std::move(b);
  return std::make_unique<ReadSession>(self(), std::move(rc));
}

}  // namespace vorn::engine
