// Rows tables against a real database: CREATE ROWS TABLE and SHOW COLUMNS, the ALTER TABLE
// refusals, INSERT, UPDATE and DELETE read back from the store, each refusal leaving nothing
// written, revisions across restarts and failed writes, and the per-table write clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rows/rows_testing.h"
#include "rows/table.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

using testing::lines;

// Drives rows tables through SQL statements and then reads the store and the catalog directly, so
// a right answer over wrong stored data still fails. Tests compare a statement's tag or full error
// text, then look up values and v_rev by the ids an INSERT returned. Some bypass the SQL layer to
// reach states that plain statements do not: they append deltas straight to the store, restart the
// database or replace its clock. The last one runs a second thread that reads while the writes go
// on.
class RowsTest : public RowsDBTest {};

TEST_F(RowsTest, ShowColumnsListsTheIdThenDeclaredThenEngineColumns) {
  EXPECT_EQ(mustExec("CREATE ROWS TABLE t (name text)").Tag, "CREATE TABLE");
  EXPECT_EQ(lines(mustExec("SHOW COLUMNS FROM t").Rows),
            (std::vector<std::string>{"vid|string|NULL|NULL|t", "name|string|NULL|NULL|f",
                                      "v_rev|int64|NULL|NULL|t", "v_deleted|bool|NULL|NULL|t"}));
  // A later column goes after the engine's own, so declared columns need not be adjacent in the
  // listing.
  mustExec("ALTER TABLE t ADD COLUMN n int");
  EXPECT_EQ(lines(mustExec("SHOW COLUMNS FROM t").Rows).back(), "n|int64|NULL|NULL|f");
  catalog::Table t = table("t");
  EXPECT_TRUE(t.IsRows());
  EXPECT_TRUE(t.Mutable);
}

TEST_F(RowsTest, CreateRefusals) {
  EXPECT_EQ(errOf("CREATE ROWS TABLE t (name text, name text)"), "sql: column \"name\" is defined twice");
  EXPECT_FALSE(db_->Cat().TableByName("t").has_value());
  mustExec("CREATE ROWS TABLE t (name text)");
  EXPECT_EQ(errOf("CREATE ROWS TABLE t (other text)"), "catalog: table \"t\" already exists");
  EXPECT_FALSE(table("t").Channel("other").has_value());
  // Both constraints get the same name, u_email_key, and the clash has to stop the table itself
  // from being created.
  EXPECT_EQ(errOf("CREATE ROWS TABLE u (email text, UNIQUE (email), UNIQUE (email))"),
            "catalog: duplicate unique constraint \"u_email_key\"");
  EXPECT_FALSE(db_->Cat().TableByName("u").has_value());
}

TEST_F(RowsTest, AlterRefusesEngineNamesAndMechanics) {
  mustExec("CREATE ROWS TABLE t (name text)");
  const std::string prefix =
      "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)";
  const std::string mechanics = "sql: rows tables have no read-time mechanics (FILL/STALENESS)";
  struct alterCase {
    const char* stmt;
    std::string want;
  };
  // The cases also fix the order of the two checks: vid float64 FILL HOLD breaks both rules and
  // must report the mechanics, so that check comes before the one on the name.
  for (const alterCase& c : {
           alterCase{"ALTER TABLE t ADD COLUMN vid text", prefix},
           alterCase{"ALTER TABLE t ADD COLUMN v_note text", prefix},
           alterCase{"ALTER TABLE t ADD COLUMN _x text", prefix},
           alterCase{"ALTER TABLE t ADD COLUMN vid float64 FILL HOLD", mechanics},
           alterCase{"ALTER TABLE t ADD COLUMN v_x float64 STALENESS 5000", mechanics},
           alterCase{"ALTER TABLE t ADD COLUMN x float64 STALENESS 5000", mechanics},
           alterCase{"ALTER TABLE t ALTER COLUMN name SET FILL HOLD", mechanics},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
  // The three channels are name, v_rev and v_deleted; vid is not a channel, though SHOW COLUMNS
  // lists it.
  EXPECT_EQ(table("t").Channels.size(), 3u);
}

TEST_F(RowsTest, MultiRowInsertIsOneWriteWithConsecutiveRevisions) {
  mustExec("CREATE ROWS TABLE t (name text, note text)");
  sql::Result r = mustExec("INSERT INTO t (name, note) VALUES ('a', NULL), ('b', 'x')");
  EXPECT_EQ(r.Tag, "INSERT 0 2");
  ASSERT_EQ(r.Cols.size(), 1u);
  EXPECT_EQ(r.Cols[0].Name, "vid");
  EXPECT_EQ(r.Cols[0].OID, sql::OidText);
  std::vector<std::string> id = ids(r);
  ASSERT_EQ(id.size(), 2u);
  EXPECT_EQ(id[0].size(), 32u);
  EXPECT_LT(id[0], id[1]);
  EXPECT_EQ(revOf("t", id[0]) + 1, revOf("t", id[1]));
  // One timestamp covers the whole statement, so its rows differ in id and revision but not in
  // time.
  EXPECT_EQ(stored("t", "name", id[0])->TS, stored("t", "name", id[1])->TS);
  // A live row stores an explicit v_deleted of 0, held as a float although the column is listed as
  // bool.
  EXPECT_EQ(stored("t", "v_deleted", id[1])->Val.F64, 0);
  EXPECT_EQ(stored("t", "name", id[1])->Val.Str, "b");
  EXPECT_FALSE(stored("t", "note", id[0]).has_value());  // NULL stores nothing
}

// Each refusal, in the order the checks run, leaves no row and no revision behind: the next
// write takes the revision right after the last stored one.
TEST_F(RowsTest, InsertRefusalsWriteNothing) {
  mustExec("CREATE ROWS TABLE t (name text, n int)");
  std::string first = ids(mustExec("INSERT INTO t (name) VALUES ('seed')"))[0];
  ASSERT_EQ(revOf("t", first), 1);
  struct refusal {
    const char* stmt;
    std::string want;
  };
  const std::string engines = " is the engine's — a rows INSERT lists your columns only, the id comes back in the result";
  // The names id, entity and ts are refused like vid although SHOW COLUMNS lists no such columns,
  // while nope, an ordinary unknown name, gets the missing-column error.
  for (const refusal& c : {
           refusal{"INSERT INTO t (vid, name) VALUES ('x', 'a')", "sql: \"vid\"" + engines},
           refusal{"INSERT INTO t (id, name) VALUES ('x', 'a')", "sql: \"id\"" + engines},
           refusal{"INSERT INTO t (entity) VALUES ('x')", "sql: \"entity\"" + engines},
           refusal{"INSERT INTO t (ts) VALUES (1)", "sql: \"ts\"" + engines},
           refusal{"INSERT INTO t (v_note) VALUES ('x')", "sql: \"v_note\"" + engines},
           refusal{"INSERT INTO t (_x) VALUES ('x')", "sql: \"_x\"" + engines},
           refusal{"INSERT INTO t (nope) VALUES ('x')", "sql: no column \"nope\" in \"t\""},
           refusal{"INSERT INTO t (name) VALUES ('a') ON CONFLICT DO NOTHING",
                   "sql: ON CONFLICT needs a matching unique constraint on \"t\""},
           refusal{"INSERT INTO t (name, n) VALUES ('a', 1), ('b', 'x')",
                   "sql: value \"x\" for \"n\" is not an integer"},
           // The first row drew a revision before the second was refused.
           refusal{"INSERT INTO t (name, n) VALUES ('a', 1), (NULL, NULL)",
                   "sql: a rows INSERT needs at least one non-null value"},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
  EXPECT_EQ(rowCount("t"), 1u);
  std::string next = ids(mustExec("INSERT INTO t (name) VALUES ('after')"))[0];
  // The seed row holds 1 and the last refused statement drew at least one more, so the next stored
  // revision must be 3 or higher. A gap is accepted; handing out 2 again is not.
  EXPECT_GT(revOf("t", next), 2) << "a released revision is never stored";
  EXPECT_EQ(rowCount("t"), 2u);
}

TEST_F(RowsTest, FlexibleTableGainsATypedColumn) {
  mustExec("CREATE ROWS TABLE t (name text) WITH (flexible)");
  // The flexible table takes the undeclared n from the INSERT itself, typed by its literal: 5
  // gives int64.
  std::string id = ids(mustExec("INSERT INTO t (name, n) VALUES ('a', 5)"))[0];
  auto n = table("t").Channel("n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->KindStr, "int64");
  EXPECT_EQ(stored("t", "n", id)->Val.I64, 5);
  EXPECT_EQ(errOf("INSERT INTO t (name, z) VALUES ('a', NULL)"),
            "sql: cannot infer a type for new column \"z\" from a NULL value — add it explicitly");
}

TEST_F(RowsTest, UpdateByIdWithAndWithoutCompareAndSet) {
  mustExec("CREATE ROWS TABLE t (name text, note text)");
  std::string id = ids(mustExec("INSERT INTO t (name, note) VALUES ('a', 'keep')"))[0];
  int64_t rev = revOf("t", id);
  // A v_rev that does not match is no error: the statement succeeds with a count of 0, and neither
  // the value nor the revision moves.
  EXPECT_EQ(mustExec(fmt::format("UPDATE t SET name = 'x' WHERE vid = '{}' AND v_rev = {}", id, rev + 5)).Tag,
            "UPDATE 0");
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "a");
  EXPECT_EQ(revOf("t", id), rev);
  EXPECT_EQ(mustExec(fmt::format("UPDATE t SET name = 'x' WHERE vid = '{}' AND v_rev = {}", id, rev)).Tag,
            "UPDATE 1");
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "x");
  EXPECT_GT(revOf("t", id), rev);
  EXPECT_EQ(mustExec(fmt::format("UPDATE t SET name = 'a', name = 'b' WHERE vid = '{}'", id)).Tag, "UPDATE 1");
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "b");
  EXPECT_EQ(stored("t", "note", id)->Val.Str, "keep");  // a delta carries only what it sets
  EXPECT_EQ(stored("t", "v_deleted", id)->Val.F64, 0);
}

TEST_F(RowsTest, UpdateRefusalsWriteNothing) {
  mustExec("CREATE ROWS TABLE t (name text)");
  std::string id = ids(mustExec("INSERT INTO t (name) VALUES ('a')"))[0];
  int64_t rev = revOf("t", id);
  struct refusal {
    std::string stmt;
    std::string want;
  };
  const std::string where = fmt::format(" WHERE vid = '{}'", id);
  for (const refusal& c : {
           refusal{"UPDATE t SET vid = 'x'" + where, "sql: id is immutable"},
           refusal{"UPDATE t SET v_rev = 5" + where, "sql: \"v_rev\" is the engine's — it moves on its own with every write"},
           refusal{"UPDATE t SET v_deleted = 1" + where,
                   "sql: \"v_deleted\" is the engine's — it moves on its own with every write"},
           refusal{"UPDATE t SET nope = 'x'" + where, "sql: no column \"nope\" in \"t\""},
           refusal{"UPDATE t SET name = NULL" + where,
                   "sql: rows columns cannot be set to NULL — write a sentinel value or drop the column"},
           refusal{"UPDATE t SET name = 'b' WHERE vid = 'nosuchrow'", "sql: no row with id \"nosuchrow\" in \"t\""},
           refusal{"UPDATE t SET name = 'b' WHERE name = 'a'",
                   "sql: UPDATE ... WHERE \"name\" needs a single-column unique index"},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "a");
  // The revision must stand still as well as the value: if a refused UPDATE moved it, a later
  // compare-and-set on the old v_rev would change nothing.
  EXPECT_EQ(revOf("t", id), rev);
}

TEST_F(RowsTest, DeleteIsSoftAndFinal) {
  mustExec("CREATE ROWS TABLE t (name text)");
  std::string id = ids(mustExec("INSERT INTO t (name) VALUES ('a')"))[0];
  int64_t rev = revOf("t", id);
  // Compare-and-set works for DELETE as for UPDATE: the row is at rev, so asking for rev + 1
  // deletes nothing and v_deleted stays 0.
  EXPECT_EQ(mustExec(fmt::format("DELETE FROM t WHERE vid = '{}' AND v_rev = {}", id, rev + 1)).Tag, "DELETE 0");
  EXPECT_EQ(stored("t", "v_deleted", id)->Val.F64, 0);
  EXPECT_EQ(mustExec(fmt::format("DELETE FROM t WHERE vid = '{}' AND v_rev = {}", id, rev)).Tag, "DELETE 1");
  EXPECT_EQ(stored("t", "v_deleted", id)->Val.F64, 1);
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "a");  // the values stay until VACUUM
  // The delete is itself a write with a new revision, which lets a reader following v_rev learn of
  // it.
  EXPECT_GT(revOf("t", id), rev);
  const std::string gone = fmt::format("sql: no row with id \"{}\" in \"t\"", id);
  // Once deleted, the row is reported just like an id that was never there, for DELETE and UPDATE
  // alike.
  EXPECT_EQ(errOf(fmt::format("DELETE FROM t WHERE vid = '{}'", id)), gone);
  EXPECT_EQ(errOf(fmt::format("UPDATE t SET name = 'b' WHERE vid = '{}'", id)), gone);
  // The advice names the statement the grammar accepts.
  EXPECT_EQ(errOf("DELETE FROM t WHERE entity = 'x'"),
            "sql: rows tables delete by id or unique column — DELETE FROM t WHERE vid = '...'");
  EXPECT_EQ(errOf("DELETE FROM t WHERE name = 'a'"), "sql: DELETE ... WHERE \"name\" needs a single-column unique index");
}

TEST_F(RowsTest, LivenessRule) {
  mustExec("CREATE ROWS TABLE t (name text)");
  catalog::Table t = table("t");
  syncCols sc = *syncChans(*db_, t);
  auto name = t.Channel("name");
  // A row written with values but without any v_deleted (as an import of old files may hold).
  record::RowDelta d{.Table = t.ID, .Entity = "bare", .TS = 1, .Tombstone = false,
                     .Channels = {record::Channel{name->ID, record::Value::OfString("x")}}};
  // The delta goes straight to the store, since an INSERT would write v_deleted along with the
  // name.
  ASSERT_OK(db_->Store().Append(d));
  std::string id = ids(mustExec("INSERT INTO t (name) VALUES ('a')"))[0];
  mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", id));
  struct liveCase {
    std::string id;
    bool live;
  };
  // The bare row has a value and no v_deleted, so it counts as live; the second has v_deleted 1;
  // the third has nothing stored at all.
  for (const liveCase& c : {liveCase{"bare", true}, liveCase{id, false}, liveCase{"never", false}}) {
    auto live = rowLive(*db_, t, sc.del, c.id);
    ASSERT_OK(live);
    EXPECT_EQ(*live, c.live) << c.id;
  }
  EXPECT_EQ(mustExec("UPDATE t SET name = 'y' WHERE vid = 'bare'").Tag, "UPDATE 1");
}

// After a restart the counter starts above every stored v_rev and above the vacuum horizon.
TEST_F(RowsTest, RevisionSeedAfterRestart) {
  struct seedCase {
    int64_t vacuumRev;
    int64_t want;
  };
  // The stored row has v_rev 41. With horizon 57 the next revision is 57 + 1 = 58; with 0 the
  // stored value is the higher one and gives 41 + 1 = 42.
  for (const seedCase& c : {seedCase{57, 58}, seedCase{0, 42}}) {
    std::string name = fmt::format("t{}", c.vacuumRev);
    mustExec(fmt::format("CREATE ROWS TABLE {} (name text)", name));
    catalog::Table t = table(name);
    syncCols sc = *syncChans(*db_, t);
    record::RowDelta d{.Table = t.ID, .Entity = "old", .TS = 1, .Tombstone = false,
                       .Channels = {record::Channel{sc.rev.ID, record::Value::OfI64(41)},
                                    record::Channel{sc.del.ID, record::Value::OfF64(0)}}};
    ASSERT_OK(db_->Store().Append(d));
    if (c.vacuumRev != 0) {
      ASSERT_OK(db_->Cat().SetVacuumRev(name, c.vacuumRev));
    }
    restart();
    std::string id = ids(mustExec(fmt::format("INSERT INTO {} (name) VALUES ('n')", name)))[0];
    EXPECT_EQ(revOf(name, id), c.want) << name;
  }
}

// A v_rev cursor below the vacuum horizon is refused; every cursor passes a table never
// vacuumed.
TEST_F(RowsTest, VacuumHorizonCheck) {
  mustExec("CREATE ROWS TABLE t (name text)");
  struct horizonCase {
    int64_t vacuumRev;
    const char* where;
    bool refused;
  };
  // For whole numbers v_rev >= 9 asks for the same revisions as v_rev > 8, so both fall below
  // horizon 9, while >= 10 equals > 9 and passes. Equality, an upper bound and a filter on another
  // column are not cursors and are let through.
  for (const horizonCase& c : {
           horizonCase{9, "v_rev > 8", true},
           horizonCase{9, "v_rev >= 9", true},
           horizonCase{9, "v_rev > 9", false},
           horizonCase{9, "v_rev >= 10", false},
           horizonCase{9, "v_rev = 3", false},
           horizonCase{9, "v_rev < 9", false},
           horizonCase{9, "name = 'a'", false},
           horizonCase{0, "v_rev > 0", false},
           horizonCase{0, "v_rev > -5", false},
       }) {
    auto st = sql::Parse(fmt::format("SELECT * FROM t WHERE {}", c.where));
    ASSERT_OK(st);
    catalog::Table t = table("t");
    // Only this copy of the table gets the horizon; the catalog keeps its own, so one table serves
    // all cases.
    t.VacuumRev = c.vacuumRev;
    Error err = checkVacuumHorizon(t, std::get<sql::Select>(*st));
    EXPECT_EQ(!err.ok(), c.refused) << c.vacuumRev << " " << c.where;
    if (c.refused) {
      EXPECT_EQ(err.message(), fmt::format("sql: cursor {} is below the vacuum horizon (9) — deletions before it are "
                                           "purged; resync in full",
                                           c.where[7] == '=' ? 9 : 8))
          << c.where;
    }
  }
}

int64_t steppedNow = 0;
// A plain function cannot capture a test's local variable, so the time it returns lives at
// namespace scope and the test moves it between statements.
int64_t steppedClock() { return steppedNow; }

// A wall clock that steps back must not stamp a write older than the value it replaces: the
// newest value by time would otherwise stay the old one while the write answered success.
TEST_F(RowsTest, WritesStayOrderedWhenTheClockStepsBack) {
  mustExec("CREATE ROWS TABLE t (name text)");
  steppedNow = 1'800'000'000'000;
  db_->SetClock(steppedClock);
  std::string id = ids(mustExec("INSERT INTO t (name) VALUES ('a')"))[0];
  // The INSERT ran with the clock at 1,800,000,000,000; from here it reads 1,799,999,940,000, for
  // the UPDATE and the DELETE alike. A delta stamped with that bare reading would lose to the
  // stored name and leave 'a' as the newest.
  steppedNow -= 60'000;
  EXPECT_EQ(mustExec(fmt::format("UPDATE t SET name = 'b' WHERE vid = '{}'", id)).Tag, "UPDATE 1");
  EXPECT_EQ(stored("t", "name", id)->Val.Str, "b");
  EXPECT_EQ(mustExec(fmt::format("DELETE FROM t WHERE vid = '{}'", id)).Tag, "DELETE 1");
  EXPECT_EQ(stored("t", "v_deleted", id)->Val.F64, 1);
  db_->SetClock(nullptr);
}

// A reader that takes no lock sees a multi-row INSERT whole or not at all.
TEST_F(RowsTest, ReadersNeverSeePartOfAnInsert) {
  mustExec("CREATE ROWS TABLE t (name text)");
  catalog::Table t = table("t");
  syncCols sc = *syncChans(*db_, t);
  constexpr int kRows = 50, kWrites = 40;
  std::string stmt = "INSERT INTO t (name) VALUES ('r')";
  // The first row is already in the text, so the loop starts at 1 and adds 49 more to reach 50.
  for (int i = 1; i < kRows; i++) stmt += ", ('r')";
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // With one v_rev per row, the size of the result is the number of rows visible. 0, 50 or 100
      // rows are whole statements; 73 would mean part of one was seen.
      auto all = db_->Store().LatestByEntity(t.ID, sc.rev.ID);
      if (all.has_value() && all->size() % kRows != 0) torn++;
    }
  });
  for (int i = 0; i < kWrites; i++) ASSERT_OK(exec(stmt));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // 50 rows times 40 statements make 2000, so a zero torn count cannot come from writes that went
  // missing.
  EXPECT_EQ(rowCount("t"), size_t(kRows * kWrites));
}

}  // namespace
}  // namespace vorn::rows
