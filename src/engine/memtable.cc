// The memtable's shards: adds, point collection through the per-entity chains, whole-table
// visits, drain and drops.
#include "engine/memtable.h"

#include <algorithm>
#include <bit>

namespace vorn::engine {

using record::Kind;
using record::Value;

void chanCol::push(uint32_t ent, int64_t ts, const Value& v) {
  if (ts < mnTS) mnTS = ts;
  if (ts > mxTS) mxTS = ts;
  uint32_t at = uint32_t(tss.size());
  ents.push_back(ent);
  tss.push_back(ts);
  kinds.push_back(uint8_t(v.Kind));
  switch (v.Kind) {
    case record::KindF64:
      nums.push_back(std::bit_cast<uint64_t>(v.F64));
      break;
    case record::KindI64:
      nums.push_back(uint64_t(v.I64));
      break;
    default:
      nums.push_back(strs.size());
      strs.push_back(v.Str);
  }
  next.push_back(kEnd);
  chain& c = byEnt[ent];
  if (c.tail == kEnd) {
    c.head = at;
  } else {
    next[c.tail] = at;
  }
  c.tail = at;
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

int64_t memtable::addLocked(memShard& sh, const record::RowDelta& d) {
  if (d.Tombstone) {
    sh.tombs[d.Table].push_back(tomb{d.Entity, d.TS});
    auto [it, fresh] = sh.tombMax[d.Table].try_emplace(d.Entity, d.TS);
    if (!fresh && d.TS > it->second) it->second = d.TS;
    return int64_t(d.Entity.size()) + 16;
  }
  int64_t cost = 0;
  uint32_t ent;
  if (const uint32_t* n = sh.entityNumber(d.Entity)) {
    ent = *n;
  } else {
    ent = uint32_t(sh.names.size());
    const std::string& stored = sh.names.emplace_back(d.Entity);
    sh.dict.emplace(std::string_view(stored), ent);
    cost += int64_t(d.Entity.size()) + 80;
  }
  chanCol* col = nullptr;
  uint32_t colChannel = 0;
  for (const record::Channel& c : d.Channels) {
    // The pointer stays valid until the next insert into cols, which only happens here.
    if (col == nullptr || colChannel != c.ID) {
      col = &sh.cols[chanKey{d.Table, c.ID}];
      colChannel = c.ID;
    }
    col->push(ent, d.TS, c.Val);
    bool text = c.Val.Kind != record::KindF64 && c.Val.Kind != record::KindI64;
    cost += int64_t(text ? c.Val.Str.size() : 0) + 48;
  }
  return cost;
}

void memtable::add(const record::RowDelta& d) {
  memShard& sh = shards_[shardOf(d.Entity)];
  int64_t cost;
  {
    std::lock_guard l(sh.mu);
    cost = addLocked(sh, d);
  }
  bytes_.fetch_add(cost, std::memory_order_relaxed);
}

void memtable::addBatch(std::span<const record::RowDelta> batch) {
  size_t i = 0;
  while (i < batch.size()) {
    int sh = shardOf(batch[i].Entity);
    size_t end = i + 1;
    // Neighbours in the same shard (one entity's rows, usually) share one hold of the lock.
    while (end < batch.size() && shardOf(batch[end].Entity) == sh) end++;
    int64_t cost = 0;
    {
      std::lock_guard l(shards_[sh].mu);
      for (size_t j = i; j < end; j++) cost += addLocked(shards_[sh], batch[j]);
    }
    bytes_.fetch_add(cost, std::memory_order_relaxed);
    i = end;
  }
}

void memtable::addGrouped(std::span<const record::RowDelta> batch) {
  if (batch.size() < 4) {
    for (const record::RowDelta& d : batch) add(d);
    return;
  }
  // Counting sort of the deltas by shard, list order kept within a shard.
  thread_local std::vector<uint8_t> shardOfDelta;
  thread_local std::vector<uint32_t> order;
  shardOfDelta.resize(batch.size());
  order.resize(batch.size());
  uint32_t start[kShards + 1] = {};
  for (size_t i = 0; i < batch.size(); i++) {
    shardOfDelta[i] = uint8_t(shardOf(batch[i].Entity));
    start[shardOfDelta[i] + 1]++;
  }
  for (int s = 0; s < kShards; s++) start[s + 1] += start[s];
  uint32_t fill[kShards];
  std::copy(start, start + kShards, fill);
  for (size_t i = 0; i < batch.size(); i++) order[fill[shardOfDelta[i]]++] = uint32_t(i);
  for (int s = 0; s < kShards; s++) {
    if (start[s] == start[s + 1]) continue;
    int64_t cost = 0;
    {
      std::lock_guard l(shards_[s].mu);
      for (uint32_t j = start[s]; j < start[s + 1]; j++) cost += addLocked(shards_[s], batch[order[j]]);
    }
    bytes_.fetch_add(cost, std::memory_order_relaxed);
  }
}

bool memtable::empty() const {
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    if (!sh.cols.empty() || !sh.tombs.empty()) return false;
  }
  return true;
}

int64_t memtable::collect(chanKey k, std::string_view e, int64_t from, int64_t to,
                          std::vector<Sample>& dst) const {
  const memShard& sh = shards_[shardOf(e)];
  std::lock_guard l(sh.mu);
  if (const uint32_t* n = sh.entityNumber(e)) {
    auto ci = sh.cols.find(k);
    if (ci != sh.cols.end() && ci->second.overlaps(from, to)) {
      const chanCol& col = ci->second;
      auto ch = col.byEnt.find(*n);
      if (ch != col.byEnt.end()) {
        for (uint32_t i = ch->second.head; i != chanCol::kEnd; i = col.next[i]) {
          int64_t ts = col.tss[i];
          if (ts >= from && ts <= to) dst.push_back(Sample{ts, col.valueAt(i)});
        }
      }
    }
  }
  int64_t tombTS = kMinTS;
  auto ti = sh.tombMax.find(k.table);
  if (ti != sh.tombMax.end()) {
    auto ei = ti->second.find(absl::string_view(e.data(), e.size()));
    if (ei != ti->second.end()) tombTS = ei->second;
  }
  return tombTS;
}

int64_t memtable::tombOf(uint32_t table, std::string_view e) const {
  const memShard& sh = shards_[shardOf(e)];
  std::lock_guard l(sh.mu);
  auto ti = sh.tombMax.find(table);
  if (ti == sh.tombMax.end()) return kMinTS;
  auto ei = ti->second.find(absl::string_view(e.data(), e.size()));
  return ei == ti->second.end() ? kMinTS : ei->second;
}

bool memtable::tsExtent(uint32_t table, int64_t* mn, int64_t* mx) const {
  bool found = false;
  int64_t lo = kMaxTS, hi = kMinTS;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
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
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    auto ci = sh.cols.find(k);
    if (ci == sh.cols.end() || !ci->second.overlaps(from, to)) continue;
    const chanCol& col = ci->second;
    for (size_t i = 0; i < col.size(); i++) {
      if (col.kinds[i] != record::KindString && col.kinds[i] != record::KindBytes) continue;
      int64_t ts = col.tss[i];
      if (ts < from || ts > to || col.strs[col.nums[i]] != val) continue;
      fn(sh.names[col.ents[i]], ts);
    }
  }
}

void memtable::forEachEntity(uint32_t table, const std::function<void(std::string_view)>& fn) const {
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table != table) continue;
      for (const auto& [ent, ch] : col.byEnt) fn(sh.names[ent]);
    }
  }
}

void memtable::channels(uint32_t table, absl::flat_hash_set<uint32_t>& out) const {
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      if (k.table == table) out.insert(k.channel);
    }
  }
}

absl::flat_hash_map<std::string, Sample> memtable::latestByEntity(chanKey k) const {
  absl::flat_hash_map<std::string, Sample> out;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    auto ci = sh.cols.find(k);
    if (ci == sh.cols.end()) continue;
    const chanCol& col = ci->second;
    for (const auto& [ent, ch] : col.byEnt) {
      uint32_t best = ch.head;
      for (uint32_t i = col.next[best]; i != chanCol::kEnd; i = col.next[i]) {
        if (col.tss[i] >= col.tss[best]) best = i;
      }
      out.insert_or_assign(sh.names[ent], Sample{col.tss[best], col.valueAt(best)});
    }
  }
  return out;
}

absl::flat_hash_map<std::string, int64_t> memtable::tombLatest(uint32_t table) const {
  absl::flat_hash_map<std::string, int64_t> out;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    auto ti = sh.tombMax.find(table);
    if (ti == sh.tombMax.end()) continue;
    for (const auto& [e, ts] : ti->second) out.emplace(e, ts);  // an entity lives in one shard
  }
  return out;
}

drainedMem memtable::drain() const {
  drainedMem out;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      std::vector<foldSample>& dst = out.cols[k];
      dst.reserve(dst.size() + col.size());
      for (size_t i = 0; i < col.size(); i++) {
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

absl::flat_hash_map<chanKey, foldColumn> memtable::sortedForFold() const {
  absl::flat_hash_map<chanKey, foldColumn> out;
  // Every column is copied out with a counting sort by entity number: its elements are read
  // in sequence (not along the per-entity chains, which jump through memory), and each
  // entity's values land together in arrival order.
  absl::flat_hash_set<chanKey> texts;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    for (const auto& [k, col] : sh.cols) {
      out[k].rows += col.size();
      if (!col.strs.empty()) texts.insert(k);
    }
  }
  absl::flat_hash_map<chanKey, size_t> fill;
  for (auto& [k, fc] : out) {
    fc.ts = std::make_unique_for_overwrite<int64_t[]>(fc.rows);
    fc.nums = std::make_unique_for_overwrite<uint64_t[]>(fc.rows);
    fc.kinds = std::make_unique_for_overwrite<uint8_t[]>(fc.rows);
    if (texts.contains(k)) fc.strs = std::make_unique<std::string_view[]>(fc.rows);
    fill[k] = 0;
  }
  std::vector<uint32_t> at;  // per entity number of the shard: the next free slot
  std::vector<uint32_t> order;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    if (at.size() < sh.names.size()) at.resize(sh.names.size());
    for (const auto& [k, col] : sh.cols) {
      foldColumn& fc = out[k];
      size_t& base = fill[k];
      const size_t n = col.size();
      for (size_t i = 0; i < n; i++) at[col.ents[i]]++;  // counts (the slots start at 0)
      size_t off = base;
      size_t firstRun = fc.runs.size();
      for (const auto& [ent, ch] : col.byEnt) {
        uint32_t cnt = at[ent];
        at[ent] = uint32_t(off - base);
        fc.runs.push_back(entityRun{sh.names[ent], fc.ts.get() + off, fc.nums.get() + off, fc.kinds.get() + off,
                                    fc.strs ? fc.strs.get() + off : nullptr, cnt});
        off += cnt;
      }
      int64_t* ts = fc.ts.get() + base;
      uint64_t* nums = fc.nums.get() + base;
      uint8_t* kinds = fc.kinds.get() + base;
      std::string_view* strs = fc.strs ? fc.strs.get() + base : nullptr;
      for (size_t i = 0; i < n; i++) {
        uint32_t p = at[col.ents[i]]++;
        ts[p] = col.tss[i];
        nums[p] = col.nums[i];
        kinds[p] = col.kinds[i];
        // Texts are stored in arrival order too, so this also reads them in sequence.
        if (strs && col.kinds[i] != record::KindF64 && col.kinds[i] != record::KindI64) strs[p] = col.strs[col.nums[i]];
      }
      for (const auto& [ent, ch] : col.byEnt) at[ent] = 0;
      base = off;
      // Values of one entity that arrived out of ts order are put in order, stably.
      for (size_t r = firstRun; r < fc.runs.size(); r++) {
        const entityRun& run = fc.runs[r];
        if (std::is_sorted(run.ts, run.ts + run.len)) continue;
        size_t from = size_t(run.ts - fc.ts.get());
        sortRunByTS(fc.ts.get() + from, fc.nums.get() + from, fc.kinds.get() + from,
                    fc.strs ? fc.strs.get() + from : nullptr, run.len, order);
      }
    }
  }
  for (auto& [k, fc] : out) {
    fc.rows = fill[k];  // what was copied (a column dropped meanwhile is left out)
    std::sort(fc.runs.begin(), fc.runs.end(),
              [](const entityRun& a, const entityRun& b) { return a.entity < b.entity; });
  }
  return out;
}

absl::flat_hash_map<uint32_t, std::vector<tomb>> memtable::tombLists() const {
  absl::flat_hash_map<uint32_t, std::vector<tomb>> out;
  for (const memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    for (const auto& [table, list] : sh.tombs) {
      std::vector<tomb>& dst = out[table];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return out;
}

void memtable::dropChan(chanKey k) {
  for (memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    sh.cols.erase(k);
  }
}

void memtable::dropTable(uint32_t table) {
  for (memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    absl::erase_if(sh.cols, [&](const auto& kv) { return kv.first.table == table; });
    sh.tombs.erase(table);
    sh.tombMax.erase(table);
  }
}

void memtable::dropTombs(uint32_t table) {
  for (memShard& sh : shards_) {
    std::lock_guard l(sh.mu);
    sh.tombs.erase(table);
    sh.tombMax.erase(table);
  }
}

}  // namespace vorn::engine
