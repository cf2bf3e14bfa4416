// Counting the live rows of a mutable table: the entities an aligned-rows read would give,
// less those hidden by their tombstone horizon or marked deleted by their newest value of one
// channel. Entity ranges cut at block boundaries are counted on several threads; within a
// range each source is walked by its runs of equal entities and only the sources whose
// entities meet the range take part, so parts whose entity ranges do not overlap are counted
// each on its own, with no merge across parts.
#include <algorithm>
#include <atomic>
#include <optional>
#include <sched.h>
#include <thread>

#include "engine/aligned_inputs.h"
#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

// Threads of a count: the cores the node may run on.
size_t countThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The entity span of a source; false when it holds no row.
bool sourceSpan(const alignedSource& src, std::string_view& first, std::string_view& last) {
  if (src.reader == nullptr) {
    if (src.mem->ents.empty()) return false;
    first = src.mem->ents.front();
    last = src.mem->ents.back();
    return true;
  }
  const size_t n = src.reader->NumBlocks();
  if (n == 0) return false;
  first = src.reader->Span(0).FirstEntity;
  last = src.reader->Span(n - 1).LastEntity;
  return true;
}

// One source walked by runs of equal entities within [lo, hi). A run gives its last row: rows
// are sorted by (entity, ts), so that row has the run's newest ts and is the last of a tie.
class runWalker {
 public:
  runWalker(const alignedSource& src, bool values, std::optional<std::string_view> hi)
      : src_(src), values_(values), hi_(hi) {}

  size_t slot() const { return src_.slot; }
  bool done() const { return done_; }
  // Whether the last advance moved into another block, where the run may go on.
  bool crossed() const { return crossed_; }
  std::string_view head() const {
    return src_.reader == nullptr ? src_.mem->ents[memPos_] : blk_.Runs[run_].Entity;
  }
  int64_t ts() const {
    if (src_.reader == nullptr) return memSample().TS;
    return blk_.TS[blk_.Runs[run_].End - 1];
  }
  void valueInto(record::Value& v) const {
    if (src_.reader == nullptr) {
      v = memSample().Val;
      return;
    }
    blk_.ValueInto(blk_.Runs[run_].End - 1, v);
  }

  // Stands on the first run at or after lo.
  Error start(std::string_view lo) {
    if (src_.reader == nullptr) {
      const auto& ents = src_.mem->ents;
      memPos_ = size_t(std::lower_bound(ents.begin(), ents.end(), lo) - ents.begin());
      checkMem();
      return {};
    }
    RETURN_IF_ERROR(loadFrom(src_.reader->SearchBlock(lo)));
    if (done_) return {};
    auto it = std::lower_bound(blk_.Runs.begin(), blk_.Runs.end(), lo,
                               [](const segment::EntityRun& r, std::string_view e) { return r.Entity < e; });
    if (it == blk_.Runs.end()) return loadFrom(block_ + 1);
    run_ = size_t(it - blk_.Runs.begin());
    checkHi();
    return {};
  }

  Error advance() {
    crossed_ = false;
    if (src_.reader == nullptr) {
      memPos_++;
      checkMem();
      return {};
    }
    if (++run_ < blk_.Runs.size()) {
      checkHi();
      return {};
    }
    crossed_ = true;
    return loadFrom(block_ + 1);
  }

 private:
  const Sample& memSample() const { return src_.mem->byEntity.find(asKey(src_.mem->ents[memPos_]))->second; }
  void checkMem() {
    const auto& ents = src_.mem->ents;
    done_ = memPos_ >= ents.size() || (hi_ && ents[memPos_] >= *hi_);
  }
  void checkHi() {
    if (hi_ && blk_.Runs[run_].Entity >= *hi_) done_ = true;
  }
  // Decodes the first block from b on that holds a row and stands on its first run.
  Error loadFrom(size_t b) {
    const segment::Reader& r = *src_.reader;
    for (; b < r.NumBlocks(); b++) {
      if (hi_ && r.Span(b).FirstEntity >= *hi_) break;
      RETURN_IF_ERROR(values_ ? r.CompactBlock(b, blk_) : r.CompactTSBlock(b, blk_));
      if (blk_.Runs.empty()) continue;
      block_ = b;
      run_ = 0;
      checkHi();
      return {};
    }
    done_ = true;
    return {};
  }

  const alignedSource& src_;
  const bool values_;
  const std::optional<std::string_view> hi_;
  segment::DecodedBlock blk_;
  size_t block_ = 0;
  size_t run_ = 0;
  size_t memPos_ = 0;
  bool done_ = false;
  bool crossed_ = false;
};

struct countJob : firstFailure {
  const alignedInputs* in = nullptr;
  int deletedSlot = -1;
  Store::DeletedFn* deleted = nullptr;
  const std::function<bool()>* canceled = nullptr;
};

// The live entities in [lo, hi).
Result<int64_t> countRange(countJob& j, std::string_view lo, std::optional<std::string_view> hi) {
  std::vector<std::unique_ptr<runWalker>> walkers;  // in the sources' rank order
  for (const alignedSource& src : j.in->srcs) {
    std::string_view first, last;
    if (!sourceSpan(src, first, last) || last < lo || (hi && first >= *hi)) continue;
    auto w = std::make_unique<runWalker>(src, int(src.slot) == j.deletedSlot, hi);
    RETURN_IF_ERROR(w->start(lo));
    if (!w->done()) walkers.push_back(std::move(w));
  }
  const bool horizons = !j.in->horizon.empty();
  std::vector<size_t> at;  // the walkers standing on the entity, ascending
  std::string entity;
  record::Value delVal;
  int64_t total = 0;
  for (uint64_t seen = 0;; seen++) {
    if (seen % 1024 == 0 && (j.stop.load(std::memory_order_relaxed) || (*j.canceled && (*j.canceled)()))) {
      return ErrReadCanceled;
    }
    at.clear();
    std::string_view least;
    for (size_t i = 0; i < walkers.size(); i++) {
      if (walkers[i]->done()) continue;
      const std::string_view h = walkers[i]->head();
      const int c = at.empty() ? -1 : h.compare(least);
      if (c < 0) {
        at.clear();
        least = h;
      }
      if (c <= 0) at.push_back(i);
    }
    if (at.empty()) return total;
    entity.assign(least);  // the walkers' views move on while taking
    bool delPresent = false;
    int64_t delTS = 0;
    int64_t newest = kMinTS;
    for (size_t i : at) {
      runWalker& w = *walkers[i];
      // Within a block the next run is another entity; only a run cut by a block's end goes on.
      do {
        const int64_t ts = w.ts();
        newest = std::max(newest, ts);
        if (int(w.slot()) == j.deletedSlot && (!delPresent || ts >= delTS)) {
          delPresent = true;
          delTS = ts;
          w.valueInto(delVal);
        }
        RETURN_IF_ERROR(w.advance());
      } while (w.crossed() && !w.done() && w.head() == entity);
    }
    if (horizons) {
      if (auto hz = j.in->horizon.find(asKey(entity)); hz != j.in->horizon.end() && hz->second >= newest) continue;
    }
    if (delPresent && (*j.deleted)(delVal)) continue;
    total++;
  }
}

}  // namespace

Result<int64_t> StoreReads::CountAlignedRows(uint32_t table, std::span<const uint32_t> channels, int deletedSlot,
                                             DeletedFn deleted, const std::function<bool()>& canceled) const {
  const storeImpl& s = self();
  readCtx rc(s);
  alignedInputs in;
  RETURN_IF_ERROR(gatherAligned(s, rc, table, channels, in));
  // Entity ranges cut at block boundaries, several per thread so that uneven ranges even out.
  std::vector<std::string_view> cuts;
  for (const alignedSource& src : in.srcs) {
    if (src.reader == nullptr) continue;
    for (size_t b = 0; b < src.reader->NumBlocks(); b++) cuts.push_back(src.reader->Span(b).FirstEntity);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const size_t threads = countThreads();
  const size_t want = std::min(cuts.size(), threads * 8);
  std::vector<std::string_view> bounds{std::string_view()};
  for (size_t i = 1; i < want; i++) {
    const std::string_view b = cuts[i * cuts.size() / want];
    if (b > bounds.back()) bounds.push_back(b);
  }
  countJob j;
  j.in = &in;
  j.deletedSlot = deletedSlot;
  j.deleted = &deleted;
  j.canceled = &canceled;
  std::vector<int64_t> counts(bounds.size(), 0);
  runParallel(bounds.size(), threads, [&](size_t i) {
    if (j.stop.load(std::memory_order_relaxed)) return;
    std::optional<std::string_view> hi;
    if (i + 1 < bounds.size()) hi = bounds[i + 1];
    Result<int64_t> got = countRange(j, bounds[i], hi);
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

}  // namespace vorn::engine
