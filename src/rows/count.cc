// SELECT count(*) on a rows table: the same WHERE as a SELECT of rows, nothing but a counter held.
#include <limits>

#include "rows/read_plans.h"
#include "rows/read_scan.h"
#include "rows/table.h"

namespace vorn::rows {
namespace {

constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

// The tag counts result rows, not table rows: a count of 500 is still one row and answers "SELECT
// 1".
sql::Result countAnswer(int64_t n) {
  sql::Result res;
  res.Cols = {{"count", sql::OidInt8}};
  res.Rows.push_back(sql::Row{sql::Cell(n)});
  res.Tag = "SELECT 1";
  return res;
}

// WHERE vid = '...': 1 when the row exists, is live (or the feed form counts it anyway) and
// passes every filter and the geo predicate.
vorn::Result<int64_t> countByID(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                std::span<const sql::boundFilter> filters, const sql::geoPred* gp, bool feed) {
  const engine::Store& store = db.Store();
  auto latest = [&](uint32_t ch) { return store.Latest(t.ID, ch, st.ID, kNoUpperBound); };
  // A deleted row can still have samples in its other channels, so the mark is looked at first. A
  // row with no mark is live, and the feed form skips the check and counts deleted rows too.
  if (!feed) {
    if (std::optional<catalog::Channel> del = t.Channel("v_deleted"); del.has_value()) {
      ASSIGN_OR_RETURN(std::optional<engine::Sample> d, latest(del->ID));
      if (d.has_value() && deletedValue(d->Val)) return 0;
    }
  }
  // One sample in any channel is enough for the row to exist, so the search stops at the first.
  // The deletion mark counts as such a sample.
  bool exists = false;
  for (const catalog::Channel& ch : t.Channels) {
    ASSIGN_OR_RETURN(std::optional<engine::Sample> s, latest(ch.ID));
    if (s.has_value()) {
      exists = true;
      break;
    }
  }
  if (!exists) return 0;
  for (const sql::boundFilter& bf : filters) {
    ASSIGN_OR_RETURN(std::optional<engine::Sample> s, latest(bf.ch.ID));
    // A missing value does not fail the filter by itself; filterHit is told that it is absent and
    // decides.
    if (!sql::filterHit(bf, s.has_value(), s.has_value() ? s->Val : record::Value{})) return 0;
  }
  if (gp != nullptr) {
    ASSIGN_OR_RETURN(std::optional<engine::Sample> s, latest(gp->ch.ID));
    if (!s.has_value() || !gp->match(s->Val)) return 0;
  }
  return 1;
}

}  // namespace

// Tries the cheap answers before the row scan: a lookup by id, an empty candidate set, then the
// store's own count. Binding, geo and vacuum horizon checks come before the Unsatisfiable
// shortcut, so a statement they refuse is an error even where the count would be 0.
vorn::Result<sql::Result> rowsCount(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                    const sql::execCtx& ctx) {
  ASSIGN_OR_RETURN(std::vector<sql::boundFilter> filters, sql::bindFilters(t, st));
  // Only the column description is wanted. Filters are already bound, so binding errors still
  // surface, but no data is read.
  if (ctx.shapeOnly) {
    sql::Result res;
    res.Cols = {{"count", sql::OidInt8}};
    return res;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<sql::geoPred> gp, sql::resolveGeo(t, st));
  const bool feed = isFeedForm(st);
  if (feed && gp != nullptr) return Error::New("sql: the sync feed does not combine with a geo predicate");
  RETURN_IF_ERROR(checkVacuumHorizon(t, st));
  if (st.Unsatisfiable) return countAnswer(0);
  if (st.HasID) {
    ASSIGN_OR_RETURN(int64_t n, countByID(db, t, st, filters, gp.get(), feed));
    return countAnswer(n);
  }

  candidates cand;
  ASSIGN_OR_RETURN(pruneOutcome pruned,
                   pruneCandidates(db, t, st, filters, gp.get(), /*stmtSpan=*/nullptr, /*textPruning=*/false, cand));
  if (pruned == pruneOutcome::empty) return countAnswer(0);
  // No output columns are asked for. The del, geo, presence and filters members hold positions in
  // sl.ids, which also index vals and present in the callback below; a negative del or presence
  // means there is none.
  const scanList sl = buildScanList(t, {}, filters, gp.get());
  // A filter, geo predicate, candidate restriction or starting id could each leave out a live row,
  // so any of them rules this route out.
  if (filters.empty() && gp == nullptr && !cand.restricted && st.IDAfter.empty()) {
    // Every live row: counted by the store range by range, without a row handed up.
    Result<int64_t> n = db.Store().CountAlignedRows(
        t.ID, sl.ids, sl.del, [](const record::Value& v) { return deletedValue(v); }, ctx.canceled);
    if (!n.has_value()) return n.error().Is(engine::ErrReadCanceled) ? sql::ErrCanceled : n.error();
    return countAnswer(*n);
  }
  // Rows whose revision a writer still holds stay out of a count by revision.
  const bool byRev = st.HasEq && st.EqCol == "v_rev";
  const int64_t watermark = byRev ? db.RowRevWatermark(t.ID) : std::numeric_limits<int64_t>::max();
  int64_t seen = 0;
  int64_t counted = 0;
  // Returning an empty Error only moves on to the next row; a row is counted solely by reaching
  // the end.
  auto test = [&](std::string_view, std::span<const engine::Sample> vals, std::span<const bool> present) -> Error {
    RETURN_IF_ERROR(pollRow(seen, ctx.canceled));
    // A row without its presence value still goes on if any other scanned channel has one.
    if (sl.presence >= 0 && !present[size_t(sl.presence)] &&
        std::find(present.begin(), present.end(), true) == present.end()) {
      return {};
    }
    if (!feed && sl.del >= 0 && present[size_t(sl.del)] && deletedValue(vals[size_t(sl.del)].Val)) return {};
    if (gp != nullptr && !(present[size_t(sl.geo)] && gp->match(vals[size_t(sl.geo)].Val))) return {};
    for (size_t i = 0; i < filters.size(); ++i) {
      const size_t pos = size_t(sl.filters[i]);
      if (!sql::filterHit(filters[i], present[pos], vals[pos].Val)) return {};
      // With a watermark of 40, a row at revision 40 is counted and one at 41 is not. Without an
      // equality on v_rev the watermark is the largest int64 and holds nothing back.
      if (filters[i].ch.Name == "v_rev" && sql::numOf(vals[pos].Val) > double(watermark)) return {};
    }
    ++counted;
    return {};
  };
  RETURN_IF_ERROR(db.Store().AlignedRowsAfter(t.ID, sl.ids, cand.ids, st.IDAfter, test));
  return countAnswer(counted);
}

}  // namespace vorn::rows
