// The merge of one channel of a compaction step, its block cutting and its parallel encoding.
#include "engine/compact_merge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/parallel.h"
#include "engine/read_ctx.h"
#include "engine/seg_rows.h"

namespace vorn::engine {

namespace {

// A cursor over one segment's rows that holds one decoded block and the entity run it is in,
// so that entity names are compared once per run rather than once per row.
class runCursor {
 public:
  explicit runCursor(const segment::Reader* r) : r_(r) {}

  // Moves to the start of the next run (the first one at the start); false at the end.
  Result<bool> nextRun() {
    for (;;) {
      if (run_ < blk_.Runs.size()) {
        const uint32_t from = run_ == 0 ? 0 : blk_.Runs[run_ - 1].End;
        end_ = blk_.Runs[run_].End;
        run_++;
        if (end_ < from || end_ > blk_.size()) return segment::ErrCorrupt;
        if (end_ == from) continue;
        i_ = from;
        ent_ = blk_.Runs[run_ - 1].Entity;
        return true;
      }
      if (bi_ >= r_->NumBlocks()) {
        alive_ = false;
        return false;
      }
      RETURN_IF_ERROR(r_->CompactBlock(bi_, blk_));
      bi_++;
      run_ = 0;
    }
  }

  bool alive() const { return alive_; }
  std::string_view entity() const { return ent_; }  // valid until the next block is decoded
  int64_t ts() const { return blk_.TS[i_]; }
  const segment::DecodedBlock& block() const { return blk_; }
  size_t pos() const { return i_; }
  size_t runEnd() const { return end_; }
  void setPos(size_t i) { i_ = i; }

 private:
  const segment::Reader* r_;
  segment::DecodedBlock blk_;
  size_t bi_ = 0;   // the next block to decode
  size_t run_ = 0;  // the next run of blk_
  size_t i_ = 0, end_ = 0;
  std::string_view ent_;
  bool alive_ = true;
};

// The keep-all merge (chanMerge::merge).
Result<int64_t> mergeKeepAll(std::span<const ReaderPtr> readers, record::Kind kind, blockPlan& plan) {
  std::vector<std::unique_ptr<runCursor>> in;
  in.reserve(readers.size());
  for (const ReaderPtr& r : readers) {
    if (r->Meta().Kind != kind) continue;  // none of its rows could be written
    in.push_back(std::make_unique<runCursor>(r.get()));
    ASSIGN_OR_RETURN(bool any, in.back()->nextRun());
    (void)any;
  }
  int64_t count = 0;
  std::string ent;
  std::vector<runCursor*> act;  // the inputs at ent, in input order
  heldValue last;
  int64_t lastTS = 0;
  for (;;) {
    runCursor* first = nullptr;
    for (auto& c : in) {
      if (c->alive() && (first == nullptr || c->entity() < first->entity())) first = c.get();
    }
    if (first == nullptr) break;
    ent.assign(first->entity());
    act.clear();
    for (auto& c : in) {
      if (c->alive() && c->entity() == std::string_view(ent)) act.push_back(c.get());
    }
    bool any = false;  // a row of ent was handed on
    while (!act.empty()) {
      // The input whose next row comes first (the earliest among equal ts) hands on its rows
      // up to the first that another input's next row comes before.
      size_t m = 0;
      for (size_t j = 1; j < act.size(); j++) {
        if (act[j]->ts() < act[m]->ts()) m = j;
      }
      int64_t upTo = INT64_MAX;
      for (size_t j = 0; j < act.size(); j++) {
        if (j == m) continue;
        const int64_t t = act[j]->ts();  // above act[m]'s when j < m
        upTo = std::min(upTo, j < m ? t - 1 : t);
      }
      runCursor& c = *act[m];
      bool gone = false;
      for (;;) {
        const segment::DecodedBlock& b = c.block();
        const int64_t* ts = b.TS.data();
        size_t i = c.pos();
        const size_t e = c.runEnd();
        for (; i < e && ts[i] <= upTo; i++) {
          if (any && ts[i] == lastTS && last.same(kind, b, i)) continue;
          if (!any) {
            RETURN_IF_ERROR(plan.entity(ent));
            any = true;
          }
          RETURN_IF_ERROR(plan.row(ts[i], b, i));
          lastTS = ts[i];
          last.assign(kind, b, i);
          count++;
        }
        c.setPos(i);
        if (i < e) break;  // another input's row comes next
        ASSIGN_OR_RETURN(bool more, c.nextRun());
        if (!more || c.entity() != std::string_view(ent)) {
          gone = true;
          break;
        }
      }
      if (gone) act.erase(act.begin() + ptrdiff_t(m));
    }
    if (any) RETURN_IF_ERROR(plan.endEntity());
  }
  return count;
}

// One input of the latest-value merge: its cursor and current row.
struct mergeInput {
  explicit mergeInput(const segment::Reader* r) : rows(r) {}
  Result<bool> advance() {
    auto r = rows.next(&ent, &ts, val);
    if (!r.has_value()) return r.error();
    alive = *r;
    return alive;
  }
  segRows rows;
  bool alive = false;
  std::string_view ent;  // valid until the next advance
  int64_t ts = 0;
  record::Value val;
};

// The latest-value merge (chanMerge::merge).
Result<int64_t> mergeLatest(std::span<const ReaderPtr> readers, record::Kind kind, const horizonMap* tombs,
                            blockPlan& plan) {
  std::vector<std::unique_ptr<mergeInput>> in;
  in.reserve(readers.size());
  for (const ReaderPtr& r : readers) {
    in.push_back(std::make_unique<mergeInput>(r.get()));
    ASSIGN_OR_RETURN(bool ok, in.back()->advance());
    (void)ok;
  }
  int64_t count = 0;
  std::string ent;
  int64_t ts = 0;
  record::Value val;
  for (;;) {
    mergeInput* min = nullptr;
    for (auto& x : in) {
      if (x->alive && (!min || x->ent < min->ent)) min = x.get();
    }
    if (!min) break;
    ent.assign(min->ent);
    bool have = false;
    for (auto& x : in) {
      while (x->alive && x->ent == ent) {
        if (x->val.Kind == kind && (!have || x->ts >= ts)) {
          have = true;
          ts = x->ts;
          assignValue(val, x->val);
        }
        ASSIGN_OR_RETURN(bool more, x->advance());
        (void)more;
      }
    }
    if (!have) continue;
    if (tombs) {
      auto t = tombs->find(asKey(ent));
      if (t != tombs->end() && t->second >= ts) continue;
    }
    count++;
    RETURN_IF_ERROR(plan.entity(ent));
    RETURN_IF_ERROR(plan.rowValue(ts, val));
    RETURN_IF_ERROR(plan.endEntity());
  }
  return count;
}

// Chunks of a compaction step waiting to be encoded. The merges queue them and the step's
// workers encode them; a merge that finds the queue full encodes the oldest queued chunk
// itself, so that no more than `limit` chunks of rows wait at once.
// What the channels of a streamed merge share: the chunks each has cut, in order, the bytes
// they hold, and which channel is being written. A channel's merge waits before it queues a
// chunk while its share of the buffer is full: the channel being written against its own
// chunks, every other against all the chunks cut ahead of their turn. A share that holds
// nothing always takes one chunk, so every merge moves on and the channel being written never
// waits for the others.
class streamState {
 public:
  streamState(size_t channels, int64_t aheadBytes)
      : ahead_(std::max<int64_t>(aheadBytes, 1)), chans_(channels) {}

  // Queues channel i's next chunk once there is room; false when the step was stopped.
  bool admit(size_t i, std::unique_ptr<rowChunk> c) {
    const int64_t w = c->weight;
    UniqueLock l(mu_);
    cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      if (stopped_) return true;
      const int64_t held = i == cur_ ? chans_[i].bytes : total_ - chans_[cur_].bytes;
      return held == 0 || held + w <= ahead_;
    });
    if (stopped_) return false;
    c->stream = i;
    chans_[i].bytes += w;
    total_ += w;
    chans_[i].chunks.push_back(std::move(c));
    return true;
  }
  // A chunk is encoded: it is charged for its blocks from now on (far fewer bytes than its
  // rows), and the writer may be waiting for it.
  void encoded(rowChunk& c) {
    MutexLock l(mu_);
    const int64_t now = int64_t(c.image.bytes().size());
    chans_[c.stream].bytes += now - c.weight;
    total_ += now - c.weight;
    c.weight = now;
    c.encoded.store(true);
    cv_.notify_all();
  }
  // Channel i's merge has ended (with m.err and m.rows set).
  void mergeEnded(size_t i) {
    MutexLock l(mu_);
    chans_[i].ended = true;
    cv_.notify_all();
  }
  // Channel i's next chunk in order once it is encoded; null after its last one (or when the
  // step was stopped). Channel i is the one being written from now on.
  std::unique_ptr<rowChunk> next(size_t i) {
    UniqueLock l(mu_);
    if (cur_ != i) {
      cur_ = i;
      cv_.notify_all();
    }
    perChan& c = chans_[i];
    cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return stopped_ || (c.chunks.empty() ? c.ended : c.chunks.front()->encoded.load());
    });
    if (stopped_ || c.chunks.empty()) return nullptr;
    std::unique_ptr<rowChunk> k = std::move(c.chunks.front());
    c.chunks.pop_front();
    c.bytes -= k->weight;
    total_ -= k->weight;
    cv_.notify_all();
    return k;
  }
  // Wakes every merge waiting for room; they stop at their next chunk.
  void stop() {
    MutexLock l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  struct perChan {
    std::deque<std::unique_ptr<rowChunk>> chunks;
    int64_t bytes = 0;
    bool ended = false;
  };
  const int64_t ahead_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<perChan> chans_ ABSL_GUARDED_BY(mu_);
  int64_t total_ ABSL_GUARDED_BY(mu_) = 0;
  size_t cur_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// The chunks waiting for an encoder. A full queue has the thread that queues encode the oldest
// chunk itself, so the queue never holds more than its limit.
class chunkQueue {
 public:
  chunkQueue(size_t limit, streamState& st) : limit_(std::max<size_t>(limit, 1)), st_(st) {}

  void push(const chanMerge& m, rowChunk& c) {
    UniqueLock l(mu_);
    while (q_.size() >= limit_) {
      task t = q_.front();
      q_.pop_front();
      l.unlock();
      run(t);
      l.lock();
    }
    q_.push_back(task{&m, &c});
    cv_.notify_one();
  }
  void work() {
    for (;;) {
      UniqueLock l(mu_);
      cv_.wait(l.native(), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !q_.empty(); });
      if (q_.empty()) return;
      task t = q_.front();
      q_.pop_front();
      l.unlock();
      run(t);
    }
  }
  void close() {
    MutexLock l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct task {
    const chanMerge* m;
    rowChunk* c;
  };
  void run(const task& t) {
    t.m->encode(*t.c);
    st_.encoded(*t.c);
  }
  const size_t limit_;
  streamState& st_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<task> q_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// "engine: compaction step stopped" (a merge's chunk refused after the step failed elsewhere)
const Error errStepStopped = Error::Sentinel("engine: compaction step stopped");

// Writes channel m's chunks, in order, as they come out of st.
Error writeStreamed(streamState& st, size_t i, chanMerge& m, const streamedOutput& out) {
  ASSIGN_OR_RETURN(segment::Writer * w, out.begin(m));
  while (std::unique_ptr<rowChunk> c = st.next(i)) {
    RETURN_IF_ERROR(c->err);
    RETURN_IF_ERROR(w->AppendBlocks(*c->writer, c->image.bytes()));
    m.sums.insert(m.sums.end(), c->sums.sums.begin(), c->sums.sums.end());
    for (size_t r = 0; r < c->runs.size(); r++) out.note(c->runEntity(r));
  }
  RETURN_IF_ERROR(m.err);
  return out.end(m);
}

}  // namespace

Error replayChunk(const rowChunk& c, record::Kind kind, segment::Writer& w, limiter* lim) {
  const bool text = kind != record::KindF64 && kind != record::KindI64;
  std::vector<std::string_view> views;
  size_t row = 0, cut = 0;
  for (size_t r = 0; r < c.runs.size(); r++) {
    const std::string_view e = c.runEntity(r);
    while (row < c.runs[r].rowEnd) {
      // The run's rows up to its end or the next cut.
      const size_t end = cut < c.cuts.size() ? std::min(c.runs[r].rowEnd, c.cuts[cut]) : c.runs[r].rowEnd;
      const size_t n = end - row;
      int64_t cost = int64_t(n) * (int64_t(e.size()) + 16);
      if (text) {
        views.resize(n);
        for (size_t k = 0; k < n; k++) {
          const size_t from = row + k == 0 ? 0 : c.textEnd[row + k - 1];
          views[k] = std::string_view(c.text).substr(from, c.textEnd[row + k] - from);
          cost += int64_t(views[k].size());
        }
      }
      if (lim) lim->wait(cost);
      RETURN_IF_ERROR(w.AppendRun(e, std::span<const int64_t>(c.ts).subspan(row, n),
                                  text ? nullptr : c.nums.data() + row, text ? views.data() : nullptr));
      row = end;
      while (cut < c.cuts.size() && c.cuts[cut] == row) {
        RETURN_IF_ERROR(w.CutBlock());
        cut++;
      }
    }
  }
  return {};
}

// ---- blockPlan ----

blockPlan::blockPlan(record::Kind kind, size_t blockRows, size_t chunkRows, Done done)
    : kind_(kind),
      blockRows_(std::max<size_t>(blockRows, 1)),
      chunkRows_(std::max<size_t>(chunkRows, 1)),
      done_(std::move(done)),
      chunk_(std::make_unique<rowChunk>()),
      tail_(kTailRows) {}

Error blockPlan::endEntity() {
  const bool cut = rows_ >= kLongRun;
  if (cut) RETURN_IF_ERROR(cutBlock());
  for (; n_ > 0; n_--, head_ = (head_ + 1) % kTailRows) RETURN_IF_ERROR(push(tail_[head_]));
  head_ = 0;
  rows_ = 0;
  return cut ? cutBlock() : Error();
}

Error blockPlan::finish() {
  if (chunk_->rows() == 0) return {};
  RETURN_IF_ERROR(done_(std::move(chunk_)));
  chunk_ = std::make_unique<rowChunk>();
  newRun_ = true;
  fill_ = 0;
  return {};
}

Error blockPlan::push(const held& h) {
  rowChunk& c = *chunk_;
  if (newRun_) {
    c.names.append(ent_);
    c.runs.push_back(rowChunk::run{c.names.size(), 0});
    newRun_ = false;
  }
  c.ts.push_back(h.ts);
  if (kind_ == record::KindF64 || kind_ == record::KindI64) {
    c.nums.push_back(h.v.num);
  } else {
    c.text.append(h.v.str);
    c.textEnd.push_back(c.text.size());
  }
  c.runs.back().rowEnd = c.rows();
  if (++fill_ == blockRows_) {  // the writer flushes a full block by itself
    fill_ = 0;
    return boundary();
  }
  return {};
}

Error blockPlan::cutBlock() {
  if (fill_ == 0) return {};
  chunk_->cuts.push_back(chunk_->rows());
  fill_ = 0;
  return boundary();
}

Error blockPlan::boundary() {
  if (chunk_->rows() < chunkRows_) return {};
  RETURN_IF_ERROR(done_(std::move(chunk_)));
  chunk_ = std::make_unique<rowChunk>();
  newRun_ = true;
  return {};
}

// ---- one channel ----

Result<int64_t> chanMerge::merge(blockPlan& plan, bool keepAll, const horizonMap* tombs) {
  ASSIGN_OR_RETURN(int64_t n, keepAll ? mergeKeepAll(readers, kind, plan) : mergeLatest(readers, kind, tombs, plan));
  RETURN_IF_ERROR(plan.finish());
  return n;
}

void chanMerge::encode(rowChunk& c) const {
  c.writer = std::make_unique<segment::Writer>(c.image, meta(), int(blockRows));
  c.writer->SetIndexed(indexed);
  c.writer->SetBlockObserver(&c.sums);
  c.err = replayChunk(c, kind, *c.writer, nullptr);
  if (c.err.ok()) c.err = c.writer->CutBlock();
  // The rows are in the image now, and the join needs only the blocks, their index and the
  // entity runs: a channel's chunks wait for it all together, so their rows and the writers'
  // block buffers would otherwise hold many times the input in memory.
  c.writer->ReleaseBuffers();
  std::vector<int64_t>().swap(c.ts);
  std::vector<uint64_t>().swap(c.nums);
  std::string().swap(c.text);
  std::vector<size_t>().swap(c.textEnd);
  std::vector<size_t>().swap(c.cuts);
}

Result<int64_t> mergeChannelInto(chanMerge& m, segment::Writer& w, bool keepAll, const horizonMap* tombs,
                                 limiter* lim, const std::function<void(std::string_view)>& note) {
  blockPlan plan(m.kind, m.blockRows, 1, [&](std::unique_ptr<rowChunk> c) -> Error {
    for (size_t r = 0; r < c->runs.size(); r++) note(c->runEntity(r));
    return replayChunk(*c, m.kind, w, lim);
  });
  return m.merge(plan, keepAll, tombs);
}

Error mergeChannelsStreamed(std::span<chanMerge* const> chans, bool keepAll, const horizonMap* tombs,
                            size_t chunkRows, size_t workers, int64_t aheadBytes, const streamedOutput& out) {
  workers = std::max<size_t>(workers, 1);
  streamState st(chans.size(), aheadBytes);
  chunkQueue q(2 * workers, st);
  std::vector<std::jthread> encoders, merges;
  for (size_t i = 0; i < workers; i++) encoders.emplace_back([&q] { q.work(); });
  for (size_t i = 0; i < chans.size(); i++) {
    merges.emplace_back([&, i] {
      chanMerge& m = *chans[i];
      blockPlan plan(m.kind, m.blockRows, chunkRows, [&](std::unique_ptr<rowChunk> c) -> Error {
        rowChunk& k = *c;
        k.weight = int64_t(k.names.size() + k.text.size() + 8 * (k.ts.size() + k.nums.size() + k.textEnd.size()));
        if (!st.admit(i, std::move(c))) return errStepStopped;
        q.push(m, k);
        return {};
      });
      auto n = m.merge(plan, keepAll, tombs);
      m.readers.clear();  // the inputs' mappings are not needed any more
      if (!n.has_value()) {
        m.err = n.error();
      } else {
        m.rows = *n;
      }
      st.mergeEnded(i);
    });
  }
  Error err;
  for (size_t i = 0; i < chans.size() && err.ok(); i++) err = writeStreamed(st, i, *chans[i], out);
  if (!err.ok()) st.stop();
  merges.clear();  // joined: a merge refused its next chunk or ended
  q.close();
  encoders.clear();  // joined: every queued chunk is encoded
  return err;
}

}  // namespace vorn::engine
