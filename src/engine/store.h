// The store of one database directory: its settings, the write-ahead-log generations with
// their memtables, the part registry, the tombstone horizons and the merge worker. The write
// side is split over store.cc (lifecycle), write.cc, registry.cc, drop.cc and fold.cc.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "engine/engine.h"
#include "engine/memtable.h"
#include "engine/part_ids.h"
#include "engine/read.h"
#include "engine/read_view.h"
#include "engine/rwlock.h"
#include "record/record.h"

namespace vorn::wal {
class Log;
}

namespace vorn::engine {

// Counts appends that picked a generation and have not finished their memtable adds.
class waitGroup {
 public:
  void add() { n_.fetch_add(1, std::memory_order_acq_rel); }
  void done() {
    if (n_.fetch_sub(1, std::memory_order_acq_rel) == 1) n_.notify_all();
  }
  void wait() const {
    for (int64_t v = n_.load(std::memory_order_acquire); v != 0; v = n_.load(std::memory_order_acquire)) {
      n_.wait(v, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int64_t> n_{0};
};

// One write-ahead-log generation: its log file and the memtable of the rows appended to it,
// plus the fold state that survives a failed fold so that a retry reuses the same part ids.
struct generation {
  int64_t seq = 0;
  std::unique_ptr<wal::Log> log;
  memtable mem;
  waitGroup wg;
  // Fold state, touched only under mergeMu.
  absl::flat_hash_set<std::string> touched;
  absl::flat_hash_map<uint32_t, int64_t> runIDs;
  absl::flat_hash_map<uint32_t, absl::flat_hash_map<int64_t, int64_t>> immutRuns;

  generation();
  ~generation();
};

struct partKey {
  uint32_t table = 0;
  int64_t part = 0;
  friend bool operator==(const partKey&, const partKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const partKey& k) {
    return H::combine(std::move(h), k.table, k.part);
  }
};

// Time extent of one channel in one part (dead: the part holds no data of it).
struct tsMetaEnt {
  int64_t min = 0;
  int64_t max = 0;
  bool dead = false;
};

// A log file of wal and the generation number its name gives.
struct walFile {
  int64_t seq = 0;
  std::string path;
};

// Writes one table's deleted.json (compact, keys ascending), creating its directory.
Error persistDeleted(const std::string& path, const horizonMap& m);

class limiter;

// What one fold writes: per known table (ascending, so that a retry meets the tables in the
// same order and forms the same part ids) its parts with each channel's rows, and the
// greatest tombstone ts per entity. The runs point into cols and the frozen memtable.
struct foldPlan {
  struct table {
    std::shared_ptr<const TableDef> td;
    absl::flat_hash_map<int64_t, absl::flat_hash_map<uint32_t, std::vector<entityRun>>> parts;
    bool rows = false;  // the generation holds rows of the table still to be moved
    horizonMap tombs;
  };
  std::map<uint32_t, table> tables;
  absl::flat_hash_map<chanKey, foldColumn> cols;
  int64_t rows = 0;
  int tombTables = 0;
};

// The concrete store (engine.h has the interface and the comments of its public methods).
class storeImpl final : public StoreReads {  // the reads: read.h
 public:
  ~storeImpl() override;
  storeImpl(const storeImpl&) = delete;
  storeImpl& operator=(const storeImpl&) = delete;

  Error Close() override;
  Error Checkpoint() override;
  void SetDurability(bool async) override;
  bool Async() const override { return async_.load(); }

  Error Append(const record::RowDelta& d) override;
  Error AppendBatch(std::span<const record::RowDelta> batch) override;
  Error AppendBatchAtomic(std::span<const record::RowDelta> batch) override;
  Result<std::unique_ptr<PendingAppend>> AppendBatchAtomicQueued(std::span<const record::RowDelta> batch) override;

  Error MergeNow() override { return mergeNow(false); }
  Error MergeIfStalled() override;
  Error PurgeWAL() override { return mergeNow(true); }
  bool FoldsBehind() const override;
  bool IntakeAhead() const override;

  Error DropTable(uint32_t table) override;
  Error DropChannel(uint32_t table, uint32_t channel) override;
  Error ForgetDeleted(uint32_t table) override;
  void DropExpired(std::chrono::system_clock::time_point now) override;

  // Compaction (compact.cc).
  void CompactNow() override;
  Error CompactTable(uint32_t table) override;
  Error ReindexTable(uint32_t table) override;
  std::optional<int64_t> SealedRun(uint32_t table, uint32_t channel) const override;

  // Whole-file transfer (transfer.cc, table_links.cc).
  Error ExtractChannelSegment(uint32_t table, uint32_t channel, int64_t part,
                              const std::string& dest) const override;
  Error AttachPartitionDir(uint32_t table, int64_t part, const std::string& staging) override;
  Error DetachPartition(uint32_t table, int64_t part) override;
  Error LinkTableData(uint32_t table, const std::string& dest) override;
  Error RestoreTableData(uint32_t table, const std::string& src) override;

  const Options& options() const override { return opts_; }

 private:
  friend struct StoreAccess;  // tests
  friend struct readAccess;   // the reads (read_ctx.h)
  friend class Store;         // Open
  storeImpl(Options opts, std::shared_ptr<const SchemaSource> schema);

  // Lifecycle (store.cc).
  // A generation with its own new log (the directory synced); it takes no lock.
  Result<std::shared_ptr<generation>> newGen(int64_t seq);
  Result<std::vector<walFile>> walSeqs() const;
  // Open's steps (recover, loadRegistry, loadDeleted) fill the fields mu_ guards before the
  // store is shared with any other thread, so they hold no lock.
  Error recover() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void worker(std::stop_token st);
  void kickMerge();
  void stopWorker();
  static Error closeLog(wal::Log& log, bool relaxed);
  void debugf(const std::string& line) const {
    if (opts_.Debug) opts_.Debug(line);
  }

  // Write path (write.cc).
  Error appendAndMaybeMerge(std::span<const record::RowDelta> batch, bool atomicPublish);
  // With queued set, the log frames are only queued: *queued takes the generation (its
  // writer count still held) and the wait.
  struct queuedAppend;
  Error appendBatch(std::span<const record::RowDelta> batch, bool atomicPublish, bool* over,
                    queuedAppend* queued = nullptr);
  // What validation keeps across one batch: the previous delta's table definition and, by
  // position, its channels' ids with their declared kinds (-1: not declared).
  struct validateMemo {
    std::shared_ptr<const TableDef> td;
    std::vector<std::pair<uint32_t, int>> kinds;
  };
  Error validate(const record::RowDelta& d, validateMemo& memo) const;
  bool putOffWriterMerge() const;
  int64_t stallBytes() const {
    int64_t cap = opts_.MergeBytes > INT64_MAX / 16 ? INT64_MAX : 16 * opts_.MergeBytes;
    return std::min(opts_.MemBudget, cap);
  }
  // Active memtable bytes past which held-back intake waits for the running fold.
  int64_t intakeHoldBytes() const {
    return std::min(stallBytes(), opts_.MergeBytes > INT64_MAX / 2 ? INT64_MAX : 2 * opts_.MergeBytes);
  }
  // Memtable bytes past which writes are refused while folds keep failing.
  int64_t refuseBytes() const {
    int64_t st = stallBytes();
    return st > INT64_MAX / kRefuseFactor ? INT64_MAX : kRefuseFactor * st;
  }
  static constexpr int64_t kRefuseFactor = 4;
  // The refusal of a write while the merges keep failing; none when writes may go on.
  Error refuseWhileFoldsFail();

  // Read views (registry.cc).
  void publishLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  viewPtr view() const {
    MutexLock l(viewMu_);
    return view_;
  }
  // Marks the frozen generation's rows (tombstones) of a table as moved into parts; mu_ held
  // for writing, followed by publishLocked.
  void maskFrozenLocked(uint32_t table, bool rows, bool tombs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Paths and registry (registry.cc).
  std::string walPath(int64_t seq) const;
  std::string dataDir() const;
  std::string tableDir(uint32_t table) const;
  std::string partDir(uint32_t table, int64_t part) const;
  std::string packPath(uint32_t table, int64_t part) const;
  std::string segPath(chanKey k, int64_t part) const;
  std::string deletedPath(uint32_t table) const;
  Error loadRegistry() ABSL_NO_THREAD_SAFETY_ANALYSIS;  // before the store is shared (recover)
  Error loadDeleted() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void registryAdd(chanKey k, int64_t part) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void registryRemove(chanKey k, int64_t part) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<int64_t> partitionsOfLocked(uint32_t table) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  std::vector<int64_t> partsInReadOrderLocked(chanKey k) const ABSL_SHARED_LOCKS_REQUIRED(mu_) {
    return partsInReadOrder(registry_, k);
  }
  // The parts of one channel in read order, from a registry (the store's or a view's).
  std::vector<int64_t> partsInReadOrder(const registryMap& reg, chanKey k) const;
  int64_t nextImmutSeqLocked(uint32_t table, int64_t bucket, int64_t level) const ABSL_SHARED_LOCKS_REQUIRED(mu_);
  bool tsMetaGet(uint32_t table, int64_t part, uint32_t channel, tsMetaEnt* out) const;
  // Part ids are reused, so an extent computed from a file opened before a purge may belong to
  // a file that is gone: a read notes tsMetaEpoch before it opens the file, and the put stores
  // the extent only while no purge has happened since (false when it was skipped).
  uint64_t tsMetaEpoch() const { return tsMetaEpoch_.load(std::memory_order_acquire); }
  bool tsMetaPut(uint32_t table, int64_t part, uint32_t channel, tsMetaEnt ent, uint64_t seenEpoch);
  void tsMetaPurgePart(uint32_t table, int64_t part);
  void tsMetaPurgeTable(uint32_t table);
  // Drops everything cached for a part id whose files go away or are written anew: the one
  // place where caches keyed by part id are evicted (called when a retired part's files are
  // deleted, and before a new part is registered under an id used before).
  void forgetPart(uint32_t table, int64_t part) {
    tsMetaPurgePart(table, part);
    forgetCachedPack(table, part);  // releases the mapping now rather than at the next lookup
    forgetPartStats(table, part);
  }
  void forgetTable(uint32_t table) {
    tsMetaPurgeTable(table);
    forgetTableStats(table);
  }

  // Deferred deletion (retire.cc). retireLocked hands files that left the registry to the
  // current view's gate and reserves the part ids (mu_ held for writing; publishLocked
  // follows). The caller gives its holder to releaseRetired after releasing mu_: when no view
  // lists the files any more they are deleted right there and the error is returned.
  std::shared_ptr<retiredFiles> retireLocked(std::vector<std::pair<uint32_t, int64_t>> dirs,
                                             std::vector<std::string> files = {},
                                             std::vector<std::string> records = {},
                                             std::vector<std::string> trees = {})
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes the retire records of part directories and single files about to be retired (one
  // per table, durable), before they leave the registry; their paths go to retireLocked. At
  // open, applyRetireRecords finishes the deletions a crash interrupted.
  Result<std::vector<std::string>> recordRetire(const std::vector<std::pair<uint32_t, int64_t>>& dirs,
                                                const std::vector<std::string>& files);
  Error applyRetireRecords();
  // Applies one retire record of the table (a record already gone is done); the directories
  // it changed go to syncDirs. The record itself stays.
  Error applyRetireRecord(uint32_t table, const std::string& path, std::set<std::string>* syncDirs);
  std::atomic<uint64_t> retireSeq_{0};  // numbers the retire records
  Error releaseRetired(std::shared_ptr<retiredFiles> held);
  // Deletes a retired set's files, drops every cache entry of their parts (forgetPart) and
  // frees the ids of the directories removed. An id whose directory could not be removed
  // stays reserved while the store is open.
  Error reap(retiredFiles& rf);
  // A set let go after Close: only its retire records are applied (retireOwner); part
  // directories without a record and trees are left to the next open.
  Error reapClosed(retiredFiles& rf);
  std::shared_ptr<retireOwner> retireOwner_;
  friend struct retiredFiles;
  // Part ids of the table that are retired but not deleted yet (not to be formed again).
  std::vector<int64_t> reservedParts(uint32_t table) const;
  // Removes what the table's directory holds besides part directories still reserved.
  Error removeUnreserved(uint32_t table);
  bool channelDef(uint32_t table, uint32_t channel, ChannelDef* out) const;

  // Drops (drop.cc).
  Error rewritePackDroppingChannel(uint32_t table, uint32_t channel, int64_t part);
  // Restores (table_links.cc): the repair of one a crash interrupted, at open.
  Error recoverRestores(const std::string& data);
  // Marks the pending retired sets: the table's part directories were moved away whole by a
  // restore, so their late deletion leaves the restored directory alone, and the table's ids
  // are reserved no more (retire.cc). Called with swapMu_ held; the sets are returned so that
  // the caller lets them go after releasing it (the last one deletes its files).
  std::vector<std::shared_ptr<retiredFiles>> detachRetiredOf(uint32_t table);
  // The table of a path under data/t<table>/.
  bool tableOfPath(std::string_view path, uint32_t* table) const;

  // Merge and fold (fold.cc).
  // The fold under mergeMu_, then a compaction pass: run here and waited for, or (handOff)
  // left to the compactor thread when there is one, so that the merge worker and a stalled
  // writer go back to folding and writing while packs are merged.
  Error mergeNow(bool force, bool handOff = false);
  Error rotateAndFold(bool force) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mergeMu_);
  // One compaction pass under compactMu_ (mergeMu_ not held by the caller).
  void compactPass();
  // Asks the compactor thread for a pass, or runs one here when the store has none.
  void requestCompaction();
  void compactor(std::stop_token st);
  // Level 0 of a table (bucket) whose next id came this close to the end of its field, because
  // folds kept landing while compactions merged the level, is first merged up whole, with
  // mergeMu_ held so that no fold lands meanwhile: its ids then start from 0 again.
  Error drainLevel0Runs(uint32_t table);
  Error drainLevel0Packs(uint32_t table, int64_t bucket);
  int64_t crowdedRunID() const { return crowdedLevel0_ > 0 ? crowdedLevel0_ : kRunLevelWidth / 2; }
  int64_t crowdedPackSeq() const { return crowdedLevel0_ > 0 ? crowdedLevel0_ : kPackSeqLimit / 2; }
  int64_t crowdedLevel0_ = 0;  // test seam: when above 0, the crowded id of both
  int64_t foldChunkRows_ = 0;  // test seam: rows per chunk of a channel's parallel encoding (whole blocks)
  int64_t compactAheadBytes_ = 0;  // test seam: a parallel compaction's buffer (0: its default)
  // The fold's steps: plan, write the packs of one table, publish them, persist the table's
  // horizons, and once every table is done make it durable and delete the logs.
  struct writtenPart {
    int64_t part = 0;
    std::vector<uint32_t> channels;
  };
  Error foldFrozen(const std::shared_ptr<generation>& g);
  Result<std::unique_ptr<foldPlan>> planFold(generation& g);
  Result<std::vector<writtenPart>> writeFoldPacks(uint32_t table, foldPlan::table& tw, limiter* lim);
  void publishFoldedRows(generation& g, uint32_t table, const std::vector<writtenPart>& written);
  Error persistFoldedHorizons(generation& g, uint32_t table, const horizonMap& tombs);
  Error deleteFoldedLogs(generation& g);
  Result<int64_t> runIDFor(generation& g, uint32_t table);
  Result<int64_t> immutL0For(generation& g, uint32_t table, int64_t bucket);
  Result<std::vector<uint32_t>> mergePartPack(uint32_t table, int64_t part,
                                              const absl::flat_hash_map<uint32_t, std::vector<entityRun>>& chans,
                                              const TableDef& td, const horizonMap& tombs, limiter* lim);

  // Compaction (compact.cc); every step runs with compactMu_ held. Folds run meanwhile: a
  // step only reads parts of levels folds no longer write to, takes new ids above level 0
  // (folds write only there) and swaps its part in under mu_.
  struct levelRuns {
    std::array<std::vector<int64_t>, 10> runs;  // per level, ascending
    std::array<int64_t, 10> bytes{};
  };
  void compactAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(compactMu_);
  Error compactTable(uint32_t table, bool full);
  Result<levelRuns> runsByLevel(uint32_t table);
  Error compactRuns(uint32_t table, std::vector<int64_t> inputs, int level);
  // The table's packs by (bucket, level), ascending ids; mu_ held.
  std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> packGroupsLocked(uint32_t table) const
      ABSL_SHARED_LOCKS_REQUIRED(mu_);
  Error compactImmutable(uint32_t table);
  Error compactImmutTier(uint32_t table, int64_t bucket, int64_t level, std::vector<int64_t> inputs);
  Error compactPartitionPack(uint32_t table, const std::vector<int64_t>& inputs, int64_t newID, bool keepAll,
                             const horizonMap* tombs, limiter* lim);
  bool postingsStale(uint32_t table, int64_t part);
  // The record of the inputs a new part replaces, and its use at open.
  Error writeInputsHint(uint32_t table, int64_t part, std::span<const int64_t> inputs);
  Error applyInputsHints();
  // Test seam: called at the steps of a compaction ("hinted", "written", "swapped").
  std::function<void(std::string_view step)> compactHook_;
  // Test seam: called at the steps of a restore ("staged", "moved", "swapped").
  std::function<void(std::string_view step)> restoreHook_;

  Options opts_;
  std::shared_ptr<const SchemaSource> schema_;

  // Every change of the next five fields publishes a new read view (publishLocked) before the
  // lock is released.
  mutable RWLock mu_;
  std::shared_ptr<generation> active_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<generation> frozen_ ABSL_GUARDED_BY(mu_);
  // What a fold moved out of frozen_ (null: nothing).
  std::shared_ptr<const foldMask> frozenMask_ ABSL_GUARDED_BY(mu_);
  registryMap registry_ ABSL_GUARDED_BY(mu_);
  horizonsMap deleted_ ABSL_GUARDED_BY(mu_);
  // Bumped by ForgetDeleted: a fold that copied a table's horizons before it does not write
  // them back.
  absl::flat_hash_map<uint32_t, uint64_t> forgetEpoch_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<viewGate> gate_ ABSL_GUARDED_BY(mu_);  // the gate of the current view

  // Parts that left the registry and whose directories are not deleted yet (retire.h): no
  // fold or compaction may form their ids again, or the late deletion would take its files.
  mutable Mutex retireMu_;  // a leaf lock, also taken with mu_ held
  absl::flat_hash_set<partKey> retiring_ ABSL_GUARDED_BY(retireMu_);
  // Every retired set not deleted yet (expired entries are dropped as new ones come).
  std::vector<std::weak_ptr<retiredFiles>> pendingSets_ ABSL_GUARDED_BY(retireMu_);
  // Bumped when part ids are freed (before they can be formed again) and when a pack is
  // rewritten in place: whatever a read context cached by part id before may describe a file
  // that is gone, so contexts set their cached packs aside when it moves (read_ctx.h).
  std::atomic<uint64_t> partIdEpoch_{0};
  // Held by a deletion of retired files and by a restore across its directory swap, so that a
  // deletion never takes a restored part for the retired one at the same path. Never taken
  // with mu_ held by a restore.
  Mutex swapMu_;

  // Atomic batches hold it for writing around their memtable adds; reads that collect many
  // entities from the memtables hold it for reading meanwhile (never across file work), so they
  // see all of such a batch or none of it.
  mutable RWLock pubMu_;

  // The read view: taken by reads under viewMu_ (a leaf lock held for a pointer copy), replaced
  // by publishLocked with mu_ held for writing.
  mutable Mutex viewMu_;
  viewPtr view_ ABSL_GUARDED_BY(viewMu_);

  mutable RWLock tsMetaMu_;
  absl::flat_hash_map<partKey, absl::flat_hash_map<uint32_t, tsMetaEnt>> tsMeta_ ABSL_GUARDED_BY(tsMetaMu_);
  std::atomic<uint64_t> tsMetaEpoch_{0};  // bumped by every purge, under tsMetaMu_ for writing
  // Test seam: called by the reads after they computed an extent and before they store it.
  std::function<void()> beforeExtentPut_;
  // Test seam: called by the reads before they open a part's file or decode one of its channels.
  std::function<void()> beforeFileWork_;

  // Serialises the writes and removals of deleted.json files (taken after mergeMu_, before mu_).
  Mutex deletedMu_;
  // Test seam: called by the fold after it copied a table's horizons and before it writes them.
  std::function<void(uint32_t table)> beforePersistDeleted_;

  // The result of the last merge (a leaf lock).
  mutable Mutex foldErrMu_;
  Error foldErr_ ABSL_GUARDED_BY(foldErrMu_);

  std::atomic<bool> async_{false};
  // Folds, drops and whole-store changes. Compaction passes hold compactMu_ instead, so that
  // folds go on while they merge; what must exclude both takes mergeMu_ and then compactMu_.
  Mutex mergeMu_;
  Mutex compactMu_;
  // A compaction pass failed since the last clean one (its first failure was a warning).
  bool compactFailing_ ABSL_GUARDED_BY(compactMu_) = false;
  Mutex checkpointMu_;  // one CHECKPOINT.tmp writer at a time

  // The worker's kick queue of capacity 1 and its stop signal.
  Mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ ABSL_GUARDED_BY(kickMu_) = false;
  bool stopping_ ABSL_GUARDED_BY(kickMu_) = false;
  std::once_flag stopOnce_;  // the first Close (or the destructor) stops the worker
  std::jthread worker_;
  // The compactor's request flag (kickMu_) and its thread, started with the merge worker.
  std::condition_variable compactCv_;
  bool compactKicked_ ABSL_GUARDED_BY(kickMu_) = false;
  std::jthread compactor_;
};

}  // namespace vorn::engine
