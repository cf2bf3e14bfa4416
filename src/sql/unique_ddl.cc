// CREATE UNIQUE INDEX and ALTER TABLE ... ADD UNIQUE: a constraint added to a rows table only
// once the rows already stored satisfy it.
#include "dbm/dbm.h"
#include "sql/exec.h"

namespace vorn::sql {

namespace {

vorn::Result<Result> addUnique(dbm::DB& db, std::string_view table, const catalog::UniqueSpec& spec,
                               std::string tag) {
  auto t = db.Cat().TableByName(table);
  if (!t.has_value()) return errNoTable(table);
  if (!t->IsRows()) return Error::New("sql: UNIQUE applies to rows tables only");
  // With the dropped-table re-check: a table dropped and made again under this name while
  // the lock was awaited does not get the constraint unlocked.
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableWrite(*t));
  RETURN_IF_ERROR(db.Cat().AddUnique(table, spec));
  auto again = db.Cat().TableByName(table);
  catalog::Table cur = again.has_value() ? std::move(*again) : *t;
  // Built anew from the stored rows, the new constraint included.
  db.UniqueReset(cur.ID);
  dbm::UniqueTxn u = db.BeginUniqueTxn();
  if (Error err = u.Enroll(cur); !err.ok()) {
    db.UniqueReset(cur.ID);
    (void)db.Cat().DropUnique(table, spec.Name);
    return err;
  }
  return tagResult(std::move(tag));
}

}  // namespace

vorn::Result<Result> execCreateUniqueIndex(dbm::DB& db, const CreateUniqueIndex& st) {
  return addUnique(db, st.Table, catalog::UniqueSpec{.Name = st.Name, .Columns = st.Cols, .CI = st.CI},
                   "CREATE INDEX");
}

vorn::Result<Result> execAlterAddUnique(dbm::DB& db, const AlterAddUnique& st) {
  return addUnique(db, st.Table, catalog::UniqueSpec{.Name = st.Name, .Columns = st.Cols, .CI = st.CI},
                   "ALTER TABLE");
}

}  // namespace vorn::sql
