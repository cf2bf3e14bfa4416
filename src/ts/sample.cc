// SAMPLE BY: the aggregates, the two bucket plans and FILL.
#include "ts/sample.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/select.h"

namespace vorn::ts {
namespace {

using u128 = unsigned __int128;

// Ends a scan at its first sample (never leaves this file).
const Error errFirstSample = Error::Sentinel("sql: first sample found");

Error errTooLarge() { return Error::New("sql: SAMPLE BY range is too large"); }

std::string u128Text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(char('0' + int(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Error errBuckets(u128 n) { return Errorf("sql: SAMPLE BY produces {} buckets", u128Text(n)); }

// The buckets of a statement. Offsets from the first bucket's start are kept unsigned: the
// whole [B, To] may span more than the int64 range holds.
struct sampleGeom {
  int64_t from = 0;
  int64_t to = 0;
  int64_t b = 0;       // the first bucket's start
  uint64_t w = 1;      // the width
  uint64_t span = 0;   // To - B
  u128 count = 0;      // span / w + 1
  int64_t startOf(uint64_t k) const { return int64_t(uint64_t(b) + k * w); }
  uint64_t bucketOf(int64_t ts) const { return (uint64_t(ts) - uint64_t(b)) / w; }
  // The last ts of bucket k, clipped to To.
  int64_t endOf(uint64_t k) const {
    u128 off = u128(k) * w + (w - 1);
    if (off > span) off = span;
    return int64_t(uint64_t(b) + uint64_t(off));
  }
};

// The checks both plans share, in order.
vorn::Result<sampleGeom> geomOf(const Select& sel) {
  if (!sel.HasEnt) return Error::New("sql: SAMPLE BY needs WHERE entity = '...'");
  if (!sel.HasFrom || !sel.HasTo) return Error::New("sql: SAMPLE BY needs a bounded ts range");
  if (sel.SampleBy <= 0) return Error::New("sql: SAMPLE BY needs a positive width");
  sampleGeom g;
  g.from = sel.From;
  g.to = sel.To;
  g.w = uint64_t(sel.SampleBy);
  int64_t m = sel.From % sel.SampleBy;
  if (m < 0) m += sel.SampleBy;
  if (__builtin_sub_overflow(sel.From, m, &g.b) || g.b > sel.From || sel.To < g.b) return errTooLarge();
  g.span = uint64_t(sel.To) - uint64_t(g.b);
  g.count = u128(g.span / g.w) + 1;
  return g;
}

// The aggregate columns of a statement, and the channels they read: aggregates of one
// channel share one scan and one state per bucket (every aggregate feeds the same state).
struct aggCol {
  size_t pos = 0;
  aggregator agg;
  size_t group = 0;
  std::optional<Cell> carry;  // FILL(PREV): the last non-NULL cell, for the whole statement
  std::vector<Cell> cells;    // the current chunk's cells
};
struct chanGroup {
  uint32_t ch = 0;
  std::vector<aggState> st;  // one per bucket of the chunk (n == 0: no sample yet)
};
struct samplePlan {
  std::vector<aggCol> aggs;
  std::vector<chanGroup> groups;
};

vorn::Result<samplePlan> planCols(const std::vector<colspec>& cols) {
  samplePlan p;
  for (size_t i = 0; i < cols.size(); i++) {
    const colspec& c = cols[i];
    if (c.agg.empty()) {
      if (c.isEntity || c.isTS) continue;
      return Errorf("sql: bare column {} needs an aggregate under SAMPLE BY", Quote(c.name));
    }
    ASSIGN_OR_RETURN(aggregator a, newAgg(c.agg, c.ch));
    size_t g = 0;
    while (g < p.groups.size() && p.groups[g].ch != c.ch.ID) g++;
    if (g == p.groups.size()) p.groups.push_back(chanGroup{c.ch.ID, {}});
    p.aggs.push_back(aggCol{i, std::move(a), g, std::nullopt, {}});
  }
  return p;
}

// The channel's samples of the entity in [lo, hi] in ts order. A mutable table keeps only its
// newest sample once merged, so only that one is given, whether or not it is merged yet.
Error scanSamples(dbm::DB& db, const catalog::Table& tab, uint32_t ch, std::string_view entity, int64_t lo,
                  int64_t hi, engine::Store::SampleFn fn) {
  if (!tab.Mutable) return db.Store().ScanChannel(tab.ID, ch, entity, lo, hi, fn);
  ASSIGN_OR_RETURN(std::optional<engine::Sample> newest, db.Store().Latest(tab.ID, ch, entity, kMaxTS));
  if (!newest.has_value() || newest->TS < lo || newest->TS > hi) return {};
  return fn(*newest);
}

// Feeds the samples of [lo, hi] into st[0, n), the state of bucket first at index 0, and
// adds the number of samples fed to *fed.
Error scanRange(dbm::DB& db, const catalog::Table& tab, const Select& sel, const sampleGeom& g, uint32_t ch,
                aggState* st, size_t n, uint64_t first, int64_t lo, int64_t hi, int64_t* fed) {
  // Samples come in ts order: the bucket index is worked out again only past the current
  // bucket's end.
  uint64_t k = 0;
  int64_t end = std::numeric_limits<int64_t>::min();
  bool started = false;
  int64_t count = 0;
  Error err = scanSamples(db, tab, ch, sel.Entity, lo, hi, [&](const engine::Sample& smp) -> Error {
    if (!started || smp.TS > end) {
      uint64_t b = g.bucketOf(smp.TS);
      k = b - first;
      end = g.endOf(b);
      started = true;
    }
    if (k < n) {
      aggregator::feed(st[k], smp.Val);
      count++;
    }
    return {};
  });
  *fed += count;
  return err;
}

// A chunk of many buckets is read in up to kScanParts slices of whole buckets. The first slice
// is read on the statement's task; when it held many samples (a dense history) the other
// slices are read at once on tasks of their own, each into its own buckets' states, else one
// after the other. The states come out the same either way.
constexpr size_t kScanParts = 8;
constexpr size_t kMinBucketsPerPart = 64;
constexpr int64_t kParallelSamples = 16384;

Error scanChunk(dbm::DB& db, const catalog::Table& tab, const Select& sel, const sampleGeom& g, chanGroup& grp,
                uint64_t first, int64_t lo, int64_t hi, bool* any) {
  const size_t n = grp.st.size();
  size_t parts = std::min<size_t>({kScanParts, size_t(std::max(1u, std::thread::hardware_concurrency())),
                                   n / kMinBucketsPerPart});
  int64_t fed = 0;
  if (parts < 2) {
    RETURN_IF_ERROR(scanRange(db, tab, sel, g, grp.ch, grp.st.data(), n, first, lo, hi, &fed));
    *any = *any || fed > 0;
    return {};
  }
  const size_t per = (n + parts - 1) / parts;
  parts = (n + per - 1) / per;
  auto window = [&](size_t b0, size_t b1, int64_t* plo, int64_t* phi) {
    *plo = std::max(lo, g.startOf(first + b0));
    *phi = std::min(hi, g.endOf(first + b1 - 1));
  };
  int64_t plo, phi;
  window(0, per, &plo, &phi);
  RETURN_IF_ERROR(scanRange(db, tab, sel, g, grp.ch, grp.st.data(), per, first, plo, phi, &fed));
  if (fed < kParallelSamples) {
    window(per, n, &plo, &phi);
    RETURN_IF_ERROR(scanRange(db, tab, sel, g, grp.ch, grp.st.data() + per, n - per, first + per, plo, phi, &fed));
    *any = *any || fed > 0;
    return {};
  }
  std::vector<Error> errs(parts);
  std::vector<int64_t> feds(parts, 0);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(parts - 1);
    for (size_t i = 1; i < parts; i++) {
      tasks.emplace_back([&, i] {
        size_t b0 = i * per, b1 = std::min(n, b0 + per);
        int64_t tlo, thi;
        window(b0, b1, &tlo, &thi);
        errs[i] = scanRange(db, tab, sel, g, grp.ch, grp.st.data() + b0, b1 - b0, first + b0, tlo, thi, &feds[i]);
      });
    }
  }
  for (size_t i = 1; i < parts; i++) {
    RETURN_IF_ERROR(errs[i]);
    fed += feds[i];
  }
  *any = *any || fed > 0;
  return {};
}

// The ts of the first sample in [lo, To] of any group's channel; none when there is none.
vorn::Result<std::optional<int64_t>> nextSample(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                                                const samplePlan& p, int64_t lo, int64_t to) {
  std::optional<int64_t> best;
  for (const chanGroup& grp : p.groups) {
    int64_t hi = best.has_value() ? *best : to;
    if (hi < lo) continue;
    Error err = scanSamples(db, tab, grp.ch, sel.Entity, lo, hi, [&](const engine::Sample& smp) -> Error {
      if (!best.has_value() || smp.TS < *best) best = smp.TS;
      return errFirstSample;
    });
    if (!err.ok() && !err.Is(errFirstSample)) return err;
  }
  return best;
}

// The cells of one aggregate column for buckets [0, n) of its group's states.
void resultCells(aggCol& a, const chanGroup& grp, size_t n) {
  a.cells.resize(n);
  for (size_t k = 0; k < n; k++) {
    const aggState& st = grp.st[k];
    a.cells[k] = st.n > 0 ? a.agg.result(st) : Cell();
  }
}

// Cancel test and memory guard, run before appending a row when the rows already held are
// a multiple of 1024.
Error beforeAppend(const Result& res, size_t ncols, const cancelFn& canceled, bool guard) {
  if (res.Rows.size() % 1024 != 0) return {};
  return cancelOrMemory(canceled, guard && overBudget(int64_t(res.Rows.size()), int64_t(ncols)));
}

Row bucketRow(const std::vector<colspec>& cols, const samplePlan& p, const Select& sel, int64_t start, size_t k) {
  Row row(cols.size());
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].agg.empty()) {
      if (cols[i].isEntity) row[i] = sel.Entity;
      else if (cols[i].isTS) row[i] = start;
    }
  }
  for (const aggCol& a : p.aggs) row[a.pos] = a.cells[k];
  return row;
}

}  // namespace

Cell aggregator::result(const aggState& s) const {
  switch (f_) {
    case fn::avg:
      return s.sum / double(s.n);
    case fn::sum:
      return s.sum;
    case fn::min:
      return s.min;
    case fn::max:
      return s.max;
    case fn::count:
      return s.n;
    case fn::first:
      return cellVal(ch_, s.first);
    case fn::last:
      return cellVal(ch_, s.last);
  }
  return Cell();
}

vorn::Result<aggregator> newAgg(std::string_view name, const catalog::Channel& ch) {
  using fn = aggregator::fn;
  bool numeric = ch.Kind == record::KindF64 || ch.Kind == record::KindI64;
  auto num = [&](fn f) -> vorn::Result<aggregator> {
    if (!numeric) return Errorf("sql: {}() needs a numeric channel", name);
    return aggregator(f, ch);
  };
  if (name == "avg") return num(fn::avg);
  if (name == "sum") return num(fn::sum);
  if (name == "min") return num(fn::min);
  if (name == "max") return num(fn::max);
  if (name == "count") return aggregator(fn::count, ch);
  if (name == "first") return aggregator(fn::first, ch);
  if (name == "last") return aggregator(fn::last, ch);
  return Errorf("sql: unknown aggregate {}", Quote(name));
}

void applyFill(std::vector<Cell>& cells, std::string_view mode) {
  if (mode != "linear") return;
  const size_t n = cells.size();
  size_t i = 0;
  while (i < n) {
    if (!IsNull(cells[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < n && IsNull(cells[j])) j++;
    // cells [i, j) are NULL
    if (i >= 1 && j < n && std::holds_alternative<double>(cells[i - 1]) &&
        std::holds_alternative<double>(cells[j])) {
      double lo = std::get<double>(cells[i - 1]);
      double hi = std::get<double>(cells[j]);
      for (size_t k = i; k < j; k++) {
        cells[k] = (hi - lo) * double(k - i + 1) / double(j - i + 1) + lo;
      }
    }
    i = j;
  }
}

Error sampleRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, Result& res, const cancelFn& canceled) {
  if (sel.Fill == "linear") return sampleRowsLinear(db, tab, cols, sel, res, canceled);
  return sampleRowsChunked(db, tab, cols, sel, res, canceled);
}

Error sampleRowsChunked(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                        const Select& sel, Result& res, const cancelFn& canceled) {
  ASSIGN_OR_RETURN(sampleGeom g, geomOf(sel));
  if (g.count > u128(std::numeric_limits<int64_t>::max())) return errBuckets(g.count);
  const uint64_t count = uint64_t(g.count);
  ASSIGN_OR_RETURN(samplePlan p, planCols(cols));
  std::optional<uint64_t> stopAt;
  if (sel.Limit > 0 && !sel.Desc) stopAt = uint64_t(sel.Limit) + uint64_t(std::max<int64_t>(sel.Offset, 0));
  if (sel.Unsatisfiable) return {};
  const bool fill = !sel.Fill.empty();
  const bool prev = sel.Fill == "prev";

  uint64_t s = 0;
  while (s < count) {
    // Once per chunk: a long run of chunks without a row to append stays cancellable.
    RETURN_IF_ERROR(cancelOrMemory(canceled));
    const uint64_t n = std::min<uint64_t>(uint64_t(sampleChunkBuckets), count - s);
    const int64_t lo = std::max(g.from, g.startOf(s));
    const int64_t hi = g.endOf(s + n - 1);
    bool any = false;
    for (chanGroup& grp : p.groups) {
      grp.st.assign(n, aggState{});
      RETURN_IF_ERROR(scanChunk(db, tab, sel, g, grp, s, lo, hi, &any));
    }
    if (!any && !fill) {
      // Nothing to answer in this chunk: go on at the bucket of the next sample.
      if (hi >= g.to) break;
      ASSIGN_OR_RETURN(std::optional<int64_t> next, nextSample(db, tab, sel, p, hi + 1, g.to));
      if (!next.has_value()) break;
      s = g.bucketOf(*next);
      continue;
    }
    for (aggCol& a : p.aggs) {
      resultCells(a, p.groups[a.group], n);
      if (prev) {
        for (Cell& c : a.cells) {
          if (IsNull(c)) {
            if (a.carry.has_value()) c = *a.carry;
          } else {
            a.carry = c;
          }
        }
      } else {
        applyFill(a.cells, sel.Fill);
      }
    }
    for (uint64_t k = 0; k < n; k++) {
      if (!fill) {
        bool allNull = true;
        for (const aggCol& a : p.aggs) allNull = allNull && IsNull(a.cells[k]);
        if (allNull) continue;
      }
      RETURN_IF_ERROR(beforeAppend(res, cols.size(), canceled, true));
      res.Rows.push_back(bucketRow(cols, p, sel, g.startOf(s + k), k));
      if (stopAt.has_value() && res.Rows.size() >= *stopAt) return {};
    }
    s += n;
  }
  return {};
}

Error sampleRowsLinear(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                       const Select& sel, Result& res, const cancelFn& canceled) {
  ASSIGN_OR_RETURN(sampleGeom g, geomOf(sel));
  if (g.count > u128(sampleLinearMaxBuckets)) return errBuckets(g.count);
  const size_t count = size_t(g.count);
  if (overBudget(int64_t(count), int64_t(cols.size()))) return ErrQueryMemory;
  ASSIGN_OR_RETURN(samplePlan p, planCols(cols));
  if (sel.Unsatisfiable) return {};
  for (chanGroup& grp : p.groups) {
    RETURN_IF_ERROR(cancelOrMemory(canceled));
    grp.st.assign(count, aggState{});
    bool any = false;
    RETURN_IF_ERROR(scanChunk(db, tab, sel, g, grp, 0, g.from, g.to, &any));
  }
  for (aggCol& a : p.aggs) {
    resultCells(a, p.groups[a.group], count);
    applyFill(a.cells, "linear");
  }
  for (chanGroup& grp : p.groups) std::vector<aggState>().swap(grp.st);
  res.Rows.reserve(res.Rows.size() + count);
  for (size_t k = 0; k < count; k++) {
    RETURN_IF_ERROR(beforeAppend(res, cols.size(), canceled, false));
    res.Rows.push_back(bucketRow(cols, p, sel, g.startOf(k), k));
  }
  return {};
}

}  // namespace vorn::ts
