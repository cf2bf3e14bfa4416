// The memtable's shards: adds, point collection through the per-entity chains, whole-table
// visits, drain and drops.
#include "engine/memtable.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "engine/parallel.h"

namespace vorn::engine {

using record::Kind;
using record::Value;

void chanCol::grow() {
  const size_t to = nextColCap(cap_, first_);
  ents.grow(n_, to);
  tss.grow(n_, to);
  kinds.grow(n_, to);
  nums.grow(n_, to);
  next.grow(n_, to);
  seqs.grow(n_, to);
  cap_ = to;
}

void chanCol::push(uint32_t ent, chain& c, int64_t ts, const Value& v, uint32_t seq) {
  if (ts < mnTS) mnTS = ts;
  if (ts > mxTS) mxTS = ts;
  if (seq > maxSeq) maxSeq = seq;
  if (n_ == cap_) grow();
  const size_t at = n_;
  const size_t ci = at >> kColShift, off = at & kColMask;
  ents.chunks[ci][off] = ent;
  tss.chunks[ci][off] = ts;
  kinds.chunks[ci][off] = uint8_t(v.Kind);
  uint64_t num;
  switch (v.Kind) {
    case record::KindF64:
      num = std::bit_cast<uint64_t>(v.F64);
      break;
    case record::KindI64:
      num = uint64_t(v.I64);
      break;
    default:
      num = strs.size();
      strs.push_back(v.Str);
  }
  nums.chunks[ci][off] = num;
  next.chunks[ci][off] = kEnd;
  seqs.chunks[ci][off] = seq;
  n_ = at + 1;
  if (c.tail == kEnd) {
    c.head = uint32_t(at);
  } else {
    next[c.tail] = uint32_t(at);
  }
  c.tail = uint32_t(at);
}

Value chanCol::valueAt(size_t i) const {
  Value v;
  v.Kind = Kind(kinds[i]);
  switch (v.Kind) {
    case record::KindF64:
      v.F64 = std::bit_cast<double>(nums[i]);
      break;
    case record::KindI64:
      v.I64 = int64_t(nums[i]);
      break;
    default:
      v.Str = strs[nums[i]];
  }
  return v;
}

void chanCol::valueInto(size_t i, Value& v) const {
  v.Kind = Kind(kinds[i]);
  v.F64 = 0;
  v.I64 = 0;
  switch (v.Kind) {
    case record::KindF64:
      v.F64 = std::bit_cast<double>(nums[i]);
      v.Str.clear();
      break;
    case record::KindI64:
      v.I64 = int64_t(nums[i]);
      v.Str.clear();
      break;
    default:
      v.Str.assign(strs[nums[i]]);
  }
}

namespace {

// The entries a writer noted while adding a published batch, marked seen once it is published.
thread_local std::vector<chanEntry*> notedEntries;

}  // namespace

chanCol& memtable::columnOf(memShard& sh, chanKey k, colCache& cache) {
  auto [it, fresh] = sh.cols.try_emplace(k);
  if (fresh) {
    cache.clear();  // the insert may have moved every column
    if (auto c = firstColCaps_.find(k); c != firstColCaps_.end()) it->second.startWith(c->second);
    MutexLock l(chanMu_);
    anyChans_.store(true, std::memory_order_release);
    chanEntry& e = chans_[k.table][k.channel];
    if (e.cols == 0) {  // every earlier column of it was dropped
      e.seen.store(false, std::memory_order_relaxed);
      e.pending.clear();
    }
    e.cols++;
    it->second.entry = &e;
  }
  return it->second;
}

void memtable::noteAdd(chanEntry& e, uint32_t seq) {
  if (e.seen.load(std::memory_order_relaxed)) return;
  MutexLock l(chanMu_);
  if (seq == 0) {
    e.seen.store(true, std::memory_order_relaxed);
    e.pending.clear();
    return;
  }
  if (!e.pending.empty() && e.pending.back() == seq) return;
  e.pending.push_back(seq);
  notedEntries.push_back(&e);
}

void memtable::releaseColumn(chanEntry* e) {
  if (e == nullptr) return;
  MutexLock l(chanMu_);
  e->cols--;
}

uint32_t memtable::entityOf(memShard& sh, const hashedEntity& e, int64_t& cost) {
  if (const uint32_t* n = sh.entityNumber(e)) return *n;
  sh.used.store(true, std::memory_order_release);
  uint32_t ent = uint32_t(sh.names.size());
  const std::string& stored = sh.names.emplace_back(e.name);
  sh.dict.emplace(std::string_view(stored), ent);
  cost += int64_t(e.name.size()) + 80;
  return ent;
}

int64_t memtable::addValues(memShard& sh, const record::RowDelta& d, uint32_t ent, uint32_t seq, colCache& cache) {
  int64_t cost = 0;
  for (size_t i = 0; i < d.Channels.size(); i++) {
    const record::Channel& c = d.Channels[i];
    const chanKey k{d.Table, c.ID};
    colCache::slot& sl = cache.slots[i % colCache::kSize];
    if (sl.col == nullptr || !(sl.key == k)) {
      chanCol* col = &columnOf(sh, k, cache);
      sl = colCache::slot{k, col, nullptr, 0, 0};
      noteAdd(*col->entry, seq);
    }
    chanCol& col = *sl.col;
    if (sl.ch == nullptr || sl.ent != ent || sl.ents != col.byEnt.size()) {
      sl.ch = &col.byEnt[ent];
      sl.ent = ent;
      sl.ents = col.byEnt.size();
    }
    col.push(ent, *sl.ch, d.TS, c.Val, seq);
    bool text = c.Val.Kind != record::KindF64 && c.Val.Kind != record::KindI64;
    cost += int64_t(text ? c.Val.Str.size() : 0) + 48;
  }
  return cost;
}

int64_t memtable::addLocked(memShard& sh, const record::RowDelta& d, uint64_t hash, uint32_t seq, colCache& cache) {
  if (d.Tombstone) {
    sh.used.store(true, std::memory_order_release);
    sh.tombs[d.Table].push_back(tomb{d.Entity, d.TS});
    auto [it, fresh] = sh.tombMax[d.Table].try_emplace(d.Entity, d.TS);
    if (!fresh && d.TS > it->second) it->second = d.TS;
    return int64_t(d.Entity.size()) + 16;
  }
  int64_t cost = 0;
  uint32_t ent = entityOf(sh, hashedEntity{d.Entity, hash}, cost);
  return cost + addValues(sh, d, ent, seq, cache);
}

void memtable::add(const record::RowDelta& d) {
  const uint64_t hash = entityHash(d.Entity);
  memShard& sh = shards_[hash & (kShards - 1)];
  int64_t cost;
  {
    MutexLock l(sh.mu);
    colCache cache;
    cost = addLocked(sh, d, hash, 0, cache);
  }
  bytes_.fetch_add(cost, std::memory_order_relaxed);
}

void memtable::addBatch(std::span<const record::RowDelta> batch) {
  if (batch.size() > 1 && addPublished(batch)) return;
  thread_local std::vector<uint64_t> hashes;
  hashes.resize(batch.size());
  for (size_t j = 0; j < batch.size(); j++) hashes[j] = entityHash(batch[j].Entity);
  size_t i = 0;
  while (i < batch.size()) {
    const uint64_t sh = hashes[i] & (kShards - 1);
    size_t end = i + 1;
    // Neighbours in the same shard (one entity's rows, usually) share one hold of the lock.
    while (end < batch.size() && (hashes[end] & (kShards - 1)) == sh) end++;
    int64_t cost = 0;
    {
      MutexLock l(shards_[sh].mu);
      colCache cache;
      for (size_t j = i; j < end; j++) cost += addLocked(shards_[sh], batch[j], hashes[j], 0, cache);
    }
    bytes_.fetch_add(cost, std::memory_order_relaxed);
    i = end;
  }
}

namespace {

// The deltas of a batch ordered by shard, list order kept within a shard: the deltas of shard
// s are order[start[s], start[s + 1]); hashes[i] is the entity hash of delta i. With byEntity
// the deltas of one shard are also put together by entity hash (list order kept among equal
// hashes, so one entity's deltas keep their order): an entity's values then go to each column
// in one run, its chain looked up once per run and extended in place. The buffers belong to
// the calling thread.
struct shardOrder {
  uint32_t start[memtable::kShards + 1] = {};
  const uint32_t* order = nullptr;
  const uint64_t* hashes = nullptr;

  explicit shardOrder(std::span<const record::RowDelta> batch, bool byEntity) {
    thread_local std::vector<uint8_t> shardOfDelta;
    thread_local std::vector<uint32_t> buf;
    thread_local std::vector<uint64_t> hashBuf;
    shardOfDelta.resize(batch.size());
    buf.resize(batch.size());
    hashBuf.resize(batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
      hashBuf[i] = entityHash(batch[i].Entity);
      shardOfDelta[i] = uint8_t(hashBuf[i] & (memtable::kShards - 1));
      start[shardOfDelta[i] + 1]++;
    }
    hashes = hashBuf.data();
    for (int s = 0; s < memtable::kShards; s++) start[s + 1] += start[s];
    uint32_t fill[memtable::kShards];
    std::copy(start, start + memtable::kShards, fill);
    for (size_t i = 0; i < batch.size(); i++) buf[fill[shardOfDelta[i]]++] = uint32_t(i);
    order = buf.data();
    if (!byEntity) return;
    const uint64_t* h = hashes;
    for (int s = 0; s < memtable::kShards; s++) {
      uint32_t* from = buf.data() + start[s];
      uint32_t* to = buf.data() + start[s + 1];
      if (to - from < 2) continue;
      std::sort(from, to, [h](uint32_t a, uint32_t b) { return h[a] != h[b] ? h[a] < h[b] : a < b; });
    }
  }
};

}  // namespace

bool memtable::addPublished(std::span<const record::RowDelta> batch) {
  for (const record::RowDelta& d : batch) {
    if (d.Tombstone) return false;
  }
  uint32_t seq = nextSeq_.load(std::memory_order_relaxed);
  do {
    if (seq >= kSeqLimit) return false;
  } while (!nextSeq_.compare_exchange_weak(seq, seq + 1, std::memory_order_relaxed));
  notedEntries.clear();
  shardOrder by(batch, true);
  int64_t cost = 0;
  auto addShard = [&](int s) {
    memShard& sh = shards_[s];
    colCache cache;
    // The share is grouped by entity: the dictionary is asked once per entity run.
    const record::RowDelta* prev = nullptr;
    uint32_t ent = 0;
    for (uint32_t j = by.start[s]; j < by.start[s + 1]; j++) {
      const uint32_t k = by.order[j];
      const record::RowDelta& d = batch[k];
      if (prev == nullptr || by.hashes[k] != by.hashes[by.order[j - 1]] || d.Entity != prev->Entity) {
        ent = entityOf(sh, hashedEntity{d.Entity, by.hashes[k]}, cost);
      }
      prev = &d;
      cost += addValues(sh, d, ent, seq, cache);
    }
  };
  // Concurrent writers start at different shards and pass over a shard that is busy, coming
  // back to it once the others are done, instead of queueing behind each other shard by shard.
  int busy[kShards];
  int nBusy = 0;
  const int first = int(seq % kShards);
  for (int i = 0; i < kShards; i++) {
    int s = (first + i) % kShards;
    if (by.start[s] == by.start[s + 1]) continue;
    std::unique_lock l(shards_[s].mu, std::try_to_lock);
    if (!l.owns_lock()) {
      busy[nBusy++] = s;
      continue;
    }
    addShard(s);
  }
  // Then the busy ones, taking whichever is free first; a round that finds every one still
  // busy sleeps on the next in line (spinning over them a while longer bought no throughput).
  while (nBusy > 0) {
    int left = 0;
    for (int i = 0; i < nBusy; i++) {
      std::unique_lock l(shards_[busy[i]].mu, std::try_to_lock);
      if (!l.owns_lock()) {
        busy[left++] = busy[i];
        continue;
      }
      addShard(busy[i]);
    }
    const bool progress = left < nBusy;
    nBusy = left;
    if (progress || nBusy == 0) continue;
    MutexLock l(shards_[busy[0]].mu);
    addShard(busy[0]);
    std::copy(busy + 1, busy + nBusy, busy);
    nBusy--;
  }
  if (beforePublish) beforePublish(seq);
  publish(seq);
  if (!notedEntries.empty()) {
    // The channels first filled by this batch are listed for good now (unless their columns
    // were dropped and made again meanwhile, which forgot this sequence).
    MutexLock l(chanMu_);
    for (chanEntry* e : notedEntries) {
      if (std::find(e->pending.begin(), e->pending.end(), seq) == e->pending.end()) continue;
      e->seen.store(true, std::memory_order_relaxed);
      e->pending.clear();
    }
    notedEntries.clear();
  }
  bytes_.fetch_add(cost, std::memory_order_relaxed);
  return true;
}

void memtable::publish(uint32_t seq) {
  bool wake = false;
  for (;;) {
    uint32_t version;
    {
      MutexLock l(pubMu_);
      uint32_t upTo = pubUpTo_.load(std::memory_order_relaxed);
      version = pubVersion_.load(std::memory_order_relaxed);
      if (seq - upTo <= kPubWindow) {  // seq > upTo: nothing publishes it but this call
        // Odd first: a reader that sees any of the changes below sees the odd version after
        // them (each store releases what came before it) and copies again.
        pubVersion_.store(version + 1, std::memory_order_relaxed);
        auto bitOf = [&](uint32_t s) -> std::atomic<uint64_t>& { return pubAhead_[(s % kPubWindow) / 64]; };
        auto flip = [&](uint32_t s) {
          std::atomic<uint64_t>& w = bitOf(s);
          w.store(w.load(std::memory_order_relaxed) ^ (uint64_t(1) << (s % 64)), std::memory_order_release);
        };
        flip(seq);
        // The oldest published sequences join upTo; their bits are cleared for the sequences
        // kPubWindow later.
        while ((bitOf(upTo + 1).load(std::memory_order_relaxed) >> ((upTo + 1) % 64) & 1) != 0) flip(++upTo);
        pubUpTo_.store(upTo, std::memory_order_release);
        pubVersion_.store(version + 2, std::memory_order_release);
        wake = pubWaiters_ > 0;
        break;
      }
      pubWaiters_++;
    }
    // More than kPubWindow batches are ahead of the oldest unpublished one: wait for a publish.
    pubVersion_.wait(version, std::memory_order_acquire);
    MutexLock l(pubMu_);
    pubWaiters_--;
  }
  if (wake) pubVersion_.notify_all();
}

void memtable::addGrouped(std::span<const record::RowDelta> batch) {
  if (batch.size() < 4) {
    for (const record::RowDelta& d : batch) add(d);
    return;
  }
  shardOrder by(batch, false);
  for (int s = 0; s < kShards; s++) {
    if (by.start[s] == by.start[s + 1]) continue;
    int64_t cost = 0;
    {
      MutexLock l(shards_[s].mu);
      colCache cache;
      for (uint32_t j = by.start[s]; j < by.start[s + 1]; j++) {
        const uint32_t k = by.order[j];
        cost += addLocked(shards_[s], batch[k], by.hashes[k], 0, cache);
      }
    }
    bytes_.fetch_add(cost, std::memory_order_relaxed);
  }
}

void memtable::sizeColumnsLike(const memtable& prev) {
  struct lengths {
    size_t values = 0, cols = 0;
  };
  absl::flat_hash_map<chanKey, lengths> seen;
  for (const memShard& sh : prev.shards_) {
    if (!sh.used.load(std::memory_order_acquire)) continue;
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      lengths& n = seen[k];
      n.values += col.size();
      n.cols++;
    }
  }
  firstColCaps_.clear();
  for (const auto& [k, n] : seen) {
    const size_t half = n.values / n.cols / 2;
    if (half >= 32) firstColCaps_[k] = uint32_t(std::min(std::bit_floor(half), kColChunk));
  }
}

bool memtable::empty() const {
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    if (!sh.cols.empty() || !sh.tombs.empty()) return false;
  }
  return true;
}

namespace {

// f(col, i) for each of he's values of k in [from, to] the snapshot shows, in arrival order;
// the shard's lock is held.
template <class F>
void eachSeen(const memShard& sh, const pubSnap& snap, const hashedEntity& he, chanKey k, int64_t from, int64_t to,
              F&& f) {
  const uint32_t* n = sh.entityNumber(he);
  if (n == nullptr) return;
  auto ci = sh.cols.find(k);
  if (ci == sh.cols.end() || !ci->second.overlaps(from, to)) return;
  const chanCol& col = ci->second;
  auto ch = col.byEnt.find(*n);
  if (ch == col.byEnt.end()) return;
  for (uint32_t i = ch->second.head; i != chanCol::kEnd; i = col.next[i]) {
    const int64_t ts = col.tss[i];
    if (ts >= from && ts <= to && col.seen(snap, i)) f(col, i);
  }
}

}  // namespace

int64_t memtable::collect(chanKey k, std::string_view e, int64_t from, int64_t to,
                          std::vector<Sample>& dst) const {
  const hashedEntity he{e, entityHash(e)};
  const memShard& sh = shards_[he.hash & (kShards - 1)];
  const pubSnap snap = snapshot();
  if (!sh.used.load(std::memory_order_acquire)) return kMinTS;
  MutexLock l(sh.mu);
  eachSeen(sh, snap, he, k, from, to, [&](const chanCol& col, uint32_t i) { dst.push_back(Sample{col.tss[i], col.valueAt(i)}); });
  int64_t tombTS = kMinTS;
  auto ti = sh.tombMax.find(k.table);
  if (ti != sh.tombMax.end()) {
    auto ei = ti->second.find(absl::string_view(e.data(), e.size()));
    if (ei != ti->second.end()) tombTS = ei->second;
  }
  return tombTS;
}

void memtable::collectTS(chanKey k, std::string_view e, int64_t from, int64_t to, std::vector<int64_t>& dst) const {
  const hashedEntity he{e, entityHash(e)};
  const memShard& sh = shards_[he.hash & (kShards - 1)];
  const pubSnap snap = snapshot();
  if (!sh.used.load(std::memory_order_acquire)) return;
  MutexLock l(sh.mu);
  eachSeen(sh, snap, he, k, from, to, [&](const chanCol& col, uint32_t i) { dst.push_back(col.tss[i]); });
}

int64_t memtable::tombOf(uint32_t table, std::string_view e) const {
  const memShard& sh = shards_[shardOf(e)];
  if (!sh.used.load(std::memory_order_acquire)) return kMinTS;
  MutexLock l(sh.mu);
  auto ti = sh.tombMax.find(table);
  if (ti == sh.tombMax.end()) return kMinTS;
  auto ei = ti->second.find(absl::string_view(e.data(), e.size()));
  return ei == ti->second.end() ? kMinTS : ei->second;
}

void memtable::valueCounts(uint32_t table, absl::flat_hash_map<uint32_t, int64_t>& out) const {
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table != table || col.size() == 0) continue;
      int64_t n = int64_t(col.size());
      if (!col.allSeen(snap)) {
        n = 0;
        for (size_t i = 0; i < col.size(); i++) n += col.seen(snap, i);
      }
      if (n > 0) out[k.channel] += n;
    }
  }
}

bool memtable::tsExtent(uint32_t table, int64_t* mn, int64_t* mx) const {
  bool found = false;
  int64_t lo = kMaxTS, hi = kMinTS;
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table != table || col.size() == 0) continue;
      found = true;
      if (col.mnTS < lo) lo = col.mnTS;
      if (col.mxTS > hi) hi = col.mxTS;
    }
  }
  if (found) {
    *mn = lo;
    *mx = hi;
  }
  return found;
}

void memtable::matchStr(chanKey k, std::string_view val, int64_t from, int64_t to,
                        const std::function<void(std::string_view, int64_t)>& fn) const {
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    auto ci = sh.cols.find(k);
    if (ci == sh.cols.end() || !ci->second.overlaps(from, to)) continue;
    const chanCol& col = ci->second;
    for (size_t i = 0; i < col.size(); i++) {
      if (col.kinds[i] != record::KindString && col.kinds[i] != record::KindBytes) continue;
      int64_t ts = col.tss[i];
      if (ts < from || ts > to || col.strs[col.nums[i]] != val || !col.seen(snap, i)) continue;
      fn(sh.names[col.ents[i]], ts);
    }
  }
}

void memtable::forEachEntity(uint32_t table, const std::function<void(std::string_view)>& fn) const {
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table != table) continue;
      const bool all = col.allSeen(snap);
      for (const auto& [ent, ch] : col.byEnt) {
        if (all || col.firstSeen(snap, ch.head) != chanCol::kEnd) fn(sh.names[ent]);
      }
    }
  }
}

void memtable::forEachEntityIn(uint32_t table, int64_t from, int64_t to,
                               const std::function<void(std::string_view)>& fn) const {
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table != table || !col.overlaps(from, to)) continue;
      // A column lying wholly inside the window needs no test of each value's ts.
      const bool inside = col.mnTS >= from && col.mxTS <= to;
      const bool all = col.allSeen(snap);
      for (const auto& [ent, ch] : col.byEnt) {
        for (uint32_t i = ch.head; i != chanCol::kEnd; i = col.next[i]) {
          if ((inside || (col.tss[i] >= from && col.tss[i] <= to)) && (all || col.seen(snap, i))) {
            fn(sh.names[ent]);
            break;
          }
        }
      }
    }
  }
}

void memtable::channels(uint32_t table, absl::flat_hash_set<uint32_t>& out) const {
  const pubSnap snap = snapshot();
  if (!anyChans_.load(std::memory_order_acquire)) return;
  MutexLock l(chanMu_);
  auto t = chans_.find(table);
  if (t == chans_.end()) return;
  for (const auto& [ch, e] : t->second) {
    if (e.cols == 0) continue;
    bool visible = e.seen.load(std::memory_order_relaxed);
    for (size_t i = 0; !visible && i < e.pending.size(); i++) visible = snap.sees(e.pending[i]);
    if (visible) out.insert(ch);
  }
}

absl::flat_hash_map<std::string, Sample> memtable::latestByEntity(chanKey k) const {
  absl::flat_hash_map<std::string, Sample> out;
  // Room for every entity at once (a hint: writes may add some meanwhile): growing the map
  // entity by entity moved every entry already in it several times over.
  size_t ents = 0;
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    if (auto ci = sh.cols.find(k); ci != sh.cols.end()) ents += ci->second.byEnt.size();
  }
  out.reserve(ents);
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    auto ci = sh.cols.find(k);
    if (ci == sh.cols.end()) continue;
    const chanCol& col = ci->second;
    const bool all = col.allSeen(snap);
    for (const auto& [ent, ch] : col.byEnt) {
      uint32_t best = all ? ch.head : col.firstSeen(snap, ch.head);
      if (best == chanCol::kEnd) continue;
      for (uint32_t i = col.next[best]; i != chanCol::kEnd; i = col.next[i]) {
        if (col.tss[i] >= col.tss[best] && (all || col.seen(snap, i))) best = i;
      }
      // An entity lives in one shard: its entry is new.
      out.try_emplace(sh.names[ent], Sample{col.tss[best], col.valueAt(best)});
    }
  }
  return out;
}

absl::flat_hash_map<std::string, int64_t> memtable::tombLatest(uint32_t table) const {
  absl::flat_hash_map<std::string, int64_t> out;
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    auto ti = sh.tombMax.find(table);
    if (ti == sh.tombMax.end()) continue;
    for (const auto& [e, ts] : ti->second) out.emplace(e, ts);  // an entity lives in one shard
  }
  return out;
}

drainedMem memtable::drain() const {
  drainedMem out;
  const pubSnap snap = snapshot();
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      std::vector<foldSample>& dst = out.cols[k];
      dst.reserve(dst.size() + col.size());
      for (size_t i = 0; i < col.size(); i++) {
        if (!col.seen(snap, i)) continue;
        dst.push_back(foldSample{sh.names[col.ents[i]], col.tss[i], col.valueAt(i)});
      }
    }
    for (const auto& [table, list] : sh.tombs) {
      std::vector<tomb>& dst = out.tombs[table];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return out;
}

namespace {

// Orders one entity's gathered values by ts, keeping arrival order among equal ts.
void sortRunByTS(int64_t* ts, uint64_t* nums, uint8_t* kinds, std::string_view* strs, uint32_t len,
                 std::vector<uint32_t>& order) {
  order.resize(len);
  for (uint32_t j = 0; j < len; j++) order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ts[a] < ts[b]; });
  auto permute = [&](auto* col) {
    if (col == nullptr) return;
    std::vector<std::remove_pointer_t<decltype(col)>> was(col, col + len);
    for (uint32_t j = 0; j < len; j++) col[j] = was[order[j]];
  };
  permute(ts);
  permute(nums);
  permute(kinds);
  permute(strs);
}

}  // namespace

namespace {

// One column of one shard in the fold's copy: where its values go in the channel's arrays, and
// the entity runs it gives.
struct foldShare {
  chanKey k;
  size_t base = 0;
  size_t n = 0;
  std::vector<entityRun> runs;
};

// Copies one shard's column into fc's arrays from share.base on with a counting sort by
// entity number (its elements read in sequence, not along the per-entity chains, which jump
// through memory), each entity's values together in arrival order and then put in ts order.
// at (one slot per entity number of the shard, all 0) is left all 0.
void copyShare(const memShard& sh, const chanCol& col, foldColumn& fc, foldShare& share, std::vector<uint32_t>& at,
               std::vector<uint32_t>& order) {
  const size_t n = col.size();
  const size_t base = share.base;
  col.ents.forChunks(n, [&](const uint32_t* ents, size_t len) {
    for (size_t i = 0; i < len; i++) at[ents[i]]++;  // counts (the slots start at 0)
  });
  size_t off = base;
  for (const auto& [ent, ch] : col.byEnt) {
    uint32_t cnt = at[ent];
    at[ent] = uint32_t(off - base);
    share.runs.push_back(entityRun{sh.names[ent], fc.ts.get() + off, fc.nums.get() + off, fc.kinds.get() + off,
                                   fc.strs ? fc.strs.get() + off : nullptr, cnt});
    off += cnt;
  }
  int64_t* ts = fc.ts.get() + base;
  uint64_t* nums = fc.nums.get() + base;
  uint8_t* kinds = fc.kinds.get() + base;
  std::string_view* strs = fc.strs ? fc.strs.get() + base : nullptr;
  for (size_t c = 0; c * kColChunk < n; c++) {
    const size_t len = std::min(kColChunk, n - c * kColChunk);
    const uint32_t* cEnts = col.ents.chunks[c].get();
    const int64_t* cTS = col.tss.chunks[c].get();
    const uint64_t* cNums = col.nums.chunks[c].get();
    const uint8_t* cKinds = col.kinds.chunks[c].get();
    for (size_t i = 0; i < len; i++) {
      uint32_t p = at[cEnts[i]]++;
      ts[p] = cTS[i];
      nums[p] = cNums[i];
      kinds[p] = cKinds[i];
      // Texts are stored in arrival order too, so this also reads them in sequence.
      if (strs && cKinds[i] != record::KindF64 && cKinds[i] != record::KindI64) strs[p] = col.strs[cNums[i]];
    }
  }
  for (const auto& [ent, ch] : col.byEnt) at[ent] = 0;
  // Values of one entity that arrived out of ts order are put in order, stably.
  for (const entityRun& run : share.runs) {
    if (std::is_sorted(run.ts, run.ts + run.len)) continue;
    size_t from = size_t(run.ts - fc.ts.get());
    sortRunByTS(fc.ts.get() + from, fc.nums.get() + from, fc.kinds.get() + from,
                fc.strs ? fc.strs.get() + from : nullptr, run.len, order);
  }
}

}  // namespace

absl::flat_hash_map<chanKey, foldColumn> memtable::sortedForFold() const { return sortedForFold(0); }

absl::flat_hash_map<chanKey, foldColumn> memtable::sortedForFold(size_t workers) const {
  // The fold runs after every add of the generation has finished, so every batch is published
  // and no value is passed over here.
  for (;;) {
    absl::flat_hash_map<chanKey, foldColumn> out;
    // Where each shard's share of each column goes: the shares lie shard by shard in order.
    std::vector<std::vector<foldShare>> shares(kShards);
    absl::flat_hash_set<chanKey> texts;
    size_t total = 0;
    for (int s = 0; s < kShards; s++) {
      const memShard& sh = shards_[s];
      MutexLock l(sh.mu);
      for (const auto& [k, col] : sh.cols) {
        foldColumn& fc = out[k];
        shares[size_t(s)].push_back(foldShare{k, fc.rows, col.size(), {}});
        fc.rows += col.size();
        total += col.size();
        if (!col.strs.empty()) texts.insert(k);
      }
    }
    for (auto& [k, fc] : out) {
      fc.ts = std::make_unique_for_overwrite<int64_t[]>(fc.rows);
      fc.nums = std::make_unique_for_overwrite<uint64_t[]>(fc.rows);
      fc.kinds = std::make_unique_for_overwrite<uint8_t[]>(fc.rows);
      if (texts.contains(k)) fc.strs = std::make_unique<std::string_view[]>(fc.rows);
    }
    if (workers == 0) workers = total >= kParallelFoldValues ? mergeWorkers() : 1;
    // The shards are copied on several threads; each share has its own place in the arrays.
    std::atomic<bool> changed{false};
    runParallel(size_t(kShards), workers, [&](size_t s) {
      const memShard& sh = shards_[s];
      std::vector<uint32_t> at, order;
      MutexLock l(sh.mu);
      at.assign(sh.names.size(), 0);
      for (foldShare& share : shares[s]) {
        auto ci = sh.cols.find(share.k);
        if (ci == sh.cols.end() || ci->second.size() != share.n) {
          changed = true;  // a column dropped since the sizes were taken
          return;
        }
        copyShare(sh, ci->second, out.find(share.k)->second, share, at, order);
      }
    });
    if (changed) continue;  // the copy is taken again without it
    for (std::vector<foldShare>& list : shares) {
      for (foldShare& share : list) {
        std::vector<entityRun>& runs = out.find(share.k)->second.runs;
        runs.insert(runs.end(), share.runs.begin(), share.runs.end());
      }
    }
    for (auto& [k, fc] : out) {
      std::sort(fc.runs.begin(), fc.runs.end(),
                [](const entityRun& a, const entityRun& b) { return a.entity < b.entity; });
    }
    return out;
  }
}

absl::flat_hash_map<uint32_t, std::vector<tomb>> memtable::tombLists() const {
  absl::flat_hash_map<uint32_t, std::vector<tomb>> out;
  for (const memShard& sh : shards_) {
    MutexLock l(sh.mu);
    for (const auto& [table, list] : sh.tombs) {
      std::vector<tomb>& dst = out[table];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return out;
}

void memtable::dropChan(chanKey k) {
  for (memShard& sh : shards_) {
    MutexLock l(sh.mu);
    auto it = sh.cols.find(k);
    if (it == sh.cols.end()) continue;
    releaseColumn(it->second.entry);
    sh.cols.erase(it);
  }
}

void memtable::dropTable(uint32_t table) {
  for (memShard& sh : shards_) {
    MutexLock l(sh.mu);
    absl::erase_if(sh.cols, [&](const auto& kv) {
      if (kv.first.table != table) return false;
      releaseColumn(kv.second.entry);
      return true;
    });
    sh.tombs.erase(table);
    sh.tombMax.erase(table);
  }
}

void memtable::dropTombs(uint32_t table) {
  for (memShard& sh : shards_) {
    MutexLock l(sh.mu);
    sh.tombs.erase(table);
    sh.tombMax.erase(table);
  }
}

}  // namespace vorn::engine
