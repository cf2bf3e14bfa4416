// SELECT ... WHERE col = 'text' on a single-column unique constraint: one lookup in the table's
// unique index, then the point read by vid of the row it names, under the table's shared lock.
#include <algorithm>

#include "rows/read_cells.h"
#include "rows/read_plans.h"

namespace vorn::rows {
namespace {

// Some unique constraint of the table is made of col alone.
bool soleUniqueColumn(const catalog::Table& t, std::string_view col) {
  return std::any_of(t.Uniques.begin(), t.Uniques.end(), [&](const catalog::UniqueSpec& u) {
    return u.Columns.size() == 1 && u.Columns[0] == col;
  });
}

}  // namespace

std::optional<sql::ColFilter> uniqueReadFilter(const catalog::Table& t, const sql::Select& st) {
  if (st.HasID || st.HasIDAfter || st.HasIn || st.HasEnt || st.HasFrom || st.HasTo || st.Latest ||
      st.SampleBy > 0 || st.Distinct) {
    return std::nullopt;
  }
  for (const sql::SelCol& c : st.Cols) {
    if (!c.Agg.empty()) return std::nullopt;
  }
  for (const sql::ColFilter& f : st.Filters) {
    if (f.Op != "=" || f.Val.Kind != sql::litStr) continue;
    const catalog::Channel* ch = nullptr;
    for (const catalog::Channel& c : t.Channels) {
      if (c.Name == f.Col) {
        ch = &c;
        break;
      }
    }
    if (ch != nullptr && ch->Kind == record::KindString && soleUniqueColumn(t, f.Col)) return f;
  }
  return std::nullopt;
}

vorn::Result<sql::Result> uniqueRowsSelect(dbm::DB& db, const catalog::Table& given, const sql::Select& st,
                                           const sql::execCtx& ctx) {
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableShared(given));
  const catalog::Table t = db.Cat().TableByName(given.Name).value_or(given);
  std::optional<sql::ColFilter> f = uniqueReadFilter(t, st);
  // A constraint or column changed since the statement looked the table up.
  if (!f.has_value()) return rowsSelect(db, t, st, ctx);

  // One copy of the statement: the point read by the id the index names.
  sql::Select point = st;
  point.HasID = true;
  sql::execCtx shapeCtx;
  shapeCtx.span = ctx.span;
  shapeCtx.shapeOnly = true;
  ASSIGN_OR_RETURN(sql::Result shape, rowsSelect(db, t, point, shapeCtx));
  if (ctx.shapeOnly) return shape;
  if (ctx.canceled && ctx.canceled()) return sql::ErrCanceled;

  dbm::DB::UniqueHit hit;
  {
    spanScope sp(ctx.span, "unique-point-index");
    ASSIGN_OR_RETURN(hit, db.UniqueLookup(t, f->Col, record::Value::OfString(f->Val.S)));
    prof::Add(sp.get(), "index_seed_rows", hit.SeedRows);
    prof::Add(sp.get(), "index_lookups", 1);
    if (hit.Found) prof::Add(sp.get(), "index_candidates", 1);
  }
  if (!hit.Found) {
    shape.Tag = "SELECT 0";
    return shape;
  }
  point.ID = std::move(hit.Entity);
  return rowsSelect(db, t, point, ctx);
}

}  // namespace vorn::rows
