// Answers that must not depend on where rows lie: the same statements before and after a
// CHECKPOINT (rows folded into files) and a REINDEX (files compacted), on mutable tables (one
// row per entity once merged) and on tables that keep every sample; DISTINCT entity exact in a
// ts window over memtable and file rows; rows at or before a deleted entity's horizon refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "testing/testing.h"
#include "ts/ts_testing.h"

namespace vorn::ts {
namespace {

using testing::answer;

class foldInvarianceTest : public TsSessionTest {
 protected:
  std::string ask(std::string_view q) { return answer(sess_, q); }
  void checkpoint() { mustRun("CHECKPOINT"); }
};

// The deleted entity stays gone and the count is one row per entity, folded or not.
TEST_F(foldInvarianceTest, MutableCountAfterDeleteIsTheMergedCount) {
  mustRun("CREATE TABLE m (v float64, k int64) WITH (MUTABLE)");
  std::string q = "INSERT INTO m (entity, ts, v, k) VALUES ";
  for (int i = 0; i < 500; i++) q += fmt::format("{}('e{}', {}, {}, {})", i ? ", " : "", i % 5, 1000 + i, i, i % 7);
  mustRun(q);
  mustRun("DELETE FROM m WHERE entity = 'e2'");
  const std::vector<std::string> statements = {
      "SELECT count(*) FROM m",
      "SELECT count(*) FROM m WHERE ts >= 1400",
      "SELECT count(*) FROM m WHERE entity = 'e2'",
      "SELECT count(*) FROM m WHERE k >= 3",
      "SELECT * FROM m",
      "SELECT DISTINCT entity FROM m",
      "SELECT count(DISTINCT entity) FROM m WHERE ts <= 1200",
      "SELECT DISTINCT entity FROM m WHERE ts <= 1200",
      "SELECT ts, avg(v), count(v) FROM m WHERE entity = 'e1' AND ts >= 0 AND ts <= 2000 SAMPLE BY 100ms",
  };
  std::vector<std::string> before;
  for (const std::string& s : statements) before.push_back(ask(s));
  EXPECT_EQ(before[0], "SELECT 1\n4");
  EXPECT_EQ(before[2], "SELECT 1\n0");
  // Only the newest rows (ts 1495 to 1499) are left: none of them lies at or before 1200.
  EXPECT_EQ(before[6], "SELECT 1\n0");
  EXPECT_EQ(before[8], "SELECT 1\n1400|496|1");
  checkpoint();
  for (size_t i = 0; i < statements.size(); i++) EXPECT_EQ(ask(statements[i]), before[i]) << statements[i];
  mustRun("REINDEX TABLE m");
  for (size_t i = 0; i < statements.size(); i++) EXPECT_EQ(ask(statements[i]), before[i]) << statements[i];
}

// DISTINCT and count(DISTINCT) list only entities with a row in the window, wherever it lies.
TEST_F(foldInvarianceTest, DistinctInAWindowIsExact) {
  mustRun("CREATE TABLE t (v float64)");
  // Folded: a at 100, b at 900, e at 100. Unmerged: c at 500, d at 3000, e at 2600.
  mustRun("INSERT INTO t (entity, ts, v) VALUES ('a', 100, 1), ('b', 900, 2), ('e', 100, 3)");
  checkpoint();
  mustRun("INSERT INTO t (entity, ts, v) VALUES ('c', 500, 4), ('d', 3000, 5), ('e', 2600, 6)");
  struct Case {
    std::string where;
    std::string entities;  // the DISTINCT rows, one per line
    int count;
  };
  const Case cases[] = {
      {"ts > 1000", "d\ne", 2},
      {"ts >= 2500", "d\ne", 2},
      {"ts <= 600", "a\nc\ne", 3},
      {"ts >= 400 AND ts <= 950", "b\nc", 2},
      {"ts > 5000", "", 0},
      {"ts >= 3000 AND ts <= 2000", "", 0},
      {"ts >= 0", "a\nb\nc\nd\ne", 5},
  };
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase == 0 ? "memtable and files" : "all folded");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.where);
      const std::string rows = ask("SELECT DISTINCT entity FROM t WHERE " + c.where);
      EXPECT_EQ(rows, fmt::format("SELECT {}{}{}", c.count, c.count > 0 ? "\n" : "", c.entities));
      EXPECT_EQ(ask("SELECT count(DISTINCT entity) FROM t WHERE " + c.where), fmt::format("SELECT 1\n{}", c.count));
      // The row count of the window agrees: an entity is listed exactly when it has rows there.
      const std::string n = ask("SELECT count(*) FROM t WHERE " + c.where);
      EXPECT_EQ(n == "SELECT 1\n0", c.count == 0) << n;
    }
    checkpoint();
  }
}

// Random statements of every SELECT shape over random rows written in waves (folds between
// them, the last wave unmerged, some entities deleted on the mutable table): the answers after
// a CHECKPOINT and after a REINDEX equal those given before.
TEST_F(foldInvarianceTest, RandomStatementsAgreeAcrossFoldAndCompaction) {
  for (bool isMutable : {false, true}) {
    SCOPED_TRACE(isMutable ? "mutable" : "every sample");
    const std::string t = isMutable ? "mt" : "it";
    mustRun(fmt::format("CREATE TABLE {} (x float64, n int64, s string){}", t, isMutable ? " WITH (MUTABLE)" : ""));
    std::mt19937_64 rng(isMutable ? 17 : 29);
    constexpr int kEnts = 24;
    for (int wave = 0; wave < 3; wave++) {
      std::string q = fmt::format("INSERT INTO {} (entity, ts, x, n, s) VALUES ", t);
      for (int i = 0; i < 120; i++) {
        const int e = int(rng() % kEnts);
        // Later waves mostly write later rows, some rows go back in time.
        const int64_t ts = int64_t(rng() % 1000) + (rng() % 4 ? wave * 1000 : 0);
        const std::string x = rng() % 4 ? fmt::format("{}", double(int64_t(rng() % 200) - 100) / 4) : "NULL";
        const std::string n = rng() % 4 ? fmt::format("{}", int64_t(rng() % 9)) : "NULL";
        const std::string s = rng() % 3 ? fmt::format("'{}'", char('a' + rng() % 3)) : "NULL";
        q += fmt::format("{}('e{:02d}', {}, {}, {}, {})", i ? ", " : "", e, ts, x, n, s);
      }
      mustRun(q);
      if (wave < 2) checkpoint();
    }
    if (isMutable) {
      for (int e : {3, 11, 19}) mustRun(fmt::format("DELETE FROM {} WHERE entity = 'e{:02d}'", t, e));
    }
    const std::vector<std::string> wheres = {
        "", " WHERE ts >= 1500", " WHERE ts <= 700", " WHERE ts >= 800 AND ts <= 2100", " WHERE entity = 'e05'",
        " WHERE entity = 'e03'", " WHERE n >= 4", " WHERE s = 'b' AND ts >= 1000", " WHERE x IS NULL",
        " WHERE x < 0 AND n IS NOT NULL"};
    const std::vector<std::string> shapes = {
        "SELECT * FROM {}{}",
        "SELECT entity, x FROM {}{}",
        "SELECT count(*) FROM {}{}",
        "SELECT DISTINCT entity FROM {}{}",
        "SELECT count(DISTINCT entity) FROM {}{}",
        "SELECT * FROM {}{} LATEST ON ts PARTITION BY entity",
        "SELECT * FROM {}{} ORDER BY ts DESC LIMIT 7",
        "SELECT ts, n FROM {}{} LIMIT 5 OFFSET 3",
    };
    std::vector<std::string> statements;
    for (const std::string& shape : shapes) {
      for (const std::string& w : wheres) statements.push_back(fmt::format(fmt::runtime(shape), t, w));
    }
    for (int e : {3, 5, 8}) {
      statements.push_back(fmt::format(
          "SELECT avg(x), min(n), max(n), count(s) FROM {} WHERE entity = 'e{:02d}' AND ts >= 0 AND ts <= 3000 "
          "SAMPLE BY 500ms",
          t, e));
    }
    std::vector<std::string> before;
    for (const std::string& s : statements) {
      before.push_back(ask(s));
      EXPECT_FALSE(before.back().starts_with("ERR")) << s << ": " << before.back();
    }
    if (isMutable) {
      // One row per entity: the count equals the rows SELECT * answers, and the deleted
      // entities have none.
      EXPECT_EQ(ask("SELECT count(*) FROM mt"), fmt::format("SELECT 1\n{}", mustRun("SELECT * FROM mt").Rows.size()));
      EXPECT_EQ(ask("SELECT count(*) FROM mt WHERE entity = 'e03'"), "SELECT 1\n0");
    }
    for (const char* step : {"CHECKPOINT", "REINDEX TABLE {}"}) {
      SCOPED_TRACE(step);
      mustRun(fmt::format(fmt::runtime(step), t));
      for (size_t i = 0; i < statements.size(); i++) EXPECT_EQ(ask(statements[i]), before[i]) << statements[i];
    }
  }
}

// A row at or before a deleted entity's horizon would never be shown: the statement is refused
// whole, naming the entity and the horizon; rows after it are taken.
TEST_F(foldInvarianceTest, RowsAtOrBeforeADeletionAreRefused) {
  mustRun("CREATE TABLE m (v float64) WITH (MUTABLE)");
  mustRun("INSERT INTO m (entity, ts, v) VALUES ('a', 10, 1), ('b', 10, 2)");
  mustRun("DELETE FROM m WHERE entity = 'a'");
  auto tab = db_->Cat().TableByName("m");
  ASSERT_TRUE(tab.has_value());
  const int64_t horizon = db_->Store().TombstoneHorizon(tab->ID, "a");
  ASSERT_GT(horizon, 10);
  for (int phase = 0; phase < 2; phase++) {
    SCOPED_TRACE(phase == 0 ? "tombstone in the memtable" : "horizon persisted");
    const std::string refusal = fmt::format("sql: entity \"a\" was deleted up to ts {}; write rows after it", horizon);
    EXPECT_EQ(errOf("INSERT INTO m (entity, ts, v) VALUES ('a', 5, 3)"), refusal);
    EXPECT_EQ(errOf(fmt::format("INSERT INTO m (entity, ts, v) VALUES ('b', 20, 3), ('a', {}, 3)", horizon)), refusal);
    // Nothing of a refused statement is written: b keeps its row at ts 10.
    EXPECT_EQ(ask("SELECT entity, ts, v FROM m"), "SELECT 1\nb|10|2");
    checkpoint();
  }
  EXPECT_EQ(ask(fmt::format("INSERT INTO m (entity, ts, v) VALUES ('a', {}, 7)", horizon + 1)), "INSERT 0 1");
  EXPECT_EQ(ask("SELECT entity, v FROM m WHERE entity = 'a'"), "SELECT 1\na|7");
  // A table that keeps every sample has no horizon to refuse against.
  mustRun("CREATE TABLE s (v float64)");
  EXPECT_EQ(ask("INSERT INTO s (entity, ts, v) VALUES ('a', 5, 1)"), "INSERT 0 1");
}

}  // namespace
}  // namespace vorn::ts
