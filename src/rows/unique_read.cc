// SELECT ... WHERE col = 'text' on a single-column unique constraint: one lookup in the table's
// unique index, then the point read by vid of the row it names, under the table's shared lock.
// The point read is the only read of the row: it re-tests deletion and the column's value.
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
  // The table as it stands under the lock, shared rather than copied.
  const std::shared_ptr<const catalog::Table> current = db.Cat().TableRef(given.Name);
  const catalog::Table& t = current != nullptr ? *current : given;
  std::optional<sql::ColFilter> f = uniqueReadFilter(t, st);
  // A constraint or column changed since the statement looked the table up.
  if (!f.has_value()) return rowsSelect(db, t, st, ctx);

  // The point read by the id the index names. It keeps the statement's filters, the
  // equality on the unique column among them, and tests v_deleted: so a run's entry for a
  // row that has given the key up since, or was deleted, answers no row, and the index's
  // candidate needs no check of its own.
  sql::Select point = st;
  point.HasID = true;
  sql::execCtx shapeCtx;
  shapeCtx.span = ctx.span;
  shapeCtx.shapeOnly = true;
  if (ctx.shapeOnly) return rowsSelect(db, t, point, shapeCtx);
  if (ctx.canceled && ctx.canceled()) return sql::ErrCanceled;

  vorn::Result<dbm::DB::UniqueHit> hit;
  {
    spanScope sp(ctx.span, "unique-point-index");
    hit = db.UniqueCandidate(t, f->Col, record::Value::OfString(f->Val.S));
    if (hit.has_value()) {
      prof::Add(sp.get(), "index_seed_rows", hit->SeedRows);
      prof::Add(sp.get(), "index_lookups", 1);
      if (hit->Found) prof::Add(sp.get(), "index_candidates", 1);
    }
  }
  if (!hit.has_value() || !hit->Found) {
    // The statement's own faults (an unknown column) come before the index's.
    ASSIGN_OR_RETURN(sql::Result shape, rowsSelect(db, t, point, shapeCtx));
    if (!hit.has_value()) return std::unexpected(hit.error());
    shape.Tag = "SELECT 0";
    return shape;
  }
  point.ID = std::move(hit->Entity);
  return rowsSelect(db, t, point, ctx);
}

}  // namespace vorn::rows
