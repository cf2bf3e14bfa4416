// The write frame of single rows statements. The table's write lock is held from before the
// staging until the write is published, so rows writes of one table run one at a time and a
// reader sees each write whole or not at all. A write finishes in this order: the atomic
// append (queued for the log's flush), the commit of its unique keys, the ordered and revision
// index updates, the release of the lock, the wait for the flush, the release of its
// revisions and of the fold barrier.
#include "rows/write.h"

#include "rows/staging.h"

namespace vorn::rows {

catalog::Table refetchTable(dbm::DB& db, const catalog::Table& t) {
  if (auto again = db.Cat().TableByName(t.Name)) return std::move(*again);
  return t;
}

void applyFeed(dbm::DB& db, const rowsWrite& w) {
  db.OrderedRowsApply(w.rds);
  for (size_t i = 0; i < w.rds.size(); ++i) {
    feedSet f = w.feed(i);
    db.RowRevIndexSet(f.table, f.entity, f.rev, f.del);
  }
}

Error publishWrite(dbm::DB& db, dbm::UniqueTxn& u, rowsWrite& w, prof::Span* ap, void (*unlock)(void*), void* arg) {
  std::unique_ptr<engine::PendingAppend> pending;
  if (!w.rds.empty()) {
    ASSIGN_OR_RETURN(pending, db.Store().AppendBatchAtomicQueued(w.rds));
  }
  u.Commit(w.batchRev());
  applyFeed(db, w);
  unlock(arg);
  if (pending) RETURN_IF_ERROR(pending->Wait());
  prof::End(ap);
  prof::Add(ap, "rows", int64_t(w.rds.size()));
  return {};
}

namespace {

enum class verb { insert, update, del };

// What a write holds from its start to its end: the table's write lock, the fold barrier, the
// table as the catalog holds it under the lock, and the unique transaction with the table
// enrolled.
struct heldTable {
  dbm::TableLock lock;
  dbm::FoldHold hold;
  catalog::Table t;
  dbm::UniqueTxn u;
  Error enrolled;  // the error of Enroll, if any
};

void unlockHeld(void* h) { static_cast<heldTable*>(h)->lock.Release(); }

// Stages with stageFn and, when anything was staged, publishes it in one atomic append.
template <class StageFn>
vorn::Result<sql::Result> writeFrame(dbm::DB& db, heldTable& h, verb v, prof::Span* sp, StageFn stageFn) {
  rowsWrite w;  // its revisions are released when it goes, after the write is durable
  w.trackInserts = false;
  vorn::Result<sql::Result> res = stageFn(w);
  if (!res.has_value()) {
    if (v != verb::insert && res.error().Is(errCASMiss)) {
      sql::Result miss;
      miss.Tag = v == verb::update ? "UPDATE 0" : "DELETE 0";
      return miss;
    }
    return res.error();
  }
  prof::Span* ap = v == verb::insert || !w.rds.empty() ? prof::Child(sp, "wal-append") : nullptr;
  RETURN_IF_ERROR(publishWrite(db, h.u, w, ap, unlockHeld, &h));
  return res;
}

// DELETE by vid while the table's unique index is broken: the row goes without unique keys
// and the index is reset, so the next write builds it again from the rows.
vorn::Result<sql::Result> repairDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st) {
  dbm::UniqueTxn none = db.BeginUniqueTxn();
  rowsWrite w;
  w.trackInserts = false;
  ASSIGN_OR_RETURN(sql::Result res, prepareDelete(db, t, st, none, w, nullptr));
  RETURN_IF_ERROR(db.Store().AppendBatchAtomic(w.rds));
  applyFeed(db, w);
  db.UniqueReset(t.ID);
  return res;
}

vorn::Result<heldTable> beginWrite(dbm::DB& db, const catalog::Table& caller) {
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableWrite(caller));
  // Taken before Enroll, so that this is the outer hold and Commit does not release it.
  dbm::FoldHold hold = db.HoldFoldBarrier();
  heldTable h{std::move(lock), std::move(hold), refetchTable(db, caller), db.BeginUniqueTxn(), Error()};
  h.enrolled = h.u.Enroll(h.t);
  return h;
}

}  // namespace

vorn::Result<sql::Result> rowsInsert(dbm::DB& db, const catalog::Table& caller, const sql::Insert& st,
                                     prof::Span* sp) {
  ASSIGN_OR_RETURN(heldTable h, beginWrite(db, caller));
  RETURN_IF_ERROR(h.enrolled);
  ASSIGN_OR_RETURN(sql::Result res, writeFrame(db, h, verb::insert, sp, [&](rowsWrite& w) {
                     return prepareInsert(db, h.t, st, h.u, w, true, sp);
                   }));
  db.NoteData(h.t.Name, int64_t(res.Rows.size()));
  return res;
}

vorn::Result<sql::Result> rowsUpdate(dbm::DB& db, const catalog::Table& caller, const sql::Update& st,
                                     prof::Span* sp) {
  ASSIGN_OR_RETURN(heldTable h, beginWrite(db, caller));
  RETURN_IF_ERROR(h.enrolled);
  return writeFrame(db, h, verb::update, sp,
                    [&](rowsWrite& w) { return prepareUpdate(db, h.t, st, h.u, w, sp); });
}

vorn::Result<sql::Result> rowsDelete(dbm::DB& db, const catalog::Table& caller, const sql::Delete& st,
                                     prof::Span* sp) {
  ASSIGN_OR_RETURN(heldTable h, beginWrite(db, caller));
  if (!h.enrolled.ok()) {
    if (st.IsID && db.UniqueBroken(h.t.ID)) {
      h.hold.Release();
      return repairDelete(db, h.t, st);
    }
    return h.enrolled;
  }
  return writeFrame(db, h, verb::del, sp,
                    [&](rowsWrite& w) { return prepareDelete(db, h.t, st, h.u, w, sp); });
}

}  // namespace vorn::rows
