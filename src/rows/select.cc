// The plan choice of a rows SELECT, its projection and shared checks, the point read by vid and
// the scan: candidate pruning, streaming, the range and distance sorts, DESC, OFFSET and LIMIT.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "rows/read_cells.h"
#include "rows/read_plans.h"
#include "rows/read_scan.h"
#include "rows/table.h"

namespace vorn::rows {
namespace {

proj distItem() {
  proj p;
  p.isDist = true;
  return p;
}

proj colItem(const catalog::Channel& ch) {
  proj p;
  p.ch = ch;
  return p;
}

// The projection and the result columns of a statement that reads rows.
Error project(const catalog::Table& t, const sql::Select& st, std::vector<proj>& out,
              std::vector<sql::ResultCol>& cols) {
  if (st.Star) {
    starProjection(t, out, cols);
    return {};
  }
  out.reserve(st.Cols.size());
  cols.reserve(st.Cols.size());
  for (const sql::SelCol& c : st.Cols) {
    if (!c.Agg.empty()) return Error::New("sql: aggregates need a timeseries table");
    if (c.Name == "vid") {
      out.push_back(idProj());
      cols.push_back({"vid", sql::OidText});
      continue;
    }
    if (c.Name == "geo_distance") {
      out.push_back(distItem());
      cols.push_back({"geo_distance", sql::OidFloat8});
      continue;
    }
    const catalog::Channel* ch = nullptr;
    for (const catalog::Channel& tc : t.Channels) {
      if (tc.Name == c.Name) {
        ch = &tc;
        break;
      }
    }
    if (ch == nullptr) return Errorf("sql: no column {} in {}", Quote(c.Name), Quote(t.Name));
    out.push_back(colItem(*ch));
    cols.push_back(resultColOf(*ch));
  }
  return {};
}

bool isLoneCount(const sql::Select& st) {
  return !st.Star && st.Cols.size() == 1 && EqualFold(st.Cols[0].Agg, "count") && st.Cols[0].Name == "*";
}

sql::Result emptyAnswer(std::vector<sql::ResultCol> cols) {
  sql::Result res;
  res.Cols = std::move(cols);
  res.Tag = "SELECT 0";
  return res;
}

sql::Result collectedAnswer(std::vector<sql::ResultCol> cols, std::vector<sql::Row> rows) {
  sql::Result res;
  res.Cols = std::move(cols);
  res.Rows = std::move(rows);
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

// Writes the row of one offered row over out, in projection order.
void fillRow(sql::Row& out, std::string_view id, std::span<const proj> projection, const scanList& sl,
             std::span<const engine::Sample> vals, std::span<const bool> present, const sql::geoPred* gp) {
  out.resize(projection.size());
  for (size_t i = 0; i < projection.size(); ++i) {
    sql::Cell& c = out[i];
    const proj& p = projection[i];
    if (p.isID) {
      if (auto* s = std::get_if<std::string>(&c)) {
        s->assign(id);
      } else {
        c = std::string(id);
      }
      continue;
    }
    if (p.isDist) {
      if (gp != nullptr && sl.geo >= 0 && present[size_t(sl.geo)]) {
        c = gp->distance(vals[size_t(sl.geo)].Val);
      } else {
        c = std::monostate{};
      }
      continue;
    }
    const size_t pos = size_t(sl.proj[i]);
    if (present[pos]) {
      sql::cellValInto(c, p.ch, vals[pos].Val);
    } else {
      c = std::monostate{};
    }
  }
}

// Everything a plan after the projection works from.
struct readPlan {
  dbm::DB& db;
  const catalog::Table& t;
  const sql::Select& st;
  const sql::execCtx& ctx;
  std::span<const proj> projection;
  std::vector<sql::ResultCol>& cols;
  std::span<const sql::boundFilter> filters;
  sql::geoPred* gp;
  bool feed;
};

// Whether a column of the table that ids leaves out has a value for the row: the existence
// test of a row none of whose read columns has one.
vorn::Result<bool> otherColumnHasValue(engine::ReadSession& rs, const catalog::Table& t, std::string_view id,
                                       std::span<const uint32_t> ids) {
  std::vector<uint32_t> rest;
  for (const catalog::Channel& ch : t.Channels) {
    if (std::find(ids.begin(), ids.end(), ch.ID) == ids.end()) rest.push_back(ch.ID);
  }
  if (rest.empty()) return false;
  std::vector<engine::Sample> vals(rest.size());
  std::unique_ptr<bool[]> present(new bool[rest.size()]());
  RETURN_IF_ERROR(rs.RowInto(t.ID, id, rest, vals, std::span<bool>(present.get(), rest.size())));
  return std::any_of(present.get(), present.get() + rest.size(), [](bool b) { return b; });
}

// SELECT ... WHERE vid = '...': the newest value of each column with a role in the answer
// (projected, v_deleted, filtered, the geo column), under one view of the store. The row
// exists when some column of the table has a value for it: the other columns (the presence
// column among them) are looked at only when none of those has one.
vorn::Result<sql::Result> pointRead(const readPlan& p) {
  const catalog::Table& t = p.t;
  const scanList sl = buildScanList(t, p.projection, p.filters, p.gp);
  const size_t n = sl.ids.size();
  std::vector<char> role(n, 0);
  for (int i : sl.proj) {
    if (i >= 0) role[size_t(i)] = 1;
  }
  for (int i : sl.filters) role[size_t(i)] = 1;
  if (sl.del >= 0) role[size_t(sl.del)] = 1;
  if (sl.geo >= 0) role[size_t(sl.geo)] = 1;
  std::vector<uint32_t> read;  // the columns with a role, and where each goes in sl.ids
  std::vector<size_t> slot;
  for (size_t i = 0; i < n; i++) {
    if (!role[i]) continue;
    read.push_back(sl.ids[i]);
    slot.push_back(i);
  }
  std::vector<engine::Sample> got(read.size());
  std::unique_ptr<bool[]> found(new bool[read.size() + 1]());
  {
    std::unique_ptr<engine::ReadSession> rs = p.db.Store().NewReadSession();
    Error err = rs->RowInto(t.ID, p.st.ID, read, got, std::span<bool>(found.get(), read.size()));
    bool exists = std::any_of(found.get(), found.get() + read.size(), [](bool b) { return b; });
    if (err.ok() && !exists) {
      vorn::Result<bool> other = otherColumnHasValue(*rs, t, p.st.ID, read);
      if (other.has_value()) {
        exists = *other;
      } else {
        err = other.error();
      }
    }
    rs->Close();
    RETURN_IF_ERROR(err);
    if (!exists) return emptyAnswer(std::move(p.cols));
  }
  std::vector<engine::Sample> vals(n);
  std::unique_ptr<bool[]> present(new bool[n]());
  for (size_t k = 0; k < read.size(); k++) {
    present[slot[k]] = found[k];
    if (found[k]) vals[slot[k]] = std::move(got[k]);
  }
  if (!p.feed && sl.del >= 0 && present[size_t(sl.del)] && deletedValue(vals[size_t(sl.del)].Val)) {
    return emptyAnswer(std::move(p.cols));
  }
  for (size_t i = 0; i < p.filters.size(); ++i) {
    const size_t pos = size_t(sl.filters[i]);
    if (!sql::filterHit(p.filters[i], present[pos], vals[pos].Val)) return emptyAnswer(std::move(p.cols));
  }
  if (p.gp != nullptr && !(present[size_t(sl.geo)] && p.gp->match(vals[size_t(sl.geo)].Val))) {
    return emptyAnswer(std::move(p.cols));
  }
  std::vector<sql::Row> rows(1);
  fillRow(rows[0], p.st.ID, p.projection, sl, vals, std::span<const bool>(present.get(), n), p.gp);
  sql::Result res = collectedAnswer(std::move(p.cols), std::move(rows));
  if (p.st.Desc) sql::reverse(res.Rows);
  sql::paginate(res, p.st);
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

// How a scan orders and delivers its rows.
struct scanMode {
  bool rangeOrder = false;  // sorted by the lone range filter's value
  bool sorts = false;       // rangeOrder or ORDER BY geo_distance
  bool streams = false;     // rows go through the stream writer as they pass
  bool earlyStop = false;   // a collecting scan that skips OFFSET and stops at LIMIT itself
};

scanMode modeOf(const sql::Select& st, const sql::execCtx& ctx) {
  scanMode m;
  m.rangeOrder = st.Filters.size() == 1 && sql::isRangeOp(st.Filters[0].Op) && !st.OrderByDist;
  m.sorts = m.rangeOrder || st.OrderByDist;
  const bool storeOrder = !m.sorts && !st.Desc;
  m.streams = storeOrder && ctx.sink != nullptr;
  m.earlyStop = storeOrder && !m.streams && st.Limit > 0;
  return m;
}

// Orders collected rows by their keys, ascending and stable (equal keys stay in vid order).
void sortByKeys(std::vector<sql::Row>& rows, const std::vector<double>& keys) {
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  std::vector<sql::Row> sorted;
  sorted.reserve(rows.size());
  for (uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Every row of the table (or of the candidates) that passes the tests, in vid order.
vorn::Result<sql::Result> scan(const readPlan& p) {
  const sql::Select& st = p.st;
  const scanMode mode = modeOf(st, p.ctx);
  candidates cand;
  ASSIGN_OR_RETURN(pruneOutcome pruned,
                   pruneCandidates(p.db, p.t, st, p.filters, p.gp, p.ctx.span, /*textPruning=*/true, cand));
  if (pruned == pruneOutcome::empty) return emptyAnswer(std::move(p.cols));
  const scanList sl = buildScanList(p.t, p.projection, p.filters, p.gp);

  sql::streamWriter* w = mode.streams ? p.ctx.sink : nullptr;
  if (w != nullptr) {
    RETURN_IF_ERROR(w->begin(p.cols));
    w->page(st.Offset, st.Limit);
  }
  const int64_t width = int64_t(p.projection.size());
  std::vector<sql::Row> rows;
  std::vector<double> keys;
  sql::Row spare;
  int64_t skip = mode.earlyStop ? st.Offset : 0;
  int64_t seen = 0;
  prof::Span* sp = prof::Child(p.ctx.span, "scan");
  const int rangeCol = mode.rangeOrder ? sl.filters[0] : -1;

  auto test = [&](std::string_view id, std::span<const engine::Sample> vals, std::span<const bool> present) -> Error {
    RETURN_IF_ERROR(pollRow(seen, p.ctx.canceled));
    if (sl.presence >= 0 && !present[size_t(sl.presence)] &&
        std::find(present.begin(), present.end(), true) == present.end()) {
      return {};
    }
    if (sl.del >= 0 && present[size_t(sl.del)] && deletedValue(vals[size_t(sl.del)].Val)) return {};
    if (p.gp != nullptr && !(present[size_t(sl.geo)] && p.gp->match(vals[size_t(sl.geo)].Val))) return {};
    for (size_t i = 0; i < p.filters.size(); ++i) {
      const size_t pos = size_t(sl.filters[i]);
      if (!sql::filterHit(p.filters[i], present[pos], vals[pos].Val)) return {};
    }
    if (w != nullptr) {
      fillRow(spare, id, p.projection, sl, vals, present, p.gp);
      ASSIGN_OR_RETURN(bool more, w->row(spare));
      return more ? Error() : engine::ErrStopScan;
    }
    if (skip > 0) {
      --skip;
      return {};
    }
    if (sql::overBudget(int64_t(rows.size()) + 1, width)) return sql::ErrQueryMemory;
    if (mode.rangeOrder) {
      keys.push_back(sql::numOf(vals[size_t(rangeCol)].Val));
    } else if (mode.sorts) {
      keys.push_back(p.gp->distance(vals[size_t(sl.geo)].Val));
    }
    fillRow(rows.emplace_back(), id, p.projection, sl, vals, present, p.gp);
    if (mode.earlyStop && int64_t(rows.size()) >= st.Limit) return engine::ErrStopScan;
    return {};
  };
  Error err = p.db.Store().AlignedRowsAfter(p.t.ID, sl.ids, cand.ids, st.IDAfter, test);
  prof::End(sp);
  prof::Add(sp, "rows_scanned", seen);
  prof::Add(sp, "rows_matched", w != nullptr ? w->emitted() : int64_t(rows.size()));
  RETURN_IF_ERROR(err);

  if (w != nullptr) {
    sql::Result res;
    res.Cols = std::move(p.cols);
    res.Tag = fmt::format("SELECT {}", w->emitted());
    return res;
  }
  sql::Result res = collectedAnswer(std::move(p.cols), std::move(rows));
  if (mode.sorts) {
    prof::Span* ssp = prof::Child(p.ctx.span, "sort");
    sortByKeys(res.Rows, keys);
    prof::Add(ssp, "rows", int64_t(res.Rows.size()));
    prof::End(ssp);
  }
  if (st.Desc) sql::reverse(res.Rows);
  if (!mode.earlyStop) sql::paginate(res, st);
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

// The refusals of shapes a rows table cannot answer (IN, DISTINCT, the time axis).
Error refuseShape(const sql::Select& st) {
  if (st.HasIn) {
    return Error::New("sql: IN (...) is a kv key multi-get (WHERE key IN); rows tables filter by id or a column equality");
  }
  if (st.Distinct) return Error::New("sql: DISTINCT is supported on a timeseries entity only");
  if (st.SampleBy >= 1 || st.Latest || st.HasEnt || st.HasFrom || st.HasTo) {
    return Error::New("sql: rows tables have no time axis — filter by id or a column equality");
  }
  return {};
}

}  // namespace

vorn::Result<sql::Result> rowsSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                     const sql::execCtx& ctx) {
  if (!st.OrderByColumn.empty()) return orderedRowsSelect(db, t, st, ctx);
  if (uniqueReadFilter(t, st).has_value()) return uniqueRowsSelect(db, t, st, ctx);
  RETURN_IF_ERROR(refuseShape(st));
  if (isLoneCount(st)) {
    prof::Span* sp = prof::Child(ctx.span, "count-scan");
    vorn::Result<sql::Result> res = rowsCount(db, t, st, ctx);
    prof::End(sp);
    return res;
  }

  std::vector<proj> projection;
  std::vector<sql::ResultCol> cols;
  RETURN_IF_ERROR(project(t, st, projection, cols));
  ASSIGN_OR_RETURN(std::vector<sql::boundFilter> filters, sql::bindFilters(t, st));
  if (ctx.shapeOnly) {
    sql::Result res;
    res.Cols = std::move(cols);
    return res;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<sql::geoPred> gp, sql::resolveGeo(t, st));
  const bool wantsDist = st.OrderByDist || std::any_of(projection.begin(), projection.end(),
                                                       [](const proj& p) { return p.isDist; });
  if (wantsDist && (gp == nullptr || gp->gf.Op != "dwithin")) {
    return Error::New("sql: geo_distance needs WHERE GEO_DWITHIN(...) on this statement");
  }
  const bool feed = isFeedForm(st);
  if (feed && gp != nullptr) return Error::New("sql: the sync feed does not combine with a geo predicate");
  RETURN_IF_ERROR(checkVacuumHorizon(t, st));
  if (st.Unsatisfiable) return emptyAnswer(std::move(cols));

  readPlan p{db, t, st, ctx, projection, cols, filters, gp.get(), feed};
  if (st.HasID) {
    prof::Span* sp = prof::Child(ctx.span, "point-read");
    vorn::Result<sql::Result> res = pointRead(p);
    prof::End(sp);
    return res;
  }
  if (feed) return rowsFeed(db, t, st, ctx, projection, std::move(cols));
  return scan(p);
}

}  // namespace vorn::rows
