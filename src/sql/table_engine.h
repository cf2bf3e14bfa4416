// The interface every table engine implements, the execution context the dispatch hands to
// each of its calls (the statement's profile span, its cancel test, its stream writer and
// whether it answers its shape only), and the set of engines a node serves by table kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "prof/prof.h"
#include "sql/parse/parse.h"
#include "sql/result.h"
#include "sql/window.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::sql {

class Session;

// The cancel test handed to reads: true once the statement is cancelled.
using cancelFn = std::function<bool()>;

// What one statement's engine call runs under. The dispatch builds it once per statement;
// engines read it and never keep it past the call.
struct execCtx {
  prof::Span* span = nullptr;  // the statement's profile span; null unless profiled
  cancelFn canceled;           // the statement's cancel test; may be empty (never cancelled)
  // Where a SELECT may stream its rows; null: the rows are collected into the result.
  streamWriter* sink = nullptr;
  bool shapeOnly = false;  // a SELECT answers its columns and no rows
};

// The operations of one table kind. Engines are stateless: their state lives in the database,
// its catalog and its store.
class tableEngine {
 public:
  virtual ~tableEngine() = default;
  // The SHOW COLUMNS rows: column name, type word, fill word or NULL, staleness ms or NULL,
  // implicit; the kind's implicit columns first.
  virtual std::vector<Row> Columns(const catalog::Table& t) const = 0;
  virtual vorn::Result<Result> Delete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                                      const execCtx& ctx) const = 0;
  virtual vorn::Result<Result> Insert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                                      const execCtx& ctx) const = 0;
  // With ctx.shapeOnly the columns only; with ctx.sink the plan may stream through it and
  // then returns columns and tag only; otherwise collected rows. ErrCanceled once
  // ctx.canceled() reports true.
  virtual vorn::Result<Result> Select(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                      const execCtx& ctx) const = 0;
  virtual vorn::Result<Result> Update(dbm::DB& db, const catalog::Table& t, const sql::Update& st,
                                      const execCtx& ctx) const = 0;
  // Refuses a column the kind cannot carry (ALTER TABLE ADD).
  virtual Error ValidateAddColumn(const ColDef& col) const = 0;
  // Refuses ALTER COLUMN ... SET on a kind without read-time mechanics.
  virtual Error ValidateSetMechanics() const = 0;
  // The table's rows are gone (TRUNCATE; DROP TABLE with dropped set): the engine forgets
  // what it keeps about them outside the store. Called under the table's write lock.
  virtual void Forget(dbm::DB& db, uint32_t table, bool dropped) const = 0;
  // ATOMIC ... END ATOMIC and the commit of a transaction: the statements, in order, written
  // as one batch, all of them or none. db is null when the session is bound to no database.
  // Only the rows engine runs batches; it checks every statement's table itself.
  virtual vorn::Result<Result> Batch(dbm::DB* db, std::span<const DataStatement> stmts, const execCtx& ctx) const;
  // VACUUM of one of the kind's tables (found by the caller): removes soft-deleted rows.
  virtual vorn::Result<Result> Vacuum(dbm::DB& db, const catalog::Table& t) const;
  // One page of the table window of a kind that reads its own store (the time-series modes);
  // limit is already clamped. Kinds whose window is built on their SELECT keep the refusal.
  virtual vorn::Result<WindowPage> Window(dbm::DB& db, const catalog::Table& t, const WindowReq& req, int limit,
                                          const cancelFn& canceled) const;
};

// The bulk-data statements: EXPORT TABLE, ATTACH, DETACH and SHOW PARTITIONS, IMPORT, SHOW
// IMPORTS and CANCEL IMPORT. Served by a package above the SQL core; the dispatch hands them
// over with the session and its fresh database handle.
class BulkStatements {
 public:
  virtual ~BulkStatements() = default;
  virtual vorn::Result<Result> Exec(Session& sess, dbm::DB& db, const Statement& st) const = 0;
  // Ends the background work the statements started (imports), waiting up to wait; called
  // once at shut-down before the databases close.
  virtual void Shutdown(std::chrono::milliseconds wait) const = 0;
};

// The columns a bulk-data statement answers its one row with (IMPORT, EXPORT TABLE, ATTACH
// PARTITION), known from the statement alone; empty for every other statement.
std::vector<ResultCol> BulkResultCols(const Statement& st);

// The engines a node serves, by catalog kind: "rows", "kv", and every other kind is a
// time-series table. A kind given no engine is refused with "sql: <the engine> is not
// available on this node yet". Start-up builds the node's set and hands it to every session;
// it must outlive them.
class EngineSet {
 public:
  // Serves kind with e (null: the kind's engine is absent again). Set it before sessions use
  // the set.
  void Serve(std::string_view kind, const tableEngine* e);
  const tableEngine& Of(std::string_view kind) const;
  // The bulk-data statements (null: refused as not available).
  void ServeBulk(const BulkStatements* b) { bulk_ = b; }
  const BulkStatements* Bulk() const { return bulk_; }

 private:
  const BulkStatements* bulk_ = nullptr;
  const tableEngine* ts_ = nullptr;
  const tableEngine* rows_ = nullptr;
  const tableEngine* kv_ = nullptr;
};

}  // namespace vorn::sql
