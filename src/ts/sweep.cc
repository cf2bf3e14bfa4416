// The row sweep of a time-series SELECT: the channels read for every row and where the geo
// and filter cells sit among them, the entity list, the row cap, the index probe, the row test
// and rendering, and the choice among a sorted window, time-ordered passes, a streamed and a
// collected parallel sweep.
#include <algorithm>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"

namespace vorn::ts {
namespace {

// a + b for non-negative counts, saturating at the largest int64.
int64_t addSat(int64_t a, int64_t b) {
  int64_t s;
  if (__builtin_add_overflow(a, b, &s)) return std::numeric_limits<int64_t>::max();
  return s;
}

// The sorted window's order: key by key, a present cell before NULL in either direction; then
// the earlier ts, the lower ord, the smaller entity.
rowLessFn windowLess(std::vector<windowKey> keys) {
  return [keys = std::move(keys)](const entRow& a, const entRow& b) {
    for (const windowKey& k : keys) {
      const Cell& x = a.out[size_t(k.col)];
      const Cell& y = b.out[size_t(k.col)];
      const bool xn = IsNull(x), yn = IsNull(y);
      if (xn != yn) return yn;  // the present one first
      if (xn) continue;
      int c = cmpCell(x, y);
      if (c != 0) return k.desc ? c > 0 : c < 0;
    }
    if (a.ts != b.ts) return a.ts < b.ts;
    if (a.ord != b.ord) return a.ord < b.ord;
    return a.ent < b.ent;
  };
}

// Sets a cell to a text, reusing the buffer of a text cell.
void setText(Cell& c, std::string_view s) {
  if (auto* p = std::get_if<std::string>(&c)) {
    p->assign(s.data(), s.size());
  } else {
    c.emplace<std::string>(s);
  }
}

void appendRows(Result& res, std::vector<entRow>& rows) {
  res.Rows.reserve(res.Rows.size() + rows.size());
  for (entRow& r : rows) res.Rows.push_back(std::move(r.out));
}

}  // namespace

bool rowMatches(const std::vector<boundFilter>& fchs, std::span<const int> fIdx, sweepCells cells) {
  for (size_t i = 0; i < fchs.size(); i++) {
    const engine::NullValue& c = cells[size_t(fIdx[i])];
    if (!filterHit(fchs[i], c.Valid, c.Val)) return false;
  }
  return true;
}

Error sweepRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                const Select& sel, geoPred* gp, const std::vector<boundFilter>& fchs, int64_t from,
                int64_t to, Result& res, const cancelFn& canceled, streamWriter* sink,
                const std::vector<windowKey>* windowSort) {
  // 1-3: the cells of every row.
  sweepJob job;
  std::vector<int> colCell(cols.size(), -1);
  for (size_t i = 0; i < cols.size(); i++) {
    if (cols[i].isEntity || cols[i].isTS) continue;
    colCell[i] = int(job.chanIDs.size());
    job.chanIDs.push_back(cols[i].ch.ID);
  }
  if (job.chanIDs.empty()) {
    for (const auto& ch : tab.Channels) {
      if (!ch.Hidden) job.chanIDs.push_back(ch.ID);
    }
  }
  auto cellOf = [&job](uint32_t id) {
    auto it = std::find(job.chanIDs.begin(), job.chanIDs.end(), id);
    if (it != job.chanIDs.end()) return int(it - job.chanIDs.begin());
    job.chanIDs.push_back(id);
    return int(job.chanIDs.size() - 1);
  };
  const int geoCell = gp != nullptr ? cellOf(gp->ch.ID) : -1;
  std::vector<int> fIdx;
  for (const boundFilter& bf : fchs) fIdx.push_back(cellOf(bf.ch.ID));

  // 4: entities.
  ASSIGN_OR_RETURN(std::vector<std::string> ents, selEntities(db, tab, sel));
  // 5: the row cap.
  const int64_t rowCap = sel.Limit > 0 && !sel.Ordered ? addSat(std::max<int64_t>(sel.Offset, 0), sel.Limit) : 0;
  // 6: the index probe.
  ASSIGN_OR_RETURN(probeOutcome probed, indexProbe(db, tab, fchs, from, to));
  if (probed.probe) {
    job.fchs = withoutFilter(fchs, probed.idx);
    ents = probeEnts(ents, *probed.probe);
    job.probe = probed.probe;
  } else {
    job.fchs = fchs;
  }
  // 7: the job.
  job.db = &db;
  job.tab = &tab;
  job.from = from;
  job.to = to;
  job.gp = gp;
  job.perCap = rowCap;
  job.canceled = canceled;
  job.serial = rowCap > 0 && !job.probe && job.fchs.empty() && gp == nullptr;
  const int64_t ncols = int64_t(cols.size());
  if (sink == nullptr) job.budgetAt = [ncols](int64_t held) { return overBudget(held, ncols); };
  job.match = [gp, geoCell, &fchs, fIdx](sweepCells cells) {
    if (gp != nullptr) {
      const engine::NullValue& g = cells[size_t(geoCell)];
      if (!g.Valid || !gp->match(g.Val)) return false;
    }
    return rowMatches(fchs, fIdx, cells);
  };
  job.build = [&cols, colCell](std::string_view ent, int64_t ts, sweepCells cells, Row& out) {
    out.resize(cols.size());
    for (size_t i = 0; i < cols.size(); i++) {
      const colspec& c = cols[i];
      if (c.isEntity) {
        setText(out[i], ent);
      } else if (c.isTS) {
        out[i] = ts;
      } else if (const engine::NullValue& v = cells[size_t(colCell[i])]; v.Valid) {
        cellValInto(out[i], c.ch, v.Val);
      } else {
        out[i] = std::monostate{};
      }
    }
  };
  job.everyRow = gp == nullptr && fchs.empty();
  for (size_t i = 0; i < cols.size(); i++) {
    const colspec& c = cols[i];
    job.outCols.push_back({c.isEntity ? -1 : c.isTS ? -2 : colCell[i], c.isEntity || c.isTS ? nullptr : &c.ch});
    job.forms.push_back(c.isEntity ? ColForm::Runs : formOfOID(c.oid()));
  }
  // 8: the statement's read budget, released on every way out.
  job.budget = engine::NewStatementReadBudget();
  budgetRelease release{job.budget.get()};

  if (windowSort != nullptr) {
    if (sel.Limit < 1) return Error::New("sql: a sorted window needs a positive limit");
    if (overBudget(sel.Limit, ncols)) return ErrQueryMemory;
    job.topK = sel.Limit;
    job.topKDesc = false;
    job.perCap = 0;
    job.serial = false;
    job.sortLess = windowLess(*windowSort);
    std::optional<keyFloor> floor;
    if (!windowSort->empty()) {
      const windowKey& first = windowSort->front();
      const colspec& kc = cols[size_t(first.col)];
      if (kc.isTS) {
        floor.emplace(sel.Limit, first.desc, keyFloor::source::ts, -1, 0, false);
      } else if (!kc.isEntity) {
        if (std::optional<keyFloor::source> src = keyFloor::sourceOf(kc.ch)) {
          const bool narrow = kc.ch.Fill == engine::FillNone && !kc.ch.Calculated;
          floor.emplace(sel.Limit, first.desc, *src, colCell[size_t(first.col)], kc.ch.ID, narrow);
          if (narrow) {
            ASSIGN_OR_RETURN(engine::Store::ChannelBounds bounds, db.Store().ChannelValueBounds(tab.ID, kc.ch.ID));
            floor->setBounds(std::move(bounds));
          }
        }
      }
    }
    if (floor) job.floor = &*floor;
    ASSIGN_OR_RETURN(sweepResult out, runSweep(job, ents));
    if (gp != nullptr) gp->skipped += out.skipped;
    appendRows(res, out.rows);
    return {};
  }
  if (sel.Ordered && sel.Limit > 0) {
    return sweepOrderedTS(db, tab, job, sel, cols, from, to, ents, gp, res, sink);
  }
  if (sink != nullptr) {
    job.encoder = sink->encoder();
    ASSIGN_OR_RETURN(int64_t skipped, runSweepTo(job, ents, *sink));
    if (gp != nullptr) gp->skipped += skipped;
    return {};
  }
  ASSIGN_OR_RETURN(sweepResult out, runSweep(job, ents));
  if (gp != nullptr) gp->skipped += out.skipped;
  if (rowCap > 0) {
    if (uint64_t(rowCap) < out.rows.size()) out.rows.resize(size_t(rowCap));
  } else if (!sel.HasEnt) {
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const entRow& a, const entRow& b) { return a.ts < b.ts; });
  }
  appendRows(res, out.rows);
  return {};
}

}  // namespace vorn::ts
