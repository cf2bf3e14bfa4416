// Multi-channel sweeps: time-aligned rows of one entity over a window with width and ord at
// timestamps holding several distinct values, fill (FillHold with staleness) and seeding from
// the newest value before the window, value pruning of one FillNone channel and cancellation
// every 1024 callbacks; also single-channel scans, cells at chosen timestamps and the time
// range of a table. Blocks are decoded lazily through the channel streams of sweep.h.
#include "engine/sweep.h"

#include <algorithm>
#include <memory>

#include "engine/group_walk.h"
#include "engine/store.h"

namespace vorn::engine {

// ---- block cursor ----

srcCur::srcCur(ReaderPtr rp, readCtx* rc, std::string_view entity, int64_t from, int64_t to,
               std::span<const I64Range> ranges, std::optional<std::string_view> strEq, int64_t* skip)
    : keep(std::move(rp)), r(keep.get()), entity(entity), from(from), to(to), low(from), ranges(ranges),
      strEq(strEq), skip(skip) {
  // Exactly one block source is chosen: the shared cache first, then a slot borrowed from the
  // context, else a block of the cursor's own. decode() tests shared_ and cb_ in the same order.
  if (rc != nullptr) shared_ = rc->sharedBlocks(r);
  if (shared_ != nullptr) rc_ = rc;
  if (shared_ == nullptr && rc != nullptr) cb_ = rc->borrowBlock(keep);
  if (cb_ != nullptr) {
    mut_ = &cb_->blk;
  } else if (shared_ == nullptr) {
    own_ = std::make_unique<segment::DecodedBlock>();
    mut_ = own_.get();
  }
  // A cursor over shared blocks decodes nothing itself: it points at the cached blocks it
  // holds, and at no rows until its first decode.
  static const segment::DecodedBlock noRows;
  blk = mut_ != nullptr ? mut_ : &noRows;
  // The search gives the first candidate block; settle() then moves past blocks the index rules
  // out, so head() has a usable bound before anything is decoded.
  nextBlock = r->SearchBlock(entity);
  nBlocks = r->NumBlocks();
  settle();
}

// Moves nextBlock to the next block that may hold wanted rows, reading the index only. Afterwards
// nextBlock is either such a block or nBlocks. The decoded rows are left alone, so advance() and
// drainSingle() can call this while a block is still being read.
void srcCur::settle() {
  for (; nextBlock < nBlocks; nextBlock++) {
    segment::BlockSpan sp = r->Span(nextBlock);
    // Blocks are ordered by entity, so once one starts past this entity no later block can hold
    // its rows.
    if (sp.FirstEntity > entity) break;
    if (sp.MaxTS < from || sp.MinTS > to) continue;  // outside the window: not counted
    bool accept;
    // The value ranges are tested first, and a block that fails them is rejected without asking
    // about strEq. Without ranges and strEq each block in the window is accepted.
    if (!ranges.empty() && !r->BlockMeetsRanges(nextBlock, ranges)) {
      accept = false;
    } else {
      accept = !strEq || r->BlockMayContainStr(nextBlock, *strEq);
    }
    if (accept) return;
    if (skip != nullptr) (*skip)++;
  }
  // No candidate block is left, but the cursor is finished only if no decoded row is waiting
  // either.
  exhausted = pos >= hi;
  nextBlock = nBlocks;
}

// Decodes candidate blocks until one has rows of the entity inside [from, to], and sets [pos, hi)
// to them. A block can pass the index tests and still hold none, hence the loop. Rows still
// waiting in [pos, hi) would be dropped, so it is called only when head() gave a lower bound.
Error srcCur::decode() {
  while (nextBlock < nBlocks) {
    if (shared_ != nullptr) {
      // heldIdx_ means something only while held_ is set; its initial 0 would otherwise pass for
      // block 0.
      if (!held_ || heldIdx_ != nextBlock) {
        ASSIGN_OR_RETURN(held_, rc_->sharedBlock(keep, nextBlock, *shared_));
        heldIdx_ = nextBlock;
        blk = held_.get();
      }
    } else if (cb_ == nullptr || cb_->idx != int64_t(nextBlock)) {
      if (cb_ != nullptr) cb_->idx = -1;  // a failed decode leaves nothing usable
      RETURN_IF_ERROR(r->CompactBlock(nextBlock, *mut_));
      // The index is recorded only after a successful decode, so a later cursor over the same
      // reader can trust it and skip the decode.
      if (cb_ != nullptr) cb_->idx = int64_t(nextBlock);
    }
    nextBlock++;
    // The following candidate is found now, so that when these rows run out head() can offer its
    // minimum as a bound.
    settle();
    pos = hi = 0;
    auto [lo, end] = blk->EntityRows(entity);
    if (lo < end) {
      // An entity's rows ascend by ts, so two binary searches cut out the window. With timestamps
      // 10, 20, 20, 30 and a window of 15 to 20, first is row 1 and last is row 3, leaving both
      // rows at 20.
      auto first = std::lower_bound(blk->TS.begin() + lo, blk->TS.begin() + end, from);
      auto last = std::upper_bound(first, blk->TS.begin() + end, to);
      if (first < last) {
        pos = size_t(first - blk->TS.begin());
        hi = size_t(last - blk->TS.begin());
        // settle() above may have set this when the block was the last candidate; the rows just
        // found make the cursor live again.
        exhausted = false;
        return {};
      }
    }
    if (nextBlock >= nBlocks) {
      exhausted = true;
      return {};
    }
  }
  exhausted = pos >= hi;
  return {};
}

// ---- channel stream ----

chanStream::chanStream(std::vector<srcCur*> srcs, std::span<const Sample> mem, int64_t tombTs, bool collapse)
    : srcs_(std::move(srcs)), mem_(mem), tombTs_(tombTs), collapse_(collapse) {
  heap_.reserve(srcs_.size() + 1);
  // Index srcs_.size() stands for the memtable. Since less() breaks ties by index, values at one
  // timestamp come from the files in read order and from the memtable last.
  for (int i = 0; i <= int(srcs_.size()); i++) pushSrc(i);
}

// Sifts the new entry up towards the root. Only the constructor adds entries, through pushSrc();
// afterwards a source is re-keyed in place or removed.
void chanStream::push(heapEnt e) {
  heap_.push_back(e);
  size_t i = heap_.size() - 1;
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!less(heap_[i], heap_[p])) break;
    std::swap(heap_[i], heap_[p]);
    i = p;
  }
}

// Needs a non-empty heap. The last entry takes the root's place and sinks; with a single entry the
// heap just becomes empty.
void chanStream::popHeap() {
  heap_[0] = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) siftDown(0);
}

void chanStream::pushSrc(int i) {
  if (i == int(srcs_.size())) {
    if (memPos_ < mem_.size()) push({mem_[memPos_].TS, i});
    return;
  }
  int64_t ts;
  bool exact;
  // The key may be a mere lower bound. That is enough for ordering, because the block is decoded
  // before any row at that key is handed out.
  if (srcs_[size_t(i)]->head(&ts, &exact)) push({ts, i});
}

void chanStream::siftDown(size_t i) {
  size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && less(heap_[l], heap_[m])) m = l;
    if (r < n && less(heap_[r], heap_[m])) m = r;
    if (m == i) return;
    std::swap(heap_[i], heap_[m]);
    i = m;
  }
}

// Replacing the root in place costs one sift instead of a removal and an insertion. The root has
// no parent, so sifting down restores the order whatever the new key is. Calling this for a source
// that is not at the root would overwrite another source's entry.
void chanStream::rehead(int i) {
  int64_t ts;
  bool exact;
  bool has;
  if (i == int(srcs_.size())) {
    has = memPos_ < mem_.size();
    if (has) ts = mem_[memPos_].TS;
  } else {
    has = srcs_[size_t(i)]->head(&ts, &exact);
  }
  if (!has) {
    popHeap();
    return;
  }
  heap_[0] = {ts, i};
  siftDown(0);
}

// Works on the root until it is an exact, visible timestamp. Each turn removes a finished source,
// decodes a block, steps over a hidden row or corrects a key, and then looks at the new root,
// which may be another source.
Result<bool> chanStream::headTSSlow(int64_t* out) {
  const int memSrc = int(srcs_.size());
  while (!heap_.empty()) {
    const heapEnt root = heap_[0];
    if (root.src == memSrc) {
      // A value at the horizon itself is hidden too: with a horizon of 100, a value at 100 is
      // skipped and one at 101 is returned.
      if (root.ts > tombTs_) {
        *out = root.ts;
        return true;
      }
      memPos_++;  // hidden by the tombstone horizon
      rehead(memSrc);
      continue;
    }
    srcCur& c = *srcs_[size_t(root.src)];
    int64_t ts;
    bool exact;
    if (!c.head(&ts, &exact)) {
      popHeap();  // finished
      continue;
    }
    if (!exact) {
      // A bound has reached the root, so the real timestamp is needed now. It may be later than
      // the bound, in which case re-keying lets another source come first.
      RETURN_IF_ERROR(c.decode());
    } else if (ts == root.ts) {
      if (ts > tombTs_) {
        *out = ts;
        return true;
      }
      c.advance();  // hidden by the tombstone horizon
    }
    rehead(root.src);
  }
  return false;
}

// The candidate already sits in group_[groupLen_] but is not counted yet. If it repeats an earlier
// value the length stays as it is, and the next slot() call reuses the place.
void chanStream::keepSlotSlow() {
  const Sample& v = group_[groupLen_];
  for (size_t j = 0; j < groupLen_; j++) {
    if (sameValue(group_[j].Val, v.Val)) return;
  }
  groupLen_++;
}

void chanStream::addValue(const Sample& v) {
  Sample& s = slot();
  s.TS = v.TS;
  assignValue(s.Val, v.Val);
  keepSlot();
}

Result<bool> chanStream::nextGroup(int64_t* out, std::span<const Sample>* group) {
  int64_t ts;
  ASSIGN_OR_RETURN(bool ok, headTS(&ts));
  if (!ok) return false;
  RETURN_IF_ERROR(groupAt(ts));
  *group = this->group();
  *out = ts;
  return true;
}

// Starts a run only when the root file holds a decoded row at ts and no other source can hold ts.
// Otherwise the group has to be merged through the heap, and false leaves the stream unchanged.
bool chanStream::beginRun(int64_t ts) {
  if (heap_.empty() || heap_[0].src == int(srcs_.size()) || heap_[0].ts != ts) return false;
  const int src = heap_[0].src;
  const srcCur& c = *srcs_[size_t(src)];
  if (c.pos >= c.hi || c.blk->TS[c.pos] != ts) return false;
  const int64_t* tss = c.blk->TS.data();
  size_t end = c.hi;
  // With no other source left, the run reaches to the end of the decoded rows.
  if (heap_.size() > 1) {
    // The smaller child key is the earliest ts any other source may have.
    int64_t bound = heap_[1].ts;
    if (heap_.size() > 2) bound = std::min(bound, heap_[2].ts);
    // Another source may hold ts as well, and its values belong to the same group.
    if (bound <= ts) return false;
    // Galloping: a run as short as one row (sources taking turns) costs a compare or two.
    size_t below = c.pos, step = 1, probe = c.pos + 1;  // tss[below] < bound
    // With rows 10, 11, 12 and so on from position 0 and a bound of 16, the probes at 1, 2 and 4
    // pass and the one at 8 (18) fails. The binary search then covers rows 5 to 7 and ends the run
    // at row 6, the first that is not below 16.
    while (probe < c.hi && tss[probe] < bound) {
      below = probe;
      step *= 2;
      probe = c.pos + step;
    }
    end = size_t(std::lower_bound(tss + below + 1, tss + std::min(probe, c.hi), bound) - tss);
  }
  runSrc_ = src;
  runEnd_ = end;
  return true;
}

Error chanStream::groupAt(int64_t ts) {
  // Only the count is reset; the slots stay allocated and are overwritten by the new group.
  groupLen_ = 0;
  if (runSrc_ >= 0 || beginRun(ts)) {
    // Rows of one entity in one file are ascending by ts and the run's first row is visible,
    // so every row of the run is; no other source holds ts.
    srcCur& c = *srcs_[size_t(runSrc_)];
    while (c.pos < runEnd_ && c.blk->TS[c.pos] == ts) {
      c.pop(slot());
      keepSlot();
    }
    if (c.pos < runEnd_) {  // the run's next row is later: the group is complete
      // Collapsing keeps the last of the distinct values gathered, so a, b, c becomes c. Swapping
      // it to the front leaves every slot a usable object for the next group.
      if (collapse_ && groupLen_ > 1) {
        std::swap(group_[0], group_[groupLen_ - 1]);
        groupLen_ = 1;
      }
      return {};
    }
    endRun();  // ts may go on in the file's next block: the heap walk below takes the rest
  }
  const int memSrc = int(srcs_.size());
  // An entry keyed ts may be a file's lower bound, so the group is not complete until no key
  // equals ts. Files with equal keys come up in read order, which decides the order of the values.
  while (!heap_.empty() && heap_[0].ts == ts) {
    const heapEnt root = heap_[0];
    if (root.src == memSrc) {
      addValue(mem_[memPos_]);
      memPos_++;
      rehead(memSrc);
      continue;
    }
    srcCur& c = *srcs_[size_t(root.src)];
    int64_t hts;
    bool exact;
    if (!c.head(&hts, &exact)) {
      popHeap();
      continue;
    }
    if (!exact) {
      // The undecoded block may hold more rows at ts; if its first wanted row is later, the
      // re-keying below takes the file out of this group.
      RETURN_IF_ERROR(c.decode());
    } else if (hts == ts) {
      c.pop(slot());
      keepSlot();
    }
    rehead(root.src);
  }
  if (collapse_ && groupLen_ > 1) {
    std::swap(group_[0], group_[groupLen_ - 1]);
    groupLen_ = 1;
  }
  return {};
}

bool chanStream::drainSingle(drainRun* out) {
  // During a run the root's key is out of date, and the checks below compare against it.
  if (runSrc_ >= 0) endRun();
  if (heap_.empty() || heap_[0].src == int(srcs_.size())) return false;
  const int src = heap_[0].src;
  srcCur& c = *srcs_[size_t(src)];
  if (c.pos >= c.hi || c.blk->TS[c.pos] != heap_[0].ts) return false;
  const int64_t* ts = c.blk->TS.data();
  size_t end = c.hi;
  if (heap_.size() > 1) {
    // The smaller child key is the earliest ts any other source may have.
    int64_t bound = heap_[1].ts;
    if (heap_.size() > 2) bound = std::min(bound, heap_[2].ts);
    // Only rows strictly below the bound are taken: 10, 20, 30, 30 with a bound of 30 gives 10 and
    // 20, since the other source may also have values at 30.
    end = size_t(std::lower_bound(ts + c.pos, ts + c.hi, bound) - ts);
  }
  if (end == c.pos) return false;
  *out = drainRun{c.blk, c.pos, end};
  // Recorded before the cursor moves on, as the floor for the bound head() gives for the file's
  // next block.
  c.low = ts[end - 1];
  c.pos = end;
  if (c.pos >= c.hi) c.settle();  // settle looks at the index only: the run stays valid
  rehead(src);
  return true;
}

// ---- sweeps ----

namespace {

// The state of one channel during a sweep. The stream holds raw pointers to the cursors in curs
// and a span taken from snap, so both must stay in place as long as the stream is used. Holding
// the cursors by unique_ptr keeps their addresses fixed while the vector grows.
struct sweepChan {
  uint32_t id = 0;
  ChannelDef def;
  bool known = false;
  snapshotResult snap;
  std::vector<std::unique_ptr<srcCur>> curs;
  std::optional<chanStream> stream;
  bool hasLast = false;
  Sample last;
  std::span<const Sample> group;  // values at the current ts (empty: none)
  bool hasHead = false;
  int64_t head = 0;
};

void buildStream(sweepChan& c, readCtx* rc, std::string_view entity, int64_t from, int64_t to, std::span<const I64Range> ranges,
                 int64_t* skipped, bool collapse) {
  std::vector<srcCur*> ptrs;
  for (const ReaderPtr& r : c.snap.readers) {
    // Cursors are made in the order of snap.readers, which thereby becomes the stream's order for
    // values at one timestamp.
    c.curs.push_back(std::make_unique<srcCur>(r, rc, entity, from, to, ranges, std::nullopt, skipped));
    ptrs.push_back(c.curs.back().get());
  }
  c.stream.emplace(std::move(ptrs), c.snap.mem, c.snap.tomb, collapse);
}

// Where one channel's run goes on: its block and the first row not yet taken.
struct runAt {
  const segment::DecodedBlock* blk;
  size_t pos;
};

// Hands the stretch of rows that the runs of every channel hold at the same distinct
// timestamps to spanFn. Returns false when there is none (nothing changed), otherwise sets
// *stop when the sweep ends (canceled: *err).
bool sweepStretch(std::vector<std::unique_ptr<sweepChan>>& chans, std::vector<ReadSession::SweepCol>& cols,
                  std::vector<runAt>& at, const SweepOpts& opts, ReadSession::SweepSpanFn spanFn, uint64_t& calls,
                  bool* stop, Error* err) {
  size_t n = 0;
  for (size_t c = 0; c < chans.size(); c++) {
    size_t end;
    // One channel outside a run is enough to give up. Nothing has been taken yet, so the caller
    // can go on row by row.
    if (!chans[c]->stream->runAhead(&at[c].blk, &at[c].pos, &end)) return false;
    if (c == 0 || end - at[c].pos < n) n = end - at[c].pos;
  }
  // Row k of a run is followed by at least one more row of the block (runAhead leaves the
  // run's last row out), so [k + 1] is always there.
  const int64_t* t0 = at[0].blk->TS.data() + at[0].pos;
  // k counts the leading rows on which all channels agree and no timestamp repeats. With 10, 20,
  // 30, 30, 40 in one channel and 10, 20, 30, 40 in another it stops at 2: the first channel has
  // two rows at 30, which need the general path.
  size_t k = 0;
  for (; k < n; k++) {
    if (t0[k + 1] == t0[k]) break;
    bool same = true;
    for (size_t c = 1; c < chans.size() && same; c++) {
      const int64_t* tc = at[c].blk->TS.data() + at[c].pos;
      same = tc[k] == t0[k] && tc[k + 1] != tc[k];
    }
    if (!same) break;
  }
  if (k == 0) return false;
  // The first multiple of 1024 not below calls. With calls at 1000 and k at 100 it is 1024, inside
  // the stretch, so the cancel function is asked; a stretch is polled at most once, however long
  // it is.
  const uint64_t nextPoll = (calls + 1023) / 1024 * 1024;
  if (opts.Canceled && nextPoll < calls + k && opts.Canceled()) {
    *err = ErrReadCanceled;
    *stop = true;
    return true;
  }
  for (size_t c = 0; c < chans.size(); c++) {
    const segment::DecodedBlock& blk = *at[c].blk;
    ReadSession::SweepCol& col = cols[c];
    // Clearing drops the pointer of an earlier stretch, whose block may have had another kind.
    col = {};
    col.Kind = blk.kind;
    switch (blk.kind) {
      case record::KindF64:
        col.F64 = blk.F64.data() + at[c].pos;
        break;
      case record::KindI64:
        col.I64 = blk.I64.data() + at[c].pos;
        break;
      default:
        col.Strs = blk.Strs.data() + at[c].pos;
        break;
    }
  }
  calls += k;
  // The columns point straight into the decoded blocks, so the rows are taken from the streams
  // only after the callback returns.
  const bool more = spanFn(ReadSession::SweepSpan{{t0, k}, cols});
  for (size_t c = 0; c < chans.size(); c++) {
    sweepChan& ch = *chans[c];
    ch.stream->takeAhead(k);
    // A later row may lack this channel, so the stretch's last value is remembered for filling.
    // takeAhead() only moves the position, and the block can still be read here.
    if (!ch.known || ch.def.Fill != FillNone) {
      ch.last.TS = t0[k - 1];
      at[c].blk->ValueInto(at[c].pos + k - 1, ch.last.Val);
      ch.hasLast = true;
    }
  }
  *stop = !more;
  return true;
}

}  // namespace

Error ReadSession::SweepEach(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                             int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn) {
  return sweep(*s_, *rc_, table, channels, entity, from, to, opts, fn, nullptr);
}

Error ReadSession::SweepSpans(uint32_t table, std::span<const uint32_t> channels, std::string_view entity,
                              int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn, SweepSpanFn spanFn) {
  // The pointer to the local parameter is good for the whole sweep, as sweep() returns before this
  // function does. A non-null pointer turns the span path on.
  return sweep(*s_, *rc_, table, channels, entity, from, to, opts, fn, &spanFn);
}

Error ReadSession::sweep(const storeImpl& s, readCtx& rc, uint32_t table, std::span<const uint32_t> channels,
                         std::string_view entity, int64_t from, int64_t to, const SweepOpts& opts, SweepFn fn,
                         const SweepSpanFn* spanFn) {
  pinScope scope(rc);
  std::shared_ptr<const TableDef> td = readAccess::table(s, table);
  // Without a table definition the channels count as unknown: they are seeded and filled like
  // FillHold ones, with no staleness limit.
  bool isMutable = td && td->Mutable;
  std::vector<std::unique_ptr<sweepChan>> chans;
  chans.reserve(channels.size());
  for (uint32_t id : channels) {
    if (opts.Canceled && opts.Canceled()) return ErrReadCanceled;
    auto c = std::make_unique<sweepChan>();
    c->id = id;
    if (td) {
      if (auto it = td->Channels.find(id); it != td->Channels.end()) {
        c->def = it->second;
        c->known = true;
      }
    }
    std::span<const I64Range> ranges;
    // Blocks may be pruned only for a channel without fill. In a filling channel a skipped row
    // could be the value that later rows carry on.
    if (id == opts.PruneCh && c->known && c->def.Fill == FillNone) ranges = opts.Ranges;
    chanKey k{table, id};
    RETURN_IF_ERROR(snapshotTD(rc, isMutable, k, entity, from, to, c->snap));
    buildStream(*c, &rc, entity, from, to, ranges, opts.Skipped, c->known && c->def.Calculated);
    // The seed is the newest value up to from - 1. At kMinTS there is nothing earlier to look for,
    // and the subtraction is not made.
    if (from != kMinTS && (!c->known || c->def.Fill == FillHold)) {
      ASSIGN_OR_RETURN(std::optional<Sample> seed, latestCtx(rc, k, entity, from - 1));
      if (seed) {
        c->last = std::move(*seed);
        c->hasLast = true;
      }
    }
    chans.push_back(std::move(c));
  }
  // One vector serves all callbacks and is overwritten for each row, so a callback has to copy
  // what it wants to keep.
  std::vector<NullValue> cells(chans.size());
  uint64_t calls = 0;
  sweepChan* single = chans.size() == 1 && spanFn == nullptr ? chans[0].get() : nullptr;
  std::vector<SweepCol> cols(spanFn != nullptr ? chans.size() : 0);
  std::vector<runAt> at(cols.size());
  // Each turn first hands out what the current runs offer and then one timestamp the general way.
  // groupAt() in the general part is what starts a run, so the first timestamp always goes through
  // it.
  for (;;) {
    if (spanFn != nullptr && !chans.empty()) {
      bool stop = false;
      Error err;
      // A stop with err still unset means the callback ended the sweep, which is a success.
      // Without a stop, control goes on to the timestamp that ended the stretch.
      if (sweepStretch(chans, cols, at, opts, *spanFn, calls, &stop, &err) && stop) return err;
    }
    if (single != nullptr) {
      // One channel inside a run of one file: a row per distinct ts, straight from the block.
      const segment::DecodedBlock* blk;
      size_t pos, end;
      if (single->stream->runAhead(&blk, &pos, &end)) {
        const int64_t* tss = blk->TS.data();
        NullValue& cell = cells[0];
        cell.Valid = true;
        const record::Kind kind = blk->kind;
        const bool f64 = kind == record::KindF64, i64 = kind == record::KindI64;
        if (f64 || i64) {  // only the number changes from row to row
          cell.Val.Kind = kind;
          cell.Val.F64 = 0;
          cell.Val.I64 = 0;
          cell.Val.Str.clear();
        }
        size_t i = pos;
        bool stop = false;
        for (; i < end; i++) {
          if (tss[i + 1] == tss[i]) break;  // a repeated ts: its distinct values go the general way
          if (opts.Canceled && calls % 1024 == 0 && opts.Canceled()) {
            if (i > pos) single->stream->takeAhead(i - pos);
            return ErrReadCanceled;
          }
          if (f64) {
            cell.Val.F64 = blk->F64[i];
          } else if (i64) {
            cell.Val.I64 = blk->I64[i];
          } else {
            blk->ValueInto(i, cell.Val);
          }
          calls++;
          if (!fn(tss[i], 0, 1, cells)) {
            stop = true;
            // The row was delivered although the callback asked to stop, so it counts among the
            // rows taken below.
            i++;
            break;
          }
        }
        if (i > pos) {
          single->stream->takeAhead(i - pos);
          if (!single->known || single->def.Fill != FillNone) {
            single->last.TS = tss[i - 1];
            blk->ValueInto(i - 1, single->last.Val);
            single->hasLast = true;
          }
        }
        if (stop) return {};
      }
    }
    bool any = false;
    int64_t ts = 0;
    for (auto& c : chans) {
      // Looking at the head takes nothing, so channels whose head is later than the chosen ts keep
      // it for a coming turn.
      ASSIGN_OR_RETURN(c->hasHead, c->stream->headTS(&c->head));
      if (c->hasHead && (!any || c->head < ts)) ts = c->head;
      any = any || c->hasHead;
    }
    if (!any) return {};
    size_t width = 1;
    for (auto& c : chans) {
      // Clears the previous timestamp's span, which the stream may since have overwritten; an
      // empty group sends the channel to the fill rules below.
      c->group = {};
      if (!c->hasHead || c->head != ts) continue;
      RETURN_IF_ERROR(c->stream->groupAt(ts));
      c->group = c->stream->group();
      // The channel with the most distinct values sets the number of rows. If one has three values
      // and another one, three rows follow: in the second and third the other channel repeats its
      // value when it fills and is empty when it is FillNone.
      width = std::max(width, c->group.size());
    }
    for (size_t ord = 0; ord < width; ord++) {
      if (opts.Canceled && calls % 1024 == 0 && opts.Canceled()) return ErrReadCanceled;
      for (size_t i = 0; i < chans.size(); i++) {
        sweepChan& c = *chans[i];
        NullValue& cell = cells[i];
        if (ord < c.group.size()) {
          cell.Valid = true;
          assignValue(cell.Val, c.group[ord].Val);
          if (!c.known || c.def.Fill != FillNone) {  // a FillNone channel never uses its last value
            c.last.TS = ts;
            assignValue(c.last.Val, c.group[ord].Val);
            c.hasLast = true;
          }
          continue;
        }
        if (c.known && c.def.Fill == FillNone) {
          cell.Valid = false;
          continue;
        }
        // The last value is never newer than ts: the age in unsigned arithmetic cannot overflow.
        if (!c.hasLast || (c.known && c.def.StalenessMs > 0 &&
                           uint64_t(ts) - uint64_t(c.last.TS) > uint64_t(c.def.StalenessMs))) {
          // A value exactly as old as the limit is still used: with a limit of 5000 and a last
          // value at 1000, a row at 6000 is filled and one at 6001 is empty. A limit of 0 or less
          // means none.
          cell.Valid = false;
          continue;
        }
        cell.Valid = true;
        assignValue(cell.Val, c.last.Val);
      }
      calls++;
      if (!fn(ts, int(ord), int(width), cells)) return {};
    }
  }
}

Error StoreReads::ScanChannel(uint32_t table, uint32_t channel, std::string_view entity, int64_t from, int64_t to,
                              SampleFn fn) const {
  return scanChannelPruned(table, channel, entity, from, to, {}, nullptr, fn, nullptr);
}

Error StoreReads::scanChannelPruned(uint32_t table, uint32_t channel, std::string_view entity, int64_t from,
                                    int64_t to, std::span<const I64Range> ranges, int64_t* skipped, SampleFn fn,
                                    readCtx* given) const {
  // Without a given context, one of the store's reusable ones (no budget).
  struct pooled {
    // The destructor hands a pooled context back on each way out, early error returns included. A
    // context given by the caller is never put here.
    const StoreReads& s;
    std::unique_ptr<readCtx> rc;
    ~pooled() {
      if (rc) s.giveScanCtx(std::move(rc));
    }
  } own{*this, nullptr};
  readCtx* rc = given;
  if (rc == nullptr) {
    own.rc = takeScanCtx();
    rc = own.rc.get();
  }
  // Declared after own and so destroyed before it: the cursors return their borrowed blocks while
  // the context is still held.
  sweepChan c;
  chanKey k{table, channel};
  RETURN_IF_ERROR(snapshot(*rc, k, entity, from, to, c.snap));
  ChannelDef def;
  bool calculated = readAccess::channelDef(self(), table, channel, &def) && def.Calculated;
  // The walk keeps the last distinct value of a calculated channel's timestamp itself.
  buildStream(c, rc, entity, from, to, ranges, skipped, false);
  std::vector<Sample> scratch;
  Error fnErr;
  RETURN_IF_ERROR(walkGroups(*c.stream, c.snap.tomb, calculated, scratch, [&](int64_t, std::span<const Sample> g) {
    for (const Sample& v : g) {
      Error e = fn(v);
      if (!e.ok()) {
        // The walk's callback can only say stop, so the error travels through fnErr and is
        // returned once the walk has ended.
        fnErr = std::move(e);
        return false;
      }
    }
    return true;
  }));
  return fnErr;
}

Result<absl::flat_hash_map<int64_t, std::vector<NullValue>>> StoreReads::SweepRowsAt(
    uint32_t table, std::span<const uint32_t> channels, std::string_view entity, std::span<const int64_t> want) const {
  absl::flat_hash_map<int64_t, std::vector<NullValue>> out;
  // With no timestamps there is no minimum or maximum to dereference below.
  if (want.empty()) return out;
  absl::flat_hash_set<int64_t> set(want.begin(), want.end());
  // One sweep covers everything from the smallest to the largest wanted timestamp, so its cost
  // grows with that span and not with the number of timestamps.
  auto [lo, hi] = std::minmax_element(want.begin(), want.end());
  std::unique_ptr<ReadSession> sess = NewReadSession();
  Error err = sess->SweepEach(table, channels, entity, *lo, *hi, SweepOpts{},
                              [&](int64_t ts, int, int, std::span<const NullValue> cells) {
                                // Where a timestamp has several rows, each overwrites the one
                                // before, so the cells of the last ord remain. A wanted timestamp
                                // without a row gets no entry.
                                if (set.contains(ts)) out[ts].assign(cells.begin(), cells.end());
                                return true;
                              });
  if (!err.ok()) return err;
  return out;
}

std::optional<TSInterval> ReadSession::TSExtent(uint32_t table, int64_t lo, int64_t hi) {
  readCtx& rc = *rc_;
  pinScope scope(rc);
  const storeImpl& s = *s_;
  bool isMutable = false;
  if (auto td = readAccess::table(s, table)) isMutable = td->Mutable;
  bool found = false;
  int64_t mn = 0, mx = 0;
  // Clips each source's extent to the window before merging. With a window of 100 to 200, an
  // extent of 50 to 150 counts as 100 to 150, so a clipped end need not be the timestamp of a row.
  auto fold = [&](int64_t a, int64_t b) {
    if (b < lo || a > hi) return;
    a = std::max(a, lo);
    b = std::min(b, hi);
    if (!found || a < mn) mn = a;
    if (!found || b > mx) mx = b;
    found = true;
  };
  struct pending {
    uint32_t ch;
    int64_t part;
    segment::PackReader* pr;
    ReaderPtr lr;
    uint64_t epoch;  // the extent purge epoch noted before the file was opened
  };
  // Files without a cached extent are only collected while the view is held; their ranges are read
  // after the block below has released it.
  std::vector<pending> pins;
  {
    viewPtr view = readAccess::view(s);
    for (const memtable* m : {view->activeMem(), view->frozenRows(table)}) {
      int64_t a, b;
      if (m != nullptr && m->tsExtent(table, &a, &b)) fold(a, b);
    }
    for (const auto& [k, list] : view->registry) {
      if (k.table != table) continue;
      for (int64_t part : readAccess::partsInReadOrder(s, *view, k)) {
        // Only for tables that are not mutable can a part be ruled out by its bucket; a mutable
        // table has all its parts examined.
        if (!isMutable && !bucketKeeps(part, lo, hi)) continue;
        tsMetaEnt tm;
        // A cached extent settles the part without opening a file; an entry marked dead adds
        // nothing.
        if (readAccess::tsMetaGet(s, table, part, k.channel, &tm)) {
          if (!tm.dead) fold(tm.min, tm.max);
          continue;
        }
        uint64_t epoch = 0;
        auto pr = rc.packReader(table, part, &epoch);
        if (!pr.has_value()) continue;
        if (*pr != nullptr) {
          pins.push_back({k.channel, part, *pr, nullptr, epoch});
          continue;
        }
        // A null pack reader leads to the channel's own file. The epoch is read again here, just
        // before that file is opened.
        epoch = readAccess::tsMetaEpoch(s);
        auto lr = rc.openLegacy(k, part);
        if (lr.has_value() && *lr != nullptr) pins.push_back({k.channel, part, nullptr, *lr, epoch});
      }
    }
  }
  for (const pending& p : pins) {
    ReaderPtr r = p.lr;
    if (p.pr != nullptr) {
      auto got = rc.chanFromPack(p.pr, table, p.part, p.ch);
      if (!got.has_value()) continue;
      r = *got;
    }
    std::optional<I64Range> tr = r ? r->TSRange() : std::nullopt;
    // Only for a pack is a missing range worth recording: it is cached as dead, and later calls
    // find that entry instead of opening the pack.
    if (!tr && p.pr == nullptr) continue;
    const tsMetaEnt ent = tr ? tsMetaEnt{tr->Lo, tr->Hi, false} : tsMetaEnt{0, 0, true};
    readAccess::extentComputed(s);
    readAccess::tsMetaPut(s, table, p.part, p.ch, ent, p.epoch);
    if (!ent.dead) fold(ent.min, ent.max);
  }
  // Nothing overlapped the window; mn and mx still hold their initial zeros, which must not pass
  // for a range.
  if (!found) return std::nullopt;
  return TSInterval{mn, mx};
}

}  // namespace vorn::engine
