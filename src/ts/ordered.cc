// Time-ordered passes: ORDER BY ts [DESC] with a LIMIT, answered by walking the time axis from
// the near end in passes of doubling width, one top-K parallel sweep per pass, until OFFSET +
// LIMIT rows are found or the stream writer is full.
#include <algorithm>
#include <limits>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"
#include "ts/window.h"

namespace vorn::ts {
namespace {

constexpr int64_t kBucketWidthMs = 2419200000;           // one 28-day bucket of the store
constexpr int64_t kFirstPassMs = kBucketWidthMs / 1024;  // 2,362,500 ms
constexpr int64_t kWidestPass = int64_t(1) << 62;

int64_t addSat(int64_t a, int64_t b) {
  int64_t s;
  if (__builtin_add_overflow(a, b, &s)) return std::numeric_limits<int64_t>::max();
  return s;
}

// The width of the first pass: about four times the rows still wanted at the table's mean
// density (stored rows over their time range), never wider than the usual first pass. Any
// width gives the same rows, since passes are disjoint and visited from the near end; a
// narrow first pass only spares a dense table reading far more than it needs.
int64_t firstPassWidth(dbm::DB& db, const catalog::Table& tab, int64_t need) {
  const engine::TableStats st = db.Store().TableStats(tab.ID);
  if (!st.HasTS || st.RowsApprox <= 0 || st.MaxTS <= st.MinTS) return kFirstPassMs;
  const double perMs = double(st.RowsApprox) / (double(st.MaxTS) - double(st.MinTS) + 1);
  const double w = 4 * double(need) / perMs;
  if (!(w < double(kFirstPassMs))) return kFirstPassMs;
  return std::max<int64_t>(1, int64_t(w));
}

}  // namespace

// The table's 28-day bucket windows, whose starts cut the passes and walk slices.
std::vector<segment::I64Range> bucketWindows(dbm::DB& db, const catalog::Table& tab) {
  return db.Store().BucketWindows(tab.ID);
}

std::vector<segment::I64Range> orderedSlices(std::span<const segment::I64Range> windows, int64_t from,
                                             int64_t to) {
  std::vector<segment::I64Range> out;
  int64_t cur = from;
  for (const auto& w : windows) {
    if (cur < w.Lo && w.Lo <= to) {
      out.push_back({cur, w.Lo - 1});
      cur = w.Lo;
    }
  }
  out.push_back({cur, to});
  return out;
}

std::vector<segment::I64Range> orderedPassWindows(std::span<const segment::I64Range> slices, bool desc,
                                                  int64_t firstWidth) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t bw = kBucketWidthMs;
  std::vector<segment::I64Range> out;
  auto span = [](int64_t lo, int64_t hi) { return uint64_t(hi) - uint64_t(lo); };
  auto one = [&](segment::I64Range s) {
    int64_t lo = s.Lo, hi = s.Hi;
    int64_t w = std::clamp<int64_t>(firstWidth, 1, kFirstPassMs);
    if (!desc) {
      if (lo == kMin && hi != kMax && hi >= kMin + bw) {
        out.push_back({kMin, hi - bw});
        lo = hi - (bw - 1);
      }
      while (lo != kMax && span(lo, hi) > uint64_t(w - 1)) {
        out.push_back({lo, lo + (w - 1)});
        lo += w;
        if (w < kWidestPass) w *= 2;
      }
    } else {
      if (hi == kMax && lo != kMin && lo <= kMax - bw) {
        out.push_back({lo + bw, kMax});
        hi = lo + (bw - 1);
      }
      while (hi != kMin && span(lo, hi) > uint64_t(w - 1)) {
        out.push_back({hi - (w - 1), hi});
        hi -= w;
        if (w < kWidestPass) w *= 2;
      }
    }
    out.push_back({lo, hi});
  };
  if (!desc) {
    for (const auto& s : slices) one(s);
  } else {
    for (auto it = slices.rbegin(); it != slices.rend(); ++it) one(*it);
  }
  return out;
}

probeMap clampProbe(const probeMap& probe, int64_t lo, int64_t hi) {
  probeMap out;
  const std::vector<engine::TSInterval> win{{lo, hi}};
  for (const auto& [ent, ivs] : probe) {
    auto cut = engine::IntersectIntervals(ivs, win);
    if (!cut.empty()) out.emplace(ent, std::move(cut));
  }
  return out;
}

Error emitPass(streamWriter& sw, std::vector<entRow>& rows, bool desc) {
  const size_t n = rows.size();
  for (size_t k = 0; k < n; k++) {
    entRow& r = rows[desc ? n - 1 - k : k];
    ASSIGN_OR_RETURN(bool more, sw.row(r.out));
    if (!more) return {};
  }
  return {};
}

Error sweepOrderedTS(dbm::DB& db, const catalog::Table& tab, const sweepJob& job, const Select& sel,
                     const std::vector<colspec>& cols, int64_t from, int64_t to,
                     std::span<const std::string> ents, geoPred* gp, Result& res, streamWriter* sink) {
  int64_t need = addSat(std::max<int64_t>(sel.Offset, 0), sel.Limit);
  if (overBudget(need, int64_t(cols.size()))) return ErrQueryMemory;
  std::optional<engine::TSInterval> ext;
  {
    std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSessionShared(job.budget);
    ext = rs->TSExtent(tab.ID, from, to);
    rs->Close();
  }
  if (!ext) return {};
  auto windows = bucketWindows(db, tab);
  auto slices = orderedSlices(windows, std::max(from, ext->Lo), std::min(to, ext->Hi));
  auto passes = orderedPassWindows(slices, sel.Desc, firstPassWidth(db, tab, need));
  std::vector<std::vector<entRow>> kept;
  for (const auto& pass : passes) {
    if (need < 1) break;
    if (sink != nullptr && sink->full()) break;
    sweepJob pj = job;
    pj.from = pass.Lo;
    pj.to = pass.Hi;
    pj.topK = need;
    pj.topKDesc = sel.Desc;
    pj.perCap = 0;
    if (job.probe) {
      auto clamped = std::make_shared<probeMap>(clampProbe(*job.probe, pass.Lo, pass.Hi));
      if (clamped->empty()) continue;
      pj.probe = std::move(clamped);
    }
    ASSIGN_OR_RETURN(sweepResult out, runSweep(pj, ents));
    if (gp != nullptr) gp->skipped += out.skipped;
    need -= int64_t(out.rows.size());
    if (sink != nullptr) {
      RETURN_IF_ERROR(emitPass(*sink, out.rows, sel.Desc));
    } else if (!out.rows.empty()) {
      kept.push_back(std::move(out.rows));
    }
  }
  if (sel.Desc) std::reverse(kept.begin(), kept.end());
  for (auto& rows : kept) {
    for (entRow& r : rows) res.Rows.push_back(std::move(r.out));
  }
  return {};
}

}  // namespace vorn::ts
