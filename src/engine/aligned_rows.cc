// Aligned rows of mutable tables: an ordered k-way merge over one cursor per part and channel
// plus one cursor per channel over the memtables' newest values, giving per entity the newest
// value of each requested channel, with entities hidden by their tombstone horizon left out.
// Paging starts after a given entity; a sorted `only` list visits just those entities. A
// large read is merged on several threads by entity ranges cut at block boundaries, while
// the calling thread hands the rows on in entity order.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "engine/aligned_inputs.h"
#include "engine/read_ctx.h"
#include "engine/store.h"

namespace vorn::engine {

namespace {

struct alignedCursor {
  size_t slot = 0;  // position of the cursor's channel in the request
  const segment::Reader* reader = nullptr;  // null: a memtable cursor, or finished
  bool isMem = false;
  int64_t block = -1;
  size_t pos = 0;
  segment::DecodedBlock blk;
  const alignedMem* mem = nullptr;
  size_t memPos = 0;
  std::optional<std::string_view> hi;  // entities from here on belong to another range

  bool head(std::string_view* e) const {
    if (isMem) {
      if (memPos >= mem->ents.size()) return false;
      *e = mem->ents[memPos];
    } else {
      if (reader == nullptr || block < 0 || pos >= blk.size()) return false;
      *e = blk.Entities[pos];
    }
    return !hi || *e < *hi;
  }

  void sampleInto(Sample& out) const {
    if (isMem) {
      out = mem->byEntity.find(asKey(mem->ents[memPos]))->second;
      return;
    }
    out.TS = blk.TS[pos];
    blk.ValueInto(pos, out.Val);
  }

  // Loads blocks from b on until one holds a row at or after pos; finishes at the end (or
  // at the first block wholly past hi).
  Error load(size_t b) {
    for (; b < reader->NumBlocks(); b++) {
      if (hi && reader->Span(b).FirstEntity >= *hi) break;
      if (int64_t(b) != block) {
        RETURN_IF_ERROR(reader->Block(b, blk));
        block = int64_t(b);
        pos = 0;
      }
      if (pos < blk.size()) return {};
    }
    reader = nullptr;  // finished; the read context closes the file
    return {};
  }

  Error advance() {
    if (isMem) {
      memPos++;
      return {};
    }
    if (reader == nullptr) return {};
    if (block < 0) return load(0);
    if (++pos < blk.size()) return {};
    return load(size_t(block) + 1);
  }

  Error skipTo(std::string_view target) {
    if (isMem) {
      memPos = size_t(std::lower_bound(mem->ents.begin() + memPos, mem->ents.end(), target) - mem->ents.begin());
      return {};
    }
    if (reader == nullptr) return {};
    if (block >= 0 && pos < blk.size() && blk.Entities[pos] >= target) return {};
    size_t b = reader->SearchBlock(target);
    if (b >= reader->NumBlocks()) {
      reader = nullptr;
      return {};
    }
    if (int64_t(b) != block) {
      RETURN_IF_ERROR(reader->Block(b, blk));
      block = int64_t(b);
      pos = 0;
    }
    pos = size_t(std::lower_bound(blk.Entities.begin() + pos, blk.Entities.end(), target) - blk.Entities.begin());
    if (pos < blk.size()) return {};
    return load(size_t(block) + 1);
  }
};

void mergeMax(absl::flat_hash_map<std::string, int64_t>& into, const absl::flat_hash_map<std::string, int64_t>& m) {
  for (const auto& [e, ts] : m) {
    auto [it, fresh] = into.try_emplace(e, ts);
    if (!fresh && ts > it->second) it->second = ts;
  }
}

}  // namespace

Error gatherAligned(const storeImpl& s, readCtx& rc, uint32_t table, std::span<const uint32_t> channels,
                    alignedInputs& in) {
  viewPtr view = readAccess::view(s);
  for (size_t slot = 0; slot < channels.size(); slot++) {
    chanKey k{table, channels[slot]};
    for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
      ASSIGN_OR_RETURN(ReaderPtr r, rc.openChan(table, k.channel, part));
      if (r != nullptr) in.srcs.push_back(alignedSource{slot, r.get(), nullptr});
    }
    alignedMem& m = in.mems.emplace_back();
    {
      ReaderLock pub(readAccess::publish(s));
      m.byEntity = view->activeMem()->latestByEntity(k);
      if (const memtable* fz = view->frozenRows(table)) {
        for (auto& [e, v] : fz->latestByEntity(k)) {
          auto [it, fresh] = m.byEntity.try_emplace(e, v);
          if (!fresh && v.TS > it->second.TS) it->second = std::move(v);
        }
      }
    }
    if (m.byEntity.empty()) {
      in.mems.pop_back();
      continue;
    }
    m.ents.reserve(m.byEntity.size());
    for (const auto& [e, v] : m.byEntity) m.ents.push_back(e);
    std::sort(m.ents.begin(), m.ents.end());
    in.srcs.push_back(alignedSource{slot, nullptr, &m});
  }
  ReaderLock pub(readAccess::publish(s));
  mergeMax(in.horizon, view->activeMem()->tombLatest(table));
  if (const memtable* fz = view->frozenTombs(table)) mergeMax(in.horizon, fz->tombLatest(table));
  if (const horizonMap* d = view->horizons(table)) mergeMax(in.horizon, *d);
  return {};
}

namespace {

// The merge of the sources' rows of the entities in one range: per entity the newest value of
// each channel, entities hidden by their tombstone horizon left out.
class alignedMerge {
 public:
  alignedMerge(const alignedInputs& in, size_t channels)
      : in_(in), values_(channels), present_(new bool[channels + 1]), channels_(channels) {
    curs_.reserve(in.srcs.size());
    for (const alignedSource& src : in.srcs) {
      auto c = std::make_unique<alignedCursor>();
      c->slot = src.slot;
      c->reader = src.reader;
      c->isMem = src.reader == nullptr;
      c->mem = src.mem;
      curs_.push_back(std::move(c));
    }
  }

  // Stands the cursors on the range's first entity: the first above after (the first of all
  // when after is empty) or, with from, the first at or above from; hi ends the range.
  Error start(std::string_view after, std::optional<std::string_view> from, std::optional<std::string_view> hi) {
    for (auto& c : curs_) {
      c->hi = hi;
      if (from) {
        RETURN_IF_ERROR(c->skipTo(*from));
        continue;
      }
      if (!c->isMem) RETURN_IF_ERROR(c->advance());
      if (after.empty()) continue;
      RETURN_IF_ERROR(c->skipTo(after));
      std::string_view h;
      while (c->head(&h) && h == after) RETURN_IF_ERROR(c->advance());
    }
    return {};
  }

  // Calls fn(entity, values, present) for the listed entities (sorted) in turn; fn returns
  // whether to go on.
  template <class Fn>
  Error visit(std::span<const std::string> only, Fn&& fn) {
    std::vector<size_t> all(curs_.size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    for (const std::string& name : only) {
      for (auto& c : curs_) RETURN_IF_ERROR(c->skipTo(name));
      ASSIGN_OR_RETURN(bool more, emit(name, all, false, fn));
      if (!more) return {};
    }
    return {};
  }

  // Calls fn for every entity of the range in ascending order until it returns false.
  template <class Fn>
  Error run(Fn&& fn) {
    // The cursors that have a head, as a min-heap by (head, position): each entity is found
    // with a few comparisons of the cursors standing on it rather than one of every cursor. A
    // head's first eight bytes, as a number that orders as they do, settle most comparisons.
    std::vector<std::string_view> heads(curs_.size());
    std::vector<uint64_t> prefix(curs_.size());
    auto setHead = [&](size_t i) {
      if (!curs_[i]->head(&heads[i])) return false;
      uint64_t p = 0;
      for (size_t j = 0; j < 8; j++) p = p << 8 | (j < heads[i].size() ? uint8_t(heads[i][j]) : 0);
      prefix[i] = p;
      return true;
    };
    auto above = [&heads, &prefix](size_t a, size_t b) {
      if (prefix[a] != prefix[b]) return prefix[a] > prefix[b];
      const int c = heads[a].compare(heads[b]);
      return c != 0 ? c > 0 : a > b;
    };
    std::vector<size_t> heap, taken;
    for (size_t i = 0; i < curs_.size(); i++) {
      if (setHead(i)) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), above);
    std::string entity;
    while (!heap.empty()) {
      entity.assign(heads[heap.front()]);  // the cursors' views move on while taking
      taken.clear();
      while (!heap.empty() && heads[heap.front()] == entity) {
        std::pop_heap(heap.begin(), heap.end(), above);
        taken.push_back(heap.back());
        heap.pop_back();
      }
      std::sort(taken.begin(), taken.end());
      ASSIGN_OR_RETURN(bool more, emit(entity, taken, true, fn));
      if (!more) return {};
      for (size_t i : taken) {
        if (!setHead(i)) continue;
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), above);
      }
    }
    return {};
  }

 private:
  // Takes the head samples of the cursors at positions `at` standing on the entity (later
  // cursors win equal ts: the memtable over every part, a later part over an earlier one; at
  // ascending) and calls fn. With consume, those cursors move past the entity.
  template <class Fn>
  Result<bool> emit(std::string_view entity, std::span<const size_t> at, bool consume, Fn& fn) {
    std::fill(present_.get(), present_.get() + channels_, false);
    for (Sample& v : values_) v = Sample{};
    bool any = false;
    int64_t newest = kMinTS;
    for (size_t i : at) {
      alignedCursor& c = *curs_[i];
      std::string_view h;
      while (c.head(&h) && h == entity) {
        c.sampleInto(got_);
        if (!present_[c.slot] || got_.TS >= values_[c.slot].TS) {
          values_[c.slot] = got_;
          present_[c.slot] = true;
        }
        newest = any ? std::max(newest, got_.TS) : got_.TS;
        any = true;
        if (!consume) break;
        RETURN_IF_ERROR(c.advance());
      }
    }
    if (!any) return true;
    if (in_.hideEach) {
      if (auto hz = in_.horizon.find(asKey(entity)); hz != in_.horizon.end()) {
        for (size_t k = 0; k < channels_; k++) {
          if (present_[k] && values_[k].TS <= hz->second) {
            present_[k] = false;
            values_[k] = Sample{};
          }
        }
      }
    } else if (!in_.horizon.empty()) {
      if (auto hz = in_.horizon.find(asKey(entity)); hz != in_.horizon.end() && hz->second >= newest) return true;
    }
    return fn(entity, std::span<const Sample>(values_), std::span<const bool>(present_.get(), channels_));
  }

  const alignedInputs& in_;
  std::vector<std::unique_ptr<alignedCursor>> curs_;
  std::vector<Sample> values_;
  std::unique_ptr<bool[]> present_;
  const size_t channels_;
  Sample got_;
};

// fn's answer as the merge takes it: ErrStopScan itself ends the read (false); a wrapped one
// is an ordinary error. The sentinel has no cause, so ErrStopScan.Is(err) holds only for the
// sentinel itself.
Result<bool> goesOn(Error err) {
  if (err.ok()) return true;
  if (ErrStopScan.Is(err)) return false;
  return err;
}

// Reads with fewer blocks than this in all their sources are merged on the calling thread.
constexpr size_t kParallelBlocks = 64;
// Unique block starts per range: a few thousand rows of one part.
constexpr size_t kCutsPerRange = 8;

std::atomic<int> gWorkers{0};
std::atomic<uint64_t> gParallelReads{0};

size_t mergeThreads() {
  if (const int n = gWorkers.load(std::memory_order_relaxed); n != 0) return size_t(std::max(n, 1));
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) cores = size_t(CPU_COUNT(&set));
  // The calling thread takes the rows; leave it its core.
  return std::min<size_t>(cores - 1, 7);
}

// The rows of one range as a merging thread left them for the calling thread.
struct rowChunk {
  std::vector<std::string> ents;
  std::vector<Sample> vals;  // ents' values, channels per entity
  std::vector<uint8_t> present;
  size_t n = 0;
  Error err;
};

// The ranges' merges on worker threads, at most `window` ranges ahead of the calling thread,
// which hands each range's rows to fn in order.
class parallelMerge {
 public:
  parallelMerge(const alignedInputs& in, size_t channels, std::string_view after,
                std::vector<std::string_view> bounds, size_t workers)
      : in_(in), channels_(channels), after_(after), bounds_(std::move(bounds)), chunks_(workers * 2),
        ready_(chunks_.size(), 0), present_(new bool[channels + 1]) {
    for (size_t t = 0; t < workers; t++) threads_.emplace_back([this] { work(); });
  }
  ~parallelMerge() {
    {
      MutexLock l(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

  Error deliver(Store::AlignedFn fn) {
    const size_t ranges = bounds_.size() + 1;
    for (size_t i = 0; i < ranges; i++) {
      const size_t slot = i % chunks_.size();
      rowChunk& c = chunks_[slot];
      {
        UniqueLock l(mu_);
        cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ready_[slot] != 0; });
      }
      RETURN_IF_ERROR(c.err);
      for (size_t r = 0; r < c.n; r++) {
        const std::span<const Sample> vals(c.vals.data() + r * channels_, channels_);
        for (size_t k = 0; k < channels_; k++) present_[k] = c.present[r * channels_ + k] != 0;
        ASSIGN_OR_RETURN(bool more, goesOn(fn(c.ents[r], vals, std::span<const bool>(present_.get(), channels_))));
        if (!more) return {};
      }
      {
        MutexLock l(mu_);
        ready_[slot] = 0;
        delivered_ = i + 1;
      }
      cv_.notify_all();
    }
    return {};
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        UniqueLock l(mu_);
        cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return stopped() || next_ > bounds_.size() || next_ < delivered_ + ahead();
        });
        if (stopped() || next_ > bounds_.size()) return;
        i = next_++;
      }
      rowChunk& c = chunks_[i % chunks_.size()];
      c.err = fill(i, c);
      {
        MutexLock l(mu_);
        ready_[i % chunks_.size()] = 1;
      }
      cv_.notify_all();
    }
  }

  // Range i: above after_ up to the first bound, then from each bound to the next.
  Error fill(size_t i, rowChunk& c) {
    c.n = 0;
    alignedMerge m(in_, channels_);
    std::optional<std::string_view> from, hi;
    if (i > 0) from = bounds_[i - 1];
    if (i < bounds_.size()) hi = bounds_[i];
    RETURN_IF_ERROR(m.start(after_, from, hi));
    return m.run([&](std::string_view entity, std::span<const Sample> vals, std::span<const bool> present) -> Result<bool> {
      if (c.n == c.ents.size()) {
        c.ents.emplace_back();
        c.vals.resize(c.vals.size() + channels_);
        c.present.resize(c.present.size() + channels_);
      }
      c.ents[c.n].assign(entity);
      for (size_t k = 0; k < channels_; k++) {
        c.vals[c.n * channels_ + k] = vals[k];
        c.present[c.n * channels_ + k] = uint8_t(present[k]);
      }
      c.n++;
      return !stopped();
    });
  }

  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // Ranges merged ahead of the calling thread: two at first, more as it takes them.
  size_t ahead() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return std::min(chunks_.size(), 2 + 2 * delivered_); }

  const alignedInputs& in_;
  const size_t channels_;
  const std::string_view after_;
  const std::vector<std::string_view> bounds_;  // ascending, all above after_
  // Range i's rows go to chunks_[i % size]; a chunk is its merging thread's until ready_ is
  // set, then the calling thread's until it clears it.
  std::vector<rowChunk> chunks_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> ready_ ABSL_GUARDED_BY(mu_);
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;       // the next range to merge
  size_t delivered_ ABSL_GUARDED_BY(mu_) = 0;  // ranges handed on so far
  std::atomic<bool> stop_{false};  // set under mu_, read without it while merging
  std::unique_ptr<bool[]> present_;  // the calling thread's row presence
  std::vector<std::jthread> threads_;  // last: they go first
};

// Range starts for a parallel merge: unique block starts of the sources above after, up to
// kCutsPerRange of them per range; empty when the read is too small to share out.
std::vector<std::string_view> rangeBounds(const alignedInputs& in, std::string_view after) {
  std::vector<std::string_view> cuts;
  for (const alignedSource& src : in.srcs) {
    if (src.reader == nullptr) continue;
    const size_t n = src.reader->NumBlocks();
    const size_t b0 = after.empty() ? 0 : src.reader->SearchBlock(after);
    for (size_t b = b0; b < n; b++) {
      const std::string_view first = src.reader->Span(b).FirstEntity;
      if (first > after) cuts.push_back(first);
    }
  }
  if (cuts.size() < kParallelBlocks) return {};
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // The first ranges are short, so that a reader that stops early (a LIMIT) has the threads
  // merge little it does not take.
  std::vector<std::string_view> bounds;
  for (size_t i = 1, step = 1; i < cuts.size(); i += step, step = std::min(step * 2, kCutsPerRange)) {
    bounds.push_back(cuts[i]);
  }
  return bounds;
}

}  // namespace

void setAlignedMergeWorkers(int n) { gWorkers.store(n, std::memory_order_relaxed); }
uint64_t parallelAlignedReads() { return gParallelReads.load(std::memory_order_relaxed); }

namespace {

Error mergeAligned(const alignedInputs& in, size_t channels, std::span<const std::string> only, std::string_view after,
                   Store::AlignedFn fn) {
  auto call = [&](std::string_view entity, std::span<const Sample> vals, std::span<const bool> present) {
    return goesOn(fn(entity, vals, present));
  };
  if (only.empty()) {
    const size_t workers = mergeThreads();
    if (workers > 1) {
      std::vector<std::string_view> bounds = rangeBounds(in, after);
      if (!bounds.empty()) {
        gParallelReads.fetch_add(1, std::memory_order_relaxed);
        return parallelMerge(in, channels, after, std::move(bounds), workers).deliver(fn);
      }
    }
  }
  alignedMerge m(in, channels);
  RETURN_IF_ERROR(m.start(after, std::nullopt, std::nullopt));
  if (!only.empty()) return m.visit(only, call);
  return m.run(call);
}

}  // namespace

Error StoreReads::AlignedRowsAfter(uint32_t table, std::span<const uint32_t> channels,
                                   std::span<const std::string> only, std::string_view after, AlignedFn fn) const {
  const storeImpl& s = self();
  readCtx rc(s);
  alignedInputs in;
  RETURN_IF_ERROR(gatherAligned(s, rc, table, channels, in));
  return mergeAligned(in, channels.size(), only, after, fn);
}

Error StoreReads::AlignedKeys(uint32_t table, std::span<const uint32_t> channels, AlignedFn fn) const {
  const storeImpl& s = self();
  readCtx rc(s);
  alignedInputs in;
  in.hideEach = true;
  RETURN_IF_ERROR(gatherAligned(s, rc, table, channels, in));
  return mergeAligned(in, channels.size(), {}, {}, fn);
}

}  // namespace vorn::engine
