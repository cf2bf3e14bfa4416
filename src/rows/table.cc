// The engine columns of a rows table, its revision draws and their seed, row liveness and the
// vacuum-horizon check of v_rev cursors.
#include "rows/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vorn::rows {

namespace {
// Passed as the bound of Latest so that no sample is too new to be returned.
constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();
}  // namespace

// The result depends on the order of RowsHiddenSpecs: entry 0 must be the revision column and
// entry 1 the deletion flag.
vorn::Result<syncCols> syncChans(dbm::DB& db, const catalog::Table& t) {
  const auto& specs = sql::RowsHiddenSpecs();
  syncCols out;
  ASSIGN_OR_RETURN(out.rev, db.Cat().EnsureChannel(t.Name, specs[0]));
  ASSIGN_OR_RETURN(out.del, db.Cat().EnsureChannel(t.Name, specs[1]));
  return out;
}

vorn::Result<int64_t> revSeed(dbm::DB& db, const catalog::Table& t, const catalog::Channel&) {
  return db.StoredRowRevTop(t);
}

vorn::Result<dbm::DrawnRev> nextRev(dbm::DB& db, const catalog::Table& t, const catalog::Channel& revCh) {
  // The seed goes in as a callback, so the stored top is read only if NextRowRev calls it. It
  // captures by reference and must not outlive this call.
  return db.NextRowRev(t.ID, [&]() { return revSeed(db, t, revCh); });
}

vorn::Result<std::optional<engine::Sample>> latestOf(dbm::DB& db, const catalog::Table& t, uint32_t col,
                                                      std::string_view id) {
  return db.Store().Latest(t.ID, col, id, kNoUpperBound);
}

vorn::Result<bool> rowLive(dbm::DB& db, const catalog::Table& t, const catalog::Channel& delCh,
                           std::string_view id) {
  ASSIGN_OR_RETURN(auto del, latestOf(db, t, delCh.ID, id));
  // When the flag exists it alone decides; a value of another kind counts as deleted.
  if (del.has_value()) return del->Val.Kind == record::KindF64 && del->Val.F64 == 0;
  // Without a flag, one stored value in any column is enough to count as live.
  for (const catalog::Channel& ch : t.Channels) {
    ASSIGN_OR_RETURN(auto v, latestOf(db, t, ch.ID, id));
    if (v.has_value()) return true;
  }
  return false;
}

Error checkVacuumHorizon(const catalog::Table& t, const sql::Select& st) {
  if (t.VacuumRev == 0 || !st.HasEq || st.EqCol != "v_rev" || st.EqVal.Kind != sql::litNum) return {};
  double cursor = st.EqVal.F;
  double horizon = double(t.VacuumRev);
  // With a horizon of 100, "> 99" and ">= 100" are refused, while "> 100" and ">= 101" pass. Other
  // operators are not checked.
  bool below = (st.EqOp == ">" && horizon > cursor) || (st.EqOp == ">=" && horizon >= cursor);
  if (!below) return {};
  return Errorf(
      "sql: cursor {} is below the vacuum horizon ({}) — deletions before it are purged; resync in full",
      sql::litText(st.EqVal), t.VacuumRev);
}

}  // namespace vorn::rows
