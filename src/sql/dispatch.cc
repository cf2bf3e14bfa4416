// The statement dispatch: the account re-check, the statements that need no database, the
// fresh database handle, transactions, database-level statements, and everything else through
// execData, followed by the DDL notice of a schema change.
#include <fmt/format.h>

#include <chrono>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "revision/revision.h"
#include "sql/admin.h"
#include "sql/exec.h"

namespace vorn::sql {
namespace {

const Error errAccount = Error::Sentinel("sql: your account is no longer valid — reconnect");
const Error errUnbound = Error::Sentinel(
    "sql: the admin session is not bound to a database; connect as a database user for data statements");

}  // namespace

// The session's user must still exist, be enabled and hold the rights the session was made
// with: a user dropped and created again with other rights, or bound to another database, does
// not keep a session made for the old one.
Error recheckAccount(Session& sess) {
  if (sess.Users == nullptr) return {};
  // Read before the look-up: a change during it moves the count past what is kept.
  const uint64_t changes = sess.Users->Changes();
  if (changes != 0 && changes == sess.accountSeen) return {};
  auto u = sess.Users->Lookup(sess.User);
  if (!u.has_value() || u->Disabled) return errAccount;
  if (u->Admin != sess.Admin || u->Owner != sess.Owner) return errAccount;
  if (!sess.Admin && sess.DB && u->DB != sess.DB->Name()) return errAccount;
  sess.accountSeen = changes;
  return {};
}

Error bindLiveDB(Session& sess) {
  if (sess.Mig || !sess.DB || sess.Mgr == nullptr) return {};
  // Read before the look-up: a change during it moves the generation past what is kept.
  const uint64_t gen = sess.Mgr->OpenGeneration();
  if (gen == sess.liveGenSeen && sess.DB.get() == sess.liveSeen) return {};
  ASSIGN_OR_RETURN(sess.DB, sess.Mgr->Open(sess.DB->Name()));
  sess.liveSeen = sess.DB.get();
  sess.liveGenSeen = gen;
  return {};
}

namespace {

template <class... T>
bool isOneOf(const Statement& st) {
  return (std::holds_alternative<T>(st) || ...);
}

bool isListenStmt(const Statement& st) { return isOneOf<Listen, Unlisten, Notify>(st); }
bool isMigrationStmt(const Statement& st) { return isOneOf<BeginMigration, CommitMigration, AbortMigration>(st); }
bool isTxStmt(const Statement& st) { return isOneOf<BeginTx, CommitTx, RollbackTx>(st); }

// Statements of the database that run outside execData (snapshots, revisions, durability,
// imports and packages).
bool isDBLevelStmt(const Statement& st) {
  return isOneOf<Import, CancelImport, ShowImports, ExportTable, AttachPartition, DetachPartition,
                 ShowPartitions, ShowRevisions, RecordRevision, SnapshotTable, ShowSnapshots,
                 RestoreTable, DropSnapshot, AlterDatabase, ShowDurability>(st);
}

// The statement's leading words as a user writes them, for the refusals of statements this
// node does not run yet.
std::string_view statementWords(const Statement& st) {
  struct words {
    std::string_view type;
    std::string_view sql;
  };
  static constexpr words kWords[] = {
      {Import::kTypeName, "IMPORT"},
      {CancelImport::kTypeName, "CANCEL IMPORT"},
      {ShowImports::kTypeName, "SHOW IMPORTS"},
      {ExportTable::kTypeName, "EXPORT TABLE"},
      {AttachPartition::kTypeName, "ATTACH PARTITION"},
      {DetachPartition::kTypeName, "DETACH PARTITION"},
      {ShowPartitions::kTypeName, "SHOW PARTITIONS"},
  };
  const std::string_view type = TypeName(st);
  for (const words& w : kWords) {
    if (w.type == type) return w.sql;
  }
  return type;
}

Result showDurability(dbm::DB& db) {
  Result res;
  res.Cols = {{"durability", OidText}};
  res.Rows.push_back(Row{Cell(db.Durability())});
  res.Tag = "SHOW";
  return res;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes a successful schema change on v_ddl.<db> and, outside a migration, records it in
// the revision journal. Nothing here changes the statement's outcome.
void ddlNotice(const Session& sess, dbm::DB& db, const Statement& st) {
  std::string text = manualDDL(st);
  if (text.empty()) return;
  noteSchemaChange(sess, db, text, "manual DDL (outside migration)");
}

}  // namespace

void noteSchemaChange(const Session& sess, dbm::DB& db, const std::string& text, std::string_view note) {
  if (bus::Bus* b = db.Bus(); b != nullptr) {
    b->Publish(bus::DDL(db.Name()), fmt::format("{{\"stmt\":{}}}", Quote(text)));
  }
  if (!sess.Mig) {
    revision::Entry e;
    e.Script = text;
    e.Note = std::string(note);
    e.AppliedAt = nowMs();
    e.AppliedBy = sess.User;
    (void)db.Rev().RecordManual(e);  // the statement has succeeded already
  }
}

bool isMgmtStmt(const Statement& st) {
  return isOneOf<CreateDatabase, DropDatabase, CreateUser, AlterUserPassword, AlterUserFlag, DropUser,
                 ShowUsers, ShowDatabases, ShowTablesFrom, ShowRevisionsFrom, ShowLogs, ShowSessions>(st);
}

Error errNotBuilt(std::string_view what) {
  return Errorf("sql: {} is not available on this node yet", what);
}

vorn::Result<Result> execParsed(Session& sess, const Statement& st) {
  RETURN_IF_ERROR(recheckAccount(sess));
  if (isMgmtStmt(st)) return execMgmt(sess, st);
  if (isListenStmt(st)) return execListenStmt(sess, st);
  if (const auto* d = std::get_if<Deallocate>(&st)) return execDeallocate(sess, *d);
  if (isMigrationStmt(st)) return execMigrationStmt(sess, st);

  RETURN_IF_ERROR(bindLiveDB(sess));
  if (!sess.DB) return errUnbound;
  // Keeps the handle alive for the statement whatever the statement does to sess.DB.
  std::shared_ptr<dbm::DB> db = sess.DB;

  if (isTxStmt(st)) return execTxStmt(sess, *db, st);
  if (sess.rowsTx) return execInTx(sess, *db, st);

  const EngineSet& engines = sess.Engines != nullptr ? *sess.Engines : noEngines();
  if (isDBLevelStmt(st)) {
    if (std::holds_alternative<ShowDurability>(st)) return showDurability(*db);
    if (isDBStateStmt(st)) return execDBState(sess, *db, st);
    if (engines.Bulk() != nullptr) return engines.Bulk()->Exec(sess, *db, st);
    return errNotBuilt(statementWords(st));
  }

  execCtx ctx;
  ctx.span = sess.Prof;
  ctx.canceled = [&sess] { return sess.Canceled(); };
  // Only a SELECT streams or answers its shape alone; a shape-only run never streams.
  if (std::holds_alternative<Select>(st)) {
    ctx.shapeOnly = sess.ShapeOnly;
    if (!sess.ShapeOnly) ctx.sink = sess.sink;
  }
  vorn::Result<Result> res = execData(*db, engines, st, ctx);
  if (res.has_value()) ddlNotice(sess, *db, st);
  return res;
}

}  // namespace vorn::sql
