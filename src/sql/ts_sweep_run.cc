// The parallel entity sweep: workers over contiguous entity ranges, each with its own read
// session on the statement's read budget; collected runs keep rows or top-K heaps per worker,
// streamed runs hand batches to the statement's task through one bounded queue per worker.
// The first failure wins and stops every worker; a run returns once every worker has ended.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dbm/dbm.h"
#include "sql/sql.h"
#include "sql/ts_sweep.h"

namespace vorn::sql {
namespace {

constexpr size_t streamWorkerDepth = 4;

// What the workers of one run share.
struct runState {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> held{0};  // rows held by all workers of a collected run
  std::mutex mu;
  Error err;  // guarded by mu; the first failure

  void fail(const Error& e) {
    {
      std::lock_guard l(mu);
      if (err.ok()) err = e;
    }
    stop.store(true, std::memory_order_release);
  }
  bool stopped() const { return stop.load(std::memory_order_acquire); }
};

// One batch of rendered rows; rows past n are spare rows kept for their cells' storage.
struct rowBatch {
  std::vector<Row> rows;
  size_t n = 0;
};

// A worker's bounded queue of full batches, and the spent batches handed back to it.
class batchQueue {
 public:
  // Waits while streamWorkerDepth batches are queued.
  void push(rowBatch&& b) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return q_.size() < streamWorkerDepth; });
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  // The next batch; false once the queue is closed and empty.
  bool pop(rowBatch& out) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void recycle(rowBatch&& b) {
    b.n = 0;
    std::lock_guard l(mu_);
    spare_.push_back(std::move(b));
  }
  rowBatch take() {
    std::lock_guard l(mu_);
    if (spare_.empty()) return rowBatch{};
    rowBatch b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rowBatch> q_;       // guarded by mu_
  std::vector<rowBatch> spare_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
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

// A worker's rows of a streamed run, batched onto its queue.
class queueEmit {
 public:
  queueEmit(const sweepJob& job, batchQueue& q) : job_(job), q_(q), cur_(q.take()) {}
  bool memoryOver() const { return false; }
  bool row(std::string_view ent, int64_t ts, int, sweepCells cells) {
    if (cur_.n == cur_.rows.size()) cur_.rows.emplace_back();
    job_.build(ent, ts, cells, cur_.rows[cur_.n]);
    if (++cur_.n == streamBatchRows) {
      q_.push(std::move(cur_));
      cur_ = q_.take();
    }
    ++emitted_;
    return job_.perCap <= 0 || emitted_ < job_.perCap;
  }
  int64_t count() const { return emitted_; }
  void finish() {
    if (cur_.n > 0) q_.push(std::move(cur_));
    q_.close();
  }

 private:
  const sweepJob& job_;
  batchQueue& q_;
  rowBatch cur_;
  int64_t emitted_ = 0;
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

// One worker over its entity range.
template <class Emit>
void workerLoop(const sweepJob& job, std::span<const std::string> ents,
                const std::shared_ptr<engine::ReadBudget>& budget, runState& st, int64_t& skipped,
                Emit& emit) {
  std::unique_ptr<engine::ReadSession> rs = job.db->Store().NewReadSessionShared(budget);
  engine::SweepOpts opts;
  opts.Canceled = job.canceled;
  if (job.gp != nullptr) {
    opts.PruneCh = job.gp->ch.ID;
    opts.Ranges = job.gp->ranges;
    opts.Skipped = &skipped;
  }
  uint64_t calls = 0;
  for (const std::string& e : ents) {
    if (st.stopped()) break;
    if (job.canceled()) {
      st.fail(ErrCanceled);
      break;
    }
    auto walk = job.entityWalk(*rs, e);
    if (!walk.has_value()) {
      st.fail(walk.error());
      break;
    }
    if (walk->skip) continue;
    const bool resuming = walk->resuming;
    const int64_t rTS = walk->rTS;
    const int rOrd = walk->rOrd;
    Error err = sweepIntervals(*rs, job.tab->ID, job.chanIDs, e, walk->walk, opts,
                               [&](int64_t ts, int ord, int, sweepCells cells) {
                                 if (++calls % 1024 == 0) {
                                   if (st.stopped()) return false;
                                   if (job.canceled()) {
                                     st.fail(ErrCanceled);
                                     return false;
                                   }
                                   if (emit.memoryOver()) {
                                     st.fail(ErrQueryMemory);
                                     return false;
                                   }
                                 }
                                 if (resuming && ts == rTS && ord <= rOrd) return true;
                                 if (!job.match(cells)) return true;
                                 return emit.row(e, ts, ord, cells);
                               });
    if (!err.ok()) {
      st.fail(err.Is(engine::ErrReadCanceled) ? ErrCanceled : err);
      break;
    }
    if (job.perCap > 0 && emit.count() >= job.perCap) break;
  }
  rs->Close();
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
  auto work = [&](int w) {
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
    std::vector<batchQueue> queues(static_cast<size_t>(p));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(p));
    for (int w = 0; w < p; w++) {
      threads.emplace_back([&, w] {
        queueEmit emit(job, queues[size_t(w)]);
        workerLoop(job, rangeOf(ents, w, p), budget, st, skipped[size_t(w)], emit);
        emit.finish();
      });
    }
    rowBatch b;
    for (int w = 0; w < p; w++) {
      batchQueue& q = queues[size_t(w)];
      while (q.pop(b)) {
        for (size_t i = 0; i < b.n && !st.stopped(); i++) {
          auto more = sw.row(b.rows[i]);
          if (!more.has_value()) {
            sinkErr = more.error();
            st.stop.store(true, std::memory_order_release);
          } else if (!*more) {
            st.stop.store(true, std::memory_order_release);
          }
        }
        q.recycle(std::move(b));
        b = rowBatch{};
      }
    }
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
