// The statements on a database's state rather than its rows: ALTER DATABASE SET DURABILITY,
// SNAPSHOT, SHOW SNAPSHOTS, RESTORE, DROP SNAPSHOT, RECORD REVISION and SHOW REVISIONS, and
// the migration statements with the end of a migration the servers force at the end of a
// query text. The durable work is the database's and its manager's; these check, call, audit
// and publish.
#include <fmt/format.h>

#include "base/clock.h"
#include "bus/bus.h"
#include "dbm/dbm.h"
#include "revision/revision.h"
#include "sql/admin.h"
#include "sql/exec.h"

namespace vorn::sql {
namespace {

// COMMIT MIGRATION and ABORT MIGRATION both answer this when the session holds no migration,
// before they touch sess.Mig.
const Error errNoMigration = Error::Sentinel("sql: no migration is open");

// An empty string becomes NULL, so a snapshot taken without a note lists NULL instead of an empty
// text.
Cell textOrNull(const std::string& s) { return s.empty() ? Cell() : Cell(s); }

vorn::Result<Result> execAlterDatabase(Session& sess, dbm::DB& db, const AlterDatabase& st) {
  RETURN_IF_ERROR(db.SetDurability(st.Relaxed));
  audit(sess, "ALTER DATABASE SET DURABILITY {}", st.Relaxed ? "relaxed" : "strict");
  return tagResult("ALTER DATABASE");
}

vorn::Result<Result> execSnapshot(Session& sess, dbm::DB& db, const SnapshotTable& st) {
  // An unnamed snapshot is named after the clock in milliseconds, for example
  // v_snap_1700000000000. The client cannot know that name beforehand, which is why the statement
  // answers with a row holding it.
  std::string name = st.Name.empty() ? fmt::format("v_snap_{}", NowUnixMs()) : st.Name;
  RETURN_IF_ERROR(db.SnapshotTable(st.Table, name, st.Note, sess.User));
  audit(sess, "SNAPSHOT {} AS {}", st.Table, name);
  Result res;
  res.Cols = {{"snapshot", OidText}};
  // The name is moved away here, so the audit line has to be written before this.
  res.Rows.push_back(Row{Cell(std::move(name))});
  res.Tag = "SNAPSHOT";
  return res;
}

vorn::Result<Result> execShowSnapshots(dbm::DB& db, const ShowSnapshots& st) {
  ASSIGN_OR_RETURN(std::vector<dbm::SnapshotMeta> snaps, db.ListSnapshots(st.Table));
  Result res;
  res.Cols = {{"name", OidText}, {"note", OidText}, {"created_at", OidInt8}, {"created_by", OidText}};
  res.Rows.reserve(snaps.size());
  for (dbm::SnapshotMeta& s : snaps) {
    Row r;
    r.reserve(4);
    r.emplace_back(std::move(s.Name));
    r.emplace_back(textOrNull(s.Note));
    r.emplace_back(s.CreatedAt);
    r.emplace_back(std::move(s.By));
    res.Rows.push_back(std::move(r));
  }
  res.Tag = "SHOW";
  return res;
}

vorn::Result<Result> execRestore(Session& sess, dbm::DB& db, const RestoreTable& st) {
  RETURN_IF_ERROR(db.RestoreTable(st.Table, st.Name, sess.User));
  audit(sess, "RESTORE {} TO {}", st.Table, st.Name);
  // The restore is already done, so a failed journal write inside this call does not fail the
  // statement. The journal entry is written only while the session has no migration open; the bus
  // notice does not depend on that.
  noteSchemaChange(sess, db, fmt::format("RESTORE {} TO {}", st.Table, st.Name), "manual restore (outside migration)");
  if (db.Bus() != nullptr) db.NoteData(st.Table, 1);
  return tagResult("RESTORE");
}

vorn::Result<Result> execDropSnapshot(Session& sess, dbm::DB& db, const DropSnapshot& st) {
  RETURN_IF_ERROR(db.DropSnapshot(st.Table, st.Name));
  audit(sess, "DROP SNAPSHOT {} FROM {}", st.Name, st.Table);
  return tagResult("DROP SNAPSHOT");
}

vorn::Result<Result> execRecordRevision(Session& sess, dbm::DB& db, const RecordRevision& st) {
  revision::Entry e;
  e.Revision = st.Revision;
  e.Script = st.Script;
  e.Note = st.Note;
  e.AppliedAt = NowUnixMs();
  e.AppliedBy = sess.User;
  // Revision 0 means a free note: it goes through RecordManual, with Hash and Down left at their
  // defaults. Any other number is a numbered step, so revision 7 with Down set is audited as
  // "RECORD REVISION 7", the script and "DOWN".
  if (st.Revision != 0) {
    e.Hash = st.Hash;
    e.Down = st.Down;
    RETURN_IF_ERROR(db.Rev().Record(e));
    audit(sess, "RECORD REVISION {} {} {}", st.Revision, st.Script, st.Down ? "DOWN" : "UP");
  } else {
    RETURN_IF_ERROR(db.Rev().RecordManual(e));
    audit(sess, "RECORD NOTE {}", st.Script);
  }
  return tagResult("RECORD");
}

// All refusals come before the manager is called, and the session is changed only after
// BeginMigration has succeeded, so a failed BEGIN leaves it bound as it was.
vorn::Result<Result> execBeginMigration(Session& sess) {
  if (!sess.DB) return Error::New("sql: BEGIN MIGRATION needs a database — connect to one or, as an admin, name it");
  if (sess.rowsTx) return Error::New("sql: cannot BEGIN MIGRATION inside a transaction — COMMIT or ROLLBACK first");
  if (sess.Mig) return Error::New("sql: a migration is already open on this session");
  if (sess.Mgr == nullptr) return Error::New("sql: migrations are not available on this connection");
  const std::string name = sess.DB->Name();
  ASSIGN_OR_RETURN(std::shared_ptr<dbm::Migration> mig, sess.Mgr->BeginMigration(name));
  // From here the session's statements run on the migration's copy; bindLiveDB leaves sess.DB
  // alone while sess.Mig is set. The copy is fetched before mig is moved into the session, as mig
  // is null afterwards.
  sess.DB = mig->Copy();
  sess.Mig = std::move(mig);
  audit(sess, "BEGIN MIGRATION {}", name);
  return tagResult("BEGIN MIGRATION");
}

// Binds the session to the live database again once its migration has ended.
Error reopenAfterMigration(Session& sess, const std::string& name) {
  // Both handles are let go before the live database is opened. If Open fails, the session stays
  // without migration and database, and later data statements are refused as unbound. Callers pass
  // their own copy of the name, because the migration it came from may be destroyed here.
  sess.Mig.reset();
  sess.DB.reset();
  ASSIGN_OR_RETURN(sess.DB, sess.Mgr->Open(name));
  return {};
}

vorn::Result<Result> execCommitMigration(Session& sess) {
  if (!sess.Mig) return errNoMigration;
  const std::string name = sess.Mig->Name();
  // A failed commit returns with sess.Mig and sess.DB untouched, so the session is still in its
  // migration and ABORT MIGRATION can still be given.
  RETURN_IF_ERROR(sess.Mgr->CommitMigration(*sess.Mig));
  // The commit has taken effect by now, so the error says so; otherwise the client could take a
  // failed reopening for a failed commit.
  if (Error err = reopenAfterMigration(sess, name); !err.ok()) {
    return Wrapf(err, "sql: migration committed but reopening {} failed: {}", Quote(name), err.message());
  }
  audit(sess, "COMMIT MIGRATION {}", name);
  // The notice has the same {"stmt": ...} form that noteSchemaChange publishes and stands for the
  // migration as a whole. A session without a bus publishes nothing.
  if (sess.Bus != nullptr) sess.Bus->Publish(bus::DDL(name), "{\"stmt\":\"COMMIT MIGRATION\"}");
  return tagResult("COMMIT MIGRATION");
}

// Runs the same steps as a commit, but publishes no DDL notice.
vorn::Result<Result> execAbortMigration(Session& sess) {
  if (!sess.Mig) return errNoMigration;
  const std::string name = sess.Mig->Name();
  (void)sess.Mgr->AbortMigration(*sess.Mig);  // never fails
  if (Error err = reopenAfterMigration(sess, name); !err.ok()) {
    return Wrapf(err, "sql: migration aborted but reopening {} failed: {}", Quote(name), err.message());
  }
  audit(sess, "ABORT MIGRATION {}", name);
  return tagResult("ABORT MIGRATION");
}

}  // namespace

// Keep this list in step with the branches of execDBState: a type named only here would be
// answered as not available. execParsed asks this after isDBLevelStmt, so a new type has to be in
// that list too.
bool isDBStateStmt(const Statement& st) {
  return std::holds_alternative<AlterDatabase>(st) || std::holds_alternative<SnapshotTable>(st) ||
         std::holds_alternative<ShowSnapshots>(st) || std::holds_alternative<RestoreTable>(st) ||
         std::holds_alternative<DropSnapshot>(st) || std::holds_alternative<RecordRevision>(st) ||
         std::holds_alternative<ShowRevisions>(st);
}

vorn::Result<Result> execDBState(Session& sess, dbm::DB& db, const Statement& st) {
  return std::visit(
      [&]<class T>(const T& s) -> vorn::Result<Result> {
        // The choice is made at compile time because s has another type in each instantiation, and
        // a plain if would not compile.
        if constexpr (std::is_same_v<T, AlterDatabase>) {
          return execAlterDatabase(sess, db, s);
        } else if constexpr (std::is_same_v<T, SnapshotTable>) {
          return execSnapshot(sess, db, s);
        } else if constexpr (std::is_same_v<T, ShowSnapshots>) {
          return execShowSnapshots(db, s);
        } else if constexpr (std::is_same_v<T, RestoreTable>) {
          return execRestore(sess, db, s);
        } else if constexpr (std::is_same_v<T, DropSnapshot>) {
          return execDropSnapshot(sess, db, s);
        } else if constexpr (std::is_same_v<T, RecordRevision>) {
          return execRecordRevision(sess, db, s);
        } else if constexpr (std::is_same_v<T, ShowRevisions>) {
          return revisionsResult(db);
        } else {
          // Reached only by a type that isDBStateStmt does not name; the visitor has to compile
          // for every alternative of the variant.
          return errNotBuilt(T::kTypeName);
        }
      },
      st.AsVariant());
}

// Whatever is neither BEGIN nor COMMIT is run as an abort, so callers must check with
// isMigrationStmt first, as execParsed does.
vorn::Result<Result> execMigrationStmt(Session& sess, const Statement& st) {
  if (std::holds_alternative<BeginMigration>(st)) return execBeginMigration(sess);
  if (std::holds_alternative<CommitMigration>(st)) return execCommitMigration(sess);
  return execAbortMigration(sess);
}

// Does nothing without an open migration, so it can be called after any query text and more than
// once.
void Session::AbortOpenMigration() {
  if (!Mig) return;
  const std::string name = Mig->Name();
  // Without a manager there is nothing to abort or reopen with, so the session just drops the
  // migration and its copy and ends up unbound.
  if (Mgr == nullptr) {
    Mig.reset();
    DB.reset();
    return;
  }
  (void)Mgr->AbortMigration(*Mig);
  (void)reopenAfterMigration(*this, name);  // unbound when the live database cannot be opened
}

}  // namespace vorn::sql
