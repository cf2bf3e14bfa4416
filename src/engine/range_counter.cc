// The count of one entity range: the entity runs of every source and the memtables merged by
// name, each entity's rows from its stretches of timestamps (a merge where sources overlap in
// time), a filtered count's cells read in step from the blocks, or a sweep where none settles it.
#include <algorithm>
#include <atomic>
#include <memory>

#include "engine/count_job.h"

namespace vorn::engine::tablecount {
namespace {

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
    // A block's runs ascend by name: skip those below the range's start at once (a range of
    // one entity starts among a block's many).
    while (!done_ && name() < lo_) {
      const std::vector<runSum>& runs = sum_->runs;
      auto below = [&](const runSum& r, std::string_view v) { return sum_->name(r) < v; };
      run_ = size_t(std::lower_bound(runs.begin() + ptrdiff_t(run_), runs.end(), lo_, below) - runs.begin());
      if (run_ < runs.size()) {
        if (hi_ && name() >= *hi_) done_ = true;
        break;
      }
      run_ = runs.size() - 1;
      RETURN_IF_ERROR(next());
    }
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
    if (s_.sums != nullptr) return (*s_.sums)[b];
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

}  // namespace

class rangeCounter::impl {
 public:
  explicit impl(countJob& j) : j_(j), pieces_(j.chans.size()), mem_(j.chans.size()), memTS_(j.chans.size()) {}

  Result<int64_t> count(std::string_view lo, std::optional<std::string_view> hi, sourceRecs* recs) {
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
  // every timestamp as a grid's bitmap or else the timestamps at both ends.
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
    // A grid of every timestamp when they lie densely on one; else the edges.
    grid_.start(mn, mx, l.len);
    bool dense = true;
    int64_t prev = 0;
    for (size_t i = 0; i < ps.size() && dense; i++) {
      const piece& p = ps[i];
      if (i > 0) dense = grid_.fold(uint64_t(p.at(0)) - uint64_t(prev));
      if (p.n > 1 && p.ts == nullptr) dense = dense && grid_.fold(p.step);
      for (size_t k = 1; k < p.n && p.ts != nullptr && dense; k++) {
        dense = grid_.fold(uint64_t(p.ts[k]) - uint64_t(p.ts[k - 1]));
      }
      prev = p.last();
    }
    if (dense && grid_.plan()) {
      for (const piece& p : ps) {
        if (p.ts == nullptr) {
          grid_.setRun(p.first, p.step, p.n);
        } else {
          for (size_t k = 0; k < p.n; k++) grid_.set(p.ts[k]);
        }
      }
      out.add(e, l.len, mn, mx, true, l.live == int(j_.chans.size()), {}, {}, grid_.grid());
      return {};
    }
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
  gridBuilder grid_;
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

rangeCounter::rangeCounter(countJob& j) : impl_(std::make_unique<impl>(j)) {}
rangeCounter::~rangeCounter() = default;

Result<int64_t> rangeCounter::count(std::string_view lo, std::optional<std::string_view> hi, sourceRecs* recs) {
  return impl_->count(lo, hi, recs);
}

}  // namespace vorn::engine::tablecount
