// The rows SELECT and count against a real database: projection and result types, every
// refusal, the point read by vid, the scan's order, paging and streaming, candidate pruning,
// the memory guard of collected answers and cancellation of long reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rows/read_plans.h"
#include "rows/rows_testing.h"
#include "rows/table.h"
#include "testing/sql/doubles.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

using testing::cellText;
using testing::lines;

// Most tests here run SQL text through a fresh session per statement and compare whole answers, so
// one case covers parsing, plan choice and result tag together. The insertion order of the rows
// matters: a plain scan answers in vid order, and the expected lists rely on each later insert
// getting a greater vid.
class RowsSelectTest : public RowsDBTest {
 protected:
  // A table of items: name, price, an integer count and a position; returns the ids in order.
  std::vector<std::string> items(const std::vector<std::string>& values) {
    // The statement names no v_rev or v_deleted, yet every rows table carries both; tests read
    // them by name. Calling this twice in one test would create the same table twice.
    mustExec("CREATE ROWS TABLE items (name text, price float64, n int, pos geo)");
    std::vector<std::string> out;
    for (const std::string& v : values) {
      // One statement for each row, so its answer holds a single vid. When the insert fails,
      // mustExec returns an empty result and the at(0) below throws, which ends the test before it
      // works with a missing id.
      sql::Result r = mustExec("INSERT INTO items (name, price, n, pos) VALUES (" + v + ")");
      out.push_back(ids(r).at(0));
    }
    return out;
  }
  // The answer's rows as lines, with the tag first.
  std::vector<std::string> answerOf(std::string_view text) {
    // With the tag in front, one comparison checks both the reported count and the rows. A row's
    // cells are joined by a bar: {"SELECT 1", "c|3"} is one row with the cells c and 3. A failed
    // statement gives a single empty string.
    sql::Result r = mustExec(text);
    std::vector<std::string> out{r.Tag};
    for (const std::string& l : lines(r.Rows)) out.push_back(l);
    return out;
  }
  // Runs a parsed SELECT straight through the engine with the given cancel test.
  vorn::Result<sql::Result> selectWith(std::string_view text, sql::cancelFn canceled) {
    // This path skips ExecSession because the cancel test has to be put into the execution context
    // by hand. A text that does not parse comes back as an error, while a statement other than a
    // SELECT makes std::get throw.
    auto st = sql::Parse(text);
    if (!st.has_value()) return std::unexpected(st.error());
    const auto& sel = std::get<sql::Select>(*st);
    sql::execCtx ctx;
    ctx.canceled = std::move(canceled);
    return Engine().Select(*db_, table(sel.Table), sel, ctx);
  }
};

// Pins what the star expands to: vid first, then the declared columns in their order, without
// v_rev and v_deleted. A geo column is answered as text and a bytes column as bytea.
TEST_F(RowsSelectTest, ProjectionNamesAndTypes) {
  mustExec("CREATE ROWS TABLE t (name text, price float64, n int, ok bool, pos geo, raw bytes)");
  // The doubled backslash reaches SQL as a single one, so the literal is the hex form of two
  // bytes, 68 and 69, which read back as "hi".
  mustExec("INSERT INTO t (name, price, n, ok, pos, raw) VALUES ('a', 2.5, 7, true, '10,20', '\\x6869')");
  sql::Result r = mustExec("SELECT * FROM t");
  std::vector<sql::ResultCol> want{{"vid", sql::OidText},   {"name", sql::OidText}, {"price", sql::OidFloat8},
                                   {"n", sql::OidInt8},     {"ok", sql::OidBool},   {"pos", sql::OidText},
                                   {"raw", sql::OidBytea}};
  EXPECT_EQ(r.Cols, want);
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(r.Rows[0][1]), "a");
  EXPECT_EQ(std::get<double>(r.Rows[0][2]), 2.5);
  EXPECT_EQ(std::get<int64_t>(r.Rows[0][3]), 7);
  EXPECT_EQ(std::get<bool>(r.Rows[0][4]), true);
  // The centre of the stored cell, within a few centimetres of the point written.
  EXPECT_TRUE(std::get<std::string>(r.Rows[0][5]).starts_with("10.0000000,20.000000")) << cellText(r.Rows[0][5]);
  EXPECT_EQ(std::get<sql::Bytes>(r.Rows[0][6]).B, "hi");

  // The bookkeeping columns stay out of the star but can be selected by name, since the projection
  // looks a name up among all channels of the table.
  sql::Result hidden = mustExec("SELECT vid, v_rev, v_deleted FROM t");
  EXPECT_EQ(hidden.Cols, (std::vector<sql::ResultCol>{
                             {"vid", sql::OidText}, {"v_rev", sql::OidInt8}, {"v_deleted", sql::OidBool}}));
  ASSERT_EQ(hidden.Rows.size(), 1u);
  // The first write to a new table stores revision 1. The line below also shows that v_deleted is
  // stored as false on insert: for a NULL cell std::get<bool> would throw.
  EXPECT_EQ(std::get<int64_t>(hidden.Rows[0][1]), 1);
  EXPECT_EQ(std::get<bool>(hidden.Rows[0][2]), false);
  EXPECT_EQ(hidden.Tag, "SELECT 1");
}

// Messages are compared in full, so rewording one in the engine means changing it here too. The
// order of the checks in rowsSelect decides which message a statement gets: the shape comes first,
// then the projection, the filters, the distance rule and last the feed with a geo predicate.
TEST_F(RowsSelectTest, RefusalsCarryTheirMessages) {
  items({"'a', 1, 1, '1,1'"});
  const std::string timeAxis = "sql: rows tables have no time axis — filter by id or a column equality";
  const std::string aggregates = "sql: aggregates need a timeseries table";
  const std::string dist = "sql: geo_distance needs WHERE GEO_DWITHIN(...) on this statement";
  struct refusal {
    const char* stmt;
    std::string want;
  };
  // Two aggregate cases differ from a lone count(*): a second column or another function sends the
  // statement on to the projection, which refuses it. The count with v_deleted and a box covers a
  // separate path, because a lone count goes to rowsCount before rowsSelect reaches its own feed
  // check.
  for (const refusal& c : {
           refusal{"SELECT * FROM items WHERE name IN ('a', 'b')",
                   "sql: IN (...) is a kv key multi-get (WHERE key IN); rows tables filter by id or a column equality"},
           refusal{"SELECT DISTINCT name FROM items", "sql: DISTINCT is supported on a timeseries entity only"},
           refusal{"SELECT * FROM items WHERE entity = 'x'", timeAxis},
           refusal{"SELECT * FROM items WHERE ts >= 5", timeAxis},
           refusal{"SELECT * FROM items WHERE ts < 5", timeAxis},
           refusal{"SELECT * FROM items LATEST ON ts PARTITION BY entity", timeAxis},
           refusal{"SELECT count(*), name FROM items", aggregates},
           refusal{"SELECT sum(price) FROM items", aggregates},
           refusal{"SELECT nope FROM items", "sql: no column \"nope\" in \"items\""},
           refusal{"SELECT * FROM items WHERE nope = 1", "sql: no column \"nope\" in \"items\""},
           refusal{"SELECT geo_distance FROM items", dist},
           refusal{"SELECT * FROM items WHERE GEO_BBOX(pos, 0, 0, 2, 2) ORDER BY geo_distance", dist},
           refusal{"SELECT * FROM items WHERE v_rev > 0 AND GEO_BBOX(pos, 0, 0, 2, 2)",
                   "sql: the sync feed does not combine with a geo predicate"},
           refusal{"SELECT count(*) FROM items WHERE v_deleted = 1 AND GEO_BBOX(pos, 0, 0, 2, 2)",
                   "sql: the sync feed does not combine with a geo predicate"},
           refusal{"SELECT * FROM items WHERE v_rev > 0 AND name = 'a'",
                   "sql: v_rev filters alone — the sync feed does not compose with other comparisons"},
           refusal{"SELECT * FROM items WHERE GEO_DWITHIN(name, 1, 1, 10)", "sql: \"name\" is not a geo column"},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
}

// A shape request returns after the projection and the filter binding but before the distance
// rule. That is why geo_distance without GEO_DWITHIN gets its column here although running the
// same projection is refused, and why an unknown filter column still fails.
TEST_F(RowsSelectTest, ShapeOnlyAnswersColumnsAndStillChecksFilters) {
  items({"'a', 1, 1, '1,1'"});
  sql::Session s;
  s.DB = db_;
  s.Engines = &TestEngines();
  s.ShapeOnly = true;
  auto shape = sql::ExecSession(s, "SELECT vid, geo_distance, price FROM items");
  ASSERT_OK(shape);
  EXPECT_EQ(shape->Cols.size(), 3u);
  EXPECT_TRUE(shape->Rows.empty());
  // The early return fills in the columns only, so there is no "SELECT 0" to expect.
  EXPECT_EQ(shape->Tag, "");
  auto bad = sql::ExecSession(s, "SELECT * FROM items WHERE nope = 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "sql: no column \"nope\" in \"items\"");
}

// Covers the plan for a single vid, where the tests on the row run in a fixed order: existence,
// deleted, filters, geo, then paging.
TEST_F(RowsSelectTest, PointReadByID) {
  std::vector<std::string> id = items({"'a', 1, 1, '1,1'", "'b', 2, 2, '2,2'"});
  // The deleted row keeps its stored values and is only marked by v_deleted, which lets the feed
  // cases below still answer its name.
  mustExec("DELETE FROM items WHERE vid = '" + id[1] + "'");
  const std::string live = "WHERE vid = '" + id[0] + "'";
  const std::string dead = "WHERE vid = '" + id[1] + "'";
  struct pointCase {
    std::string stmt;
    std::vector<std::string> want;
  };
  // OFFSET 1 finds the row and then pages it away, so the tag has to be computed after paging to
  // say 0. The unknown vid takes the other way to an empty answer: no column of the table has a
  // value for it.
  for (const pointCase& c : {
           pointCase{"SELECT vid, name FROM items " + live, {"SELECT 1", id[0] + "|a"}},
           pointCase{"SELECT name FROM items " + live + " AND price > 0", {"SELECT 1", "a"}},
           pointCase{"SELECT name FROM items " + live + " AND price > 5", {"SELECT 0"}},
           pointCase{"SELECT name FROM items " + live + " OFFSET 1", {"SELECT 0"}},
           pointCase{"SELECT name FROM items " + dead, {"SELECT 0"}},
           pointCase{"SELECT name FROM items WHERE vid = 'never'", {"SELECT 0"}},
           // The feed comparison decides instead of the deleted test.
           pointCase{"SELECT name, v_deleted FROM items " + dead + " AND v_deleted = 1", {"SELECT 1", "b|t"}},
           pointCase{"SELECT name FROM items " + dead + " AND v_rev > 0", {"SELECT 1", "b"}},
           pointCase{"SELECT name FROM items " + live + " AND GEO_DWITHIN(pos, 1, 1, 1000)", {"SELECT 1", "a"}},
           pointCase{"SELECT name FROM items " + live + " AND GEO_DWITHIN(pos, 5, 5, 1000)", {"SELECT 0"}},
       }) {
    EXPECT_EQ(answerOf(c.stmt), c.want) << c.stmt;
  }
  sql::Result d = mustExec("SELECT geo_distance FROM items " + live + " AND GEO_DWITHIN(pos, 1, 1, 1000)");
  ASSERT_EQ(d.Rows.size(), 1u);
  // The distance is measured from the centre of the stored cell, not from the point as written, so
  // it is bounded by one metre instead of compared with zero.
  EXPECT_LT(std::get<double>(d.Rows[0][0]), 1.0);
}

TEST_F(RowsSelectTest, ScanOrderPagingAndDesc) {
  // The prices are 30, 12, 12, 5 and 50 for n from 1 to 5. The two equal ones show whether the
  // sort is stable, and the price 5 falls outside the range cases.
  items({"'x', 30, 1, '1,1'", "'y', 12, 2, '1,1'", "'x', 12, 3, '1,1'", "'z', 5, 4, '1,1'", "'x', 50, 5, '1,1'"});
  struct scanCase {
    const char* stmt;
    std::vector<std::string> want;
  };
  // For price > 10 the scan collects n = 1, 2, 3, 5 and the stable sort makes it 2, 3, 1, 5. LIMIT
  // 2 must cut after that sort, or it would give 2, 1. DESC turns the finished list around, so the
  // equal prices also swap to 3, 2. A second comparison switches the range order off, hence 1, 3,
  // 5 in vid order for price > 10 AND name = 'x'.
  for (const scanCase& c : {
           scanCase{"SELECT n FROM items", {"SELECT 5", "1", "2", "3", "4", "5"}},
           scanCase{"SELECT n FROM items ORDER BY ts DESC", {"SELECT 5", "5", "4", "3", "2", "1"}},
           // Range order: by price, equal prices in vid order; DESC reverses it.
           scanCase{"SELECT n FROM items WHERE price > 10", {"SELECT 4", "2", "3", "1", "5"}},
           scanCase{"SELECT n FROM items WHERE price > 10 ORDER BY ts DESC", {"SELECT 4", "5", "1", "3", "2"}},
           scanCase{"SELECT n FROM items WHERE price > 10 LIMIT 2", {"SELECT 2", "2", "3"}},
           scanCase{"SELECT n FROM items WHERE price > 10 AND name = 'x'", {"SELECT 3", "1", "3", "5"}},
           scanCase{"SELECT n FROM items WHERE name != 'x' LIMIT 1 OFFSET 1", {"SELECT 1", "4"}},
           scanCase{"SELECT n FROM items LIMIT 2 OFFSET 1", {"SELECT 2", "2", "3"}},
           scanCase{"SELECT n FROM items LIMIT 2 OFFSET 9", {"SELECT 0"}},
           scanCase{"SELECT n FROM items ORDER BY ts DESC LIMIT 2 OFFSET 1", {"SELECT 2", "4", "3"}},
           scanCase{"SELECT n FROM items WHERE name = 'nothing'", {"SELECT 0"}},
           scanCase{"SELECT n FROM items WHERE n IS NOT NULL AND name = 'z'", {"SELECT 1", "4"}},
       }) {
    EXPECT_EQ(answerOf(c.stmt), c.want) << c.stmt;
  }
}

// Checks both scan orders against a deleted row: the plain one by vid and the one sorted by a lone
// range filter.
TEST_F(RowsSelectTest, DeletedRowsLeaveTheScan) {
  std::vector<std::string> id = items({"'a', 1, 1, '1,1'", "'b', 2, 2, '1,1'", "'c', 3, 3, '1,1'"});
  mustExec("DELETE FROM items WHERE vid = '" + id[1] + "'");
  EXPECT_EQ(answerOf("SELECT name FROM items"), (std::vector<std::string>{"SELECT 2", "a", "c"}));
  EXPECT_EQ(answerOf("SELECT name FROM items WHERE price >= 1"), (std::vector<std::string>{"SELECT 2", "a", "c"}));
  // The old price 1 would match price < 5, the new one does not. Row a must therefore be judged by
  // its newest value, even if a candidate list were to offer it, while b matches with 2 but stays
  // out as deleted.
  mustExec("UPDATE items SET price = 9 WHERE vid = '" + id[0] + "'");
  EXPECT_EQ(answerOf("SELECT name, price FROM items WHERE price < 5"), (std::vector<std::string>{"SELECT 1", "c|3"}));
}

// The cursor is exclusive and has to hold with each way of finding rows: the plain scan, a text
// equality, a geo box and the count.
TEST_F(RowsSelectTest, CursorByIDSkipsTheCursorRow) {
  std::vector<std::string> id = items({"'a', 1, 1, '1,1'", "'b', 2, 2, '1,1'", "'a', 3, 3, '1,1'", "'a', 4, 4, '1,1'"});
  const std::string after = "vid > '" + id[0] + "'";
  struct cursorCase {
    std::string stmt;
    std::vector<std::string> want;
  };
  // For name = 'a' the rows 1, 3 and 4 match and the cursor takes away the first. The count
  // answers 3 in one row, so its tag is "SELECT 1".
  for (const cursorCase& c : {
           cursorCase{"SELECT n FROM items WHERE " + after + " LIMIT 2", {"SELECT 2", "2", "3"}},
           cursorCase{"SELECT n FROM items WHERE " + after + " AND name = 'a'", {"SELECT 2", "3", "4"}},
           cursorCase{"SELECT n FROM items WHERE " + after + " AND GEO_BBOX(pos, 0, 0, 2, 2)",
                      {"SELECT 3", "2", "3", "4"}},
           cursorCase{"SELECT count(*) FROM items WHERE " + after, {"SELECT 1", "3"}},
       }) {
    EXPECT_EQ(answerOf(c.stmt), c.want) << c.stmt;
  }
}

TEST_F(RowsSelectTest, GeoRadiusOrderedByDistance) {
  // Points east of (0, 0) along the equator: about 111 km per degree.
  items({"'far', 1, 1, '0,3'", "'near', 1, 2, '0,1'", "'out', 1, 3, '0,9'", "'mid', 9, 4, '0,2'"});
  // Insertion order is far, near, out, mid, so vid order cannot pass for distance order. The
  // radius of 400 km takes in three degrees, about 334 km, and leaves out nine, about 1001 km.
  sql::Result r = mustExec(
      "SELECT name, geo_distance FROM items WHERE GEO_DWITHIN(pos, 0, 0, 400000) ORDER BY geo_distance");
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(std::get<std::string>(r.Rows[0][0]), "near");
  EXPECT_EQ(std::get<std::string>(r.Rows[1][0]), "mid");
  EXPECT_EQ(std::get<std::string>(r.Rows[2][0]), "far");
  EXPECT_NEAR(std::get<double>(r.Rows[0][1]), 111195, 100);
  EXPECT_LT(std::get<double>(r.Rows[1][1]), std::get<double>(r.Rows[2][1]));
  // A further comparison drops a row; every answered row keeps its own distance.
  sql::Result f = mustExec(
      "SELECT name, geo_distance FROM items WHERE GEO_DWITHIN(pos, 0, 0, 400000) AND price < 5 "
      "ORDER BY geo_distance DESC");
  // The price test removes mid, leaving far and near. DESC puts far first, and the second row must
  // still carry the 111 km of near: a distance cell is filled while its row is scanned and then
  // moves with it through sort and reversal.
  EXPECT_EQ(lines(f.Rows).size(), 2u);
  EXPECT_EQ(std::get<std::string>(f.Rows[0][0]), "far");
  EXPECT_NEAR(std::get<double>(f.Rows[1][1]), 111195, 100);
  EXPECT_EQ(answerOf("SELECT name FROM items WHERE GEO_BBOX(pos, 10, 10, 20, 20)"),
            (std::vector<std::string>{"SELECT 0"}));
}

// When pruning finds that no row can match, the scan returns before it opens its "scan" span. The
// profile is thus the evidence that no rows were read, which the empty answer alone could not
// show.
TEST_F(RowsSelectTest, AbsentTextAnswersWithoutReading) {
  items({"'a', 1, 1, '1,1'"});
  mustExec("CREATE ROWS TABLE other (name text)");
  ASSERT_OK(db_->Store().MergeNow());
  sql::Result p = mustExec("PROFILE SELECT * FROM items WHERE name = 'missing'");
  std::vector<std::string> got = lines(p.Rows);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].find("str_absent=1"), std::string::npos) << got[0];
  // The bars on both sides match the span name as a whole cell, so a longer name that merely
  // contains "scan" does not count.
  for (const std::string& l : got) EXPECT_EQ(l.find("|scan|"), std::string::npos) << l;
  // A present value is read through the scan.
  sql::Result hit = mustExec("PROFILE SELECT * FROM items WHERE name = 'a'");
  bool scanned = false;
  for (const std::string& l : lines(hit.Rows)) scanned = scanned || l.find("rows_matched=1") != std::string::npos;
  EXPECT_TRUE(scanned);
}

// Ties each statement shape to the span its plan opens, so a change in plan choice shows up even
// when the answer stays the same. The lone range filter is recognised by its "sort" span, which a
// plain scan does not open.
TEST_F(RowsSelectTest, ProfileNamesThePlan) {
  std::vector<std::string> id = items({"'a', 1, 1, '1,1'"});
  struct planCase {
    std::string stmt;
    std::string span;
  };
  for (const planCase& c : {
           planCase{"SELECT * FROM items WHERE vid = '" + id[0] + "'", "point-read"},
           planCase{"SELECT * FROM items", "scan"},
           planCase{"SELECT * FROM items WHERE price > 0", "sort"},
           planCase{"SELECT * FROM items WHERE GEO_BBOX(pos, 0, 0, 2, 2)", "geo-candidates"},
           planCase{"SELECT count(*) FROM items", "count-scan"},
       }) {
    bool found = false;
    for (const std::string& l : lines(mustExec("PROFILE " + c.stmt).Rows)) {
      // Whole-cell matching keeps "scan" from being satisfied by "count-scan".
      found = found || l.find("|" + c.span + "|") != std::string::npos;
    }
    EXPECT_TRUE(found) << c.stmt;
  }
}

// A scan in store order with a sink hands its rows to the stream writer as they pass, and the
// result itself carries only the columns and the tag.
TEST_F(RowsSelectTest, StreamedScanLeavesInBatches) {
  mustExec("CREATE ROWS TABLE t (n int)");
  std::string values;
  // Builds one list of the form (0), (1), (2), so all rows go in with a single INSERT and n
  // follows their order.
  for (int i = 0; i < 300; ++i) values += (i ? ", (" : "(") + std::to_string(i) + ")";
  mustExec("INSERT INTO t (n) VALUES " + values);
  sql::Session s;
  s.DB = db_;
  s.Engines = &TestEngines();
  testing::RecordingSink sink;
  ASSERT_OK_AND_ASSIGN(sql::Result r, sql::ExecSessionStream(s, "SELECT * FROM t", sink));
  EXPECT_EQ(r.Tag, "SELECT 300");
  // The writer sends a full batch of 256 rows and then the remaining 300 - 256 = 44 when the
  // statement ends.
  EXPECT_EQ(sink.batches, (std::vector<size_t>{256, 44}));
  ASSERT_EQ(sink.rows.size(), 300u);
  // The star puts vid in cell 0, so n is cell 1.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(std::get<int64_t>(sink.rows[size_t(i)][1]), i);
  testing::RecordingSink paged;
  // While streaming, OFFSET and LIMIT are applied by the writer, not by the scan's own skip count.
  // Only rows 298 and 299 are left after the offset, and the tag counts what was emitted, 2, not
  // the limit of 3.
  ASSERT_OK_AND_ASSIGN(sql::Result p, sql::ExecSessionStream(s, "SELECT n FROM t LIMIT 3 OFFSET 298", paged));
  EXPECT_EQ(p.Tag, "SELECT 2");
  EXPECT_EQ(lines(paged.rows), (std::vector<std::string>{"298", "299"}));
  // A failing sink ends the statement with its error.
  testing::RecordingSink broken;
  broken.FailAtBatch = 1;
  auto failed = sql::ExecSessionStream(s, "SELECT * FROM t", broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sink: connection lost");
}

// The budget is checked before a row is added to a collected answer. Rows skipped for OFFSET by an
// early-stopping scan are never held, so LIMIT 10 OFFSET 30 fits a budget of 20 rows although it
// passes 40.
TEST_F(RowsSelectTest, CollectedAnswersStayWithinTheMemoryBudget) {
  mustExec("CREATE ROWS TABLE t (n int)");
  std::string values;
  for (int i = 0; i < 50; ++i) values += (i ? ", (" : "(") + std::to_string(i) + ")";
  mustExec("INSERT INTO t (n) VALUES " + values);
  // The budget is a global value, so it is saved here and put back below for the statements and
  // tests that follow.
  const int64_t saved = sql::QueryMemBudget.load();
  // Room for about 20 rows of two columns.
  sql::QueryMemBudget.store(20 * sql::approxRowBytes(2));
  // DESC and the range sort hold every matching row before paging, LIMIT or not.
  for (const char* stmt : {"SELECT * FROM t ORDER BY ts DESC", "SELECT * FROM t ORDER BY ts DESC LIMIT 5",
                           "SELECT * FROM t WHERE n >= 0 LIMIT 5", "SELECT * FROM t"}) {
    // With 50 matching rows each of these passes the limit while still collecting. The first three
    // need all rows before they can order them, and the last has no LIMIT that would let it stop
    // early.
    auto r = exec(stmt);
    ASSERT_FALSE(r.has_value()) << stmt;
    EXPECT_TRUE(r.error().Is(sql::ErrQueryMemory)) << stmt << ": " << r.error().message();
  }
  // A scan that stops at its LIMIT holds only that much, and the session goes on.
  EXPECT_EQ(mustExec("SELECT * FROM t LIMIT 10 OFFSET 30").Rows.size(), 10u);
  sql::QueryMemBudget.store(saved);
  // The first statement refused above now succeeds, so the refusals came from the budget alone.
  EXPECT_EQ(mustExec("SELECT * FROM t ORDER BY ts DESC").Rows.size(), 50u);
}

// Runs each kind of long read with a counting cancel test: plain scan, range sort, DESC, and the
// count with and without a filter.
TEST_F(RowsSelectTest, LongReadsPollTheCancelTest) {
  mustExec("CREATE ROWS TABLE t (n int)");
  std::string values;
  // 3000 rows give exactly three polls, at rows 1, 1025 and 2049. Any size from 2049 to 3072 would
  // do; outside that range the expected number below changes.
  for (int i = 0; i < 3000; ++i) values += (i ? ", (" : "(") + std::to_string(i) + ")";
  mustExec("INSERT INTO t (n) VALUES " + values);
  for (const char* stmt : {"SELECT * FROM t", "SELECT * FROM t WHERE n >= 0", "SELECT * FROM t ORDER BY ts DESC",
                           "SELECT count(*) FROM t", "SELECT count(*) FROM t WHERE n >= 0"}) {
    // Cancelled once the read has begun: the next poll ends it.
    int polls = 0;
    // The first poll answers false and the second, at row 1025, answers true. Exactly two calls
    // therefore also show that the read stops at once and does not ask again.
    auto r = selectWith(stmt, [&polls] { return ++polls > 1; });
    ASSERT_FALSE(r.has_value()) << stmt;
    EXPECT_TRUE(r.error().Is(sql::ErrCanceled)) << stmt << ": " << r.error().message();
    EXPECT_EQ(polls, 2) << stmt;
    // Never cancelled: polled on the first row and on every 1024th row after.
    int quiet = 0;
    // The counter only grows from zero, so the test is never true and just counts the calls.
    ASSERT_OK(selectWith(stmt, [&quiet] { return ++quiet < 0; })) << stmt;
    EXPECT_EQ(quiet, 3) << stmt;
  }
}

// Rows 2 and 4 are deleted, which leaves the three rows named a. The table runs a lone count(*)
// through the feed forms, filters, a vid, a cursor and geo predicates.
TEST_F(RowsSelectTest, CountHonoursTheWhere) {
  std::vector<std::string> id =
      items({"'a', 1, 1, '0,1'", "'b', 2, 2, '0,2'", "'a', 3, 3, '0,3'", "'c', 4, 4, '0,4'", "'a', 5, 5, '0,50'"});
  mustExec("DELETE FROM items WHERE vid = '" + id[1] + "'");
  mustExec("DELETE FROM items WHERE vid = '" + id[3] + "'");
  struct countCase {
    std::string stmt;
    int64_t want;
  };
  // The v_rev form counts deleted rows too, hence 5. The cursor leaves four rows, two of them
  // deleted, so 2. Of the live rows, those at one and three degrees lie within 400 km and the one
  // at fifty does not. OFFSET 1 and LIMIT 0 leave the count and its single row as they are.
  for (const countCase& c : {
           countCase{"SELECT count(*) FROM items", 3},
           countCase{"SELECT count(*) FROM items WHERE v_deleted = 1", 2},
           countCase{"SELECT count(*) FROM items WHERE v_rev > 0", 5},
           countCase{"SELECT count(*) FROM items WHERE name = 'a'", 3},
           countCase{"SELECT count(*) FROM items WHERE price > 1 AND name = 'a'", 2},
           countCase{"SELECT count(*) FROM items WHERE vid = '" + id[0] + "'", 1},
           countCase{"SELECT count(*) FROM items WHERE vid = '" + id[1] + "'", 0},
           countCase{"SELECT count(*) FROM items WHERE vid = '" + id[1] + "' AND v_deleted = 1", 1},
           countCase{"SELECT count(*) FROM items WHERE vid = '" + id[0] + "' AND price > 1", 0},
           countCase{"SELECT count(*) FROM items WHERE vid = 'never'", 0},
           countCase{"SELECT count(*) FROM items WHERE vid > '" + id[0] + "'", 2},
           countCase{"SELECT count(*) FROM items WHERE GEO_DWITHIN(pos, 0, 0, 400000)", 2},
           countCase{"SELECT count(*) FROM items WHERE GEO_BBOX(pos, 40, 40, 41, 41)", 0},
           countCase{"SELECT count(*) FROM items OFFSET 1", 3},
           countCase{"SELECT count(*) FROM items LIMIT 0", 3},
       }) {
    sql::Result r = mustExec(c.stmt);
    // The tag counts answer rows, not counted rows, so it is "SELECT 1" even for a count of 0.
    EXPECT_EQ(r.Tag, "SELECT 1") << c.stmt;
    EXPECT_EQ(r.Cols, (std::vector<sql::ResultCol>{{"count", sql::OidInt8}})) << c.stmt;
    ASSERT_EQ(r.Rows.size(), 1u) << c.stmt;
    EXPECT_EQ(std::get<int64_t>(r.Rows[0][0]), c.want) << c.stmt;
  }
}

TEST_F(RowsSelectTest, CountByRevisionWaitsForHeldRevisions) {
  items({"'a', 1, 1, '0,1'"});
  catalog::Table t = table("items");
  // Draws a revision from the table's counter without writing a row and keeps it held, as a write
  // still in progress would.
  ASSERT_OK_AND_ASSIGN(dbm::DrawnRev held, nextRev(*db_, t, *t.Channel("v_rev")));
  // A write that stored revision 2 while the counter still holds it.
  mustExec("INSERT INTO items (name) VALUES ('b')");
  // The count by revision leaves out the new row while a revision is held, whereas the plain count
  // on the next line sees it at once. A reader following revisions could otherwise move past the
  // held number and miss a row stored under it later.
  EXPECT_EQ(std::get<int64_t>(mustExec("SELECT count(*) FROM items WHERE v_rev > 0").Rows[0][0]), 1);
  EXPECT_EQ(std::get<int64_t>(mustExec("SELECT count(*) FROM items").Rows[0][0]), 2);
  // Letting go of the held revision is enough for the count to rise to 2; no further write is
  // needed.
  held.Release.Release();
  EXPECT_EQ(std::get<int64_t>(mustExec("SELECT count(*) FROM items WHERE v_rev > 0").Rows[0][0]), 2);
}

}  // namespace
}  // namespace vorn::rows
