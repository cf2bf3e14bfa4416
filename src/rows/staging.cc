// Staging of rows INSERT, UPDATE and DELETE: every check of a statement runs, every row delta
// is built, every revision drawn and every unique key staged before anything reaches the
// store.
#include "rows/staging.h"

#include <fmt/format.h>

#include <algorithm>

#include "vid/vid.h"

namespace vorn::rows {

namespace {

// Prefix match, so a column a user would call v_total counts as an engine column just as v_rev and
// v_deleted do. Both the INSERT column list and the SET list are checked with it.
bool engineColName(std::string_view n) { return n.starts_with("v_") || n.starts_with("_"); }

bool insertReserved(std::string_view n) {
  return n == "vid" || n == "id" || n == "entity" || n == "ts" || engineColName(n);
}

// The columns of an INSERT's list, added to a FLEXIBLE table when allowed.
vorn::Result<std::vector<catalog::Channel>> insertCols(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                                                       bool allowBirth) {
  // cols keeps the order of the statement's list, one entry per name, because prepareInsert pairs
  // the j-th literal of each row with cols[j]. Skipping a name here would shift every later value
  // into the wrong column.
  std::vector<catalog::Channel> cols;
  cols.reserve(st.Cols.size());
  for (size_t i = 0; i < st.Cols.size(); ++i) {
    const std::string& name = st.Cols[i];
    if (insertReserved(name)) {
      return Errorf("sql: {} is the engine's — a rows INSERT lists your columns only, the id comes back in the result",
                    Quote(name));
    }
    if (auto ch = t.Channel(name)) {
      cols.push_back(std::move(*ch));
      continue;
    }
    if (!allowBirth) {
      return Errorf("sql: no column {} in {} (an ATOMIC batch cannot add columns)", Quote(name), Quote(t.Name));
    }
    ASSIGN_OR_RETURN(catalog::Channel added, sql::autoAddColumn(db.Cat(), t, name, st.Rows, i));
    cols.push_back(std::move(added));
  }
  return cols;
}

// A unique violation leaves the engine naming the table it was met on.
Error tableViolation(const Error& err, const catalog::Table& t) {
  // Success and every other error pass through unchanged, so callers can wrap a staging call
  // without testing its result first.
  if (!err.Is(dbm::ErrUniqueViolation)) return err;
  return err.WithTable(t.Name);
}

// Draws the next revision and records its release in w at once. From then on the revision belongs
// to the write: if a later row or check fails, release() or the destructor of w still gives it
// back. Call it after the checks of a row, so that a refused row draws nothing.
Error drawInto(dbm::DB& db, const catalog::Table& t, const catalog::Channel& revCh, rowsWrite& w,
               int64_t& rev) {
  ASSIGN_OR_RETURN(dbm::DrawnRev d, nextRev(db, t, revCh));
  rev = d.Rev;
  w.releases.push_back(std::move(d.Release));
  return {};
}

// The cells of cols among row (the last cell of a column wins).
std::vector<record::Channel> subsetOf(std::span<const catalog::Channel> cols, std::span<const record::Channel> row) {
  std::vector<record::Channel> out;
  for (const catalog::Channel& c : cols) {
    // Scanning from the back meets the last cell of a column first. With cells a=1, b=2, a=3 and
    // cols (a, b) the result is a=3, b=2, in the order of cols; a column the row has no cell for
    // is left out.
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
      if (it->ID == c.ID) {
        out.push_back(*it);
        break;
      }
    }
  }
  return out;
}

bool touches(std::span<const catalog::Channel> cols, std::span<const record::Channel> row) {
  for (const record::Channel& cell : row) {
    for (const catalog::Channel& c : cols) {
      if (c.ID == cell.ID) return true;
    }
  }
  return false;
}

// The values of constraint ci's columns in its order; false when the row lacks one.
bool constraintVals(const dbm::UniqueTxn& u, const catalog::Table& t, int ci, std::span<const record::Channel> row,
                    std::vector<record::Value>& out) {
  // The caller reuses one vector across rows, so leftovers of the previous row must go. After a
  // false return out may hold a partial key and must not be used.
  out.clear();
  for (const std::string& name : u.ConstraintCols(t.ID, ci)) {
    auto ch = t.Channel(name);
    if (!ch.has_value()) return false;
    const record::Channel* found = nullptr;
    for (const record::Channel& cell : row) {
      // No break here: a later cell of the same column replaces an earlier one, the same rule
      // subsetOf follows.
      if (cell.ID == ch->ID) found = &cell;
    }
    if (found == nullptr) return false;
    out.push_back(found->Val);
  }
  return true;
}

// The row an UPDATE or DELETE addresses.
vorn::Result<std::string> resolveTarget(dbm::DB& db, const catalog::Table& t, dbm::UniqueTxn& u,
                                        rowsWrite& w, const syncCols& sc, bool byKey, std::string_view keyCol,
                                        const sql::Lit& keyVal, std::string_view id, std::string_view verb) {
  if (byKey) {
    // Lookup by key needs a constraint made of this one column, since the statement supplies just
    // one value; a column that is merely part of a wider constraint is refused. The holder comes
    // from the write's unique transaction, not from a read of the row in the store.
    int ci = u.SingleColConstraint(t.ID, keyCol);
    if (ci < 0) return Errorf("sql: {} ... WHERE {} needs a single-column unique index", verb, Quote(keyCol));
    auto ch = t.Channel(keyCol);
    if (!ch.has_value()) return Errorf("sql: no column {}", Quote(keyCol));
    ASSIGN_OR_RETURN(record::Value v, sql::litValue(*ch, keyVal));
    ASSIGN_OR_RETURN(auto holder, u.ResolveKey(t.ID, ci, std::span(&v, 1)));
    if (!holder.has_value()) {
      return Errorf("sql: no row where {} = {} in {}", keyCol, sql::litText(keyVal), Quote(t.Name));
    }
    return std::move(*holder);
  }
  std::string key = wroteKey(t.ID, id);
  // The order of these tests matters. stage() puts a deleted row into both sets, so deleted has to
  // be asked before wrote, or a row deleted earlier in the batch would still be found. A row in
  // wrote alone is accepted without a store read, because its delta is not in the store yet and
  // rowLive could miss it.
  if (w.deleted.contains(key)) return Errorf("sql: no row with id {} in {}", Quote(id), Quote(t.Name));
  if (w.wrote.contains(key)) return std::string(id);
  ASSIGN_OR_RETURN(bool live, rowLive(db, t, sc.del, id));
  if (!live) return Errorf("sql: no row with id {} in {}", Quote(id), Quote(t.Name));
  return std::string(id);
}

// AND v_rev = n: the row's stored revision must be n.
Error checkCAS(dbm::DB& db, const catalog::Table& t, rowsWrite& w, const syncCols& sc, std::string_view id,
               int64_t want) {
  // latestOf reads the store, which knows nothing of deltas staged in w. For a row already written
  // by this batch the comparison would run against an outdated revision, so it is refused
  // outright.
  if (w.wrote.contains(wroteKey(t.ID, id))) {
    return Error::New("sql: AND v_rev CAS cannot target a row written earlier in the same ATOMIC batch");
  }
  ASSIGN_OR_RETURN(auto rev, latestOf(db, t, sc.rev.ID, id));
  // A row without a stored revision, a revision that is not an integer and a different number all
  // give the same errCASMiss. With v_rev = 7 in the statement and 8 in the store, the statement
  // fails and stages nothing.
  if (!rev.has_value() || rev->Val.Kind != record::KindI64 || rev->Val.I64 != want) return errCASMiss;
  return {};
}

sql::Result tagOnly(std::string tag) {
  sql::Result r;
  r.Tag = std::move(tag);
  return r;
}

}  // namespace

std::string wroteKey(uint32_t table, std::string_view id) {
  // The zero byte keeps the two parts apart: table 1 with id "23" and table 12 with id "3" would
  // both read "123" without it. Decimal digits contain no zero byte, so the first one ends the
  // table id whatever the row id holds.
  std::string k = fmt::format("{}", table);
  k.push_back('\0');
  k.append(id);
  return k;
}

void rowsWrite::release() {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) it->Release();
  releases.clear();
}

int64_t rowsWrite::batchRev() const {
  int64_t top = 0;
  for (const mark& m : marks) top = std::max(top, m.rev);
  return top;
}

void rowsWrite::stage(record::RowDelta&& d, int64_t rev, bool del) {
  // Built before d is moved away, as it reads d.Entity. Deletes are tracked even when trackInserts
  // is false. An empty string can stand for "not tracked" because a real key has at least a digit
  // and the zero byte.
  std::string key = trackInserts || del ? wroteKey(d.Table, d.Entity) : std::string();
  rds.push_back(std::move(d));
  // rds and marks grow together; feed(i) reads both at the same index, so nothing else should push
  // to one of them alone.
  marks.push_back(mark{rev, del});
  if (key.empty()) return;
  if (del) {
    deleted.insert(key);
  } else {
    // Writing an id again after its deletion in the same batch makes it addressable again, so
    // resolveTarget stops reporting it as missing.
    deleted.erase(key);
  }
  wrote.insert(std::move(key));
}

int conflictConstraint(const dbm::UniqueTxn& u, uint32_t table, std::span<const std::string> cols) {
  const int n = u.NumConstraints(table);
  if (n == 0) return -1;
  // An empty list is accepted only when there is exactly one constraint to mean; with two or more
  // it is ambiguous and gives -1.
  if (cols.empty()) return n == 1 ? 0 : -1;
  std::vector<std::string> want(cols.begin(), cols.end());
  // Both sides are sorted before comparing, so (b, a) matches a constraint on (a, b). The whole
  // list must be equal: (a) does not match (a, b), and (a, a) does not match (a).
  std::sort(want.begin(), want.end());
  for (int ci = 0; ci < n; ++ci) {
    std::vector<std::string> have = u.ConstraintCols(table, ci);
    std::sort(have.begin(), have.end());
    if (have == want) return ci;
  }
  return -1;
}

std::vector<catalog::Channel> constrainedCols(const dbm::UniqueTxn& u, const catalog::Table& t) {
  std::vector<catalog::Channel> out;
  const int n = u.NumConstraints(t.ID);
  for (int ci = 0; ci < n; ++ci) {
    for (const std::string& name : u.ConstraintCols(t.ID, ci)) {
      // Constraints may share columns: (a, b) and (b, c) give a, b, c. Without this test b would
      // be read and staged twice.
      bool seen = std::any_of(out.begin(), out.end(), [&](const catalog::Channel& c) { return c.Name == name; });
      if (seen) continue;
      if (auto ch = t.Channel(name)) out.push_back(std::move(*ch));
    }
  }
  return out;
}

vorn::Result<std::vector<record::Channel>> rowUniqueVals(dbm::DB& db, const catalog::Table& t,
                                                         const dbm::UniqueTxn& u, const rowsWrite& w,
                                                         std::string_view id) {
  // The write's own values must win over the store, which still shows the row as it was before the
  // batch. Using the store's values here would make a second UPDATE of one row give up keys it no
  // longer holds.
  if (auto it = w.uvals.find(wroteKey(t.ID, id)); it != w.uvals.end()) return it->second;
  std::vector<record::Channel> out;
  for (const catalog::Channel& c : constrainedCols(u, t)) {
    ASSIGN_OR_RETURN(auto v, latestOf(db, t, c.ID, id));
    // A column with no stored value yields no cell, so the result can be shorter than the list of
    // constrained columns.
    if (v.has_value()) out.push_back(record::Channel{c.ID, std::move(v->Val)});
  }
  return out;
}

// Checks the statement as a whole first, then takes the rows in order: build cells, settle ON
// CONFLICT, stage unique keys, draw the revision, stage the delta. An error in a later row returns
// with the earlier rows still staged in w and u, so the caller has to drop the whole write rather
// than append what is there.
vorn::Result<sql::Result> prepareInsert(dbm::DB& db, const catalog::Table& t, const sql::Insert& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, bool allowBirth, prof::Span*) {
  ASSIGN_OR_RETURN(std::vector<catalog::Channel> cols, insertCols(db, t, st, allowBirth));
  ASSIGN_OR_RETURN(syncCols sc, syncChans(db, t));
  const size_t n = st.Rows.size();
  if (!st.IDs.empty() && st.IDs.size() != n) return Errorf("sql: {} ids for {} rows", st.IDs.size(), n);
  int conflictCI = -1;
  if (st.OnConflict.has_value()) {
    conflictCI = conflictConstraint(u, t.ID, st.OnConflict->Cols);
    if (conflictCI < 0) return Errorf("sql: ON CONFLICT needs a matching unique constraint on {}", Quote(t.Name));
  }
  const bool enrolled = u.Enrolled(t.ID);
  const std::vector<catalog::Channel> ucols = enrolled ? constrainedCols(u, t) : std::vector<catalog::Channel>{};
  sql::Result res;
  res.Cols = {{"vid", sql::OidText}};
  res.Rows.reserve(n);
  // One timestamp serves all rows this statement inserts; rows updated through ON CONFLICT take
  // their own in prepareUpdateRow.
  const int64_t now = db.NextKvTS(t.ID);
  w.rds.reserve(w.rds.size() + n);
  w.marks.reserve(w.marks.size() + n);
  w.releases.reserve(w.releases.size() + n);
  std::vector<record::Value> keyVals;
  for (size_t r = 0; r < n; ++r) {
    std::span<const sql::Lit> row = st.Rows[r];
    record::RowDelta d;
    d.Table = t.ID;
    d.Entity = st.IDs.empty() ? vid::New() : st.IDs[r];
    d.TS = now;
    // Two extra places for v_rev and v_deleted, appended once the row has passed its checks.
    d.Channels.reserve(row.size() + 2);
    for (size_t j = 0; j < row.size(); ++j) {
      // NULL is stored as the absence of a cell. A row of nothing but NULLs therefore ends up with
      // no cells and is refused below.
      if (row[j].Kind == sql::litNull) continue;
      ASSIGN_OR_RETURN(record::Value v, sql::litValue(cols[j], row[j]));
      d.Channels.push_back(record::Channel{cols[j].ID, std::move(v)});
    }
    if (d.Channels.empty()) return Error::New("sql: a rows INSERT needs at least one non-null value");
    // A row lacking a value for one of the conflict columns has no complete key, so it cannot
    // conflict and goes on as a plain insert.
    if (conflictCI >= 0 && constraintVals(u, t, conflictCI, d.Channels, keyVals)) {
      ASSIGN_OR_RETURN(auto holder, u.ResolveKey(t.ID, conflictCI, keyVals));
      // Finding the row's own id is no conflict: a statement with explicit ids may write a row
      // that already holds this key.
      if (holder.has_value() && *holder != d.Entity) {
        if (!st.OnConflict->DoNothing) RETURN_IF_ERROR(prepareUpdateRow(db, t, st.OnConflict->Sets, *holder, u, w, sc));
        // The conflicting row gets no delta, revision or result entry of its own. With DO UPDATE
        // the holder's delta and revision were already staged by prepareUpdateRow.
        continue;
      }
    }
    if (enrolled) {
      // An explicit id may name an existing row. Its present keys are given up first, so that keys
      // the new values no longer use do not stay reserved for it. Fresh ids hold no keys and skip
      // the reads.
      if (!st.IDs.empty()) {
        ASSIGN_OR_RETURN(std::vector<record::Channel> held, rowUniqueVals(db, t, u, w, d.Entity));
        RETURN_IF_ERROR(u.StageDeleteKeys(t.ID, d.Entity, held));
      }
      RETURN_IF_ERROR(tableViolation(u.StageInsert(t.ID, d.Entity, d.Channels), t));
      // Recorded for later statements of the batch, which cannot find these values in the store.
      w.uvals[wroteKey(t.ID, d.Entity)] = subsetOf(ucols, d.Channels);
    }
    int64_t rev = 0;
    RETURN_IF_ERROR(drawInto(db, t, sc.rev, w, rev));
    d.Channels.push_back(record::Channel{sc.rev.ID, record::Value::OfI64(rev)});
    // The explicit 0 is what rowLive looks at first, and it also overrides the 1 left by an
    // earlier deletion of the same id.
    d.Channels.push_back(record::Channel{sc.del.ID, record::Value::OfF64(0)});
    // Copies the id before d is moved into the staging record on the next line.
    res.Rows.push_back(sql::Row{sql::Cell(d.Entity)});
    w.stage(std::move(d), rev, false);
  }
  res.Tag = fmt::format("INSERT 0 {}", res.Rows.size());
  return res;
}

// Shared by UPDATE and by ON CONFLICT DO UPDATE; it trusts the caller that the row exists. The
// whole SET list is checked and converted before a key is staged or a revision drawn. The delta
// holds just the SET columns and v_rev, leaving other columns and v_deleted as they are.
Error prepareUpdateRow(dbm::DB& db, const catalog::Table& t, const std::vector<sql::SetCol>& sets,
                       std::string_view id, dbm::UniqueTxn& u, rowsWrite& w, const syncCols& sc) {
  record::RowDelta d;
  d.Table = t.ID;
  d.Entity.assign(id);
  d.TS = db.NextKvTS(t.ID);
  d.Channels.reserve(sets.size() + 1);
  for (const sql::SetCol& s : sets) {
    if (s.Col == "vid") return Error::New("sql: id is immutable");
    if (engineColName(s.Col)) {
      return Errorf("sql: {} is the engine's — it moves on its own with every write", Quote(s.Col));
    }
    auto ch = t.Channel(s.Col);
    if (!ch.has_value()) return Errorf("sql: no column {} in {}", Quote(s.Col), Quote(t.Name));
    if (s.Val.Kind == sql::litNull) {
      return Error::New("sql: rows columns cannot be set to NULL — write a sentinel value or drop the column");
    }
    ASSIGN_OR_RETURN(record::Value v, sql::litValue(*ch, s.Val));
    d.Channels.push_back(record::Channel{ch->ID, std::move(v)});
  }
  if (u.Enrolled(t.ID)) {
    std::vector<catalog::Channel> ucols = constrainedCols(u, t);
    // When no constrained column is set, the keys cannot change, and the reads of the old values
    // are saved.
    if (touches(ucols, d.Channels)) {
      ASSIGN_OR_RETURN(std::vector<record::Channel> old, rowUniqueVals(db, t, u, w, id));
      // The overlay: the current values followed by the SET values (the last cell wins).
      std::vector<record::Channel> merged = old;
      // Appending the new cells is enough because the last cell wins. With old values a=1, b=2 and
      // SET b=5, merged is a=1, b=2, b=5, and subsetOf keeps a=1, b=5. A constraint on (a, b) thus
      // sees the untouched a as well.
      merged.insert(merged.end(), d.Channels.begin(), d.Channels.end());
      RETURN_IF_ERROR(tableViolation(u.StageUpdate(t.ID, id, old, merged), t));
      w.uvals[wroteKey(t.ID, id)] = subsetOf(ucols, merged);
    }
  }
  int64_t rev = 0;
  RETURN_IF_ERROR(drawInto(db, t, sc.rev, w, rev));
  d.Channels.push_back(record::Channel{sc.rev.ID, record::Value::OfI64(rev)});
  w.stage(std::move(d), rev, false);
  return {};
}

vorn::Result<sql::Result> prepareUpdate(dbm::DB& db, const catalog::Table& t, const sql::Update& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, prof::Span*) {
  ASSIGN_OR_RETURN(syncCols sc, syncChans(db, t));
  ASSIGN_OR_RETURN(std::string id, resolveTarget(db, t, u, w, sc, st.ByKey, st.KeyCol, st.KeyVal, st.ID, "UPDATE"));
  // The revision test needs the resolved id and must come before prepareUpdateRow, which stages
  // keys and draws a revision.
  if (st.HasCas) RETURN_IF_ERROR(checkCAS(db, t, w, sc, id, st.CasRev));
  RETURN_IF_ERROR(prepareUpdateRow(db, t, st.Sets, id, u, w, sc));
  return tagOnly("UPDATE 1");
}

vorn::Result<sql::Result> prepareDelete(dbm::DB& db, const catalog::Table& t, const sql::Delete& st,
                                        dbm::UniqueTxn& u, rowsWrite& w, prof::Span*) {
  ASSIGN_OR_RETURN(syncCols sc, syncChans(db, t));
  if (!st.IsID && !st.ByKey) {
    return Errorf("sql: rows tables delete by id or unique column — DELETE FROM {} WHERE vid = '...'", st.Table);
  }
  ASSIGN_OR_RETURN(std::string id,
                   resolveTarget(db, t, u, w, sc, st.ByKey, st.KeyCol, st.KeyVal, st.Entity, "DELETE"));
  if (st.HasCas) RETURN_IF_ERROR(checkCAS(db, t, w, sc, id, st.CasRev));
  if (u.Enrolled(t.ID)) {
    // The held values have to be read before the uvals entry is erased, since that entry may be
    // the only place with keys this batch gave the row.
    ASSIGN_OR_RETURN(std::vector<record::Channel> held, rowUniqueVals(db, t, u, w, id));
    RETURN_IF_ERROR(u.StageDeleteKeys(t.ID, id, held));
    w.uvals.erase(wroteKey(t.ID, id));
  }
  int64_t rev = 0;
  RETURN_IF_ERROR(drawInto(db, t, sc.rev, w, rev));
  record::RowDelta d;
  d.Table = t.ID;
  d.Entity = std::move(id);
  d.TS = db.NextKvTS(t.ID);
  d.Channels.reserve(2);
  // A deletion is a delta like any other: it sets the flag and a new revision and does not touch
  // the user columns. rowLive then reports the row as gone although their cells may still be
  // readable.
  d.Channels.push_back(record::Channel{sc.del.ID, record::Value::OfF64(1)});
  d.Channels.push_back(record::Channel{sc.rev.ID, record::Value::OfI64(rev)});
  w.stage(std::move(d), rev, true);
  return tagOnly("DELETE 1");
}

}  // namespace vorn::rows
