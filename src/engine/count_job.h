// What the threads of one table count share: the sources it reads, an entity's stretches of
// timestamps, the filter, and the counter of an entity range. Used by the count's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/count_caches.h"
#include "engine/count_records.h"
#include "engine/parallel.h"
#include "engine/read_caches.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine::tablecount {

// A count met a memtable timestamp whose value it needs but did not collect.
inline const Error errMemValues = Error::Sentinel("engine: memtable values not collected");

// Entities counted from their timestamps (ReadCaches::CountedFromTimestamps).
inline std::atomic<int64_t> sweptEntities{0};

// One channel's file of the count.
struct countSrc {
  size_t ch = 0;     // index into the channel list
  size_t order = 0;  // read-order position among the channel's parts
  int64_t part = 0;
  ReaderPtr r;
  // What the part's records are kept for: the pack as the shared pack cache holds it (a
  // compressed channel's reader is each count's own), else the reader.
  std::shared_ptr<const void> owner;
  blockCache* cache = nullptr;  // the store's block cache when it serves this reader
  const segment::PackReader* pack = nullptr;  // the part's pack, when the reader is one of its channels
  const std::vector<sumPtr>* sums = nullptr;   // every block's summary, made as it was written
};

// A stretch of one entity's timestamps of one channel from one source, ascending (not
// necessarily strictly): arithmetic (ts null) or explicit. Its values are rows row.. of
// block blk of src, or the memtable values mem.
struct piece {
  const int64_t* ts = nullptr;
  int64_t first = 0;
  uint64_t step = 0;
  size_t n = 0;
  bool strict = true;
  const countSrc* src = nullptr;  // null: the memtable
  size_t blk = 0;
  size_t row = 0;
  const Sample* mem = nullptr;
  sumPtr hold;  // keeps the summary ts points into

  int64_t at(size_t i) const { return ts != nullptr ? ts[i] : int64_t(uint64_t(first) + uint64_t(i) * step); }
  int64_t last() const { return at(n - 1); }
  void drop(size_t k) {  // the first k timestamps
    if (ts != nullptr) {
      ts += k;
    } else {
      first = at(k);
    }
    row += k;
    if (mem != nullptr) mem += k;
    n -= k;
  }
  // Keeps the timestamps within [lo, hi].
  void trim(int64_t lo, int64_t hi) {
    if (n == 0) return;
    if (at(0) < lo) {
      size_t k;
      if (ts == nullptr && step == 0) {  // a single timestamp
        n = 0;
        return;
      }
      if (ts != nullptr) {
        k = size_t(std::lower_bound(ts, ts + n, lo) - ts);
      } else {
        const uint64_t d = uint64_t(lo) - uint64_t(first);
        k = size_t(std::min<uint64_t>(d / step + (d % step != 0), n));
      }
      if (k >= n) {
        n = 0;
        return;
      }
      drop(k);
    }
    if (last() > hi) {
      if (at(0) > hi) {
        n = 0;
      } else if (ts != nullptr) {
        n = size_t(std::upper_bound(ts, ts + n, hi) - ts);
      } else {
        n = size_t((uint64_t(hi) - uint64_t(first)) / step + 1);
      }
    }
  }
};

// What the workers share.
struct countJob : firstFailure {
  const storeImpl* s = nullptr;
  uint32_t table = 0;
  std::vector<uint32_t> chans;
  std::vector<bool> collapse;  // per channel: calculated, one value per timestamp
  int64_t from = 0, to = 0;
  std::vector<countSrc> srcs;
  bool cacheSummaries = true;
  viewPtr view;
  const memtable* active = nullptr;
  const memtable* frozen = nullptr;
  std::vector<std::string> memEnts;  // sorted
  horizonMap horizons;
  const std::function<bool()>* canceled = nullptr;
  // A filtered count: the rows whose cells pass test, of which the filter channels' are set
  // (filt: their indices into chans, each once).
  const Store::CountTestFn* test = nullptr;
  std::vector<size_t> filt;
  struct hinted {
    size_t ch;  // index into chans
    const PruneHint* hint;
  };
  std::vector<hinted> hints;  // the filters that pass only values their hint may contain
  // With every filter on one channel and each knowing values that surely pass it, the value
  // keys that surely pass them all (sorted); else empty.
  std::vector<I64Range> pass;
  const Store* reads = nullptr;  // sweeps the entities the blocks cannot count
};

// Whether a value key lies in sorted ranges.
inline bool keyWithin(std::span<const I64Range> rs, int64_t key) {
  for (const I64Range& r : rs) {
    if (key < r.Lo) return false;
    if (key <= r.Hi) return true;
  }
  return false;
}

// Whether a row's value may pass a filter with hint h: the value keys or the text it names.
inline bool hintAdmits(const PruneHint& h, const record::Value& v) {
  if (h.StrEq) return v.Str == *h.StrEq;
  if (h.Ranges.empty() || (v.Kind != record::KindF64 && v.Kind != record::KindI64)) return true;
  const int64_t key = v.Kind == record::KindF64 ? segment::F64OrderKey(v.F64) : v.I64;
  for (const I64Range& r : h.Ranges) {
    if (key >= r.Lo && key <= r.Hi) return true;
  }
  return false;
}

// Whether block b of r may hold a value that passes a filter with hint h.
inline bool hintAdmitsBlock(const PruneHint& h, const segment::Reader& r, size_t b) {
  if (h.StrEq) return r.BlockMayContainStr(b, *h.StrEq);
  return h.Ranges.empty() || r.BlockMeetsRanges(b, h.Ranges);
}


// One worker's count over an entity range; kept across calls (its read session, its decoded
// blocks) while the worker counts several ranges.
class rangeCounter {
 public:
  explicit rangeCounter(countJob& j);
  ~rangeCounter();
  // The rows of the entities in [lo, hi); with recs set, each entity's record is appended to
  // it instead (the job then has no horizons and an unbounded window).
  Result<int64_t> count(std::string_view lo, std::optional<std::string_view> hi, sourceRecs* recs = nullptr);

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

// The smallest name above e (the end of a range holding e alone).
inline std::string justAfter(std::string_view e) {
  std::string s(e);
  s.push_back('\0');
  return s;
}

// The threads a count spreads over: the CPUs this process may run on.
int workerCount();

// Sets the store, table, channels, window and cancellation check j counts with.
inline void aimJob(countJob& j, const storeImpl& s, const Store& reads, uint32_t table,
                   std::span<const uint32_t> channels, int64_t from, int64_t to,
                   const std::function<bool()>& canceled) {
  j.s = &s;
  j.table = table;
  j.chans.assign(channels.begin(), channels.end());
  j.from = from;
  j.to = to;
  j.canceled = &canceled;
  j.reads = &reads;
}

// Sets what j reads from its store, table and channels: the channels' kinds, the view and its
// memtables. Whether the table is mutable.
bool startJob(countJob& j);
// Adds to j.srcs every channel file of j's parts that may hold rows in j's window.
Error openSources(readCtx& rc, countJob& j, bool isMutable);

// One part's sources of a count: their indices into j.srcs, the files the part's records are
// kept for, and the records' key in the record cache.
struct partSources {
  int64_t part = 0;
  std::vector<size_t> idx;
  std::vector<std::shared_ptr<const void>> owners;
  std::string key;
};
std::vector<partSources> sourcesByPart(const countJob& j);

// The records of the entities of one source set: a part's files (srcs) or, without srcs, the
// memtables of j, within j's window and without its horizons; with only set, of that entity
// alone.
Result<sourceRecsPtr> recordsOf(const countJob& j, std::vector<countSrc> srcs, size_t workers,
                                std::optional<std::string_view> only = std::nullopt);

// An entity of a filtered count whose rows the records settle: each is held once, by one
// source, with every channel of the count set, within [lo, hi].
struct settledEnt {
  std::string_view name;
  int64_t lo, hi;
  int64_t memRows = 0;  // of those, the rows the memtables held when the records were made
};


// The rows of the settled entities (ascending by name) whose filter channel's value passes
// the test: the filter channel's values with ts in an entity's [lo, hi] are its rows' cells.
// Blocks a filter's hint rules out are not decoded, nor blocks whose values all surely pass
// (j.pass) when every entity they hold is settled over all of their time: others (ascending)
// names every entity of the count that is not settled.
Result<int64_t> passingSettled(countJob& j, std::vector<settledEnt> settled, std::vector<std::string_view> others,
                               size_t workers);

}  // namespace vorn::engine::tablecount
