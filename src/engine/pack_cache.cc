// The store's read caches: opened packs (a bounded LRU keyed by part, dropped by the store
// whenever it changes a part's files, and checked against the files on disk once a second) with
// the per-file readers of their plain channels, and decoded blocks of those readers.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

// The identity of the file at path; the errno (ENOENT when it is gone) on failure.
Result<fileIdent> statIdent(const std::string& path) { return fsutil::StatIdentity(path); }

// A plain channel's reader views the pack's mapping: it owns a reference to the pack so that
// the mapping lives as long as the reader does.
struct packView {
  std::shared_ptr<segment::PackReader> pack;
  std::unique_ptr<segment::Reader> r;  // destroyed before pack
};

}  // namespace

Result<ReaderPtr> openPack::plainChannel(uint32_t channel) {
  MutexLock l(mu_);
  if (auto it = views_.find(channel); it != views_.end()) return it->second;
  ASSIGN_OR_RETURN(std::unique_ptr<segment::Reader> r, pr->Channel(channel));
  ReaderPtr shared;
  if (r) {
    auto v = std::make_shared<packView>(packView{pr, std::move(r)});
    shared = ReaderPtr(v, v->r.get());
  }
  views_.emplace(channel, shared);  // absent channels are remembered too
  return shared;
}

Result<std::shared_ptr<openPack>> packCache::get(key k, const std::string& path) {
  maybeSweep();
  uint64_t gen;
  {
    MutexLock l(mu_);
    // The store is the only writer of its part files and drops the entry of every part whose
    // files it deletes or writes anew (forget), so a cached pack is served without looking at
    // the disk; the sweep notices what others did to the files.
    if (auto it = slots_.find(k); it != slots_.end() && it->second.pack->path == path) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.pack;
    }
    gen = forgets_.load(std::memory_order_relaxed);
  }
  Result<fileIdent> now = statIdent(path);
  if (!now.has_value()) {
    if (now.error().Errno() == ENOENT) return std::shared_ptr<openPack>();
    return now.error();
  }
  opens_.fetch_add(1, std::memory_order_relaxed);
  auto opened = segment::OpenPack(path);
  if (!opened.has_value()) {
    if (opened.error().Errno() == ENOENT) return std::shared_ptr<openPack>();  // removed meanwhile
    return opened.error();
  }
  std::unique_ptr<segment::PackReader> pr = std::move(*opened);
  auto op = std::make_shared<openPack>();
  op->path = path;
  op->ident = *now;
  op->pr = std::shared_ptr<segment::PackReader>(std::move(pr));
  // Cache it only when the file at the path kept its identity across the open, so that the
  // identity recorded is the one of the file mapped.
  Result<fileIdent> after = statIdent(path);
  if (!after.has_value() || *after != *now) return op;
  std::vector<std::shared_ptr<openPack>> evicted;
  {
    MutexLock l(mu_);
    // A part forgotten since the open may have been written anew after it: the file opened
    // here is served to this read only.
    if (forgets_.load(std::memory_order_relaxed) != gen) return op;
    auto [it, fresh] = slots_.try_emplace(k);
    if (!fresh) {
      // Another reader opened the part meanwhile: keep one copy of the same file.
      if (it->second.pack->ident == op->ident && it->second.pack->path == path) {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return it->second.pack;
      }
      evicted.push_back(std::move(it->second.pack));
      lru_.erase(it->second.lru);
    }
    lru_.push_front(k);
    it->second = slot{op, lru_.begin()};
    while (slots_.size() > cap_) {
      auto old = slots_.find(lru_.back());
      evicted.push_back(std::move(old->second.pack));
      slots_.erase(old);
      lru_.pop_back();
    }
  }
  return op;
}

bool packCache::has(key k) const {
  MutexLock l(mu_);
  return slots_.contains(k);
}

void readCtx::openTogether(const chanMemo& m, bool isMutable, chanKey ck, std::string_view entity, int64_t from,
                           int64_t to) {
  const uint32_t table = ck.table, channel = ck.channel;
  struct cold {
    packCache::key k;
    std::string path;
  };
  std::vector<cold> todo;
  for (size_t i = 0; i < m.parts.size(); i++) {
    const int64_t part = m.parts[i];
    if (m.res[i].resolved || (!isMutable && !bucketKeeps(part, from, to))) continue;
    tsMetaEnt tm;
    if (readAccess::tsMetaGet(*s, table, part, channel, &tm) && (tm.dead || tm.max < from || tm.min > to)) continue;
    const partKey pk{table, part};
    if (packs.contains(pk)) continue;
    packCache::key k{static_cast<const StoreReads*>(s), pk};
    if (!sharedPacks().has(k)) todo.push_back(cold{k, readAccess::packPath(*s, table, part)});
  }
  if (todo.size() < 2) return;
  static const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  runParallel(todo.size(), workers, [&](size_t i) {
    Result<std::shared_ptr<openPack>> op = sharedPacks().get(todo[i].k, todo[i].path);
    if (!op.has_value() || *op == nullptr || (*op)->pr->ChannelCompressed(channel)) return;
    Result<ReaderPtr> r = (*op)->plainChannel(channel);
    if (!r.has_value() || *r == nullptr) return;
    const segment::Reader& rd = **r;
    std::vector<size_t> blocks;
    for (size_t b = rd.SearchBlock(entity); b < rd.NumBlocks(); b++) {
      const segment::BlockSpan sp = rd.Span(b);
      if (sp.FirstEntity > entity) break;
      if (sp.MaxTS >= from && sp.MinTS <= to) blocks.push_back(b);
    }
    rd.AdviseBlocks(blocks);
    // The first few are decoded into the shared block cache here, beside the other parts'.
    if (blockCache* bc = s->caches_->blocks()) {
      for (size_t j = 0; j < std::min(blocks.size(), kDecodeTogether); j++) (void)bc->get(*r, blocks[j]);
    }
  });
}

void packCache::forget(key k) {
  std::shared_ptr<openPack> gone;  // unmapped after the lock
  {
    MutexLock l(mu_);
    forgets_++;
    if (auto it = slots_.find(k); it != slots_.end()) {
      gone = std::move(it->second.pack);
      lru_.erase(it->second.lru);
      slots_.erase(it);
    }
  }
}

void packCache::forgetOwner(const void* owner) {
  std::vector<std::shared_ptr<openPack>> gone;  // unmapped after the lock
  {
    MutexLock l(mu_);
    forgets_++;
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->first.owner == owner) {
        gone.push_back(std::move(it->second.pack));
        lru_.erase(it->second.lru);
        slots_.erase(it);
      }
      it = next;
    }
  }
}

size_t packCache::size() const {
  MutexLock l(mu_);
  return slots_.size();
}

void packCache::maybeSweep() {
  {
    MutexLock l(mu_);
    auto now = std::chrono::steady_clock::now();
    if (now - lastSweep_ < kSweepEvery) return;
    lastSweep_ = now;
  }
  sweepNow();
}

void packCache::sweepNow() {
  std::vector<std::shared_ptr<openPack>> held;
  {
    MutexLock l(mu_);
    held.reserve(slots_.size());
    for (const auto& [k, sl] : slots_) held.push_back(sl.pack);
  }
  // A file deleted or replaced by someone other than the store (an operator restoring a
  // directory by hand) is noticed here; an entry of a deleted file would also keep its disk
  // space held until the part id is looked up again.
  std::vector<const openPack*> gone;
  for (const auto& op : held) {
    Result<fileIdent> id = statIdent(op->path);
    if (!id.has_value() || *id != op->ident) gone.push_back(op.get());
  }
  if (gone.empty()) return;
  std::vector<std::shared_ptr<openPack>> dropped;
  {
    MutexLock l(mu_);
    forgets_++;
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (std::find(gone.begin(), gone.end(), it->second.pack.get()) != gone.end()) {
        dropped.push_back(std::move(it->second.pack));
        lru_.erase(it->second.lru);
        slots_.erase(it);
      }
      it = next;
    }
  }
}

// ---- decoded blocks ----

namespace {

// Heap bytes a decoded block holds (buffers by capacity; texts beyond the small-string size).
int64_t blockBytes(const segment::DecodedBlock& b) {
  auto strs = [](const std::vector<std::string>& v) {
    int64_t n = int64_t(v.capacity() * sizeof(std::string));
    for (const std::string& s : v) {
      if (s.capacity() > 15) n += int64_t(s.capacity());
    }
    return n;
  };
  return int64_t(sizeof(b) + b.scratch.capacity() + b.runNames.capacity() +
                 b.Runs.capacity() * sizeof(segment::EntityRun) +
                 (b.Entities.capacity() + b.Strs.capacity() + b.dict.capacity()) * sizeof(std::string_view) +
                 (b.TS.capacity() + b.I64.capacity()) * sizeof(int64_t) + b.F64.capacity() * sizeof(double)) +
         strs(b.ownedEntities) + strs(b.ownedStrs);
}

}  // namespace

Result<blockCache::BlockPtr> blockCache::get(const ReaderPtr& r, size_t i) {
  if (BlockPtr b = lru_.find(r, i)) return b;
  decodes_.fetch_add(1, std::memory_order_relaxed);
  auto blk = std::make_shared<segment::DecodedBlock>();
  RETURN_IF_ERROR(r->CompactBlock(i, *blk));  // entity runs only: about half the memory of a full block
  const int64_t n = blockBytes(*blk);
  return lru_.put(r, i, std::move(blk), n);
}

blockCache::BlockPtr blockCache::put(const ReaderPtr& r, size_t i, std::shared_ptr<segment::DecodedBlock> b) {
  const int64_t n = blockBytes(*b);
  return lru_.put(r, i, std::move(b), n);
}

// ---- the node's caches ----

ReadCaches::ReadCaches(int64_t blockBytes, size_t openPacks)
    : packs_(std::make_unique<packCache>(openPacks == 0 ? kDefaultOpenPacks : openPacks)) {
  if (blockBytes > 0) {
    blocks_ = std::make_unique<blockCache>(blockBytes);
    tails_ = std::make_unique<tailCache>(std::max<int64_t>(blockBytes / kTailShare, 1), blocks_.get());
  }
}
ReadCaches::~ReadCaches() = default;

int64_t ReadCaches::BlockCap() const { return blocks_ ? blocks_->cap() : 0; }
int64_t ReadCaches::BlockBytes() const { return blocks_ ? blocks_->bytes() : 0; }
size_t ReadCaches::Blocks() const { return blocks_ ? blocks_->size() : 0; }
uint64_t ReadCaches::BlockDecodes() const { return blocks_ ? blocks_->decodes() : 0; }
size_t ReadCaches::PackCap() const { return packs_->cap(); }
size_t ReadCaches::OpenPacks() const { return packs_->size(); }
uint64_t ReadCaches::PackOpens() const { return packs_->opens(); }

std::shared_ptr<ReadCaches> NewReadCaches(int64_t blockBytes, size_t openPacks) {
  return std::make_shared<ReadCaches>(blockBytes, openPacks);
}

StoreReads::StoreReads(std::shared_ptr<ReadCaches> caches) : caches_(std::move(caches)) {}
// The caches may outlive the store: its open packs (descriptors and mappings) go with it.
StoreReads::~StoreReads() {
  dropScanCtxs();
  caches_->packs().forgetOwner(this);
}

void StoreReads::forgetCachedPack(uint32_t table, int64_t part) const {
  dropScanCtxs();
  caches_->packs().forget(packCache::key{this, partKey{table, part}});
}

}  // namespace vorn::engine
