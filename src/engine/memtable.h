// The memtable: every row delta of one write-ahead-log generation, held in 32 shards by
// entity, one set of parallel columns per (table, channel) and shard, plus the tombstones of
// the generation and an estimate of its memory use. Values are kept in arrival order and
// never merged; readers and the fold decide which value wins.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "record/record.h"

namespace vorn::engine {

// A memtable value with its entity.
struct sample {
  std::string entity;
  int64_t ts = 0;
  record::Value val;
};

// A drained value: the entity points into the memtable, which outlives the fold that drains it.
struct foldSample {
  std::string_view entity;
  int64_t ts = 0;
  record::Value val;
};

struct tomb {
  std::string entity;
  int64_t ts = 0;
};

struct chanCol;

// One entity's values in one column, ordered by ts (arrival order among equal ts), gathered
// out of the column for the fold: ts, nums and kinds [0, len), and for a column holding texts
// or byte strings strs[j], a view of element j's text (null otherwise).
struct entityRun {
  std::string_view entity;
  const int64_t* ts = nullptr;
  const uint64_t* nums = nullptr;
  const uint8_t* kinds = nullptr;
  const std::string_view* strs = nullptr;
  uint32_t len = 0;

  entityRun slice(uint32_t from, uint32_t n) const {
    return entityRun{entity, ts + from, nums + from, kinds + from, strs ? strs + from : nullptr, n};
  }
};

// The fold's sorted view of one channel: entities ascending bytewise, each with its values
// copied out of the shards in (entity, ts) order, so that the fold reads them in sequence.
struct foldColumn {
  std::unique_ptr<int64_t[]> ts;
  std::unique_ptr<uint64_t[]> nums;
  std::unique_ptr<uint8_t[]> kinds;
  std::unique_ptr<std::string_view[]> strs;  // views into the shards' texts; null without texts
  std::vector<entityRun> runs;
  size_t rows = 0;
};

struct drainedMem {
  absl::flat_hash_map<chanKey, std::vector<foldSample>> cols;
  absl::flat_hash_map<uint32_t, std::vector<tomb>> tombs;
};

// Which batch sequences a reader sees: every sequence up to `upTo`, and among the 32 after it
// those whose bit is set in `ahead` (bit i for upTo + 1 + i). Sequence 0 (values added one
// delta at a time) is always seen.
struct pubSnap {
  uint32_t upTo = 0;
  uint32_t ahead = 0;

  bool sees(uint32_t seq) const {
    if (seq <= upTo) return true;
    uint32_t off = seq - upTo - 1;
    return off < 32 && ((ahead >> off) & 1) != 0;
  }
};

// The values of one channel of one table in one shard: parallel columns in arrival order.
// `next` chains the elements of one entity (arrival order) so that a read of one entity costs
// what that entity holds, not the whole column. `seqs` holds the batch sequence each value
// came with: a value whose batch is not published yet is passed over by every read.
struct chanCol {
  static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
  struct chain {
    uint32_t head = kEnd;
    uint32_t tail = kEnd;
  };

  std::vector<uint32_t> ents;
  std::vector<int64_t> tss;
  std::vector<uint8_t> kinds;
  std::vector<uint64_t> nums;  // float bits, the integer, or the index into strs
  std::vector<std::string> strs;
  std::vector<uint32_t> next;
  std::vector<uint32_t> seqs;
  absl::flat_hash_map<uint32_t, chain> byEnt;
  // The extent covers unpublished values too: it may be wider than what a read sees, never
  // narrower.
  int64_t mnTS = kMaxTS;
  int64_t mxTS = kMinTS;
  uint32_t maxSeq = 0;  // the greatest of seqs

  void push(uint32_t ent, int64_t ts, const record::Value& v, uint32_t seq);
  // Whether every value is published for a reader holding snap (no per-value test needed).
  bool allSeen(const pubSnap& snap) const { return maxSeq <= snap.upTo; }
  bool seen(const pubSnap& snap, size_t i) const { return snap.sees(seqs[i]); }
  // The first element from i on along its entity's chain that snap sees; kEnd when none.
  uint32_t firstSeen(const pubSnap& snap, uint32_t i) const {
    while (i != kEnd && !seen(snap, i)) i = next[i];
    return i;
  }
  record::Value valueAt(size_t i) const;
  void valueInto(size_t i, record::Value& v) const;  // reuses v's text buffer
  bool overlaps(int64_t from, int64_t to) const { return mxTS >= from && mnTS <= to; }
  size_t size() const { return tss.size(); }
};

struct memShard {
  mutable std::mutex mu;
  absl::flat_hash_map<std::string_view, uint32_t> dict;  // keys point into names
  std::deque<std::string> names;                         // stable addresses
  absl::flat_hash_map<chanKey, chanCol> cols;
  absl::flat_hash_map<uint32_t, std::vector<tomb>> tombs;
  // Greatest tombstone ts per table and entity, kept beside the list for point reads.
  absl::flat_hash_map<uint32_t, absl::flat_hash_map<std::string, int64_t>> tombMax;

  const uint32_t* entityNumber(std::string_view e) const {
    auto it = dict.find(e);
    return it == dict.end() ? nullptr : &it->second;
  }
};

// 64-bit FNV-1a of the entity, AND 31.
inline int shardOf(std::string_view e) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : e) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return int(h & 31);
}

// A few columns of one shard looked up during one hold of its lock; forgotten when a column is
// created (which may move the others).
struct colCache {
  static constexpr int kSize = 8;
  chanKey keys[kSize];
  chanCol* cols[kSize];
  int n = 0;
};

class memtable {
  // Adds one delta to its (locked) shard with the batch sequence seq; returns its memory
  // estimate.
  static int64_t addLocked(memShard& sh, const record::RowDelta& d, uint32_t seq, colCache& cache);
  // The adds of a plain batch, each shard's share under one hold of its lock, hidden from the
  // readers until the batch is published as a whole; false when the batch is not one for it
  // (a tombstone, or no sequence left), and then nothing was added.
  bool addPublished(std::span<const record::RowDelta> batch);
  // Makes batch seq visible to readers in one step. Batches are published in any order, but at
  // most 32 past the oldest unpublished one: a later batch waits for room.
  void publish(uint32_t seq);

 public:
  static constexpr int kShards = 32;
  // Batch sequences stop here; later batches are added one delta at a time.
  static constexpr uint32_t kSeqLimit = 0xFFFF0000u;

  void add(const record::RowDelta& d);
  // The deltas of one batch. A reader sees a prefix of the batch in list order, never a later
  // delta without the earlier ones: a batch of several deltas without tombstones is added one
  // shard at a time (one hold of each shard lock) and published with one atomic step once all
  // its deltas are in place; otherwise the deltas are added one by one in list order.
  void addBatch(std::span<const record::RowDelta> batch);
  // The deltas of one batch, each shard's share under one hold of its lock (in list order
  // within the shard, so one entity's deltas keep their order): for atomic batches, whose
  // adds the store shields from the readers as a whole.
  void addGrouped(std::span<const record::RowDelta> batch);
  int64_t byteLen() const { return bytes_.load(std::memory_order_relaxed); }
  bool empty() const;

  // Appends e's values of k with ts in [from, to], in arrival order, to dst; returns the
  // greatest tombstone ts of e in k's table (kMinTS when none).
  int64_t collect(chanKey k, std::string_view e, int64_t from, int64_t to,
                  std::vector<Sample>& dst) const;
  // The greatest tombstone ts of e in the table (kMinTS when none).
  int64_t tombOf(uint32_t table, std::string_view e) const;
  // Smallest and largest ts over the table's non-empty columns; false when there is none. The
  // extent may include values of a batch not yet published (never less than what is seen).
  bool tsExtent(uint32_t table, int64_t* mn, int64_t* mx) const;
  // fn(entity, ts) for each text or bytes value equal to val with ts in [from, to]; runs under
  // a shard lock and must not call back into the memtable.
  void matchStr(chanKey k, std::string_view val, int64_t from, int64_t to,
                const std::function<void(std::string_view, int64_t)>& fn) const;
  // fn(entity) for every entity holding a value of the table (possibly more than once); runs
  // under a shard lock.
  void forEachEntity(uint32_t table, const std::function<void(std::string_view)>& fn) const;
  void channels(uint32_t table, absl::flat_hash_set<uint32_t>& out) const;
  // Per entity the value with the greatest ts; at equal ts the later one. No tombstones.
  absl::flat_hash_map<std::string, Sample> latestByEntity(chanKey k) const;
  absl::flat_hash_map<std::string, int64_t> tombLatest(uint32_t table) const;
  // Copies everything published out, shard by shard; the memtable is unchanged.
  drainedMem drain() const;
  // Every channel sorted for the fold, without copying values. Only for a memtable that takes
  // no more adds and whose adds have all returned; the views stay valid until their own column is dropped (dropping one column
  // leaves the others in place).
  absl::flat_hash_map<chanKey, foldColumn> sortedForFold() const;
  // The same on that many threads (0: on the merge workers when the memtable holds at least
  // kParallelFoldValues values, else on the calling thread alone).
  absl::flat_hash_map<chanKey, foldColumn> sortedForFold(size_t workers) const;
  static constexpr size_t kParallelFoldValues = 65536;
  // The tombstone lists per table, copied.
  absl::flat_hash_map<uint32_t, std::vector<tomb>> tombLists() const;
  void dropChan(chanKey k);
  void dropTable(uint32_t table);
  void dropTombs(uint32_t table);

  // Test seam: called by a published batch's add after its deltas are in place and before it
  // is published, with its sequence.
  std::function<void(uint32_t seq)> beforePublish;

  // What a read taken now sees.
  pubSnap snapshot() const {
    uint64_t v = pub_.load(std::memory_order_acquire);
    return pubSnap{uint32_t(v), uint32_t(v >> 32)};
  }

 private:
  memShard shards_[kShards];
  std::atomic<int64_t> bytes_{0};
  // Published batch sequences: the low 32 bits are pubSnap::upTo, the high 32 pubSnap::ahead.
  std::atomic<uint64_t> pub_{0};
  std::atomic<uint32_t> nextSeq_{1};
  std::atomic<int> pubWaiters_{0};  // writers waiting for room to publish
};

}  // namespace vorn::engine
