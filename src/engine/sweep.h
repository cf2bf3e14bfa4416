// Internal to the engine's reads: the block cursor over one entity's rows in one segment and
// the channel stream, a lazy heap merge of block cursors and memtable values that yields the
// distinct visible values of one channel at each timestamp in ascending ts order. A cursor
// waits in the heap under a lower bound taken from the block index and decodes its next block
// only when that bound reaches the root.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/read_ctx.h"
#include "segment/segment.h"

namespace vorn::engine {

// The rows of one entity in one segment within [from, to].
class srcCur {
 public:
  // With rc, a reader that outlives the context (a pack's plain channel) takes its blocks
  // from the node's block cache, so the cursors of neighbouring entities, and every context,
  // decode a shared block once; other readers decode into the context's block slot of the
  // reader, reusing a block an earlier cursor over the same reader left there.
  srcCur(ReaderPtr rp, readCtx* rc, std::string_view entity, int64_t from, int64_t to,
         std::span<const I64Range> ranges, std::optional<std::string_view> strEq, int64_t* skip);
  ~srcCur() {
    if (cb_ != nullptr) readCtx::returnBlock(cb_);
  }
  srcCur(const srcCur&) = delete;
  srcCur& operator=(const srcCur&) = delete;

  // The head: an exact ts of a decoded row, or a lower bound (exact false); false when done.
  bool head(int64_t* ts, bool* exact) const {
    if (pos < hi) {
      *ts = blk->TS[pos];
      *exact = true;
      return true;
    }
    if (!exhausted && nextBlock < nBlocks) {
      // A block's minimum covers every entity in it, so it can lie below the entity's last
      // taken row; the entity's rows are sorted by ts, so that row bounds the next one too.
      *ts = std::max(low, r->Span(nextBlock).MinTS);
      *exact = false;
      return true;
    }
    return false;
  }
  void settle();
  Error decode();
  // Takes the row at pos into out.
  void pop(Sample& out) {
    out.TS = blk->TS[pos];
    if (blk->kind == record::KindF64) {  // the common kind, without the call
      out.Val.Kind = record::KindF64;
      out.Val.F64 = blk->F64[pos];
      out.Val.I64 = 0;
      out.Val.Str.clear();
    } else {
      blk->ValueInto(pos, out.Val);
    }
    advance();
  }
  void advance() {
    low = blk->TS[pos];
    if (++pos >= hi) settle();
  }

  ReaderPtr keep;
  const segment::Reader* r;
  std::string_view entity;
  int64_t from, to;
  int64_t low;  // no row left is below it: from, then the ts of the last row taken
  std::span<const I64Range> ranges;
  std::optional<std::string_view> strEq;
  int64_t* skip;
  size_t nextBlock = 0, nBlocks = 0;
  const segment::DecodedBlock* blk;
  size_t pos = 0, hi = 0;
  bool exhausted = false;

 private:
  blockCache* shared_ = nullptr;
  readCtx* rc_ = nullptr;  // set with shared_: its memo of recent blocks is asked first
  blockCache::BlockPtr held_;  // the cached block blk points at
  size_t heldIdx_ = 0;
  cachedBlock* cb_ = nullptr;
  std::unique_ptr<segment::DecodedBlock> own_;
  segment::DecodedBlock* mut_ = nullptr;  // the slot or own_: where blocks are decoded (null with shared_)
};

class chanStream {
 public:
  // srcs in read order of their parts; mem sorted by ts.
  chanStream(std::vector<srcCur*> srcs, std::span<const Sample> mem, int64_t tombTs, bool collapse);

  // The next visible ts without consuming it; false at the end.
  Result<bool> headTS(int64_t* ts) {
    if (runSrc_ >= 0) {
      const srcCur& c = *srcs_[size_t(runSrc_)];
      if (c.pos < runEnd_) {
        *ts = c.blk->TS[c.pos];
        return true;
      }
      endRun();
    }
    // Fast path: the root is a decoded row of a file, visible and keyed by its own ts.
    if (!heap_.empty() && heap_[0].src != int(srcs_.size())) {
      const srcCur& c = *srcs_[size_t(heap_[0].src)];
      if (c.pos < c.hi && c.blk->TS[c.pos] == heap_[0].ts && heap_[0].ts > tombTs_) {
        *ts = heap_[0].ts;
        return true;
      }
    }
    return headTSSlow(ts);
  }
  // The distinct values at the next visible ts (files in read order, then the memtable);
  // valid until the next call.
  Result<bool> nextGroup(int64_t* ts, std::span<const Sample>* group);
  // Takes the group at ts, which headTS has just returned (the stream unchanged since); the
  // values are then in group() until the next call.
  Error groupAt(int64_t ts);
  std::span<const Sample> group() const { return {group_.data(), groupLen_}; }

  // While the stream is in a run (a group was just taken from it): the block and the rows
  // [*pos, *end) of the run still to take, all visible, below every other source's next ts,
  // ascending by ts. The run's last row is left out, as its ts may go on in the file's next
  // block. False when there is no such row.
  bool runAhead(const segment::DecodedBlock** blk, size_t* pos, size_t* end) const {
    if (runSrc_ < 0) return false;
    const srcCur& c = *srcs_[size_t(runSrc_)];
    if (c.pos + 1 >= runEnd_) return false;
    *blk = c.blk;
    *pos = c.pos;
    *end = runEnd_ - 1;
    return true;
  }
  // Takes the first n rows runAhead offered (n > 0, at most all of them), as groups would.
  void takeAhead(size_t n) {
    srcCur& c = *srcs_[size_t(runSrc_)];
    c.pos += n;
    c.low = c.blk->TS[c.pos - 1];  // pos stays below runEnd_, so below hi: nothing to settle
  }

  // Rows [lo, hi) of one file's decoded block, ts ascending; valid until the next call.
  struct drainRun {
    const segment::DecodedBlock* blk = nullptr;
    size_t lo = 0, hi = 0;
    std::span<const int64_t> ts() const { return {blk->TS.data() + lo, hi - lo}; }
    size_t size() const { return hi - lo; }
  };
  // Fast path for single-source stretches: when the root is a file row keyed by its own ts,
  // takes that file's rows up to (not including) the earliest ts any other source may hold
  // next, all remaining rows of the block when no other source is left. False, with the
  // stream unchanged, when the root is the memtable or a lower bound, or the run would be
  // empty. The run is neither deduplicated nor tested against the tombstone horizon, and a
  // timestamp may continue in the next run or group.
  bool drainSingle(drainRun* out);

 private:
  struct heapEnt {
    int64_t ts;
    int src;
  };
  static bool less(const heapEnt& a, const heapEnt& b) { return a.ts != b.ts ? a.ts < b.ts : a.src < b.src; }
  Result<bool> headTSSlow(int64_t* ts);
  void pushSrc(int i);
  void push(heapEnt e);
  void popHeap();
  void siftDown(size_t i);
  // Re-keys the root, which is source i, by i's head, or removes it when i is finished.
  void rehead(int i);
  void addValue(const Sample& v);
  // A slot for the next value; keepSlot() counts it unless it repeats an earlier value.
  Sample& slot() {
    if (groupLen_ == group_.size()) group_.emplace_back();
    return group_[groupLen_];
  }
  void keepSlot() {
    if (groupLen_ == 0) {
      groupLen_ = 1;
      return;
    }
    keepSlotSlow();
  }
  void keepSlotSlow();

  // A run: the root file's rows [its pos, runEnd_) all lie below the earliest ts any other
  // source may hold next, so groups are taken from them without heap work. Meanwhile the
  // root's heap key is stale; endRun re-keys it.
  bool beginRun(int64_t ts);
  void endRun() {
    const int src = runSrc_;
    runSrc_ = -1;
    rehead(src);
  }

  std::vector<srcCur*> srcs_;
  int runSrc_ = -1;
  size_t runEnd_ = 0;
  std::span<const Sample> mem_;
  size_t memPos_ = 0;
  int64_t tombTs_;
  bool collapse_;
  std::vector<heapEnt> heap_;
  std::vector<Sample> group_;
  size_t groupLen_ = 0;
};

}  // namespace vorn::engine
