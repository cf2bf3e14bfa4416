// The table engines by kind and the time-series engine: its SHOW COLUMNS rows, its ALTER
// TABLE validations, its writes and its refused UPDATE.
#include <atomic>

#include "dbm/dbm.h"
#include "sql/exec.h"
#include "sql/ts_select.h"
#include "sql/ts_write.h"

namespace vorn::sql {

namespace {

// The time-series engine: every table whose kind is neither "rows" nor "kv".
class tsEngine final : public tableEngine {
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
  Error ValidateAddColumn(const ColDef&) const override { return {}; }
  Error ValidateSetMechanics() const override { return {}; }
};

// A table kind whose engine this node does not have yet: everything is refused.
class absentEngine final : public tableEngine {
 public:
  explicit absentEngine(std::string_view what) : what_(what) {}
  std::vector<Row> Columns(const catalog::Table&) const override { return {}; }
  vorn::Result<Result> Delete(dbm::DB&, const catalog::Table&, const sql::Delete&, const execCtx&) const override {
    return errNotBuilt(what_);
  }
  vorn::Result<Result> Insert(dbm::DB&, const catalog::Table&, const sql::Insert&, const execCtx&) const override {
    return errNotBuilt(what_);
  }
  vorn::Result<Result> Select(dbm::DB&, const catalog::Table&, const sql::Select&,
                              const execCtx&) const override {
    return errNotBuilt(what_);
  }
  vorn::Result<Result> Update(dbm::DB&, const catalog::Table&, const sql::Update&, const execCtx&) const override {
    return errNotBuilt(what_);
  }
  Error ValidateAddColumn(const ColDef&) const override { return errNotBuilt(what_); }
  Error ValidateSetMechanics() const override { return errNotBuilt(what_); }

 private:
  std::string_view what_;
};

const tsEngine theTS;
const absentEngine theRows("the rows-table engine");
const absentEngine theKV("the key/value engine");

std::atomic<const tableEngine*> overrideTS{nullptr};
std::atomic<const tableEngine*> overrideRows{nullptr};
std::atomic<const tableEngine*> overrideKV{nullptr};

std::atomic<const tableEngine*>& overrideOf(std::string_view kind) {
  if (kind == "rows") return overrideRows;
  if (kind == "kv") return overrideKV;
  return overrideTS;
}

}  // namespace

const tableEngine& engineOf(std::string_view kind) {
  if (const tableEngine* e = overrideOf(kind).load(std::memory_order_acquire)) return *e;
  if (kind == "rows") return theRows;
  if (kind == "kv") return theKV;
  return theTS;
}

void setEngineForTesting(std::string_view kind, const tableEngine* e) {
  overrideOf(kind).store(e, std::memory_order_release);
}

}  // namespace vorn::sql
