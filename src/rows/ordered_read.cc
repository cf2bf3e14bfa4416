// SELECT ... ORDER BY an indexed text column LIMIT n: a bounded page of the ordered text index,
// each row of the page read by id under the table's shared lock.
#include <fmt/format.h>

#include <algorithm>

#include "rows/read_cells.h"
#include "rows/read_plans.h"
#include "rows/read_scan.h"
#include "rows/table.h"

namespace vorn::rows {
namespace {

// Caps how many index entries one statement can ask for, and it keeps the later narrowing of the
// limit to int lossless. The text of errOrderedShape spells out the same number, so change both
// together.
constexpr int64_t kMaxOrderedLimit = 10000;

const Error errOrderedShape = Error::Sentinel(
    "sql: indexed TEXT order requires LIMIT 1..10000, no OFFSET and only comparisons on its order column");
const Error errOrderedLiteral =
    Error::Sentinel("sql: indexed TEXT order filters must compare its order column with text literals");
const Error errOrderedOp = Error::Sentinel("sql: indexed TEXT order supports =, >, >=, <, <=");
const Error errOrderedAgg = Error::Sentinel("sql: indexed TEXT order does not aggregate");

// Tests only the clauses outside the comparison filters; boundsOf judges those. The page call
// takes bounds, a direction and a limit, so a clause let through here would have no effect on the
// rows returned.
bool orderedShape(const sql::Select& st) {
  bool narrowed = st.HasID || st.HasIDAfter || st.HasIn || st.HasEnt || st.HasFrom || st.HasTo || st.HasEpoch ||
                  st.Geo.has_value() || st.Latest || st.SampleBy > 0 || st.Distinct;
  return !narrowed && st.Offset == 0 && st.Limit >= 1 && st.Limit <= kMaxOrderedLimit;
}

// The tightest pair of bounds the statement's comparisons on the order column give.
struct textBounds {
  // An empty side is open, and it reaches the index as a null pointer.
  std::optional<dbm::TextBound> lo, hi;

  // The greater value wins, and on equal values the exclusive bound wins, whatever order the
  // filters come in. With >= 'b' and > 'b' the result is 'b' exclusive; a further >= 'a' changes
  // nothing.
  void lower(std::string_view v, bool inclusive) {
    if (!lo.has_value() || v > lo->Value || (v == lo->Value && !inclusive)) lo = dbm::TextBound{std::string(v), inclusive};
  }
  void upper(std::string_view v, bool inclusive) {
    if (!hi.has_value() || v < hi->Value || (v == hi->Value && !inclusive)) hi = dbm::TextBound{std::string(v), inclusive};
  }
};

// Folds the filters, joined by AND, into one range. No filters leave both sides open, and a range
// whose ends cross is passed on as it stands.
vorn::Result<textBounds> boundsOf(const sql::Select& st, const catalog::Channel& order) {
  textBounds b;
  for (const sql::ColFilter& f : st.Filters) {
    // Rows are narrowed by the bounds alone and never tested again after the read, so a filter the
    // bounds cannot express has to be refused.
    if (f.Col != order.Name || f.Val.Kind != sql::litStr) return errOrderedLiteral;
    const std::string& v = f.Val.S;
    if (f.Op == ">") {
      b.lower(v, false);
    } else if (f.Op == ">=") {
      b.lower(v, true);
    } else if (f.Op == "<") {
      b.upper(v, false);
    } else if (f.Op == "<=") {
      b.upper(v, true);
    } else if (f.Op == "=") {
      // Equality closes the range on both sides: = 'm' becomes 'm' to 'm', both inclusive.
      b.lower(v, true);
      b.upper(v, true);
    } else {
      return errOrderedOp;
    }
  }
  return b;
}

// The projection of an ordered read: the row id or table columns, no aggregate.
Error orderedProjection(const catalog::Table& t, const sql::Select& st, std::vector<proj>& out,
                        std::vector<sql::ResultCol>& cols) {
  if (st.Star) {
    starProjection(t, out, cols);
    return {};
  }
  // out and cols grow in step, so entry i of each describes the same output cell.
  for (const sql::SelCol& c : st.Cols) {
    if (!c.Agg.empty()) return errOrderedAgg;
    // The row id is matched before the catalog lookup and carries no channel to read.
    if (c.Name == "vid") {
      out.push_back(idProj());
      cols.push_back({"vid", sql::OidText});
      continue;
    }
    std::optional<catalog::Channel> ch = t.Channel(c.Name);
    if (!ch.has_value()) return Errorf("sql: no column {} in {}", Quote(c.Name), Quote(t.Name));
    // The header must be taken from ch before the next line moves it away.
    cols.push_back(resultColOf(*ch));
    out.push_back(proj{.ch = std::move(*ch)});
  }
  return {};
}

}  // namespace

vorn::Result<sql::Result> orderedRowsSelect(dbm::DB& db, const catalog::Table& given, const sql::Select& st,
                                            const sql::execCtx& ctx) {
  if (!orderedShape(st)) return errOrderedShape;
  // Held until the function returns, so the index page and the row reads that follow happen under
  // the same lock.
  ASSIGN_OR_RETURN(dbm::TableLock lock, db.LockTableShared(given));
  // The definition is looked up again now that the lock is held; the caller's copy was obtained
  // before it and serves only when the name is not found.
  const catalog::Table t = db.Cat().TableByName(given.Name).value_or(given);

  std::optional<catalog::Channel> order = t.Channel(st.OrderByColumn);
  if (!order.has_value() || order->Kind != record::KindString || !order->Indexed) {
    return Errorf("sql: ORDER BY {} requires a TEXT INDEX column", st.OrderByColumn);
  }
  ASSIGN_OR_RETURN(textBounds bounds, boundsOf(st, *order));
  sql::Result res;
  std::vector<proj> projection;
  RETURN_IF_ERROR(orderedProjection(t, st, projection, res.Cols));
  // A shape-only call has passed every check above and gets the columns, without touching the
  // index or the rows.
  if (ctx.shapeOnly) return res;

  spanScope sp(ctx.span, "ordered-text-index");
  cancelPoll poll(ctx.canceled);
  dbm::OrderedPage page;
  // The bound pointers refer into the local bounds, which outlives the call.
  RETURN_IF_ERROR(db.OrderedRowsPage(t, *order, bounds.lo ? &*bounds.lo : nullptr, bounds.hi ? &*bounds.hi : nullptr,
                                     st.Desc, int(st.Limit), poll.fn(), page));
  if (page.Stopped) return sql::ErrCanceled;
  prof::Add(sp.get(), "index_seed_rows", page.Scanned);
  prof::Add(sp.get(), "index_nodes_visited", page.Visited);
  prof::Add(sp.get(), "index_candidates", int64_t(page.Rows.size()));

  // Every row of the page is read through one read session, so each column's parts are
  // looked up once for the page rather than once per row.
  std::vector<uint32_t> chans;  // the projected columns: the only ones read
  for (const proj& p : projection) {
    if (!p.isID) chans.push_back(p.ch.ID);
  }
  // Sorting serves the binary search below, and dropping duplicates means a column selected twice
  // is read once.
  std::sort(chans.begin(), chans.end());
  chans.erase(std::unique(chans.begin(), chans.end()), chans.end());
  std::unique_ptr<engine::ReadSession> rs = db.Store().NewReadSession();
  std::vector<engine::Sample> vals(chans.size());
  // std::vector<bool> packs its bits and cannot back a span of bool, hence the plain array, which
  // starts all false.
  std::unique_ptr<bool[]> present(new bool[chans.size()]());
  const std::span<bool> presentSpan(present.get(), chans.size());
  // The position in chans of each projected column.
  std::vector<size_t> slot(projection.size());
  for (size_t i = 0; i < projection.size(); ++i) {
    if (!projection[i].isID) {
      // With chans {3, 7} and a projection of vid, 7, 3, the slots are 0 (unused), 1 and 0.
      slot[i] = size_t(std::lower_bound(chans.begin(), chans.end(), projection[i].ch.ID) - chans.begin());
    }
  }
  res.Rows.reserve(page.Rows.size());
  Error err;
  for (const dbm::OrderedRow& e : page.Rows) {
    // Errors inside the loop break instead of returning, so the session is closed on every path
    // before err is reported.
    if (poll.canceled()) {
      err = sql::ErrCanceled;
      break;
    }
    if (err = rs->RowInto(t.ID, e.ID, chans, vals, presentSpan); !err.ok()) break;
    sql::Row& row = res.Rows.emplace_back(projection.size());
    for (size_t i = 0; i < projection.size(); ++i) {
      const proj& p = projection[i];
      if (p.isID) {
        row[i] = e.ID;
        continue;
      }
      // vals is reused from row to row, so present decides whether the slot holds a value for this
      // one. An absent value leaves the cell as it was constructed.
      if (present[slot[i]]) sql::cellValInto(row[i], p.ch, vals[slot[i]].Val);
    }
  }
  rs->Close();
  RETURN_IF_ERROR(err);
  res.Tag = fmt::format("SELECT {}", res.Rows.size());
  return res;
}

}  // namespace vorn::rows
