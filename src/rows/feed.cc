// The rows sync feed: WHERE v_rev > c LIMIT n pages the database's row revision index; every
// other feed shape (no LIMIT, DESC, other operators, v_deleted) scans the two engine columns.
// Revisions above the table's watermark stay hidden, and a cursor beyond everything the table
// ever numbered is refused, so a follower never skips a change silently.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "rows/read_cells.h"
#include "rows/read_plans.h"
#include "rows/read_scan.h"

namespace vorn::rows {
namespace {

// A revision literal as an int64, toward zero, clamped to the int64 range.
int64_t cursorOf(double f) {
  if (!(f > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  if (!(f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  return int64_t(f);
}

// WHERE v_rev > c (or >= c) with a LIMIT and ascending order: the index path.
bool cursorForm(const sql::Select& st) {
  return st.EqCol == "v_rev" && (st.EqOp == ">" || st.EqOp == ">=") && st.EqVal.Kind == sql::litNum && !st.Desc &&
         st.Limit > 0;
}

// Drops the first offset entries, then keeps at most limit (when above 0).
template <class T>
void pageSlice(std::vector<T>& list, int64_t offset, int64_t limit) {
  if (offset > 0) {
    if (uint64_t(offset) >= list.size()) {
      list.clear();
    } else {
      list.erase(list.begin(), list.begin() + offset);
    }
  }
  if (limit > 0 && uint64_t(limit) < list.size()) list.resize(size_t(limit));
}

// The seed of the row revision index: (vid, v_rev, v_deleted) of every row that has a v_rev,
// ascending by vid.
vorn::Result<std::vector<dbm::RevCandidate>> feedSeed(dbm::DB& db, const catalog::Table& t,
                                                      const catalog::Channel& revCh,
                                                      const catalog::Channel& delCh, bool hasDel) {
  std::vector<dbm::RevCandidate> out;
  const uint32_t chans[2] = {revCh.ID, delCh.ID};
  Error err = db.Store().AlignedRows(
      t.ID, std::span<const uint32_t>(chans, hasDel ? 2 : 1), {},
      [&](std::string_view id, std::span<const engine::Sample> values, std::span<const bool> present) -> Error {
        if (!present[0]) return {};
        const bool del = hasDel && present[1] && deletedValue(values[1].Val);
        out.push_back(dbm::RevCandidate{std::string(id), cursorOf(sql::numOf(values[0].Val)), del});
        return {};
      });
  RETURN_IF_ERROR(err);
  return out;
}

// The feed's candidates by a scan of the engine columns: every row whose compared column
// passes the comparison, revisions above the watermark left out for a v_rev comparison.
struct scanPick {
  std::vector<dbm::RevCandidate> cands;
  int64_t seen = 0;
  double highest = 0;
};

Error scanCandidates(dbm::DB& db, const catalog::Table& t, const sql::Select& st, const sql::execCtx& ctx,
                     const catalog::Channel& revCh, const std::optional<catalog::Channel>& delCh, int64_t watermark,
                     size_t width, scanPick& pick) {
  const bool onRev = st.EqCol == "v_rev";
  if (!onRev && !delCh.has_value()) return {};  // no v_deleted: no row holds the compared column
  const uint32_t chans[2] = {revCh.ID, delCh.has_value() ? delCh->ID : 0};
  sql::boundFilter bf{onRev ? revCh : *delCh, sql::ColFilter{st.EqCol, st.EqOp, st.EqVal}, {}, false};
  cancelPoll poll(ctx.canceled);
  Error err = db.Store().AlignedRows(
      t.ID, std::span<const uint32_t>(chans, delCh.has_value() ? 2 : 1), {},
      [&](std::string_view id, std::span<const engine::Sample> values, std::span<const bool> present) -> Error {
        if (pick.seen++ % kCancelEvery == 0) {
          if (poll.canceled()) return sql::ErrCanceled;
          if (sql::overBudget(int64_t(pick.cands.size()), int64_t(width))) return sql::ErrQueryMemory;
        }
        if (!present[0]) return {};
        const double rev = sql::numOf(values[0].Val);
        pick.highest = std::max(pick.highest, rev);
        const size_t cmp = onRev ? 0 : 1;
        if (!present[cmp] || !sql::filterHit(bf, true, values[cmp].Val)) return {};
        if (onRev && rev > double(watermark)) return {};
        const bool del = delCh.has_value() && present[1] && deletedValue(values[1].Val);
        pick.cands.push_back(dbm::RevCandidate{std::string(id), cursorOf(rev), del});
        return {};
      });
  return err;
}

// Reads the projected ordinary columns of the answered rows in one aligned read restricted to
// their ids, and writes their cells. fill lists, per projected item, whether it is read here.
// The candidates' ids are moved out: the rows hold their own copies.
Error fillColumns(dbm::DB& db, const catalog::Table& t, const std::vector<proj>& projection,
                  const std::vector<bool>& fill, std::vector<dbm::RevCandidate>& cands, std::vector<sql::Row>& rows) {
  std::vector<uint32_t> chans;
  std::vector<size_t> pos(projection.size(), 0);  // per projected item, its place in chans
  for (size_t i = 0; i < projection.size(); ++i) {
    if (!fill[i]) continue;
    auto at = std::find(chans.begin(), chans.end(), projection[i].ch.ID);
    pos[i] = size_t(at - chans.begin());
    if (at == chans.end()) chans.push_back(projection[i].ch.ID);
  }
  std::vector<size_t> byID(cands.size());
  std::iota(byID.begin(), byID.end(), 0);
  std::sort(byID.begin(), byID.end(), [&](size_t a, size_t b) { return cands[a].ID < cands[b].ID; });
  std::vector<std::string> only;
  only.reserve(byID.size());
  for (size_t i : byID) only.push_back(std::move(cands[i].ID));
  size_t next = 0;
  Error err = db.Store().AlignedRows(
      t.ID, chans, only,
      [&](std::string_view id, std::span<const engine::Sample> values, std::span<const bool> present) -> Error {
        while (next < only.size() && only[next] < id) ++next;
        if (next == only.size() || only[next] != id) return {};
        sql::Row& row = rows[byID[next]];
        for (size_t i = 0; i < projection.size(); ++i) {
          if (fill[i] && present[pos[i]]) sql::cellValInto(row[i], projection[i].ch, values[pos[i]].Val);
        }
        return {};
      });
  return err;
}

}  // namespace

vorn::Result<sql::Result> rowsFeed(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                   const sql::execCtx& ctx, const std::vector<proj>& projection,
                                   std::vector<sql::ResultCol> cols) {
  sql::Result res;
  res.Cols = std::move(cols);
  const std::optional<catalog::Channel> revCh = t.Channel("v_rev");
  if (!revCh.has_value()) {
    res.Tag = "SELECT 0";
    return res;
  }
  const std::optional<catalog::Channel> delCh = t.Channel("v_deleted");
  const int64_t watermark = db.RowRevWatermark(t.ID);

  std::vector<dbm::RevCandidate> cands;
  double highest = double(t.VacuumRev);
  {
    spanScope pickSpan(ctx.span, "feed-pick");
    int64_t seen = 0;
    if (cursorForm(st)) {
      int64_t cursor = cursorOf(st.EqVal.F);
      if (st.EqOp == ">=" && cursor > std::numeric_limits<int64_t>::min()) cursor--;
      const int64_t want = std::min<int64_t>(st.Limit + std::max<int64_t>(st.Offset, 0), std::numeric_limits<int>::max());
      const catalog::Channel noDel;
      auto seed = [&]() { return feedSeed(db, t, *revCh, delCh.has_value() ? *delCh : noDel, delCh.has_value()); };
      ASSIGN_OR_RETURN(dbm::RevFeedPage page, db.RowRevFeed(t.ID, seed, cursor, watermark, int(want)));
      cands = std::move(page.Rows);
      highest = std::max(highest, double(page.Highest));
      prof::Add(pickSpan.get(), "index_candidates", int64_t(cands.size()));
    } else {
      scanPick pick;
      pick.highest = highest;
      RETURN_IF_ERROR(scanCandidates(db, t, st, ctx, *revCh, delCh, watermark, projection.size(), pick));
      cands = std::move(pick.cands);
      seen = pick.seen;
      highest = pick.highest;
    }
    prof::Add(pickSpan.get(), "rows_seen", seen);
    prof::Add(pickSpan.get(), "candidates", int64_t(cands.size()));
  }

  if (st.EqCol == "v_rev" && st.EqVal.Kind == sql::litNum && (st.EqOp == ">" || st.EqOp == ">=")) {
    const double last = st.EqOp == ">=" ? st.EqVal.F - 1 : st.EqVal.F;
    if (last > highest) {
      return Errorf("sql: cursor {} is beyond the table's write sequence ({}) — the table was rebuilt; resync in full",
                    sql::litText(st.EqVal), cursorOf(highest));
    }
  }

  if (sql::isRangeOp(st.EqOp)) {
    std::stable_sort(cands.begin(), cands.end(),
                     [](const dbm::RevCandidate& a, const dbm::RevCandidate& b) { return a.Rev < b.Rev; });
  }  // otherwise the scan's ascending row id order stands
  if (st.Desc) std::reverse(cands.begin(), cands.end());
  pageSlice(cands, st.Offset, st.Limit);
  if (sql::overBudget(int64_t(cands.size()), int64_t(projection.size()))) return sql::ErrQueryMemory;

  std::vector<bool> fill(projection.size(), false);
  bool anyFill = false;
  res.Rows.resize(cands.size());
  for (size_t r = 0; r < cands.size(); ++r) {
    const dbm::RevCandidate& c = cands[r];
    sql::Row& row = res.Rows[r];
    row.resize(projection.size());
    for (size_t i = 0; i < projection.size(); ++i) {
      const proj& p = projection[i];
      if (p.isID) {
        row[i] = c.ID;
      } else if (p.isDist) {
        continue;
      } else if (p.ch.ID == revCh->ID) {
        sql::cellValInto(row[i], p.ch, record::Value::OfI64(c.Rev));
      } else if (delCh.has_value() && p.ch.ID == delCh->ID) {
        sql::cellValInto(row[i], p.ch, record::Value::OfF64(c.Del ? 1 : 0));
      } else {
        fill[i] = true;
        anyFill = true;
      }
    }
  }
  spanScope fillSpan(ctx.span, "feed-fill");
  if (anyFill && !cands.empty()) RETURN_IF_ERROR(fillColumns(db, t, projection, fill, cands, res.Rows));
  prof::Add(fillSpan.get(), "rows", int64_t(res.Rows.size()));
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

}  // namespace vorn::rows
