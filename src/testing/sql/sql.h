// Test support of the SQL sessions and the table engines' tests: the test doubles, result
// cells and rows as text, a data root with database "app" (AppDBTest) and its owner's session
// (OwnerSessionTest), and a node with accounts of every kind for the management and
// LISTEN/NOTIFY tests (TestNode).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "obs/obs.h"
#include "sql/sql.h"
#include "testing/sql/doubles.h"
#include "testing/testing.h"

namespace vorn::testing {

// A cell as text: NULL, t/f, numbers, text, and a byte string as \x followed by its bytes.
std::string cellText(const sql::Cell& c);
// Rows as "a|b|c" lines.
std::vector<std::string> lines(const std::vector<sql::Row>& rows);
// A result as its tag followed by one "a|b|c" line per row.
std::string resultText(const sql::Result& r);
// The answer of a statement: its result text, or "ERR " and the error message.
std::string answer(sql::Session& s, std::string_view src);

// A data root holding database "app", open in db_. A fixture that wants the node bus sets
// nodeBus_ before SetUp runs (in its constructor).
class AppDBTest : public ::testing::Test {
 public:
  void SetUp() override { open(); }
  void TearDown() override;

  // Opens the data root and "app" (created on the first open).
  void open();
  // A clean shut-down and a new start.
  void restart();

  // Binds s to user of users as a PostgreSQL connection gets it: its flags, and the database
  // the account belongs to, if any.
  void bind(sql::Session& s, MemUsers& users, const std::string& user);

  TempDir root_{"vorn_sql_db"};
  bus::Bus* nodeBus_ = nullptr;
  std::unique_ptr<dbm::Manager> mgr_;
  std::shared_ptr<dbm::DB> db_;
};

// AppDBTest with the account "alice", owner of "app", and sess_, her session bound to it;
// statements run through the session entry points.
class OwnerSessionTest : public AppDBTest {
 public:
  void SetUp() override;
  void TearDown() override {
    sess_.DB.reset();
    AppDBTest::TearDown();
  }

  void bind(sql::Session& s, const std::string& user) { AppDBTest::bind(s, users_, user); }

  // Runs src through ExecSession, or through ExecSessionStream into sink when given.
  Result<sql::Result> run(std::string_view src, sql::RowSink* sink = nullptr);
  sql::Result mustRun(std::string_view src);
  std::string errOf(std::string_view src, sql::RowSink* sink = nullptr);

  MemUsers users_;
  sql::Session sess_;
};

// A node for the management and LISTEN/NOTIFY tests: a real data root with the databases "app"
// and "db2", the node bus, an operations log, a session registry and an in-memory user store
// holding one account of every kind; sessions are made for an account as the servers make
// them. The accounts: "root" is the configuration-file administrator; "adm" an administrator
// with both switches, "adm0" one without; "own" owns "app", "usr" is a plain user of "app";
// "other" a plain user of "db2".
class TestNode {
 public:
  static constexpr const char* kRoot = "root";

  TestNode();
  ~TestNode();
  bool ok() const { return mgr != nullptr; }

  void put(const std::string& name, const std::string& db, bool admin, bool owner, bool createDB,
           bool dropDB);

  // A session of user as a PostgreSQL connection gets it: a database user bound to its own
  // database, an administrator to db when given. The node keeps it.
  sql::Session& session(const std::string& user, const std::string& db = "");
  FakeNotifier& notifierOf(const sql::Session& s) { return *static_cast<FakeNotifier*>(s.Notifier); }

  // The messages of the log's entries, oldest first.
  std::vector<std::string> logLines();

  const std::string& root() const { return dir_.path(); }

  TempDir dir_;
  bus::Bus bus;
  obs::Log ops{1000, &bus};
  obs::Sessions conns{&bus};
  MemUsers users;
  std::unique_ptr<dbm::Manager> mgr;

 private:
  std::vector<std::unique_ptr<FakeNotifier>> notifiers_;
  std::vector<std::unique_ptr<sql::Session>> sessions_;
};

}  // namespace vorn::testing
