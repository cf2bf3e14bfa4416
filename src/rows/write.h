// The write frame of single rows statements: lock, stage, one atomic append, then the
// in-memory updates, the release of revisions and of the lock, in that order.
#pragma once

#include "dbm/dbm.h"
#include "prof/prof.h"
#include "sql/sql.h"

namespace vorn::rows {

class rowsWrite;

// The table as the catalog holds it now, so that columns and constraints added before the
// lock was taken are seen; the caller's copy when the name is gone.
catalog::Table refetchTable(dbm::DB& db, const catalog::Table& t);
// The staged deltas into the tables' built ordered text indexes and row revision indexes,
// after a successful append.
void applyFeed(dbm::DB& db, const rowsWrite& w);

// Publishes a staged write whose tables are locked: queues its deltas for the log's next
// flush (readers see them at once), commits its unique keys, updates the indexes, calls
// unlock to let the table locks go, and only then waits for the flush, so that the next
// writers of the same tables share its fsync. The caller took the fold barrier before
// enrolling any table and holds it until this returns, so unique indexes are never flushed
// with keys of rows not yet durable; the write's revisions stay pending until it is
// released after this returns, so the sync feed never shows a write that could still be lost.
Error publishWrite(dbm::DB& db, dbm::UniqueTxn& u, rowsWrite& w, prof::Span* ap, void (*unlock)(void*), void* arg);

vorn::Result<sql::Result> rowsInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st, prof::Span* sp);
vorn::Result<sql::Result> rowsUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& st, prof::Span* sp);
vorn::Result<sql::Result> rowsDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st, prof::Span* sp);

}  // namespace vorn::rows
