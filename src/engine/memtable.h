// The memtable: every row delta of one write-ahead-log generation, held in 64 shards by
// entity, one set of parallel columns per (table, channel) and shard, plus the tombstones of
// the generation and an estimate of its memory use. Values are kept in arrival order and
// never merged; readers and the fold decide which value wins.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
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
#include <thread>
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

// How many batch sequences may be published past the oldest one still being added: a writer
// descheduled between taking its sequence and publishing holds back the others only once
// they are this far ahead of it.
inline constexpr uint32_t kPubWindow = 512;

// Which batch sequences a reader sees: every sequence up to `upTo`, and among the kPubWindow
// after it those whose bit is set in `ahead` (the bit of sequence s is s % kPubWindow: the
// window's sequences have distinct bits). Sequence 0 (values added one delta at a time) is
// always seen.
struct pubSnap {
  uint32_t upTo = 0;
  uint64_t ahead[kPubWindow / 64] = {};

  bool sees(uint32_t seq) const {
    if (seq <= upTo) return true;
    if (seq - upTo > kPubWindow) return false;
    const uint32_t bit = seq % kPubWindow;
    return ((ahead[bit / 64] >> (bit % 64)) & 1) != 0;
  }
};

// Column storage in chunks of kColChunk elements, so that an append never moves what is
// stored (no copy of a large array into fresh pages). The first chunk grows as a vector does
// up to its full size, so a column of a few values costs a few values.
inline constexpr int kColShift = 12;
inline constexpr size_t kColChunk = size_t(1) << kColShift;
inline constexpr size_t kColMask = kColChunk - 1;

// The next capacity of a column: doubling from 16 (or from first, a power of two up to one
// chunk) up to one chunk, then one chunk more.
inline size_t nextColCap(size_t cap, size_t first = 16) {
  return cap == 0 ? first : cap < kColChunk ? cap * 2 : cap + kColChunk;
}

// One array of a column, in chunks; its size is kept by its owner.
template <class T>
struct colArray {
  std::vector<std::unique_ptr<T[]>> chunks;

  T& operator[](size_t i) { return chunks[i >> kColShift][i & kColMask]; }
  const T& operator[](size_t i) const { return chunks[i >> kColShift][i & kColMask]; }
  // Grows the room from cap to `to` (nextColCap of cap) elements keeping the first n.
  void grow(size_t n, size_t to) {
    if (to <= kColChunk) {
      auto fresh = std::make_unique_for_overwrite<T[]>(to);
      for (size_t i = 0; i < n; i++) fresh[i] = std::move(chunks[0][i]);
      if (chunks.empty()) {
        chunks.push_back(std::move(fresh));
      } else {
        chunks[0] = std::move(fresh);
      }
    } else {
      chunks.push_back(std::make_unique_for_overwrite<T[]>(kColChunk));
    }
  }
  // fn(first element, count) for each chunk's share of [0, n), in order.
  template <class F>
  void forChunks(size_t n, F&& fn) const {
    for (size_t c = 0; c * kColChunk < n; c++) fn(chunks[c].get(), std::min(kColChunk, n - c * kColChunk));
  }
};

// The texts and byte strings of a column, in arrival order.
struct textArray {
  colArray<std::string> a;
  size_t n = 0, cap = 0;
  size_t first = 16;  // the first capacity

  void push_back(const std::string& s) {
    if (n == cap) {
      const size_t to = nextColCap(cap, first);
      a.grow(n, to);
      cap = to;
    }
    a[n++] = s;
  }
  const std::string& operator[](size_t i) const { return a[i]; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
};

// A channel of a table with a column in at least one shard, as `channels` lists it without
// visiting the shards. A column adding values of an unpublished batch notes its sequence in
// pending; the channel is listed once one of them (or a value added on its own) is visible,
// and from then on for good.
struct chanEntry {
  std::atomic<bool> seen{false};
  std::vector<uint32_t> pending;  // guarded by the memtable's chanMu_
  int cols = 0;                   // guarded by chanMu_: shards holding a column of the channel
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

  colArray<uint32_t> ents;
  colArray<int64_t> tss;
  colArray<uint8_t> kinds;
  colArray<uint64_t> nums;  // float bits, the integer, or the index into strs
  textArray strs;
  colArray<uint32_t> next;
  colArray<uint32_t> seqs;
  absl::flat_hash_map<uint32_t, chain> byEnt;
  chanEntry* entry = nullptr;  // the memtable's record of this channel
  // The extent covers unpublished values too: it may be wider than what a read sees, never
  // narrower.
  int64_t mnTS = kMaxTS;
  int64_t mxTS = kMinTS;
  uint32_t maxSeq = 0;  // the greatest of seqs

  void push(uint32_t ent, int64_t ts, const record::Value& v, uint32_t seq) { push(ent, byEnt[ent], ts, v, seq); }
  // The same with ent's chain c (an element of byEnt) already looked up.
  void push(uint32_t ent, chain& c, int64_t ts, const record::Value& v, uint32_t seq);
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
  size_t size() const { return n_; }
  // The capacity the column starts with (a power of two from 16 up to one chunk).
  void startWith(size_t first) {
    first_ = first;
    strs.first = first;
  }

 private:
  void grow();
  size_t n_ = 0, cap_ = 0;
  size_t first_ = 16;
};

// The memtable's shards (a power of two).
inline constexpr int kMemShards = 64;

// 64-bit FNV-1a of an entity; its low bits give the shard.
inline uint64_t entityHash(std::string_view e) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : e) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline int shardOf(std::string_view e) { return int(entityHash(e) & (kMemShards - 1)); }

// An entity with its hash, computed once for the shard and the shard's dictionary.
struct hashedEntity {
  std::string_view name;
  uint64_t hash = 0;
};

// The dictionary's hash: the entity hash mixed again, since its low bits are alike within a
// shard.
struct entityKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view e) const { return absl::HashOf(entityHash(e)); }
  size_t operator()(const hashedEntity& e) const { return absl::HashOf(e.hash); }
};
struct entityKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  bool operator()(std::string_view a, const hashedEntity& b) const { return a == b.name; }
  bool operator()(const hashedEntity& a, std::string_view b) const { return a.name == b; }
  bool operator()(const hashedEntity& a, const hashedEntity& b) const { return a.name == b.name; }
};

struct memShard {
  mutable Mutex mu;
  // Set (under mu, before the first entity or tombstone goes in) and never cleared: readers
  // of a shard that never held anything skip its lock. What a reader may see was added
  // before its batch was published or its add returned, so the flag is seen set by then.
  std::atomic<bool> used{false};
  absl::flat_hash_map<std::string_view, uint32_t, entityKeyHash, entityKeyEq> dict;  // keys point into names
  std::deque<std::string> names;                                                       // stable addresses
  absl::flat_hash_map<chanKey, chanCol> cols;
  absl::flat_hash_map<uint32_t, std::vector<tomb>> tombs;
  // Greatest tombstone ts per table and entity, kept beside the list for point reads.
  absl::flat_hash_map<uint32_t, absl::flat_hash_map<std::string, int64_t>> tombMax;

  const uint32_t* entityNumber(std::string_view e) const { return entityNumber(hashedEntity{e, entityHash(e)}); }
  const uint32_t* entityNumber(const hashedEntity& e) const {
    auto it = dict.find(e);
    return it == dict.end() ? nullptr : &it->second;
  }
};

// Columns looked up during one hold of a shard's lock, by the position of the channel in its
// delta (the deltas of a batch mostly carry the same channels in the same order), each with
// the chain of the entity last pushed to it. Forgotten when a column is created (which may
// move the others); a chain is used again only while its column's entity map has not grown
// (which may move the chains).
struct colCache {
  static constexpr int kSize = 16;
  struct slot {
    chanKey key;
    chanCol* col = nullptr;
    chanCol::chain* ch = nullptr;
    uint32_t ent = 0;
    size_t ents = 0;  // col->byEnt.size() when ch was taken
  };
  slot slots[kSize];

  void clear() {
    for (slot& s : slots) s.col = nullptr;
  }
};

class memtable {
  // Adds one delta to its (locked) shard with the batch sequence seq (hash: entityHash of its
  // entity); returns its memory estimate.
  int64_t addLocked(memShard& sh, const record::RowDelta& d, uint64_t hash, uint32_t seq, colCache& cache)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sh.mu);
  // The column of k in the (locked) shard, created (and entered in the channel list) when
  // missing, which forgets the cache.
  chanCol& columnOf(memShard& sh, chanKey k, colCache& cache);
  // Notes that a batch with sequence seq (0: a value visible at once) adds values to the
  // channel of e; noted collects the entries to mark seen once seq is published.
  void noteAdd(chanEntry& e, uint32_t seq);
  // Forgets a shard's column of the channel of e (the column is being erased).
  void releaseColumn(chanEntry* e);
  // The entity's number in its (locked) shard, given one when it is new (adding its cost).
  static uint32_t entityOf(memShard& sh, const hashedEntity& e, int64_t& cost);
  // Adds the values of a delta that is not a tombstone, for entity number ent.
  int64_t addValues(memShard& sh, const record::RowDelta& d, uint32_t ent, uint32_t seq, colCache& cache);
  // The adds of a plain batch, each shard's share under one hold of its lock, hidden from the
  // readers until the batch is published as a whole; false when the batch is not one for it
  // (a tombstone, or no sequence left), and then nothing was added.
  bool addPublished(std::span<const record::RowDelta> batch);
  // Makes batch seq visible to readers in one step. Batches are published in any order, but at
  // most kPubWindow past the oldest unpublished one: a later batch waits for room.
  void publish(uint32_t seq);

 public:
  static constexpr int kShards = kMemShards;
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
  // Starts each column of this memtable at half the mean length of the same channel's columns
  // in prev (a power of two, 16 up to one chunk), so that the columns of a generation like the
  // last one grow by few copies. Only before the memtable takes its first add.
  void sizeColumnsLike(const memtable& prev);
  bool empty() const;

  // Appends e's values of k with ts in [from, to], in arrival order, to dst; returns the
  // greatest tombstone ts of e in k's table (kMinTS when none).
  int64_t collect(chanKey k, std::string_view e, int64_t from, int64_t to,
                  std::vector<Sample>& dst) const;
  // The same without the values: e's timestamps of k in [from, to], in arrival order.
  void collectTS(chanKey k, std::string_view e, int64_t from, int64_t to, std::vector<int64_t>& dst) const;
  // The greatest tombstone ts of e in the table (kMinTS when none).
  int64_t tombOf(uint32_t table, std::string_view e) const;
  // Adds, per channel of the table, the number of values a reader sees now.
  void valueCounts(uint32_t table, absl::flat_hash_map<uint32_t, int64_t>& out) const;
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
  // The same for the entities holding a value with ts in [from, to].
  void forEachEntityIn(uint32_t table, int64_t from, int64_t to,
                       const std::function<void(std::string_view)>& fn) const;
  // Adds every channel of the table with a visible value; takes no shard lock (the memtable
  // keeps its own list of channels under a lock of its own).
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

  // What a read taken now sees: the published state copied between two equal even versions.
  pubSnap snapshot() const {
    pubSnap s;
    for (int tries = 1;; tries++) {
      const uint32_t v = pubVersion_.load(std::memory_order_acquire);
      if ((v & 1) == 0) {
        s.upTo = pubUpTo_.load(std::memory_order_acquire);
        for (size_t i = 0; i < std::size(s.ahead); i++) s.ahead[i] = pubAhead_[i].load(std::memory_order_acquire);
        if (pubVersion_.load(std::memory_order_relaxed) == v) return s;
      }
      if (tries % 64 == 0) std::this_thread::yield();  // the publisher was descheduled mid-change
    }
  }

 private:
  memShard shards_[kShards];
  std::atomic<int64_t> bytes_{0};
  absl::flat_hash_map<chanKey, uint32_t> firstColCaps_;  // set before the first add
  // Published batch sequences, as pubSnap holds them, changed by one publisher at a time
  // (pubMu_) and read without a lock: the version is odd while a publish changes them.
  Mutex pubMu_;
  std::atomic<uint32_t> pubVersion_{0};
  std::atomic<uint32_t> pubUpTo_{0};
  std::atomic<uint64_t> pubAhead_[kPubWindow / 64] = {};
  int pubWaiters_ ABSL_GUARDED_BY(pubMu_) = 0;  // writers waiting for room to publish
  std::atomic<uint32_t> nextSeq_{1};
  // The channels with a column in some shard, per table. Taken under a shard lock, never the
  // other way round. Entries stay (with cols 0) once their columns are dropped, so a column's
  // pointer to its entry is never left dangling.
  mutable Mutex chanMu_;
  absl::flat_hash_map<uint32_t, absl::node_hash_map<uint32_t, chanEntry>> chans_ ABSL_GUARDED_BY(chanMu_);
  // Set under chanMu_ before the first entry of chans_ and never cleared: channels() of a
  // memtable that never held a column takes no lock (the reads of a folded table).
  std::atomic<bool> anyChans_{false};
};

}  // namespace vorn::engine
