// The table window's time-series modes: the sweep of an immutable table (a serial walk
// without filters, the parallel entity sweep with them), the newest values of a mutable
// table's entities, and the sorted window of an immutable table pushed into the top-K sweep.
// Each returns one page and the cursor of the next.
#include <algorithm>

#include "dbm/dbm.h"
#include "ts/names.h"
#include "ts/sweep.h"
#include "ts/window.h"

namespace vorn::ts {

using sql::winCursor;
using sql::WindowCol;
using sql::WindowPage;
using sql::WindowReq;

namespace {

// Releases a read session on every way out.
struct sessionClose {
  // Not owned. The guard has to be declared after the unique_ptr that holds the session, so that
  // Close runs while the session still exists.
  engine::ReadSession* rs;
  ~sessionClose() { rs->Close(); }
};

// Opens a read session on a fresh statement budget and hands that budget back through the out
// parameter, because the caller has to release it itself with a budgetRelease guard.
std::unique_ptr<engine::ReadSession> ownBudgetSession(dbm::DB& db, std::shared_ptr<engine::ReadBudget>& budget) {
  budget = engine::NewStatementReadBudget();
  return db.Store().NewReadSessionShared(budget);
}

// The first entity not below e.
void dropBefore(std::vector<std::string>& ents, std::string_view e) {
  // Needs ents in ascending order. The entity e itself stays if present: {"a", "b", "c"} cut at
  // "b" leaves {"b", "c"}.
  ents.erase(ents.begin(), std::lower_bound(ents.begin(), ents.end(), e));
}

// The channels a sweep reads: the chosen ones first (deduplicated; colCell[i] is the cell of
// chosen channel i), then every visible one when none was chosen, then filter channels.
struct sweepCellsPlan {
  // Distinct channel IDs. The position of an ID here is the position of its value in the cells
  // handed to match and buildRow.
  std::vector<uint32_t> chanIDs;
  std::vector<int> colCell;
  // The cell of filter i, in the order of the bound filters.
  std::vector<int> fIdx;
};

// Each channel is read once however often it is named. With chosen IDs 2, 1, 2 and a filter on 1,
// chanIDs becomes {2, 1}, colCell {0, 1, 0} and fIdx {1}.
sweepCellsPlan planCells(const catalog::Table& tab, const std::vector<catalog::Channel>& chosen,
                         const std::vector<boundFilter>& filters) {
  sweepCellsPlan p;
  auto cellOf = [&p](uint32_t id) {
    auto it = std::find(p.chanIDs.begin(), p.chanIDs.end(), id);
    if (it != p.chanIDs.end()) return int(it - p.chanIDs.begin());
    p.chanIDs.push_back(id);
    return int(p.chanIDs.size() - 1);
  };
  for (const catalog::Channel& ch : chosen) p.colCell.push_back(cellOf(ch.ID));
  // A projection of entity and ts alone still has to find the rows, so every visible channel is
  // swept. Their values never reach the page, since buildRow copies only the chosen ones.
  if (chosen.empty()) {
    for (const catalog::Channel& ch : tab.Channels) {
      if (!ch.Hidden) cellOf(ch.ID);
    }
  }
  for (const boundFilter& bf : filters) p.fIdx.push_back(cellOf(bf.ch.ID));
  return p;
}

// Fills out in place so that one Row can serve many calls: the entity string keeps its storage,
// and every cell is overwritten.
void buildRow(std::string_view ent, int64_t ts, sweepCells cells, const std::vector<catalog::Channel>& chosen,
              const std::vector<int>& colCell, Row& out) {
  out.resize(2 + chosen.size());
  if (auto* s = std::get_if<std::string>(&out[0])) {
    s->assign(ent.data(), ent.size());
  } else {
    out[0].emplace<std::string>(ent);
  }
  out[1] = ts;
  for (size_t i = 0; i < chosen.size(); i++) {
    const engine::NullValue& v = cells[size_t(colCell[i])];
    if (v.Valid) {
      cellValInto(out[2 + i], chosen[i], v.Val);
    } else {
      // Must be written explicitly, or a reused row would show the value of the row before it.
      out[2 + i] = std::monostate{};
    }
  }
}

const WindowCol kTSIdentity[] = {sql::windowEntityCol(), sql::windowTSCol()};

}  // namespace

// Cuts the stored extent within [from, to] at the starts of the bucket windows. With rows from -5
// to 5W+20 and windows starting at -W, 3W and 5W, the slices are [-5, 3W-1], [3W, 5W-1] and [5W,
// 5W+20]: a gap belongs to the slice before it, and together the slices cover the extent without
// overlap.
std::vector<segment::I64Range> naturalWalkSlices(dbm::DB& db, const catalog::Table& tab, engine::ReadSession& rs,
                                                 int64_t from, int64_t to) {
  std::optional<engine::TSInterval> ext = rs.TSExtent(tab.ID, from, to);
  if (!ext) return {};
  std::vector<segment::I64Range> windows = bucketWindows(db, tab);
  int64_t lo = std::max(ext->Lo, from);
  const int64_t hi = std::min(ext->Hi, to);
  std::vector<segment::I64Range> slices;
  for (const segment::I64Range& w : windows) {
    // A window starting at or below lo would give an empty slice, and one starting above hi lies
    // past the last row, so neither makes a cut. This relies on the windows being ascending.
    if (lo < w.Lo && w.Lo <= hi) {
      slices.push_back({lo, w.Lo - 1});
      lo = w.Lo;
    }
  }
  slices.push_back({lo, hi});
  // An empty result means "do not cut"; windowSweep then walks [from, to] whole.
  if (slices.size() == 1) return {};
  if (slices.size() <= sql::naturalWalkMaxSlices) return slices;
  // Rounded up so that the merged count stays within the maximum. With 30 slices and a maximum of
  // 12, step is 41 / 12 = 3, which gives 10 merged slices.
  const size_t step = (slices.size() + sql::naturalWalkMaxSlices - 1) / sql::naturalWalkMaxSlices;
  std::vector<segment::I64Range> merged;
  for (size_t i = 0; i < slices.size(); i += step) {
    const size_t last = std::min(slices.size(), i + step) - 1;
    merged.push_back({slices[i].Lo, slices[last].Hi});
  }
  return merged;
}

// Serves rows in entity, ts, ord order, and the cursor names the last row served by those three.
// Filtered requests go through runSweep; unfiltered ones are walked serially, entity by entity,
// and stop at the limit.
vorn::Result<WindowPage> windowSweep(dbm::DB& db, const catalog::Table& tab, const WindowReq& req, int limit,
                                     const cancelFn& canceled) {
  sql::windowProj proj = sql::windowProjection(tab, req, kTSIdentity);
  const int64_t from = req.HasFrom ? req.From : kMinTS;
  const int64_t to = req.HasTo ? req.To : kMaxTS;
  std::optional<winCursor> cur;
  if (!req.Cursor.empty()) {
    ASSIGN_OR_RETURN(cur, sql::decodeCursor(req.Cursor, "sweep"));
  }
  ASSIGN_OR_RETURN(sql::windowFilterSet fs, sql::windowFilters(tab, req));
  sweepCellsPlan cells = planCells(tab, proj.channels, fs.bound);
  std::vector<std::string> ents;
  if (req.HasEnt) {
    ents.push_back(req.Entity);
  } else {
    ASSIGN_OR_RETURN(ents, db.Store().EntitiesInRange(tab.ID, from, to));
  }
  // The cursor's entity is kept because it may have more rows. If the request names one entity, a
  // cursor on a lower one leaves it whole and a cursor on a higher one leaves nothing to sweep.
  if (cur) dropBefore(ents, cur->Entity);
  WindowPage page;
  page.Kind = "ts";
  page.Cols = std::move(proj.cols);
  sql::firstPageTotals(page, tab, !cur);
  const std::vector<catalog::Channel>& chosen = proj.channels;

  if (!fs.bound.empty()) {
    ASSIGN_OR_RETURN(probeOutcome probed, indexProbe(db, tab, fs.bound, from, to));
    sweepJob job;
    // The index has already answered one filter, so that filter leaves fchs and the entities
    // shrink to those of the probe. The match callback below still tests each row against all
    // bound filters.
    if (probed.probe) {
      job.fchs = withoutFilter(fs.bound, probed.idx);
      ents = probeEnts(ents, *probed.probe);
      job.probe = probed.probe;
    } else {
      job.fchs = fs.bound;
    }
    job.db = &db;
    job.tab = &tab;
    job.chanIDs = cells.chanIDs;
    job.from = from;
    job.to = to;
    // The callbacks hold references to fs, cells and chosen, which are locals here and outlive the
    // runSweep call.
    job.match = [&fs, &cells](sweepCells c) { return rowMatches(fs.bound, cells.fIdx, c); };
    job.build = [&chosen, &cells](std::string_view ent, int64_t ts, sweepCells c, Row& out) {
      buildRow(ent, ts, c, chosen, cells.colCell, out);
    };
    if (cur) {
      job.resumeEnt = cur->Entity;
      job.resumeTS = cur->TS;
      // Clamped so that the narrowing to int cannot change the value's sign or wrap it.
      job.resumeOrd = int(std::clamp<int64_t>(cur->Ord, 0, INT32_MAX));
    }
    job.perCap = limit;
    job.canceled = canceled;
    job.budget = engine::NewStatementReadBudget();
    budgetRelease release{job.budget.get()};
    ASSIGN_OR_RETURN(sweepResult out, runSweep(job, ents));
    // The cut to limit comes before the cursor is made, so the cursor names the last row actually
    // served and not a surplus one.
    const size_t n = std::min(out.rows.size(), size_t(limit));
    page.Rows.reserve(n);
    for (size_t i = 0; i < n; i++) page.Rows.push_back(std::move(out.rows[i].out));
    // A full page carries a cursor even when no row follows; the next page is then empty and has
    // none.
    if (n == size_t(limit)) {
      const entRow& last = out.rows[n - 1];
      page.Cursor = sql::encodeCursor(winCursor{"sweep", std::string(last.ent), last.ts, last.ord, ""});
    }
    return page;
  }

  std::shared_ptr<engine::ReadBudget> budget;
  std::unique_ptr<engine::ReadSession> rs = ownBudgetSession(db, budget);
  sessionClose closer{rs.get()};
  // Declared last so that it is destroyed first: the budget is released before closer closes the
  // session.
  budgetRelease release{budget.get()};
  std::vector<segment::I64Range> slices = naturalWalkSlices(db, tab, *rs, from, to);
  if (slices.empty()) slices.push_back({from, to});
  engine::SweepOpts opts;
  opts.Canceled = canceled;
  int64_t counter = 0;
  bool full = false;
  Error recorded;
  Row row;
  for (const std::string& e : ents) {
    if (canceled && canceled()) return std::unexpected(ErrCanceled);
    const bool resuming = cur && e == cur->Entity;
    // Starts at the cursor's ts, not after it, because rows sharing that ts may still be due.
    const int64_t start = resuming ? std::max(from, cur->TS) : from;
    for (const segment::I64Range& sl : slices) {
      if (sl.Hi < start) continue;
      Error err = rs->SweepEach(tab.ID, cells.chanIDs, e, std::max(sl.Lo, start), sl.Hi, opts,
                                [&](int64_t ts, int ord, int, std::span<const engine::NullValue> c) {
                                  // The callback can only say stop or go on, so the cancellation
                                  // is kept in recorded and returned after the walk. The counter
                                  // runs on across entities, so many short ones still reach the
                                  // test.
                                  if (++counter % 1024 == 0 && canceled && canceled()) {
                                    recorded = ErrCanceled;
                                    return false;
                                  }
                                  // Skips what earlier pages served: a cursor at ts 7, ord 1 drops
                                  // ords 0 and 1 of ts 7 and goes on with ord 2. Slices never
                                  // split a ts, so its rows are met in one SweepEach call.
                                  if (resuming && ts == cur->TS && ord <= cur->Ord) return true;
                                  buildRow(e, ts, c, chosen, cells.colCell, row);
                                  page.Rows.push_back(row);
                                  if (page.Rows.size() == size_t(limit)) {
                                    page.Cursor = sql::encodeCursor(winCursor{"sweep", e, ts, ord, ""});
                                    full = true;
                                    return false;
                                  }
                                  return true;
                                });
      if (!err.ok()) {
        if (err.Is(engine::ErrReadCanceled)) return std::unexpected(ErrCanceled);
        return std::unexpected(err);
      }
      if (full || !recorded.ok()) break;
    }
    if (!recorded.ok()) return std::unexpected(recorded);
    if (full) break;
  }
  return page;
}

// Gives one row per entity, built from its shadow, the newest value of each channel. The request's
// From and To are not applied here.
vorn::Result<WindowPage> windowLatest(dbm::DB& db, const catalog::Table& tab, const WindowReq& req, int limit,
                                      const cancelFn& canceled) {
  sql::windowProj proj = sql::windowProjection(tab, req, kTSIdentity);
  std::optional<winCursor> cur;
  if (!req.Cursor.empty()) {
    ASSIGN_OR_RETURN(cur, sql::decodeCursor(req.Cursor, "latest"));
  }
  std::vector<std::string> ents;
  if (req.HasEnt) {
    ents.push_back(req.Entity);
  } else {
    ASSIGN_OR_RETURN(ents, db.Store().EntitiesInRange(tab.ID, kMinTS, kMaxTS));
  }
  if (cur) {
    dropBefore(ents, cur->Entity);
    // Unlike in the sweep, the cursor's entity is dropped as well, since its single row ended the
    // previous page.
    if (!ents.empty() && ents.front() == cur->Entity) ents.erase(ents.begin());
  }
  ASSIGN_OR_RETURN(sql::windowFilterSet fs, sql::windowFilters(tab, req));
  WindowPage page;
  page.Kind = "ts-latest";
  page.Cols = std::move(proj.cols);
  sql::firstPageTotals(page, tab, !cur);
  std::shared_ptr<engine::ReadBudget> budget;
  std::unique_ptr<engine::ReadSession> rs = ownBudgetSession(db, budget);
  sessionClose closer{rs.get()};
  budgetRelease release{budget.get()};
  const record::Value none{};
  for (const std::string& e : ents) {
    if (canceled && canceled()) return std::unexpected(ErrCanceled);
    ASSIGN_OR_RETURN(auto shadow, rs->Shadow(tab.ID, e));
    // An entity without values gives no row; this also covers a requested entity that the table
    // does not hold.
    if (shadow.empty()) continue;
    bool hit = true;
    for (const boundFilter& bf : fs.bound) {
      auto it = shadow.find(bf.ch.ID);
      if (!filterHit(bf, it != shadow.end(), it != shadow.end() ? it->second.Val : none)) {
        hit = false;
        break;
      }
    }
    if (!hit) continue;
    // The row's ts is the newest over all channels in the shadow, projected or not. If x was last
    // set at 3 and n at 8, the row shows ts 8 beside the older x.
    int64_t newest = kMinTS;
    for (const auto& [id, s] : shadow) newest = std::max(newest, s.TS);
    Row row;
    row.reserve(2 + proj.channels.size());
    row.emplace_back(e);
    row.emplace_back(newest);
    for (const catalog::Channel& ch : proj.channels) {
      auto it = shadow.find(ch.ID);
      row.push_back(it != shadow.end() ? cellVal(ch, it->second.Val) : sql::Cell{});
    }
    page.Rows.push_back(std::move(row));
    if (page.Rows.size() == size_t(limit)) {
      page.Cursor = sql::encodeCursor(winCursor{"latest", e, 0, 0, ""});
      return page;
    }
  }
  return page;
}

// Builds a Select from the request and lets sweepRows keep the first limit rows by the sort keys.
// The keys are positions in the projected columns, so a sort column outside the projection is
// refused. The page never gets a cursor.
vorn::Result<WindowPage> windowSortedSweep(dbm::DB& db, const catalog::Table& tab, const WindowReq& req,
                                           int limit, const cancelFn& canceled) {
  if (!req.Cursor.empty()) {
    return std::unexpected(Error::New("sql: a sorted window does not page — restart from the first page"));
  }
  sql::windowProj proj = sql::windowProjection(tab, req, kTSIdentity);
  ASSIGN_OR_RETURN(std::vector<sql::windowSortCol> sortCols, sql::windowSortKeys(proj.cols, req));
  std::vector<windowKey> keys;
  for (const sql::windowSortCol& k : sortCols) keys.push_back(windowKey{int(k.idx), k.desc});
  ASSIGN_OR_RETURN(sql::windowFilterSet fs, sql::windowFilters(tab, req));
  Select sel = sql::windowSelect(req, proj.cols, fs.plain);
  sel.Limit = limit;
  ASSIGN_OR_RETURN(std::vector<colspec> cols, resolveCols(tab, sel));
  const tsWindow w = windowOf(sel);
  Result res;
  RETURN_IF_ERROR(sweepRows(db, tab, cols, sel, nullptr, fs.bound, w.from, w.to, res, canceled, nullptr, &keys));
  WindowPage page;
  page.Kind = "ts";
  page.Cols = std::move(proj.cols);
  page.Rows = std::move(res.Rows);
  // Cursors were refused above, so this is always a first page and carries the totals.
  sql::firstPageTotals(page, tab, true);
  return page;
}

// Each paging mode decodes only cursors of its own kind, "latest" or "sweep". The limit must be at
// least 1, because the modes compare the row count with it only after adding a row.
vorn::Result<WindowPage> tsWindowPage(dbm::DB& db, const catalog::Table& tab, const WindowReq& req, int limit,
                                      const cancelFn& canceled) {
  if (!req.Sort.empty()) return windowSortedSweep(db, tab, req, limit, canceled);
  if (tab.Mutable) return windowLatest(db, tab, req, limit, canceled);
  return windowSweep(db, tab, req, limit, canceled);
}

}  // namespace vorn::ts
