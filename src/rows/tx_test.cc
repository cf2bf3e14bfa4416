// Transactions on rows tables through both session entries: the statement-by-statement answers
// and transaction states of BEGIN ... COMMIT / ROLLBACK, queued writes applied at COMMIT all
// or nothing, ids answered before COMMIT and kept by it, and reads that do not see the queue.
#include <gtest/gtest.h>

#include "rows/rows_testing.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

class TxTest : public RowsDBTest {
 protected:
  void SetUp() override {
    RowsDBTest::SetUp();
    sess_.DB = db_;
    sess_.Engines = &TestEngines();
    mustExec("CREATE ROWS TABLE r (n text, email text, UNIQUE (email))");
    mustExec("CREATE TABLE ts (v float64)");
  }
  void TearDown() override {
    sess_.DB.reset();
    RowsDBTest::TearDown();
  }

  // The statement's tag, or "ERR " and the error; rows gets the number of answered rows.
  std::string run(std::string_view src, bool stream, size_t* rows = nullptr) {
    vorn::Result<sql::Result> r;
    testing::RecordingSink sink;
    if (stream) {
      r = sql::ExecSessionStream(sess_, src, sink);
    } else {
      r = sql::ExecSession(sess_, src);
    }
    if (!r.has_value()) return "ERR " + r.error().message();
    if (rows != nullptr) *rows = stream ? sink.rows.size() : r->Rows.size();
    return r->Tag;
  }
  std::vector<std::string> idsOf(std::string_view src) {
    auto r = sql::ExecSession(sess_, src);
    EXPECT_OK(r) << src;
    return r.has_value() ? ids(*r) : std::vector<std::string>{};
  }

  sql::Session sess_;
};

struct step {
  std::string src;
  std::string want;  // the tag, or "ERR " and the message
  char status;       // the transaction status afterwards
};

// Each scenario from no transaction back to none; none of them leaves a row in r.
TEST_F(TxTest, StatementsAndStates) {
  const std::string aborted = "ERR sql: current transaction is aborted, commands ignored until end of transaction block";
  const std::vector<std::vector<step>> scenarios = {
      {{"COMMIT", "COMMIT", 'I'}, {"ROLLBACK", "ROLLBACK", 'I'}, {"ABORT", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"BEGIN", "ERR sql: a transaction is already open", 'T'},
       {"INSERT INTO ts (entity, ts, v) VALUES ('e', 1, 2)",
        "ERR sql: transactions apply to rows tables only (\"ts\" is not)", 'E'},
       {"SELECT * FROM r", aborted, 'E'},
       {"INSERT INTO r (n) VALUES ('x')", aborted, 'E'},
       {"BEGIN", "ERR sql: a transaction is already open", 'E'},
       {"COMMIT", "ROLLBACK", 'I'}},
      {{"BEGIN TRANSACTION", "BEGIN", 'T'},
       {"CREATE TABLE x (v float64)",
        "ERR sql: sql.CreateTable is not allowed in a transaction (only INSERT/UPDATE/DELETE/SELECT)", 'E'},
       {"ROLLBACK", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"SHOW TABLES", "ERR sql: sql.ShowTables is not allowed in a transaction (only INSERT/UPDATE/DELETE/SELECT)",
        'E'},
       {"ABORT", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"ATOMIC INSERT INTO r (n) VALUES ('x'); END ATOMIC",
        "ERR sql: ATOMIC cannot nest in a transaction — the transaction is already atomic", 'E'},
       {"COMMIT", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"INSERT INTO nope (n) VALUES ('x')", "ERR sql: no table \"nope\"", 'E'},
       {"COMMIT", "ROLLBACK", 'I'}},
      // A failing SELECT aborts the transaction too.
      {{"BEGIN", "BEGIN", 'T'},
       {"INSERT INTO r (n) VALUES ('x')", "INSERT 0 1", 'T'},
       {"SELECT * FROM nope", "ERR sql: no table \"nope\"", 'E'},
       {"COMMIT", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'}, {"SELEC * FROM r", "ERR ", 'E'},
       {"COMMIT WORK", "ROLLBACK", 'I'}},
      // Queued statements answer at once; the batch's error comes at COMMIT, which still ends
      // the transaction.
      {{"BEGIN", "BEGIN", 'T'},
       {"INSERT INTO r (n) VALUES ('x')", "INSERT 0 1", 'T'},
       {"UPDATE r SET n = 'y' WHERE vid = 'nosuch'", "UPDATE 0", 'T'},
       {"DELETE FROM r WHERE vid = 'nosuch'", "DELETE 0", 'T'},
       {"SELECT * FROM r", "SELECT 0", 'T'},
       {"COMMIT", "ERR sql: no row with id \"nosuch\" in \"r\"", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"INSERT INTO r (n) VALUES ('x'), ('y')", "INSERT 0 2", 'T'},
       {"ROLLBACK", "ROLLBACK", 'I'}},
      {{"BEGIN", "BEGIN", 'T'},
       {"INSERT INTO r (n, email) VALUES ('x', 'same@x'), ('y', 'same@x')", "INSERT 0 2", 'T'},
       {"COMMIT", "ERR duplicate key value violates unique constraint \"r_email_key\"", 'I'}},
  };
  for (bool stream : {false, true}) {
    for (const auto& steps : scenarios) {
      for (const step& s : steps) {
        std::string got = run(s.src, stream);
        EXPECT_TRUE(got.starts_with(s.want)) << (stream ? "stream " : "") << s.src << "\n got " << got;
        EXPECT_EQ(sess_.TxStatus(), s.status) << (stream ? "stream " : "") << s.src;
      }
      EXPECT_EQ(rowCount("r"), 0u) << steps.front().src;
    }
  }
}

// A queued INSERT answers its ids at once (none with ON CONFLICT, whose ids COMMIT makes),
// and COMMIT stores the rows under exactly those ids; a SELECT in between does not see them.
TEST_F(TxTest, IdsAnsweredBeforeCommitAreKept) {
  for (bool stream : {false, true}) {
    const std::string visible = run("SELECT * FROM r", stream);
    ASSERT_EQ(run("BEGIN", stream), "BEGIN");
    size_t answered = 0;
    ASSERT_EQ(run("INSERT INTO r (n, email) VALUES ('a', 'oc@x') ON CONFLICT DO NOTHING", stream, &answered),
              "INSERT 0 1");
    EXPECT_EQ(answered, 0u);
    std::vector<std::string> id = idsOf("INSERT INTO r (n) VALUES ('x'), ('y')");
    ASSERT_EQ(id.size(), 2u);
    const size_t before = rowCount("r");
    EXPECT_EQ(run("SELECT * FROM r", stream), visible);
    ASSERT_EQ(run("COMMIT", stream), "COMMIT");
    EXPECT_EQ(sess_.TxStatus(), 'I');
    EXPECT_EQ(rowCount("r"), before + 3);
    EXPECT_EQ(stored("r", "n", id[0])->Val.Str, "x");
    EXPECT_EQ(stored("r", "n", id[1])->Val.Str, "y");
    ASSERT_OK(exec(fmt::format("DELETE FROM r WHERE email = 'oc@x'")));
  }
}

// An INSERT and an UPDATE of the same row in one transaction write two deltas with rising
// revisions; a compare-and-set on that row fails the COMMIT.
TEST_F(TxTest, InsertThenUpdateTheSameRow) {
  ASSERT_EQ(run("BEGIN", false), "BEGIN");
  std::string id = idsOf("INSERT INTO r (n) VALUES ('first')")[0];
  ASSERT_EQ(run(fmt::format("UPDATE r SET n = 'second' WHERE vid = '{}'", id), false), "UPDATE 0");
  ASSERT_EQ(run("COMMIT", false), "COMMIT");
  EXPECT_EQ(stored("r", "n", id)->Val.Str, "second");
  const int64_t rev = revOf("r", id);
  EXPECT_GE(rev, 2);

  ASSERT_EQ(run("BEGIN", false), "BEGIN");
  ASSERT_EQ(run(fmt::format("UPDATE r SET n = 'third' WHERE vid = '{}'", id), false), "UPDATE 0");
  ASSERT_EQ(run(fmt::format("UPDATE r SET n = 'fourth' WHERE vid = '{}' AND v_rev = {}", id, rev), false),
            "UPDATE 0");
  EXPECT_EQ(run("COMMIT", false), "ERR sql: AND v_rev CAS cannot target a row written earlier in the same ATOMIC batch");
  EXPECT_EQ(stored("r", "n", id)->Val.Str, "second");
  EXPECT_EQ(revOf("r", id), rev);
}

// A session that goes away with a transaction open applies nothing of it.
TEST_F(TxTest, DroppedTransactionAppliesNothing) {
  ASSERT_EQ(run("BEGIN", false), "BEGIN");
  ASSERT_EQ(run("INSERT INTO r (n) VALUES ('lost')", false), "INSERT 0 1");
  sess_.AbortOpenTx();
  EXPECT_EQ(sess_.TxStatus(), 'I');
  EXPECT_EQ(run("COMMIT", false), "COMMIT");
  EXPECT_EQ(rowCount("r"), 0u);
}

}  // namespace
}  // namespace vorn::rows
