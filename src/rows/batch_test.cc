// ATOMIC batches against a real database: several tables written all or nothing, statements
// seeing each other's staged rows and keys, the refusals in their check order leaving nothing
// written, the record cap, and two batches locking their tables in opposite statement order.
#include <gtest/gtest.h>

#include <thread>

#include "rows/batch.h"
#include "rows/rows_testing.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

class BatchTest : public RowsDBTest {
 protected:
  void SetUp() override {
    RowsDBTest::SetUp();
    mustExec("CREATE ROWS TABLE a (n text, email text, UNIQUE (email))");
    mustExec("CREATE ROWS TABLE b (n text)");
  }
  // Every revision the table's rows hold, summed: a cheap fingerprint of its stored state.
  int64_t revSum(std::string_view tableName) {
    catalog::Table t = table(tableName);
    auto ch = t.Channel("v_rev");
    auto all = db_->Store().LatestByEntity(t.ID, ch->ID);
    EXPECT_OK(all);
    int64_t sum = 0;
    for (const auto& [id, s] : *all) sum += s.Val.I64;
    return sum;
  }
};

TEST_F(BatchTest, TwoTablesInOneBatch) {
  sql::Result r = mustExec("ATOMIC INSERT INTO a (n) VALUES ('x'); INSERT INTO b (n) VALUES ('y'), ('z'); END ATOMIC");
  EXPECT_EQ(r.Tag, "ATOMIC 3");
  EXPECT_TRUE(r.Cols.empty());
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(rowCount("a"), 1u);
  EXPECT_EQ(rowCount("b"), 2u);
}

// A batch whose last statement fails writes none of its earlier statements, and the
// revisions they drew are never stored.
TEST_F(BatchTest, FailingLastStatementWritesNothing) {
  std::string kept = ids(mustExec("INSERT INTO a (n, email) VALUES ('k', 'k@x')"))[0];
  int64_t keptRev = revOf("a", kept);
  struct failCase {
    std::string stmt;
    std::string want;
  };
  const std::string casMiss =
      "sql: an v_rev CAS precondition in the ATOMIC batch no longer holds — the batch was not applied";
  for (const failCase& c : {
           failCase{"ATOMIC INSERT INTO a (n) VALUES ('x'); INSERT INTO b (n) VALUES ('y'); "
                    "UPDATE a SET n = 'q' WHERE vid = 'nosuch'; END ATOMIC",
                    "sql: no row with id \"nosuch\" in \"a\""},
           failCase{"ATOMIC INSERT INTO b (n) VALUES ('y'); INSERT INTO a (n, email) VALUES ('d', 'k@x'); END ATOMIC",
                    "duplicate key value violates unique constraint \"a_email_key\""},
           failCase{fmt::format("ATOMIC INSERT INTO b (n) VALUES ('y'); UPDATE a SET n = 'q' WHERE vid = '{}' AND "
                                "v_rev = {}; END ATOMIC",
                                kept, keptRev + 1),
                    casMiss},
           failCase{"ATOMIC INSERT INTO b (n) VALUES ('y'); INSERT INTO b (nope) VALUES ('y'); END ATOMIC",
                    "sql: no column \"nope\" in \"b\""},
       }) {
    std::string err = errOf(c.stmt);
    EXPECT_TRUE(err.starts_with(c.want)) << c.stmt << "\n" << err;
    EXPECT_EQ(rowCount("a"), 1u) << c.stmt;
    EXPECT_EQ(rowCount("b"), 0u) << c.stmt;
  }
  EXPECT_EQ(revOf("a", kept), keptRev);
  // The same compare-and-set alone is no error.
  EXPECT_EQ(mustExec(fmt::format("UPDATE a SET n = 'q' WHERE vid = '{}' AND v_rev = {}", kept, keptRev + 1)).Tag,
            "UPDATE 0");
  std::string next = ids(mustExec("INSERT INTO a (n) VALUES ('after')"))[0];
  EXPECT_GT(revOf("a", next), keptRev + 1) << "the failed batches' revisions were released, never stored";
}

// Statements see the rows, deletions and keys that earlier statements of the batch staged.
TEST_F(BatchTest, StatementsSeeEachOther) {
  std::string holder = ids(mustExec("INSERT INTO a (n, email) VALUES ('h', 'a@x')"))[0];
  // The email is free once the row holding it is deleted earlier in the batch...
  EXPECT_EQ(mustExec(fmt::format("ATOMIC DELETE FROM a WHERE vid = '{}'; INSERT INTO a (n, email) VALUES ('new', "
                                 "'a@x'); END ATOMIC",
                                 holder))
                .Tag,
            "ATOMIC 2");
  std::string owner = ids(mustExec("INSERT INTO a (n, email) VALUES ('o', 'o@x')"))[0];
  // ...and taken while the row holding it is deleted only afterwards.
  std::string err = errOf(fmt::format(
      "ATOMIC INSERT INTO a (n, email) VALUES ('dup', 'o@x'); DELETE FROM a WHERE vid = '{}'; END ATOMIC", owner));
  EXPECT_TRUE(err.starts_with("duplicate key value violates unique constraint \"a_email_key\"")) << err;
  EXPECT_EQ(stored("a", "v_deleted", owner)->Val.F64, 0);

  // A row deleted earlier in the batch is gone for later statements.
  EXPECT_EQ(errOf(fmt::format("ATOMIC DELETE FROM a WHERE vid = '{}'; UPDATE a SET n = 'z' WHERE vid = '{}'; END ATOMIC",
                              owner, owner)),
            fmt::format("sql: no row with id \"{}\" in \"a\"", owner));
  // A compare-and-set on a row the batch already wrote is refused.
  int64_t rev = revOf("a", owner);
  EXPECT_EQ(errOf(fmt::format("ATOMIC UPDATE a SET n = 'p' WHERE vid = '{}'; UPDATE a SET n = 'q' WHERE vid = '{}' AND "
                              "v_rev = {}; END ATOMIC",
                              owner, owner, rev)),
            "sql: AND v_rev CAS cannot target a row written earlier in the same ATOMIC batch");
  // An update by key finds the key an earlier statement gave a row.
  EXPECT_EQ(mustExec(fmt::format("ATOMIC UPDATE a SET email = 'moved@x' WHERE vid = '{}'; UPDATE a SET n = 'found' "
                                 "WHERE email = 'moved@x'; END ATOMIC",
                                 owner))
                .Tag,
            "ATOMIC 2");
  EXPECT_EQ(stored("a", "n", owner)->Val.Str, "found");
  EXPECT_GT(revOf("a", owner), rev + 1);
}

// The refusals in the order the checks run; each leaves both tables as they were.
TEST_F(BatchTest, RefusalsInCheckOrder) {
  mustExec("CREATE TABLE ts (v float64)");
  mustExec("CREATE ROWS TABLE f (n text) WITH (flexible)");
  std::string row = ids(mustExec("INSERT INTO b (n) VALUES ('r')"))[0];
  const int64_t before = revSum("b");
  struct refusal {
    std::string stmt;
    std::string want;
  };
  for (const refusal& c : {
           refusal{"ATOMIC INSERT INTO b (n) VALUES ('x'); INSERT INTO nope (n) VALUES ('x'); END ATOMIC",
                   "sql: no table \"nope\""},
           // The missing table is found before the wrong kind, whatever the statement order.
           refusal{"ATOMIC INSERT INTO ts (v) VALUES (1); INSERT INTO nope (n) VALUES ('x'); END ATOMIC",
                   "sql: ATOMIC operates on rows tables only (\"ts\" is not)"},
           refusal{"ATOMIC INSERT INTO b (n, n) VALUES ('x', 'y'); END ATOMIC",
                   "sql: column \"n\" is named twice in the INSERT"},
           refusal{"ATOMIC INSERT INTO f (n, extra) VALUES ('x', 'y'); END ATOMIC",
                   "sql: no column \"extra\" in \"f\" (an ATOMIC batch cannot add columns)"},
           refusal{fmt::format("ATOMIC UPDATE b SET n = 'q' WHERE vid = '{}'; UPDATE b SET v_rev = 1 WHERE vid = '{}'; "
                               "END ATOMIC",
                               row, row),
                   "sql: \"v_rev\" is the engine's — it moves on its own with every write"},
       }) {
    EXPECT_EQ(errOf(c.stmt), c.want) << c.stmt;
  }
  EXPECT_EQ(revSum("b"), before);
  EXPECT_EQ(rowCount("f"), 0u);
  EXPECT_FALSE(table("f").Channel("extra").has_value());
  // The same INSERT alone gains the column.
  mustExec("INSERT INTO f (n, extra) VALUES ('x', 'y')");
  EXPECT_TRUE(table("f").Channel("extra").has_value());

  ASSERT_OK(db_->SetDurability(true));
  EXPECT_EQ(errOf("ATOMIC INSERT INTO nope (n) VALUES ('x'); END ATOMIC"),
            "sql: ATOMIC / transactions require strict durability — this database is in relaxed mode");
  ASSERT_OK(db_->SetDurability(false));
  EXPECT_EQ(rowCount("b"), 1u);
}

TEST_F(BatchTest, RunnerWithoutDatabase) {
  sql::Delete del;
  del.Table = "b";
  del.Entity = "x";
  del.IsID = true;
  std::vector<sql::DataStatement> stmts{del};
  auto r = runRowsBatch(nullptr, stmts, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: a transaction needs a database");
}

// The cap counts row deltas; a batch over it is refused after staging, nothing written.
TEST_F(BatchTest, RecordCap) {
  const int64_t cap = MaxAtomicRecords.load();
  ASSERT_EQ(cap, 100000);
  auto insertOf = [](int64_t rows) {
    sql::Insert in;
    in.Table = "b";
    in.Cols = {"n"};
    in.Rows = sql::LitRows(1);
    const sql::Lit row[] = {sql::Lit{.Kind = sql::litStr, .S = "r"}};
    for (int64_t i = 0; i < rows; ++i) in.Rows.AddRow(row);
    return in;
  };
  std::vector<sql::DataStatement> over{insertOf(cap - 1), insertOf(2)};
  auto r = runRowsBatch(db_.get(), over, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: ATOMIC/transaction batch too large: 100001 records exceeds the 100000 cap");
  EXPECT_EQ(rowCount("b"), 0u);
  std::vector<sql::DataStatement> at{insertOf(cap - 1), insertOf(1)};
  ASSERT_OK_AND_ASSIGN(sql::Result ok, runRowsBatch(db_.get(), at, nullptr));
  EXPECT_EQ(ok.Tag, "ATOMIC 100000");
  EXPECT_EQ(rowCount("b"), size_t(cap));
}

// Two batches naming the same two tables in opposite statement order both finish: the locks
// are taken in table id order whatever the statements say.
TEST_F(BatchTest, OppositeStatementOrdersDoNotDeadlock) {
  constexpr int kRounds = 200;
  auto run = [&](const char* text) {
    for (int i = 0; i < kRounds; ++i) ASSERT_OK(exec(text));
  };
  std::thread one(run, "ATOMIC INSERT INTO a (n) VALUES ('1'); INSERT INTO b (n) VALUES ('1'); END ATOMIC");
  std::thread two(run, "ATOMIC INSERT INTO b (n) VALUES ('2'); INSERT INTO a (n) VALUES ('2'); END ATOMIC");
  one.join();
  two.join();
  EXPECT_EQ(rowCount("a"), size_t(2 * kRounds));
  EXPECT_EQ(rowCount("b"), size_t(2 * kRounds));
}

// A reader that takes no lock sees a batch over two tables whole or not at all.
TEST_F(BatchTest, ReadersSeeWholeBatches) {
  catalog::Table ta = table("a");
  catalog::Table tb = table("b");
  mustExec("INSERT INTO a (n) VALUES ('seed')");
  mustExec("INSERT INTO b (n) VALUES ('seed')");
  const uint32_t revA = ta.Channel("v_rev")->ID;
  const uint32_t revB = tb.Channel("v_rev")->ID;
  constexpr int kBatches = 60;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // b is read first: a batch published after that read can only add to a, never the
      // other way round, so a count of b above a's means a torn batch.
      auto inB = db_->Store().LatestByEntity(tb.ID, revB);
      auto inA = db_->Store().LatestByEntity(ta.ID, revA);
      if (inA.has_value() && inB.has_value() && inB->size() > inA->size()) torn++;
    }
  });
  for (int i = 0; i < kBatches; ++i) {
    ASSERT_OK(exec("ATOMIC INSERT INTO b (n) VALUES ('x'); INSERT INTO a (n) VALUES ('x'); END ATOMIC"));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorn::rows
