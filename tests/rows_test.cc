// Rows tables end to end against the real executable: CREATE ROWS TABLE and SHOW COLUMNS in
// psql, the ids of a multi-row INSERT in psql and through libpq's extended protocol (Describe
// answers the id column from the catalog without running the INSERT), UPDATE and DELETE by id
// with and without compare-and-set, the rows found in the data root after a shut-down, unique
// keys across SIGKILL, and constraints added over stored rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "dbm/dbm.h"
#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;
using testing::Conn;
using testing::Res;

class RowsE2ETest : public e2e::NodeTest {
 protected:
  RowsE2ETest() : NodeTest("vorn_e2e_rows") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n", root_, pgPort_));
    start();
  }

  void start() {
    node_ = testing::NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForStderr("pg-wire listening:")) << node_->Stderr();
  }
  // SIGKILL, then a new start on the same root.
  void killAndStart() {
    node_->Signal(SIGKILL);
    node_->Wait();
    start();
  }


  // Stops the node (it must exit 0) and opens d1 in-process.
  std::shared_ptr<dbm::DB> stopAndOpen(std::unique_ptr<dbm::Manager>& mgr) {
    node_->Signal(SIGTERM);
    EXPECT_EQ(node_->Wait(), 0) << node_->Stderr();
    node_.reset();
    auto m = dbm::NewManager(root_, engine::Options{});
    EXPECT_OK(m);
    if (!m.has_value()) return nullptr;
    mgr = std::move(*m);
    auto db = mgr->Open("d1");
    EXPECT_OK(db);
    return db.has_value() ? *db : nullptr;
  }
};

bool isRowID(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(RowsE2ETest, PsqlCreatesAndWritesRowsTables) {
  if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  auto r = psql({"CREATE ROWS TABLE users (email text, name text, UNIQUE (email))", "SHOW COLUMNS FROM users"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout,
            "CREATE TABLE\n"
            "vid|string|||t\nemail|string|||f\nname|string|||f\nv_rev|int64|||t\nv_deleted|bool|||t\n");

  auto ins = psql({"CREATE ROWS TABLE notes (body text)", "INSERT INTO notes (body) VALUES ('a'), ('b'), ('c')"});
  ASSERT_EQ(ins.Status, 0) << ins.Stderr;
  std::vector<std::string> out = testing::SplitLines(ins.Stdout);
  ASSERT_EQ(out.size(), 5u) << ins.Stdout;
  EXPECT_EQ(out[0], "CREATE TABLE");
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(isRowID(out[i])) << out[i];
  EXPECT_LT(out[1], out[2]);
  EXPECT_LT(out[2], out[3]);
  EXPECT_EQ(out[4], "INSERT 0 3");

  // The three rows drew revisions 1 to 3.
  auto upd = psql({fmt::format("UPDATE notes SET body = 'x' WHERE vid = '{}' AND v_rev = 9", out[1]),
                   fmt::format("UPDATE notes SET body = 'x' WHERE vid = '{}' AND v_rev = 1", out[1]),
                   fmt::format("DELETE FROM notes WHERE vid = '{}' AND v_rev = 1", out[2]),
                   fmt::format("DELETE FROM notes WHERE vid = '{}' AND v_rev = 2", out[2]),
                   fmt::format("DELETE FROM notes WHERE vid = '{}'", out[3])});
  ASSERT_EQ(upd.Status, 0) << upd.Stderr;
  EXPECT_EQ(upd.Stdout, "UPDATE 0\nUPDATE 1\nDELETE 0\nDELETE 1\nDELETE 1\n");
  auto again = psql({fmt::format("DELETE FROM notes WHERE vid = '{}'", out[3])});
  EXPECT_NE(again.Status, 0);
  EXPECT_NE(again.Stderr.find(fmt::format("no row with id \"{}\" in \"notes\"", out[3])), std::string::npos)
      << again.Stderr;

  std::unique_ptr<dbm::Manager> mgr;
  auto db = stopAndOpen(mgr);
  ASSERT_NE(db, nullptr);
  auto t = db->Cat().TableByName("notes");
  ASSERT_TRUE(t.has_value());
  auto body = t->Channel("body"), del = t->Channel("v_deleted");
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  auto v1 = db->Store().Latest(t->ID, body->ID, out[1], kAll);
  ASSERT_OK(v1);
  EXPECT_EQ((*v1)->Val.Str, "x");
  for (int i : {2, 3}) {
    auto d = db->Store().Latest(t->ID, del->ID, out[i], kAll);
    ASSERT_OK(d);
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ((*d)->Val.F64, 1) << out[i];
  }
  db.reset();
  EXPECT_OK(mgr->Close());
}

// Extended-protocol clients learn the id column from Describe, before the INSERT runs, and
// then receive the ids; a time-series INSERT is still described as returning nothing.
TEST_F(RowsE2ETest, ExtendedProtocolReceivesTheIds) {
  Conn c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE ROWS TABLE notes (body text)").ok);
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE TABLE m (v float64)").ok);

  Res prep(PQprepare(c.get(), "ins", "INSERT INTO notes (body) VALUES ('a'), ('b')", 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  Res desc(PQdescribePrepared(c.get(), "ins"));
  ASSERT_EQ(PQresultStatus(desc.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  ASSERT_EQ(PQnfields(desc.get()), 1);
  EXPECT_STREQ(PQfname(desc.get(), 0), "vid");
  EXPECT_EQ(PQftype(desc.get(), 0), Oid(25));

  Res run(PQexecParams(c.get(), "INSERT INTO notes (body) VALUES ('c'), ('d')", 0, nullptr, nullptr, nullptr,
                       nullptr, 0));
  ASSERT_EQ(PQresultStatus(run.get()), PGRES_TUPLES_OK) << PQerrorMessage(c.get());
  ASSERT_EQ(PQnfields(run.get()), 1);
  EXPECT_STREQ(PQfname(run.get(), 0), "vid");
  ASSERT_EQ(PQntuples(run.get()), 2);
  EXPECT_TRUE(isRowID(PQgetvalue(run.get(), 0, 0)));
  EXPECT_LT(std::string(PQgetvalue(run.get(), 0, 0)), std::string(PQgetvalue(run.get(), 1, 0)));
  EXPECT_STREQ(PQcmdStatus(run.get()), "INSERT 0 2");

  Res ts(PQexecParams(c.get(), "INSERT INTO m (entity, ts, v) VALUES ('e', 1, 2)", 0, nullptr, nullptr, nullptr,
                      nullptr, 0));
  ASSERT_EQ(PQresultStatus(ts.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  EXPECT_EQ(PQnfields(ts.get()), 0);
  c.reset();

  // The described statement was never run: only c and d are stored.
  std::unique_ptr<dbm::Manager> mgr;
  auto db = stopAndOpen(mgr);
  ASSERT_NE(db, nullptr);
  auto t = db->Cat().TableByName("notes");
  auto body = t->Channel("body");
  auto all = db->Store().LatestByEntity(t->ID, body->ID);
  ASSERT_OK(all);
  std::vector<std::string> bodies;
  for (const auto& [id, s] : *all) bodies.push_back(s.Val.Str);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"c", "d"}));
  db.reset();
  EXPECT_OK(mgr->Close());
}


// Acknowledged strict INSERTs hold their keys across a SIGKILL: after the restart each email
// is refused with SQLSTATE 23505, and ON CONFLICT DO NOTHING answers no id.
TEST_F(RowsE2ETest, KeysSurviveAKill) {
  Conn c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE ROWS TABLE users (email text, name text, UNIQUE (email))").ok);
  constexpr int kRows = 20;
  for (int i = 0; i < kRows; i++) {
    testing::Answer a = testing::Exec(c.get(), fmt::format("INSERT INTO users (email) VALUES ('u{}@x')", i));
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.tag, "INSERT 0 1");
  }
  c.reset();
  ASSERT_NO_FATAL_FAILURE(killAndStart());
  c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < kRows; i++) {
    std::string email = fmt::format("u{}@x", i);
    Res r(PQexec(c.get(), fmt::format("INSERT INTO users (email) VALUES ('{}')", email).c_str()));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_FATAL_ERROR) << email;
    EXPECT_STREQ(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE), "23505") << email;
    EXPECT_NE(std::string(PQresultErrorMessage(r.get())).find("duplicate key value violates unique constraint \"users_email_key\""),
              std::string::npos);
    testing::Answer skip =
        testing::Exec(c.get(), fmt::format("INSERT INTO users (email) VALUES ('{}') ON CONFLICT DO NOTHING", email));
    ASSERT_TRUE(skip.ok) << skip.error;
    EXPECT_EQ(skip.tag, "INSERT 0 0");
    EXPECT_TRUE(skip.rows.empty());
  }
  // The key moved by an UPDATE is free, also after another kill.
  ASSERT_TRUE(testing::Exec(c.get(), "UPDATE users SET email = 'moved@x' WHERE email = 'u0@x'").ok);
  c.reset();
  ASSERT_NO_FATAL_FAILURE(killAndStart());
  c = testing::Connect(pgPort_, "admin", "adminpw", "d1");
  EXPECT_EQ(testing::Exec(c.get(), "INSERT INTO users (email) VALUES ('u0@x')").tag, "INSERT 0 1");
  EXPECT_FALSE(testing::Exec(c.get(), "INSERT INTO users (email) VALUES ('moved@x')").ok);
}

// The ON CONFLICT forms and a FLEXIBLE table's new column through psql.
TEST_F(RowsE2ETest, PsqlOnConflictAndFlexible) {
  if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  auto r = psql({"CREATE ROWS TABLE users (email text, name text, UNIQUE (email)) WITH (flexible)",
                 "INSERT INTO users (email, name) VALUES ('a@x', '1'), ('a@x', '2') ON CONFLICT (email) DO NOTHING",
                 "INSERT INTO users (email, name) VALUES ('a@x', '3') ON CONFLICT DO NOTHING",
                 "INSERT INTO users (email, name) VALUES ('a@x', '4') ON CONFLICT (email) DO UPDATE SET name = 'x'",
                 "INSERT INTO users (name, age) VALUES ('n', 5)", "SHOW COLUMNS FROM users"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::vector<std::string> out = testing::SplitLines(r.Stdout);
  ASSERT_EQ(out.size(), 13u) << r.Stdout;
  EXPECT_EQ(out[0], "CREATE TABLE");
  EXPECT_TRUE(isRowID(out[1])) << out[1];
  EXPECT_EQ(out[2], "INSERT 0 1");
  EXPECT_EQ(out[3], "INSERT 0 0");
  EXPECT_EQ(out[4], "INSERT 0 0");  // the holder was updated, nothing inserted
  EXPECT_TRUE(isRowID(out[5])) << out[5];
  EXPECT_EQ(out[6], "INSERT 0 1");
  EXPECT_EQ(out.back(), "age|int64|||f");
  auto bad = psql({"INSERT INTO users (email) VALUES ('b@x') ON CONFLICT (name) DO NOTHING"});
  EXPECT_NE(bad.Status, 0);
  EXPECT_NE(bad.Stderr.find("ON CONFLICT needs a matching unique constraint on \"users\""), std::string::npos)
      << bad.Stderr;
}

// A constraint added over stored rows that break it is refused and leaves the table as it was.
TEST_F(RowsE2ETest, AddingAViolatedConstraintChangesNothing) {
  if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  auto r = psql({"CREATE ROWS TABLE t (code text)", "INSERT INTO t (code) VALUES ('AB'), ('ab')"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  for (const char* stmt : {"CREATE UNIQUE INDEX by_code ON t (code) CASE INSENSITIVE",
                           "ALTER TABLE t ADD UNIQUE (code) CASE INSENSITIVE"}) {
    auto bad = psql({stmt});
    EXPECT_NE(bad.Status, 0) << stmt;
    EXPECT_NE(bad.Stderr.find("already violated by rows"), std::string::npos) << bad.Stderr;
  }
  auto ok = psql({"INSERT INTO t (code) VALUES ('Ab')", "ALTER TABLE t ADD UNIQUE (code)"});
  ASSERT_EQ(ok.Status, 0) << ok.Stderr;
  auto dup = psql({"INSERT INTO t (code) VALUES ('ab')"});
  EXPECT_NE(dup.Stderr.find("duplicate key value violates unique constraint \"t_code_key\""), std::string::npos)
      << dup.Stderr;
}

}  // namespace
}  // namespace vorn
