// Table DDL executors and the schema listings: CREATE TABLE, DROP TABLE, TRUNCATE, DROP
// COLUMN, SHOW TABLES, SHOW COLUMNS, SHOW INDEXES, and the canonical texts of schema changes.
#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "dbm/dbm.h"
#include "sql/col_specs.h"
#include "sql/exec.h"

namespace vorn::sql {
namespace {

// The table lock with the dropped-table re-check: a table dropped (and perhaps created again
// under its name) while the caller waited answers "no table".
vorn::Result<dbm::TableLock> lockExisting(dbm::DB& db, const catalog::Table& t) {
  auto lock = db.LockTableWrite(t);
  if (!lock.has_value() && lock.error().Is(dbm::ErrTableDropped)) return errNoTable(t.Name);
  return lock;
}

// Raises a rows table's vacuum horizon to one above the highest revision it handed out (its
// rows, its counter and its old horizon); a table that never handed one out keeps 0.
Error raiseHorizonAboveHandedOut(dbm::DB& db, const catalog::Table& t) {
  if (!t.IsRows()) return {};
  ASSIGN_OR_RETURN(int64_t handedOut, db.RowRevHandedOut(t));
  if (handedOut <= 0) return {};
  return db.Cat().SetVacuumRev(t.Name, handedOut + 1);
}

}  // namespace

vorn::Result<Result> execCreate(dbm::DB& db, const CreateTable& st) {
  std::vector<catalog::ChannelSpec> specs;
  specs.reserve(st.Cols.size() + 1);
  absl::flat_hash_set<std::string_view> seen;
  for (const ColDef& c : st.Cols) {
    if (!seen.insert(c.Name).second) return Errorf("sql: column {} is defined twice", Quote(c.Name));
    specs.push_back(ChannelSpecOf(c));
  }
  if (st.Sync) specs.push_back(dbm::TsSeqChanSpec);
  catalog::TableSpec ts;
  ts.Mutable = st.Mutable;
  ts.RetentionDays = st.RetentionDays;
  ts.EntityUUID = st.EntityUUID;
  ts.Flexible = st.Flexible;
  ts.Sync = st.Sync;
  RETURN_IF_ERROR(db.Cat().CreateTableSpec(st.Name, ts, specs));
  return tagResult("CREATE TABLE");
}

vorn::Result<Result> execCreateRows(dbm::DB& db, const CreateRowsTable& st) {
  std::vector<catalog::ChannelSpec> specs;
  specs.reserve(st.Cols.size() + RowsHiddenSpecs().size());
  absl::flat_hash_set<std::string_view> seen;
  for (const ColDef& c : st.Cols) {
    if (!seen.insert(c.Name).second) return Errorf("sql: column {} is defined twice", Quote(c.Name));
    // A rows table has no read-time mechanics and no calculated columns, whatever the
    // definition holds.
    catalog::ChannelSpec cs;
    cs.Name = c.Name;
    cs.Kind = RecordKindOf(c.Kind);
    cs.Bool = c.Bool;
    cs.Int = c.Int;
    cs.Geo = c.Geo;
    cs.Indexed = c.Indexed;
    specs.push_back(std::move(cs));
  }
  for (const catalog::ChannelSpec& h : RowsHiddenSpecs()) specs.push_back(h);
  catalog::TableSpec ts;
  ts.Rows = true;
  ts.Flexible = st.Flexible;
  ts.Uniques.reserve(st.Uniques.size());
  for (const UniqueDef& u : st.Uniques) ts.Uniques.push_back(UniqueSpecOf(u));
  RETURN_IF_ERROR(db.Cat().CreateTableSpec(st.Name, ts, specs));
  return tagResult("CREATE TABLE");
}

// A key/value table keeps only each column's name and type: it has no read-time mechanics
// and no postings, so FILL, STALENESS, INDEX and a calculated mark (which the parser refuses
// or lets through) are not carried into the catalog.
vorn::Result<Result> execCreateKv(dbm::DB& db, const CreateKvTable& st) {
  std::vector<catalog::ChannelSpec> specs;
  specs.reserve(st.Cols.size());
  absl::flat_hash_set<std::string_view> seen;
  for (const ColDef& c : st.Cols) {
    if (!seen.insert(c.Name).second) return Errorf("sql: column {} is defined twice", Quote(c.Name));
    specs.push_back(ValueSpecOf(c));
  }
  catalog::TableSpec ts;
  ts.KV = true;
  ts.TTLMs = st.TTLMs;
  ts.Flexible = st.Flexible;
  RETURN_IF_ERROR(db.Cat().CreateTableSpec(st.Name, ts, specs));
  return tagResult("CREATE TABLE");
}

vorn::Result<Result> execDropTable(dbm::DB& db, const EngineSet& engines, const DropTable& st) {
  auto t = db.Cat().TableByName(st.Name);
  if (!t.has_value()) return errNoTable(st.Name);
  ASSIGN_OR_RETURN(dbm::TableLock lock, lockExisting(db, *t));
  // The horizon rises above every revision the table handed out before anything goes: the
  // catalog keeps it for the name at the drop, and a rows table created again under the name
  // numbers its revisions above it. Raised first, a crash part-way through the drop leaves
  // the table with the raised horizon rather than with one a later drop could not recompute.
  RETURN_IF_ERROR(raiseHorizonAboveHandedOut(db, *t));
  db.UniqueReset(t->ID);  // a table made later under the id's directory inherits no key
  RETURN_IF_ERROR(db.DropTableSnapshots(t->ID));
  RETURN_IF_ERROR(db.Store().DropTable(t->ID));
  engines.Of(t->Kind).Forget(db, t->ID, true);
  RETURN_IF_ERROR(db.Store().PurgeWAL());
  RETURN_IF_ERROR(db.Store().ForgetDeleted(t->ID));
  RETURN_IF_ERROR(db.Cat().DropTable(st.Name));
  db.ForgetTable(t->ID);
  return tagResult("DROP TABLE");
}

vorn::Result<Result> execTruncate(dbm::DB& db, const EngineSet& engines, const Truncate& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  ASSIGN_OR_RETURN(dbm::TableLock lock, lockExisting(db, *t));
  // Revisions go on above every one the emptied table handed out, and the vacuum horizon
  // rises above them: a follower's cursor from before is refused ("resync in full") instead
  // of silently skipping the new rows numbered again from 1. Raised before the rows go, so a
  // crash between the two still leaves it raised.
  RETURN_IF_ERROR(raiseHorizonAboveHandedOut(db, *t));
  RETURN_IF_ERROR(db.Store().DropTable(t->ID));
  // The engine's caches and the ts sequence index name rows that are gone.
  engines.Of(t->Kind).Forget(db, t->ID, false);
  db.ResetTsSeqIndex(t->ID);
  RETURN_IF_ERROR(db.Store().PurgeWAL());
  RETURN_IF_ERROR(db.Store().ForgetDeleted(t->ID));
  if (t->IsRows()) {
    db.ResetRowRev(t->ID);
    db.UniqueReset(t->ID);
    db.OrderedRowsReset(t->ID);
  }
  RETURN_IF_ERROR(db.Cat().BumpSyncEpoch(st.Table));
  db.NoteData(t->Name, 1);
  return tagResult("TRUNCATE TABLE");
}

vorn::Result<Result> execAlterDrop(dbm::DB& db, const AlterDrop& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  if (reservedColName(st.Col)) return errReservedCol;
  ASSIGN_OR_RETURN(dbm::TableLock lock, lockExisting(db, *t));
  if (auto again = db.Cat().TableByName(st.Table); again.has_value()) {
    if (auto u = again->ColumnInUnique(st.Col)) {
      return Errorf("sql: column {} backs unique constraint {} — drop the constraint first", Quote(st.Col), Quote(*u));
    }
  }
  ASSIGN_OR_RETURN(catalog::Channel gone, db.Cat().DropChannel(st.Table, st.Col));
  db.OrderedRowsReset(t->ID);
  RETURN_IF_ERROR(db.Store().DropChannel(t->ID, gone.ID));
  RETURN_IF_ERROR(db.Store().MergeNow());
  return tagResult("ALTER TABLE");
}

Result tablesResult(dbm::DB& db) {
  Result res;
  res.Cols = {{"table", OidText}, {"kind", OidText}};
  auto tables = db.Cat().Tables();
  res.Rows.reserve(tables.size());
  for (auto& t : tables) {
    std::string_view kind = t.IsRows() ? "rows" : t.IsKV() ? "kv" : "timeseries";
    Row r;
    r.reserve(2);
    r.emplace_back(std::move(t.Name));
    r.emplace_back(std::string(kind));
    res.Rows.push_back(std::move(r));
  }
  res.Tag = "SHOW";
  return res;
}

vorn::Result<Result> execShowColumns(dbm::DB& db, const EngineSet& engines, const ShowColumns& st) {
  ASSIGN_OR_RETURN(tableRef ref, table(db, engines, st.Table));
  Result res;
  res.Cols = {{"column", OidText}, {"type", OidText}, {"fill", OidText}, {"staleness_ms", OidInt8}, {"implicit", OidBool}};
  res.Rows = ref.eng->Columns(ref.t);
  res.Tag = "SHOW";
  return res;
}

vorn::Result<Result> execShowIndexes(dbm::DB& db, const EngineSet& engines, const ShowIndexes& st) {
  ASSIGN_OR_RETURN(tableRef ref, table(db, engines, st.Table));
  Result res;
  res.Cols = {{"column", OidText}, {"type", OidText}, {"indexed", OidBool}, {"zone_map", OidBool}};
  for (const auto& ch : ref.t.Channels) {
    if (ch.Hidden) continue;
    bool zoneMap = ch.Kind == record::KindF64 || ch.Kind == record::KindI64;
    res.Rows.push_back(Row{Cell(ch.Name), Cell(std::string(ChanTypeName(ch))), Cell(ch.Indexed), Cell(zoneMap)});
  }
  res.Tag = "SHOW";
  return res;
}

std::string manualDDL(const Statement& st) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, CreateTable>) {
          return "CREATE TABLE " + s.Name;
        } else if constexpr (std::is_same_v<T, CreateRowsTable>) {
          return "CREATE ROWS TABLE " + s.Name;
        } else if constexpr (std::is_same_v<T, AlterAdd>) {
          return fmt::format("ALTER TABLE {} ADD COLUMN {}", s.Table, s.Col.Name);
        } else if constexpr (std::is_same_v<T, AlterDrop>) {
          return fmt::format("ALTER TABLE {} DROP COLUMN {}", s.Table, s.Col);
        } else if constexpr (std::is_same_v<T, AlterRename>) {
          return fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", s.Table, s.From, s.To);
        } else if constexpr (std::is_same_v<T, AlterSet>) {
          return fmt::format("ALTER TABLE {} ALTER COLUMN {} SET", s.Table, s.Col);
        } else if constexpr (std::is_same_v<T, DropTable>) {
          return "DROP TABLE " + s.Name;
        } else {
          return {};
        }
      },
      st.AsVariant());
}

}  // namespace vorn::sql
