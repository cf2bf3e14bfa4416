// The parallel entity sweep: workers with their own read sessions on the statement's read
// budget. Collected runs and counts give each worker a contiguous entity range and keep rows or
// top-K heaps per worker. Streamed runs hand out short runs of consecutive entities (chunks) in
// list order to whichever worker is free; each chunk's rows wait in a bounded queue of a ring of
// slots, and the statement's task drains the chunks in order, so rows leave in entity-list order
// while every worker sweeps ahead, within a fixed number of rows in flight. The first failure
// wins and stops every worker; a run returns once every worker has ended.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"
#include "ts/ts.h"

namespace vorn::ts {
namespace {

// Rows of one column batch of a streamed run, and the batches one chunk's queue holds: a
// chunk of up to 4096 rows never waits for the consumer.
constexpr size_t colBatchRows = 512;
constexpr size_t streamSlotDepth = 8;

// SetSweepEntityPause's wait, in milliseconds.
std::atomic<int64_t> sweepEntityPauseMs{0};

// What the workers of one run share.
struct runState {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> held{0};  // rows held by all workers of a collected run
  std::mutex mu;
  Error err;  // guarded by mu; the first failure
  std::function<void()> wake;  // wakes every task waiting on the run's queues; set before the run starts

  void fail(const Error& e) {
    {
      std::lock_guard l(mu);
      if (err.ok()) err = e;
    }
    halt();
  }
  // Sets the stop flag and wakes whoever waits for the run's queues.
  void halt() {
    stop.store(true, std::memory_order_release);
    if (wake) wake();
  }
  bool stopped() const { return stop.load(std::memory_order_acquire); }
  // Whether a worker goes on: false once the run has stopped, and false with the run failed
  // once the statement is cancelled or (when memoryOver) holds too many rows.
  bool keepGoing(const cancelFn& canceled, bool memoryOver = false) {
    if (stopped()) return false;
    if (Error err = cancelOrMemory(canceled, memoryOver); !err.ok()) {
      fail(err);
      return false;
    }
    return true;
  }
};

using rowBatch = ColBatch;

// Renders swept rows into the column batches of a streamed run: one row from its cells, or a
// stretch of a span straight from the block's columns, the entity's text once per run.
class batchFiller {
 public:
  explicit batchFiller(const sweepJob& job) : job_(job) {}

  void row(ColBatch& b, std::string_view ent, int64_t ts, sweepCells cells) const {
    for (size_t c = 0; c < job_.outCols.size(); c++) {
      const sweepJob::outCol& oc = job_.outCols[c];
      ColVec& col = b.Col(c);
      if (oc.cell == -1) {
        appendEnt(col, ent, 1);
      } else if (oc.cell == -2) {
        col.Valid.push_back(1);
        col.I64.push_back(ts);
      } else {
        const engine::NullValue& v = cells[size_t(oc.cell)];
        appendVal(b, c, *oc.ch, v.Valid, v.Val);
      }
    }
    b.SetRows(b.Rows() + 1);
  }

  // Rows [k, k + m) of a span.
  void span(ColBatch& b, std::string_view ent, const engine::ReadSession::SweepSpan& sp, size_t k,
            size_t m) const {
    for (size_t c = 0; c < job_.outCols.size(); c++) {
      const sweepJob::outCol& oc = job_.outCols[c];
      ColVec& col = b.Col(c);
      if (oc.cell == -1) {
        appendEnt(col, ent, m);
        continue;
      }
      if (oc.cell == -2) {
        col.Valid.insert(col.Valid.end(), m, 1);
        col.I64.insert(col.I64.end(), sp.TS.begin() + ptrdiff_t(k), sp.TS.begin() + ptrdiff_t(k + m));
        continue;
      }
      const engine::ReadSession::SweepCol& sc = sp.Cols[size_t(oc.cell)];
      const catalog::Channel& ch = *oc.ch;
      const ColForm f = formOfVal(ch, sc.Kind);
      if (f != col.Form || (f == ColForm::Text && sc.Kind == record::KindI64)) {  // or a geo column
        spanCells(b, c, ch, sc, k, m);
        continue;
      }
      col.Valid.insert(col.Valid.end(), m, 1);
      switch (f) {
        case ColForm::Float: col.F64.insert(col.F64.end(), sc.F64 + k, sc.F64 + k + m); break;
        case ColForm::Int:
          if (sc.Kind == record::KindI64) {
            col.I64.insert(col.I64.end(), sc.I64 + k, sc.I64 + k + m);
          } else {
            for (size_t j = k; j < k + m; j++) col.I64.push_back(truncInt(sc.F64[j]));
          }
          break;
        case ColForm::Bool:
          for (size_t j = k; j < k + m; j++) col.I64.push_back(sc.F64[j] != 0);  // NaN is true, -0 false
          break;
        default:
          for (size_t j = k; j < k + m; j++) {
            col.Arena.append(sc.Strs[j]);
            col.Ends.push_back(col.Arena.size());
          }
          break;
      }
    }
    b.SetRows(b.Rows() + m);
  }

 private:
  static void appendEnt(ColVec& col, std::string_view ent, size_t m) {
    const size_t runs = col.RunEnds.size();
    if (runs > 0 && col.RunText(runs - 1) == ent) {
      col.RunEnds.back() += m;
      return;
    }
    col.Arena.append(ent);
    col.Ends.push_back(col.Arena.size());
    col.RunEnds.push_back((runs > 0 ? col.RunEnds.back() : 0) + m);
  }

  // A span's values one by one, as a row's cells would be added.
  static void spanCells(ColBatch& b, size_t c, const catalog::Channel& ch, const engine::ReadSession::SweepCol& sc,
                        size_t k, size_t m) {
    record::Value v;
    v.Kind = sc.Kind;
    for (size_t j = k; j < k + m; j++) {
      switch (sc.Kind) {
        case record::KindF64: v.F64 = sc.F64[j]; break;
        case record::KindI64: v.I64 = sc.I64[j]; break;
        default: v.Str.assign(sc.Strs[j]); break;
      }
      appendVal(b, c, ch, true, v);
    }
  }

  const sweepJob& job_;
};

// One slot of a streamed run's ring: the bounded queue of the chunk it holds now. Chunk c
// goes to slot c % ring size once the consumer is done with chunk c - ring size.
class chunkSlot {
 public:
  explicit chunkSlot(int64_t first) : freeFor_(first) {}
  ~chunkSlot() {
    for (const rowBatch& b : q_) noteInFlight(-int64_t(b.Rows()));
  }
  chunkSlot(const chunkSlot&) = delete;
  chunkSlot& operator=(const chunkSlot&) = delete;

  // Waits until the slot may take chunk c; false when the run stops first.
  bool open(int64_t c, const runState& st) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return freeFor_ == c || st.stopped(); });
    if (st.stopped()) return false;
    chunk_ = c;
    closed_ = false;
    return true;
  }
  // Queues a full batch, waiting while streamSlotDepth batches are queued; false (the batch
  // dropped) when the run stops first.
  bool push(rowBatch&& b, const runState& st) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return q_.size() < streamSlotDepth || st.stopped(); });
    if (st.stopped()) return false;
    q_.push_back(std::move(b));
    noteInFlight(+int64_t(q_.back().Rows()));
    cv_.notify_all();
    return true;
  }
  // The chunk holds no more rows.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum popped { gotBatch, chunkDone, noMore };
  // The next batch of chunk c; chunkDone once the chunk is closed and drained; noMore when
  // the run stops or ended() reports that chunk c will never be handed out.
  template <class Ended>
  popped pop(int64_t c, rowBatch& out, const runState& st, Ended ended) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return (chunk_ == c && (!q_.empty() || closed_)) || st.stopped() || ended(); });
    if (st.stopped()) return noMore;
    if (chunk_ != c) return noMore;  // ended: nobody opens it any more
    if (q_.empty()) {
      if (closed_) return chunkDone;
      return noMore;
    }
    out = std::move(q_.front());
    q_.pop_front();
    noteInFlight(-int64_t(out.Rows()));
    cv_.notify_all();
    return gotBatch;
  }
  // The consumer is done with the slot's chunk: the slot waits for chunk next.
  void release(int64_t next) {
    std::lock_guard l(mu_);
    for (rowBatch& b : q_) noteInFlight(-int64_t(b.Rows()));
    q_.clear();
    chunk_ = -1;
    freeFor_ = next;
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  void recycle(rowBatch&& b) {
    std::lock_guard l(mu_);
    if (spare_.size() < streamSlotDepth) spare_.push_back(std::move(b));
  }
  // An empty batch of the given column forms, reusing a spare one's buffers.
  rowBatch take(std::span<const ColForm> forms) {
    rowBatch b;
    {
      std::lock_guard l(mu_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    b.Reset(forms);
    return b;
  }

 private:
  static void noteInFlight(int64_t d) {
    const int64_t now = streamRowsQueued.fetch_add(d, std::memory_order_relaxed) + d;
    int64_t hw = streamRowsQueuedPeak.load(std::memory_order_relaxed);
    while (now > hw && !streamRowsQueuedPeak.compare_exchange_weak(hw, now, std::memory_order_relaxed)) {
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rowBatch> q_;       // guarded by mu_
  std::vector<rowBatch> spare_;  // guarded by mu_
  int64_t chunk_ = -1;           // guarded by mu_; the chunk being filled or drained
  int64_t freeFor_;              // guarded by mu_; the chunk the slot waits for
  bool closed_ = false;          // guarded by mu_
};

// Hands the chunks of a streamed run out in list order: a chunk is a run of consecutive
// entities sized so that it fills about one slot's queue by the rows per entity seen so far.
// Once entities hold far more rows than a slot's queue, each is cut into pieces at timestamps
// that split the table's time extent evenly: the rows of one entity then come from several
// workers at once instead of from the one the consumer would wait for.
class chunker {
 public:
  // extent: the table's time range within the window [from, to], if known.
  // chunkRows: the rows a chunk of whole entities is sized to yield.
  chunker(size_t nEnts, std::optional<engine::TSInterval> extent, int64_t from, int64_t to,
          int64_t chunkRows = streamChunkRows)
      : n_(nEnts), extent_(extent), from_(from), to_(to), chunkRows_(std::max<int64_t>(1, chunkRows)) {}
  struct chunk {
    int64_t id = -1;
    size_t lo = 0, hi = 0;
    std::optional<engine::TSInterval> piece;  // one entity's rows within this window only
    bool lastPiece = false;
  };
  // The next chunk; id -1 once every entity is handed out.
  chunk next() {
    std::lock_guard l(mu_);
    if (cursor_ >= n_) {
      ended_.store(true, std::memory_order_release);
      return {};
    }
    chunk c;
    if (pieces_ == 0) {
      const int64_t ents = seenEnts_.load(std::memory_order_relaxed);
      const int64_t rows = seenRows_.load(std::memory_order_relaxed);
      const int64_t per = ents > 0 ? std::max<int64_t>(1, rows / ents) : 0;
      if (per >= int64_t(splitRows) && extent_ && extent_->Hi > extent_->Lo) {
        const __int128 width = __int128(extent_->Hi) - extent_->Lo + 1;
        pieces_ = int(std::clamp<int64_t>((per + int64_t(pieceRows) - 1) / int64_t(pieceRows), 2, maxPieces));
        if (width < pieces_) pieces_ = int(width);
        at_ = 0;
      }
    }
    if (pieces_ > 0) {
      // Piece at_ of the entity at the cursor: from the window's start, or an even cut of the
      // extent, to just before the next cut, or the window's end.
      auto cut = [&](int k) {
        const __int128 width = __int128(extent_->Hi) - extent_->Lo + 1;
        return int64_t(__int128(extent_->Lo) + width * k / pieces_);
      };
      const int64_t lo = at_ == 0 ? from_ : cut(at_);
      const int64_t hi = at_ + 1 == pieces_ ? to_ : cut(at_ + 1) - 1;
      c = chunk{count_++, cursor_, cursor_ + 1, engine::TSInterval{lo, hi}, at_ + 1 == pieces_};
      if (++at_ == pieces_) {
        pieces_ = 0;
        cursor_++;
      }
    } else {
      size_t g = 1;
      const int64_t ents = seenEnts_.load(std::memory_order_relaxed);
      if (ents > 0) {
        const int64_t per = std::max<int64_t>(1, seenRows_.load(std::memory_order_relaxed) / ents);
        g = size_t(std::clamp<int64_t>(chunkRows_ / per, 1, int64_t(maxChunkEnts)));
      }
      c = chunk{count_++, cursor_, std::min(n_, cursor_ + g), std::nullopt, false};
      cursor_ = c.hi;
    }
    if (cursor_ >= n_) {
      total_.store(count_, std::memory_order_release);
      ended_.store(true, std::memory_order_release);
    }
    return c;
  }
  // Whether chunk c will never be handed out.
  bool beyond(int64_t c) const {
    return ended_.load(std::memory_order_acquire) && c >= total_.load(std::memory_order_acquire);
  }
  // Rows swept of a chunk's entity; whole: the entity is done (a whole chunk or its last piece).
  void noteRows(int64_t rows, bool whole) {
    if (whole) seenEnts_.fetch_add(1, std::memory_order_relaxed);
    seenRows_.fetch_add(rows, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t streamChunkRows = 2048;
  static constexpr size_t maxChunkEnts = 64;
  // Entities of this many rows or more are cut into pieces of about pieceRows rows.
  static constexpr size_t splitRows = 8192;
  static constexpr size_t pieceRows = 4096;
  static constexpr int64_t maxPieces = 64;
  const size_t n_;
  const std::optional<engine::TSInterval> extent_;
  const int64_t from_, to_;
  const int64_t chunkRows_;
  std::mutex mu_;
  size_t cursor_ = 0;   // guarded by mu_
  int pieces_ = 0;      // guarded by mu_; the entity at the cursor is cut into this many pieces
  int at_ = 0;          // guarded by mu_; the next piece of it
  int64_t count_ = 0;   // guarded by mu_
  std::atomic<int64_t> total_{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> seenEnts_{0}, seenRows_{0};
};

// Hands one batch of a streamed run to the writer. A writer error (kept in sinkErr) or a
// writer that wants no more rows halts the run; true while it wants more.
bool toWriter(streamWriter& sw, rowBatch& b, runState& st, Error& sinkErr) {
  auto more = sw.batch(b);
  if (!more.has_value()) {
    sinkErr = more.error();
    st.halt();
    return false;
  }
  if (!*more) {
    st.halt();
    return false;
  }
  return true;
}

// A worker's rows of a streamed run, in column batches of colBatchRows. Each full batch goes
// to the outlet, which leaves an empty batch in its place and answers whether the worker goes
// on: the queue of the chunk being swept (queueOutlet), or the writer itself in a run of one
// worker (writerOutlet).
template <class Outlet>
class batchEmit {
 public:
  static constexpr bool kSpans = true;
  template <class... Args>
  explicit batchEmit(const sweepJob& job, Args&&... outlet)
      : job_(job), out_(job, std::forward<Args>(outlet)...), fill_(job) {
    cur_.Reset(job.forms);
  }
  bool memoryOver() const { return false; }
  bool row(std::string_view ent, int64_t ts, int, sweepCells cells) {
    fill_.row(cur_, ent, ts, cells);
    ++emitted_;
    if (cur_.Rows() == colBatchRows && !out_.hand(cur_)) return false;
    return job_.perCap <= 0 || emitted_ < job_.perCap;
  }
  // Rows the current batch still takes.
  size_t room() const { return colBatchRows - cur_.Rows(); }
  // Rows [k, k + m) of a span, m at most room().
  bool span(std::string_view ent, const engine::ReadSession::SweepSpan& sp, size_t k, size_t m) {
    if (job_.perCap > 0) m = size_t(std::min<int64_t>(int64_t(m), job_.perCap - emitted_));
    fill_.span(cur_, ent, sp, k, m);
    emitted_ += int64_t(m);
    if (cur_.Rows() == colBatchRows && !out_.hand(cur_)) return false;
    return job_.perCap <= 0 || emitted_ < job_.perCap;
  }
  int64_t count() const { return emitted_; }
  // Hands over the rows of the batch not yet full, if any.
  void handRest() {
    if (cur_.Rows() > 0) (void)out_.hand(cur_);
  }
  Outlet& outlet() { return out_; }

 private:
  const sweepJob& job_;
  Outlet out_;
  batchFiller fill_;
  rowBatch cur_;
  int64_t emitted_ = 0;
};

// Full batches onto the queue of the chunk a worker sweeps, encoded there when the writer's
// sink has an encoder.
class queueOutlet {
 public:
  queueOutlet(const sweepJob& job, runState& st) : job_(job), st_(st) {}
  void attach(chunkSlot& s) { slot_ = &s; }
  void close() {
    slot_->close();
    slot_ = nullptr;
  }
  bool hand(rowBatch& cur) {
    if (job_.encoder != nullptr) {
      if (Error e = job_.encoder->Encode(cur, cur.Encoded, cur.EncodedEnds); !e.ok()) {
        st_.fail(e);
        return false;
      }
    }
    const bool ok = slot_->push(std::move(cur), st_);
    cur = slot_->take(job_.forms);
    return ok;
  }

 private:
  const sweepJob& job_;
  runState& st_;
  chunkSlot* slot_ = nullptr;
};

// Full batches straight to the writer, on the statement's task.
class writerOutlet {
 public:
  writerOutlet(const sweepJob& job, streamWriter& sw, runState& st) : job_(job), sw_(sw), st_(st) {}
  bool hand(rowBatch& cur) {
    const bool more = toWriter(sw_, cur, st_, sinkErr);
    cur.Reset(job_.forms);
    return more;
  }
  Error sinkErr;

 private:
  const sweepJob& job_;
  streamWriter& sw_;
  runState& st_;
};

// A worker's rows of a collected run: a plain list or a top-K heap.
class collectEmit {
 public:
  static constexpr bool kSpans = false;
  collectEmit(const sweepJob& job, runState& st)
      : job_(job), st_(st), heap_(job.topK, job.topKDesc, job.sortLess ? &job.sortLess : nullptr) {}
  bool memoryOver() const {
    return job_.budgetAt && job_.topK <= 0 && job_.budgetAt(st_.held.load(std::memory_order_relaxed));
  }
  bool row(std::string_view ent, int64_t ts, int ord, sweepCells cells) {
    if (job_.topK > 0) {
      if (job_.floor != nullptr && job_.floor->rejects(ts, cells)) return true;
      const int64_t seq = seq_++;
      if (!job_.sortLess && heap_.rejects(ts, seq)) return true;
      entRow r{ent, ts, ord, seq, {}};
      job_.build(ent, ts, cells, r.out);
      if (heap_.offer(std::move(r)) && job_.floor != nullptr) job_.floor->note(ts, cells);
      return true;
    }
    rows_.push_back(entRow{ent, ts, ord, 0, {}});
    job_.build(ent, ts, cells, rows_.back().out);
    st_.held.fetch_add(1, std::memory_order_relaxed);
    return job_.perCap <= 0 || int64_t(rows_.size()) < job_.perCap;
  }
  int64_t count() const { return int64_t(rows_.size()); }
  std::vector<entRow> take() { return job_.topK > 0 ? std::move(heap_.rows()) : std::move(rows_); }

 private:
  const sweepJob& job_;
  runState& st_;
  topKHeap heap_;
  int64_t seq_ = 0;
  std::vector<entRow> rows_;
};

// A worker's count of matching rows.
class countEmit {
 public:
  static constexpr bool kSpans = false;
  bool memoryOver() const { return false; }
  bool row(std::string_view, int64_t, int, sweepCells) {
    ++n_;
    return true;
  }
  int64_t count() const { return n_; }

 private:
  int64_t n_ = 0;
};

// One worker's read session and sweep options, reused for every entity it sweeps.
class entitySweeper {
 public:
  entitySweeper(const sweepJob& job, const std::shared_ptr<engine::ReadBudget>& budget, runState& st,
                int64_t& skipped)
      : job_(job), st_(st), rs_(job.db->Store().NewReadSessionShared(budget)) {
    opts_.Canceled = job.canceled;
    if (job.gp != nullptr) {
      opts_.PruneCh = job.gp->ch.ID;
      opts_.Ranges = job.gp->ranges;
      opts_.Skipped = &skipped;
    }
  }
  ~entitySweeper() { rs_->Close(); }
  entitySweeper(const entitySweeper&) = delete;
  entitySweeper& operator=(const entitySweeper&) = delete;

  // Sweeps one entity into emit, only within piece when given; false when the worker is to
  // end (stopped, failed, capped).
  template <class Emit>
  bool one(const std::string& e, Emit& emit, const std::optional<engine::TSInterval>& piece = std::nullopt) {
    if (!st_.keepGoing(job_.canceled)) return false;
    if (const int64_t ms = sweepEntityPauseMs.load(std::memory_order_relaxed); ms > 0 && !pause(ms)) return false;
    auto walk = job_.entityWalk(*rs_, e);
    if (!walk.has_value()) {
      st_.fail(walk.error());
      return false;
    }
    if (walk->skip) return true;
    if (piece) {
      walk->walk = engine::IntersectIntervals(walk->walk, std::span<const engine::TSInterval>(&*piece, 1));
      if (walk->walk.empty()) return true;
    }
    if (job_.floor != nullptr) {
      auto narrowed = job_.floor->narrow(*rs_, job_.tab->ID, e, std::move(walk->walk));
      if (!narrowed.has_value()) {
        st_.fail(narrowed.error().Is(engine::ErrReadCanceled) ? ErrCanceled : narrowed.error());
        return false;
      }
      walk->walk = std::move(*narrowed);
      if (walk->walk.empty()) return true;
    }
    if constexpr (Emit::kSpans) {
      if (job_.everyRow && !walk->resuming) return spans(e, walk->walk, emit);
    }
    const bool resuming = walk->resuming;
    const int64_t rTS = walk->rTS;
    const int rOrd = walk->rOrd;
    Error err = sweepIntervals(*rs_, job_.tab->ID, job_.chanIDs, e, walk->walk, opts_,
                               [&](int64_t ts, int ord, int, sweepCells cells) {
                                 if (++calls_ % 1024 == 0 && !st_.keepGoing(job_.canceled, emit.memoryOver())) {
                                   return false;
                                 }
                                 if (resuming && ts == rTS && ord <= rOrd) return true;
                                 if (!job_.match(cells)) return true;
                                 return emit.row(e, ts, ord, cells);
                               });
    if (!err.ok()) {
      st_.fail(err.Is(engine::ErrReadCanceled) ? ErrCanceled : err);
      return false;
    }
    return !(job_.perCap > 0 && emit.count() >= job_.perCap);
  }

 private:
  // Every swept row is a result row: spans go into the emitter's batches column by column,
  // in pieces no longer than the room left in its batch; the stop flag and cancellation are
  // polled whenever a piece crosses a 1024th row, as the row path does.
  template <class Emit>
  bool spans(const std::string& e, std::span<const engine::TSInterval> ivs, Emit& emit) {
    bool ended = false;
    auto poll = [&] { return st_.keepGoing(job_.canceled); };
    auto fn = [&](int64_t ts, int ord, int, sweepCells cells) {
      if (++calls_ % 1024 == 0 && !poll()) {
        ended = true;
        return false;
      }
      if (!emit.row(e, ts, ord, cells)) {
        ended = true;
        return false;
      }
      return true;
    };
    auto spanFn = [&](const engine::ReadSession::SweepSpan& sp) {
      const size_t n = sp.TS.size();
      for (size_t k = 0; k < n;) {
        const size_t m = std::min(emit.room(), n - k);
        if ((calls_ + m) / 1024 != calls_ / 1024 && !poll()) {
          ended = true;
          return false;
        }
        calls_ += m;
        if (!emit.span(e, sp, k, m)) {
          ended = true;
          return false;
        }
        k += m;
      }
      return true;
    };
    for (const engine::TSInterval& iv : ivs) {
      Error err = rs_->SweepSpans(job_.tab->ID, job_.chanIDs, e, iv.Lo, iv.Hi, opts_, fn, spanFn);
      if (!err.ok()) {
        st_.fail(err.Is(engine::ErrReadCanceled) ? ErrCanceled : err);
        return false;
      }
      if (ended) break;
    }
    return !(job_.perCap > 0 && emit.count() >= job_.perCap);
  }

  // The test pause before an entity, in steps of at most 5 ms; false when the run is to end.
  bool pause(int64_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), end - std::chrono::steady_clock::now()));
      if (!st_.keepGoing(job_.canceled)) return false;
    }
    return true;
  }

  const sweepJob& job_;
  runState& st_;
  std::unique_ptr<engine::ReadSession> rs_;
  engine::SweepOpts opts_;
  uint64_t calls_ = 0;
};

// The rows an entity's sweep over the job's window yields, counted from each channel's
// timestamps without rendering a row: the sweep yields, per timestamp at which some channel
// holds a value, as many rows as the channel with the most distinct values there, and a
// channel's scan gives exactly those distinct values (one for a calculated channel). Only for
// jobs without a filter, geo predicate, probe or resume point, whose every row counts.
class alignedCounter {
 public:
  alignedCounter(const sweepJob& job, runState& st) : job_(job), st_(st), ts_(job.chanIDs.size()) {}

  // Adds the entity's rows to n; false when the worker is to end (stopped, failed).
  bool one(const std::string& e, int64_t& n) {
    if (!st_.keepGoing(job_.canceled)) return false;
    const engine::Store& store = job_.db->Store();
    for (size_t c = 0; c < ts_.size(); c++) {
      std::vector<int64_t>& ts = ts_[c];
      ts.clear();
      Error err = store.ScanChannel(job_.tab->ID, job_.chanIDs[c], e, job_.from, job_.to,
                                    [&](const engine::Sample& v) -> Error {
                                      if (++calls_ % 1024 == 0) {
                                        if (st_.stopped()) return engine::ErrStopScan;
                                        if (job_.canceled()) return ErrCanceled;
                                      }
                                      ts.push_back(v.TS);
                                      return {};
                                    });
      if (err.Is(engine::ErrStopScan)) return false;
      if (!err.ok()) {
        st_.fail(err.Is(ErrCanceled) || err.Is(engine::ErrReadCanceled) ? ErrCanceled : err);
        return false;
      }
    }
    n += merged();
    return true;
  }

 private:
  // Sum over the distinct timestamps of all channels of the largest count of one channel.
  int64_t merged() {
    const std::vector<int64_t>& first = ts_[0];
    bool same = true;
    for (size_t c = 1; c < ts_.size() && same; c++) {
      same = ts_[c].size() == first.size() &&
             std::equal(ts_[c].begin(), ts_[c].end(), first.begin());
    }
    if (same) return int64_t(first.size());  // every channel holds the same timestamps
    pos_.assign(ts_.size(), 0);
    int64_t n = 0;
    for (;;) {
      bool any = false;
      int64_t t = 0;
      for (size_t c = 0; c < ts_.size(); c++) {
        if (pos_[c] < ts_[c].size() && (!any || ts_[c][pos_[c]] < t)) t = ts_[c][pos_[c]];
        any = any || pos_[c] < ts_[c].size();
      }
      if (!any) return n;
      size_t most = 0;
      for (size_t c = 0; c < ts_.size(); c++) {
        size_t k = 0;
        while (pos_[c] < ts_[c].size() && ts_[c][pos_[c]] == t) pos_[c]++, k++;
        most = std::max(most, k);
      }
      n += int64_t(most);
    }
  }

  const sweepJob& job_;
  runState& st_;
  std::vector<std::vector<int64_t>> ts_;  // per channel the timestamp of each distinct value
  std::vector<size_t> pos_;
  uint64_t calls_ = 0;
};

// One worker over its entity range.
template <class Emit>
void workerLoop(const sweepJob& job, std::span<const std::string> ents,
                const std::shared_ptr<engine::ReadBudget>& budget, runState& st, int64_t& skipped,
                Emit& emit) {
  entitySweeper sw(job, budget, st, skipped);
  for (const std::string& e : ents) {
    if (!sw.one(e, emit)) break;
  }
}

// One worker of a sorted window whose floor ranks entities: the entities most likely to hold
// the best keys first, so that the floor rises early, and none once the next one's rank can no
// longer reach the floor (ranks only fall from there, the floor only rises).
template <class Emit>
void rankedLoop(const sweepJob& job, std::span<const std::string> ents,
                const std::shared_ptr<engine::ReadBudget>& budget, runState& st, int64_t& skipped, Emit& emit) {
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(ents.size());
  for (size_t i = 0; i < ents.size(); i++) order.emplace_back(job.floor->rank(ents[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  entitySweeper sw(job, budget, st, skipped);
  for (const auto& [rank, i] : order) {
    if (!job.floor->mayBeat(rank)) break;
    if (!sw.one(ents[i], emit)) break;
  }
}

// The slice of the entity list worker w of p owns.
std::span<const std::string> rangeOf(std::span<const std::string> ents, int w, int p) {
  const size_t n = ents.size();
  const size_t lo = size_t(w) * n / size_t(p);
  const size_t hi = size_t(w + 1) * n / size_t(p);
  return ents.subspan(lo, hi - lo);
}

std::shared_ptr<engine::ReadBudget> runBudget(const sweepJob& job, bool& owned) {
  owned = !job.budget;
  return job.budget ? job.budget : engine::NewStatementReadBudget();
}

// Sweeps one chunk's entities (or one time piece of an entity) into emit, telling the chunker
// how many rows each gave; false once the emitter wants no more rows.
template <class Emit>
bool sweepChunk(entitySweeper& sweeper, std::span<const std::string> ents, chunker& chunks,
                const chunker::chunk& c, Emit& emit) {
  bool more = true;
  for (size_t i = c.lo; i < c.hi && more; i++) {
    const int64_t before = emit.count();
    more = sweeper.one(ents[i], emit, c.piece);
    if (c.piece) streamPiecesSwept.fetch_add(1, std::memory_order_relaxed);
    chunks.noteRows(emit.count() - before, !c.piece || c.lastPiece);
  }
  return more;
}

// The chunks of a capped collected run that are done, by chunk id, and how many of them from
// the first on are done with how many rows.
struct cappedChunks {
  Mutex mu;
  std::deque<std::optional<std::vector<entRow>>> byID ABSL_GUARDED_BY(mu);
  size_t prefix ABSL_GUARDED_BY(mu) = 0;
  int64_t prefixRows ABSL_GUARDED_BY(mu) = 0;

  // Records chunk id's rows; whether the done chunks from the first on now hold cap rows.
  bool done(int64_t id, std::vector<entRow> rows, int64_t cap) {
    MutexLock l(mu);
    if (byID.size() <= size_t(id)) byID.resize(size_t(id) + 1);
    byID[size_t(id)] = std::move(rows);
    while (prefix < byID.size() && byID[prefix].has_value()) prefixRows += int64_t(byID[prefix++]->size());
    return prefixRows >= cap;
  }
  // The rows of the done chunks from the first on, in chunk order.
  std::vector<entRow> take() {
    MutexLock l(mu);
    std::vector<entRow> out;
    out.reserve(size_t(prefixRows));
    for (size_t i = 0; i < prefix; i++) {
      for (entRow& r : *byID[i]) out.push_back(std::move(r));
    }
    return out;
  }
};

// A collected run with a row cap and no top-K: the first perCap rows in entity-list order
// (perhaps a few more). Workers take chunks of consecutive entities, or time pieces of a long
// one, in list order, each chunk capped at perCap rows; the run stops once the chunks done
// from the first on hold perCap rows, so workers past the page's end stop at their next poll
// instead of each filling a cap of its own. A resume point holds in every piece of its entity.
vorn::Result<sweepResult> runCapped(const sweepJob& job, std::span<const std::string> ents, int p,
                                    const std::shared_ptr<engine::ReadBudget>& budget) {
  runState st;
  std::optional<engine::TSInterval> extent;
  {
    std::unique_ptr<engine::ReadSession> rs = job.db->Store().NewReadSessionShared(budget);
    extent = rs->TSExtent(job.tab->ID, job.from, job.to);
    rs->Close();
  }
  // Chunks of about a worker's share of the cap: the workers together sweep about one page's
  // worth at a time, and little past the page's end.
  chunker chunks(ents.size(), extent, job.from, job.to, job.perCap / p);
  cappedChunks done;
  std::vector<int64_t> skipped(size_t(p), 0);
  auto work = [&](int w) {
    entitySweeper sweeper(job, budget, st, skipped[size_t(w)]);
    while (!st.stopped()) {
      chunker::chunk c = chunks.next();
      if (c.id < 0) break;
      collectEmit emit(job, st);
      sweepChunk(sweeper, ents, chunks, c, emit);
      // A chunk cut short by the run's stop is incomplete; one that reached the cap holds all
      // the rows of it that a page can take.
      if (emit.count() < job.perCap && st.stopped()) break;
      if (done.done(c.id, emit.take(), job.perCap)) st.halt();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(size_t(p));
  for (int w = 0; w < p; w++) threads.emplace_back(work, w);
  for (auto& t : threads) t.join();
  if (!st.err.ok()) return st.err;
  sweepResult out;
  for (int64_t s : skipped) out.skipped += s;
  out.rows = done.take();
  return out;
}

}  // namespace

void SetSweepEntityPause(std::chrono::milliseconds pause) {
  sweepEntityPauseMs.store(std::max<int64_t>(0, pause.count()), std::memory_order_relaxed);
}

int processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int sweepWorkers(const sweepJob& job, size_t nEnts) {
  int64_t p = job.serial ? 1 : processorCount();
  p = std::min<int64_t>(p, int64_t(nEnts));
  return int(std::max<int64_t>(p, 1));
}

vorn::Result<entWalk> sweepJob::entityWalk(engine::ReadSession& rs, std::string_view e) const {
  entWalk w;
  int64_t start = from;
  if (resumeOrd >= 0 && e == resumeEnt) {
    start = std::max(from, resumeTS);
    w.rTS = resumeTS;
    w.rOrd = resumeOrd;
    w.resuming = true;
  }
  if (start > to) {
    w.skip = true;
    return w;
  }
  w.walk = {{start, to}};
  if (probe) {
    auto it = probe->find(e);
    if (it == probe->end()) {
      w.skip = true;
      return w;
    }
    w.walk = it->second;
    if (start > from) w.walk = engine::IntersectIntervals(w.walk, std::vector<engine::TSInterval>{{start, to}});
    if (w.walk.empty()) {
      w.skip = true;
      return w;
    }
  }
  if (!fchs.empty()) {
    ASSIGN_OR_RETURN(candidateSet cand, candidateIntervals(rs, *tab, fchs, e, start, to));
    if (cand.drove) {
      if (cand.ivs.empty()) {
        w.skip = true;
      } else if (probe) {
        w.walk = engine::IntersectIntervals(w.walk, cand.ivs);
        w.skip = w.walk.empty();
      } else {
        w.walk = std::move(cand.ivs);
      }
    }
  }
  return w;
}

vorn::Result<sweepResult> runSweep(const sweepJob& job, std::span<const std::string> ents) {
  const int p = sweepWorkers(job, ents.size());
  bool owned = false;
  std::shared_ptr<engine::ReadBudget> budget = runBudget(job, owned);
  if (p > 1 && job.perCap > 0 && job.topK <= 0) {
    auto out = runCapped(job, ents, p, budget);
    if (owned && budget) budget->Release();
    return out;
  }
  runState st;
  std::vector<int64_t> skipped(static_cast<size_t>(p), 0);
  std::vector<std::vector<entRow>> slots(static_cast<size_t>(p));
  auto work = [&](int w) {
    collectEmit emit(job, st);
    if (job.floor != nullptr && job.floor->hasBounds()) {
      rankedLoop(job, rangeOf(ents, w, p), budget, st, skipped[size_t(w)], emit);
    } else {
      workerLoop(job, rangeOf(ents, w, p), budget, st, skipped[size_t(w)], emit);
    }
    slots[size_t(w)] = emit.take();
  };
  if (p == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(p));
    for (int w = 0; w < p; w++) threads.emplace_back(work, w);
    for (auto& t : threads) t.join();
  }
  if (owned && budget) budget->Release();
  if (!st.err.ok()) return st.err;
  sweepResult out;
  for (int64_t s : skipped) out.skipped += s;
  if (job.topK > 0) {
    out.rows = mergeTopK(slots, job.topK, job.topKDesc, job.sortLess);
    return out;
  }
  size_t total = 0;
  for (const auto& s : slots) total += s.size();
  out.rows.reserve(total);
  for (auto& s : slots) {
    for (entRow& r : s) out.rows.push_back(std::move(r));
  }
  return out;
}

vorn::Result<int64_t> runCount(const sweepJob& job, std::span<const std::string> ents) {
  const int p = sweepWorkers(job, ents.size());
  bool owned = false;
  std::shared_ptr<engine::ReadBudget> budget = runBudget(job, owned);
  runState st;
  std::vector<int64_t> skipped(static_cast<size_t>(p), 0), counts(static_cast<size_t>(p), 0);
  const bool everyRow = job.fchs.empty() && job.gp == nullptr && !job.probe && job.resumeOrd < 0 &&
                        !job.chanIDs.empty();
  auto work = [&](int w) {
    if (everyRow) {
      alignedCounter ac(job, st);
      for (const std::string& e : rangeOf(ents, w, p)) {
        if (!ac.one(e, counts[size_t(w)])) break;
      }
      return;
    }
    countEmit emit;
    workerLoop(job, rangeOf(ents, w, p), budget, st, skipped[size_t(w)], emit);
    counts[size_t(w)] = emit.count();
  };
  if (p == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(size_t(p));
    for (int w = 0; w < p; w++) threads.emplace_back(work, w);
    for (auto& t : threads) t.join();
  }
  if (owned && budget) budget->Release();
  if (!st.err.ok()) return st.err;
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  return total;
}

vorn::Result<int64_t> runSweepTo(const sweepJob& job, std::span<const std::string> ents,
                                 streamWriter& sw) {
  const int p = sweepWorkers(job, ents.size());
  bool owned = false;
  std::shared_ptr<engine::ReadBudget> budget = runBudget(job, owned);
  runState st;
  std::vector<int64_t> skipped(static_cast<size_t>(p), 0);
  Error sinkErr;
  if (p == 1) {
    batchEmit<writerOutlet> emit(job, sw, st);
    workerLoop(job, ents, budget, st, skipped[0], emit);
    // The last rows go over unless the run stopped (failed, or the writer wants no more).
    if (!st.stopped()) emit.handRest();
    sinkErr = emit.outlet().sinkErr;
  } else {
    // A ring of 2p slots: every worker can sweep a chunk ahead while the consumer drains one.
    const int64_t ringSize = 2 * int64_t(p);
    std::vector<std::unique_ptr<chunkSlot>> ring;
    ring.reserve(size_t(ringSize));
    for (int64_t i = 0; i < ringSize; i++) ring.push_back(std::make_unique<chunkSlot>(i));
    std::optional<engine::TSInterval> extent;
    {
      std::unique_ptr<engine::ReadSession> rs = job.db->Store().NewReadSessionShared(budget);
      extent = rs->TSExtent(job.tab->ID, job.from, job.to);
      rs->Close();
    }
    chunker chunks(ents.size(), extent, job.from, job.to);
    std::atomic<int> live{p};
    st.wake = [&ring] {
      for (auto& s : ring) s->wake();
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(p));
    for (int w = 0; w < p; w++) {
      threads.emplace_back([&, w] {
        entitySweeper sweeper(job, budget, st, skipped[size_t(w)]);
        batchEmit<queueOutlet> emit(job, st);
        for (;;) {
          if (st.stopped() || (job.perCap > 0 && emit.count() >= job.perCap)) break;
          chunker::chunk c = chunks.next();
          if (c.id < 0) break;
          chunkSlot& slot = *ring[size_t(c.id % ringSize)];
          if (!slot.open(c.id, st)) break;
          emit.outlet().attach(slot);
          const bool more = sweepChunk(sweeper, ents, chunks, c, emit);
          // The chunk's last rows, then its queue closes.
          emit.handRest();
          emit.outlet().close();
          if (!more) break;
        }
        // Whoever waits for a chunk no worker will open learns it now.
        live.fetch_sub(1, std::memory_order_acq_rel);
        for (auto& s : ring) s->wake();
      });
    }
    // Chunk c will never be opened: it lies past the last one handed out, or every worker has
    // ended (stopped or capped) without it.
    auto never = [&](int64_t c) { return chunks.beyond(c) || live.load(std::memory_order_acquire) == 0; };
    rowBatch b;
    for (int64_t c = 0; !st.stopped(); c++) {
      chunkSlot& slot = *ring[size_t(c % ringSize)];
      chunkSlot::popped got;
      while ((got = slot.pop(c, b, st, [&] { return never(c); })) == chunkSlot::gotBatch) {
        (void)toWriter(sw, b, st, sinkErr);
        slot.recycle(std::move(b));
        b = rowBatch{};
      }
      if (got == chunkSlot::noMore) break;
      slot.release(c + ringSize);
    }
    st.halt();  // releases workers waiting on slots of chunks nobody drains any more
    for (auto& t : threads) t.join();
  }
  if (owned && budget) budget->Release();
  if (!sinkErr.ok()) return sinkErr;
  if (!st.err.ok()) return st.err;
  int64_t total = 0;
  for (int64_t s : skipped) total += s;
  return total;
}

}  // namespace vorn::ts
