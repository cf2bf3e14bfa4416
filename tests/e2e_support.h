// Support of the end-to-end tests: a fixture holding the node under test and a data root
// prepared offline (one database and the administrator "admin"). The libpq client the tests
// talk to the node with is testing/pq/pq.h.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
#include "testing/testing.h"

namespace vorn::e2e {

inline constexpr const char* kPsql = "/usr/bin/psql";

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

  // Writes the configuration (the data root, the PostgreSQL listener, then extra as it
  // stands) and starts the node, with env ("NAME=value") added to its environment.
  void startNode(const std::string& extra = "", const std::vector<std::string>& env = {}) {
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n{}",
                                           root_, pgPort_, extra));
    node_ = testing::NodeProcess::Start(bin_, {"-config", conf_}, {}, env);
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitReady()) << node_->Stderr();
  }

  // psql with unaligned, tuples-only output, stopping at the first error; each command is one
  // Query message. An empty db leaves the database to psql's default (the user's name).
  testing::RunResult psqlAs(const std::string& user, const std::string& password, const std::string& db,
                            const std::vector<std::string>& commands, std::string_view input = {}) {
    std::string info =
        fmt::format("host=127.0.0.1 port={} user={} password={} sslmode=disable", pgPort_, user, password);
    if (!db.empty()) info += " dbname=" + db;
    std::vector<std::string> args = {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", info};
    for (const std::string& c : commands) {
      args.push_back("-c");
      args.push_back(c);
    }
    return testing::RunNode(kPsql, args, input);
  }
  // psql as the administrator PrepareRoot makes, on the database "d1".
  testing::RunResult psql(const std::vector<std::string>& commands) {
    return psqlAs("admin", "adminpw", "d1", commands);
  }
  // The output of commands that must all succeed.
  std::string psqlOut(const std::vector<std::string>& commands) {
    auto r = psql(commands);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    return r.Stdout;
  }

  // With no node running: opens database db of the data root in-process for fn, as the next
  // start finds it (log replay included), then closes it.
  void withDatabase(const std::string& db, const std::function<void(dbm::DB&)>& fn) {
    auto mgr = dbm::NewManager(root_, engine::Options{});
    EXPECT_OK(mgr);
    if (!mgr.has_value()) return;
    {
      auto opened = (*mgr)->Open(db);
      EXPECT_OK(opened);
      if (opened.has_value()) fn(**opened);
    }
    EXPECT_OK((*mgr)->Close());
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

// The lines of a client's output, without their newlines.
inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Before a node holds root: creates database db and the administrator "admin" (password
// "adminpw"); returns the user store for further accounts (null after a failed step, which
// fails the test).
inline std::shared_ptr<auth::Store> PrepareRoot(const std::string& root, const std::string& db) {
  {
    auto mgr = dbm::NewManager(root, engine::Options{});
    EXPECT_OK(mgr);
    if (!mgr.has_value()) return nullptr;
    EXPECT_OK((*mgr)->Create(db));
    EXPECT_OK((*mgr)->Close());
  }
  auto users = auth::Store::Load(root + "/users.json");
  EXPECT_OK(users);
  if (!users.has_value()) return nullptr;
  auth::User admin;
  admin.Admin = true;
  EXPECT_OK((*users)->Create("admin", "adminpw", admin));
  return *users;
}

// Makes a self-signed certificate with the given serial into cert.pem and key.pem of dir,
// each file replaced whole (a handshake between the two renames keeps the old pair).
inline void MakeCert(const std::string& dir, const std::string& serial) {
  auto r = testing::RunNode("/usr/bin/openssl",
                            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", dir + "/key.pem.new", "-out", dir + "/cert.pem.new",
                             "-days", "2", "-subj", "/CN=localhost", "-set_serial", serial});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  ASSERT_EQ(::rename((dir + "/key.pem.new").c_str(), (dir + "/key.pem").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/cert.pem.new").c_str(), (dir + "/cert.pem").c_str()), 0);
}

}  // namespace vorn::e2e
