// The write frame of single rows statements: lock, stage, one atomic append, then the
// in-memory updates, the release of revisions and of the lock, in that order.
#pragma once

#include "dbm/dbm.h"
#include "prof/prof.h"
#include "sql/sql.h"

namespace vorn::rows {

vorn::Result<sql::Result> rowsInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st, prof::Span* sp);
vorn::Result<sql::Result> rowsUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& st, prof::Span* sp);
vorn::Result<sql::Result> rowsDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st, prof::Span* sp);

}  // namespace vorn::rows
