// The table-wide row count: the rows SweepEach would yield for every entity of a table, summed,
// without sweeping a row. Each part's blocks are walked once for all entities (entity ranges
// on several threads), from a cached summary of each block's timestamps: per entity run its
// rows as an arithmetic progression when they are one (regular reporting), else the
// timestamps themselves. Per entity and channel the runs of all parts and the memtable values
// give the channel's timestamps; where no timestamp repeats (within a run, across parts or
// with the memtable) each counts once, otherwise the distinct values at it are counted from
// the decoded rows, as a sweep's group holds them. An entity's rows are the sum over its
// timestamps of the largest count any channel has there.
//
// A filtered count (CountRowsWhere) takes the same walk. An entity whose channels hold the same
// timestamps once each has one row per timestamp with every cell set, so the filter channels'
// values, read from their blocks in step, are its rows' cells; a stretch in a block that a
// filter's pruning hint rules out is passed over undecoded, and a value outside the hint is not
// tested. Any other entity (fill, several values at one timestamp, channels apart) is swept.
#include <sched.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "engine/count_records.h"
#include "engine/parallel.h"
#include "engine/read_caches.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {
namespace {

// One entity run of a block: rows [lo, lo + n) hold timestamps first + i * step (arith) or
// ts[tsOff ..] of the block's summary.
struct runSum {
  uint32_t nameOff = 0, nameLen = 0;
  uint32_t lo = 0, n = 0;
  int64_t first = 0;
  uint64_t step = 0;
  uint32_t tsOff = 0;
  bool arith = false;   // strictly increasing with one step (a single row counts)
  bool strict = false;  // strictly increasing
};

struct blockSum {
  std::string names;
  std::vector<runSum> runs;
  std::vector<int64_t> ts;  // the timestamps of the runs that are not arithmetic
  std::string_view name(const runSum& r) const { return std::string_view(names).substr(r.nameOff, r.nameLen); }
  int64_t bytes() const {
    return int64_t(sizeof(*this) + names.capacity() + runs.capacity() * sizeof(runSum) +
                   ts.capacity() * sizeof(int64_t));
  }
};
using sumPtr = std::shared_ptr<const blockSum>;

// A strictly increasing run that is not one progression is kept as its arithmetic stretches
// when there are at most one per this many rows (regular reporting with a few gaps: rows of
// several writers folded apart); otherwise its timestamps are kept.
constexpr size_t kRowsPerStretch = 8;

sumPtr summarize(const segment::DecodedBlock& b) {
  auto s = std::make_shared<blockSum>();
  b.ForEachRun([&](std::string_view ent, size_t first, size_t last) {
    runSum r;
    r.nameOff = uint32_t(s->names.size());
    r.nameLen = uint32_t(ent.size());
    s->names.append(ent);
    r.lo = uint32_t(first);
    r.n = uint32_t(last - first);
    const int64_t* ts = b.TS.data() + first;
    r.first = ts[0];
    bool strict = true, arith = true;
    size_t stretches = 1;
    const uint64_t step = r.n > 1 ? uint64_t(ts[1]) - uint64_t(ts[0]) : 0;
    for (size_t i = 1; i < r.n; i++) {
      if (ts[i] <= ts[i - 1]) strict = false;
      if (uint64_t(ts[i]) - uint64_t(ts[i - 1]) != step) arith = false;
    }
    r.strict = strict;
    r.arith = strict && arith;
    r.step = r.arith ? step : 0;
    if (strict && !arith) {
      // Its stretches: each as long as the step between its first two rows holds.
      for (size_t i = 1; i + 1 < r.n; i++) {
        if (uint64_t(ts[i + 1]) - uint64_t(ts[i]) != uint64_t(ts[i]) - uint64_t(ts[i - 1])) {
          stretches++;
          i++;  // the row after the break starts the next stretch
        }
      }
    }
    if (strict && !arith && stretches * kRowsPerStretch <= r.n) {
      for (size_t i = 0; i < r.n;) {
        size_t end = i + 1;
        if (end < r.n) {
          const uint64_t st = uint64_t(ts[end]) - uint64_t(ts[i]);
          while (end + 1 < r.n && uint64_t(ts[end + 1]) - uint64_t(ts[end]) == st) end++;
          end++;
        }
        runSum part = r;
        part.lo = uint32_t(first + i);
        part.n = uint32_t(end - i);
        part.first = ts[i];
        part.arith = true;
        part.step = part.n > 1 ? uint64_t(ts[i + 1]) - uint64_t(ts[i]) : 0;
        s->runs.push_back(part);
        i = end;
      }
      return;
    }
    if (!r.arith) {
      r.tsOff = uint32_t(s->ts.size());
      s->ts.insert(s->ts.end(), ts, ts + r.n);
    }
    s->runs.push_back(r);
  });
  s->names.shrink_to_fit();
  s->runs.shrink_to_fit();
  s->ts.shrink_to_fit();
  return s;
}

// Block summaries of every reader of the process, keyed by the reader's address and served
// only while that very reader lives (a reader belongs to one opened file). Bounded: past the
// cap everything is dropped and filled again by later counts.
class summaryCache {
 public:
  static summaryCache& get() {
    static summaryCache* c = new summaryCache();  // never destroyed: readers may outlive statics
    return *c;
  }
  sumPtr find(const ReaderPtr& r, size_t i) {
    MutexLock l(mu_);
    auto it = m_.find(r.get());
    if (it == m_.end()) return nullptr;
    if (it->second.owner.lock() != r) {
      dropLocked(it);
      return nullptr;
    }
    return i < it->second.blocks.size() ? it->second.blocks[i] : nullptr;
  }
  // The bytes held, after letting go of the summaries of readers that are gone.
  int64_t bytes() {
    MutexLock l(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      auto next = std::next(it);
      if (it->second.owner.expired()) dropLocked(it);
      it = next;
    }
    return bytes_;
  }
  static constexpr int64_t cap() { return kCap; }
  void put(const ReaderPtr& r, size_t i, sumPtr s) {
    const int64_t b = s->bytes();
    MutexLock l(mu_);
    if (bytes_ + b > kCap) {
      m_.clear();
      bytes_ = 0;
    }
    auto it = m_.find(r.get());
    if (it != m_.end() && it->second.owner.lock() != r) {
      dropLocked(it);
      it = m_.end();
    }
    if (it == m_.end()) it = m_.emplace(r.get(), ent{r, {}, 0}).first;
    ent& e = it->second;
    if (e.blocks.size() < r->NumBlocks()) e.blocks.resize(r->NumBlocks());
    if (e.blocks[i] != nullptr) return;
    e.blocks[i] = std::move(s);
    e.bytes += b;
    bytes_ += b;
  }

 private:
  static constexpr int64_t kCap = int64_t(96) << 20;
  struct ent {
    std::weak_ptr<const segment::Reader> owner;
    std::vector<sumPtr> blocks;
    int64_t bytes = 0;
  };
  void dropLocked(absl::flat_hash_map<const segment::Reader*, ent>::iterator it) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  Mutex mu_;
  absl::flat_hash_map<const segment::Reader*, ent> m_;
  int64_t bytes_ = 0;
};

// A count met a memtable timestamp whose value it needs but did not collect.
const Error errMemValues = Error::Sentinel("engine: memtable values not collected");

// Entities counted from their timestamps (ReadCaches::CountedFromTimestamps).
std::atomic<int64_t> sweptEntities{0};

// Entity records of every part a count has read, per (store, table, part, channels), served
// only while the very files they were made from stay open (their packs, or readers). Bounded like the summaries.
class recordCache {
 public:
  static recordCache& get() {
    static recordCache* c = new recordCache();  // never destroyed: readers may outlive statics
    return *c;
  }
  sourceRecsPtr find(const std::string& key, std::span<const std::shared_ptr<const void>> readers) {
    MutexLock l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return nullptr;
    if (!sameReaders(it->second, readers)) {
      dropLocked(it);
      return nullptr;
    }
    return it->second.recs;
  }
  // The bytes held, after letting go of the records of readers that are gone.
  int64_t bytes() {
    MutexLock l(mu_);
    dropDeadLocked();
    return bytes_;
  }
  static constexpr int64_t cap() { return kCap; }
  void put(std::string key, std::span<const std::shared_ptr<const void>> readers, sourceRecsPtr recs) {
    const int64_t b = recs->bytes() + int64_t(key.size());
    MutexLock l(mu_);
    if (bytes_ + b > kCap) dropDeadLocked();
    if (bytes_ + b > kCap) {
      m_.clear();
      bytes_ = 0;
    }
    if (auto it = m_.find(key); it != m_.end()) dropLocked(it);
    ent e{{}, std::move(recs), b};
    for (const std::shared_ptr<const void>& r : readers) e.owners.push_back(r);
    m_.emplace(std::move(key), std::move(e));
    bytes_ += b;
  }

 private:
  static constexpr int64_t kCap = int64_t(256) << 20;
  struct ent {
    std::vector<std::weak_ptr<const void>> owners;
    sourceRecsPtr recs;
    int64_t bytes = 0;
  };
  static bool sameReaders(const ent& e, std::span<const std::shared_ptr<const void>> readers) {
    if (e.owners.size() != readers.size()) return false;
    for (size_t i = 0; i < readers.size(); i++) {
      if (e.owners[i].lock() != readers[i]) return false;
    }
    return true;
  }
  static bool alive(const ent& e) {
    for (const auto& w : e.owners) {
      if (w.expired()) return false;
    }
    return true;
  }
  void dropDeadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = m_.begin(); it != m_.end();) {
      auto next = std::next(it);
      if (!alive(it->second)) dropLocked(it);
      it = next;
    }
  }
  void dropLocked(absl::flat_hash_map<std::string, ent>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  Mutex mu_;
  absl::flat_hash_map<std::string, ent> m_ ABSL_GUARDED_BY(mu_);
  int64_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

int workerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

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

// Whether two strictly increasing piece lists of equal length hold the same timestamps.
bool sameTimestamps(const std::vector<piece>& a, const std::vector<piece>& b) {
  size_t ia = 0, oa = 0, ib = 0, ob = 0;
  while (ia < a.size() && ib < b.size()) {
    const piece& x = a[ia];
    const piece& y = b[ib];
    const size_t k = std::min(x.n - oa, y.n - ob);
    if (x.ts == nullptr && y.ts == nullptr) {
      if (x.at(oa) != y.at(ob) || (k > 1 && x.step != y.step)) return false;
    } else {
      for (size_t j = 0; j < k; j++) {
        if (x.at(oa + j) != y.at(ob + j)) return false;
      }
    }
    oa += k;
    ob += k;
    if (oa == x.n) ia++, oa = 0;
    if (ob == y.n) ib++, ob = 0;
  }
  return ia == a.size() && ib == b.size();
}

// A cursor over one source's entity runs in entity order, within an entity range.
class runCursor {
 public:
  runCursor(const countSrc& s, std::string_view lo, std::optional<std::string_view> hi, int64_t from, int64_t to,
            bool cache)
      : s_(s), hi_(hi), from_(from), to_(to), cache_(cache) {
    blk_ = s.r->SearchBlock(lo);
    lo_ = lo;
  }
  const countSrc& src() const { return s_; }
  // Positions on the first run at or after the range's start; false at the end.
  Result<bool> start() {
    ASSIGN_OR_RETURN(bool ok, loadFrom(blk_));
    if (!ok) return false;
    while (!done_ && name() < lo_) RETURN_IF_ERROR(next());
    return !done_;
  }
  bool done() const { return done_; }
  std::string_view name() const { return sum_->name(sum_->runs[run_]); }
  // The current run as a piece.
  piece current() const {
    const runSum& r = sum_->runs[run_];
    piece p;
    p.n = r.n;
    p.strict = r.strict;
    if (r.arith) {
      p.first = r.first;
      p.step = r.step;
    } else {
      p.ts = sum_->ts.data() + r.tsOff;
    }
    p.src = &s_;
    p.blk = blk_;
    p.row = r.lo;
    p.hold = sum_;
    return p;
  }
  Error next() {
    if (++run_ < sum_->runs.size()) {
      if (hi_ && name() >= *hi_) done_ = true;
      return {};
    }
    ASSIGN_OR_RETURN(bool ok, loadFrom(blk_ + 1));
    (void)ok;
    return {};
  }

 private:
  // Loads the first block from b on that meets the window; done when none is left in range.
  Result<bool> loadFrom(size_t b) {
    const segment::Reader& r = *s_.r;
    for (; b < r.NumBlocks(); b++) {
      const segment::BlockSpan sp = r.Span(b);
      if (hi_ && sp.FirstEntity >= *hi_) break;
      if (sp.MaxTS < from_ || sp.MinTS > to_) continue;
      ASSIGN_OR_RETURN(sum_, summary(b));
      if (sum_->runs.empty()) continue;
      blk_ = b;
      run_ = 0;
      if (hi_ && name() >= *hi_) break;
      return true;
    }
    done_ = true;
    sum_ = nullptr;
    return false;
  }
  Result<sumPtr> summary(size_t b) {
    summaryCache& sc = summaryCache::get();
    if (sumPtr got = sc.find(s_.r, b)) return got;
    thread_local segment::DecodedBlock scratch;
    RETURN_IF_ERROR(s_.r->CompactTSBlock(b, scratch));  // a summary reads no values
    sumPtr s = summarize(scratch);
    if (cache_) sc.put(s_.r, b, s);
    return s;
  }

  const countSrc& s_;
  std::string_view lo_;
  std::optional<std::string_view> hi_;
  int64_t from_, to_;
  bool cache_;  // whether summaries go to the cache (not while a whole part is read once for its records)
  size_t blk_ = 0;
  sumPtr sum_;
  size_t run_ = 0;
  bool done_ = false;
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
  const Store* reads = nullptr;  // sweeps the entities the blocks cannot count
};

// Whether a row's value may pass a filter with hint h: the value keys or the text it names.
bool hintAdmits(const PruneHint& h, const record::Value& v) {
  if (h.StrEq) return v.Str == *h.StrEq;
  if (h.Ranges.empty() || (v.Kind != record::KindF64 && v.Kind != record::KindI64)) return true;
  const int64_t key = v.Kind == record::KindF64 ? segment::F64OrderKey(v.F64) : v.I64;
  for (const I64Range& r : h.Ranges) {
    if (key >= r.Lo && key <= r.Hi) return true;
  }
  return false;
}

// Whether block b of r may hold a value that passes a filter with hint h.
bool hintAdmitsBlock(const PruneHint& h, const segment::Reader& r, size_t b) {
  if (h.StrEq) return r.BlockMayContainStr(b, *h.StrEq);
  return h.Ranges.empty() || r.BlockMeetsRanges(b, h.Ranges);
}

// One worker's count over an entity range.
class rangeCounter {
 public:
  explicit rangeCounter(countJob& j) : j_(j), pieces_(j.chans.size()), mem_(j.chans.size()), memTS_(j.chans.size()) {}

  // The rows of the entities in [lo, hi); with recs set, each entity's record is appended to
  // it instead (the job then has no horizons and an unbounded window).
  Result<int64_t> count(std::string_view lo, std::optional<std::string_view> hi, sourceRecs* recs = nullptr) {
    std::vector<std::unique_ptr<runCursor>> curs;
    for (const countSrc& s : j_.srcs) {
      auto c = std::make_unique<runCursor>(s, lo, hi, j_.from, j_.to, j_.cacheSummaries);
      ASSIGN_OR_RETURN(bool ok, c->start());
      if (ok) curs.push_back(std::move(c));
    }
    auto mi = std::lower_bound(j_.memEnts.begin(), j_.memEnts.end(), lo);
    auto me = hi ? std::lower_bound(mi, j_.memEnts.end(), *hi) : j_.memEnts.end();
    int64_t total = 0;
    std::string ent;
    for (uint64_t seen = 0;; seen++) {
      if (seen % 64 == 0 && (j_.stop.load(std::memory_order_relaxed) || (*j_.canceled && (*j_.canceled)()))) {
        return ErrReadCanceled;
      }
      bool any = false;
      for (const auto& c : curs) {
        if (c->done()) continue;
        if (!any || c->name() < ent) ent.assign(c->name());
        any = true;
      }
      const bool inMem = mi != me && (!any || *mi <= ent);
      if (inMem) {
        ent = *mi;
        ++mi;
      }
      if (!any && !inMem) return total;
      for (auto& p : pieces_) p.clear();
      for (const auto& c : curs) {
        while (!c->done() && c->name() == ent) {
          pieces_[c->src().ch].push_back(c->current());
          RETURN_IF_ERROR(c->next());
        }
      }
      if (inMem) collectMem(ent, j_.test != nullptr);
      if (recs != nullptr) {
        Error err = recordOf(ent, *recs);
        if (err.Is(errMemValues)) {
          collectMemValues(ent);
          err = recordOf(ent, *recs);
        }
        RETURN_IF_ERROR(err);
        continue;
      }
      Result<int64_t> n = entityRows(ent);
      if (!n.has_value() && n.error().Is(errMemValues)) {
        collectMemValues(ent);
        n = entityRows(ent);
      }
      if (!n.has_value()) return n.error();
      total += *n;
    }
  }

 private:
  // The memtables' piece of e per channel. Without values only the timestamps are collected;
  // a count that then needs a value there (a timestamp a part holds too) collects again with
  // them (collectMemValues).
  void collectMem(const std::string& e, bool withValues) {
    for (size_t c = 0; c < j_.chans.size(); c++) {
      std::vector<int64_t>& ts = memTS_[c];
      ts.clear();
      const chanKey k{j_.table, j_.chans[c]};
      const Sample* vals = nullptr;
      if (withValues) {
        std::vector<Sample>& m = mem_[c];
        m.clear();
        if (j_.frozen != nullptr) (void)j_.frozen->collect(k, e, j_.from, j_.to, m);
        (void)j_.active->collect(k, e, j_.from, j_.to, m);
        std::stable_sort(m.begin(), m.end(), [](const Sample& a, const Sample& b) { return a.TS < b.TS; });
        for (const Sample& x : m) ts.push_back(x.TS);
        vals = m.data();
      } else {
        if (j_.frozen != nullptr) j_.frozen->collectTS(k, e, j_.from, j_.to, ts);
        j_.active->collectTS(k, e, j_.from, j_.to, ts);
        std::sort(ts.begin(), ts.end());
      }
      if (ts.empty()) continue;
      bool strict = true;
      for (size_t i = 1; i < ts.size() && strict; i++) strict = ts[i] > ts[i - 1];
      piece p;
      p.ts = ts.data();
      p.n = ts.size();
      p.strict = strict;
      p.mem = vals;
      pieces_[c].push_back(std::move(p));
    }
  }
  void collectMemValues(const std::string& e) {
    for (std::vector<piece>& ps : pieces_) {
      std::erase_if(ps, [](const piece& p) { return p.src == nullptr; });
    }
    collectMem(e, true);
  }

  // The collected pieces of an entity within [lo, to]: per channel strictly increasing pieces
  // (fast), or the counts per timestamp.
  struct layout {
    int live = 0;
    bool allSame = true;  // every live channel fast and holding the same timestamps
    size_t firstFast = SIZE_MAX;
    int64_t len = -1;     // the timestamps of the first fast channel
  };
  layout prepare(int64_t lo) {
    layout out;
    size_t& firstFast = out.firstFast;
    int64_t& len = out.len;
    bool& allSame = out.allSame;
    int& live = out.live;
    for (size_t c = 0; c < j_.chans.size(); c++) {
      std::vector<piece>& ps = pieces_[c];
      size_t w = 0;
      int64_t n = 0;
      for (size_t i = 0; i < ps.size(); i++) {
        ps[i].trim(lo, j_.to);
        if (ps[i].n == 0) continue;
        n += int64_t(ps[i].n);
        if (w != i) ps[w] = std::move(ps[i]);
        w++;
      }
      ps.resize(w);
      if (ps.empty()) continue;
      live++;
      std::stable_sort(ps.begin(), ps.end(), [](const piece& a, const piece& b) { return a.at(0) < b.at(0); });
      bool fast = true;
      for (size_t i = 0; i < ps.size() && fast; i++) {
        fast = ps[i].strict && (i == 0 || ps[i - 1].last() < ps[i].at(0));
      }
      if (!fast) {
        allSame = false;
        continue;
      }
      if (firstFast == SIZE_MAX) {
        firstFast = c;
        len = n;
      } else if (allSame && (n != len || !sameTimestamps(pieces_[firstFast], ps))) {
        allSame = false;
      }
    }
    return out;
  }

  // Appends the entity's record: its rows, their span and, when it has one row per timestamp,
  // the timestamps at both ends.
  Error recordOf(const std::string& e, sourceRecs& out) {
    const layout l = prepare(kMinTS);
    if (l.live == 0) return {};
    int64_t mn = kMaxTS, mx = kMinTS;
    for (const std::vector<piece>& ps : pieces_) {
      for (const piece& p : ps) {
        mn = std::min(mn, p.at(0));
        mx = std::max(mx, p.last());
      }
    }
    if (!l.allSame) {
      ASSIGN_OR_RETURN(int64_t rows, mergedRows());
      out.add(e, rows, mn, mx, false, false, {}, {});
      return {};
    }
    const std::vector<piece>& ps = pieces_[l.firstFast];
    const size_t keep = j_.srcs.empty() ? kMemEdge : kPartEdge;
    edgeHead_.clear();
    edgeTail_.clear();
    const size_t n = size_t(l.len);
    const size_t headN = n <= 2 * keep ? n : keep;
    const size_t tailFrom = n <= 2 * keep ? n : n - keep;
    size_t g = 0;  // the first piece timestamp's position among the entity's
    for (const piece& p : ps) {
      for (size_t i = 0; g + i < headN && i < p.n; i++) edgeHead_.push_back(p.at(i));
      for (size_t i = std::max(g, tailFrom) - g; i < p.n; i++) edgeTail_.push_back(p.at(i));
      g += p.n;
    }
    out.add(e, l.len, mn, mx, true, l.live == int(j_.chans.size()), edgeHead_, edgeTail_);
    return {};
  }

  Result<int64_t> entityRows(const std::string& e) {
    int64_t lo = j_.from;
    if (!j_.horizons.empty()) {
      auto it = j_.horizons.find(asKey(e));
      if (it != j_.horizons.end()) {
        if (it->second >= j_.to) return 0;
        lo = std::max(lo, it->second + 1);
      }
    }
    const layout l = prepare(lo);
    const bool allSame = l.allSame;
    const int64_t len = l.len;
    if (l.live == 0) return 0;
    if (j_.test != nullptr) {
      // One row per timestamp, every channel holding a value at each: the filter channels'
      // values are the cells. Otherwise (fill, repeats, channels apart) the sweep decides.
      bool direct = allSame;
      for (size_t c : j_.filt) direct = direct && !pieces_[c].empty();
      if (direct) return filteredRows(len);
      // Rows written whole whose pieces overlap in time (lines of several connections folded
      // apart) are read in merge order; anything else is swept.
      bool merged = true;
      for (size_t c : j_.filt) merged = merged && !pieces_[c].empty();
      if (merged && sameLayout()) {
        ASSIGN_OR_RETURN(std::optional<int64_t> got, filteredMerged());
        if (got.has_value()) return *got;
      }
      return sweptRows(e);
    }
    if (allSame) return len;
    return mergedRows();
  }

  // Whether every live channel holds pieces like the first live channel's: piece for piece the
  // same timestamps (so every row sets every channel, as a line carrying all fields does).
  bool sameLayout() const {
    const std::vector<piece>* first = nullptr;
    for (const std::vector<piece>& ps : pieces_) {
      if (ps.empty()) continue;
      if (first == nullptr) {
        first = &ps;
        continue;
      }
      if (ps.size() != first->size()) return false;
      for (size_t i = 0; i < ps.size(); i++) {
        const piece& a = (*first)[i];
        const piece& b = ps[i];
        if (a.n != b.n || a.at(0) != b.at(0) || a.strict != b.strict) return false;
        if (a.ts == nullptr && b.ts == nullptr) {
          if (a.n > 1 && a.step != b.step) return false;
          continue;
        }
        for (size_t k = 1; k < a.n; k++) {
          if (a.at(k) != b.at(k)) return false;
        }
      }
    }
    return true;
  }

  // The rows of an entity whose timestamps overlap between pieces or repeat: one ordered merge
  // of the pieces, counting each timestamp once and, where a channel holds several values at
  // it, the largest number of distinct values a channel has there. A stretch of one piece that
  // no other piece reaches into is counted whole. When every channel holds the same layout
  // only the first is walked, the others looked at only where a timestamp repeats.
  Result<int64_t> mergedRows() {
    const bool same = sameLayout();
    heads_.clear();
    for (size_t c = 0; c < pieces_.size(); c++) {
      for (size_t i = 0; i < pieces_[c].size(); i++) heads_.push_back({c, i, 0});
      if (same && !heads_.empty()) break;
    }
    int64_t rows = 0;
    while (!heads_.empty()) {
      // The smallest timestamp t, how many heads stand at it, and the smallest beyond it.
      int64_t t = kMaxTS, beyond = kMaxTS;
      size_t at = 0;
      for (const head& h : heads_) {
        const int64_t v = pieces_[h.ch][h.p].at(h.pos);
        if (v < t) {
          beyond = t;
          t = v;
          at = 1;
        } else if (v == t) {
          at++;
        } else if (v < beyond) {
          beyond = v;
        }
      }
      if (at == 1) {
        size_t hi = 0;
        while (pieces_[heads_[hi].ch][heads_[hi].p].at(heads_[hi].pos) != t) hi++;
        head& h = heads_[hi];
        const piece& p = pieces_[h.ch][h.p];
        if (p.strict) {
          // Alone up to the next piece's timestamp: each of them is one row.
          size_t end = h.pos + 1;
          while (end < p.n && p.at(end) < beyond) end++;
          rows += int64_t(end - h.pos);
          h.pos = end;
          if (h.pos == p.n) heads_.erase(heads_.begin() + ptrdiff_t(hi));
          continue;
        }
      }
      // Every value at t, by channel: the heads standing at t and their repeats of t.
      vals0_.clear();
      for (const head& h : heads_) {
        const piece& p = pieces_[h.ch][h.p];
        for (size_t k = h.pos; k < p.n && p.at(k) == t; k++) vals0_.push_back({h.ch, h.p, k});
      }
      ASSIGN_OR_RETURN(uint32_t most, rowsAt(same));
      rows += most;
      for (size_t i = 0; i < heads_.size();) {
        head& h = heads_[i];
        const piece& p = pieces_[h.ch][h.p];
        while (h.pos < p.n && p.at(h.pos) == t) h.pos++;
        if (h.pos == p.n) {
          heads_.erase(heads_.begin() + ptrdiff_t(i));
        } else {
          i++;
        }
      }
    }
    blocks_.clear();
    return rows;
  }

  // The rows at one timestamp whose values vals0_ lists (of the first channel only when every
  // channel has the same layout): the largest number of distinct values one channel has there.
  Result<uint32_t> rowsAt(bool same) {
    if (vals0_.size() == 1) return uint32_t(1);
    uint32_t most = 0;
    for (size_t c = 0; c < pieces_.size(); c++) {
      if (pieces_[c].empty()) continue;
      size_t n = 0;
      vals_.resize(std::max(vals_.size(), vals0_.size()));
      for (const valueAt& v : vals0_) {
        if (!same && v.ch != c) continue;
        // In the same layout piece p of channel c holds its values where the first one does.
        RETURN_IF_ERROR(valueOf(pieces_[c][v.p], v.i, vals_[n]));
        bool seen = false;
        for (size_t q = 0; q < n && !seen; q++) seen = sameValue(vals_[q], vals_[n]);
        if (!seen) n++;
        if (j_.collapse[c]) break;
      }
      most = std::max(most, uint32_t(n));
    }
    return most;
  }

  // The rows of an entity whose filter channels hold the same len timestamps once each (its
  // pieces in ts order) that pass the test, their values read from the blocks in step.
  Result<int64_t> filteredRows(int64_t len) {
    startFiltered();
    at_.assign(j_.chans.size(), {0, 0});
    int64_t n = 0;
    for (int64_t left = len; left > 0;) {
      size_t k = size_t(left);
      for (size_t c : j_.filt) {
        const piece& p = pieces_[c][at_[c].first];
        k = std::min(k, p.n - at_[c].second);
      }
      ASSIGN_OR_RETURN(int64_t passed, passingRows(k));
      n += passed;
      for (size_t c : j_.filt) {
        at_[c].second += k;
        if (at_[c].second == pieces_[c][at_[c].first].n) at_[c] = {at_[c].first + 1, 0};
      }
      left -= int64_t(k);
    }
    return n;
  }

  // The rows that pass the test of an entity whose channels hold the same layout, every piece
  // strictly increasing, the pieces overlapping in time: in the order of one merge of the
  // pieces, each stretch of a piece that no other piece reaches into read in step. None when
  // two pieces hold one timestamp (the sweep then decides).
  Result<std::optional<int64_t>> filteredMerged() {
    const std::vector<piece>* first = nullptr;
    for (const std::vector<piece>& ps : pieces_) {
      if (!ps.empty()) {
        first = &ps;
        break;
      }
    }
    for (const piece& p : *first) {
      if (!p.strict) return std::optional<int64_t>();
    }
    startFiltered();
    heads_.clear();
    for (size_t i = 0; i < first->size(); i++) heads_.push_back({0, i, 0});
    at_.assign(j_.chans.size(), {0, 0});
    int64_t n = 0;
    while (!heads_.empty()) {
      int64_t t = kMaxTS, beyond = kMaxTS;
      size_t hi = 0, at = 0;
      for (size_t i = 0; i < heads_.size(); i++) {
        const int64_t v = (*first)[heads_[i].p].at(heads_[i].pos);
        if (v < t) {
          beyond = t;
          t = v;
          hi = i;
          at = 1;
        } else if (v == t) {
          at++;
        } else if (v < beyond) {
          beyond = v;
        }
      }
      if (at > 1) return std::optional<int64_t>();
      head& h = heads_[hi];
      const piece& p = (*first)[h.p];
      size_t end = h.pos + 1;
      while (end < p.n && p.at(end) < beyond) end++;
      for (size_t c : j_.filt) at_[c] = {h.p, h.pos};
      ASSIGN_OR_RETURN(int64_t passed, passingRows(end - h.pos));
      n += passed;
      h.pos = end;
      if (h.pos == p.n) heads_.erase(heads_.begin() + ptrdiff_t(hi));
    }
    return std::optional<int64_t>(n);
  }

  void startFiltered() {
    cells_.resize(j_.chans.size());
    for (NullValue& c : cells_) c.Valid = false;
    for (size_t c : j_.filt) cells_[c].Valid = true;
    src_.resize(j_.chans.size());
    if (blocks_.size() > 32) blocks_.clear();  // kept across entities: neighbours share blocks
  }

  // Of the k rows whose filter channels' values start where at_ says (piece, offset), those
  // that pass the test. A stretch in a block that a filter's hint rules out passes no row and
  // is not decoded.
  Result<int64_t> passingRows(size_t k) {
    for (const countJob::hinted& h : j_.hints) {
      const piece& p = pieces_[h.ch][at_[h.ch].first];
      if (p.mem == nullptr && !hintAdmitsBlock(*h.hint, *p.src->r, p.blk)) return int64_t(0);
    }
    // Where each filter channel's next k values are.
    for (size_t c : j_.filt) {
      const piece& p = pieces_[c][at_[c].first];
      valueSrc& vs = src_[c];
      vs.mem = p.mem != nullptr ? p.mem + at_[c].second : nullptr;
      vs.blk = nullptr;
      vs.row = p.row + at_[c].second;
      if (p.mem == nullptr) {
        ASSIGN_OR_RETURN(vs.blk, blockOf(p));
      }
    }
    const size_t nf = j_.filt.size();
    int64_t n = 0;
    for (size_t r = 0; r < k; r++) {
      for (size_t f = 0; f < nf; f++) {
        const size_t c = j_.filt[f];
        record::Value& v = cells_[c].Val;
        const valueSrc& vs = src_[c];
        if (vs.mem != nullptr) {
          assignValue(v, vs.mem[r].Val);
        } else if (vs.blk->kind == record::KindF64) {
          v.Kind = record::KindF64;
          v.F64 = vs.blk->F64[vs.row + r];
          v.I64 = 0;
          v.Str.clear();
        } else {
          vs.blk->ValueInto(vs.row + r, v);
        }
      }
      bool may = true;
      for (const countJob::hinted& h : j_.hints) may = may && hintAdmits(*h.hint, cells_[h.ch].Val);
      if (may) n += (*j_.test)(cells_);
    }
    return n;
  }

  // The rows of one entity's sweep that pass the test.
  Result<int64_t> sweptRows(const std::string& e) {
    if (sess_ == nullptr) {
      sess_ = j_.reads->NewReadSessionShared(nullptr);
      opts_.Canceled = [this] {
        return j_.stop.load(std::memory_order_relaxed) || (*j_.canceled && (*j_.canceled)());
      };
    }
    int64_t n = 0;
    RETURN_IF_ERROR(sess_->SweepEach(j_.table, j_.chans, e, j_.from, j_.to, opts_,
                                     [&](int64_t, int, int, std::span<const NullValue> cells) {
                                       n += (*j_.test)(cells);
                                       return true;
                                     }));
    return n;
  }

  Error valueOf(const piece& p, size_t i, record::Value& v) {
    if (p.mem != nullptr) {
      assignValue(v, p.mem[i].Val);
      return {};
    }
    if (p.src == nullptr) return errMemValues;  // memtable timestamps collected without values
    ASSIGN_OR_RETURN(const segment::DecodedBlock* b, blockOf(p));
    b->ValueInto(p.row + i, v);
    return {};
  }

  // The decoded block of a file's piece, held in blocks_ until it is cleared.
  Result<const segment::DecodedBlock*> blockOf(const piece& p) {
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {  // the newest first
      if (it->first.first == p.src && it->first.second == p.blk) return it->second.get();
    }
    std::shared_ptr<const segment::DecodedBlock> held;
    if (p.src->cache != nullptr) {
      ASSIGN_OR_RETURN(held, p.src->cache->get(p.src->r, p.blk));
    } else {
      auto own = std::make_shared<segment::DecodedBlock>();
      RETURN_IF_ERROR(p.src->r->CompactBlock(p.blk, *own));
      held = std::move(own);
    }
    const segment::DecodedBlock* b = held.get();
    blocks_.emplace_back(std::make_pair(p.src, p.blk), std::move(held));
    return b;
  }

  struct head {
    size_t ch, p, pos;  // channel, piece of the channel, position in the piece
  };
  struct valueAt {
    size_t ch, p, i;
  };
  countJob& j_;
  std::vector<std::vector<piece>> pieces_;
  std::vector<std::vector<Sample>> mem_;
  std::vector<std::vector<int64_t>> memTS_;
  std::vector<head> heads_;
  std::vector<int64_t> edgeHead_, edgeTail_;
  std::vector<valueAt> vals0_;  // the values at one timestamp of a merge
  std::vector<record::Value> vals_;
  std::vector<std::pair<std::pair<const countSrc*, size_t>, std::shared_ptr<const segment::DecodedBlock>>> blocks_;
  // Filtered counts.
  struct valueSrc {
    const segment::DecodedBlock* blk = nullptr;
    size_t row = 0;
    const Sample* mem = nullptr;
  };
  std::vector<NullValue> cells_;
  std::vector<std::pair<size_t, size_t>> at_;  // per filter channel: piece, offset in it
  std::vector<valueSrc> src_;
  std::unique_ptr<ReadSession> sess_;
  SweepOpts opts_;
};

// The count of CountRows, or of CountRowsWhere when test is set.
Result<int64_t> countTable(const Store& reads, const storeImpl& s, uint32_t table, std::span<const uint32_t> channels,
                           std::span<const Store::CountFilter> filters, const Store::CountTestFn* test, int64_t from,
                           int64_t to, const std::function<bool()>& canceled);

}  // namespace

int64_t ReadCaches::CountedFromTimestamps() { return sweptEntities.load(std::memory_order_relaxed); }
int64_t ReadCaches::SummaryBytes() { return summaryCache::get().bytes() + recordCache::get().bytes(); }
int64_t ReadCaches::SummaryCap() { return summaryCache::cap() + recordCache::cap(); }

Result<int64_t> StoreReads::CountRows(uint32_t table, std::span<const uint32_t> channels, int64_t from, int64_t to,
                                      const std::function<bool()>& canceled) const {
  return countTable(*this, self(), table, channels, {}, nullptr, from, to, canceled);
}

Result<int64_t> StoreReads::CountRowsWhere(uint32_t table, std::span<const uint32_t> channels,
                                           std::span<const CountFilter> filters, int64_t from, int64_t to,
                                           const CountTestFn& test, const std::function<bool()>& canceled) const {
  for (const CountFilter& f : filters) {
    if (f.Cell < 0 || size_t(f.Cell) >= channels.size()) {
      return Errorf("engine: filter cell {} of {} channels", f.Cell, channels.size());
    }
  }
  return countTable(*this, self(), table, channels, filters, &test, from, to, canceled);
}

namespace {

// Entity ranges cut at the sources' block boundaries, several per worker so that uneven
// ranges even out; the first starts at the empty name, each ends where the next starts.
std::vector<std::string_view> entityBounds(std::span<const countSrc> srcs, size_t workers) {
  std::vector<std::string_view> cuts;
  for (const countSrc& src : srcs) {
    for (size_t b = 0; b < src.r->NumBlocks(); b++) cuts.push_back(src.r->Span(b).FirstEntity);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const size_t want = std::min(cuts.size(), workers * 8);
  std::vector<std::string_view> bounds{std::string_view()};
  for (size_t i = 1; i < want; i++) {
    std::string_view b = cuts[i * cuts.size() / want];
    if (b > bounds.back()) bounds.push_back(b);
  }
  return bounds;
}

// The records of the entities of one source set: a part's files (srcs) or, without srcs, the
// memtables of j, within j's window and without its horizons.
Result<sourceRecsPtr> recordsOf(const countJob& j, std::vector<countSrc> srcs, size_t workers) {
  countJob pj;
  pj.s = j.s;
  pj.table = j.table;
  pj.chans = j.chans;
  pj.collapse = j.collapse;
  pj.canceled = j.canceled;
  pj.reads = j.reads;
  pj.view = j.view;
  pj.cacheSummaries = false;
  std::vector<std::string_view> bounds;
  if (srcs.empty()) {
    pj.from = j.from;
    pj.to = j.to;
    pj.active = j.active;
    pj.frozen = j.frozen;
    pj.memEnts = j.memEnts;
    bounds.push_back(std::string_view());
    const size_t want = std::min(pj.memEnts.size(), workers * 4);
    for (size_t i = 1; i < want; i++) {
      std::string_view b = pj.memEnts[i * pj.memEnts.size() / want];
      if (b > bounds.back()) bounds.push_back(b);
    }
  } else {
    pj.from = kMinTS;
    pj.to = kMaxTS;
    pj.srcs = std::move(srcs);
    bounds = entityBounds(pj.srcs, workers);
  }
  std::vector<sourceRecs> got(bounds.size());
  runParallel(bounds.size(), workers, [&](size_t i) {
    if (pj.stop.load(std::memory_order_relaxed)) return;
    rangeCounter rcn(pj);
    std::optional<std::string_view> hi;
    if (i + 1 < bounds.size()) hi = bounds[i + 1];
    if (auto r = rcn.count(bounds[i], hi, &got[i]); !r.has_value()) pj.fail(r.error());
  });
  if (Error e = pj.firstError(); !e.ok()) return e;
  auto out = std::make_shared<sourceRecs>();
  for (const sourceRecs& g : got) {
    const uint32_t nameBase = uint32_t(out->names.size()), edgeBase = uint32_t(out->edges.size());
    out->names.append(g.names);
    out->edges.insert(out->edges.end(), g.edges.begin(), g.edges.end());
    for (entRec r : g.ents) {
      r.nameOff += nameBase;
      r.edgeOff += edgeBase;
      out->ents.push_back(r);
    }
  }
  out->names.shrink_to_fit();
  out->ents.shrink_to_fit();
  out->edges.shrink_to_fit();
  return sourceRecsPtr(std::move(out));
}

// The records of every part of the count, from the cache or read once (a part's files whole).
Result<std::vector<sourceRecsPtr>> partRecords(const countJob& j, size_t workers) {
  std::map<int64_t, std::vector<size_t>> byPart;
  for (size_t i = 0; i < j.srcs.size(); i++) byPart[j.srcs[i].part].push_back(i);
  recordCache& cache = recordCache::get();
  std::vector<sourceRecsPtr> out;
  std::vector<std::shared_ptr<const void>> readers;
  for (const auto& [part, idx] : byPart) {
    std::string key(reinterpret_cast<const char*>(&j.s), sizeof(j.s));
    key.append(reinterpret_cast<const char*>(&j.table), sizeof(j.table));
    key.append(reinterpret_cast<const char*>(&part), sizeof(part));
    for (uint32_t ch : j.chans) key.append(reinterpret_cast<const char*>(&ch), sizeof(ch));
    for (size_t i : idx) key.append(reinterpret_cast<const char*>(&j.srcs[i].ch), sizeof(size_t));
    readers.clear();
    for (size_t i : idx) readers.push_back(j.srcs[i].owner);
    if (sourceRecsPtr got = cache.find(key, readers)) {
      out.push_back(std::move(got));
      continue;
    }
    std::vector<countSrc> srcs;
    for (size_t i : idx) srcs.push_back(j.srcs[i]);
    ASSIGN_OR_RETURN(sourceRecsPtr recs, recordsOf(j, std::move(srcs), workers));
    cache.put(std::move(key), readers, recs);
    out.push_back(std::move(recs));
  }
  return out;
}

// The smallest name above e (the end of a range holding e alone).
std::string justAfter(std::string_view e) {
  std::string s(e);
  s.push_back('\0');
  return s;
}

// An entity of a filtered count whose rows the records settle: each is held once, by one
// source, with every channel of the count set, within [lo, hi].
struct settledEnt {
  std::string_view name;
  int64_t lo, hi;
  int64_t memRows = 0;  // of those, the rows the memtables held when the records were made
};

// The rows of the settled entities (ascending by name) whose filter channel's value passes
// the test: the filter channel's values with ts in an entity's [lo, hi] are its rows' cells.
// Blocks a filter's hint rules out are not decoded.
Result<int64_t> passingSettled(countJob& j, std::vector<settledEnt> settled, size_t workers) {
  if (settled.empty()) return int64_t(0);
  const size_t fc = j.filt[0];
  const chanKey fk{j.table, j.chans[fc]};
  auto passes = [&](std::vector<NullValue>& cells) {
    for (const countJob::hinted& h : j.hints) {
      if (!hintAdmits(*h.hint, cells[fc].Val)) return false;
    }
    return (*j.test)(cells);
  };
  auto newCells = [&] {
    std::vector<NullValue> cells(j.chans.size());
    for (NullValue& c : cells) c.Valid = false;
    cells[fc].Valid = true;
    return cells;
  };
  std::atomic<int64_t> total{0};
  // The memtables' values first. An entity whose memtable rows changed since its record was
  // made (rows written or folded meanwhile) is counted from its timestamps instead.
  std::vector<size_t> inMem;
  for (size_t i = 0; i < settled.size(); i++) {
    if (settled[i].memRows > 0) inMem.push_back(i);
  }
  std::vector<char> raced(settled.size(), 0);
  constexpr size_t kEntsPerTask = 256;
  runParallel((inMem.size() + kEntsPerTask - 1) / kEntsPerTask, workers, [&](size_t t) {
    std::vector<NullValue> cells = newCells();
    std::vector<Sample> m;
    int64_t n = 0;
    for (size_t x = t * kEntsPerTask; x < std::min(inMem.size(), (t + 1) * kEntsPerTask); x++) {
      const settledEnt& e = settled[inMem[x]];
      m.clear();
      if (j.frozen != nullptr) (void)j.frozen->collect(fk, e.name, e.lo, e.hi, m);
      (void)j.active->collect(fk, e.name, e.lo, e.hi, m);
      if (int64_t(m.size()) != e.memRows) {
        raced[inMem[x]] = 1;
        continue;
      }
      for (const Sample& s : m) {
        assignValue(cells[fc].Val, s.Val);
        n += passes(cells);
      }
    }
    total.fetch_add(n, std::memory_order_relaxed);
  });
  std::vector<std::string_view> again;
  size_t kept = 0;
  for (size_t i = 0; i < settled.size(); i++) {
    if (raced[i]) {
      again.push_back(settled[i].name);
    } else {
      settled[kept++] = settled[i];
    }
  }
  settled.resize(kept);
  // The parts' blocks of the filter channel.
  std::vector<std::pair<const countSrc*, size_t>> blocks;
  for (const countSrc& src : j.srcs) {
    if (src.ch != fc || settled.empty()) continue;
    for (size_t b = 0; b < src.r->NumBlocks(); b++) {
      const segment::BlockSpan sp = src.r->Span(b);
      if (sp.MaxTS < j.from || sp.MinTS > j.to || sp.LastEntity < settled.front().name ||
          sp.FirstEntity > settled.back().name) {
        continue;
      }
      bool may = true;
      for (const countJob::hinted& h : j.hints) may = may && hintAdmitsBlock(*h.hint, *src.r, b);
      if (may) blocks.emplace_back(&src, b);
    }
  }
  auto findSettled = [&](std::string_view e) -> const settledEnt* {
    auto it = std::lower_bound(settled.begin(), settled.end(), e,
                               [](const settledEnt& x, std::string_view v) { return x.name < v; });
    return it != settled.end() && it->name == e ? &*it : nullptr;
  };
  constexpr size_t kBlocksPerTask = 8;
  runParallel((blocks.size() + kBlocksPerTask - 1) / kBlocksPerTask, workers, [&](size_t t) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    if (*j.canceled && (*j.canceled)()) {
      j.fail(ErrReadCanceled);
      return;
    }
    std::vector<NullValue> cells = newCells();
    record::Value& v = cells[fc].Val;
    segment::DecodedBlock own;
    int64_t n = 0;
    for (size_t bi = t * kBlocksPerTask; bi < std::min(blocks.size(), (t + 1) * kBlocksPerTask); bi++) {
      const auto [src, b] = blocks[bi];
      std::shared_ptr<const segment::DecodedBlock> held;
      const segment::DecodedBlock* blk = &own;
      if (src->cache != nullptr) {
        auto got = src->cache->get(src->r, b);
        if (!got.has_value()) {
          j.fail(got.error());
          return;
        }
        held = std::move(*got);
        blk = held.get();
      } else if (Error err = src->r->CompactBlock(b, own); !err.ok()) {
        j.fail(err);
        return;
      }
      blk->ForEachRun([&](std::string_view ent, size_t first, size_t last) {
        const settledEnt* e = findSettled(ent);
        if (e == nullptr) return;
        for (size_t i = first; i < last; i++) {
          if (blk->TS[i] < e->lo || blk->TS[i] > e->hi) continue;
          if (blk->kind == record::KindF64) {
            v.Kind = record::KindF64;
            v.F64 = blk->F64[i];
            v.I64 = 0;
            v.Str.clear();
          } else {
            blk->ValueInto(i, v);
          }
          n += passes(cells);
        }
      });
    }
    total.fetch_add(n, std::memory_order_relaxed);
  });
  if (Error e = j.firstError(); !e.ok()) return e;
  if (!again.empty()) {
    sweptEntities.fetch_add(int64_t(again.size()), std::memory_order_relaxed);
    rangeCounter rcn(j);
    for (std::string_view e : again) {
      ASSIGN_OR_RETURN(int64_t n, rcn.count(e, justAfter(e)));
      total.fetch_add(n, std::memory_order_relaxed);
    }
  }
  return total.load();
}

// The count of CountRows, or of CountRowsWhere with the filters on one channel, from
// per-source entity records: an entity whose records settle its rows is counted from them
// (a filtered count then tests the filter channel's values alone); any other is counted from
// its timestamps.
Result<int64_t> countByRecords(countJob& j, size_t workers) {
  const bool filtered = j.test != nullptr;
  ASSIGN_OR_RETURN(std::vector<sourceRecsPtr> srcRecs, partRecords(j, workers));
  const bool hasMem = !j.memEnts.empty();  // the last record list is the memtables'
  if (hasMem) {
    ASSIGN_OR_RETURN(sourceRecsPtr mem, recordsOf(j, {}, workers));
    srcRecs.push_back(std::move(mem));
  }
  // Entity ranges over the names of the largest record list.
  const sourceRecs* widest = nullptr;
  for (const sourceRecsPtr& r : srcRecs) {
    if (widest == nullptr || r->ents.size() > widest->ents.size()) widest = r.get();
  }
  if (widest == nullptr) return int64_t(0);
  std::vector<std::string_view> bounds{std::string_view()};
  const size_t want = std::min(widest->ents.size(), workers * 4);
  for (size_t i = 1; i < want; i++) {
    std::string_view b = widest->name(widest->ents[i * widest->ents.size() / want]);
    if (b > bounds.back()) bounds.push_back(b);
  }
  std::vector<int64_t> counts(bounds.size(), 0);
  std::vector<std::vector<settledEnt>> settled(filtered ? bounds.size() : 0);
  runParallel(bounds.size(), workers, [&](size_t bi) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    // Per source: the next record in the range and where the range ends.
    std::vector<std::pair<size_t, size_t>> at(srcRecs.size());
    for (size_t k = 0; k < srcRecs.size(); k++) {
      const sourceRecs& r = *srcRecs[k];
      auto byName = [&](const entRec& x, std::string_view v) { return r.name(x) < v; };
      auto lo = std::lower_bound(r.ents.begin(), r.ents.end(), bounds[bi], byName);
      auto hi = bi + 1 < bounds.size() ? std::lower_bound(lo, r.ents.end(), bounds[bi + 1], byName) : r.ents.end();
      at[k] = {size_t(lo - r.ents.begin()), size_t(hi - r.ents.begin())};
    }
    std::vector<recRef> refs;
    std::vector<int64_t> scratch;
    std::vector<std::string> swept;
    int64_t total = 0;
    for (uint64_t seen = 0;; seen++) {
      if (seen % 1024 == 0 && (j.stop.load(std::memory_order_relaxed) || (*j.canceled && (*j.canceled)()))) {
        j.fail(ErrReadCanceled);
        return;
      }
      std::string_view ent;
      bool any = false;
      for (size_t k = 0; k < srcRecs.size(); k++) {
        if (at[k].first == at[k].second) continue;
        std::string_view n = srcRecs[k]->name(srcRecs[k]->ents[at[k].first]);
        if (!any || n < ent) ent = n;
        any = true;
      }
      if (!any) break;
      refs.clear();
      std::optional<recRef> memRef;  // a copy: combineRows reorders refs
      for (size_t k = 0; k < srcRecs.size(); k++) {
        if (at[k].first == at[k].second) continue;
        const sourceRecs& r = *srcRecs[k];
        if (r.name(r.ents[at[k].first]) != ent) continue;
        refs.push_back({&r.ents[at[k].first], r.edges.data()});
        if (hasMem && k + 1 == srcRecs.size()) memRef = refs.back();
        at[k].first++;
      }
      int64_t lo = j.from;
      if (!j.horizons.empty()) {
        auto it = j.horizons.find(asKey(ent));
        if (it != j.horizons.end()) {
          if (it->second >= j.to) continue;
          lo = std::max(lo, it->second + 1);
        }
      }
      std::optional<int64_t> n = combineRows(refs, lo, j.to, scratch);
      if (filtered) {
        // Each row then sets every channel: no cell is filled or empty.
        for (const recRef& r : refs) {
          if (!r.r->strict || !r.r->allChans) n.reset();
        }
      }
      if (!n.has_value()) {
        swept.emplace_back(ent);
      } else if (filtered) {
        int64_t memRows = 0;
        if (memRef.has_value()) memRows = rowsWithin(*memRef, lo, j.to).value_or(0);
        settled[bi].push_back({ent, lo, j.to, memRows});
      } else {
        total += *n;
      }
    }
    if (!swept.empty()) {
      sweptEntities.fetch_add(int64_t(swept.size()), std::memory_order_relaxed);
      rangeCounter rcn(j);
      for (const std::string& e : swept) {
        auto got = rcn.count(e, justAfter(e));
        if (!got.has_value()) {
          j.fail(got.error());
          return;
        }
        total += *got;
      }
    }
    counts[bi] = total;
  });
  if (Error e = j.firstError(); !e.ok()) return e;
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  if (filtered) {
    std::vector<settledEnt> all;
    for (const std::vector<settledEnt>& r : settled) all.insert(all.end(), r.begin(), r.end());
    ASSIGN_OR_RETURN(int64_t passing, passingSettled(j, std::move(all), workers));
    total += passing;
  }
  return total;
}

Result<int64_t> countTable(const Store& reads, const storeImpl& s, uint32_t table, std::span<const uint32_t> channels,
                           std::span<const Store::CountFilter> filters, const Store::CountTestFn* test, int64_t from,
                           int64_t to, const std::function<bool()>& canceled) {
  if (channels.empty() || from > to) return int64_t(0);
  readCtx rc(s);
  countJob j;
  j.s = &s;
  j.table = table;
  j.chans.assign(channels.begin(), channels.end());
  j.from = from;
  j.to = to;
  j.canceled = &canceled;
  j.reads = &reads;
  if (test != nullptr) {
    j.test = test;
    for (const Store::CountFilter& f : filters) {
      j.filt.push_back(size_t(f.Cell));
      if (f.Hint && (f.Hint->StrEq || !f.Hint->Ranges.empty())) j.hints.push_back({size_t(f.Cell), &*f.Hint});
    }
    std::sort(j.filt.begin(), j.filt.end());
    j.filt.erase(std::unique(j.filt.begin(), j.filt.end()), j.filt.end());
  }
  std::shared_ptr<const TableDef> td = readAccess::table(s, table);
  const bool isMutable = td && td->Mutable;
  for (uint32_t ch : j.chans) {
    bool calc = false;
    if (td) {
      auto it = td->Channels.find(ch);
      calc = it != td->Channels.end() && it->second.Calculated;
    }
    j.collapse.push_back(calc);
  }
  j.view = readAccess::view(s);
  const readView& v = *j.view;
  j.active = v.activeMem();
  j.frozen = v.frozenRows(table);
  {
    // The memtables' entities and tombstones as one atomic batch left them.
    ReaderLock pub(readAccess::publish(s));
    absl::flat_hash_set<std::string> ents;
    for (const memtable* m : {j.active, j.frozen}) {
      if (m != nullptr) m->forEachEntity(table, [&](std::string_view e) { ents.emplace(e); });
    }
    j.memEnts.assign(ents.begin(), ents.end());
    auto addTombs = [&](const absl::flat_hash_map<std::string, int64_t>& m) {
      for (const auto& [e, ts] : m) {
        auto [it, fresh] = j.horizons.try_emplace(e, ts);
        if (!fresh && ts > it->second) it->second = ts;
      }
    };
    addTombs(j.active->tombLatest(table));
    if (const memtable* ft = v.frozenTombs(table)) addTombs(ft->tombLatest(table));
  }
  std::sort(j.memEnts.begin(), j.memEnts.end());
  if (const horizonMap* d = v.horizons(table)) {
    for (const auto& [e, ts] : *d) {
      auto [it, fresh] = j.horizons.try_emplace(e, ts);
      if (!fresh && ts > it->second) it->second = ts;
    }
  }
  for (size_t c = 0; c < j.chans.size(); c++) {
    const chanKey k{table, j.chans[c]};
    const std::vector<int64_t> parts = readAccess::partsInReadOrder(s, v, k);
    for (size_t o = 0; o < parts.size(); o++) {
      if (!isMutable && !bucketKeeps(parts[o], from, to)) continue;
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, k.channel, parts[o]));
      if (r == nullptr || !r->OverlapsTS(from, to)) continue;
      std::shared_ptr<const void> owner = r;
      if (auto op = rc.packs.find(partKey{table, parts[o]}); op != rc.packs.end() && op->second.op != nullptr) {
        owner = op->second.op;
      }
      j.srcs.push_back(countSrc{c, o, parts[o], r, std::move(owner), rc.sharedBlocks(r.get())});
    }
  }
  const size_t workers = size_t(workerCount());
  if (test == nullptr || j.filt.size() == 1) return countByRecords(j, workers);
  const std::vector<std::string_view> bounds = entityBounds(j.srcs, workers);
  std::vector<int64_t> counts(bounds.size(), 0);
  runParallel(bounds.size(), workers, [&](size_t i) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    rangeCounter rcn(j);
    std::optional<std::string_view> hi;
    if (i + 1 < bounds.size()) hi = bounds[i + 1];
    auto got = rcn.count(bounds[i], hi);
    if (!got.has_value()) {
      j.fail(got.error());
      return;
    }
    counts[i] = *got;
  });
  if (Error e = j.firstError(); !e.ok()) return e;
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  return total;
}

}  // namespace

}  // namespace vorn::engine
