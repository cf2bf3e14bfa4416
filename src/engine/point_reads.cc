// Reads of current data: the per-entity snapshot of a channel, the newest value of one entity
// (Latest, Shadow), the block tails, integer-range candidates and the channel list of a table
// (the newest values of every entity and the entity lists are in latest_table.cc). Ties: a
// memtable value beats every part at the same ts, the active memtable the frozen one, the later
// write within a memtable, and a later part in read order an earlier one; values at or before
// the entity's tombstone horizon are hidden.
#include <algorithm>
#include <cmath>
#include <span>

#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

bool sameValue(const record::Value& a, const record::Value& b) {
  if (a.Kind != b.Kind) return false;
  switch (a.Kind) {
    case record::KindF64:
      return a.F64 == b.F64 || (std::isnan(a.F64) && std::isnan(b.F64));
    case record::KindI64:
      return a.I64 == b.I64;
    default:
      return a.Str == b.Str;
  }
}

bool bucketKeeps(int64_t part, int64_t from, int64_t to) {
  int64_t bFrom = bucketOfTS(from), bTo = bucketOfTS(to);
  int64_t b;
  if (!partBucket(part, &b)) return true;  // attached packages are always read
  return b >= bFrom && b <= bTo;
}

bool tableMutable(const storeImpl& s, uint32_t table) {
  std::shared_ptr<const TableDef> td = readAccess::table(s, table);
  return td && td->Mutable;
}

std::shared_ptr<blockTails> tailsOfBlock(const segment::DecodedBlock& b) {
  auto t = std::make_shared<blockTails>();
  if (b.compact) {
    t->ents.reserve(b.Runs.size());
    t->ts.reserve(b.Runs.size());
    t->vals.reserve(b.Runs.size());
  }
  b.ForEachRun([&](std::string_view ent, size_t, size_t end) {
    const size_t last = end - 1;
    t->ents.emplace_back(ent);
    t->ts.push_back(b.TS[last]);
    b.ValueInto(last, t->vals.emplace_back());
  });
  return t;
}

namespace {

// Persisted horizon of the entity in the view.
int64_t persistedHorizon(const readView& v, uint32_t table, std::string_view entity) {
  const horizonMap* m = v.horizons(table);
  if (m == nullptr) return kMinTS;
  auto it = m->find(asKey(entity));
  return it == m->end() ? kMinTS : it->second;
}

void memChannels(const readView& v, uint32_t table, absl::flat_hash_set<uint32_t>& out) {
  for (const memtable* m : {v.activeMem(), v.frozenRows(table)}) {
    if (m != nullptr) m->channels(table, out);
  }
}

// The newest ts the reader can hold for the entity within ts <= at (block bounds only);
// false when no block can hold the entity at or before at.
bool entityTSBound(const segment::Reader& r, std::string_view entity, int64_t at, int64_t* bound) {
  bool any = false;
  for (size_t i = r.SearchBlock(entity); i < r.NumBlocks(); i++) {
    segment::BlockSpan sp = r.Span(i);
    if (sp.FirstEntity > entity) break;
    if (sp.MinTS > at) continue;
    int64_t b = std::min(sp.MaxTS, at);
    if (!any || b > *bound) *bound = b;
    any = true;
  }
  return any;
}

// The entity's last row with ts <= at in the reader (greatest ts; the later row among equal
// ts), walking its blocks from the last one back so that usually one block is looked at.
// A block wholly at or before at answers from its tails; other blocks come from the store's
// block cache when there is one, else are decoded into blk.
Result<bool> lastRowAtOrBefore(readCtx& rc, const ReaderPtr& rp, std::string_view entity, int64_t at,
                               segment::DecodedBlock& blk, Sample* out) {
  const segment::Reader& r = *rp;
  blockCache* cache = rc.sharedBlocks(rp.get());
  tailCache* tails = cache != nullptr ? rc.sharedTails(rp.get()) : nullptr;
  size_t first = r.SearchBlock(entity);
  size_t end = first;
  while (end < r.NumBlocks() && r.Span(end).FirstEntity <= entity) end++;
  for (size_t i = end; i-- > first;) {
    const segment::BlockSpan sp = r.Span(i);
    if (sp.MinTS > at) continue;
    blockCache::BlockPtr held;  // keeps a cached block alive while its row is read
    if (tails != nullptr && sp.MaxTS <= at) {
      ASSIGN_OR_RETURN(tailCache::TailsPtr t, rc.blockTailsOf(rp, i, *tails));
      if (t->viaBlock) {
        ASSIGN_OR_RETURN(held, tails->blockOf(*t, rp, i));
      } else {
        ptrdiff_t j = t->find(entity);
        if (j < 0) continue;
        out->TS = t->ts[size_t(j)];
        assignValue(out->Val, t->vals[size_t(j)]);
        return true;
      }
    }
    const segment::DecodedBlock* b = &blk;
    if (held != nullptr) {
      b = held.get();
    } else if (cache != nullptr) {
      ASSIGN_OR_RETURN(held, cache->get(rp, i));
      b = held.get();
    } else {
      RETURN_IF_ERROR(r.Block(i, blk));
    }
    auto [lo, hi] = b->EntityRows(entity);
    if (lo == hi) continue;
    // Rows of one entity are sorted by ts: the last row with ts <= at.
    auto it = std::upper_bound(b->TS.begin() + lo, b->TS.begin() + hi, at);
    size_t n = size_t(it - b->TS.begin());
    if (n == lo) continue;
    out->TS = b->TS[n - 1];
    b->ValueInto(n - 1, out->Val);
    return true;
  }
  return false;
}

int64_t tailsBytes(const blockTails& t) {
  int64_t n = int64_t(sizeof(t) + t.ents.capacity() * sizeof(std::string) + t.ts.capacity() * sizeof(int64_t) +
                      t.vals.capacity() * sizeof(record::Value));
  for (const std::string& e : t.ents) n += e.capacity() > 15 ? int64_t(e.capacity()) : 0;
  for (const record::Value& v : t.vals) n += v.Str.capacity() > 15 ? int64_t(v.Str.capacity()) : 0;
  return n;
}

}  // namespace

// ---- block tails ----

Result<tailCache::TailsPtr> tailCache::get(const ReaderPtr& r, size_t i, blockCache* blocks) {
  if (TailsPtr t = find(r, i)) return t;
  builds_.fetch_add(1, std::memory_order_relaxed);
  blockCache::BlockPtr held;
  if (blocks != nullptr) {
    ASSIGN_OR_RETURN(held, blocks->get(r, i));
  } else {
    auto own = std::make_shared<segment::DecodedBlock>();
    RETURN_IF_ERROR(r->CompactBlock(i, *own));
    // A block read through its tails is kept by the block cache; other blocks are let go.
    held = tailsViaBlock(*own) && blocks_ != nullptr ? blocks_->put(r, i, std::move(own)) : std::move(own);
  }
  std::shared_ptr<blockTails> t;
  if (tailsViaBlock(*held) && blocks_ != nullptr) {
    t = std::make_shared<blockTails>();
    t->viaBlock = true;
    t->block = held;
  } else {
    t = tailsOfBlock(*held);
  }
  const int64_t n = tailsBytes(*t);
  t->bytes = n;
  return lru_.put(r, i, std::move(t), n);
}

Result<std::shared_ptr<const segment::DecodedBlock>> tailCache::blockOf(const blockTails& t, const ReaderPtr& r,
                                                                        size_t i) {
  if (std::shared_ptr<const segment::DecodedBlock> b = t.block.lock()) return b;
  if (blocks_ == nullptr) return segment::ErrCorrupt;  // tails read from a block need the block cache
  return blocks_->get(r, i);
}

Result<tailCache::TailsPtr> readCtx::blockTailsOf(const ReaderPtr& r, size_t i, tailCache& tc) {
  return tailMemo.get(r, i, [&] { return tc.get(r, i, s->caches_->blocks()); });
}

Result<blockCache::BlockPtr> readCtx::sharedBlock(const ReaderPtr& r, size_t i, blockCache& bc) {
  return blockMemo.get(r, i, [&] { return bc.get(r, i); });
}

Error snapshotTD(readCtx& rc, bool isMutable, chanKey k, std::string_view entity, int64_t from, int64_t to,
                 snapshotResult& out) {
  return snapshotIn(rc, readAccess::view(*rc.s), isMutable, k, entity, from, to, out);
}

Error snapshotIn(readCtx& rc, viewPtr v, bool isMutable, chanKey k, std::string_view entity, int64_t from, int64_t to,
                 snapshotResult& out) {
  const storeImpl& s = *rc.s;
  out.mem.clear();
  out.readers.clear();
  out.parts.clear();
  out.hiTS.clear();
  int64_t memTomb = kMinTS;
  // Everything below works from the view: no store lock is held while files are opened.
  if (const memtable* fr = v->frozenRows(k.table)) {
    memTomb = std::max(memTomb, fr->collect(k, entity, from, to, out.mem));
  } else if (const memtable* ft = v->frozenTombs(k.table)) {
    memTomb = std::max(memTomb, ft->tombOf(k.table, entity));
  }
  memTomb = std::max(memTomb, v->activeMem()->collect(k, entity, from, to, out.mem));
  const int64_t persisted = persistedHorizon(*v, k.table, entity);
  // The channel's parts under this view and what is known of each: resolved once per context
  // and view, so the reads of many entities look at the files once.
  readCtx::chanMemo& m = rc.memoFor(v, k);
  if (!m.listed) {
    m.parts = readAccess::partsInReadOrder(s, *v, k);
    m.res.assign(m.parts.size(), readCtx::partRes{});
    m.listed = true;
  }
  // Files are opened while the view is held (a view keeps the files it lists on disk); the
  // channels are looked at after it is released.
  struct pending {
    size_t i;
    segment::PackReader* pr;  // null: a stand-alone segment
    ReaderPtr r;
    bool metaKnown;
    uint64_t epoch;  // the extent purge epoch noted before the file was opened
  };
  // Packs not open yet are opened all at once, by the context's first read of the channel:
  // once they are open, later entities would pay only the shared cache's lock per part.
  if (!m.openedTogether) {
    m.openedTogether = true;
    rc.openTogether(m, isMutable, k, entity, from, to);
  }
  std::vector<size_t>& cand = rc.snapCand;  // parts that may hold rows in [from, to], in read order
  cand.clear();
  std::vector<pending> pend;
  for (size_t i = 0; i < m.parts.size(); i++) {
    const int64_t part = m.parts[i];
    if (!isMutable && !bucketKeeps(part, from, to)) continue;
    if (m.res[i].resolved) {
      if (!m.res[i].dead) cand.push_back(i);
      continue;
    }
    tsMetaEnt tm;
    const bool metaKnown = readAccess::tsMetaGet(s, k.table, part, k.channel, &tm);
    if (metaKnown && (tm.dead || tm.max < from || tm.min > to)) continue;
    uint64_t epoch = 0;
    ASSIGN_OR_RETURN(segment::PackReader * pr, rc.packReader(k.table, part, &epoch));
    ReaderPtr lr;
    if (pr == nullptr) {
      epoch = readAccess::tsMetaEpoch(s);
      ASSIGN_OR_RETURN(lr, rc.openLegacy(k, part));
    }
    pend.push_back({i, pr, std::move(lr), metaKnown, epoch});
    cand.push_back(i);
  }
  v.reset();
  for (pending& p : pend) {
    const int64_t part = m.parts[p.i];
    const size_t pinsBefore = rc.pins();
    if (p.pr != nullptr) {
      ASSIGN_OR_RETURN(p.r, rc.chanFromPack(p.pr, k.table, part, k.channel));
    }
    std::optional<I64Range> tr = p.r ? p.r->TSRange() : std::nullopt;
    if (!p.metaKnown || !tr) {
      const tsMetaEnt ent = tr ? tsMetaEnt{tr->Lo, tr->Hi, false} : tsMetaEnt{0, 0, true};
      if (p.pr != nullptr) readAccess::extentComputed(s);
      readAccess::tsMetaPut(s, k.table, part, k.channel, ent, p.epoch);
    }
    // A reader pinned on the budget is given back at the end of the caller's scope: it is
    // looked up again by the next call rather than kept here.
    if (rc.pins() == pinsBefore) {
      readCtx::partRes& known = m.res[p.i];
      known.resolved = true;
      known.dead = !tr.has_value();
      known.r = p.r;
      if (tr) known.ext = *tr;
    }
    if (!tr) p.r = nullptr;
  }
  size_t pi = 0;
  for (size_t i : cand) {
    ReaderPtr r;
    I64Range ext;
    if (pi < pend.size() && pend[pi].i == i) {
      r = pend[pi++].r;
      if (r == nullptr) continue;
      ext = *r->TSRange();
    } else {
      r = m.res[i].r;
      ext = m.res[i].ext;
    }
    if (ext.Hi < from || ext.Lo > to) continue;
    if ((ext.Lo < from || ext.Hi > to) && !r->OverlapsTS(from, to)) continue;
    out.readers.push_back(std::move(r));
    out.parts.push_back(m.parts[i]);
    out.hiTS.push_back(ext.Hi);
  }
  std::stable_sort(out.mem.begin(), out.mem.end(), [](const Sample& a, const Sample& b) { return a.TS < b.TS; });
  out.tomb = std::max(memTomb, persisted);
  return {};
}

Error snapshot(readCtx& rc, chanKey k, std::string_view entity, int64_t from, int64_t to, snapshotResult& out) {
  return snapshotTD(rc, tableMutable(*rc.s, k.table), k, entity, from, to, out);
}

Result<std::optional<Sample>> latestCtx(readCtx& rc, chanKey k, std::string_view entity, int64_t at) {
  return latestIn(rc, readAccess::view(*rc.s), tableMutable(*rc.s, k.table), k, entity, at);
}

Result<std::optional<Sample>> latestIn(readCtx& rc, viewPtr v, bool isMutable, chanKey k, std::string_view entity,
                                       int64_t at) {
  snapshotResult& snap = rc.latestSnap;
  // The readers go when the call ends: a reader pinned on the budget is given back by the
  // caller's scope and must not live on here.
  struct dropReaders {
    snapshotResult& s;
    ~dropReaders() { s.readers.clear(); }
  } drop{snap};
  RETURN_IF_ERROR(snapshotIn(rc, std::move(v), isMutable, k, entity, kMinTS, at, snap));
  // The answer is the value of greatest ts; among equal ts the memtable's (the last written),
  // then the later part in read order, then the later row of a part. rank is the read-order
  // position of the candidate's part, kMemRank for a memtable value.
  constexpr size_t kMemRank = SIZE_MAX;
  std::optional<Sample> cand;
  size_t rank = kMemRank;
  if (!snap.mem.empty()) cand = snap.mem.back();  // greatest ts, the last written among equal
  // Parts are read by their newest ts, greatest first (compaction registers parts holding older
  // rows after newer ones, so read order says little about age), and the walk ends at the first
  // part that cannot hold a value beating the candidate. A run that holds the entity does not
  // end the walk by itself, since an older run can hold a newer ts (out-of-order writes across
  // folds, a clock step).
  auto beats = [&](int64_t ts, size_t r) { return !cand || ts > cand->TS || (ts == cand->TS && r > rank); };
  std::vector<size_t>& order = rc.latestOrder;
  order.resize(snap.readers.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
    snap.hiTS[i] = std::min(snap.hiTS[i], at);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return snap.hiTS[a] != snap.hiTS[b] ? snap.hiTS[a] > snap.hiTS[b] : a > b;
  });
  segment::DecodedBlock& blk = rc.latestBlock;
  Sample got;
  for (size_t i : order) {
    // Sorted by (newest ts, position) descending: no later part can beat the candidate either.
    if (!beats(snap.hiTS[i], i)) break;
    int64_t bound = 0;
    if (!entityTSBound(*snap.readers[i], entity, at, &bound)) continue;
    if (!beats(bound, i)) continue;
    ASSIGN_OR_RETURN(bool found, lastRowAtOrBefore(rc, snap.readers[i], entity, at, blk, &got));
    if (found && beats(got.TS, i)) {
      cand = got;
      rank = i;
    }
  }
  if (cand && cand->TS > snap.tomb) return cand;
  return std::nullopt;
}

int64_t StoreReads::TombstoneHorizon(uint32_t table, std::string_view entity) const {
  const storeImpl& s = self();
  viewPtr view = readAccess::view(s);
  ReaderLock pub(readAccess::publish(s));
  int64_t h = std::max(persistedHorizon(*view, table, entity), view->activeMem()->tombOf(table, entity));
  for (const memtable* m : {view->frozenRows(table), view->frozenTombs(table)}) {
    if (m != nullptr) h = std::max(h, m->tombOf(table, entity));
  }
  return h;
}

Result<std::optional<Sample>> StoreReads::Latest(uint32_t table, uint32_t channel, std::string_view entity,
                                                 int64_t at) const {
  readCtx rc(self());
  return latestCtx(rc, chanKey{table, channel}, entity, at);
}

namespace {

// r.SearchBlock(entity), looking first at the block hint and the one after it.
size_t searchFrom(const segment::Reader& r, size_t hint, std::string_view entity) {
  const size_t n = r.NumBlocks();
  // Blocks are sorted by entity: when the block before hint ends below the entity, so do all
  // blocks before it.
  if (hint < n && (hint == 0 || r.Span(hint - 1).LastEntity < entity)) {
    if (r.Span(hint).LastEntity >= entity) return hint;
    if (hint + 1 == n || r.Span(hint + 1).LastEntity >= entity) return hint + 1;
  }
  return r.SearchBlock(entity);
}

// The blocks of the part that may hold the entity, [first, end), and the newest ts they
// hold; false when there is none.
bool entityBlocks(readCtx::planPart& p, std::string_view entity, size_t* first, size_t* end, int64_t* bound) {
  const segment::Reader& r = *p.r;
  size_t i = searchFrom(r, p.hintFirst, entity);
  p.hintFirst = i;
  *first = i;
  bool any = false;
  for (; i < r.NumBlocks(); i++) {
    const segment::BlockSpan sp = r.Span(i);
    if (sp.FirstEntity > entity) break;
    if (!any || sp.MaxTS > *bound) *bound = sp.MaxTS;
    any = true;
  }
  *end = i;
  return any;
}

// Whether block b of r can hold the last row of some entity of the file: not when it lies
// wholly inside one entity's run that goes on in the next block.
bool holdsLastRow(const segment::Reader& r, size_t b) {
  if (b + 1 >= r.NumBlocks()) return true;
  const segment::BlockSpan sp = r.Span(b);
  return !(sp.FirstEntity == sp.LastEntity && r.Span(b + 1).FirstEntity == sp.LastEntity);
}

// The channel's newest-value plan under v, built on first use from the snapshot of the
// whole time line (which does not depend on the entity, only the memtable part does).
Result<readCtx::latestPlan*> latestPlanOf(readCtx& rc, const viewPtr& v, bool isMutable, chanKey k,
                                          std::string_view entity) {
  readCtx::latestPlan& plan = rc.planFor(v, k);
  if (plan.built) return &plan;
  snapshotResult& snap = rc.latestSnap;
  struct dropReaders {
    snapshotResult& s;
    ~dropReaders() { s.readers.clear(); }
  } drop{snap};
  const size_t pins = rc.pins();
  RETURN_IF_ERROR(snapshotIn(rc, v, isMutable, k, entity, kMinTS, kMaxTS, snap));
  plan.built = true;
  plan.usable = rc.pins() == pins;
  if (!plan.usable) return &plan;
  // The walk order of latestIn for reads up to the newest ts: newest ts first, the later
  // part in read order among equal.
  std::vector<size_t>& order = rc.latestOrder;
  order.resize(snap.readers.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return snap.hiTS[a] != snap.hiTS[b] ? snap.hiTS[a] > snap.hiTS[b] : a > b;
  });
  plan.parts.clear();
  plan.parts.reserve(order.size());
  for (size_t i : order) {
    readCtx::planPart& p = plan.parts.emplace_back();
    p.r = snap.readers[i];
    p.hi = snap.hiTS[i];
    p.rank = i;
    p.tails = rc.sharedBlocks(p.r.get()) != nullptr ? rc.sharedTails(p.r.get()) : nullptr;
  }
  return &plan;
}

// Remembers the tails of block i of the plan's part.
const blockTails* keepTails(readCtx& rc, readCtx::planPart& p, size_t i, tailCache::TailsPtr t) {
  if (p.seen.empty()) p.seen.resize(p.r->NumBlocks());
  if (!p.seen[i]) {
    rc.planTails++;
    rc.planTailBytes += t->bytes;
  }
  p.seen[i] = std::move(t);
  return p.seen[i].get();
}

// Blocks read ahead at a forward miss: the first time, then twice as many each time up to
// the most.
constexpr size_t kAheadFirst = 8, kAheadMost = 256;

// Asks the CPU to fetch what a look-up in the tails touches, so that the channels of one call
// wait for their tails' memory together rather than one after another.
void prefetchTails(const blockTails* t) {
  __builtin_prefetch(t->ents.data());
  __builtin_prefetch(t->ts.data());
  __builtin_prefetch(t->vals.data());
}

// Notes that the walk will first look at block i of p. When its tails must be made, they are
// wanted, and when this context's previous miss on p was an earlier block (entities read in
// ascending order), so are those of the next blocks that can hold a last row.
void wantTails(readCtx& rc, readCtx::planPart& p, size_t i, std::vector<readCtx::tailWant>& wants) {
  if (!p.seen.empty() && p.seen[i]) {
    prefetchTails(p.seen[i].get());
    return;
  }
  if (tailCache::TailsPtr t = p.tails->find(p.r, i)) {
    prefetchTails(keepTails(rc, p, i, std::move(t)));
    return;
  }
  wants.push_back({&p, i, nullptr, {}});
  const bool forward = p.lastMiss >= 0 && size_t(p.lastMiss) < i;
  p.lastMiss = int64_t(i);
  if (!forward) {
    p.ahead = 0;
    return;
  }
  p.ahead = std::clamp(p.ahead * 2, kAheadFirst, kAheadMost);
  const segment::Reader& r = *p.r;
  for (size_t b = i + 1, n = 0; b < r.NumBlocks() && n < p.ahead; b++) {
    if (!holdsLastRow(r, b) || (!p.seen.empty() && p.seen[b])) continue;
    if (tailCache::TailsPtr t = p.tails->find(p.r, b)) {
      keepTails(rc, p, b, std::move(t));
      continue;
    }
    wants.push_back({&p, b, nullptr, {}});
    n++;
  }
}

// Makes the wanted tails through the shared tail cache: on several threads when there are a
// few, after the kernel was asked to read each reader's blocks. The decoded blocks are not
// put in the block cache: newest values need only the tails, and filling the cache with
// thousands of blocks took about a third of a cold call's CPU.
Error makeWanted(readCtx& rc, std::vector<readCtx::tailWant>& wants) {
  if (wants.empty()) return {};
  if (wants.size() > 1) {
    // Wants of one part stand together, in ascending block order.
    for (size_t a = 0; a < wants.size();) {
      size_t b = a;
      rc.adviseScratch.clear();
      for (; b < wants.size() && wants[b].part == wants[a].part; b++) rc.adviseScratch.push_back(wants[b].block);
      wants[a].part->r->AdviseBlocks(rc.adviseScratch);
      a = b;
    }
  }
  // As many threads as a fold step takes, once there are a few blocks.
  runParallel(wants.size(), wants.size() >= 4 ? mergeWorkers() : 1, [&](size_t m) {
    readCtx::tailWant& w = wants[m];
    Result<tailCache::TailsPtr> t = w.part->tails->get(w.part->r, w.block, nullptr);
    if (t.has_value()) {
      w.got = std::move(*t);
    } else {
      w.err = t.error();
    }
  });
  for (readCtx::tailWant& w : wants) {
    if (!w.err.ok()) return w.err;
    keepTails(rc, *w.part, w.block, std::move(w.got));
  }
  wants.clear();
  return {};
}

// The entity's newest memtable value of k into w (greatest ts, the later write among equal,
// the active memtable after the frozen one, as the snapshot orders them) and its horizon.
void memNewest(readCtx& rc, const readView& v, chanKey k, std::string_view entity, readCtx::newestWalk& w) {
  std::vector<Sample>& mem = rc.latestSnap.mem;
  mem.clear();
  int64_t memTomb = kMinTS;
  if (const memtable* fr = v.frozenRows(k.table)) {
    memTomb = std::max(memTomb, fr->collect(k, entity, kMinTS, kMaxTS, mem));
  } else if (const memtable* ft = v.frozenTombs(k.table)) {
    memTomb = std::max(memTomb, ft->tombOf(k.table, entity));
  }
  memTomb = std::max(memTomb, v.activeMem()->collect(k, entity, kMinTS, kMaxTS, mem));
  w.tomb = std::max(memTomb, persistedHorizon(v, k.table, entity));
  w.cand.reset();
  w.rank = readCtx::kMemRank;
  const Sample* best = nullptr;
  for (const Sample& m : mem) {
    if (best == nullptr || m.TS >= best->TS) best = &m;
  }
  if (best != nullptr) w.cand = *best;
}

// The entity's last row in the part's blocks [first, end): greatest ts, the later row among
// equal ts.
Result<bool> planLastRow(readCtx& rc, readCtx::planPart& p, size_t first, size_t end, std::string_view entity,
                         Sample* out) {
  for (size_t i = end; i-- > first;) {
    if (p.tails != nullptr) {
      const blockTails* t = !p.seen.empty() ? p.seen[i].get() : nullptr;
      if (t == nullptr) {
        ASSIGN_OR_RETURN(tailCache::TailsPtr got, p.tails->get(p.r, i, rc.storeBlocks()));
        t = keepTails(rc, p, i, std::move(got));
      }
      if (t->viaBlock) {
        ASSIGN_OR_RETURN(blockCache::BlockPtr b, p.tails->blockOf(*t, p.r, i));
        auto [lo, hi] = b->EntityRows(entity);
        if (lo == hi) continue;
        out->TS = b->TS[hi - 1];
        b->ValueInto(hi - 1, out->Val);
        return true;
      }
      // The entry after the last one found, else a search.
      const size_t next = p.hintBlock == i ? p.hintEntry + 1 : 0;
      const ptrdiff_t j = next < t->ents.size() && t->ents[next] == entity ? ptrdiff_t(next) : t->find(entity);
      if (j < 0) continue;
      p.hintBlock = i;
      p.hintEntry = size_t(j);
      out->TS = t->ts[size_t(j)];
      assignValue(out->Val, t->vals[size_t(j)]);
      return true;
    }
    segment::DecodedBlock& b = rc.latestBlock;
    RETURN_IF_ERROR(p.r->Block(i, b));
    auto [lo, hi] = b.EntityRows(entity);
    if (lo == hi) continue;
    out->TS = b.TS[hi - 1];
    b.ValueInto(hi - 1, out->Val);
    return true;
  }
  return false;
}

// The rest of w's walk over its plan's parts, newest first.
Error finishWalk(readCtx& rc, readCtx::newestWalk& w, std::string_view entity) {
  Sample got;
  for (readCtx::planPart& p : w.plan->parts) {
    // Parts are sorted by (newest ts, rank) descending: no later part can beat the candidate.
    if (!w.beats(p.hi, p.rank)) break;
    size_t first = 0, end = 0;
    int64_t bound = 0;
    if (!entityBlocks(p, entity, &first, &end, &bound) || !w.beats(bound, p.rank)) continue;
    ASSIGN_OR_RETURN(bool found, planLastRow(rc, p, first, end, entity, &got));
    if (found && w.beats(got.TS, p.rank)) {
      w.cand = got;
      w.rank = p.rank;
    }
  }
  return {};
}

}  // namespace

Result<absl::flat_hash_map<uint32_t, Sample>> ReadSession::Shadow(uint32_t table, std::string_view entity) {
  absl::flat_hash_map<uint32_t, Sample> out;
  RETURN_IF_ERROR(ShadowInto(table, entity, out));
  return out;
}

Error ReadSession::ShadowInto(uint32_t table, std::string_view entity, absl::flat_hash_map<uint32_t, Sample>& out) {
  return shadowInto(table, entity, nullptr, out);
}

Error ReadSession::ShadowInto(uint32_t table, std::string_view entity, std::span<const uint32_t> only,
                              absl::flat_hash_map<uint32_t, Sample>& out) {
  return shadowInto(table, entity, &only, out);
}

Error ReadSession::shadowInto(uint32_t table, std::string_view entity, const std::span<const uint32_t>* only,
                              absl::flat_hash_map<uint32_t, Sample>& out) {
  out.clear();
  pinScope scope(*rc_);
  readCtx& rc = *rc_;
  // One view, one schema look-up and one channel list for every channel of the call.
  viewPtr v = readAccess::view(*s_);
  const bool isMutable = tableMutable(*s_, table);
  std::vector<uint32_t>& chans = rc.shadowChans;
  channelsIn(rc, v, table, chans);
  if (only != nullptr) {
    std::erase_if(chans, [only](uint32_t ch) { return !std::binary_search(only->begin(), only->end(), ch); });
  }
  out.reserve(chans.size());
  if (rc.planTails > readCtx::kPlanTails) rc.forgetPlanTails();
  // Each channel's walk first takes its memtable candidate and chooses the block it will look
  // at first; the missing tails of all those blocks are made together, then the walks go on.
  std::vector<readCtx::newestWalk>& walks = rc.walks;
  walks.resize(std::max(walks.size(), chans.size()));
  std::vector<readCtx::tailWant>& wants = rc.wants;
  wants.clear();
  for (size_t c = 0; c < chans.size(); c++) {
    const chanKey k{table, chans[c]};
    readCtx::newestWalk& w = walks[c];
    ASSIGN_OR_RETURN(readCtx::latestPlan * plan, latestPlanOf(rc, v, isMutable, k, entity));
    w.plan = plan->usable ? plan : nullptr;
    if (w.plan == nullptr) continue;
    memNewest(rc, *v, k, entity, w);
    for (readCtx::planPart& p : plan->parts) {
      if (!w.beats(p.hi, p.rank)) break;
      size_t first = 0, end = 0;
      int64_t bound = 0;
      if (!entityBlocks(p, entity, &first, &end, &bound) || !w.beats(bound, p.rank)) continue;
      if (p.tails != nullptr) wantTails(rc, p, end - 1, wants);
      break;
    }
  }
  RETURN_IF_ERROR(makeWanted(rc, wants));
  for (size_t c = 0; c < chans.size(); c++) {
    const uint32_t ch = chans[c];
    readCtx::newestWalk& w = walks[c];
    if (w.plan == nullptr) {
      ASSIGN_OR_RETURN(std::optional<Sample> got, latestIn(rc, v, isMutable, chanKey{table, ch}, entity, kMaxTS));
      if (got) out.emplace(ch, std::move(*got));
      continue;
    }
    RETURN_IF_ERROR(finishWalk(rc, w, entity));
    if (w.cand && w.cand->TS > w.tomb) out.emplace(ch, std::move(*w.cand));
  }
  return {};
}

Result<std::vector<std::string>> StoreReads::GeoCandidates(uint32_t table, uint32_t channel,
                                                           std::span<const I64Range> ranges, int64_t* partsSkipped,
                                                           int64_t* blocksSkipped) const {
  if (ranges.empty()) return std::vector<std::string>{};
  const storeImpl& s = self();
  chanKey k{table, channel};
  readCtx rc(s);
  absl::flat_hash_set<std::string> set;
  std::vector<ReaderPtr> kept;
  auto inRanges = [&](int64_t v) {
    for (const I64Range& r : ranges) {
      if (r.Lo > v) return false;
      if (v <= r.Hi) return true;
    }
    return false;
  };
  {
    viewPtr view = readAccess::view(s);
    if (const std::vector<int64_t>* reg = view->parts(k)) {
      for (int64_t part : *reg) {
        ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, channel, part));
        if (r == nullptr) continue;
        bool keep = false;
        for (size_t b = 0; b < r->NumBlocks() && !keep; b++) keep = r->BlockMeetsRanges(b, ranges);
        if (keep) {
          kept.push_back(r);
        } else if (partsSkipped != nullptr) {
          (*partsSkipped)++;
        }
      }
    }
    ReaderLock pub(readAccess::publish(s));
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      if (m == nullptr) continue;
      for (const auto& [e, v] : m->latestByEntity(k)) {
        if (v.Val.Kind == record::KindI64 && inRanges(v.Val.I64)) set.insert(e);
      }
    }
  }
  for (const ReaderPtr& r : kept) {
    RETURN_IF_ERROR(r->ScanRanges(ranges, blocksSkipped, [&](std::string_view e, const record::Value&) -> Error {
      if (!set.contains(asKey(e))) set.emplace(e);
      return {};
    }));
  }
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<Store::ChannelBounds> StoreReads::ChannelValueBounds(uint32_t table, uint32_t channel) const {
  const storeImpl& s = self();
  const chanKey k{table, channel};
  readCtx rc(s);
  ChannelBounds out;
  std::vector<ReaderPtr> readers;
  absl::flat_hash_set<std::string> unmerged;
  {
    viewPtr view = readAccess::view(s);
    if (const std::vector<int64_t>* reg = view->parts(k)) {
      for (int64_t part : *reg) {
        ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, channel, part));
        if (r != nullptr) readers.push_back(std::move(r));
      }
    }
    ReaderLock pub(readAccess::publish(s));
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      if (m == nullptr) continue;
      for (auto& [e, v] : m->latestByEntity(k)) unmerged.insert(e);
    }
  }
  out.Parts.reserve(readers.size());
  for (const ReaderPtr& r : readers) {
    std::vector<ChannelBounds::Block>& blocks = out.Parts.emplace_back();
    blocks.reserve(r->NumBlocks());
    for (size_t b = 0; b < r->NumBlocks(); b++) {
      const segment::BlockSpan sp = r->Span(b);
      blocks.push_back({std::string(sp.FirstEntity), std::string(sp.LastEntity), r->BlockValRange(b)});
    }
  }
  out.Unmerged.assign(unmerged.begin(), unmerged.end());
  std::sort(out.Unmerged.begin(), out.Unmerged.end());
  return out;
}

Result<std::vector<std::string>> StoreReads::Entities(uint32_t table) const {
  return EntitiesInRange(table, kMinTS, kMaxTS);
}

std::optional<int64_t> StoreReads::NewestTS(uint32_t table) const {
  std::optional<int64_t> newest;
  auto note = [&](int64_t ts) {
    if (!newest || ts > *newest) newest = ts;
  };
  if (auto ext = NewReadSession()->TSExtent(table, kMinTS, kMaxTS)) note(ext->Hi);
  // A tombstone carries no value, so the extent does not see it: the memtables' and the
  // horizons' ones are read here.
  const storeImpl& s = self();
  viewPtr view = readAccess::view(s);
  if (const horizonMap* h = view->horizons(table)) {
    for (const auto& [e, ts] : *h) note(ts);
  }
  ReaderLock pub(readAccess::publish(s));
  for (const memtable* m : {view->activeMem(), view->frozenTombs(table)}) {
    if (m == nullptr) continue;
    for (const auto& [e, ts] : m->tombLatest(table)) note(ts);
  }
  return newest;
}

std::vector<uint32_t> StoreReads::tableChannels(uint32_t table) const {
  const storeImpl& s = self();
  absl::flat_hash_set<uint32_t> set;
  if (std::shared_ptr<const TableDef> td = readAccess::table(s, table)) {
    for (const auto& [id, cd] : td->Channels) set.insert(id);
  }
  {
    viewPtr view = readAccess::view(s);
    for (const auto& [k, parts] : view->registry) {
      if (k.table == table) set.insert(k.channel);
    }
    memChannels(*view, table, set);
  }
  std::vector<uint32_t> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

void channelsIn(readCtx& rc, const viewPtr& v, uint32_t table, std::vector<uint32_t>& out) {
  // The channels of the schema and of the view's parts change only with the schema or the
  // view: they are listed once per context and view; the memtables' ones on every call.
  readCtx::chanList& cl = rc.chanLists[table];
  std::shared_ptr<const TableDef> td = readAccess::table(*rc.s, table);
  if (cl.viewAt != v.get() || cl.view.expired() || cl.defAt != td.get() || (td == nullptr) != cl.noDef ||
      (td != nullptr && cl.def.expired())) {
    absl::flat_hash_set<uint32_t> set;
    if (td) {
      for (const auto& [id, cd] : td->Channels) set.insert(id);
    }
    for (const auto& [k, parts] : v->registry) {
      if (k.table == table) set.insert(k.channel);
    }
    cl.base.assign(set.begin(), set.end());
    std::sort(cl.base.begin(), cl.base.end());
    cl.view = v;
    cl.def = td;
    cl.viewAt = v.get();
    cl.defAt = td.get();
    cl.noDef = td == nullptr;
  }
  absl::flat_hash_set<uint32_t>& mem = rc.memChans;
  mem.clear();
  memChannels(*v, table, mem);
  out.assign(cl.base.begin(), cl.base.end());
  bool extra = false;
  for (uint32_t ch : mem) {
    if (!std::binary_search(cl.base.begin(), cl.base.end(), ch)) {
      out.push_back(ch);
      extra = true;
    }
  }
  if (extra) std::sort(out.begin(), out.end());
}

}  // namespace vorn::engine
