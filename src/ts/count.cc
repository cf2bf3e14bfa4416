// SELECT DISTINCT entity, count(DISTINCT entity) and count(*) of time-series tables: entity
// lists and a count over the store's aligned rows, holding no row.
#include <fmt/format.h>

#include <algorithm>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"

namespace vorn::ts {
namespace {

Result countResult(int64_t n) {
  Result res;
  res.Cols = {{"count", OidInt8}};
  res.Rows.push_back(Row{Cell(n)});
  res.Tag = "SELECT 1";
  return res;
}

// A statement holding only sel's ts window (DISTINCT is chosen by nothing else).
Select windowOnly(const Select& sel) {
  Select w;
  w.From = sel.From;
  w.HasFrom = sel.HasFrom;
  w.To = sel.To;
  w.HasTo = sel.HasTo;
  w.Unsatisfiable = sel.HasFrom && sel.HasTo && sel.From > sel.To;
  return w;
}

}  // namespace

vorn::Result<Result> tsDistinctEntity(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                                      const execCtx& ctx) {
  if (sel.Star || sel.Cols.size() != 1 || !EqualFold(sel.Cols[0].Name, "entity")) {
    return Error::New("sql: DISTINCT is supported only on entity");
  }
  const std::string& agg = sel.Cols[0].Agg;
  if (!agg.empty() && !EqualFold(agg, "count")) {
    return Errorf("sql: only count(DISTINCT entity) is supported, not {}(DISTINCT …)", agg);
  }
  Result res;
  res.Cols = {agg.empty() ? ResultCol{"entity", OidText} : ResultCol{"count", OidInt8}};
  if (ctx.shapeOnly) return res;
  std::vector<std::string> ents;
  if (tab.Mutable) {
    // The entities the merged table holds in the window, tombstones applied: those SELECT
    // entity lists.
    std::vector<colspec> entityCol(1);
    entityCol[0].isEntity = true;
    entityCol[0].name = "entity";
    Result rows;
    RETURN_IF_ERROR(latestRows(db, tab, entityCol, windowOnly(sel), nullptr, {}, rows, ctx.canceled));
    ents.reserve(rows.Rows.size());
    for (Row& r : rows.Rows) {
      if (auto* e = std::get_if<std::string>(&r[0])) ents.push_back(std::move(*e));
    }
  } else if (!(sel.HasFrom && sel.HasTo && sel.From > sel.To)) {
    // An empty ts window holds no entity.
    tsWindow w = windowOf(sel);
    ASSIGN_OR_RETURN(ents, db.Store().EntitiesInRange(tab.ID, w.from, w.to));
  }
  if (!agg.empty()) return countResult(int64_t(ents.size()));
  if (sel.Limit > 0 && uint64_t(sel.Limit) < ents.size()) ents.resize(size_t(sel.Limit));
  res.Rows.reserve(ents.size());
  for (auto& e : ents) res.Rows.push_back(Row{Cell(std::move(e))});
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

vorn::Result<Result> tsCount(dbm::DB& db, const catalog::Table& tab, const Select& sel,
                             const execCtx& ctx) {
  const cancelFn& canceled = ctx.canceled;
  if (ctx.shapeOnly) {
    Result res;
    res.Cols = {{"count", OidInt8}};
    return res;
  }
  if (sel.Geo.has_value()) return Error::New("sql: count(*) does not compose with GEO_DWITHIN yet");
  ASSIGN_OR_RETURN(std::vector<boundFilter> fchs, bindFilters(tab, sel));
  // A mutable table keeps one row per entity once merged: the count is the number of rows
  // SELECT * answers, whether or not its rows have been folded or compacted yet.
  if (tab.Mutable) {
    Result rows;
    RETURN_IF_ERROR(latestRows(db, tab, {}, sel, nullptr, fchs, rows, canceled));
    return countResult(int64_t(rows.Rows.size()));
  }
  std::vector<uint32_t> chans;
  for (const auto& ch : tab.Channels) {
    if (!ch.Hidden) chans.push_back(ch.ID);
  }
  std::vector<int> fIdx;
  fIdx.reserve(fchs.size());
  for (const boundFilter& bf : fchs) {
    auto it = std::find(chans.begin(), chans.end(), bf.ch.ID);
    if (it == chans.end()) {
      chans.push_back(bf.ch.ID);
      it = chans.end() - 1;
    }
    fIdx.push_back(int(it - chans.begin()));
  }
  tsWindow w = windowOf(sel);
  // Every row of every entity: the store counts them block by block for all entities at once.
  if (fchs.empty() && !sel.HasEnt && !sel.Unsatisfiable) {
    auto n = db.Store().CountRows(tab.ID, chans, w.from, w.to, canceled);
    if (!n.has_value()) return n.error().Is(engine::ErrReadCanceled) ? ErrCanceled : n.error();
    return countResult(*n);
  }
  // Every row of one entity: the store counts them from the same per-part records.
  if (fchs.empty() && sel.HasEnt && !sel.Unsatisfiable) {
    auto n = db.Store().CountEntityRows(tab.ID, chans, sel.Entity, w.from, w.to, canceled);
    if (!n.has_value()) return n.error().Is(engine::ErrReadCanceled) ? ErrCanceled : n.error();
    return countResult(*n);
  }
  // With filters, the store counts block by block too, testing the filter channels' values of
  // each row (entities whose rows need fill or hold repeated timestamps are swept there); a
  // filter's pruning hint lets it pass over values and blocks the filter cannot match.
  if (!sel.HasEnt && !sel.Unsatisfiable) {
    std::vector<engine::Store::CountFilter> cfs;
    for (size_t i = 0; i < fchs.size(); i++) cfs.push_back({fIdx[i], driverHint(fchs[i]), passRanges(fchs[i])});
    engine::Store::CountTestFn test = [&fchs, &fIdx](std::span<const engine::NullValue> cells) {
      return rowMatches(fchs, fIdx, cells);
    };
    auto n = db.Store().CountRowsWhere(tab.ID, chans, cfs, w.from, w.to, test, canceled);
    if (!n.has_value()) return n.error().Is(engine::ErrReadCanceled) ? ErrCanceled : n.error();
    return countResult(*n);
  }
  ASSIGN_OR_RETURN(std::vector<std::string> ents, selEntities(db, tab, sel));
  // The entities are counted on the sweep workers, each over its own range with its own read
  // session, the cancel test polled before each entity and every 1024 rows; every filter
  // drives through candidate intervals and is tested on every swept row.
  sweepJob job;
  job.db = &db;
  job.tab = &tab;
  job.chanIDs = std::move(chans);
  job.from = w.from;
  job.to = w.to;
  job.fchs = fchs;
  job.canceled = canceled;
  job.match = [&fchs, &fIdx](sweepCells cells) { return rowMatches(fchs, fIdx, cells); };
  job.budget = engine::NewStatementReadBudget();
  budgetRelease release{job.budget.get()};
  ASSIGN_OR_RETURN(int64_t count, runCount(job, ents));
  return countResult(count);
}

}  // namespace vorn::ts
