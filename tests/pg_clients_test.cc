// The node's PostgreSQL server end to end with libpq, psql and openssl against the real
// executable: shut-down while clients are connected (idle and in the middle of a statement)
// with the acknowledged rows found again after restart, passwords masked in everything the
// node keeps or publishes about statements, TLS logins and a replaced certificate seen by the
// next handshake, and thousands of idle connections with the node still answering.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "engine/engine.h"
#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using testing::NodeProcess;

constexpr const char* kPsql = "/usr/bin/psql";
constexpr const char* kOpenSSL = "/usr/bin/openssl";

using testing::Answer;
using testing::Conn;
using testing::Res;

// A time-series INSERT of n rows, entities prefix0.. prefix<n-1>, value i at ts 1000 + i.
std::string insertRows(const std::string& table, const std::string& prefix, int n) {
  std::string q = fmt::format("INSERT INTO {} (entity, ts, v) VALUES ", table);
  for (int i = 0; i < n; i++) {
    if (i > 0) q += ", ";
    q += fmt::format("('{}{}', {}, {})", prefix, i, 1000 + i, i);
  }
  return q;
}

class PGClientsTest : public e2e::NodeTest {
 protected:
  PGClientsTest() : NodeTest("vorn_e2e_clients") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
  }

  int stopNode() {
    node_->Signal(SIGTERM);
    return node_->Wait();
  }

  Conn connect(const std::string& db = "d1", const std::string& ssl = "disable") {
    return testing::Connect(pgPort_, "admin", "adminpw", db.empty() ? "admin" : db, ssl);
  }

  // With the node stopped: the latest value of each entity of d1's table, read from the
  // store as the next start finds it (log replay included); NaN for an entity without one.
  std::vector<double> latest(const std::string& table, const std::vector<std::string>& entities) {
    std::vector<double> out;
    withDatabase("d1", [&](dbm::DB& db) {
      auto t = db.Cat().TableByName(table);
      EXPECT_TRUE(t.has_value());
      if (!t.has_value()) return;
      uint32_t ch = t->Channel("v")->ID;
      for (const std::string& e : entities) {
        auto s = db.Store().Latest(t->ID, ch, e, std::numeric_limits<int64_t>::max());
        EXPECT_OK(s);
        out.push_back(s.has_value() && s->has_value() ? (**s).Val.F64 : std::numeric_limits<double>::quiet_NaN());
      }
    });
    return out;
  }

};

// SIGTERM with one client idle and one in the middle of a large INSERT: the node exits 0,
// the idle client is told why its connection ended, and every row the node acknowledged is
// there at the next start.
TEST_F(PGClientsTest, ShutdownDrainsConnections) {
  startNode();
  Conn idle = connect();
  ASSERT_TRUE(testing::Exec(idle.get(), "CREATE TABLE m (v DOUBLE)").ok);
  Answer first = testing::Exec(idle.get(), insertRows("m", "a", 100));
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.tag, "INSERT 0 100");

  constexpr int kBig = 60000;
  Conn busy = connect();
  ASSERT_EQ(PQsendQuery(busy.get(), insertRows("m", "b", kBig).c_str()), 1);
  // The busy connection has sent its statement once the registry counts it.
  Conn watch = connect("");
  for (int i = 0; i < 2000; i++) {
    Answer s = testing::Exec(watch.get(), "SHOW SESSIONS");
    ASSERT_TRUE(s.ok) << s.error;
    bool counted = false;
    for (const auto& row : s.rows) counted |= row.size() > 7 && row[7].starts_with("INSERT INTO m");
    if (counted) break;
    ::usleep(1000);
  }

  node_->Signal(SIGTERM);
  // The big statement either finished (and was acknowledged) or was cancelled.
  bool bigAcked = false;
  while (PGresult* r = PQgetResult(busy.get())) {
    if (PQresultStatus(r) == PGRES_COMMAND_OK) {
      EXPECT_EQ(std::string(PQcmdStatus(r)), fmt::format("INSERT 0 {}", kBig));
      bigAcked = true;
    }
    PQclear(r);
  }
  EXPECT_EQ(node_->Wait(), 0) << node_->Stderr();
  EXPECT_NE(node_->Stderr().find("shutting down: draining console and flushing databases"),
            std::string::npos);
  EXPECT_EQ(node_->Stderr().find("did not end"), std::string::npos) << node_->Stderr();

  // The idle connection was closed with the administrator's FATAL.
  Answer after = testing::Exec(idle.get(), "SHOW TABLES");
  EXPECT_FALSE(after.ok);
  EXPECT_NE(std::string(PQerrorMessage(idle.get())).find("terminating connection due to administrator command"),
            std::string::npos)
      << PQerrorMessage(idle.get());

  std::vector<std::string> entities = {"a0", "a99"};
  if (bigAcked) {
    entities.push_back("b0");
    entities.push_back(fmt::format("b{}", kBig - 1));
  }
  std::vector<double> got = latest("m", entities);
  ASSERT_EQ(got.size(), entities.size());
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 99);
  if (bigAcked) {
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(got[3], kBig - 1);
  }

  // The node starts again on the same root and serves.
  node_.reset();
  startNode();
  Conn again = connect();
  Answer tables = testing::Exec(again.get(), "SHOW TABLES");
  ASSERT_TRUE(tables.ok) << tables.error;
}

// A password written in CREATE USER never shows in the session registry, its bus channel,
// the slow-statement line or the failed-statement line.
TEST_F(PGClientsTest, PasswordsAreMaskedWhereStatementsAreKept) {
  startNode("[engine]\nslow_statement = \"1us\"\n");
  const std::string secret = "Secr3t-Horse-Battery";
  Conn watcher = connect("");
  ASSERT_TRUE(testing::Exec(watcher.get(), "LISTEN v_sessions").ok);
  Conn c = connect("");
  std::string create = fmt::format("CREATE USER carol PASSWORD '{}' DATABASE d1", secret);
  ASSERT_TRUE(testing::Exec(c.get(), create).ok) << testing::Exec(c.get(), "SHOW USERS").error;
  Answer again = testing::Exec(c.get(), create);  // fails: carol exists
  ASSERT_FALSE(again.ok);

  Answer sessions = testing::Exec(watcher.get(), "SHOW SESSIONS");
  ASSERT_TRUE(sessions.ok) << sessions.error;
  bool seen = false;
  for (const auto& row : sessions.rows) {
    for (const std::string& cell : row) {
      EXPECT_EQ(cell.find(secret), std::string::npos) << cell;
      seen |= cell.find("PASSWORD '***'") != std::string::npos;
    }
  }
  EXPECT_TRUE(seen);

  // The statement events of the other connection, as the watcher received them.
  int statements = 0;
  for (int i = 0; i < 2000 && statements < 2; i++) {
    PQconsumeInput(watcher.get());
    while (PGnotify* n = PQnotifies(watcher.get())) {
      std::string payload = n->extra;
      PQfreemem(n);
      EXPECT_EQ(payload.find(secret), std::string::npos) << payload;
      if (payload.find("\"statement\"") != std::string::npos &&
          payload.find("CREATE USER carol") != std::string::npos) {
        EXPECT_NE(payload.find("PASSWORD '***'"), std::string::npos) << payload;
        statements++;
      }
    }
    ::usleep(1000);
  }
  EXPECT_EQ(statements, 2);

  ASSERT_TRUE(waitLog("already exists"));
  ASSERT_TRUE(waitLog("pg: slow statement"));
  std::string log = testing::ReadBytes(root_ + "/node.log");
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("CREATE USER carol PASSWORD '***'"), std::string::npos) << log;
  EXPECT_EQ(node_->Stderr().find(secret), std::string::npos);
}

// psql over TLS (sslmode=require) with the node's certificate; replacing the certificate
// files is seen by the next handshake of openssl s_client -starttls postgres.
TEST_F(PGClientsTest, TLSAndCertificateReplacement) {
  if (::access(kOpenSSL, X_OK) != 0 || ::access(kPsql, X_OK) != 0) {
    GTEST_SKIP() << "openssl or psql is not installed";
  }
  const std::string certDir = dir_.File("tls");
  ASSERT_EQ(::mkdir(certDir.c_str(), 0700), 0);
  e2e::MakeCert(certDir, "0x1001");
  startNode(fmt::format("[tls]\ncert = \"{0}/cert.pem\"\nkey = \"{0}/key.pem\"\nrequire = true\n", certDir));
  ASSERT_NE(node_->Stderr().find("(TLS: true)"), std::string::npos);

  std::string info = fmt::format("host=127.0.0.1 port={} user=admin password=adminpw dbname=d1", pgPort_);
  auto run = testing::RunNode(kPsql, {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", info + " sslmode=require",
                                      "-c", "CREATE TABLE t (v DOUBLE)", "-c", "SHOW TABLES"});
  ASSERT_EQ(run.Status, 0) << run.Stderr;
  EXPECT_NE(run.Stdout.find("t"), std::string::npos) << run.Stdout;
  // Plaintext is refused while TLS is required.
  auto plain = testing::RunNode(kPsql, {"-X", "-c", "SHOW TABLES", info + " sslmode=disable"});
  EXPECT_NE(plain.Status, 0);
  EXPECT_NE(plain.Stderr.find("TLS is required"), std::string::npos) << plain.Stderr;

  auto serial = [&] {
    std::string cmd = fmt::format(
        "{0} s_client -starttls postgres -connect 127.0.0.1:{1} </dev/null 2>/dev/null | "
        "{0} x509 -noout -serial",
        kOpenSSL, pgPort_);
    return testing::RunNode("/bin/sh", {"-c", cmd});
  };
  auto before = serial();
  ASSERT_EQ(before.Status, 0) << before.Stderr;
  EXPECT_EQ(before.Stdout, "serial=1001\n");
  e2e::MakeCert(certDir, "0x1002");
  auto after = serial();
  ASSERT_EQ(after.Status, 0) << after.Stderr;
  EXPECT_EQ(after.Stdout, "serial=1002\n");
  // psql logs in over the new certificate too.
  run = testing::RunNode(kPsql, {"-X", "-A", "-t", info + " sslmode=require", "-c", "SHOW TABLES"});
  EXPECT_EQ(run.Status, 0) << run.Stderr;
}

// pgbench with custom scripts of INSERTs and SELECTs in each query mode: every transaction succeeds and
// the rows are in the store afterwards. Variables become bind parameters outside the simple
// mode, which the node refuses, so those scripts carry their values inline.
TEST_F(PGClientsTest, PgbenchCustomScripts) {
  constexpr const char* kPgbench = "/usr/bin/pgbench";
  if (::access(kPgbench, X_OK) != 0) GTEST_SKIP() << "pgbench is not installed";
  startNode();
  {
    Conn c = connect();
    ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  }
  struct Case {
    std::string mode, script, entity;
    double value;
  };
  const Case cases[] = {
      {"simple", "\\set e random(1, 50)\nINSERT INTO m (entity, ts, v) VALUES ('s:e', :client_id, 7);\n",
       "", 0},
      {"extended", "INSERT INTO m (entity, ts, v) VALUES ('ext', 5000, 8);\n", "ext", 8},
      {"prepared", "INSERT INTO m (entity, ts, v) VALUES ('prep', 6000, 9);\n", "prep", 9},
      // Reads of what the scripts above wrote.
      {"simple", "\\set e random(1, 50)\nSELECT * FROM m WHERE entity = 's:e' LATEST ON ts PARTITION BY entity;\n",
       "", 0},
      {"prepared", "SELECT v FROM m WHERE entity = 'ext' LATEST ON ts PARTITION BY entity;\nSELECT count(*) FROM m;\n",
       "", 0},
  };
  ::setenv("PGPASSWORD", "adminpw", 1);  // pgbench takes the password from its environment
  std::vector<std::string> entities;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string file = dir_.File("bench-" + c.mode + ".sql");
    testing::WriteBytes(file, c.script);
    auto r = testing::RunNode(
        kPgbench, {"-n", "-M", c.mode, "-f", file, "-c", "4", "-j", "2", "-t", "50", "-h", "127.0.0.1",
                   "-p", std::to_string(pgPort_), "-U", "admin", "d1"},
        {});
    ASSERT_EQ(r.Status, 0) << r.Stdout << r.Stderr;
    EXPECT_NE(r.Stdout.find("number of transactions actually processed: 200/200"), std::string::npos)
        << r.Stdout;
    EXPECT_NE(r.Stdout.find("number of failed transactions: 0 "), std::string::npos) << r.Stdout;
    if (!c.entity.empty()) entities.push_back(c.entity);
  }
  ASSERT_EQ(stopNode(), 0) << node_->Stderr();
  std::vector<double> got = latest("m", entities);
  EXPECT_EQ(got, (std::vector<double>{8, 9}));
}

// A table of 1,000 entities reporting together at 1,000 timestamps (1 M rows), written in
// statements of 10,000 rows; a SELECT * of it is tens of megabytes on the wire, far more than
// the loopback socket buffers hold.
void loadBig(PGconn* c) {
  ASSERT_TRUE(testing::Exec(c, "CREATE TABLE big (v DOUBLE)").ok);
  constexpr int kEntities = 1000, kSteps = 1000, kStepsPerStatement = 10;
  std::string q;
  for (int s0 = 0; s0 < kSteps; s0 += kStepsPerStatement) {
    q = "INSERT INTO big (entity, ts, v) VALUES ";
    for (int s = s0; s < s0 + kStepsPerStatement; s++) {
      for (int e = 0; e < kEntities; e++) {
        if (s > s0 || e > 0) q += ", ";
        fmt::format_to(std::back_inserter(q), "('dev{}', {}, {})", e, 1000000 + s * 1000, e + s * 0.5);
      }
    }
    Answer a = testing::Exec(c, q);
    ASSERT_TRUE(a.ok) << a.error;
  }
}

// Large results: a client that stops reading blocks only its own connection (others go on,
// and once it hangs up its statement ends), and PQcancel stops a streaming SELECT.
TEST_F(PGClientsTest, LargeResultsBlockOnlyTheirConnectionAndCancel) {
  startNode();
  Conn other = connect();
  ASSERT_NO_FATAL_FAILURE(loadBig(other.get()));

  // The stalled client sends its SELECT and never reads.
  Conn stalled = connect();
  ASSERT_EQ(PQsendQuery(stalled.get(), "SELECT * FROM big"), 1);
  const int stalledPID = PQbackendPID(stalled.get());
  Conn watch = connect("");
  auto running = [&](int pid) {
    Answer s = testing::Exec(watch.get(), "SHOW SESSIONS");
    for (const auto& row : s.rows) {
      if (row.size() > 7 && row[0] == std::to_string(pid) && row[7].starts_with("SELECT")) return true;
    }
    return false;
  };
  for (int i = 0; i < 5000 && !running(stalledPID); i++) ::usleep(1000);
  // Others keep working meanwhile: statements, writes and reads of the same table.
  for (int i = 0; i < 20; i++) {
    Answer w = testing::Exec(other.get(), fmt::format("INSERT INTO big (entity, ts, v) VALUES ('late', {}, {})", 5000000 + i, i));
    ASSERT_TRUE(w.ok) << w.error;
  }
  Answer latest = testing::Exec(other.get(), "SELECT v FROM big WHERE entity = 'late' LATEST ON ts PARTITION BY entity");
  ASSERT_TRUE(latest.ok) << latest.error;
  ASSERT_EQ(latest.rows, (std::vector<std::vector<std::string>>{{"19"}}));
  Answer count = testing::Exec(other.get(), "SELECT count(*) FROM big WHERE entity = 'dev7'");
  ASSERT_TRUE(count.ok) << count.error;
  EXPECT_EQ(count.rows, (std::vector<std::vector<std::string>>{{"1000"}}));
  // The stalled client hangs up: its write fails, its statement ends and so does its session.
  stalled.reset();
  bool gone = false;
  for (int i = 0; i < 5000 && !gone; i++) {
    Answer s = testing::Exec(watch.get(), "SHOW SESSIONS");
    gone = true;
    for (const auto& row : s.rows) gone &= row[0] != std::to_string(stalledPID);
    if (!gone) ::usleep(2000);
  }
  EXPECT_TRUE(gone);

  // PQcancel of a streaming SELECT: once its first row has arrived the statement runs, and
  // the cancel request ends it with the cancellation error.
  Conn reader = connect();
  ASSERT_EQ(PQsendQuery(reader.get(), "SELECT * FROM big"), 1);
  ASSERT_EQ(PQsetSingleRowMode(reader.get()), 1);
  Res first(PQgetResult(reader.get()));
  ASSERT_EQ(PQresultStatus(first.get()), PGRES_SINGLE_TUPLE) << PQresultErrorMessage(first.get());
  PGcancel* cancel = PQgetCancel(reader.get());
  char errbuf[256];
  ASSERT_EQ(PQcancel(cancel, errbuf, sizeof errbuf), 1) << errbuf;
  PQfreeCancel(cancel);
  int rows = 1;
  std::string error;
  while (PGresult* r = PQgetResult(reader.get())) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) rows++;
    if (PQresultStatus(r) == PGRES_FATAL_ERROR) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  EXPECT_NE(error.find("canceling statement due to user request"), std::string::npos) << error;
  EXPECT_LT(rows, 1000000);
  // The connection is idle again and serves the next statement.
  Answer after = testing::Exec(reader.get(), "SELECT count(*) FROM big WHERE entity = 'late'");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.rows, (std::vector<std::vector<std::string>>{{"20"}}));
}

// libpq's extended-protocol calls: PQexecParams without parameters, PQprepare with
// PQdescribePrepared and PQexecPrepared run SELECTs; what the node does not support is
// refused with its reason and the connection goes on.
TEST_F(PGClientsTest, ExtendedProtocolSelects) {
  startNode();
  Conn c = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v DOUBLE)").ok);
  ASSERT_TRUE(testing::Exec(c.get(), "INSERT INTO m (entity, ts, v) VALUES ('a', 1000, 1), ('a', 2000, 2.5), ('b', 1500, -3)").ok);

  Res r(PQexecParams(c.get(), "SELECT * FROM m WHERE entity = 'a' LATEST ON ts PARTITION BY entity",
                     0, nullptr, nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
  ASSERT_EQ(PQntuples(r.get()), 1);
  EXPECT_STREQ(PQfname(r.get(), 2), "v");
  EXPECT_EQ(PQftype(r.get(), 2), 701u);
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 1), "2000");
  EXPECT_STREQ(PQgetvalue(r.get(), 0, 2), "2.5");

  Res prep(PQprepare(c.get(), "cnt", "SELECT count(*) FROM m", 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prep.get());
  Res desc(PQdescribePrepared(c.get(), "cnt"));
  ASSERT_EQ(PQresultStatus(desc.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(desc.get());
  EXPECT_EQ(PQnfields(desc.get()), 1);
  EXPECT_EQ(PQftype(desc.get(), 0), 20u);
  for (const char* want : {"3", "4"}) {
    Res run(PQexecPrepared(c.get(), "cnt", 0, nullptr, nullptr, nullptr, 0));
    ASSERT_EQ(PQresultStatus(run.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(run.get());
    EXPECT_STREQ(PQgetvalue(run.get(), 0, 0), want);
    ASSERT_TRUE(testing::Exec(c.get(), "INSERT INTO m (entity, ts, v) VALUES ('c', 3000, 0)").ok);
  }

  struct Refusal {
    std::string name;
    int nParams;
    int resultFormat;
    std::string error;
  };
  const char* value = "1";
  const Refusal refusals[] = {
      {"parameter", 1, 0, "bind parameters are not supported; inline the values"},
      {"binary results", 0, 1, "binary result format is not supported; request text"},
  };
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.name);
    Res bad(PQexecParams(c.get(), "SELECT count(*) FROM m", f.nParams, nullptr,
                         f.nParams > 0 ? &value : nullptr, nullptr, nullptr, f.resultFormat));
    EXPECT_EQ(PQresultStatus(bad.get()), PGRES_FATAL_ERROR);
    EXPECT_NE(std::string(PQresultErrorMessage(bad.get())).find(f.error), std::string::npos)
        << PQresultErrorMessage(bad.get());
    Answer ok = testing::Exec(c.get(), "SELECT count(*) FROM m");
    ASSERT_TRUE(ok.ok) << ok.error;
  }
}

// A prepared statement keeps its parse and its described columns between runs: a column
// added or dropped (from another connection too), the table dropped, and a table of the same
// name made again with other columns are each seen by the next Describe and Execute.
TEST_F(PGClientsTest, PreparedStatementsFollowSchemaChanges) {
  startNode();
  Conn c = connect();
  Conn other = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE s (v DOUBLE)").ok);
  ASSERT_TRUE(testing::Exec(c.get(), "INSERT INTO s (entity, ts, v) VALUES ('a', 1000, 1.5)").ok);
  const char* kLatest = "SELECT * FROM s WHERE entity = 'a' LATEST ON ts PARTITION BY entity";
  Res prep(PQprepare(c.get(), "latest", kLatest, 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prep.get());
  Res prepCount(PQprepare(c.get(), "cnt", "SELECT count(*) FROM s WHERE entity = 'a'", 0, nullptr));
  ASSERT_EQ(PQresultStatus(prepCount.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prepCount.get());

  // The field names of a described and of a run statement, and the run's one row.
  auto fields = [](PGresult* r) {
    std::vector<std::string> out;
    for (int i = 0; i < PQnfields(r); i++) out.emplace_back(PQfname(r, i));
    return out;
  };
  struct Want {
    std::vector<std::string> fields;
    std::vector<std::string> row;
  };
  auto check = [&](const Want& w) {
    Res desc(PQdescribePrepared(c.get(), "latest"));
    ASSERT_EQ(PQresultStatus(desc.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(desc.get());
    EXPECT_EQ(fields(desc.get()), w.fields);
    for (int run = 0; run < 2; run++) {  // the second run answers from what the first kept
      Res r(PQexecPrepared(c.get(), "latest", 0, nullptr, nullptr, nullptr, 0));
      ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
      EXPECT_EQ(fields(r.get()), w.fields);
      ASSERT_EQ(PQntuples(r.get()), 1);
      std::vector<std::string> row;
      for (int i = 0; i < PQnfields(r.get()); i++)
        row.emplace_back(PQgetisnull(r.get(), 0, i) ? "NULL" : PQgetvalue(r.get(), 0, i));
      EXPECT_EQ(row, w.row);
    }
  };
  auto count = [&] {
    Res r(PQexecPrepared(c.get(), "cnt", 0, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    return PQntuples(r.get()) == 1 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string("?");
  };

  {
    SCOPED_TRACE("as prepared");
    check({{"entity", "ts", "v"}, {"a", "1000", "1.5"}});
    EXPECT_EQ(count(), "1");
  }
  {
    SCOPED_TRACE("a column added by another connection");
    ASSERT_TRUE(testing::Exec(other.get(), "ALTER TABLE s ADD COLUMN note text").ok);
    check({{"entity", "ts", "v", "note"}, {"a", "1000", "1.5", "NULL"}});
    ASSERT_TRUE(testing::Exec(other.get(), "INSERT INTO s (entity, ts, v, note) VALUES ('a', 2000, 2, 'n')").ok);
    check({{"entity", "ts", "v", "note"}, {"a", "2000", "2", "n"}});
    EXPECT_EQ(count(), "2");
  }
  {
    SCOPED_TRACE("a column dropped");
    ASSERT_TRUE(testing::Exec(c.get(), "ALTER TABLE s DROP COLUMN v").ok);
    check({{"entity", "ts", "note"}, {"a", "2000", "n"}});
  }
  {
    SCOPED_TRACE("the table dropped");
    ASSERT_TRUE(testing::Exec(other.get(), "DROP TABLE s").ok);
    for (int run = 0; run < 2; run++) {
      Res r(PQexecPrepared(c.get(), "latest", 0, nullptr, nullptr, nullptr, 0));
      EXPECT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR);
      EXPECT_NE(std::string(PQresultErrorMessage(r.get())).find("no table \"s\""), std::string::npos)
          << PQresultErrorMessage(r.get());
      Res d(PQdescribePrepared(c.get(), "latest"));
      EXPECT_EQ(PQresultStatus(d.get()), PGRES_FATAL_ERROR);
    }
    Answer alive = testing::Exec(c.get(), "SHOW TABLES");
    ASSERT_TRUE(alive.ok) << alive.error;
  }
  {
    SCOPED_TRACE("made again with other columns");
    ASSERT_TRUE(testing::Exec(other.get(), "CREATE TABLE s (name text, n BIGINT)").ok);
    ASSERT_TRUE(testing::Exec(other.get(), "INSERT INTO s (entity, ts, name, n) VALUES ('a', 5, 'x', 7)").ok);
    check({{"entity", "ts", "name", "n"}, {"a", "5", "x", "7"}});
    EXPECT_EQ(count(), "1");
  }
}

// A SELECT text sent again in a Query message runs from the parse its connection kept: it
// still sees a column added or dropped (from another connection too), fails once the table is
// dropped, sees a table of the same name made again with other columns, and its rows move with
// the data; several statements in one Query message and texts differing by one byte each answer
// their own rows.
TEST_F(PGClientsTest, RepeatedQueriesFollowSchemaChanges) {
  startNode();
  Conn c = connect();
  Conn other = connect();
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE s (v DOUBLE)").ok);
  ASSERT_TRUE(testing::Exec(c.get(), "INSERT INTO s (entity, ts, v) VALUES ('a', 1000, 1.5), ('b', 1000, 9)").ok);
  const std::string kLatest = "SELECT * FROM s WHERE entity = 'a' LATEST ON ts PARTITION BY entity";

  // The fields and the one row of a run, twice: the second run answers from the kept parse.
  auto check = [&](const std::vector<std::string>& wantFields, const std::vector<std::string>& wantRow) {
    for (int run = 0; run < 2; run++) {
      Res r(PQexec(c.get(), kLatest.c_str()));
      ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
      std::vector<std::string> fields, row;
      for (int i = 0; i < PQnfields(r.get()); i++) fields.emplace_back(PQfname(r.get(), i));
      EXPECT_EQ(fields, wantFields) << "run " << run;
      ASSERT_EQ(PQntuples(r.get()), 1);
      for (int i = 0; i < PQnfields(r.get()); i++)
        row.emplace_back(PQgetisnull(r.get(), 0, i) ? "NULL" : PQgetvalue(r.get(), 0, i));
      EXPECT_EQ(row, wantRow) << "run " << run;
    }
  };
  {
    SCOPED_TRACE("as first run");
    check({"entity", "ts", "v"}, {"a", "1000", "1.5"});
    // One byte apart: the other entity's row, not the kept parse's.
    Answer b = testing::Exec(c.get(), "SELECT * FROM s WHERE entity = 'b' LATEST ON ts PARTITION BY entity");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.Lines(), std::vector<std::string>{"b|1000|9"});
    Answer both = testing::Exec(c.get(), kLatest + "; " + kLatest + "; SELECT count(*) FROM s");
    ASSERT_TRUE(both.ok) << both.error;
    EXPECT_EQ(both.Lines(), std::vector<std::string>{"2"});  // libpq keeps the last result
  }
  {
    SCOPED_TRACE("a column added by another connection, then a newer row");
    ASSERT_TRUE(testing::Exec(other.get(), "ALTER TABLE s ADD COLUMN note text").ok);
    check({"entity", "ts", "v", "note"}, {"a", "1000", "1.5", "NULL"});
    ASSERT_TRUE(testing::Exec(other.get(), "INSERT INTO s (entity, ts, v, note) VALUES ('a', 2000, 2, 'n')").ok);
    check({"entity", "ts", "v", "note"}, {"a", "2000", "2", "n"});
  }
  {
    SCOPED_TRACE("a column dropped");
    ASSERT_TRUE(testing::Exec(c.get(), "ALTER TABLE s DROP COLUMN v").ok);
    check({"entity", "ts", "note"}, {"a", "2000", "n"});
  }
  {
    SCOPED_TRACE("the table dropped");
    ASSERT_TRUE(testing::Exec(other.get(), "DROP TABLE s").ok);
    for (int run = 0; run < 2; run++) {
      Answer gone = testing::Exec(c.get(), kLatest);
      EXPECT_FALSE(gone.ok);
      EXPECT_NE(gone.error.find("no table \"s\""), std::string::npos) << gone.error;
    }
  }
  {
    SCOPED_TRACE("made again with other columns");
    ASSERT_TRUE(testing::Exec(other.get(), "CREATE TABLE s (name text, n BIGINT)").ok);
    ASSERT_TRUE(testing::Exec(other.get(), "INSERT INTO s (entity, ts, name, n) VALUES ('a', 5, 'x', 7)").ok);
    check({"entity", "ts", "name", "n"}, {"a", "5", "x", "7"});
  }
}

// Thousands of logged-in idle connections: the node keeps every one of them and still
// answers a new one.
TEST_F(PGClientsTest, ThousandsOfIdleConnections) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);  // the node inherits the raised limit
  const int n = int(std::min<rlim_t>(2000, (rl.rlim_cur - 200) / 2));
  ASSERT_GE(n, 100) << "file-descriptor limit too low";
  startNode();

  std::vector<Conn> conns(n);
  std::atomic<int> failed{0};
  std::vector<std::thread> dialers;
  constexpr int kDialers = 4;
  for (int d = 0; d < kDialers; d++) {
    dialers.emplace_back([&, d] {
      for (int i = d; i < n; i += kDialers) {
        std::string info = fmt::format(
            "host=127.0.0.1 port={} user=admin password=adminpw dbname=d1 sslmode=disable", pgPort_);
        conns[i].reset(PQconnectdb(info.c_str()));
        if (PQstatus(conns[i].get()) != CONNECTION_OK) failed++;
      }
    });
  }
  for (auto& t : dialers) t.join();
  ASSERT_EQ(failed.load(), 0) << PQerrorMessage(conns[0].get());

  Conn fresh = connect("");
  Answer s = testing::Exec(fresh.get(), "SHOW SESSIONS");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(int(s.rows.size()), n + 1);
  // The oldest and the newest idle connections still run statements.
  for (int i : {0, n / 2, n - 1}) {
    Answer a = testing::Exec(conns[i].get(), "SHOW TABLES");
    EXPECT_TRUE(a.ok) << i << ": " << a.error;
  }
  conns.clear();
  // Shut-down with no connection left is prompt and clean (TearDown checks the status).
}

}  // namespace
}  // namespace vorn
