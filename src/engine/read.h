// The store's reads: the decode budget shared by the sessions of one statement, read sessions,
// point and entity reads, multi-channel sweeps and aligned rows of mutable tables. Included by
// engine.h after the schema types and before store.h, whose Store derives from StoreReads.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "engine/memtable.h"
#include "engine/read_caches.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::engine {

class Store;
class readCtx;

using segment::I64Range;

// Limit of one statement's read budget (<= 0: statements read without a budget) and of all
// budgets of the node together (<= 0: no node-wide limit). The node's start-up sets them.
inline std::atomic<int64_t> ReadSourceBudget{int64_t(4294967296)};
inline std::atomic<int64_t> ReadNodeBudget{int64_t(8589934592)};
// Byte cap of the decoded-block cache of a store opened without shared caches (Options::Caches;
// <= 0: no cache). Read when such a store opens.
inline std::atomic<int64_t> ReadBlockCacheBytes{int64_t(64) << 20};
// Bytes currently charged by all budgets of the process.
int64_t NodeReadUsed();

// "read would exceed the source memory budget — ..." (no package prefix; passed to clients).
extern const Error ErrReadTooLarge;
// "read canceled"
extern const Error ErrReadCanceled;
// "engine: stop scan": returned by an AlignedRows callback to end the scan without an error
// (the sentinel itself; a wrapped one is returned as an ordinary error).
extern const Error ErrStopScan;

// One cell of a swept row: Valid false is a null cell.
struct NullValue {
  bool Valid = false;
  record::Value Val;
};

// An inclusive ts interval in milliseconds.
struct TSInterval {
  int64_t Lo = 0;
  int64_t Hi = 0;
  friend bool operator==(const TSInterval&, const TSInterval&) = default;
};

struct SweepOpts {
  uint32_t PruneCh = 0;              // the channel whose blocks may be skipped by value
  std::vector<I64Range> Ranges;      // sorted by Lo; floats as F64OrderKey keys
  int64_t* Skipped = nullptr;        // incremented once per skipped block
  std::function<bool()> Canceled;    // true when the statement is cancelled
};

// One filter's pruning hint, built by the SQL layer: the value keys the filter can match,
// sorted by Lo (floats as F64OrderKey keys), and the text of an equality filter. A hint with
// neither prunes nothing.
struct PruneHint {
  std::vector<I64Range> Ranges;
  std::optional<std::string> StrEq;
  // Whether src may hold a value the filter matches (Bloom filters first, then value ranges).
  bool mayContain(const segment::PruneSource& src) const;
};

// The intersection of two sorted lists of disjoint intervals; sorted and disjoint, pieces that
// touch are not merged. Empty when either list is.
std::vector<TSInterval> IntersectIntervals(std::span<const TSInterval> a, std::span<const TSInterval> b);

// Per entity the ascending, distinct timestamps at which a text channel holds a probed value.
using ProbeHits = absl::flat_hash_map<std::string, std::vector<int64_t>>;

// What the stored parts of a channel say about one text value: blocks whose Bloom filter may
// hold it (Maybe) out of all blocks (Total), and whether some entity's newest unmerged value
// is exactly that text (Buffered).
struct StrEqCounts {
  int64_t Maybe = 0;
  int64_t Total = 0;
  bool Buffered = false;
};

// A summary of one table's registered parts (memtable rows are not counted).
struct TableStats {
  int64_t Samples = 0;     // stored values over all channels and parts
  int64_t RowsApprox = 0;  // the largest per-channel total (the best-filled channel)
  int64_t Entities = 0;    // distinct entities; -1 when not counted (legacy part, over the cap)
  int64_t Partitions = 0;  // parts whose statistics could be read
  int64_t DiskBytes = 0;   // bytes of those parts' files
  int64_t MinTS = 0;       // block-index ts range of those parts; 0 and 0 without HasTS
  int64_t MaxTS = 0;
  bool HasTS = false;   // some part had at least one block
  bool Approx = false;  // a legacy part was met, or some part could not be read
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

// The cache key of one decoded channel of one part.
struct decodeKey {
  uint32_t table = 0;  // a budget serves one table; kept so that misuse cannot mix tables
  int64_t part = 0;
  uint32_t ch = 0;
  friend bool operator==(const decodeKey&, const decodeKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const decodeKey& k) {
    return H::combine(std::move(h), k.table, k.part, k.ch);
  }
};

using ReaderPtr = std::shared_ptr<const segment::Reader>;

// One statement's decode cache and byte budget. Shared by the sessions (one per worker
// thread) of a statement; every cached entry is charged against the budget's limit and the
// node-wide limit; idle entries are evicted idle-longest first when a charge needs room.
class ReadBudget {
 public:
  explicit ReadBudget(int64_t limit) : limit_(limit) {}
  ~ReadBudget() { Release(); }
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Drops every cached entry, pinned or idle; readers already handed out stay valid.
  void Release();

  int64_t limit() const { return limit_; }
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t cachedEntries() const;
  size_t idleEntries() const;
  // Callers waiting on another caller's decode right now.
  int waiters() const { return waiters_.load(std::memory_order_relaxed); }

  // Single-flight: the first caller of a key charges raw bytes and runs fill without the
  // lock; concurrent callers of the key wait for it and share its reader (or its error). A
  // success holds one pin on the key, given back with releaseChan.
  using FillFn = absl::FunctionRef<Result<ReaderPtr>()>;
  Result<ReaderPtr> acquireChan(decodeKey k, int64_t raw, FillFn fill);
  void releaseChan(decodeKey k);

 private:
  struct decodeEnt {
    decodeKey key;
    bool ready = false;
    ReaderPtr r;
    Error err;
    int64_t raw = 0;
    int refs = 0;
    decodeEnt* prev = nullptr;
    decodeEnt* next = nullptr;
    bool idle = false;
  };
  Error chargeLocked(int64_t n);
  bool evictOneLocked();
  void unlinkIdleLocked(decodeEnt* e);
  void uncharge(int64_t n);

  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int> waiters_{0};
  mutable std::mutex cmu_;
  std::condition_variable readyCv_;
  absl::flat_hash_map<decodeKey, std::shared_ptr<decodeEnt>> ents_;
  decodeEnt* idleHead_ = nullptr;
  decodeEnt* idleTail_ = nullptr;
};

std::shared_ptr<ReadBudget> NewReadBudget(int64_t limit);
// A budget of ReadSourceBudget when that is above 0, otherwise none (null).
std::shared_ptr<ReadBudget> NewStatementReadBudget();

// One reader's handle over a store: a read context of its own. Belongs to one thread.
class ReadSession {
 public:
  ReadSession(const Store& s, std::unique_ptr<readCtx> rc);
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // Releases everything the session holds; a second call does nothing.
  void Close();

  // The newest visible value of every channel of the table for the entity.
  Result<absl::flat_hash_map<uint32_t, Sample>> Shadow(uint32_t table, std::string_view entity);

  // fn(ts, ord, width, cells) per time-aligned row of the entity in [from, to]; false stops.
  using SweepFn = absl::FunctionRef<bool(int64_t ts, int ord, int width, std::span<const NullValue> cells)>;
  Error SweepEach(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                  int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn);

  // The table's time range within [lo, hi] from memtables, cached extents and block bounds;
  // none when nothing is there. Never fails: unreadable parts are left out.
  std::optional<TSInterval> TSExtent(uint32_t table, int64_t lo, int64_t hi);

  // The timestamp intervals within [from, to] where pred may hold for the entity's channel,
  // honouring the channel's fill: a FillHold (or unknown) channel's value holds until the next
  // sample (or for its staleness), a FillNone channel matches only at its samples. Sorted,
  // neither overlapping nor touching; past 4096 intervals the rest of the window is one
  // interval. hint (may be null) lets files and blocks be skipped, counted in *skipped. pred
  // runs on the caller's thread, maybe more than once per value, and must have no side effects.
  using ValuePred = absl::FunctionRef<bool(const record::Value&)>;
  Result<std::vector<TSInterval>> CandidateIntervals(uint32_t table, uint32_t channel, std::string_view entity,
                                                     int64_t from, int64_t to, ValuePred pred,
                                                     const PruneHint* hint, int64_t* skipped);

  readCtx* ctx() { return rc_.get(); }

 private:
  const Store* s_;
  std::unique_ptr<readCtx> rc_;
};

// The read operations of Store (Store derives from this class; the bodies live in
// point_reads.cc, sweep.cc and aligned_rows.cc).
class StoreReads {
 public:
  // A session with its own statement budget, released by its Close.
  std::unique_ptr<ReadSession> NewReadSession() const;
  // A session over a shared budget b (may be null: no budget); its Close leaves b alone.
  std::unique_ptr<ReadSession> NewReadSessionShared(std::shared_ptr<ReadBudget> b) const;

  // The newest visible value of the entity's channel with ts at most at; none when there is
  // none or it is hidden by the entity's tombstone horizon.
  Result<std::optional<Sample>> Latest(uint32_t table, uint32_t channel, std::string_view entity, int64_t at) const;
  // The newest visible value of every entity.
  Result<absl::flat_hash_map<std::string, Sample>> LatestByEntity(uint32_t table, uint32_t channel) const;
  // The newest value per entity of both memtables only; no files, no tombstones.
  absl::flat_hash_map<std::string, Sample> UnmergedLatest(uint32_t table, uint32_t channel) const;
  // A sorted superset of the entities whose integer value lies in one of the sorted ranges.
  Result<std::vector<std::string>> GeoCandidates(uint32_t table, uint32_t channel, std::span<const I64Range> ranges,
                                                 int64_t* partsSkipped, int64_t* blocksSkipped) const;
  // Sorted distinct entities with a value in [from, to] (a superset: memtable entities are
  // listed whatever their ts; tombstones are not applied).
  Result<std::vector<std::string>> EntitiesInRange(uint32_t table, int64_t from, int64_t to) const;
  Result<std::vector<std::string>> Entities(uint32_t table) const;
  // Schema, registry and memtable channel ids of the table, ascending.
  std::vector<uint32_t> tableChannels(uint32_t table) const;

  // Every distinct value of the entity's channel in [from, to], ascending by ts.
  using SampleFn = absl::FunctionRef<Error(const Sample&)>;
  Error ScanChannel(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                    SampleFn fn) const;
  Error scanChannelPruned(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                          std::span<const I64Range> ranges, int64_t* skipped, SampleFn fn, readCtx* rc) const;
  // The swept cells of the entity at each wanted ts that has data (the last ord of a ts).
  Result<absl::flat_hash_map<int64_t, std::vector<NullValue>>> SweepRowsAt(uint32_t table,
                                                                           std::span<const uint32_t> channels,
                                                                           std::string_view entity,
                                                                           std::span<const int64_t> want) const;

  // Every entity with the timestamps in [from, to] at which the text channel holds exactly
  // value: value postings where packs have them, Bloom-pruned block scans elsewhere, and both
  // memtables; timestamps at or before the entity's tombstone horizon are left out.
  Result<ProbeHits> IndexProbe(uint32_t table, uint32_t channel, std::string_view value, int64_t from,
                               int64_t to) const;
  // A sorted superset of the entities whose current value of the channel is the text (stored
  // rows of any age count, tombstones are not applied). Blocks passed over by their Bloom
  // filter are added to *skipped when given.
  Result<std::vector<std::string>> StrEqCandidates(uint32_t table, uint32_t channel, std::string_view value,
                                                   int64_t* skipped) const;
  // The block counts from which a planner chooses how to look the text up.
  Result<StrEqCounts> StrEqPrune(uint32_t table, uint32_t channel, std::string_view value) const;

  // A summary of the table's registered parts (memtable rows are not counted). Never fails:
  // a part that cannot be read is left out and sets Approx. Per-part figures are cached.
  engine::TableStats TableStats(uint32_t table) const { return tableStatsCapped(table, kStatEntityCap); }
  // The same with another cap on the distinct entities collected (tests).
  engine::TableStats tableStatsCapped(uint32_t table, size_t entityCap) const;
  static constexpr size_t kStatEntityCap = 2000000;

  // Rows of a mutable table in entity order: per entity the newest value of each channel.
  // only (sorted, may be empty) restricts the entities; after starts above that entity.
  using AlignedFn =
      absl::FunctionRef<Error(std::string_view entity, std::span<const Sample> values, std::span<const bool> present)>;
  Error AlignedRowsAfter(uint32_t table, std::span<const uint32_t> channels, std::span<const std::string> only,
                         std::string_view after, AlignedFn fn) const;
  Error AlignedRows(uint32_t table, std::span<const uint32_t> channels, std::span<const std::string> only,
                    AlignedFn fn) const {
    return AlignedRowsAfter(table, channels, only, {}, fn);
  }

 protected:
  explicit StoreReads(std::shared_ptr<ReadCaches> caches);
  ~StoreReads();
  // Drops the cached open pack of a part whose files go away or are written anew (lookups
  // also notice a replaced or missing file by its identity; this frees the mapping sooner).
  void forgetCachedPack(uint32_t table, int64_t part) const;
  // Drops the cached statistics of a part whose files go away or are written anew, or of
  // every part of a table.
  void forgetPartStats(uint32_t table, int64_t part) const;
  void forgetTableStats(uint32_t table) const;

 private:
  friend class readCtx;
  const Store& self() const;

  // Opened packs and decoded blocks, shared with the node's other stores (pack_cache.cc).
  std::shared_ptr<ReadCaches> caches_;

  // Contexts of finished ScanChannel calls, reused by later calls so that scanning many
  // entities opens and resolves each part once per read view (read_budget.cc). A context
  // whose view is gone is cleared when taken; every file removal of the write side drops
  // the idle ones, so they never hold a deleted file's space.
  std::unique_ptr<readCtx> takeScanCtx() const;
  void giveScanCtx(std::unique_ptr<readCtx> rc) const;
  void dropScanCtxs() const;
  static constexpr size_t kScanCtxs = 8;
  mutable std::mutex scanCtxMu_;
  mutable std::vector<std::unique_ptr<readCtx>> scanCtxs_;  // guarded by scanCtxMu_
  // Per-part statistics of TableStats (table_stats.cc), made on first use.
  struct statCache;
  statCache& stats() const;
  mutable std::once_flag statOnce_;
  mutable std::shared_ptr<statCache> stats_;
};

}  // namespace vorn::engine
