// The statement execution layer inside the package: the table engine interface and the choice
// of engine by table kind, the dispatch, the data-statement executor and the executors of
// table DDL, schema listings and PROFILE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "sql/result.h"
#include "sql/session.h"
#include "sql/statements.h"
#include "sql/table_engine.h"
#include "sql/ts_write.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::sql {

// The engine of a catalog kind: "rows", "kv", otherwise the time-series engine.
const tableEngine& engineOf(std::string_view kind);
// Tests and benchmarks: serve kind with e (null restores the built-in engine). Set it while no
// statement runs.
void setEngineForTesting(std::string_view kind, const tableEngine* e);

struct tableRef {
  catalog::Table t;
  const tableEngine* eng = nullptr;
};
// The catalog's copy of the named table and its engine; "sql: no table %q" when absent.
vorn::Result<tableRef> table(dbm::DB& db, std::string_view name);
Error errNoTable(std::string_view name);

// A result of no row set: only its tag.
inline Result tagResult(std::string tag) {
  Result r;
  r.Tag = std::move(tag);
  return r;
}

// What a statement needs that this node does not offer yet.
Error errNotBuilt(std::string_view what);

// ---- Dispatch -------------------------------------------------------------------------------

vorn::Result<Result> execParsed(Session& sess, const Statement& st);
// "sql: your account is no longer valid — reconnect" unless the session's user still exists,
// is enabled and has the session's rights and database.
Error recheckAccount(const Session& sess);
bool isMgmtStmt(const Statement& st);
vorn::Result<Result> execData(dbm::DB& db, const Statement& st, const execCtx& ctx);
// The canonical text of a schema change published as its DDL notice; empty for statements
// that publish none.
std::string manualDDL(const Statement& st);

// ---- Executors ------------------------------------------------------------------------------

vorn::Result<Result> execCreate(dbm::DB& db, const CreateTable& st);
vorn::Result<Result> execDropTable(dbm::DB& db, const DropTable& st);
vorn::Result<Result> execTruncate(dbm::DB& db, const Truncate& st);
vorn::Result<Result> execAlterDrop(dbm::DB& db, const AlterDrop& st);
Result tablesResult(dbm::DB& db);
vorn::Result<Result> execShowColumns(dbm::DB& db, const ShowColumns& st);
vorn::Result<Result> execShowIndexes(dbm::DB& db, const ShowIndexes& st);

vorn::Result<Result> execProfile(Session& sess, const Profile& p);
Result profResult(const prof::Span& root);

// "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)"
// for vid and names beginning with v_ or _.
bool reservedColName(std::string_view name);
inline const Error errReservedCol = Error::Sentinel(
    "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)");

}  // namespace vorn::sql
