// The storage engine's public surface: the store's view of the schema (which the catalog
// implements), its settings and errors, the read API types and the abstract store. The
// concrete store and its internals (generations, memtables, locks, registry) are in store.h,
// which only the engine's own files include.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "engine/read_caches.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::engine {

enum FillPolicy : uint8_t {
  FillNone = 0,  // no sample at a swept ts gives a null cell
  FillHold = 1,  // the last value is carried forward until StalenessMs (when > 0)
};

struct ChannelDef {
  uint32_t ID = 0;
  record::Kind Kind = record::KindF64;
  FillPolicy Fill = FillNone;
  int64_t StalenessMs = 0;
  bool Indexed = false;     // value postings are written into packs
  bool Calculated = false;  // reads keep only the last of several values at one ts
};

struct TableDef {
  uint32_t ID = 0;
  bool Mutable = false;   // latest value per entity; accepts tombstones
  int RetentionDays = 0;  // applied to immutable tables when > 0
  absl::flat_hash_map<uint32_t, ChannelDef> Channels;
};

// The store's only way to the schema. Table returns null when the table is unknown. A returned
// definition never changes afterwards (a schema change publishes a new one), so holding the
// pointer is safe and the lookup need not allocate.
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual std::shared_ptr<const TableDef> Table(uint32_t id) const = 0;
};

// One value of one channel at one timestamp (a read result).
struct Sample {
  int64_t TS = 0;
  record::Value Val;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// A channel of a table; the same key names it in the registry and in drained rows.
struct chanKey {
  uint32_t table = 0;
  uint32_t channel = 0;
  friend bool operator==(const chanKey&, const chanKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const chanKey& k) {
    return H::combine(std::move(h), k.table, k.channel);
  }
};

inline constexpr int64_t kMinTS = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMaxTS = std::numeric_limits<int64_t>::max();

// The store's settings. Open applies the defaults of MergeBytes and MemBudget; compaction
// applies those of the three compaction knobs when it reads them.
struct Options {
  std::string Dir;
  std::chrono::nanoseconds GroupCommit{0};  // > 0 turns group commit on in every log
  int64_t MergeBytes = 0;                   // 8 MiB when <= 0
  int64_t MemBudget = 0;                    // 512 MiB when <= 0
  std::chrono::nanoseconds MergeEvery{0};   // <= 0: no merge worker
  std::function<Error()> BeforeFold;        // before every fold; an error aborts the merge
  // Asked before a writer merges in its own task (the write stall, and the merge it tries
  // while folds keep failing). True skips that merge: the writer holds something BeforeFold
  // waits for, and calls MergeIfStalled once it has let go.
  std::function<bool()> PutOffWriterMerge;
  int64_t ThrottleBps = 0;                  // fold and compaction writers; < 1 unthrottled
  bool Async = false;                       // initial relaxed-durability flag
  std::chrono::nanoseconds CommitInterval{0};
  int CompactRuns = 0;
  int64_t CompactBase = 0;
  int64_t CompactFanout = 0;
  // Merge and compaction summaries, one formatted line each; absent means silent.
  std::function<void(const std::string&)> Debug;
  // Warnings of recovery (a log tail cut at open), one line each; absent means silent.
  std::function<void(std::string_view)> Warn;
  // Read caches shared with the node's other stores; absent: the store makes its own, with
  // ReadBlockCacheBytes of decoded blocks.
  std::shared_ptr<ReadCaches> Caches;
};

inline constexpr int64_t kDefaultMergeBytes = 8388608;
inline constexpr int64_t kDefaultMemBudget = 536870912;

// "engine: tombstone on an immutable table"
extern const Error ErrImmutable;

class storeImpl;  // the concrete store (store.h)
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

// The newest visible values of several channels of a table, by entity: Entities ascending
// (each entity with a visible value in at least one of the channels), and per asked channel,
// in the order asked, per entity whether it has one (Has) and which (Vals; meaningful where Has).
struct NewestColumns {
  struct Column {
    std::vector<uint8_t> Has;
    std::vector<Sample> Vals;
  };
  std::vector<std::string> Entities;
  std::vector<Column> Chans;
};

// A summary of one table's registered parts, with the rows its memtables hold in the counts.
struct TableStats {
  int64_t Samples = 0;     // values over all channels, parts and memtables
  int64_t RowsApprox = 0;  // the largest per-channel total (the best-filled channel)
  int64_t Entities = 0;    // distinct entities; -1 when not counted (legacy part, over the cap)
  int64_t Partitions = 0;  // parts whose statistics could be read
  int64_t DiskBytes = 0;   // bytes of those parts' files
  int64_t MinTS = 0;       // ts range of those parts' block indexes and the memtables; 0 and 0 without HasTS
  int64_t MaxTS = 0;
  bool HasTS = false;   // some part had at least one block, or a memtable a value
  bool Approx = false;  // a legacy part was met, or some part could not be read
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

// The cache key of one decoded channel of one part.
struct decodeKey {
  uint32_t table = 0;  // a budget serves one table; kept so that misuse cannot mix tables
  int64_t part = 0;
  uint32_t ch = 0;
  uint64_t idEpoch = 0;  // the store's part-id epoch: an id formed again names another file
  friend bool operator==(const decodeKey&, const decodeKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const decodeKey& k) {
    return H::combine(std::move(h), k.table, k.part, k.ch, k.idEpoch);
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
  Error chargeLocked(int64_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(cmu_);
  bool evictOneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(cmu_);
  void unlinkIdleLocked(decodeEnt* e) ABSL_EXCLUSIVE_LOCKS_REQUIRED(cmu_);
  void uncharge(int64_t n);

  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int> waiters_{0};
  mutable Mutex cmu_;
  std::condition_variable readyCv_;
  absl::flat_hash_map<decodeKey, std::shared_ptr<decodeEnt>> ents_ ABSL_GUARDED_BY(cmu_);
  decodeEnt* idleHead_ ABSL_GUARDED_BY(cmu_) = nullptr;
  decodeEnt* idleTail_ ABSL_GUARDED_BY(cmu_) = nullptr;
};

std::shared_ptr<ReadBudget> NewReadBudget(int64_t limit);
// A budget of ReadSourceBudget when that is above 0, otherwise none (null).
std::shared_ptr<ReadBudget> NewStatementReadBudget();

// One reader's handle over a store: a read context of its own. Belongs to one thread.
class ReadSession {
 public:
  ReadSession(const storeImpl& s, std::unique_ptr<readCtx> rc);
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // Releases everything the session holds; a second call does nothing.
  void Close();

  // The newest visible value of every channel of the table for the entity.
  Result<absl::flat_hash_map<uint32_t, Sample>> Shadow(uint32_t table, std::string_view entity);
  // The same into out (cleared first), whose buffers a caller looking up many entities reuses.
  Error ShadowInto(uint32_t table, std::string_view entity, absl::flat_hash_map<uint32_t, Sample>& out);
  // The same for the channels of only (ascending) alone: the table's other channels are not read.
  Error ShadowInto(uint32_t table, std::string_view entity, std::span<const uint32_t> only,
                   absl::flat_hash_map<uint32_t, Sample>& out);
  // The point read of a row: the newest visible value of each of channels (any order, each
  // once) for the entity, into vals[i] with present[i] set when there is one (both at least
  // as long as channels). Reads no other channel; the blocks come from the block cache.
  Error RowInto(uint32_t table, std::string_view entity, std::span<const uint32_t> channels,
                std::span<Sample> vals, std::span<bool> present);

  // fn(ts, ord, width, cells) per time-aligned row of the entity in [from, to]; false stops.
  using SweepFn = absl::FunctionRef<bool(int64_t ts, int ord, int width, std::span<const NullValue> cells)>;
  Error SweepEach(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                  int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn);

  // One channel's values over a stretch of rows, straight from a decoded block.
  struct SweepCol {
    record::Kind Kind = record::KindF64;
    const double* F64 = nullptr;             // KindF64
    const int64_t* I64 = nullptr;            // KindI64
    const std::string_view* Strs = nullptr;  // KindString, KindBytes
  };
  // Rows k < TS.size(): at TS[k] (ascending, distinct), ord 0 of width 1, and every channel's
  // cell valid with value k of its column in Cols (in the order of the channels asked for).
  struct SweepSpan {
    std::span<const int64_t> TS;
    std::span<const SweepCol> Cols;
  };
  using SweepSpanFn = absl::FunctionRef<bool(const SweepSpan& span)>;
  // The rows SweepEach gives, in the same order: stretches where one file of every channel
  // holds the next timestamps, the same ones in every channel, go to spanFn as column spans,
  // every other row to fn; either returning false stops. A span is valid during its call only.
  // Cancellation is polled before every 1024th row as in SweepEach; a span is polled once when
  // it holds such a row.
  Error SweepSpans(uint32_t table, std::span<const uint32_t> channels, std::string_view entity, int64_t from,
                   int64_t to, const SweepOpts& opts, SweepFn fn, SweepSpanFn spanFn);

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
  // Both ShadowInto forms; only null: every channel.
  Error shadowInto(uint32_t table, std::string_view entity, const std::span<const uint32_t>* only,
                   absl::flat_hash_map<uint32_t, Sample>& out);
  // SweepEach, and SweepSpans when spanFn is given.
  static Error sweep(const storeImpl& s, readCtx& rc, uint32_t table, std::span<const uint32_t> channels,
                     std::string_view entity, int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn,
                     const SweepSpanFn* spanFn);

  const storeImpl* s_;
  std::unique_ptr<readCtx> rc_;
};

// An append that readers already see but whose log frames may not be durable yet (see
// Store::AppendBatchAtomicQueued). Wait blocks until they are and returns the log's result;
// later calls return the same. Destroying it waits too.
class PendingAppend {
 public:
  virtual ~PendingAppend() = default;
  virtual Error Wait() = 0;
};

// The store of one database directory: rows in, reads out. Open makes the concrete store;
// callers hold it through this interface.
class Store {
 public:
  // Creates the directories, recovers from the log files and starts the merge worker.
  static Result<std::unique_ptr<Store>> Open(Options opts, std::shared_ptr<const SchemaSource> schema);
  // Finishes, in the directory of a closed store, the deletions its open would finish (parts
  // retired under read views, compaction inputs, an interrupted restore), so that a copy of
  // the directory, whose files have other identities, holds none of them.
  static Error FinishDeletions(const std::string& dir);
  virtual ~Store() = default;  // closes a store that was not closed (errors dropped)
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops the worker and closes the active log; no merge. A second call returns ErrClosed.
  virtual Error Close() = 0;
  // Merges now, then writes the CHECKPOINT marker.
  virtual Error Checkpoint() = 0;
  // true = relaxed: the active log and every later one.
  virtual void SetDurability(bool async) = 0;
  virtual bool Async() const = 0;

  virtual Error Append(const record::RowDelta& d) = 0;
  virtual Error AppendBatch(std::span<const record::RowDelta> batch) = 0;
  // Readers see all of a multi-delta batch or none of it.
  virtual Error AppendBatchAtomic(std::span<const record::RowDelta> batch) = 0;
  // AppendBatchAtomic that returns as soon as the batch is queued for the log's next flush and
  // visible to readers; the caller acknowledges it only after Wait. A writer that serialises
  // its batches under a lock of its own can so release that lock before the fsync, and the
  // next writer's batch joins the same flush; a later batch is never durable before an
  // earlier one. Once queued, a failed flush leaves the log refusing every later write (the
  // batch was already seen). Merges the batch would trigger run in Wait.
  virtual Result<std::unique_ptr<PendingAppend>> AppendBatchAtomicQueued(std::span<const record::RowDelta> batch) = 0;

  virtual Error MergeNow() = 0;
  // Merges when the active memtable has reached the write stall: the merge a writer put off
  // (Options::PutOffWriterMerge).
  virtual Error MergeIfStalled() = 0;
  virtual Error PurgeWAL() = 0;
  // Whether writes are ahead of the folds: the active memtable has reached the write stall
  // while the generation before it is still being folded. A writer that can hold its intake
  // back (the line-protocol server stops reading its sockets) waits while this holds, so that
  // memory stays within the memtable budget instead of piling up behind the stall.
  virtual bool FoldsBehind() const = 0;
  // Whether intake that can be held back should wait: a generation is being folded and the
  // active memtable has already reached twice the merge size, far below the write stall. A
  // writer that holds back here keeps the memtables, the fold that follows and the log's queue
  // small; it need not fold anything itself, the running fold ends it.
  virtual bool IntakeAhead() const = 0;

  virtual Error DropTable(uint32_t table) = 0;
  virtual Error DropChannel(uint32_t table, uint32_t channel) = 0;
  virtual Error ForgetDeleted(uint32_t table) = 0;
  // Retention: removes whole 28-day buckets of time-series tables older than their retention.
  virtual void DropExpired(std::chrono::system_clock::time_point now) = 0;

  // CompactNow runs one compaction pass under the merge lock.
  virtual void CompactNow() = 0;
  // Mutable tables: every run into one run of the highest level in use (EXPORT).
  virtual Error CompactTable(uint32_t table) = 0;
  // Rewrites the table's files so that postings follow each channel's current Indexed flag.
  virtual Error ReindexTable(uint32_t table) = 0;
  // The channel's run of the highest level, the lowest id within it; none without runs.
  virtual std::optional<int64_t> SealedRun(uint32_t table, uint32_t channel) const = 0;

  // Whole files in and out of a table, without decoding rows (transfer.cc, table_links.cc).

  // Writes channel's data in part as a stand-alone segment file at dest (created or
  // truncated, mode 0644, not synced). A channel the part does not hold is a not-exist error.
  virtual Error ExtractChannelSegment(uint32_t table, uint32_t channel, int64_t part,
                                      const std::string& dest) const = 0;
  // Moves the c<channel>.seg files of staging into the new attached part (AttachPartBase and
  // up) and registers it. Every file is checked first (header of this table and channel, the
  // channel's declared kind, every block readable): a bad one is refused with nothing moved.
  virtual Error AttachPartitionDir(uint32_t table, int64_t part, const std::string& staging) = 0;
  // Takes an attached part out of the registry; its files go once no read view lists them.
  // An absent id succeeds.
  virtual Error DetachPartition(uint32_t table, int64_t part) = 0;
  // Hard-links the .seg files of the table's registered parts under dest, at their paths
  // relative to the table directory, and syncs dest.
  virtual Error LinkTableData(uint32_t table, const std::string& dest) = 0;
  // Makes the .seg files under src (a LinkTableData tree; missing: none) the table's parts.
  // The memtables are not touched: callers checkpoint and hold the table's lock first.
  virtual Error RestoreTableData(uint32_t table, const std::string& src) = 0;

  virtual const Options& options() const = 0;

  // Reads.

  // A session with its own statement budget, released by its Close.
  virtual std::unique_ptr<ReadSession> NewReadSession() const = 0;
  // A session over a shared budget b (may be null: no budget); its Close leaves b alone.
  virtual std::unique_ptr<ReadSession> NewReadSessionShared(std::shared_ptr<ReadBudget> b) const = 0;

  // The newest visible value of the entity's channel with ts at most at; none when there is
  // none or it is hidden by the entity's tombstone horizon.
  virtual Result<std::optional<Sample>> Latest(uint32_t table, uint32_t channel, std::string_view entity,
                                               int64_t at) const = 0;
  // The entity's tombstone horizon in the table: the greatest ts any of its tombstones
  // carries, in the memtables or persisted (kMinTS when none). Rows at or before it stay hidden.
  virtual int64_t TombstoneHorizon(uint32_t table, std::string_view entity) const = 0;
  // The newest visible value of every entity.
  virtual Result<absl::flat_hash_map<std::string, Sample>> LatestByEntity(uint32_t table, uint32_t channel) const = 0;
  // LatestByEntity of several channels at once, under one view, as entity-sorted columns.
  virtual Result<NewestColumns> LatestColumns(uint32_t table, std::span<const uint32_t> channels) const = 0;
  // Schema, registry and memtable channel ids of the table, ascending: the channels Shadow
  // reads.
  virtual std::vector<uint32_t> TableChannels(uint32_t table) const = 0;
  // The rows SweepEach over the channels in [from, to] yields for all entities of the table
  // together, without building a row: per entity and timestamp the most distinct values one
  // channel holds there (one for a calculated channel). Each part's blocks are walked once for
  // all entities. canceled (may be empty) is polled; then ErrReadCanceled.
  virtual Result<int64_t> CountRows(uint32_t table, std::span<const uint32_t> channels, int64_t from, int64_t to,
                                    const std::function<bool()>& canceled) const = 0;
  // The rows SweepEach over the channels in [from, to] yields for one entity, without building
  // a row: its count of CountRows.
  virtual Result<int64_t> CountEntityRows(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                                          int64_t from, int64_t to, const std::function<bool()>& canceled) const = 0;
  // A row test of CountRowsWhere: the cells of one swept row, of which only those that filters
  // read are set. Called from several threads at once.
  using CountTestFn = std::function<bool(std::span<const NullValue> cells)>;
  // One condition of the test: the cell it reads (an index into the channels) and, when it can
  // only pass values the hint may contain, that hint (rows outside it are not tested). Pass,
  // sorted ranges of value keys as the hint's, holds values that surely pass the condition
  // (empty: none is known to); a row whose cells all lie in their conditions' Pass passes the
  // test without it, and a block whose value range lies in it passes whole, undecoded.
  struct CountFilter {
    int Cell = 0;
    std::optional<PruneHint> Hint;
    std::vector<I64Range> Pass = {};
  };
  // The rows of CountRows whose cells, as SweepEach gives them (fill and staleness included),
  // pass test. An entity whose channels all hold the same timestamps once each is counted from
  // the filter channels' blocks (skipping blocks a hint rules out); any other entity is swept.
  virtual Result<int64_t> CountRowsWhere(uint32_t table, std::span<const uint32_t> channels,
                                         std::span<const CountFilter> filters, int64_t from, int64_t to,
                                         const CountTestFn& test, const std::function<bool()>& canceled) const = 0;
  // The newest value per entity of both memtables only; no files, no tombstones.
  virtual absl::flat_hash_map<std::string, Sample> UnmergedLatest(uint32_t table, uint32_t channel) const = 0;
  // A sorted superset of the entities whose integer value lies in one of the sorted ranges.
  virtual Result<std::vector<std::string>> GeoCandidates(uint32_t table, uint32_t channel,
                                                         std::span<const I64Range> ranges, int64_t* partsSkipped,
                                                         int64_t* blocksSkipped) const = 0;
  // Where the stored values of a channel lie, from the block indexes alone, under one view:
  // per part the entity span and value range (floats as F64OrderKey keys; none when the block
  // has none) of each block, in block order, and the sorted entities with unmerged values of
  // the channel, whose values no block bounds. Tombstones are not applied.
  struct ChannelBounds {
    struct Block {
      std::string First, Last;
      std::optional<I64Range> Val;
    };
    std::vector<std::vector<Block>> Parts;
    std::vector<std::string> Unmerged;
  };
  virtual Result<ChannelBounds> ChannelValueBounds(uint32_t table, uint32_t channel) const = 0;
  // Sorted distinct entities with a value in [from, to] (tombstones are not applied, and a
  // mutable table's parts may list an entity for a value a newer one replaced).
  virtual Result<std::vector<std::string>> EntitiesInRange(uint32_t table, int64_t from, int64_t to) const = 0;
  virtual Result<std::vector<std::string>> Entities(uint32_t table) const = 0;
  // The newest ts the table holds anywhere: stored and unmerged values, tombstones still in
  // the memtables and the tombstone horizons. A clock seeded from it stamps writes that no
  // row or tombstone already in the store can hide. None for a table without any row.
  virtual std::optional<int64_t> NewestTS(uint32_t table) const = 0;
  // The greatest value of an integer channel in the parts and memtables, tombstones not
  // applied (a row they hide counts too); read from the blocks' value ranges, so no row is
  // decoded where the parts' indexes hold them. None when the channel holds no integer.
  virtual Result<std::optional<int64_t>> MaxInt(uint32_t table, uint32_t channel) const = 0;

  // Every distinct value of the entity's channel in [from, to], ascending by ts.
  using SampleFn = absl::FunctionRef<Error(const Sample&)>;
  virtual Error ScanChannel(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                            SampleFn fn) const = 0;
  // The swept cells of the entity at each wanted ts that has data (the last ord of a ts).
  virtual Result<absl::flat_hash_map<int64_t, std::vector<NullValue>>> SweepRowsAt(
      uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
      std::span<const int64_t> want) const = 0;

  // Every entity with the timestamps in [from, to] at which the text channel holds exactly
  // value: value postings where packs have them, Bloom-pruned block scans elsewhere, and both
  // memtables; timestamps at or before the entity's tombstone horizon are left out.
  virtual Result<ProbeHits> IndexProbe(uint32_t table, uint32_t channel, std::string_view value, int64_t from,
                                       int64_t to) const = 0;
  // A sorted superset of the entities whose current value of the channel is the text (stored
  // rows of any age count, tombstones are not applied). Blocks passed over by their Bloom
  // filter are added to *skipped when given.
  virtual Result<std::vector<std::string>> StrEqCandidates(uint32_t table, uint32_t channel, std::string_view value,
                                                           int64_t* skipped) const = 0;
  // The block counts from which a planner chooses how to look the text up.
  virtual Result<StrEqCounts> StrEqPrune(uint32_t table, uint32_t channel, std::string_view value) const = 0;

  // A summary of the table's registered parts (memtable rows are not counted). Never fails:
  // a part that cannot be read is left out and sets Approx. Per-part figures are cached.
  virtual engine::TableStats TableStats(uint32_t table) const = 0;
  // The inclusive 28-day windows of the buckets the table's packs and legacy day partitions
  // fall in, ascending (attached packages have none); empty without such parts. They show
  // where bucket borders lie inside a range, not what a read covers.
  virtual std::vector<I64Range> BucketWindows(uint32_t table) const = 0;

  // Rows of a mutable table in entity order: per entity the newest value of each channel.
  // only (sorted, may be empty) restricts the entities; after starts above that entity.
  using AlignedFn =
      absl::FunctionRef<Error(std::string_view entity, std::span<const Sample> values, std::span<const bool> present)>;
  virtual Error AlignedRowsAfter(uint32_t table, std::span<const uint32_t> channels,
                                 std::span<const std::string> only, std::string_view after, AlignedFn fn) const = 0;
  Error AlignedRows(uint32_t table, std::span<const uint32_t> channels, std::span<const std::string> only,
                    AlignedFn fn) const {
    return AlignedRowsAfter(table, channels, only, {}, fn);
  }
  // Rows of a key/value table in key order: every key holding a value in one of the
  // channels, with per channel its newest value unless the key's newest tombstone is at or
  // after it (present false then; a key whose values are all hidden comes with none present).
  // Each channel is hidden on its own: a SET naming some columns after a DEL does not bring
  // the older values of the other columns back.
  virtual Error AlignedKeys(uint32_t table, std::span<const uint32_t> channels, AlignedFn fn) const = 0;
  // How many entities AlignedRows over the channels gives, less those whose newest value of
  // channels[deletedSlot] (when deletedSlot >= 0 and the entity has one there) passes deleted.
  // Counted on several threads (deleted is called from them); canceled (may be empty) is
  // polled, then ErrReadCanceled.
  using DeletedFn = absl::FunctionRef<bool(const record::Value&)>;
  virtual Result<int64_t> CountAlignedRows(uint32_t table, std::span<const uint32_t> channels, int deletedSlot,
                                           DeletedFn deleted, const std::function<bool()>& canceled) const = 0;

 protected:
  Store() = default;
};

}  // namespace vorn::engine
