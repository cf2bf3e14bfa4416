// Support of the end-to-end tests: a fixture holding the node under test and a data root
// prepared offline (one database and the administrator "admin"). The libpq client the tests
// talk to the node with is testing/pq/pq.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "dbm/dbm.h"
#include "testing/loopback.h"
#include "testing/node_process.h"
#include "testing/pq/pq.h"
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

}  // namespace vorn::e2e
