// The parallel entity sweep: workers with their own read sessions on the statement's read
// budget. Collected runs and counts give each worker a contiguous entity range and keep rows or
// top-K heaps per worker. Streamed runs hand out short runs of consecutive entities (chunks) in
// list order to whichever worker is free; each chunk's rows wait in a bounded queue of a ring of
// slots, and the statement's task drains the chunks in order, so rows leave in entity-list order
// while every worker sweeps ahead, within a fixed number of rows in flight. The first failure
// wins and stops every worker; a run returns once every worker has ended.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "sql/ts_sweep.h"

namespace vorn::sql {
namespace {

// Batches one chunk's queue holds: a chunk of up to 4096 rows never waits for the consumer.
constexpr size_t streamSlotDepth = 16;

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
};

// One batch of rendered rows; rows past n are spare rows kept for their cells' storage.
struct rowBatch {
  std::vector<Row> rows;
  size_t n = 0;
};

// One slot of a streamed run's ring: the bounded queue of the chunk it holds now. Chunk c
// goes to slot c % ring size once the consumer is done with chunk c - ring size.
class chunkSlot {
 public:
  explicit chunkSlot(int64_t first) : freeFor_(first) {}
  ~chunkSlot() {
    for (const rowBatch& b : q_) noteInFlight(-int64_t(b.n));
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
    noteInFlight(+int64_t(q_.back().n));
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
    noteInFlight(-int64_t(out.n));
    cv_.notify_all();
    return gotBatch;
  }
  // The consumer is done with the slot's chunk: the slot waits for chunk next.
  void release(int64_t next) {
    std::lock_guard l(mu_);
    for (rowBatch& b : q_) noteInFlight(-int64_t(b.n));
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
    b.n = 0;
    std::lock_guard l(mu_);
    if (spare_.size() < streamSlotDepth) spare_.push_back(std::move(b));
  }
  rowBatch take() {
    std::lock_guard l(mu_);
    if (spare_.empty()) return rowBatch{};
    rowBatch b = std::move(spare_.back());
    spare_.pop_back();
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
class chunker {
 public:
  explicit chunker(size_t nEnts) : n_(nEnts) {}
  struct chunk {
    int64_t id = -1;
    size_t lo = 0, hi = 0;
  };
  // The next chunk; id -1 once every entity is handed out.
  chunk next() {
    std::lock_guard l(mu_);
    if (cursor_ >= n_) {
      ended_.store(true, std::memory_order_release);
      return {};
    }
    const int64_t ents = seenEnts_.load(std::memory_order_relaxed);
    const int64_t rows = seenRows_.load(std::memory_order_relaxed);
    size_t g = 1;
    if (ents > 0) {
      const int64_t per = std::max<int64_t>(1, rows / ents);
      g = size_t(std::clamp<int64_t>(int64_t(streamChunkRows) / per, 1, int64_t(maxChunkEnts)));
    }
    chunk c{count_++, cursor_, std::min(n_, cursor_ + g)};
    cursor_ = c.hi;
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
  void noteEntity(int64_t rows) {
    seenEnts_.fetch_add(1, std::memory_order_relaxed);
    seenRows_.fetch_add(rows, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t streamChunkRows = 1024;
  static constexpr size_t maxChunkEnts = 64;
  const size_t n_;
  std::mutex mu_;
  size_t cursor_ = 0;   // guarded by mu_
  int64_t count_ = 0;   // guarded by mu_
  std::atomic<int64_t> total_{std::numeric_limits<int64_t>::max()};
  std::atomic<bool> ended_{false};
  std::atomic<int64_t> seenEnts_{0}, seenRows_{0};
};

// A worker's rows of a streamed run, batched onto the queue of the chunk it sweeps.
class queueEmit {
 public:
  queueEmit(const sweepJob& job, runState& st) : job_(job), st_(st) {}
  bool memoryOver() const { return false; }
  void attach(chunkSlot& s) {
    slot_ = &s;
    if (cur_.rows.empty()) cur_ = s.take();
  }
  bool row(std::string_view ent, int64_t ts, int, sweepCells cells) {
    if (cur_.n == cur_.rows.size()) cur_.rows.emplace_back();
    job_.build(ent, ts, cells, cur_.rows[cur_.n]);
    ++emitted_;
    if (++cur_.n == streamBatchRows) {
      if (!slot_->push(std::move(cur_), st_)) return false;
      cur_ = slot_->take();
    }
    return job_.perCap <= 0 || emitted_ < job_.perCap;
  }
  int64_t count() const { return emitted_; }
  // Sends the chunk's last rows and closes its queue.
  void detach() {
    if (cur_.n > 0) {
      if (slot_->push(std::move(cur_), st_)) cur_ = rowBatch{};
      cur_.n = 0;
    }
    slot_->close();
    slot_ = nullptr;
  }

 private:
  const sweepJob& job_;
  runState& st_;
  chunkSlot* slot_ = nullptr;
  rowBatch cur_;
  int64_t emitted_ = 0;
};

// A worker's rows of a collected run: a plain list or a top-K heap.
class collectEmit {
 public:
  collectEmit(const sweepJob& job, runState& st)
      : job_(job), st_(st), heap_(job.topK, job.topKDesc, job.sortLess ? &job.sortLess : nullptr) {}
  bool memoryOver() const {
    return job_.budgetAt && job_.topK <= 0 && job_.budgetAt(st_.held.load(std::memory_order_relaxed));
  }
  bool row(std::string_view ent, int64_t ts, int ord, sweepCells cells) {
    if (job_.topK > 0) {
      const int64_t seq = seq_++;
      if (!job_.sortLess && heap_.rejects(ts, seq)) return true;
      entRow r{ent, ts, ord, seq, {}};
      job_.build(ent, ts, cells, r.out);
      heap_.offer(std::move(r));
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

// The rows of a one-worker streamed run, handed to the writer on the statement's task.
class directEmit {
 public:
  directEmit(const sweepJob& job, streamWriter& sw, runState& st) : job_(job), sw_(sw), st_(st) {}
  bool memoryOver() const { return false; }
  bool row(std::string_view ent, int64_t ts, int, sweepCells cells) {
    job_.build(ent, ts, cells, scratch_);
    ++emitted_;
    auto more = sw_.row(scratch_);
    if (!more.has_value()) {
      sinkErr = more.error();
      st_.stop.store(true, std::memory_order_release);
      return false;
    }
    if (!*more) {
      st_.stop.store(true, std::memory_order_release);
      return false;
    }
    return job_.perCap <= 0 || emitted_ < job_.perCap;
  }
  int64_t count() const { return emitted_; }
  Error sinkErr;

 private:
  const sweepJob& job_;
  streamWriter& sw_;
  runState& st_;
  Row scratch_;
  int64_t emitted_ = 0;
};

// A worker's count of matching rows.
class countEmit {
 public:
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

  // Sweeps one entity into emit; false when the worker is to end (stopped, failed, capped).
  template <class Emit>
  bool one(const std::string& e, Emit& emit) {
    if (st_.stopped()) return false;
    if (job_.canceled()) {
      st_.fail(ErrCanceled);
      return false;
    }
    auto walk = job_.entityWalk(*rs_, e);
    if (!walk.has_value()) {
      st_.fail(walk.error());
      return false;
    }
    if (walk->skip) return true;
    const bool resuming = walk->resuming;
    const int64_t rTS = walk->rTS;
    const int rOrd = walk->rOrd;
    Error err = sweepIntervals(*rs_, job_.tab->ID, job_.chanIDs, e, walk->walk, opts_,
                               [&](int64_t ts, int ord, int, sweepCells cells) {
                                 if (++calls_ % 1024 == 0) {
                                   if (st_.stopped()) return false;
                                   if (job_.canceled()) {
                                     st_.fail(ErrCanceled);
                                     return false;
                                   }
                                   if (emit.memoryOver()) {
                                     st_.fail(ErrQueryMemory);
                                     return false;
                                   }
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
    if (st_.stopped()) return false;
    if (job_.canceled()) {
      st_.fail(ErrCanceled);
      return false;
    }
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

}  // namespace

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
  runState st;
  std::vector<int64_t> skipped(static_cast<size_t>(p), 0);
  std::vector<std::vector<entRow>> slots(static_cast<size_t>(p));
  auto work = [&](int w) {
    collectEmit emit(job, st);
    workerLoop(job, rangeOf(ents, w, p), budget, st, skipped[size_t(w)], emit);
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
    directEmit emit(job, sw, st);
    workerLoop(job, ents, budget, st, skipped[0], emit);
    sinkErr = emit.sinkErr;
  } else {
    // A ring of 2p slots: every worker can sweep a chunk ahead while the consumer drains one.
    const int64_t ringSize = 2 * int64_t(p);
    std::vector<std::unique_ptr<chunkSlot>> ring;
    ring.reserve(size_t(ringSize));
    for (int64_t i = 0; i < ringSize; i++) ring.push_back(std::make_unique<chunkSlot>(i));
    chunker chunks(ents.size());
    std::atomic<int> live{p};
    st.wake = [&ring] {
      for (auto& s : ring) s->wake();
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(p));
    for (int w = 0; w < p; w++) {
      threads.emplace_back([&, w] {
        entitySweeper sweeper(job, budget, st, skipped[size_t(w)]);
        queueEmit emit(job, st);
        for (;;) {
          if (st.stopped() || (job.perCap > 0 && emit.count() >= job.perCap)) break;
          chunker::chunk c = chunks.next();
          if (c.id < 0) break;
          chunkSlot& slot = *ring[size_t(c.id % ringSize)];
          if (!slot.open(c.id, st)) break;
          emit.attach(slot);
          bool more = true;
          for (size_t i = c.lo; i < c.hi && more; i++) {
            const int64_t before = emit.count();
            more = sweeper.one(ents[i], emit);
            chunks.noteEntity(emit.count() - before);
          }
          emit.detach();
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
        for (size_t i = 0; i < b.n && !st.stopped(); i++) {
          auto more = sw.row(b.rows[i]);
          if (!more.has_value()) {
            sinkErr = more.error();
            st.halt();
          } else if (!*more) {
            st.halt();
          }
        }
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

}  // namespace vorn::sql
