// The index-backed reads of rows tables end to end over psql against the real executable:
// ORDER BY an indexed text column with bounds and DESC (equal names by vid; deleted and NULL
// rows absent), the unique point read, PROFILE showing the ordered index built on the first
// call only, and the refusals with their exact texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/testing.h"

namespace vorn {
namespace {

class RowsIndexReadsE2ETest : public e2e::NodeTest {
 protected:
  RowsIndexReadsE2ETest() : NodeTest("vorn_e2e_rows_index") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
    startNode();
  }
  std::vector<std::string> rows(const std::string& sql) { return e2e::SplitLines(psqlOut({sql})); }
  std::string insert(const std::string& values) {
    return rows(fmt::format("INSERT INTO people (name, email) VALUES {}", values)).at(0);
  }
};

TEST_F(RowsIndexReadsE2ETest, OrderedAndUniqueReadsOverPsql) {
  psqlOut({"CREATE ROWS TABLE people (name text INDEX, email text, UNIQUE (email))"});
  std::string ann1 = insert("('ann', 'a1@x')");
  std::string bob = insert("('bob', 'b@x')");
  std::string ann2 = insert("('ann', 'a2@x')");
  std::string cat = insert("('cat', 'c@x')");
  std::string gone = insert("('amy', 'gone@x')");
  psqlOut({"INSERT INTO people (email) VALUES ('noname@x')"});
  psqlOut({fmt::format("DELETE FROM people WHERE vid = '{}'", gone)});
  auto [annLo, annHi] = std::minmax(ann1, ann2);

  struct page {
    const char* where;
    std::vector<std::string> want;
  } pages[] = {
      {"ORDER BY name LIMIT 10", {annLo + "|ann", annHi + "|ann", bob + "|bob", cat + "|cat"}},
      {"ORDER BY name DESC LIMIT 10", {cat + "|cat", bob + "|bob", annHi + "|ann", annLo + "|ann"}},
      {"WHERE name > 'ann' ORDER BY name LIMIT 10", {bob + "|bob", cat + "|cat"}},
      {"WHERE name >= 'ann' AND name < 'cat' ORDER BY name DESC LIMIT 2", {bob + "|bob", annHi + "|ann"}},
      {"WHERE name = 'ann' ORDER BY name LIMIT 1", {annLo + "|ann"}},
  };
  for (const page& p : pages) EXPECT_EQ(rows(fmt::format("SELECT vid, name FROM people {}", p.where)), p.want) << p.where;

  EXPECT_EQ(rows("SELECT name, email FROM people WHERE email = 'b@x'"), (std::vector<std::string>{"bob|b@x"}));
  EXPECT_EQ(rows("SELECT name FROM people WHERE email = 'b@x' AND name = 'zed'"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT name FROM people WHERE email = 'nobody@x'"), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT name FROM people WHERE email = 'gone@x'"), std::vector<std::string>{});

  // The unique point read sits beside the point read by vid in the profile.
  std::string uprof = psqlOut({"PROFILE SELECT name FROM people WHERE email = 'c@x'"});
  EXPECT_NE(uprof.find("|unique-point-index|"), std::string::npos) << uprof;
  EXPECT_NE(uprof.find("index_lookups=1"), std::string::npos) << uprof;

  auto refused = psql({"SELECT * FROM people ORDER BY name"});
  EXPECT_NE(refused.Status, 0);
  EXPECT_NE(refused.Stderr.find("sql: indexed TEXT order requires LIMIT 1..10000, no OFFSET and only comparisons on "
                                "its order column"),
            std::string::npos)
      << refused.Stderr;
  refused = psql({"SELECT * FROM people ORDER BY email LIMIT 3"});
  EXPECT_NE(refused.Stderr.find("sql: ORDER BY email requires a TEXT INDEX column"), std::string::npos)
      << refused.Stderr;
}

TEST_F(RowsIndexReadsE2ETest, ProfileShowsTheOrderedIndexBuildOnTheFirstCallOnly) {
  psqlOut({"CREATE ROWS TABLE people (name text INDEX, email text)"});
  insert("('a', 'a'), ('b', 'b'), ('c', 'c')");
  // A restart: the index is built by the first read after the start.
  node_->Signal(SIGTERM);
  ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
  startNode();
  const std::string q = "PROFILE SELECT vid FROM people ORDER BY name LIMIT 2";
  std::string first = psqlOut({q});
  std::string second = psqlOut({q});
  EXPECT_NE(first.find("index_seed_rows=3"), std::string::npos) << first;
  EXPECT_NE(second.find("index_seed_rows=0"), std::string::npos) << second;
  EXPECT_NE(second.find("index_candidates=2"), std::string::npos) << second;
}

}  // namespace
}  // namespace vorn
