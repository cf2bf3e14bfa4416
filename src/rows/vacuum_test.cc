// VACUUM against a real database: soft-deleted rows removed and the vacuum horizon raised
// (never lowered), the horizon refusing older sync cursors and seeding revisions after a
// restart, a row re-inserted after a clock step surviving a later VACUUM, and the refusals.
#include <gtest/gtest.h>

#include "rows/rows_testing.h"
#include "rows/table.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

class VacuumTest : public RowsDBTest {
 protected:
  void SetUp() override {
    RowsDBTest::SetUp();
    mustExec("CREATE ROWS TABLE t (n text)");
  }
  // Inserts rows until the table's revision counter has handed out rev, and returns the id of
  // the row holding it.
  std::string rowAt(int64_t rev) {
    for (;;) {
      std::string id = ids(mustExec("INSERT INTO t (n) VALUES ('x')"))[0];
      if (revOf("t", id) >= rev) {
        EXPECT_EQ(revOf("t", id), rev);
        return id;
      }
    }
  }
};

TEST_F(VacuumTest, NothingToRemove) {
  mustExec("INSERT INTO t (n) VALUES ('a')");
  EXPECT_EQ(mustExec("VACUUM t").Tag, "VACUUM 0");
  EXPECT_EQ(table("t").VacuumRev, 0);
}

// Rows deleted at revisions 5 and 9: both go, the horizon is 9, older cursors are refused,
// a later VACUUM of lower revisions keeps it, and after a restart revisions go on above it.
TEST_F(VacuumTest, RemovesDeletedRowsAndRaisesTheHorizon) {
  std::string live = rowAt(1);
  std::string a = rowAt(2);
  std::string b = rowAt(3);
  rowAt(4);
  mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", a));  // 5
  ASSERT_EQ(revOf("t", a), 5);
  for (int i = 6; i <= 8; ++i) rowAt(i);
  mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", b));  // 9
  ASSERT_EQ(revOf("t", b), 9);
  const size_t before = rowCount("t");

  EXPECT_EQ(mustExec("VACUUM t").Tag, "VACUUM 2");
  EXPECT_EQ(table("t").VacuumRev, 9);
  EXPECT_EQ(rowCount("t"), before - 2);
  EXPECT_FALSE(stored("t", "n", a).has_value());
  EXPECT_FALSE(stored("t", "v_deleted", b).has_value());
  EXPECT_EQ(stored("t", "n", live)->Val.Str, "x");
  sql::Result count = mustExec("SELECT count(*) FROM t");
  ASSERT_EQ(count.Rows.size(), 1u);
  EXPECT_EQ(count.Rows[0][0], sql::Cell(int64_t(before - 2)));
  EXPECT_TRUE(mustExec(fmt::format("SELECT * FROM t WHERE vid = '{}'", a)).Rows.empty());
  struct cursorCase {
    const char* where;
    bool refused;
  };
  for (const cursorCase& c : {cursorCase{"v_rev > 8", true}, cursorCase{"v_rev >= 9", true},
                              cursorCase{"v_rev > 9", false}, cursorCase{"v_rev >= 10", false}}) {
    const std::string text = fmt::format("SELECT * FROM t WHERE {} LIMIT 10", c.where);
    ASSERT_OK_AND_ASSIGN(sql::Statement st, sql::Parse(text));
    EXPECT_EQ(!checkVacuumHorizon(table("t"), std::get<sql::Select>(st)).ok(), c.refused) << c.where;
  }

  // A later VACUUM of rows below the horizon (raised here as a restore raises it) keeps the
  // horizon where it is.
  ASSERT_OK(db_->Cat().SetVacuumRev("t", 50));
  mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", live));
  ASSERT_LT(revOf("t", live), 50);
  EXPECT_EQ(mustExec("VACUUM t").Tag, "VACUUM 1");
  EXPECT_EQ(table("t").VacuumRev, 50);

  // After a restart the counter starts above the horizon even when no stored row is above it.
  mustExec("CREATE ROWS TABLE h (n text)");
  std::string h1 = ids(mustExec("INSERT INTO h (n) VALUES ('a')"))[0];
  mustExec(fmt::format("DELETE FROM h WHERE vid = '{}'", h1));
  EXPECT_EQ(mustExec("VACUUM h").Tag, "VACUUM 1");
  restart();
  EXPECT_EQ(table("h").VacuumRev, 2);
  std::string h2 = ids(mustExec("INSERT INTO h (n) VALUES ('b')"))[0];
  EXPECT_EQ(revOf("h", h2), 3);
}

int64_t steppedNow = 0;
int64_t steppedClock() { return steppedNow; }

// The purge records take the table's monotonic stamp: a row deleted, vacuumed and written
// again under its id after the clock stepped back stays visible, and a later VACUUM leaves it.
TEST_F(VacuumTest, PurgeNeverHidesARowWrittenAfterAClockStep) {
  steppedNow = 1'800'000'000'000;
  db_->SetClock(steppedClock);
  std::string id = ids(mustExec("INSERT INTO t (n) VALUES ('a')"))[0];
  mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", id));
  EXPECT_EQ(mustExec("VACUUM t").Tag, "VACUUM 1");
  steppedNow -= 3'600'000;
  // The same id again, as a transaction's INSERT carries its own ids.
  sql::Insert in;
  in.Table = "t";
  in.Cols = {"n"};
  in.Rows = sql::LitRows(1);
  const sql::Lit row[] = {sql::Lit{.Kind = sql::litStr, .S = "again"}};
  in.Rows.AddRow(row);
  in.IDs = {id};
  sql::Atomic atomic;
  atomic.Stmts.push_back(std::move(in));
  sql::execCtx ctx;
  ASSERT_OK(Engine().Batch(db_.get(), atomic.Stmts, ctx));
  ASSERT_TRUE(stored("t", "n", id).has_value());
  EXPECT_EQ(stored("t", "n", id)->Val.Str, "again");
  EXPECT_EQ(mustExec("VACUUM t").Tag, "VACUUM 0");
  EXPECT_EQ(stored("t", "n", id)->Val.Str, "again");
  // Survives a restart, whose write clock starts above the replayed tombstone.
  restart();
  db_->SetClock(steppedClock);
  EXPECT_EQ(stored("t", "n", id)->Val.Str, "again");
  std::string later = ids(mustExec("INSERT INTO t (n) VALUES ('later')"))[0];
  EXPECT_EQ(stored("t", "n", later)->Val.Str, "later");
  db_->SetClock(nullptr);
}

TEST_F(VacuumTest, Refusals) {
  mustExec("CREATE TABLE ts (v float64)");
  EXPECT_EQ(errOf("VACUUM ts"), "sql: VACUUM applies to rows tables (timeseries cleanup is retention)");
  EXPECT_EQ(errOf("VACUUM nope"), "sql: no table \"nope\"");
}

}  // namespace
}  // namespace vorn::rows
