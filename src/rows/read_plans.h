// The read plans a rows table's SELECT dispatches to, and what they share: the projection
// (which result column is the row id, the distance or a table column) and one entry point
// per plan. The plan choice itself is rowsSelect.
#pragma once

#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "sql/sql.h"
#include "sql/table_engine.h"

namespace vorn::rows {

// One projected item of a rows SELECT: exactly one meaning holds.
struct proj {
  bool isID = false;    // the row id, column "vid"
  bool isDist = false;  // geo_distance
  catalog::Channel ch;  // a table column, when neither flag is set
};

// The engine's SELECT: picks the plan by the statement's shape, first match wins (ordered
// text index read, unique point read, refusals, count, then point read, feed or scan).
vorn::Result<sql::Result> rowsSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                     const sql::execCtx& ctx);

// SELECT ... ORDER BY an indexed text column LIMIT n: a page of the database's ordered text
// index, each row read by id. Holds the table's shared lock for its whole run.
vorn::Result<sql::Result> orderedRowsSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                            const sql::execCtx& ctx);

// The first comparison col = 'text' whose column alone makes up a unique constraint of the
// table, when the statement's shape allows the unique point read.
std::optional<sql::ColFilter> uniqueReadFilter(const catalog::Table& t, const sql::Select& st);

// SELECT ... WHERE col = 'text' answered through the table's unique index and a point read.
vorn::Result<sql::Result> uniqueRowsSelect(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                           const sql::execCtx& ctx);

// The sync feed: a statement whose only comparison is on v_rev or v_deleted, reached after
// the projection and the shared checks of rowsSelect. cols are the projection's result
// columns. Never streams: the rows come back in the result.
vorn::Result<sql::Result> rowsFeed(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                   const sql::execCtx& ctx, const std::vector<proj>& projection,
                                   std::vector<sql::ResultCol> cols);

// SELECT count(*): honours the same WHERE as a SELECT of rows would. A long count polls
// ctx.canceled every 1024 rows.
vorn::Result<sql::Result> rowsCount(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                    const sql::execCtx& ctx);

}  // namespace vorn::rows
