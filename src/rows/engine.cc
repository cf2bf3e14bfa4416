// The rows table engine: its SHOW COLUMNS rows, its ALTER TABLE validations, its writes,
// batches and VACUUM.
#include "dbm/dbm.h"
#include "rows/batch.h"
#include "rows/read_plans.h"
#include "rows/rows.h"
#include "rows/vacuum.h"
#include "rows/write.h"

namespace vorn::rows {
namespace {

const Error errEnginePrefix = Error::Sentinel(
    "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)");
const Error errMechanics = Error::Sentinel("sql: rows tables have no read-time mechanics (FILL/STALENESS)");

// Holds no state: each call gets its database and table as arguments and hands them on, so one
// const object can serve every table.
class rowsEngine final : public sql::tableEngine {
 public:
  std::vector<sql::Row> Columns(const catalog::Table& t) const override {
    std::vector<sql::Row> rows;
    rows.reserve(t.Channels.size() + 1);
    // The id is not among the table's channels, so its row is added by hand, first and with the
    // hidden flag set. That is the extra one in the reserve: three channels give four rows.
    rows.push_back(sql::Row{sql::Cell(std::string("vid")), sql::Cell(std::string("string")), sql::Cell(),
                            sql::Cell(), sql::Cell(true)});
    for (const auto& ch : t.Channels) {
      rows.push_back(sql::Row{sql::Cell(ch.Name), sql::Cell(ch.KindStr), sql::Cell(), sql::Cell(), sql::Cell(ch.Hidden)});
    }
    return rows;
  }
  vorn::Result<sql::Result> Delete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                                   const sql::execCtx& ctx) const override {
    return rowsDelete(db, t, st, ctx.span);
  }
  vorn::Result<sql::Result> Insert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                                   const sql::execCtx& ctx) const override {
    return rowsInsert(db, t, st, ctx.span);
  }
  // Select passes on the whole context, while the writes and Batch pass only its span, so
  // shapeOnly and canceled do not reach them.
  vorn::Result<sql::Result> Select(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                                   const sql::execCtx& ctx) const override {
    return rowsSelect(db, t, st, ctx);
  }
  vorn::Result<sql::Result> Update(dbm::DB& db, const catalog::Table& t, const sql::Update& st,
                                   const sql::execCtx& ctx) const override {
    return rowsUpdate(db, t, st, ctx.span);
  }
  // The database is a pointer here because a session may be bound to none; runRowsBatch turns null
  // into an error.
  vorn::Result<sql::Result> Batch(dbm::DB* db, std::span<const sql::DataStatement> stmts,
                                  const sql::execCtx& ctx) const override {
    return runRowsBatch(db, stmts, ctx.span);
  }
  vorn::Result<sql::Result> Vacuum(dbm::DB& db, const catalog::Table& t) const override {
    return rowsVacuum(db, t);
  }
  // Mechanics are checked before the name, so a column wrong in both ways gets the mechanics
  // error. Names such as "vid", "v_x" and "_x" are refused, while "video" and "value" pass, since
  // "vid" must match whole and the prefix includes the underscore.
  Error ValidateAddColumn(const sql::ColDef& col) const override {
    if (col.Fill == sql::ColFill::Hold || col.StalenessMs != 0) return errMechanics;
    const std::string& n = col.Name;
    if (n == "vid" || n.starts_with("v_") || n.starts_with("_")) return errEnginePrefix;
    return {};
  }
  Error ValidateSetMechanics() const override { return errMechanics; }
  // Nothing of a rows table is kept outside the store and the database's own state.
  void Forget(dbm::DB&, uint32_t, bool) const override {}
};

const rowsEngine theEngine;

}  // namespace

// The caller gets a reference to the one static object and must not delete it.
const sql::tableEngine& Engine() { return theEngine; }

}  // namespace vorn::rows
