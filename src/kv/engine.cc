// The key/value table engine's face: its SHOW COLUMNS rows, its ALTER TABLE validations and
// the dispatch of the data statements to its writes and reads.
#include "kv/kv.h"
#include "kv/ops.h"
#include "sql/parse/parse.h"

namespace vorn::kv {
namespace {

class kvEngine final : public sql::tableEngine {
 public:
  std::vector<Row> Columns(const catalog::Table& t) const override {
    std::vector<Row> rows;
    rows.reserve(t.Channels.size() + 1);
    rows.push_back(Row{Cell(std::string("key")), Cell(std::string("string")), Cell(), Cell(), Cell(false)});
    for (const auto& ch : t.Channels) {
      if (ch.Hidden) continue;
      rows.push_back(Row{Cell(ch.Name), Cell(ch.KindStr), Cell(), Cell(), Cell(false)});
    }
    return rows;
  }
  vorn::Result<Result> Delete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                              const execCtx& ctx) const override {
    return kvDelete(db, t, st, ctx.span);
  }
  vorn::Result<Result> Insert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                              const execCtx& ctx) const override {
    return kvInsert(db, t, st, ctx.span);
  }
  vorn::Result<Result> Select(dbm::DB& db, const catalog::Table& t, const sql::Select& st,
                              const execCtx& ctx) const override {
    return kvSelect(db, t, st, ctx);
  }
  vorn::Result<Result> Update(dbm::DB& db, const catalog::Table& t, const sql::Update& st,
                              const execCtx& ctx) const override {
    return kvUpdate(db, t, st, ctx.span);
  }
  // Key/value reads never apply fill, staleness, postings or a calculated mark, and SHOW
  // COLUMNS would not show them: a column asking for one is refused, as CREATE KV TABLE does.
  Error ValidateAddColumn(const sql::ColDef& col) const override {
    if (col.Fill != sql::ColFill::None || col.StalenessMs != 0) return errMechanics();
    if (col.Indexed) return Error::New("sql: kv tables have no column indexes — a kv table is read by key");
    if (col.Calculated) return Error::New("sql: kv tables have no calculated columns");
    return sql::CheckKvColumnName(col.Name);
  }
  Error ValidateSetMechanics() const override { return errMechanics(); }
  void Forget(dbm::DB&, uint32_t, bool) const override {}  // nothing is kept outside the store

 private:
  static Error errMechanics() { return Error::New("sql: kv tables have no read-time mechanics (FILL/STALENESS)"); }
};

const kvEngine theEngine;

}  // namespace

const sql::tableEngine& Engine() { return theEngine; }

uint32_t colOID(const catalog::Channel& ch) {
  if (ch.Bool) return sql::OidBool;
  if (ch.Geo) return sql::OidText;
  if (ch.Int) return sql::OidInt8;
  if (ch.Kind == record::KindString) return sql::OidText;
  if (ch.Kind == record::KindBytes) return sql::OidBytea;
  return sql::OidFloat8;
}

const catalog::Channel* findCol(const catalog::Table& t, std::string_view name) {
  for (const catalog::Channel& ch : t.Channels) {
    if (ch.Name == name) return &ch;
  }
  return nullptr;
}

}  // namespace vorn::kv
