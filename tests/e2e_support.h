// Support of the end-to-end tests: a fixture holding the node under test, a data root
// prepared offline (one database and the administrator "admin"), and libpq helpers (owned connections and results, one statement's
// answer as text, a connection to a node on the loopback interface).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <csignal>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn::e2e {

// The executable under test, a temporary directory with the data root "data" and the
// configuration file "vorn-db.toml", and a free PostgreSQL port. A node left running in node_
// is stopped with SIGTERM at the end and must exit with status 0.
class NodeTest : public ::testing::Test {
 public:
  explicit NodeTest(std::string_view dirPrefix) : dir_(dirPrefix) {}
  void SetUp() override {
    bin_ = testing::NodeBinary();
    ASSERT_FALSE(bin_.empty()) << "VORN_DB_SERVER is not set";
    root_ = dir_.File("data");
    conf_ = dir_.File("vorn-db.toml");
    pgPort_ = testing::FreePort();
  }
  void TearDown() override {
    if (node_ != nullptr && node_->Running()) {
      node_->Signal(SIGTERM);
      EXPECT_EQ(node_->Wait(), 0) << node_->Stderr();
    }
  }

  std::string nodeLog() const { return testing::ReadBytes(root_ + "/node.log"); }
  // Waits until node.log holds text n times (false when it does not within a generous bound).
  bool waitLog(std::string_view text, int n = 1) {
    for (int i = 0; i < 6000; i++) {
      if (testing::CountOf(nodeLog(), text) >= n) return true;
      ::usleep(10000);
    }
    return false;
  }

  std::string bin_;
  testing::TempDir dir_;
  std::string root_, conf_;
  int pgPort_ = 0;
  std::unique_ptr<testing::NodeProcess> node_;
};

// Before a node holds root: creates database db and the administrator "admin" (password
// "adminpw"); returns the user store for further accounts (null after a failed step, which
// fails the test).
inline std::shared_ptr<auth::Store> PrepareRoot(const std::string& root, const std::string& db) {
  {
    auto mgr = dbm::NewManager(root, engine::Options{});
    EXPECT_TRUE(mgr.has_value()) << mgr.error().message();
    if (!mgr.has_value()) return nullptr;
    EXPECT_TRUE((*mgr)->Create(db).ok());
    EXPECT_TRUE((*mgr)->Close().ok());
  }
  auto users = auth::Store::Load(root + "/users.json");
  EXPECT_TRUE(users.has_value()) << users.error().message();
  if (!users.has_value()) return nullptr;
  auth::User admin;
  admin.Admin = true;
  EXPECT_TRUE((*users)->Create("admin", "adminpw", admin).ok());
  return *users;
}

struct connCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, connCloser>;

struct resultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, resultCloser>;

// What one statement answered: the command tag and rows, or the error text ("" tag).
struct Answer {
  bool ok = false;
  std::string tag;
  std::string error;
  std::vector<std::vector<std::string>> rows;  // a NULL cell is ""
  std::vector<std::vector<bool>> nulls;

  // The rows with their cells joined by '|', a NULL cell as "NULL".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); i++) {
      std::string line;
      for (size_t j = 0; j < rows[i].size(); j++) {
        if (j > 0) line += '|';
        line += nulls[i][j] ? "NULL" : rows[i][j];
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

inline Answer Exec(PGconn* c, const std::string& sql) {
  Res r(PQexec(c, sql.c_str()));
  Answer a;
  ExecStatusType st = PQresultStatus(r.get());
  a.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!a.ok) {
    a.error = r ? PQresultErrorMessage(r.get()) : "";
    if (a.error.empty()) a.error = PQerrorMessage(c);
    return a;
  }
  a.tag = PQcmdStatus(r.get());
  for (int i = 0; i < PQntuples(r.get()); i++) {
    std::vector<std::string> row;
    std::vector<bool> null;
    for (int j = 0; j < PQnfields(r.get()); j++) {
      row.emplace_back(PQgetvalue(r.get(), i, j));
      null.push_back(PQgetisnull(r.get(), i, j) != 0);
    }
    a.rows.push_back(std::move(row));
    a.nulls.push_back(std::move(null));
  }
  return a;
}

// A connection to 127.0.0.1:port as user (a failed login fails the test).
inline Conn Connect(int port, const std::string& user, const std::string& password, const std::string& db,
                    const std::string& sslmode = "disable") {
  std::string info =
      fmt::format("host=127.0.0.1 port={} user={} password={} dbname={} sslmode={}", port, user, password, db, sslmode);
  Conn c(PQconnectdb(info.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

}  // namespace vorn::e2e
