// The set of table engines by kind, and the absent engine that answers for a kind the node
// was given no engine for.
#include "sql/exec.h"

namespace vorn::sql {

namespace {

// A table kind whose engine this node does not have yet: everything is refused.
class absentEngine final : public tableEngine {
 public:
  // Only a view of the text is kept, so it must outlive the engine; the string literals used below
  // do.
  explicit absentEngine(std::string_view what) : what_(what) {}
  // There is no way to return an error here, so the answer is an empty list.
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
  // Nothing is cached, so there is nothing to drop. It must not fail either: DROP TABLE and
  // TRUNCATE call it whatever the table's kind.
  void Forget(dbm::DB&, uint32_t, bool) const override {}
  // Window, Batch and Vacuum have defaults in tableEngine. They are overridden so that the refusal
  // names the absent engine instead of blaming the table's kind.
  vorn::Result<WindowPage> Window(dbm::DB&, const catalog::Table&, const WindowReq&, int,
                                  const cancelFn&) const override {
    return std::unexpected(errNotBuilt(what_));
  }
  vorn::Result<Result> Batch(dbm::DB*, std::span<const DataStatement>, const execCtx&) const override {
    return errNotBuilt(what_);
  }
  vorn::Result<Result> Vacuum(dbm::DB&, const catalog::Table&) const override { return errNotBuilt(what_); }

 private:
  std::string_view what_;
};

// These three hold no changing state, so all engine sets can share them, and Of can hand out
// references to them.
const absentEngine absentTS("the time-series engine");
const absentEngine absentRows("the rows-table engine");
const absentEngine absentKV("the key/value engine");

}  // namespace

// The answer of an engine that does not override this. An empty kind reads as time-series, while
// "kv" gives "sql: kv tables have no window browse of their own".
vorn::Result<WindowPage> tableEngine::Window(dbm::DB&, const catalog::Table& t, const WindowReq&, int,
                                             const cancelFn&) const {
  return std::unexpected(Errorf("sql: {} tables have no window browse of their own", t.Kind.empty() ? "time-series" : t.Kind));
}

vorn::Result<Result> tableEngine::Batch(dbm::DB*, std::span<const DataStatement>, const execCtx&) const {
  return Error::New("sql: ATOMIC operates on rows tables only");
}

vorn::Result<Result> tableEngine::Vacuum(dbm::DB&, const catalog::Table&) const {
  return Error::New("sql: VACUUM applies to rows tables (timeseries cleanup is retention)");
}

// The raw pointer is kept, so the engine must live as long as the set may hand it out. A null
// pointer brings the absent engine back for that kind. Every kind other than "rows" and "kv", the
// empty one included, sets the time-series engine.
void EngineSet::Serve(std::string_view kind, const tableEngine* e) {
  if (kind == "rows") {
    rows_ = e;
  } else if (kind == "kv") {
    kv_ = e;
  } else {
    ts_ = e;
  }
}

// Uses the same mapping as Serve and always yields an engine, so callers need no null check. With
// no rows engine served, Of("rows").Select answers "sql: the rows-table engine is not available on
// this node yet".
const tableEngine& EngineSet::Of(std::string_view kind) const {
  if (kind == "rows") return rows_ != nullptr ? *rows_ : absentRows;
  if (kind == "kv") return kv_ != nullptr ? *kv_ : absentKV;
  return ts_ != nullptr ? *ts_ : absentTS;
}

// One empty set, made on the first call, that execParsed falls back to when the session has no
// engines. It is const, so no engine can be served into it.
const EngineSet& noEngines() {
  static const EngineSet none;
  return none;
}

}  // namespace vorn::sql
