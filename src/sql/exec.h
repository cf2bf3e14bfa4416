// The statement execution layer inside the package: the table of a statement and its engine,
// the dispatch, the data-statement executor and the executors of table DDL, schema listings,
// SHOW SYNC and PROFILE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "sql/parse/parse.h"
#include "sql/result.h"
#include "sql/session.h"
#include "sql/table_engine.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::sql {

// The set of a session given none: every kind's engine is absent.
const EngineSet& noEngines();

struct tableRef {
  std::shared_ptr<const catalog::Table> held;  // keeps t alive
  const catalog::Table& t;
  const tableEngine* eng = nullptr;
};
// The catalog's shared snapshot of the named table and its engine; "sql: no table %q" when
// absent.
vorn::Result<tableRef> table(dbm::DB& db, const EngineSet& engines, std::string_view name);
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
// is enabled and has the session's rights and database. Looks the user up only when the user
// store changed since the session's last passed check.
Error recheckAccount(Session& sess);
// Binds the session to its live database's current handle, as every statement that needs a
// database runs against (nothing changes while a migration is open or without a database).
// Opens it again only when the manager's open databases changed since the handle was taken,
// or the session was bound to another handle since.
Error bindLiveDB(Session& sess);
bool isMgmtStmt(const Statement& st);
vorn::Result<Result> execData(dbm::DB& db, const EngineSet& engines, const Statement& st,
                              const execCtx& ctx);
// The canonical text of a schema change published as its DDL notice; empty for statements
// that publish none.
std::string manualDDL(const Statement& st);
// Publishes {"stmt": text} on v_ddl.<db> (when the database has a bus) and, outside a
// migration, records text in the revision journal as a manual entry with note. Nothing here
// changes the statement's outcome.
void noteSchemaChange(const Session& sess, dbm::DB& db, const std::string& text, std::string_view note);

// ---- Transactions (tx.cc) ------------------------------------------------------------------

// BEGIN, COMMIT, ROLLBACK and ABORT; COMMIT runs the queue against db.
vorn::Result<Result> execTxStmt(Session& sess, dbm::DB& db, const Statement& st);
// A statement that reaches the dispatch while a transaction is open.
vorn::Result<Result> execInTx(Session& sess, dbm::DB& db, const Statement& st);

// ---- Database state (db_state.cc) -----------------------------------------------------------

// ALTER DATABASE, SNAPSHOT, SHOW SNAPSHOTS, RESTORE, DROP SNAPSHOT, RECORD REVISION, SHOW
// REVISIONS: run with the statement's database handle.
bool isDBStateStmt(const Statement& st);
vorn::Result<Result> execDBState(Session& sess, dbm::DB& db, const Statement& st);
// BEGIN, COMMIT and ABORT MIGRATION, before the session takes a fresh database handle.
vorn::Result<Result> execMigrationStmt(Session& sess, const Statement& st);
// SHOW REVISIONS of db (also SHOW REVISIONS FROM).
Result revisionsResult(dbm::DB& db);

// ---- Executors ------------------------------------------------------------------------------

vorn::Result<Result> execCreate(dbm::DB& db, const CreateTable& st);
// CREATE ROWS TABLE: the declared columns, then the engine's v_rev and v_deleted.
vorn::Result<Result> execCreateRows(dbm::DB& db, const CreateRowsTable& st);
// CREATE KV TABLE: the declared columns with their types only.
vorn::Result<Result> execCreateKv(dbm::DB& db, const CreateKvTable& st);
// CREATE UNIQUE INDEX and ALTER TABLE ... ADD UNIQUE: the constraint is kept only when the
// stored live rows satisfy it.
vorn::Result<Result> execCreateUniqueIndex(dbm::DB& db, const CreateUniqueIndex& st);
vorn::Result<Result> execAlterAddUnique(dbm::DB& db, const AlterAddUnique& st);
vorn::Result<Result> execDropTable(dbm::DB& db, const EngineSet& engines, const DropTable& st);
vorn::Result<Result> execTruncate(dbm::DB& db, const EngineSet& engines, const Truncate& st);
vorn::Result<Result> execAlterDrop(dbm::DB& db, const AlterDrop& st);
Result tablesResult(dbm::DB& db);
vorn::Result<Result> execShowColumns(dbm::DB& db, const EngineSet& engines, const ShowColumns& st);
vorn::Result<Result> execShowIndexes(dbm::DB& db, const EngineSet& engines, const ShowIndexes& st);
// SHOW SYNC FROM t: enabled, epoch, seq, watermark.
vorn::Result<Result> execShowSync(dbm::DB& db, const ShowSync& st);

vorn::Result<Result> execProfile(Session& sess, const Profile& p);
Result profResult(const prof::Span& root);

// "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)"
// for vid and names beginning with v_ or _.
bool reservedColName(std::string_view name);
inline const Error errReservedCol = Error::Sentinel(
    "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)");

}  // namespace vorn::sql
