// The node's PostgreSQL server end to end: the real executable on a temporary root, driven by
// psql over plaintext loopback: logins and their refusals, statements and multi-statement
// queries through the SQL layer, Describe without running the statement, the connection's
// log lines, and a key/value table with a time to live.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;
using testing::NodeProcess;


class PsqlTest : public e2e::NodeTest {
 protected:
  PsqlTest() : NodeTest("vorn_e2e_psql") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n",
                                           root_, pgPort_));
    // The root is prepared offline, before the node holds it: the database "d1", an
    // administrator, a user of d1 and a disabled user.
    std::shared_ptr<auth::Store> users = e2e::PrepareRoot(root_, "d1");
    ASSERT_NE(users, nullptr);
    auth::User ana;
    ana.DB = "d1";
    ASSERT_OK(users->Create("ana", "anapw", ana));
    ASSERT_OK(users->Create("off", "offpw", ana));
    ASSERT_OK(users->SetFlags("off", [](auth::User& u) { u.Disabled = true; }));

    node_ = NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitReady()) << node_->Stderr();
  }



  // Waits until node.log holds text (false when it does not within a generous bound).
  bool waitLog(std::string_view text) {
    for (int i = 0; i < 1000; i++) {
      if (testing::ReadBytes(root_ + "/node.log").find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

};

TEST_F(PsqlTest, StatementsRoundTrip) {
  auto r = psqlAs("admin", "adminpw", "d1",
                {"CREATE TABLE m (v DOUBLE, name TEXT)", "SHOW TABLES", "SHOW COLUMNS FROM m"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("CREATE TABLE"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("m"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("name"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("v"), std::string::npos) << r.Stdout;

  // A user of d1 is bound to it without naming it, and sees the same table.
  auto ana = psqlAs("ana", "anapw", "", {"SHOW TABLES"});
  ASSERT_EQ(ana.Status, 0) << ana.Stderr;
  EXPECT_EQ(ana.Stdout, r.Stdout.substr(r.Stdout.find('\n') + 1, ana.Stdout.size()));
}

TEST_F(PsqlTest, MultiStatementQueryStopsAtTheFirstFailure) {
  // One Query message with three statements: the second fails, the third is not run.
  auto r = psqlAs("admin", "adminpw", "d1",
                {"CREATE TABLE a (v DOUBLE); CREATE TABLE a (v DOUBLE); CREATE TABLE b (v DOUBLE)"});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Stderr.find("ERROR:"), std::string::npos) << r.Stderr;
  auto tables = psqlAs("admin", "adminpw", "d1", {"SHOW TABLES"});
  ASSERT_EQ(tables.Status, 0) << tables.Stderr;
  EXPECT_NE(tables.Stdout.find("a"), std::string::npos) << tables.Stdout;
  EXPECT_EQ(tables.Stdout.find("b"), std::string::npos) << tables.Stdout;

  // Two statements that both succeed in one message.
  auto ok = psqlAs("admin", "adminpw", "d1", {"CREATE TABLE c (v DOUBLE); CREATE TABLE d (v DOUBLE)"});
  ASSERT_EQ(ok.Status, 0) << ok.Stderr;
  tables = psqlAs("admin", "adminpw", "d1", {"SHOW TABLES"});
  EXPECT_NE(tables.Stdout.find("c"), std::string::npos) << tables.Stdout;
  EXPECT_NE(tables.Stdout.find("d"), std::string::npos) << tables.Stdout;
}

TEST_F(PsqlTest, DescribeDoesNotRunTheStatement) {
  // \gdesc sends Parse and Describe only. A CREATE TABLE described is not created; a PROFILE
  // of one is described by PROFILE's columns without running it (psql's own follow-up query
  // for the column types is not in this dialect and fails, which does not matter here).
  auto r = psqlAs("admin", "adminpw", "d1", {},
                "CREATE TABLE never (v DOUBLE) \\gdesc\nPROFILE CREATE TABLE profiled (v DOUBLE) \\gdesc\n");
  EXPECT_NE(r.Stdout.find("The command has no result"), std::string::npos) << r.Stdout << r.Stderr;
  auto tables = psqlAs("admin", "adminpw", "d1", {"SHOW TABLES"});
  ASSERT_EQ(tables.Status, 0) << tables.Stderr;
  EXPECT_EQ(tables.Stdout.find("never"), std::string::npos) << tables.Stdout;
  EXPECT_EQ(tables.Stdout.find("profiled"), std::string::npos) << tables.Stdout;
  // Run for real, the same PROFILE does create the table.
  auto ran = psqlAs("admin", "adminpw", "d1", {"PROFILE CREATE TABLE profiled (v DOUBLE)", "SHOW TABLES"});
  ASSERT_EQ(ran.Status, 0) << ran.Stderr;
  EXPECT_NE(ran.Stdout.find("profiled"), std::string::npos) << ran.Stdout;
}

TEST_F(PsqlTest, RefusedLogins) {
  struct Case {
    std::string user, password, db, error;
  };
  const Case cases[] = {
      {"admin", "wrong", "d1", "auth: bad credentials"},
      {"nobody", "adminpw", "", "auth: bad credentials"},
      {"off", "offpw", "", "auth: user is disabled"},
      {"ana", "anapw", "other", "user \"ana\" has no access to database \"other\""},
      {"admin", "adminpw", "missing", "dbm: no such database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.db);
    auto r = psqlAs(c.user, c.password, c.db, {"SHOW TABLES"});
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Stderr.find(c.error), std::string::npos) << r.Stderr;
  }
  std::string log = testing::ReadBytes(root_ + "/node.log");
  EXPECT_NE(log.find("WARN  pg: auth failed from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("adminpw"), std::string::npos) << log;
}

TEST_F(PsqlTest, ConnectionLogLines) {
  auto r = psqlAs("admin", "adminpw", "", {"SHOW TABLES", "SHOW TABLES"});
  // An administrator without a database is bound to none: SHOW TABLES needs one.
  EXPECT_NE(r.Status, 0);
  r = psqlAs("admin", "adminpw", "d1", {"SHOW TABLES", "SHOW TABLES"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // The disconnect line is written after psql has gone.
  ASSERT_TRUE(waitLog("(2 queries in ")) << testing::ReadBytes(root_ + "/node.log");
  std::string log = testing::ReadBytes(root_ + "/node.log");
  EXPECT_NE(log.find("INFO  pg: admin connected from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("(database -)"), std::string::npos) << log;
  EXPECT_NE(log.find("(database d1)"), std::string::npos) << log;
}

// A key/value table with a time to live over psql: SET, GET by key, a multi-get (duplicates
// dropped, first-occurrence order), DEL, a scan in key order under LIMIT; the keys are gone
// once their time to live has passed.
TEST_F(PsqlTest, KeyValueTableWithTimeToLive) {
  auto r = psqlAs("ana", "anapw", "",
                {"CREATE KV TABLE sessions (owner text, body text) WITH (ttl='2s')",
                 "INSERT INTO sessions (key, owner, body) VALUES ('s3', 'cy', 'z'), ('s1', 'ana', 'x'), "
                 "('s2', 'bob', 'y')",
                 "SELECT owner, body FROM sessions WHERE key = 's1'",
                 "SELECT key, owner FROM sessions WHERE key IN ('s2', 's1', 's2', 'nope')",
                 "DELETE FROM sessions WHERE key = 's2'", "SELECT owner, key FROM sessions LIMIT 1 OFFSET 1",
                 "SELECT count(*) FROM sessions"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "CREATE TABLE\nSET 3\nana|x\ns2|bob\ns1|ana\nDEL 1\ncy|s3\n2\n");
  ::sleep(3);
  auto later = psqlAs("ana", "anapw", "",
                    {"SELECT owner FROM sessions WHERE key = 's1'", "SELECT key FROM sessions",
                     "SELECT count(*) FROM sessions"});
  ASSERT_EQ(later.Status, 0) << later.Stderr;
  EXPECT_EQ(later.Stdout, "0\n");
  auto bad = psqlAs("ana", "anapw", "", {"SELECT * FROM sessions WHERE owner = 'ana'"});
  EXPECT_NE(bad.Status, 0);
  EXPECT_NE(bad.Stderr.find("sql: a kv table filters on the key only (WHERE key = '...')"), std::string::npos)
      << bad.Stderr;
}

}  // namespace
}  // namespace vorn
