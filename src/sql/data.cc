// execData: the data statements through the table's engine, the ALTER TABLE forms without an
// executor of their own, and the maintenance statements.
#include <fmt/format.h>

#include "absl/container/flat_hash_set.h"
#include "dbm/dbm.h"
#include "sql/col_specs.h"
#include "sql/exec.h"
#include "sql/typing.h"

namespace vorn::sql {
namespace {

// execData picks a handler by statement type. Most handlers that work on rows first resolve the
// name through table(), which pairs the catalog entry with the engine of its kind, and then call
// that engine. The ALTER forms check what the table's kind permits before they touch the catalog,
// so a refused statement changes nothing. Errors return at once through the macros, which means a
// data change is noted only after the engine succeeded.
vorn::Result<Result> alterAdd(dbm::DB& db, const EngineSet& engines, const AlterAdd& st) {
  // A table that is not found skips only the engine's check; the catalog call below still runs and
  // its result is the answer.
  if (auto t = db.Cat().TableByName(st.Table); t.has_value()) {
    RETURN_IF_ERROR(engines.Of(t->Kind).ValidateAddColumn(st.Col));
  }
  RETURN_IF_ERROR(db.Cat().AddChannel(st.Table, ChannelSpecOf(st.Col)));
  return tagResult("ALTER TABLE");
}

// The engine is asked only whether its kind of table takes these settings. Clauses the statement
// left out travel on as empty optionals, so the catalog can tell them from explicit values.
vorn::Result<Result> alterSet(dbm::DB& db, const EngineSet& engines, const AlterSet& st) {
  if (auto t = db.Cat().TableByName(st.Table); t.has_value()) {
    RETURN_IF_ERROR(engines.Of(t->Kind).ValidateSetMechanics());
  }
  RETURN_IF_ERROR(db.Cat().AlterChannel(st.Table, st.Col, FillPolicyOf(st.Fill), st.StalenessMs, st.Indexed, st.Calculated));
  return tagResult("ALTER TABLE");
}

vorn::Result<Result> alterRename(dbm::DB& db, const AlterRename& st) {
  // Both names are tested: an engine column such as v_rev cannot be renamed, and a user column
  // cannot take a reserved name.
  if (reservedColName(st.From) || reservedColName(st.To)) return errReservedCol;
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return db.Cat().RenameChannel(st.Table, st.From, st.To);  // the catalog's refusal
  // The re-check under the lock: a table dropped and created again under this name meanwhile
  // is not renamed by mistake.
  auto lock = db.LockTableWrite(*t);
  // A table dropped before the lock was gained gets the same answer as one that never existed;
  // other lock errors pass through unchanged.
  if (!lock.has_value()) {
    if (lock.error().Is(dbm::ErrTableDropped)) return errNoTable(st.Table);
    return lock.error();
  }
  // The table is read again because t dates from before the lock, and a unique constraint may have
  // been added since. The lock is held until the function returns, so it covers both this check
  // and the rename.
  auto again = db.Cat().TableByName(st.Table);
  if (again.has_value()) {
    if (auto u = again->ColumnInUnique(st.From)) {
      return Errorf("sql: column {} backs unique constraint {} — drop the constraint first", Quote(st.From), Quote(*u));
    }
  }
  RETURN_IF_ERROR(db.Cat().RenameChannel(st.Table, st.From, st.To));
  return tagResult("ALTER TABLE");
}

vorn::Result<Result> alterSync(dbm::DB& db, const AlterSync& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  if (t->IsRows() || t->IsKV()) {
    return Error::New("sql: SYNC is a timeseries feature (rows tables are sync-native via v_rev; kv has no feed)");
  }
  // The sequence column comes before the flag, so that sync is not switched on for a table without
  // it. If SetSync then fails, the column stays. Switching sync off leaves the column in place
  // too.
  if (st.On) RETURN_IF_ERROR(db.Cat().EnsureChannel(st.Table, dbm::TsSeqChanSpec));
  RETURN_IF_ERROR(db.Cat().SetSync(st.Table, st.On));
  return tagResult("ALTER TABLE");
}

vorn::Result<Result> alterRetention(dbm::DB& db, const AlterRetention& st) {
  auto t = db.Cat().TableByName(st.Table);
  if (!t.has_value()) return errNoTable(st.Table);
  if (t->IsRows() || t->IsKV()) {
    return Error::New("sql: RETENTION is a timeseries feature (kv has ttl; a rows table keeps current state)");
  }
  // Only a positive number of days is refused, so a mutable table can still have its retention set
  // to 0.
  if (t->Mutable && st.Days > 0) {
    return Error::New("sql: a MUTABLE table has no retention (history is merge fuel, not a window)");
  }
  RETURN_IF_ERROR(db.Cat().SetRetention(st.Table, st.Days));
  return tagResult("ALTER TABLE");
}

vorn::Result<Result> reindex(dbm::DB& db, const EngineSet& engines, const ReindexTable& st) {
  // Resolved first so that an unknown name fails before the merge, which takes no table and works
  // on the store as a whole.
  ASSIGN_OR_RETURN(tableRef ref, table(db, engines, st.Table));
  // Every row into files first, then the table's files rewritten with the columns' current
  // index flags.
  RETURN_IF_ERROR(db.Store().MergeNow());
  RETURN_IF_ERROR(db.Store().ReindexTable(ref.t.ID));
  return tagResult("REINDEX");
}

vorn::Result<Result> vacuum(dbm::DB& db, const EngineSet& engines, const Vacuum& st) {
  ASSIGN_OR_RETURN(tableRef ref, table(db, engines, st.Table));
  if (!ref.t.IsRows()) return Error::New("sql: VACUUM applies to rows tables (timeseries cleanup is retention)");
  ASSIGN_OR_RETURN(Result res, ref.eng->Vacuum(db, ref.t));
  // Reached only when the engine's vacuum succeeded, whatever the number of rows it removed.
  db.NoteData(ref.t.Name, 1);
  return res;
}

// The block goes to the rows engine's batch runner, which checks, locks and writes every
// statement's table itself and notes their data changes.
vorn::Result<Result> execAtomic(dbm::DB& db, const EngineSet& engines, const Atomic& st, const execCtx& ctx) {
  return engines.Of("rows").Batch(&db, st.Stmts, ctx);
}

}  // namespace

// The underscore matters: "vid", "v_rev" and "_x" are reserved, while "v", "video" and "value" are
// free. autoColumnSpec applies the same test to columns that an INSERT adds.
bool reservedColName(std::string_view name) {
  return name == "vid" || name.starts_with("v_") || name.starts_with("_");
}

Error errNoTable(std::string_view name) { return Errorf("sql: no table {}", Quote(name)); }

// The result shares ownership of the catalog entry, so the entry outlives the lookup for as long
// as the caller keeps the tableRef. The engine is a plain pointer into engines, which must
// therefore outlive the result.
vorn::Result<tableRef> table(dbm::DB& db, const EngineSet& engines, std::string_view name) {
  std::shared_ptr<const catalog::Table> t = db.Cat().TableRef(name);
  if (t == nullptr) return errNoTable(name);
  const tableEngine* e = &engines.Of(t->Kind);
  // Bound before t is moved from: the braces are evaluated left to right, so *t written there
  // would dereference an empty pointer. The move leaves the table itself in place, which keeps
  // this reference valid.
  const catalog::Table& ref = *t;
  return tableRef{std::move(t), ref, e};
}

vorn::Result<Result> execData(dbm::DB& db, const EngineSet& engines, const Statement& st,
                              const execCtx& ctx) {
  // Each branch is compiled only for its own statement type, so the order of the branches does not
  // matter. A type without a branch still compiles and ends in the error at the bottom, so a new
  // statement has to be added here by hand.
  return std::visit(
      [&](const auto& s) -> vorn::Result<Result> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, CreateTable>) {
          return execCreate(db, s);
        } else if constexpr (std::is_same_v<T, CreateRowsTable>) {
          return execCreateRows(db, s);
        } else if constexpr (std::is_same_v<T, CreateKvTable>) {
          return execCreateKv(db, s);
        } else if constexpr (std::is_same_v<T, CreateUniqueIndex>) {
          return execCreateUniqueIndex(db, s);
        } else if constexpr (std::is_same_v<T, AlterAddUnique>) {
          return execAlterAddUnique(db, s);
        } else if constexpr (std::is_same_v<T, Atomic>) {
          return execAtomic(db, engines, s, ctx);
        } else if constexpr (std::is_same_v<T, Insert>) {
          // Runs before the lookup, so a bad column list is reported even when the table does not
          // exist.
          RETURN_IF_ERROR(checkInsertCols(s));
          ASSIGN_OR_RETURN(tableRef ref, table(db, engines, s.Table));
          return ref.eng->Insert(db, ref.t, s, ctx);  // the engine's write notes its rows
        } else if constexpr (std::is_same_v<T, Update>) {
          ASSIGN_OR_RETURN(tableRef ref, table(db, engines, s.Table));
          ASSIGN_OR_RETURN(Result res, ref.eng->Update(db, ref.t, s, ctx));
          // The count passed is 1 however many rows matched, so it is no row count; an update that
          // matched nothing is noted as well. The delete below does the same.
          db.NoteData(ref.t.Name, 1);
          return res;
        } else if constexpr (std::is_same_v<T, Delete>) {
          ASSIGN_OR_RETURN(tableRef ref, table(db, engines, s.Table));
          ASSIGN_OR_RETURN(Result res, ref.eng->Delete(db, ref.t, s, ctx));
          db.NoteData(ref.t.Name, 1);
          return res;
        } else if constexpr (std::is_same_v<T, Select>) {
          ASSIGN_OR_RETURN(tableRef ref, table(db, engines, s.Table));
          // Refused here for every kind but rows, so the other engines are not handed a column
          // order through this path.
          if (!s.OrderByColumn.empty() && !ref.t.IsRows()) {
            return Error::New("sql: column ORDER BY requires a rows TEXT INDEX");
          }
          return ref.eng->Select(db, ref.t, s, ctx);
        } else if constexpr (std::is_same_v<T, Vacuum>) {
          return vacuum(db, engines, s);
        } else if constexpr (std::is_same_v<T, ReindexTable>) {
          return reindex(db, engines, s);
        } else if constexpr (std::is_same_v<T, AlterAdd>) {
          return alterAdd(db, engines, s);
        } else if constexpr (std::is_same_v<T, AlterSet>) {
          return alterSet(db, engines, s);
        } else if constexpr (std::is_same_v<T, AlterRename>) {
          return alterRename(db, s);
        } else if constexpr (std::is_same_v<T, AlterDrop>) {
          return execAlterDrop(db, s);
        } else if constexpr (std::is_same_v<T, AlterFlexible>) {
          // No lookup or engine check comes first; whether the table exists is left to the catalog
          // call.
          RETURN_IF_ERROR(db.Cat().SetFlexible(s.Table, s.On));
          return tagResult("ALTER TABLE");
        } else if constexpr (std::is_same_v<T, AlterSync>) {
          return alterSync(db, s);
        } else if constexpr (std::is_same_v<T, AlterRetention>) {
          return alterRetention(db, s);
        } else if constexpr (std::is_same_v<T, DropTable>) {
          return execDropTable(db, engines, s);
        } else if constexpr (std::is_same_v<T, Truncate>) {
          return execTruncate(db, engines, s);
        } else if constexpr (std::is_same_v<T, Checkpoint>) {
          // Covers the whole store, as the statement names no table.
          RETURN_IF_ERROR(db.Store().Checkpoint());
          return tagResult("CHECKPOINT");
        } else if constexpr (std::is_same_v<T, ShowTables>) {
          return tablesResult(db);
        } else if constexpr (std::is_same_v<T, ShowColumns>) {
          return execShowColumns(db, engines, s);
        } else if constexpr (std::is_same_v<T, ShowIndexes>) {
          return execShowIndexes(db, engines, s);
        } else if constexpr (std::is_same_v<T, ShowSync>) {
          return execShowSync(db, s);
        } else {
          // Names the statement type at run time, which shows which branch is absent.
          return Errorf("sql: unsupported statement {}", T::kTypeName);
        }
      },
      st.AsVariant());
}

}  // namespace vorn::sql
