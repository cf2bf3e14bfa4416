// Migrations, the revision journal and the durability switch end to end: the real executable
// on a temporary root, driven by psql (one query text per -c) and a libpq listener on v_ddl.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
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


class StateTest : public e2e::NodeTest {
 protected:
  StateTest() : NodeTest("vorn_e2e_state") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root_, pgPort_));
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    start();
  }
  void start() {
    node_ = NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForStderr("pg-wire listening:")) << node_->Stderr();
  }
  void restart() {
    node_->Signal(SIGTERM);
    ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
    start();
  }
};

// Notifications a listening connection has received, waiting up to timeoutMs for the first.
std::vector<std::string> notices(PGconn* c, int timeoutMs) {
  std::vector<std::string> got;
  pollfd p{PQsocket(c), POLLIN, 0};
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    PQconsumeInput(c);
    while (PGnotify* n = PQnotifies(c)) {
      got.emplace_back(n->extra);
      PQfreemem(n);
    }
    if (!got.empty()) {
      // What else travels with it.
      ::usleep(200000);
      PQconsumeInput(c);
      while (PGnotify* n = PQnotifies(c)) {
        got.emplace_back(n->extra);
        PQfreemem(n);
      }
      return got;
    }
    ::poll(&p, 1, 50);
  }
  return got;
}

TEST_F(StateTest, MigrationInOneQueryTextCommitsAndPublishesOnlyItsCommit) {
  testing::Conn listener = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_TRUE(testing::Exec(listener.get(), "LISTEN v_ddl").ok);

  auto r = psql({"BEGIN MIGRATION; CREATE TABLE mig (v DOUBLE); COMMIT MIGRATION"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(psqlOut({"SHOW TABLES"}).find("mig|timeseries"), std::string::npos);
  EXPECT_EQ(notices(listener.get(), 5000), std::vector<std::string>{"{\"stmt\":\"COMMIT MIGRATION\"}"});
  // No manual journal entry for the table made inside the migration.
  EXPECT_EQ(psqlOut({"SHOW REVISIONS"}).find("CREATE TABLE mig"), std::string::npos);
  // Outside a migration the same kind of change is journalled and published.
  psqlOut({"CREATE TABLE plain (v DOUBLE)"});
  EXPECT_NE(psqlOut({"SHOW REVISIONS"}).find("CREATE TABLE plain"), std::string::npos);
  EXPECT_EQ(notices(listener.get(), 5000), std::vector<std::string>{"{\"stmt\":\"CREATE TABLE plain\"}"});
}

TEST_F(StateTest, MigrationLeftOpenAtTheEndOfItsTextIsDiscarded) {
  auto r = psql({"BEGIN MIGRATION; CREATE TABLE lost (v DOUBLE)", "COMMIT MIGRATION"});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Stderr.find("sql: no migration is open"), std::string::npos) << r.Stderr;
  EXPECT_EQ(psqlOut({"SHOW TABLES"}).find("lost"), std::string::npos);
  // A second BEGIN in the same text, and a refusal inside one.
  r = psql({"BEGIN MIGRATION; BEGIN MIGRATION"});
  EXPECT_NE(r.Stderr.find("sql: a migration is already open on this session"), std::string::npos) << r.Stderr;
  r = psql({"ABORT MIGRATION"});
  EXPECT_NE(r.Stderr.find("sql: no migration is open"), std::string::npos) << r.Stderr;
  EXPECT_EQ(psql({"BEGIN MIGRATION; CREATE TABLE gone (v DOUBLE); ABORT MIGRATION"}).Status, 0);
  EXPECT_EQ(psqlOut({"SHOW TABLES"}).find("gone"), std::string::npos);
}

TEST_F(StateTest, OtherSessionsAreRefusedWhileADatabaseMigrates) {
  testing::Conn other = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  testing::Conn mig = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  // The extended protocol ends a query text at Sync: BEGIN MIGRATION runs when its Execute
  // arrives and the migration stays open until the Sync after COMMIT MIGRATION.
  ASSERT_EQ(PQenterPipelineMode(mig.get()), 1);
  auto send = [&](const char* sql) {
    ASSERT_EQ(PQsendQueryParams(mig.get(), sql, 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQflush(mig.get()), 0);
  };
  send("BEGIN MIGRATION");
  send("CREATE TABLE piped (v DOUBLE)");
  testing::Answer refused;
  for (int i = 0; i < 500; i++) {
    refused = testing::Exec(other.get(), "SHOW TABLES");
    if (!refused.ok) break;
    ::usleep(10000);
  }
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("dbm: database is migrating"), std::string::npos) << refused.error;
  send("COMMIT MIGRATION");
  ASSERT_EQ(PQpipelineSync(mig.get()), 1);
  std::vector<std::string> tags;
  for (int guard = 0; guard < 20; guard++) {
    testing::Res res(PQgetResult(mig.get()));
    if (!res) continue;
    if (PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) break;
    EXPECT_NE(PQresultStatus(res.get()), PGRES_FATAL_ERROR) << PQresultErrorMessage(res.get());
    tags.emplace_back(PQcmdStatus(res.get()));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"BEGIN MIGRATION", "CREATE TABLE", "COMMIT MIGRATION"}));
  testing::Answer after = testing::Exec(other.get(), "SHOW TABLES");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.Lines(), std::vector<std::string>{"piped|timeseries"});
}

TEST_F(StateTest, RecordRevisionAndShowRevisions) {
  EXPECT_EQ(psqlOut({"RECORD REVISION 3 SCRIPT 'add_users' HASH 'h1' NOTE 'first'"}), "RECORD\n");
  auto twice = psql({"RECORD REVISION 3 SCRIPT 'add_users' HASH 'h1'"});
  EXPECT_NE(twice.Status, 0) << "a second UP of an applied revision";
  EXPECT_EQ(psqlOut({"RECORD REVISION 3 SCRIPT 'other' HASH 'h2'"}), "RECORD\n");
  EXPECT_EQ(psqlOut({"RECORD REVISION 0 SCRIPT 'x' HASH 'y' DOWN NOTE 'n'"}), "RECORD\n");
  std::string listed = psqlOut({"SHOW REVISIONS"});
  EXPECT_NE(listed.find("3|add_users|h1|up|first|"), std::string::npos) << listed;
  EXPECT_NE(listed.find("3|other|h2|up||"), std::string::npos) << listed;
  EXPECT_NE(listed.find("0|x||manual|n|"), std::string::npos) << listed;
  EXPECT_TRUE(waitLog("admin: RECORD NOTE x"));
  EXPECT_TRUE(waitLog("admin: RECORD REVISION 3 add_users UP"));
}

TEST_F(StateTest, DurabilityIsSetShownAndKeptAcrossARestart) {
  EXPECT_EQ(psqlOut({"SHOW DURABILITY"}), "strict\n");
  EXPECT_EQ(psql({"ALTER DATABASE SET DURABILITY RELAXED"}).Status, 0);
  EXPECT_EQ(psqlOut({"SHOW DURABILITY"}), "relaxed\n");
  EXPECT_TRUE(waitLog("admin: ALTER DATABASE SET DURABILITY relaxed"));
  restart();
  EXPECT_EQ(psqlOut({"SHOW DURABILITY"}), "relaxed\n");
  // Inside a migration the setting lands in the copy and goes live with the commit.
  EXPECT_EQ(psql({"BEGIN MIGRATION; ALTER DATABASE SET DURABILITY STRICT; COMMIT MIGRATION"}).Status, 0);
  EXPECT_EQ(psqlOut({"SHOW DURABILITY"}), "strict\n");
}

}  // namespace
}  // namespace vorn
