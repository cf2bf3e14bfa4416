// The write frame of single rows statements. The table's write lock is held from before the
// staging until after the revisions are released, so rows writes of one table run one at a
// time and a reader sees each write whole or not at all.
#include "rows/write.h"

#include "rows/staging.h"

namespace vorn::rows {

namespace {

// The table as the catalog holds it now, so that columns and constraints added before the
// lock was taken are seen; the caller's copy when the name is gone.
catalog::Table refetchTable(dbm::DB& db, const catalog::Table& t) {
  if (auto again = db.Cat().TableByName(t.Name)) return std::move(*again);
  return t;
}

Error uniqueNotEnforced(const catalog::Table& t) {
  if (t.Uniques.empty()) return {};
  return Errorf("sql: writes to {} need its unique constraints, which this node does not enforce yet", Quote(t.Name));
}

enum class verb { insert, update, del };

// Stages with stageFn and, when anything was staged, appends it in one atomic call.
template <class StageFn>
vorn::Result<sql::Result> writeFrame(dbm::DB& db, const catalog::Table& caller, verb v, prof::Span* sp,
                                     StageFn stageFn) {
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableWrite(caller));
  catalog::Table t = refetchTable(db, caller);
  RETURN_IF_ERROR(uniqueNotEnforced(t));
  rowsWrite w;  // declared after the lock: its revisions are released before the lock
  w.trackInserts = false;
  vorn::Result<sql::Result> res = stageFn(t, w);
  if (!res.has_value()) {
    if (v != verb::insert && res.error().Is(errCASMiss)) {
      sql::Result miss;
      miss.Tag = v == verb::update ? "UPDATE 0" : "DELETE 0";
      return miss;
    }
    return res.error();
  }
  prof::Span* ap = v == verb::insert || !w.rds.empty() ? prof::Child(sp, "wal-append") : nullptr;
  if (!w.rds.empty()) RETURN_IF_ERROR(db.Store().AppendBatchAtomic(w.rds));
  prof::End(ap);
  prof::Add(ap, "rows", int64_t(w.rds.size()));
  return res;
}

}  // namespace

vorn::Result<sql::Result> rowsInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st, prof::Span* sp) {
  ASSIGN_OR_RETURN(sql::Result res, writeFrame(db, t, verb::insert, sp, [&](const catalog::Table& cur, rowsWrite& w) {
                     return prepareInsert(db, cur, st, w, true, sp);
                   }));
  db.NoteData(t.Name, int64_t(res.Rows.size()));
  return res;
}

vorn::Result<sql::Result> rowsUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& st, prof::Span* sp) {
  return writeFrame(db, t, verb::update, sp,
                    [&](const catalog::Table& cur, rowsWrite& w) { return prepareUpdate(db, cur, st, w, sp); });
}

vorn::Result<sql::Result> rowsDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st, prof::Span* sp) {
  return writeFrame(db, t, verb::del, sp,
                    [&](const catalog::Table& cur, rowsWrite& w) { return prepareDelete(db, cur, st, w, sp); });
}

}  // namespace vorn::rows
