// What the dispatch itself knows of the sync feed of time-series tables: SHOW SYNC, over the
// database's write sequence of the table.
#include <algorithm>

#include "dbm/dbm.h"
#include "sql/exec.h"

namespace vorn::sql {

vorn::Result<Result> execShowSync(dbm::DB& db, const ShowSync& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  if (t->IsRows() || t->IsKV()) {
    return Error::New("sql: SHOW SYNC is a timeseries feature (rows tables sync via v_rev)");
  }
  int64_t seq = 0, wm = 0;
  if (t->SyncEpoch > 0) {
    const std::string name = t->Name;
    ASSIGN_OR_RETURN(seq, db.RowRevCurrent(t->ID, [&db, &name]() { return dbm::TsSeqSeed(db, name); }));
    wm = std::min(seq, db.RowRevWatermark(t->ID));
  }
  Result res;
  res.Cols = {{"enabled", OidBool}, {"epoch", OidInt8}, {"seq", OidInt8}, {"watermark", OidInt8}};
  res.Rows.push_back(Row{Cell(t->SyncOn), Cell(t->SyncEpoch), Cell(seq), Cell(wm)});
  res.Tag = "SHOW";
  return res;
}

}  // namespace vorn::sql
