// The table window over time-series tables: sweep pages and their cursors (entity runs, rows
// sharing a ts, filtered sweeps, an exactly full page), the latest mode, sorted windows with
// NULLs last, projection limits, and the refusals of cursors, filters and sort keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "base/base64.h"
#include "dbm/dbm.h"
#include "sql/sql.h"
#include "ts/sweep.h"
#include "ts/ts_testing.h"
#include "ts/window.h"

namespace vorn::ts {
namespace {

using sql::WindowPage;
using sql::WindowReq;

class WindowTest : public TsSessionTest {
 protected:
  // Inserts count rows per entity at ts 1..count with x = ts * 10 (multi-row statements).
  void fill(const std::string& table, const std::vector<std::string>& ents, int count) {
    for (const std::string& e : ents) {
      std::string sql = "INSERT INTO " + table + " (entity, ts, x) VALUES ";
      for (int i = 1; i <= count; i++) {
        if (i > 1) sql += ",";
        sql += fmt::format("('{}', {}, {})", e, i, i * 10);
      }
      mustRun(sql);
    }
  }
  WindowPage page(WindowReq req) {
    auto p = sql::Window(sess_, req);
    EXPECT_OK(p);
    return p.value_or(WindowPage{});
  }
  std::string err(WindowReq req) {
    auto p = sql::Window(sess_, req);
    return p.has_value() ? "" : p.error().message();
  }
  static std::string key(const sql::Row& r) {
    return std::get<std::string>(r[0]) + "@" + std::to_string(std::get<int64_t>(r[1]));
  }
  uint32_t colID(const std::string& table, const std::string& name) {
    auto t = sess_.DB->Cat().TableByName(table);
    return t->Channel(name)->ID;
  }
};

TEST_F(WindowTest, SweepPagesThroughEntitiesInOrder) {
  mustRun("CREATE TABLE m (x float64)");
  fill("m", {"a", "b", "c"}, 400);
  WindowReq req;
  req.Table = "m";
  req.Limit = 1000;
  WindowPage p1 = page(req);
  ASSERT_EQ(p1.Rows.size(), 1000u);
  EXPECT_EQ(p1.Kind, "ts");
  EXPECT_EQ(p1.ColTotal, 1);
  EXPECT_EQ(key(p1.Rows.front()), "a@1");
  EXPECT_EQ(key(p1.Rows.back()), "c@200");
  ASSERT_FALSE(p1.Cursor.empty());
  req.Cursor = p1.Cursor;
  WindowPage p2 = page(req);
  ASSERT_EQ(p2.Rows.size(), 200u);
  EXPECT_EQ(key(p2.Rows.front()), "c@201");
  EXPECT_EQ(key(p2.Rows.back()), "c@400");
  EXPECT_TRUE(p2.Cursor.empty());
  EXPECT_EQ(p2.ColTotal, -1);
  // Cells follow the columns: entity, ts, x.
  ASSERT_EQ(p2.Cols.size(), 3u);
  EXPECT_EQ(std::get<double>(p2.Rows.front()[2]), 2010.0);
}

TEST_F(WindowTest, ExactlyFullPageCarriesACursorToAnEmptyPage) {
  mustRun("CREATE TABLE m (x float64)");
  fill("m", {"a", "b"}, 500);
  WindowReq req;
  req.Table = "m";
  req.Limit = 1000;
  WindowPage p1 = page(req);
  ASSERT_EQ(p1.Rows.size(), 1000u);
  ASSERT_FALSE(p1.Cursor.empty());
  req.Cursor = p1.Cursor;
  WindowPage p2 = page(req);
  EXPECT_TRUE(p2.Rows.empty());
  EXPECT_TRUE(p2.Cursor.empty());
}

TEST_F(WindowTest, ResumesInsideRowsSharingOneTimestamp) {
  mustRun("CREATE TABLE m (x float64)");
  mustRun("INSERT INTO m (entity, ts, x) VALUES ('e', 7, 1), ('e', 7, 2), ('e', 7, 3), ('e', 7, 4), ('e', 9, 5)");
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "plain");
    WindowReq req;
    req.Table = "m";
    req.Limit = 2;
    if (filtered) req.Filters.push_back({colID("m", "x"), ">", sql::wireVal{sql::wireVal::Number, 0, "", false}});
    std::vector<double> seen;
    for (int pages = 0; pages < 10; pages++) {
      WindowPage p = page(req);
      for (const sql::Row& r : p.Rows) seen.push_back(std::get<double>(r[2]));
      if (p.Cursor.empty()) break;
      req.Cursor = p.Cursor;
    }
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5}));
  }
}

// Capped filtered sweeps hand entities out in chunks and stop once the chunks from the first
// on hold the cap: pages of a filtered window over many entities (several values at some ts)
// meet every matching row once and in order, and a filtered SELECT with a large LIMIT, whose
// long entities are cut into time pieces, answers the first rows in entity order.
TEST_F(WindowTest, CappedFilteredSweepsKeepEntityOrderAcrossChunksAndPieces) {
  mustRun("CREATE TABLE m (x float64)");
  std::vector<std::pair<std::string, int64_t>> want;  // rows with x > 0, in (entity, ts) order
  for (int e = 0; e < 60; e++) {
    std::string sql = "INSERT INTO m (entity, ts, x) VALUES ";
    for (int i = 0; i < 50; i++) {
      const int x = (e * 7 + i * 3) % 5 - 1;  // -1 to 3: about three in five match
      sql += fmt::format("{}('e{:02d}', {}, {})", i > 0 ? "," : "", e, i / 2, x);
    }
    mustRun(sql);
  }
  ASSERT_OK(sess_.DB->Store().MergeNow());
  const sql::Result whole = mustRun("SELECT entity, ts, x FROM m WHERE x > 0");
  for (const sql::Row& r : whole.Rows) want.emplace_back(std::get<std::string>(r[0]), std::get<int64_t>(r[1]));
  std::sort(want.begin(), want.end());
  ASSERT_GT(want.size(), 1000u);
  for (int limit : {13, 64, 1000}) {
    SCOPED_TRACE(limit);
    WindowReq req;
    req.Table = "m";
    req.Limit = limit;
    req.Filters.push_back({colID("m", "x"), ">", sql::wireVal{sql::wireVal::Number, 0, "", false}});
    std::vector<std::pair<std::string, int64_t>> seen;
    for (int pages = 0; pages < 3000; pages++) {
      WindowPage p = page(req);
      for (const sql::Row& r : p.Rows) seen.emplace_back(std::get<std::string>(r[0]), std::get<int64_t>(r[1]));
      if (p.Cursor.empty()) break;
      req.Cursor = p.Cursor;
    }
    EXPECT_EQ(seen, want);
  }

  // Entities of 9,000 matching rows, more of them than workers: once the first are done, each
  // of the later ones is swept in time pieces.
  mustRun("CREATE TABLE big (x float64)");
  const int ents = processorCount() + 3;
  for (int e = 0; e < ents; e++) {
    std::string sql = "INSERT INTO big (entity, ts, x) VALUES ";
    for (int i = 0; i < 9000; i++) sql += fmt::format("{}('b{:02d}', {}, {})", i > 0 ? "," : "", e, i * 10, i % 3);
    mustRun(sql);
  }
  ASSERT_OK(sess_.DB->Store().MergeNow());
  const int64_t piecesBefore = streamPiecesSwept.load();
  const size_t limit = 9000 * size_t(ents - 1) - 500;
  const sql::Result limited = mustRun(fmt::format("SELECT entity, ts FROM big WHERE x >= 0 LIMIT {}", limit));
  ASSERT_EQ(limited.Rows.size(), limit);
  for (size_t i = 0; i < limit; i++) {
    ASSERT_EQ(std::get<std::string>(limited.Rows[i][0]), fmt::format("b{:02d}", i / 9000)) << "row " << i;
    ASSERT_EQ(std::get<int64_t>(limited.Rows[i][1]), int64_t(i % 9000) * 10) << "row " << i;
  }
  EXPECT_GT(streamPiecesSwept.load(), piecesBefore);
}

TEST_F(WindowTest, FilteredSweepPagesMatchTheWhereClause) {
  mustRun("CREATE TABLE m (x float64)");
  fill("m", {"a", "b", "c", "d"}, 300);
  WindowReq req;
  req.Table = "m";
  req.Limit = 97;
  req.Filters.push_back({colID("m", "x"), ">=", sql::wireVal{sql::wireVal::String, 0, "1500", false}});
  std::vector<std::string> seen;
  for (int pages = 0; pages < 100; pages++) {
    WindowPage p = page(req);
    for (const sql::Row& r : p.Rows) seen.push_back(key(r));
    if (p.Cursor.empty()) break;
    req.Cursor = p.Cursor;
  }
  std::vector<std::string> want;
  for (std::string e : {"a", "b", "c", "d"}) {
    for (int ts = 150; ts <= 300; ts++) want.push_back(e + "@" + std::to_string(ts));
  }
  EXPECT_EQ(seen, want);
}

TEST_F(WindowTest, SweepBoundsAndCursorEntities) {
  mustRun("CREATE TABLE m (x float64)");
  fill("m", {"a", "b", "c"}, 10);
  WindowReq req;
  req.Table = "m";
  req.Entity = "b";
  req.HasEnt = true;
  req.From = 4;
  req.HasFrom = true;
  req.To = 6;
  req.HasTo = true;
  WindowPage p = page(req);
  ASSERT_EQ(p.Rows.size(), 3u);
  EXPECT_EQ(key(p.Rows[0]), "b@4");
  // A cursor naming a lower entity starts at the requested one; a higher one gives nothing.
  req.Cursor = sql::encodeCursor(sql::winCursor{"sweep", "a", 9, 0, ""});
  EXPECT_EQ(page(req).Rows.size(), 3u);
  req.Cursor = sql::encodeCursor(sql::winCursor{"sweep", "c", 1, 0, ""});
  WindowPage none = page(req);
  EXPECT_TRUE(none.Rows.empty());
  EXPECT_TRUE(none.Cursor.empty());
  // An entity with an empty name is still a filter.
  req = WindowReq{};
  req.Table = "m";
  req.HasEnt = true;
  EXPECT_TRUE(page(req).Rows.empty());
}

TEST_F(WindowTest, ProjectionOfUnknownChannelsKeepsRows) {
  mustRun("CREATE TABLE m (x float64, y float64)");
  fill("m", {"a"}, 3);
  WindowReq req;
  req.Table = "m";
  req.Cols = {9999, 8888};
  WindowPage p = page(req);
  ASSERT_EQ(p.Cols.size(), 2u);
  EXPECT_EQ(p.Cols[0].ID, sql::WinColEntity);
  EXPECT_EQ(p.Cols[1].ID, sql::WinColTS);
  EXPECT_EQ(p.Rows.size(), 3u);
  req.Cols = {colID("m", "y"), colID("m", "x"), colID("m", "y")};
  p = page(req);
  ASSERT_EQ(p.Cols.size(), 5u);
  EXPECT_EQ(p.Cols[2].Name, "y");
  EXPECT_TRUE(sql::IsNull(p.Rows[0][2]));
  EXPECT_EQ(std::get<double>(p.Rows[0][3]), 10.0);
}

TEST_F(WindowTest, LatestModeListsEntitiesWithTheirNewestValues) {
  mustRun("CREATE TABLE mu (x float64, n int64) WITH (MUTABLE)");
  mustRun("INSERT INTO mu (entity, ts, x) VALUES ('a', 1, 1), ('a', 5, 2), ('b', 3, 3), ('c', 4, 4)");
  mustRun("INSERT INTO mu (entity, ts, n) VALUES ('b', 8, 80)");
  WindowReq req;
  req.Table = "mu";
  req.Limit = 2;
  req.From = 100;
  req.HasFrom = true;  // the bounds do not apply in this mode
  WindowPage p1 = page(req);
  EXPECT_EQ(p1.Kind, "ts-latest");
  ASSERT_EQ(p1.Rows.size(), 2u);
  EXPECT_EQ(key(p1.Rows[0]), "a@5");
  EXPECT_EQ(std::get<double>(p1.Rows[0][2]), 2.0);
  EXPECT_EQ(key(p1.Rows[1]), "b@8");
  EXPECT_EQ(std::get<int64_t>(p1.Rows[1][3]), 80);
  ASSERT_FALSE(p1.Cursor.empty());
  req.Cursor = p1.Cursor;
  WindowPage p2 = page(req);
  ASSERT_EQ(p2.Rows.size(), 1u);
  EXPECT_EQ(key(p2.Rows[0]), "c@4");
  EXPECT_TRUE(p2.Cursor.empty());
  // A filter on the newest value; a missing value misses.
  req = WindowReq{};
  req.Table = "mu";
  req.Filters.push_back({colID("mu", "n"), "notnull", {}});
  WindowPage f = page(req);
  ASSERT_EQ(f.Rows.size(), 1u);
  EXPECT_EQ(key(f.Rows[0]), "b@8");
}

TEST_F(WindowTest, SortedWindowsPutNullsLastInBothDirections) {
  mustRun("CREATE TABLE m (x float64, n int64)");
  mustRun("INSERT INTO m (entity, ts, x, n) VALUES ('a', 1, 1, 5), ('b', 2, 2, NULL), ('c', 3, 3, 7)");
  mustRun("CREATE TABLE mu (x float64, n int64) WITH (MUTABLE)");
  mustRun("INSERT INTO mu (entity, ts, x, n) VALUES ('a', 1, 1, 5), ('b', 2, 2, NULL), ('c', 3, 3, 7)");
  for (std::string table : {"m", "mu"}) {
    SCOPED_TRACE(table);
    WindowReq req;
    req.Table = table;
    req.Sort = {{int64_t(colID(table, "n")), false}};
    WindowPage up = page(req);
    ASSERT_EQ(up.Rows.size(), 3u);
    EXPECT_EQ(up.Kind, table == "m" ? "ts" : "ts-latest");
    EXPECT_EQ(std::get<std::string>(up.Rows[0][0]), "a");
    EXPECT_EQ(std::get<std::string>(up.Rows[2][0]), "b");
    req.Sort[0].Desc = true;
    WindowPage down = page(req);
    EXPECT_EQ(std::get<std::string>(down.Rows[0][0]), "c");
    EXPECT_EQ(std::get<std::string>(down.Rows[2][0]), "b");
    EXPECT_TRUE(down.Cursor.empty());
    EXPECT_EQ(down.ColTotal, 2);
    // Newest first across entities, cut to the limit.
    req.Sort = {{sql::WinColTS, true}};
    req.Limit = 2;
    WindowPage ts = page(req);
    ASSERT_EQ(ts.Rows.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(ts.Rows[0][1]), 3);
    EXPECT_EQ(std::get<int64_t>(ts.Rows[1][1]), 2);
    req.Cols = {colID(table, "x")};
    req.Sort = {{int64_t(colID(table, "n")), false}};
    EXPECT_EQ(err(req), fmt::format("sql: sort column {} is not in the projected set", colID(table, "n")));
    req.Sort = {{sql::WinColTS, false}};
    req.Cursor = sql::encodeCursor(sql::winCursor{"sweep", "a", 1, 0, ""});
    EXPECT_EQ(err(req), "sql: a sorted window does not page — restart from the first page");
  }
}

// Sorted windows against a full sort of every row: random rows over many entities (so every
// worker of the sweep holds some), with ties on the keys within and across entities, several
// values at one ts, NULLs, both zeros, rows in packs and in the memtable. The page must be the
// first rows of the full order: key by key with NULLs last, then ts, row number and entity.
TEST_F(WindowTest, SortedWindowsMatchAFullSortOfRandomRows) {
  mustRun("CREATE TABLE m (x float64, n int64)");
  std::mt19937 rng(20261228);
  auto insert = [&](int rows) {
    std::string sql = "INSERT INTO m (entity, ts, x, n) VALUES ";
    for (int i = 0; i < rows; i++) {
      const int e = int(rng() % 48);
      const int64_t ts = 1 + int64_t(rng() % 50);
      const unsigned xr = rng() % 20, nr = rng() % 12;
      const std::string x = xr < 3 ? "NULL" : xr == 3 ? "-0.0" : xr == 4 ? "0.0" : fmt::format("{}", (int(xr) - 12) / 4.0);
      const std::string n = nr < 2 ? "NULL" : fmt::format("{}", int(nr) - 6);
      sql += fmt::format("{}('e{:02d}', {}, {}, {})", i > 0 ? "," : "", e, ts, x, n);
    }
    mustRun(sql);
  };
  insert(3000);
  ASSERT_OK(sess_.DB->Store().MergeNow());
  insert(2000);
  ASSERT_OK(sess_.DB->Store().MergeNow());
  insert(1500);  // stays in the memtable

  // Every row with its row number among the rows of its entity at its ts.
  struct refRow {
    sql::Row cells;
    int ord;
  };
  std::vector<refRow> all;
  std::map<std::pair<std::string, int64_t>, int> seen;
  for (sql::Row& r : mustRun("SELECT entity, ts, x, n FROM m").Rows) {
    const int ord = seen[{std::get<std::string>(r[0]), std::get<int64_t>(r[1])}]++;
    all.push_back({std::move(r), ord});
  }
  // Rows without any value, and repeats of a value at one ts, are no rows of their own.
  ASSERT_GT(all.size(), 5000u);

  const uint32_t x = colID("m", "x"), n = colID("m", "n");
  struct sortCase {
    std::vector<sql::WindowSortReq> keys;
    int limit;
    bool nPositive;  // with the filter n > 0
  };
  const std::vector<sortCase> cases = {
      {{{x, true}}, 256, false},           {{{x, false}}, 256, false},       {{{x, true}}, 1, false},
      {{{x, false}}, 37, false},           {{{n, true}}, 100, false},        {{{n, false}}, 5, false},
      {{{sql::WinColTS, true}}, 64, false}, {{{sql::WinColTS, false}}, 3, false},
      {{{x, true}, {n, false}}, 200, false}, {{{n, false}, {x, true}}, 150, false},
      {{{x, true}}, 50, true},             {{{x, false}}, 1000, false},
  };
  for (const sortCase& c : cases) {
    SCOPED_TRACE(fmt::format("keys {} first {} desc {} limit {} filtered {}", c.keys.size(), c.keys[0].Col,
                             c.keys[0].Desc, c.limit, c.nPositive));
    std::vector<const refRow*> want;
    for (const refRow& r : all) {
      if (c.nPositive && (sql::IsNull(r.cells[3]) || std::get<int64_t>(r.cells[3]) <= 0)) continue;
      want.push_back(&r);
    }
    std::vector<size_t> keyPos;
    for (const sql::WindowSortReq& k : c.keys) {
      keyPos.push_back(k.Col == sql::WinColTS ? 1 : k.Col == int64_t(x) ? 2 : 3);
    }
    std::stable_sort(want.begin(), want.end(), [&](const refRow* a, const refRow* b) {
      for (size_t i = 0; i < c.keys.size(); i++) {
        const sql::Cell& ca = a->cells[keyPos[i]];
        const sql::Cell& cb = b->cells[keyPos[i]];
        if (sql::IsNull(ca) != sql::IsNull(cb)) return sql::IsNull(cb);
        if (sql::IsNull(ca)) continue;
        const int cmp = sql::cmpCell(ca, cb);
        if (cmp != 0) return c.keys[i].Desc ? cmp > 0 : cmp < 0;
      }
      const int64_t ta = std::get<int64_t>(a->cells[1]), tb = std::get<int64_t>(b->cells[1]);
      if (ta != tb) return ta < tb;
      if (a->ord != b->ord) return a->ord < b->ord;
      return std::get<std::string>(a->cells[0]) < std::get<std::string>(b->cells[0]);
    });
    want.resize(std::min(want.size(), size_t(c.limit)));

    WindowReq req;
    req.Table = "m";
    req.Limit = c.limit;
    req.Sort = c.keys;
    if (c.nPositive) req.Filters.push_back({n, ">", sql::wireVal{sql::wireVal::Number, 0, "", false}});
    WindowPage p = page(req);
    ASSERT_EQ(p.Rows.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      ASSERT_EQ(p.Rows[i], want[i]->cells) << "row " << i << ": " << key(p.Rows[i]) << " against "
                                           << key(want[i]->cells);
      // Both zeros compare equal; the page must keep the stored one.
      if (std::holds_alternative<double>(p.Rows[i][2])) {
        ASSERT_EQ(std::signbit(std::get<double>(p.Rows[i][2])), std::signbit(std::get<double>(want[i]->cells[2])))
            << "row " << i;
      }
    }
  }
}

TEST_F(WindowTest, RefusedRequests) {
  mustRun("CREATE TABLE m (x float64, s string, loc geo)");
  fill("m", {"a"}, 2);
  const std::string badCursor = "sql: the window cursor does not continue this browse — restart from the first page";
  std::string rowsCursor = sql::encodeCursor(sql::winCursor{"rows", "", 0, 0, "v1"});
  std::string good = sql::encodeCursor(sql::winCursor{"sweep", "a", 1, 0, ""});
  std::string tampered = good;
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  const uint32_t x = colID("m", "x"), s = colID("m", "s"), loc = colID("m", "loc");
  using W = sql::wireVal;
  struct Case {
    std::string what;
    WindowReq req;
    std::string want;
  };
  auto withCursor = [](std::string c) {
    WindowReq r;
    r.Table = "m";
    r.Cursor = std::move(c);
    return r;
  };
  auto withFilter = [](uint32_t col, std::string op, W v) {
    WindowReq r;
    r.Table = "m";
    r.Filters.push_back({col, std::move(op), std::move(v)});
    return r;
  };
  WindowReq missing;
  missing.Table = "nope";
  std::vector<Case> cases = {
      {"no table", missing, "sql: no table \"nope\""},
      {"rows cursor", withCursor(rowsCursor), badCursor},
      {"padding", withCursor(good + "="), badCursor},
      {"no mode", withCursor(sql::encodeCursor(sql::winCursor{"", "a", 1, 0, ""})), badCursor},
      {"std base64 json", withCursor(Base64Encode("{\"e\":\"a\"}")), badCursor},
      {"tampered", withCursor(tampered), badCursor},
      {"unknown column", withFilter(4242, "=", W{W::Number, 1, "", false}), "sql: no filter column 4242 in \"m\""},
      {"double equals", withFilter(x, "==", W{W::Number, 1, "", false}),
       "sql: filter operator \"==\" is not one of = != > >= < <= isnull notnull"},
      {"capital isnull", withFilter(x, "ISNULL", {}),
       "sql: filter operator \"ISNULL\" is not one of = != > >= < <= isnull notnull"},
      {"missing value", withFilter(x, "=", {}), "sql: a filter value must be a string, number or boolean"},
      {"null value", withFilter(x, "=", W{W::Null, 0, "", false}), "sql: a filter value must be a string, number or boolean"},
      {"array value", withFilter(x, "=", W{W::Other, 0, "", false}), "sql: a filter value must be a string, number or boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(err(c.req), c.want);
  }
  // checkFilterOp has the last word: an ordering on text, a comparison on a geo column.
  EXPECT_FALSE(err(withFilter(x, "<", W{W::String, 0, "abc", false})).empty());
  EXPECT_FALSE(err(withFilter(s, ">", W{W::String, 0, "abc", false})).empty());
  EXPECT_FALSE(err(withFilter(loc, "=", W{W::String, 0, "1,2", false})).empty());
  EXPECT_EQ(err(withFilter(x, "isnull", {})), "");

  // A key/value table is browsed by SELECT, not by windows.
  mustRun("CREATE KV TABLE cache (v text)");
  WindowReq kv;
  kv.Table = "cache";
  EXPECT_EQ(err(kv), "sql: kv tables have no window browse — SELECT them directly");
}

TEST_F(WindowTest, LimitsAndColumnCounts) {
  std::string cols;
  for (int i = 0; i < 300; i++) cols += (i ? ", c" : "c") + std::to_string(i) + " float64";
  mustRun("CREATE TABLE wide (" + cols + ")");
  mustRun("INSERT INTO wide (entity, ts, c0) VALUES ('a', 1, 1)");
  struct Case {
    int maxCols, wantChannels;
  };
  for (const Case& c : std::vector<Case>{{0, 64}, {-1, 64}, {10, 10}, {300, 256}}) {
    WindowReq req;
    req.Table = "wide";
    req.MaxCols = c.maxCols;
    WindowPage p = page(req);
    EXPECT_EQ(p.Cols.size(), size_t(2 + c.wantChannels)) << c.maxCols;
    EXPECT_EQ(p.ColTotal, 300);
  }
  mustRun("CREATE TABLE m (x float64)");
  fill("m", {"a", "b", "c", "d", "e"}, 250);
  struct LimitCase {
    int limit;
    size_t rows;
  };
  for (const LimitCase& c : std::vector<LimitCase>{{0, 256}, {-5, 256}, {1000, 1000}, {1001, 1000}}) {
    WindowReq req;
    req.Table = "m";
    req.Limit = c.limit;
    EXPECT_EQ(page(req).Rows.size(), c.rows) << c.limit;
  }
}

// A filter "= 0" on a column that holds only -0.0 in sealed packs: the block pruning hint must
// widen to both zeros, or the pack's block is skipped and the rows are lost.
TEST_F(WindowTest, EqualsZeroFindsNegativeZeroInPacks) {
  mustRun("CREATE TABLE m (x float64)");
  mustRun("INSERT INTO m (entity, ts, x) VALUES ('a', 1, -0.0), ('a', 2, -0.0), ('b', 3, -0.0)");
  ASSERT_OK(sess_.DB->Store().MergeNow());
  WindowReq req;
  req.Table = "m";
  req.Filters.push_back({colID("m", "x"), "=", sql::wireVal{sql::wireVal::Number, 0, "", false}});
  WindowPage p = page(req);
  ASSERT_EQ(p.Rows.size(), 3u);
  EXPECT_TRUE(std::signbit(std::get<double>(p.Rows[0][2])));
}

// Rows spread over 30 buckets in packs: the walk is cut into at most 12 slices that tile the
// extent, and paging through them still meets every row once, in order.
TEST_F(WindowTest, WalkSlicesOverManyBuckets) {
  constexpr int64_t kBucket = 2419200000;
  mustRun("CREATE TABLE m (x float64)");
  std::string sql = "INSERT INTO m (entity, ts, x) VALUES ";
  for (int b = 0; b < 30; b++) {
    if (b > 0) sql += ",";
    sql += fmt::format("('a', {}, {}), ('b', {}, {})", b * kBucket + 5, b, b * kBucket + 6, b);
  }
  mustRun(sql);
  ASSERT_OK(sess_.DB->Store().MergeNow());
  auto tab = sess_.DB->Cat().TableByName("m");
  EXPECT_EQ(sess_.DB->Store().BucketWindows(tab->ID).size(), 30u);
  auto rs = sess_.DB->Store().NewReadSession();
  std::vector<segment::I64Range> slices = naturalWalkSlices(*sess_.DB, *tab, *rs, kMinTS, kMaxTS);
  rs->Close();
  ASSERT_GE(slices.size(), 2u);
  ASSERT_LE(slices.size(), 12u);
  EXPECT_EQ(slices.front().Lo, 5);
  EXPECT_EQ(slices.back().Hi, 29 * kBucket + 6);
  for (size_t i = 1; i < slices.size(); i++) EXPECT_EQ(slices[i].Lo, slices[i - 1].Hi + 1);

  WindowReq req;
  req.Table = "m";
  req.Limit = 7;
  std::vector<std::string> seen;
  for (int pages = 0; pages < 20; pages++) {
    WindowPage p = page(req);
    for (const sql::Row& r : p.Rows) seen.push_back(key(r));
    if (p.Cursor.empty()) break;
    req.Cursor = p.Cursor;
  }
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen[0], "a@5");
  EXPECT_EQ(seen[29], "a@" + std::to_string(29 * kBucket + 5));
  EXPECT_EQ(seen[30], "b@6");
}

// The bucket windows of a table's packs and the walk slices cut at them: none for a table
// without files, one partial bucket needing no cut, buckets before 1970 and with gaps (no cut
// where no bucket starts, the last slice ending at the newest row, not at its bucket's end), a
// walk starting inside a bucket, and the buckets retention removed.
TEST_F(WindowTest, BucketWindowsAndWalkSlicesFollowTheStoredBuckets) {
  constexpr int64_t W = 2419200000;
  auto windowsOf = [&](const std::string& table) {
    auto tab = sess_.DB->Cat().TableByName(table);
    return sess_.DB->Store().BucketWindows(tab->ID);
  };
  auto slicesOf = [&](const std::string& table, int64_t from, int64_t to) {
    auto tab = sess_.DB->Cat().TableByName(table);
    auto rs = sess_.DB->Store().NewReadSession();
    std::vector<segment::I64Range> out = naturalWalkSlices(*sess_.DB, *tab, *rs, from, to);
    rs->Close();
    return out;
  };
  using ranges = std::vector<segment::I64Range>;
  mustRun("CREATE TABLE m (x float64)");
  EXPECT_EQ(windowsOf("m"), ranges{});
  EXPECT_EQ(slicesOf("m", kMinTS, kMaxTS), ranges{});

  mustRun(fmt::format("INSERT INTO m (entity, ts, x) VALUES ('a', {}, 1), ('b', {}, 2)", 5 * W + 10, 5 * W + 20));
  EXPECT_EQ(windowsOf("m"), ranges{}) << "rows only in the memtable have no bucket yet";
  ASSERT_OK(sess_.DB->Store().MergeNow());
  EXPECT_EQ(windowsOf("m"), (ranges{{5 * W, 6 * W - 1}}));
  EXPECT_EQ(slicesOf("m", kMinTS, kMaxTS), ranges{});

  mustRun(fmt::format("INSERT INTO m (entity, ts, x) VALUES ('a', -5, 3), ('b', {}, 4), ('a', {}, 5)", 3 * W + 7,
                      5 * W + 1));
  ASSERT_OK(sess_.DB->Store().MergeNow());
  EXPECT_EQ(windowsOf("m"), (ranges{{-W, -1}, {3 * W, 4 * W - 1}, {5 * W, 6 * W - 1}}));
  EXPECT_EQ(slicesOf("m", kMinTS, kMaxTS), (ranges{{-5, 3 * W - 1}, {3 * W, 5 * W - 1}, {5 * W, 5 * W + 20}}));
  // A walk starts at the first row inside its range, not at the range's start.
  EXPECT_EQ(slicesOf("m", 3 * W + 5, kMaxTS), (ranges{{3 * W + 7, 5 * W - 1}, {5 * W, 5 * W + 20}}));
  EXPECT_EQ(slicesOf("m", 3 * W + 8, kMaxTS), ranges{}) << "only bucket 5 left: no cut";
  EXPECT_EQ(slicesOf("m", kMinTS, 3 * W + 7), (ranges{{-5, 3 * W - 1}, {3 * W, 3 * W + 7}}));
  EXPECT_EQ(slicesOf("m", 4 * W, 5 * W - 1), ranges{}) << "no row in the gap";

  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  mustRun("CREATE TABLE r (x float64) WITH (RETENTION 30d)");
  mustRun(fmt::format("INSERT INTO r (entity, ts, x) VALUES ('a', {}, 1), ('a', {}, 2)", now - 200 * 86400000LL, now));
  ASSERT_OK(sess_.DB->Store().MergeNow());
  ASSERT_EQ(windowsOf("r").size(), 2u);
  sess_.DB->Store().DropExpired(std::chrono::system_clock::now());
  const int64_t b = now / W;
  EXPECT_EQ(windowsOf("r"), (ranges{{b * W, b * W + W - 1}}));
}

TEST(WindowCodec, CursorRoundTripAndForm) {
  sql::winCursor c{"sweep", "dev/1", -5, 3, ""};
  std::string s = sql::encodeCursor(c);
  EXPECT_EQ(s.find_first_of("+/="), std::string::npos);
  ASSERT_OK_AND_ASSIGN(sql::winCursor back, sql::decodeCursor(s, "sweep"));
  EXPECT_EQ(back, c);
  EXPECT_FALSE(sql::decodeCursor(s, "latest").has_value());
  // Zero and empty members are left out.
  EXPECT_EQ(sql::encodeCursor(sql::winCursor{"rows", "", 0, 0, ""}), "eyJtIjoicm93cyJ9");
}

TEST(WindowCodec, LitFromWire) {
  catalog::Channel i64, f64, text, flag;
  i64.Kind = record::KindI64;
  i64.Int = true;
  f64.Kind = record::KindF64;
  text.Kind = record::KindString;
  flag.Kind = record::KindF64;
  flag.Bool = true;
  using W = sql::wireVal;
  struct Case {
    std::string what;
    const catalog::Channel* ch;
    W v;
    sql::litKind kind;
    bool isInt;
    int64_t i;
    double f;
    std::string s;
  };
  std::vector<Case> cases = {
      {"text 12 on int64", &i64, W{W::String, 0, "12", false}, sql::litNum, true, 12, 12, ""},
      {"text 1.5 on float", &f64, W{W::String, 0, "1.5", false}, sql::litNum, false, 0, 1.5, ""},
      {"text x on float", &f64, W{W::String, 0, "x", false}, sql::litStr, false, 0, 0, "x"},
      {"text 12 on text", &text, W{W::String, 0, "12", false}, sql::litStr, false, 0, 0, "12"},
      {"text 1 on bool", &flag, W{W::String, 0, "1", false}, sql::litStr, false, 0, 0, "1"},
      {"2^53 + 2", &i64, W{W::Number, 9007199254740994.0, "", false}, sql::litNum, false, 0, 9007199254740994.0, ""},
      {"2^53", &i64, W{W::Number, 9007199254740992.0, "", false}, sql::litNum, true, 9007199254740992, 9007199254740992.0, ""},
      {"true", &flag, W{W::Bool, 0, "", true}, sql::litNum, false, 0, 1, ""},
      {"2.5", &f64, W{W::Number, 2.5, "", false}, sql::litNum, false, 0, 2.5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK_AND_ASSIGN(sql::Lit l, sql::litFromWire(*c.ch, c.v));
    EXPECT_EQ(l.Kind, c.kind);
    EXPECT_EQ(l.IsInt, c.isInt);
    EXPECT_EQ(l.I, c.i);
    EXPECT_EQ(l.F, c.f);
    EXPECT_EQ(l.S, c.s);
  }
}

TEST(WindowCodec, CmpCell) {
  using sql::Cell;
  EXPECT_EQ(sql::cmpCell(Cell(int64_t(1)), Cell(int64_t(2))), -1);
  EXPECT_EQ(sql::cmpCell(Cell(2.0), Cell(1.0)), 1);
  EXPECT_EQ(sql::cmpCell(Cell(std::nan("")), Cell(1.0)), 0);
  EXPECT_EQ(sql::cmpCell(Cell(int64_t(1)), Cell(1.0)), 0);  // different types are equal
  EXPECT_EQ(sql::cmpCell(Cell(false), Cell(true)), -1);
  EXPECT_EQ(sql::cmpCell(Cell(std::string("b")), Cell(std::string("a"))), 1);
  EXPECT_EQ(sql::cmpCell(Cell(sql::Bytes{"a"}), Cell(sql::Bytes{"a"})), 0);
}

}  // namespace
}  // namespace vorn::ts
