// The unique-index settings of [engine] against the real executable: a node with the smallest
// budgets (every key batch flushed to its own run, runs merged at two) still refuses every
// duplicate across restarts and shuts down cleanly; a bad value stops the start with the
// configuration's message; with a short idle limit an idle index closes and reopens.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;

class UniqueSettingsTest : public e2e::NodeTest {
 protected:
  UniqueSettingsTest() : NodeTest("vorn_e2e_unique_settings") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
  }
  void stop() {
    node_->Signal(SIGTERM);
    ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
  }
};

TEST_F(UniqueSettingsTest, SmallestBudgetsStillRefuseEveryDuplicate) {
  const std::string engine =
      "[engine]\nunique_index_budget = 16777216\nunique_idle = \"1s\"\nunique_flush_bytes = 1\nunique_max_runs = 2\n";
  startNode(engine);
  ASSERT_EQ(psql({"CREATE ROWS TABLE users (email text, UNIQUE (email))"}).Status, 0);
  for (int i = 0; i < 12; i++) {
    auto r = psql({fmt::format("INSERT INTO users (email) VALUES ('u{}@x'), ('v{}@x')", i, i)});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (const char* email : {"u0@x", "v5@x", "u11@x"}) {
      auto dup = psql({fmt::format("INSERT INTO users (email) VALUES ('{}')", email)});
      EXPECT_NE(dup.Status, 0) << email;
      EXPECT_NE(dup.Stderr.find("duplicate"), std::string::npos) << dup.Stderr;
    }
    auto fresh = psql({fmt::format("INSERT INTO users (email) VALUES ('new{}@x')", round)});
    EXPECT_EQ(fresh.Status, 0) << fresh.Stderr;
    stop();
    node_ = testing::NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitReady()) << node_->Stderr();
  }
}

// With a short idle limit the sweeper closes the idle index (its line on standard error) and
// the next INSERT reopens it from its runs, still refusing the keys stored before.
TEST_F(UniqueSettingsTest, IdleIndexClosesAndReopensRefusingDuplicates) {
  startNode("[engine]\nunique_idle = \"2s\"\n");
  ASSERT_EQ(psql({"CREATE ROWS TABLE users (email text, UNIQUE (email))",
                  "INSERT INTO users (email) VALUES ('a@x'), ('b@x')"})
                .Status,
            0);
  const std::string closed =
      "unique index: flushed 0, compacted 0, closed 1 idle/over-budget table index(es), 0 error(s); 0 MiB resident";
  // The bound only keeps a broken sweeper from hanging the test; the line comes within ~3 s.
  ASSERT_TRUE(node_->WaitForStderr(closed, std::chrono::minutes(5))) << node_->Stderr();

  auto dup = psql({"INSERT INTO users (email) VALUES ('a@x')"});
  EXPECT_NE(dup.Status, 0);
  EXPECT_NE(dup.Stderr.find("duplicate"), std::string::npos) << dup.Stderr;
  auto fresh = psql({"INSERT INTO users (email) VALUES ('c@x')"});
  EXPECT_EQ(fresh.Status, 0) << fresh.Stderr;
  EXPECT_EQ(psqlOut({"SELECT email FROM users WHERE email = 'b@x'"}), "b@x\n");
  auto again = psql({"INSERT INTO users (email) VALUES ('b@x'), ('d@x')"});
  EXPECT_NE(again.Status, 0);
  EXPECT_EQ(psqlOut({"SELECT count(*) FROM users"}), "3\n");
}

TEST_F(UniqueSettingsTest, ABadValueStopsTheStartWithTheConfigurationsMessage) {
  struct badCase {
    const char* line;
    const char* message;
  };
  const std::vector<badCase> cases = {
      {"unique_idle = \"10 m\"", "engine.unique_idle: unknown unit \" m\" in duration \"10 m\""},
      {"unique_flush_bytes = \"big\"", "engine.unique_flush_bytes: expected an integer, found a string"},
      {"unique_max_runs = 1.5", "engine.unique_max_runs: expected an integer, found a float"},
      {"unique_index_budget = true", "engine.unique_index_budget: expected an integer, found a boolean"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.line);
    testing::WriteBytes(conf_, fmt::format("root = \"{}\"\n[listen]\npg = \"127.0.0.1:{}\"\n[engine]\n{}\n", root_,
                                           pgPort_, c.line));
    auto node = testing::NodeProcess::Start(bin_, {"-config", conf_});
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->Wait(), 0);
    EXPECT_NE(node->Stderr().find(c.message), std::string::npos) << node->Stderr();
  }
}

}  // namespace
}  // namespace vorn
