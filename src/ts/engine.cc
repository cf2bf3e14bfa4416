// The time-series table engine: its SHOW COLUMNS rows, its ALTER TABLE validations, its
// writes, its SELECT planner, its refused UPDATE and the drain caches it forgets when a
// table's rows go.
#include "dbm/dbm.h"
#include "sql/parse/parse.h"
#include "ts/feed.h"
#include "ts/select.h"
#include "ts/ts.h"
#include "ts/window.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

class tsEngine final : public sql::tableEngine {
 public:
  std::vector<Row> Columns(const catalog::Table& t) const override {
    std::vector<Row> rows;
    rows.reserve(t.Channels.size() + 2);
    rows.push_back(Row{Cell(std::string("entity")), Cell(std::string("string")), Cell(), Cell(), Cell(true)});
    rows.push_back(Row{Cell(std::string("ts")), Cell(std::string("int64")), Cell(), Cell(), Cell(true)});
    for (const auto& ch : t.Channels) {
      if (ch.Hidden) continue;
      Cell fill = ch.FillStr.empty() ? Cell() : Cell(ch.FillStr);
      Cell stale = ch.StalenessMs > 0 ? Cell(ch.StalenessMs) : Cell();
      rows.push_back(Row{Cell(ch.Name), Cell(ch.KindStr), std::move(fill), std::move(stale), Cell(false)});
    }
    return rows;
  }
  vorn::Result<Result> Delete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                              const execCtx& ctx) const override {
    return tsDelete(db, t, st, ctx.span);
  }
  vorn::Result<Result> Insert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                              const execCtx& ctx) const override {
    return tsInsert(db, t, st, ctx.span);
  }
  vorn::Result<Result> Select(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                              const execCtx& ctx) const override {
    return tsSelect(db, t, st, ctx);
  }
  vorn::Result<Result> Update(dbm::DB&, const catalog::Table& t, const sql::Update&, const execCtx&) const override {
    return Errorf("sql: UPDATE is for rows tables; {} is an observation log", Quote(t.Name));
  }
  Error ValidateAddColumn(const ColDef& col) const override { return sql::CheckTsColumnPrefix(col.Name); }
  Error ValidateSetMechanics() const override { return {}; }
  // The drain's caches name rows that are gone; a dropped table's dry sentinel goes too (a
  // truncated one is made stale by the new epoch).
  vorn::Result<sql::WindowPage> Window(dbm::DB& db, const catalog::Table& t, const sql::WindowReq& req, int limit,
                                       const cancelFn& canceled) const override {
    return tsWindowPage(db, t, req, limit, canceled);
  }
  void Forget(dbm::DB& db, uint32_t table, bool dropped) const override {
    evictColdIndex(db, table);
    if (dropped) evictDrySentinel(db, table);
  }
};

const tsEngine theEngine;

}  // namespace

const sql::tableEngine& Engine() { return theEngine; }

}  // namespace vorn::ts
