// Row sweeps of time-series tables inside the package: the sweep job one statement runs, the
// swept row on its way to the result, the parallel executor over entity ranges with its
// top-K heaps, the time-ordered passes and the pre-filter planning that narrows what is read.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/str_hash.h"
#include "catalog/catalog.h"
#include "engine/engine.h"
#include "ts/select.h"

namespace vorn::ts {

// One swept row on its way to the result. ent points into the run's entity list.
struct entRow {
  std::string_view ent;
  int64_t ts = 0;
  int ord = 0;      // the row's ordinal among the entity's rows at this ts
  int64_t seq = 0;  // arrival number within its worker (top-K rows only)
  Row out;          // the rendered result row
};

using sweepCells = std::span<const engine::NullValue>;
using rowTestFn = std::function<bool(sweepCells cells)>;
// Renders a result row into out (resized and overwritten in place, reusing its cells).
using rowBuildFn = std::function<void(std::string_view ent, int64_t ts, sweepCells cells, Row& out)>;
using rowLessFn = std::function<bool(const entRow& a, const entRow& b)>;
// Entity to the point intervals [t, t] at which an indexed text value was found.
using probeMap = absl::flat_hash_map<std::string, std::vector<engine::TSInterval>, StringHash, StringEq>;

// What one walk of one entity sweeps.
struct entWalk {
  std::vector<engine::TSInterval> walk;
  int64_t rTS = 0;
  int rOrd = -1;
  bool resuming = false;
  bool skip = false;
};

// Releases a statement's read budget on every way out of the plan that made it.
struct budgetRelease {
  engine::ReadBudget* b;
  ~budgetRelease() {
    if (b != nullptr) b->Release();
  }
};

class keyFloor;

// One sweep, built per statement (copied per ordered pass) and only read while it runs.
struct sweepJob {
  dbm::DB* db = nullptr;
  const catalog::Table* tab = nullptr;
  std::vector<uint32_t> chanIDs;  // cell i of a swept row belongs to chanIDs[i]
  int64_t from = kMinTS;
  int64_t to = kMaxTS;
  std::vector<boundFilter> fchs;  // driver filters (never the probed one)
  const geoPred* gp = nullptr;
  rowTestFn match;
  rowBuildFn build;
  std::shared_ptr<const probeMap> probe;  // null: no index probe
  std::string resumeEnt;
  int64_t resumeTS = 0;
  int resumeOrd = -1;  // -1: no resume point
  int64_t perCap = 0;  // per-worker row cap; <= 0 none
  std::function<bool(int64_t rowsHeld)> budgetAt;  // memory guard; empty: off
  cancelFn canceled;
  int64_t topK = 0;
  bool topKDesc = false;
  rowLessFn sortLess;  // empty: time order
  keyFloor* floor = nullptr;  // a sorted window's floor on its first key; null: none
  bool serial = false;
  std::shared_ptr<engine::ReadBudget> budget;
  // Streamed runs render column batches: output column i is the entity (cell -1), the ts
  // (cell -2) or swept cell outCols[i].cell of channel *outCols[i].ch, kept in forms[i].
  struct outCol {
    int cell = -1;
    const catalog::Channel* ch = nullptr;
  };
  std::vector<outCol> outCols;
  std::vector<ColForm> forms;
  bool everyRow = false;  // no filter and no geo predicate: every swept row is a result row
  const RowEncoder* encoder = nullptr;  // streamed runs: the sink's, used on the workers

  // Which intervals of entity e are swept, and whether e is skipped.
  vorn::Result<entWalk> entityWalk(engine::ReadSession& rs, std::string_view e) const;
};

// ---- Row test -------------------------------------------------------------------------------

// Every bound filter i hits cell fIdx[i].
bool rowMatches(const std::vector<boundFilter>& fchs, std::span<const int> fIdx, sweepCells cells);

// ---- Parallel executor ----------------------------------------------------------------------

// The processors this process may run on (its CPU affinity mask), at least 1.
int processorCount();
int sweepWorkers(const sweepJob& job, size_t nEnts);

struct sweepResult {
  std::vector<entRow> rows;
  int64_t skipped = 0;  // blocks skipped by geo pruning
};
// Collected run: every matching row in worker (entity-list) order, or the merged top-K. With a
// row cap (perCap) and no top-K, the first perCap matching rows in entity-list order, perhaps
// followed by a few more (all of them when fewer match).
vorn::Result<sweepResult> runSweep(const sweepJob& job, std::span<const std::string> ents);
// The number of matching rows, counted by the workers over their entity ranges.
vorn::Result<int64_t> runCount(const sweepJob& job, std::span<const std::string> ents);
// Streamed run: rows go to sw in entity-list order. Workers take short runs of consecutive
// entities in order; each run's rows wait in a bounded queue until sw has taken the runs before
// it. Returns the skipped-block count.
vorn::Result<int64_t> runSweepTo(const sweepJob& job, std::span<const std::string> ents,
                                 streamWriter& sw);

// Rows rendered by streamed runs and waiting in their queues, now and at most so far (all runs
// of the process together): what a stream holds in memory between the sweep and the client.
inline std::atomic<int64_t> streamRowsQueued{0};
inline std::atomic<int64_t> streamRowsQueuedPeak{0};
// Pieces of long entities that streamed and capped runs swept apart (all runs of the process
// together).
inline std::atomic<int64_t> streamPiecesSwept{0};

// One worker's bounded best-rows heap; the root is the worst row kept.
class topKHeap {
 public:
  topKHeap(int64_t k, bool desc, const rowLessFn* less) : k_(k), desc_(desc), less_(less) {}
  // Whether a is worse than b.
  bool worse(const entRow& a, const entRow& b) const;
  // Whether a time-order row (ts, seq) would be dropped; lets callers skip rendering it.
  bool rejects(int64_t ts, int64_t seq) const;
  // Keeps r when it is among the k best so far; whether it was kept.
  bool offer(entRow&& r);
  std::vector<entRow>& rows() { return rs_; }

 private:
  int64_t k_;
  bool desc_;
  const rowLessFn* less_;  // null: time order
  std::vector<entRow> rs_;
};
// A sorted window's floor on its first key, shared by every worker of one top-K run: the k
// best first-key values of rows the workers kept. Once there are k of them, a row whose first
// key is strictly worse than the k-th (or NULL) is beaten by k rows on the first key alone and
// never enters the result: workers drop it before rendering it and, for a plain numeric
// channel, sweep an entity only at the timestamps where that channel holds a value that is
// not worse (found from the block value ranges and the decoded key channel alone). Keys
// equal to the floor stay: the later keys and the ts, ord and entity order decide them.
class keyFloor {
 public:
  enum class source { ts, f64, i64 };
  // k rows; desc: larger keys first; cell: the swept cell of the key channel (source f64,
  // i64); narrow: entities may be narrowed to candidate timestamps of channel ch.
  keyFloor(int64_t k, bool desc, source src, int cell, uint32_t ch, bool narrow)
      : k_(k), desc_(desc), src_(src), cell_(cell), ch_(ch), narrow_(narrow) {}
  // The key column, when one can have a floor: ts, or a float or integer channel that renders
  // as a number (not bool, integer-as-float or geo); none otherwise.
  static std::optional<source> sourceOf(const catalog::Channel& ch);

  // Whether a row with these cells is strictly worse than the floor (false without a floor).
  bool rejects(int64_t ts, sweepCells cells) const;
  // Notes the key of a row a worker's heap kept.
  void note(int64_t ts, sweepCells cells);
  // Lets the floor rank entities by the key channel's block bounds (narrowing floors only).
  void setBounds(engine::Store::ChannelBounds b) { bounds_ = std::move(b); }
  bool hasBounds() const { return bounds_.has_value(); }
  // The best key the entity may hold by the bounds, as a rank (higher may be better): the
  // largest int64 when the bounds do not limit it (unmerged values, a block without a value
  // range, a NaN), the smallest when no block holds a value of it.
  int64_t rank(std::string_view entity) const;
  // Whether an entity of this rank may still hold a key that is not worse than the floor.
  bool mayBeat(int64_t rank) const;
  // The entity's intervals within walk where a row may still beat the floor: walk itself
  // without a floor.
  vorn::Result<std::vector<engine::TSInterval>> narrow(engine::ReadSession& rs, uint32_t table,
                                                      std::string_view entity,
                                                      std::vector<engine::TSInterval> walk) const;

 private:
  // The floor as a key (an F64 value's bits for source f64); none until k keys were noted.
  std::optional<int64_t> current() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return floor_.load(std::memory_order_relaxed);
  }
  // Whether key a is better than b (keys of this source).
  bool better(int64_t a, int64_t b) const;
  // The key of the row, none for NULL, NaN or a value of another kind.
  std::optional<int64_t> keyOf(int64_t ts, sweepCells cells) const;

  const int64_t k_;
  const bool desc_;
  const source src_;
  const int cell_;
  const uint32_t ch_;
  const bool narrow_;
  std::optional<engine::Store::ChannelBounds> bounds_;  // set before the run, then only read
  Mutex mu_;
  std::vector<int64_t> best_ ABSL_GUARDED_BY(mu_);  // a heap whose front is the worst key kept
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> floor_{0};
};

std::vector<entRow> mergeTopK(std::vector<std::vector<entRow>>& perWorker, int64_t k, bool desc,
                              const rowLessFn& less);

// ---- Time-ordered passes --------------------------------------------------------------------

Error sweepOrderedTS(dbm::DB& db, const catalog::Table& tab, const sweepJob& job, const Select& sel,
                     const std::vector<colspec>& cols, int64_t from, int64_t to,
                     std::span<const std::string> ents, geoPred* gp, Result& res, streamWriter* sink);
std::vector<segment::I64Range> orderedSlices(std::span<const segment::I64Range> windows, int64_t from,
                                             int64_t to);
// Passes of the slices from the near end; the first pass of each slice is firstWidth wide
// (at most the usual 2,362,500 ms) and widths double from there.
std::vector<segment::I64Range> orderedPassWindows(std::span<const segment::I64Range> slices, bool desc,
                                                  int64_t firstWidth = 2362500);
probeMap clampProbe(const probeMap& probe, int64_t lo, int64_t hi);
Error emitPass(streamWriter& sw, std::vector<entRow>& rows, bool desc);

// ---- Pre-filter planning --------------------------------------------------------------------

// Past this many candidate intervals an entity is swept over their envelope in one pass (the
// filters are tested on every swept row either way): each interval costs a sweep's set-up,
// about what sweeping a few dozen rows costs, so many short intervals (a filter most samples
// pass) would cost far more than the rows between them.
inline constexpr size_t collapseIntervalsAt = 32;

// What a filter lets the store pass over: value-key ranges or one text for Bloom filters.
std::optional<engine::PruneHint> driverHint(const boundFilter& bf);
// The value keys (as driverHint's) of exactly the values a number comparison passes, sorted;
// empty for any other filter.
std::vector<engine::I64Range> passRanges(const boundFilter& bf);

struct probeOutcome {
  std::shared_ptr<probeMap> probe;  // null: no filter probed
  int idx = -1;                     // the probed filter
};
vorn::Result<probeOutcome> indexProbe(dbm::DB& db, const catalog::Table& tab,
                                      const std::vector<boundFilter>& fchs, int64_t from, int64_t to);
std::vector<boundFilter> withoutFilter(const std::vector<boundFilter>& fchs, int i);
std::vector<std::string> probeEnts(std::span<const std::string> ents, const probeMap& probe);

struct candidateSet {
  std::vector<engine::TSInterval> ivs;
  bool drove = false;
};
vorn::Result<candidateSet> candidateIntervals(engine::ReadSession& rs, const catalog::Table& tab,
                                              const std::vector<boundFilter>& fchs,
                                              std::string_view entity, int64_t from, int64_t to);
Error sweepIntervals(engine::ReadSession& rs, uint32_t table, std::span<const uint32_t> chanIDs,
                     std::string_view entity, std::span<const engine::TSInterval> ivs,
                     const engine::SweepOpts& opts, engine::ReadSession::SweepFn fn);

}  // namespace vorn::ts
