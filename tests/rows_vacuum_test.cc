// VACUUM of a rows table end to end against the real executable, over psql: the purged rows
// leave SELECT, count and the sync feed, cursors below the horizon are refused and cursors at
// or above it answered, and after SIGKILL (the purge still only in the log) the restart keeps
// the rows purged and the next revision above the horizon; a restart with the clock stepped
// back hides no later write.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/node_process.h"
#include "testing/testing.h"

namespace vorn {
namespace {

using e2e::kPsql;

const std::string kHorizon9 =
    "sql: cursor {} is below the vacuum horizon (9) — deletions before it are purged; resync in full";

class RowsVacuumE2ETest : public e2e::NodeTest {
 protected:
  RowsVacuumE2ETest() : NodeTest("vorn_e2e_rows_vacuum") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    ASSERT_NO_FATAL_FAILURE(startNode());
    ASSERT_EQ(psql({"CREATE ROWS TABLE u (email text)"}).Status, 0);
  }
  // The id of one inserted row (psql prints it, then the tag).
  std::string insert(std::string_view email) {
    std::vector<std::string> out = e2e::SplitLines(psqlOut({fmt::format("INSERT INTO u (email) VALUES ('{}')", email)}));
    EXPECT_EQ(out.size(), 2u);
    if (out.size() != 2) return "";
    EXPECT_EQ(out[1], "INSERT 0 1");
    return out[0];
  }
  // The rows a SELECT answers, one line each ("a|b"), or a command's tag.
  std::vector<std::string> rows(const std::string& stmt) { return e2e::SplitLines(psqlOut({stmt})); }
  // psql's error for a statement that must fail ("" when it succeeded).
  std::string refusal(const std::string& stmt) {
    testing::RunResult r = psql({stmt});
    if (r.Status == 0) return "";
    std::string err = r.Stderr;
    if (size_t at = err.find("ERROR:  "); at != std::string::npos) err = err.substr(at + 8);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return err;
  }
};

// Rows deleted at revisions 5 and 9: VACUUM removes both and the horizon becomes 9.
TEST_F(RowsVacuumE2ETest, PurgedRowsLeaveEveryReadAndStayGoneAfterSigkill) {
  std::vector<std::string> id;
  for (const char* e : {"a", "b", "c", "d"}) id.push_back(insert(e));          // revisions 1-4
  ASSERT_EQ(rows(fmt::format("DELETE FROM u WHERE vid = '{}'", id[0])), std::vector<std::string>{"DELETE 1"});  // 5
  for (const char* e : {"e", "f", "g"}) id.push_back(insert(e));               // 6-8
  ASSERT_EQ(rows(fmt::format("DELETE FROM u WHERE vid = '{}'", id[1])), std::vector<std::string>{"DELETE 1"});  // 9
  // Before VACUUM the feed still answers both deletions.
  EXPECT_EQ(rows("SELECT vid, v_rev, v_deleted FROM u WHERE v_rev > 4 LIMIT 100"),
            (std::vector<std::string>{id[0] + "|5|t", id[4] + "|6|f", id[5] + "|7|f", id[6] + "|8|f", id[1] + "|9|t"}));

  EXPECT_EQ(rows("VACUUM u"), std::vector<std::string>{"VACUUM 2"});
  EXPECT_EQ(rows("VACUUM u"), std::vector<std::string>{"VACUUM 0"});  // nothing is left to remove

  auto checkReads = [&] {
    EXPECT_EQ(refusal("SELECT vid FROM u WHERE v_rev > 8 LIMIT 10"), fmt::format(fmt::runtime(kHorizon9), 8));
    EXPECT_EQ(refusal("SELECT vid FROM u WHERE v_rev >= 9 LIMIT 10"), fmt::format(fmt::runtime(kHorizon9), 9));
    EXPECT_EQ(refusal("SELECT count(*) FROM u WHERE v_rev > 8"), fmt::format(fmt::runtime(kHorizon9), 8));
    EXPECT_EQ(rows("SELECT vid FROM u WHERE v_rev > 9 LIMIT 10"), std::vector<std::string>{});
    EXPECT_EQ(rows("SELECT vid FROM u WHERE v_rev >= 10 LIMIT 10"), std::vector<std::string>{});
    // The cursor check applies to > and >= only; these read the remaining rows.
    EXPECT_EQ(rows("SELECT vid FROM u WHERE v_rev < 9 LIMIT 10").size(), 5u);
    EXPECT_EQ(rows("SELECT vid FROM u WHERE v_rev = 5"), std::vector<std::string>{});
    EXPECT_EQ(rows("SELECT count(*) FROM u"), std::vector<std::string>{"5"});
    for (int gone : {0, 1}) {
      EXPECT_EQ(rows(fmt::format("SELECT * FROM u WHERE vid = '{}'", id[gone])), std::vector<std::string>{});
    }
    std::map<std::string, std::string> live;
    for (const std::string& line : rows("SELECT vid, email FROM u")) {
      size_t bar = line.find('|');
      live[line.substr(0, bar)] = line.substr(bar + 1);
    }
    EXPECT_EQ(live, (std::map<std::string, std::string>{
                        {id[2], "c"}, {id[3], "d"}, {id[4], "e"}, {id[5], "f"}, {id[6], "g"}}));
  };
  checkReads();

  // The purge and the horizon survive a SIGKILL taken before anything was folded.
  node_->Signal(SIGKILL);
  node_->Wait();
  node_.reset();
  ASSERT_NO_FATAL_FAILURE(startNode());
  checkReads();
  std::string next = insert("h");
  EXPECT_EQ(rows(fmt::format("SELECT v_rev FROM u WHERE vid = '{}'", next)), std::vector<std::string>{"10"});
  EXPECT_EQ(rows("SELECT vid, v_rev, v_deleted FROM u WHERE v_rev > 9 LIMIT 10"),
            std::vector<std::string>{next + "|10|f"});
}

// A node killed with a key/value DEL and a VACUUM only in its log, restarted with its clock an
// hour behind: the tombstones replayed from the log lie above that clock, and the writes after
// the restart are stamped above them, so none is hidden.
TEST_F(RowsVacuumE2ETest, WritesAfterAKillWithTheClockSteppedBackAreVisible) {
  ASSERT_EQ(psql({"CREATE KV TABLE kvt (body text)", "INSERT INTO kvt (key, body) VALUES ('k', 'one'), ('j', 'one')",
                  "DELETE FROM kvt WHERE key = 'k'"})
                .Status,
            0);
  std::string keep = insert("a");
  std::string gone = insert("b");
  ASSERT_EQ(rows(fmt::format("DELETE FROM u WHERE vid = '{}'", gone)), std::vector<std::string>{"DELETE 1"});
  ASSERT_EQ(rows("VACUUM u"), std::vector<std::string>{"VACUUM 1"});
  node_->Signal(SIGKILL);
  node_->Wait();
  node_.reset();
  ASSERT_NO_FATAL_FAILURE(startNode("", {"VORN_CLOCK_SHIFT_MS=-3600000"}));

  EXPECT_EQ(rows("SELECT body FROM kvt WHERE key = 'k'"), std::vector<std::string>{});
  ASSERT_EQ(psql({"INSERT INTO kvt (key, body) VALUES ('k', 'two')"}).Status, 0);
  EXPECT_EQ(rows("SELECT body FROM kvt WHERE key = 'k'"), std::vector<std::string>{"two"});
  ASSERT_EQ(psql({"INSERT INTO kvt (key, body) VALUES ('j', 'two')"}).Status, 0);
  EXPECT_EQ(rows("SELECT body FROM kvt WHERE key = 'j'"), std::vector<std::string>{"two"});
  ASSERT_EQ(psql({"DELETE FROM kvt WHERE key = 'j'"}).Status, 0);
  EXPECT_EQ(rows("SELECT body FROM kvt WHERE key = 'j'"), std::vector<std::string>{});

  ASSERT_EQ(rows(fmt::format("UPDATE u SET email = 'a2' WHERE vid = '{}'", keep)), std::vector<std::string>{"UPDATE 1"});
  EXPECT_EQ(rows(fmt::format("SELECT email FROM u WHERE vid = '{}'", keep)), std::vector<std::string>{"a2"});
  std::string later = insert("c");
  EXPECT_EQ(rows(fmt::format("SELECT email FROM u WHERE vid = '{}'", later)), std::vector<std::string>{"c"});
  EXPECT_EQ(rows(fmt::format("SELECT email FROM u WHERE vid = '{}'", gone)), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn
