// VACUUM of a rows table: the rows whose newest v_deleted is not 0 are removed for good by
// one atomic batch of tombstones, and the highest revision among them becomes the table's
// vacuum horizon, saved before the rows go. The tombstones take the table's monotonic write
// stamp, not the wall clock: after the clock steps back a tombstone stamped by the wall clock
// could lie below a row's newest value and leave it, or above a row written again later at a
// lower stamp and hide it.
#include "rows/vacuum.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "rows/table.h"

namespace vorn::rows {

vorn::Result<sql::Result> rowsVacuum(dbm::DB& db, const catalog::Table& caller) {
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableWrite(caller));
  ASSIGN_OR_RETURN(syncCols sc, syncChans(db, caller));
  const std::array<uint32_t, 2> chans{sc.del.ID, sc.rev.ID};
  ASSIGN_OR_RETURN(engine::NewestColumns newest, db.Store().LatestColumns(caller.ID, chans));
  // Two values of every row are held, and a tombstone for each deleted one.
  if (sql::overBudget(int64_t(newest.Entities.size()), 3)) return sql::ErrQueryMemory;
  const engine::NewestColumns::Column& del = newest.Chans[0];
  const engine::NewestColumns::Column& rev = newest.Chans[1];

  // Anything but a plain 0 marks the row deleted (a NaN too).
  auto deleted = [&](size_t i) {
    if (!del.Has[i]) return false;
    const record::Value& v = del.Vals[i].Val;
    return v.Kind == record::KindF64 ? !(v.F64 == 0) : v.I64 != 0;
  };
  size_t n = 0;
  for (size_t i = 0; i < newest.Entities.size(); ++i) n += deleted(i) ? 1 : 0;
  std::vector<record::RowDelta> purges;
  purges.reserve(n);  // sized once: growing by doubling would move most rows again
  int64_t horizon = 0;
  int64_t stamp = 0;
  for (size_t i = 0; i < newest.Entities.size(); ++i) {
    if (!deleted(i)) continue;
    if (stamp == 0) stamp = db.NextKvTS(caller.ID);  // one stamp for the whole statement
    record::RowDelta d;
    d.Table = caller.ID;
    d.Entity = std::move(newest.Entities[i]);
    d.TS = stamp;
    d.Tombstone = true;
    purges.push_back(std::move(d));
    if (rev.Has[i] && rev.Vals[i].Val.Kind == record::KindI64) horizon = std::max(horizon, rev.Vals[i].Val.I64);
  }
  if (!purges.empty()) {
    RETURN_IF_ERROR(db.Cat().SetVacuumRev(caller.Name, horizon));
    RETURN_IF_ERROR(db.Store().AppendBatchAtomic(purges));
    db.RowRevIndexReset(caller.ID);
  }
  sql::Result res;
  res.Tag = fmt::format("VACUUM {}", purges.size());
  return res;
}

}  // namespace vorn::rows
