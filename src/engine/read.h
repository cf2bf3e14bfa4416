// The store's reads (internal to the engine): the read half of the concrete store, whose
// bodies are spread over the read files; the public read types are in engine.h.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <functional>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"
#include "engine/read_caches.h"
#include "record/record.h"
#include "segment/segment.h"

namespace vorn::engine {

class storeImpl;
class readCtx;

// The read half of the store (storeImpl derives from this class; the bodies live in
// point_reads.cc, sweep.cc, aligned_rows.cc, candidates.cc, value_probes.cc and table_stats.cc).
class StoreReads : public Store {
 public:
  // A session with its own statement budget, released by its Close.
  std::unique_ptr<ReadSession> NewReadSession() const override;
  // A session over a shared budget b (may be null: no budget); its Close leaves b alone.
  std::unique_ptr<ReadSession> NewReadSessionShared(std::shared_ptr<ReadBudget> b) const override;

  // The newest visible value of the entity's channel with ts at most at; none when there is
  // none or it is hidden by the entity's tombstone horizon.
  Result<std::optional<Sample>> Latest(uint32_t table, uint32_t channel, std::string_view entity, int64_t at) const override;
  int64_t TombstoneHorizon(uint32_t table, std::string_view entity) const override;
  // The newest visible value of every entity.
  Result<absl::flat_hash_map<std::string, Sample>> LatestByEntity(uint32_t table, uint32_t channel) const override;
  // LatestByEntity of several channels at once, under one view, as entity-sorted columns.
  Result<NewestColumns> LatestColumns(uint32_t table, std::span<const uint32_t> channels) const override;
  // The newest value per entity of both memtables only; no files, no tombstones.
  absl::flat_hash_map<std::string, Sample> UnmergedLatest(uint32_t table, uint32_t channel) const override;
  // A sorted superset of the entities whose integer value lies in one of the sorted ranges.
  Result<std::vector<std::string>> GeoCandidates(uint32_t table, uint32_t channel, std::span<const I64Range> ranges,
                                                 int64_t* partsSkipped, int64_t* blocksSkipped) const override;
  Result<ChannelBounds> ChannelValueBounds(uint32_t table, uint32_t channel) const override;
  // Sorted distinct entities with a value in [from, to] (a superset: memtable entities are
  // listed whatever their ts; tombstones are not applied).
  Result<std::vector<std::string>> EntitiesInRange(uint32_t table, int64_t from, int64_t to) const override;
  Result<std::vector<std::string>> Entities(uint32_t table) const override;
  std::optional<int64_t> NewestTS(uint32_t table) const override;
  // The greatest value of an integer channel anywhere, from block value ranges (value_top.cc).
  Result<std::optional<int64_t>> MaxInt(uint32_t table, uint32_t channel) const override;
  // Schema, registry and memtable channel ids of the table, ascending.
  std::vector<uint32_t> tableChannels(uint32_t table) const;
  std::vector<uint32_t> TableChannels(uint32_t table) const override { return tableChannels(table); }
  // The rows of a sweep of every entity, counted block by block (table_count.cc).
  Result<int64_t> CountRows(uint32_t table, std::span<const uint32_t> channels, int64_t from, int64_t to,
                            const std::function<bool()>& canceled) const override;
  Result<int64_t> CountRowsWhere(uint32_t table, std::span<const uint32_t> channels,
                                 std::span<const CountFilter> filters, int64_t from, int64_t to, const CountTestFn& test,
                                 const std::function<bool()>& canceled) const override;
  // The rows of one entity's sweep, from the per-part records of the table counts (entity_count.cc).
  Result<int64_t> CountEntityRows(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                                  int64_t from, int64_t to, const std::function<bool()>& canceled) const override;

  // Every distinct value of the entity's channel in [from, to], ascending by ts.
  Error ScanChannel(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                    SampleFn fn) const override;
  Error scanChannelPruned(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                          std::span<const I64Range> ranges, int64_t* skipped, SampleFn fn, readCtx* rc) const;
  // The swept cells of the entity at each wanted ts that has data (the last ord of a ts).
  Result<absl::flat_hash_map<int64_t, std::vector<NullValue>>> SweepRowsAt(uint32_t table,
                                                                           std::span<const uint32_t> channels,
                                                                           std::string_view entity,
                                                                           std::span<const int64_t> want) const override;

  // Every entity with the timestamps in [from, to] at which the text channel holds exactly
  // value: value postings where packs have them, Bloom-pruned block scans elsewhere, and both
  // memtables; timestamps at or before the entity's tombstone horizon are left out.
  Result<ProbeHits> IndexProbe(uint32_t table, uint32_t channel, std::string_view value, int64_t from,
                               int64_t to) const override;
  // A sorted superset of the entities whose current value of the channel is the text (stored
  // rows of any age count, tombstones are not applied). Blocks passed over by their Bloom
  // filter are added to *skipped when given.
  Result<std::vector<std::string>> StrEqCandidates(uint32_t table, uint32_t channel, std::string_view value,
                                                   int64_t* skipped) const override;
  // The block counts from which a planner chooses how to look the text up.
  Result<StrEqCounts> StrEqPrune(uint32_t table, uint32_t channel, std::string_view value) const override;

  // A summary of the table's registered parts (memtable rows are not counted). Never fails:
  // a part that cannot be read is left out and sets Approx. Per-part figures are cached.
  engine::TableStats TableStats(uint32_t table) const override { return tableStatsCapped(table, kStatEntityCap); }
  std::vector<I64Range> BucketWindows(uint32_t table) const override;
  // The same with another cap on the distinct entities collected (tests).
  engine::TableStats tableStatsCapped(uint32_t table, size_t entityCap) const;
  static constexpr size_t kStatEntityCap = 2000000;

  // Rows of a mutable table in entity order: per entity the newest value of each channel.
  // only (sorted, may be empty) restricts the entities; after starts above that entity.
  Error AlignedRowsAfter(uint32_t table, std::span<const uint32_t> channels, std::span<const std::string> only,
                         std::string_view after, AlignedFn fn) const override;
  Error AlignedKeys(uint32_t table, std::span<const uint32_t> channels, AlignedFn fn) const override;
  // The live rows of AlignedRows, counted by entity ranges on several threads (aligned_count.cc).
  Result<int64_t> CountAlignedRows(uint32_t table, std::span<const uint32_t> channels, int deletedSlot,
                                   DeletedFn deleted, const std::function<bool()>& canceled) const override;

 protected:
  explicit StoreReads(std::shared_ptr<ReadCaches> caches);
  ~StoreReads() override;
  // Drops the cached open pack of a part whose files go away or are written anew: cache hits
  // do not look at the file, so every change of a part's files by the store comes here.
  void forgetCachedPack(uint32_t table, int64_t part) const;
  // Drops the cached statistics of a part whose files go away or are written anew, or of
  // every part of a table.
  void forgetPartStats(uint32_t table, int64_t part) const;
  void forgetTableStats(uint32_t table) const;

 private:
  friend class readCtx;
  const storeImpl& self() const;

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
  mutable Mutex scanCtxMu_;
  mutable std::vector<std::unique_ptr<readCtx>> scanCtxs_ ABSL_GUARDED_BY(scanCtxMu_);
  // Contexts of closed read sessions, handed to new sessions in the same way, so that a
  // statement's point read finds its parts resolved and its plans made while the view lasts;
  // dropped with the scan contexts.
  friend class ReadSession;
  void giveSessionCtx(std::unique_ptr<readCtx> rc) const;
  // An idle session context (a new one when there is none), closed first when what it holds
  // may be stale.
  std::unique_ptr<readCtx> takeSessionCtx() const;
  // The session contexts are kept in pools by thread, each under its own lock, so that the
  // statements of many connections do not queue on one lock twice per statement; a thread
  // takes from its own pool first, then from the others.
  static constexpr size_t kSessionCtxs = 64;
  static constexpr size_t kSessionPools = 8;
  struct alignas(64) sessionPool {
    mutable Mutex mu;
    std::vector<std::unique_ptr<readCtx>> idle ABSL_GUARDED_BY(mu);
  };
  mutable std::array<sessionPool, kSessionPools> sessionPools_;
  // Per-part statistics of TableStats (table_stats.cc), made on first use.
  struct statCache;
  statCache& stats() const;
  mutable std::once_flag statOnce_;
  mutable std::shared_ptr<statCache> stats_;
};

}  // namespace vorn::engine
