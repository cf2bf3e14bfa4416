// What the dispatch itself knows of the sync feed of time-series tables: the hidden write
// sequence column that CREATE TABLE ... SYNC and ALTER TABLE ... SET SYNC add, the first value
// of a table's write sequence, and SHOW SYNC.
#include <algorithm>

#include "dbm/dbm.h"
#include "sql/exec.h"
#include "sql/sync.h"

namespace vorn::sql {

const catalog::ChannelSpec tsSeqChanSpec = [] {
  catalog::ChannelSpec s;
  s.Name = "v_seq";
  s.Kind = record::KindI64;
  s.Int = true;
  s.Hidden = true;
  s.Fill = engine::FillNone;
  return s;
}();

vorn::Result<int64_t> tsSeqSeed(dbm::DB& db, std::string_view table) {
  auto t = db.Cat().TableByName(table);
  if (!t.has_value()) return Errorf("sql: no table {}", Quote(table));
  return t->SyncSeqFloor;
}

vorn::Result<Result> execShowSync(dbm::DB& db, const ShowSync& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  if (t->IsRows() || t->IsKV()) {
    return Error::New("sql: SHOW SYNC is a timeseries feature (rows tables sync via v_rev)");
  }
  int64_t seq = 0, wm = 0;
  if (t->SyncEpoch > 0) {
    const std::string name = t->Name;
    ASSIGN_OR_RETURN(seq, db.RowRevCurrent(t->ID, [&db, &name]() { return tsSeqSeed(db, name); }));
    wm = std::min(seq, db.RowRevWatermark(t->ID));
  }
  Result res;
  res.Cols = {{"enabled", OidBool}, {"epoch", OidInt8}, {"seq", OidInt8}, {"watermark", OidInt8}};
  res.Rows.push_back(Row{Cell(t->SyncOn), Cell(t->SyncEpoch), Cell(seq), Cell(wm)});
  res.Tag = "SHOW";
  return res;
}

}  // namespace vorn::sql
