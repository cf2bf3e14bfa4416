// The index-backed reads of rows tables against a real database: the ordered text index read
// (its refusals, bounds, DESC, ties, deleted and NULL rows, writes after the build, a cancelled
// build) answered as a brute-force sort of the rows the test wrote, and the unique point
// read's choice of statements.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>

#include "rows/read_cells.h"
#include "rows/read_plans.h"
#include "rows/rows_testing.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

using testing::lines;

// The three messages are compared in full. This one covers the statement's shape: the LIMIT range,
// OFFSET, and filters on the row id, the epoch or a bounding box.
const char* const kShapeMsg =
    "sql: indexed TEXT order requires LIMIT 1..10000, no OFFSET and only comparisons on its order column";
const char* const kLiteralMsg = "sql: indexed TEXT order filters must compare its order column with text literals";
const char* const kOpMsg = "sql: indexed TEXT order supports =, >, >=, <, <=";

// Calls orderedRowsSelect directly and keeps a model of the people rows in live_, from which
// expected() sorts out the right answer by brute force. Writes must go through insert, rename and
// remove, or the model and the table part ways.
class OrderedReadTest : public RowsDBTest {
 protected:
  void SetUp() override {
    RowsDBTest::SetUp();
    // Only name is both text and indexed. code is text without an index and blob has an index but
    // is not text, so each serves as a near miss for ORDER BY.
    mustExec("CREATE ROWS TABLE people (name text INDEX, age int, code text, blob bytes INDEX)");
  }

  vorn::Result<sql::Result> ordered(std::string_view text, prof::Span* span = nullptr, sql::cancelFn canceled = {}) {
    // The table is looked up by the name in the statement, so tests can use this helper on tables
    // other than people.
    sql::Select st = selectOf(text);
    sql::execCtx ctx;
    ctx.span = span;
    ctx.canceled = std::move(canceled);
    return orderedRowsSelect(*db_, table(st.Table), st, ctx);
  }

  // Inserts a row, with or without a name, and records it in the model.
  std::string insert(const std::optional<std::string>& name, int age) {
    std::string text = name.has_value()
                           ? fmt::format("INSERT INTO people (name, age) VALUES ('{}', {})", *name, age)
                           : fmt::format("INSERT INTO people (age) VALUES ({})", age);
    std::string id = ids(mustExec(text)).at(0);
    // A row without a name is kept in the model as nullopt: it never appears in an ordered answer,
    // but it can gain a name by a later rename.
    live_[id] = name;
    return id;
  }
  void rename(const std::string& id, const std::string& name) {
    mustExec(fmt::format("UPDATE people SET name = '{}' WHERE vid = '{}'", name, id));
    live_[id] = name;
  }
  void remove(const std::string& id) {
    mustExec(fmt::format("DELETE FROM people WHERE vid = '{}'", id));
    live_.erase(id);
  }

  // "vid|name" of the live named rows that keep accepts, by (name, vid), reversed with desc,
  // cut after limit.
  std::vector<std::string> expected(const std::function<bool(const std::string&)>& keep, bool desc, size_t limit) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [id, name] : live_) {
      if (name.has_value() && keep(*name)) rows.emplace_back(*name, id);
    }
    // Sorting pairs orders equal names by vid, and the reversal turns those ties round too, so
    // DESC expects equal names in descending vid order. The cut to limit has to come last, as it
    // keeps the first rows of the final order.
    std::sort(rows.begin(), rows.end());
    if (desc) std::reverse(rows.begin(), rows.end());
    if (rows.size() > limit) rows.resize(limit);
    std::vector<std::string> out;
    for (const auto& [name, id] : rows) out.push_back(id + "|" + name);
    return out;
  }

  std::map<std::string, std::optional<std::string>> live_;
};

TEST_F(OrderedReadTest, RefusalsReadNothing) {
  // One row exists, so a refusal cannot be mistaken for an answer from an empty table.
  insert("a", 1);
  // The cases go from the shape to the order column, then the operator and literal, then
  // aggregates and unknown columns. LIMIT 0 and 10001 lie just outside the accepted range of 1 to
  // 10000.
  struct refusal {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM people ORDER BY name", kShapeMsg},
      {"SELECT * FROM people ORDER BY name LIMIT 0", kShapeMsg},
      {"SELECT * FROM people ORDER BY name LIMIT 10001", kShapeMsg},
      {"SELECT * FROM people ORDER BY name LIMIT 3 OFFSET 1", kShapeMsg},
      {"SELECT * FROM people WHERE vid = 'x' ORDER BY name LIMIT 3", kShapeMsg},
      {"SELECT * FROM people WHERE vid > 'x' ORDER BY name LIMIT 3", kShapeMsg},
      {"SELECT * FROM people WHERE entity = 'x' ORDER BY name LIMIT 3", kShapeMsg},
      {"SELECT * FROM people WHERE v_epoch = 2 ORDER BY name LIMIT 3", kShapeMsg},
      {"SELECT * FROM people WHERE GEO_BBOX(name, 1, 2, 3, 4) ORDER BY name LIMIT 3", kShapeMsg},
      {"SELECT * FROM people ORDER BY age LIMIT 3", "sql: ORDER BY age requires a TEXT INDEX column"},
      {"SELECT * FROM people ORDER BY code LIMIT 3", "sql: ORDER BY code requires a TEXT INDEX column"},
      {"SELECT * FROM people ORDER BY vid LIMIT 3", "sql: ORDER BY vid requires a TEXT INDEX column"},
      {"SELECT * FROM people ORDER BY blob LIMIT 3", "sql: ORDER BY blob requires a TEXT INDEX column"},
      {"SELECT * FROM people ORDER BY nope LIMIT 3", "sql: ORDER BY nope requires a TEXT INDEX column"},
      {"SELECT * FROM people WHERE name != 'b' ORDER BY name LIMIT 3", kOpMsg},
      {"SELECT * FROM people WHERE name IS NULL ORDER BY name LIMIT 3", kLiteralMsg},
      {"SELECT * FROM people WHERE name > 5 ORDER BY name LIMIT 3", kLiteralMsg},
      {"SELECT * FROM people WHERE code = 'x' ORDER BY name LIMIT 3", kLiteralMsg},
      {"SELECT count(*) FROM people ORDER BY name LIMIT 3", "sql: indexed TEXT order does not aggregate"},
      {"SELECT vid, nope FROM people ORDER BY name LIMIT 3", "sql: no column \"nope\" in \"people\""},
  };
  for (const refusal& c : cases) {
    // A fresh profile root is used per statement, so the check for children below speaks of this
    // statement alone: a refusal must come before any index span is opened.
    auto root = prof::Begin("statement");
    auto r = ordered(c.sql, root.get());
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message(), c.want) << c.sql;
    EXPECT_TRUE(root->Children.empty()) << c.sql << ": a refused statement read the index";
  }
}

TEST_F(OrderedReadTest, ShapeOnlyAnswersColumnsAndReadsNothing) {
  insert("a", 1);
  sql::execCtx ctx;
  // Shape-only execution must describe the columns without touching data. The tag stays empty too,
  // where an executed read would say "SELECT 1".
  ctx.shapeOnly = true;
  auto root = prof::Begin("statement");
  ctx.span = root.get();
  ASSERT_OK_AND_ASSIGN(sql::Result r, orderedRowsSelect(*db_, table("people"),
                                                        selectOf("SELECT * FROM people ORDER BY name LIMIT 3"), ctx));
  EXPECT_EQ(r.Cols, (std::vector<sql::ResultCol>{{"vid", sql::OidText},
                                                 {"name", sql::OidText},
                                                 {"age", sql::OidInt8},
                                                 {"code", sql::OidText},
                                                 {"blob", sql::OidBytea}}));
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(r.Tag, "");
  EXPECT_TRUE(root->Children.empty());
}

TEST_F(OrderedReadTest, ProjectionReadsEachCellFromTheStore) {
  std::string id = insert("bob", 41);
  // age is changed after the insert and is not the ordered column, so 42 in the answer shows that
  // the cell holds the current stored value.
  mustExec(fmt::format("UPDATE people SET age = 42 WHERE vid = '{}'", id));
  ASSERT_OK_AND_ASSIGN(sql::Result star, ordered("SELECT * FROM people ORDER BY name LIMIT 5"));
  EXPECT_EQ(lines(star.Rows), (std::vector<std::string>{id + "|bob|42|NULL|NULL"}));
  EXPECT_EQ(star.Tag, "SELECT 1");
  // Asks for name twice and for the engine's v_rev, so repeated and engine columns must keep their
  // places in the projection.
  ASSERT_OK_AND_ASSIGN(sql::Result named, ordered("SELECT v_rev, name, vid, name FROM people ORDER BY name LIMIT 5"));
  EXPECT_EQ(named.Cols[0], (sql::ResultCol{"v_rev", sql::OidInt8}));
  EXPECT_EQ(lines(named.Rows), (std::vector<std::string>{fmt::format("{}|bob|{}|bob", revOf("people", id), id)}));
}

TEST_F(OrderedReadTest, PagesEqualABruteForceSortBeforeAndAfterWrites) {
  std::mt19937 rng(7);
  // Six names for 240 rows make long runs of equal names, so page limits often cut inside a tie
  // and the vid order matters. About one row in ten gets no name.
  const std::vector<std::string> names = {"a", "b", "bb", "c", "d", "e"};
  auto pickName = [&]() -> std::optional<std::string> {
    if (rng() % 10 == 0) return std::nullopt;
    return names[rng() % names.size()];
  };
  std::vector<std::string> all;
  for (int i = 0; i < 240; ++i) all.push_back(insert(pickName(), i));
  // Attempts n random writes. all also holds the ids of removed rows; picking one of those is
  // skipped, so fewer than n writes may happen. Renaming a nameless row brings it into the index.
  auto churn = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string& id = all[rng() % all.size()];
      if (!live_.contains(id)) continue;
      if (rng() % 2 == 0) {
        remove(id);
      } else {
        rename(id, names[rng() % names.size()]);
      }
    }
  };
  churn(60);

  // Each WHERE text is paired with a predicate that states the same bounds. Doubled bounds must
  // resolve to the tighter one: ">= 'b' AND > 'b'" excludes b, and "<= 'bb' AND <= 'c'" ends at
  // bb. "= 'b' AND < 'b'" leaves nothing and must answer empty, not fail.
  struct page {
    const char* where;
    std::function<bool(const std::string&)> keep;
  } pages[] = {
      {"", [](const std::string&) { return true; }},
      {"WHERE name >= 'c'", [](const std::string& v) { return v >= "c"; }},
      {"WHERE name > 'b'", [](const std::string& v) { return v > "b"; }},
      {"WHERE name >= 'b' AND name > 'b'", [](const std::string& v) { return v > "b"; }},
      {"WHERE name < 'd' AND name >= 'b'", [](const std::string& v) { return v < "d" && v >= "b"; }},
      {"WHERE name <= 'c' AND name < 'c'", [](const std::string& v) { return v < "c"; }},
      {"WHERE name <= 'bb' AND name <= 'c'", [](const std::string& v) { return v <= "bb"; }},
      {"WHERE name = 'b'", [](const std::string& v) { return v == "b"; }},
      {"WHERE name = 'b' AND name < 'b'", [](const std::string&) { return false; }},
      {"WHERE name > 'zz'", [](const std::string&) { return false; }},
  };
  auto checkAll = [&](const char* phase) {
    for (const page& p : pages) {
      for (bool desc : {false, true}) {
        // 1 and 7 test cut pages; 10000 is the largest LIMIT allowed and exceeds the row count, so
        // it compares the whole range. With ten bounds and two directions, one call makes 60
        // reads.
        for (size_t limit : {1, 7, 10000}) {
          std::string text = fmt::format("SELECT vid, name FROM people {} ORDER BY name{} LIMIT {}", p.where,
                                         desc ? " DESC" : "", limit);
          ASSERT_OK_AND_ASSIGN(sql::Result r, ordered(text));
          std::vector<std::string> want = expected(p.keep, desc, limit);
          EXPECT_EQ(lines(r.Rows), want) << phase << ": " << text;
          EXPECT_EQ(r.Tag, fmt::format("SELECT {}", want.size())) << text;
        }
      }
    }
  };
  // The first read builds the index from the stored rows, so the writes after this check must be
  // carried into an index that already exists.
  checkAll("after the build");
  churn(80);
  for (int i = 0; i < 30; ++i) all.push_back(insert(pickName(), i));
  checkAll("after writes to the built index");
  // After the restart the index has to be built again, now from rows that were renamed and
  // removed.
  restart();
  checkAll("after a restart");
  // Writes right behind the build's first page, while its row id map may still be filling
  // (or before it starts: then the write fills it).
  for (int round = 0; round < 4; ++round) {
    restart();
    // A LIMIT 1 read sets the build going and returns, so the writes on the next lines come as
    // close behind it as the test can place them. The restart before it makes each round begin
    // without a built index.
    ASSERT_OK(ordered("SELECT vid FROM people ORDER BY name LIMIT 1"));
    churn(20 + round * 10);
    all.push_back(insert(pickName(), round));
    checkAll("after writes right behind the first page");
  }
}

TEST_F(OrderedReadTest, ProfileShowsTheBuildOnTheFirstCallOnly) {
  for (int i = 0; i < 5; ++i) insert(fmt::format("n{}", i), i);
  insert(std::nullopt, 9);
  // Runs the same statement under a new profile root and returns a copy of its counters, as the
  // root is gone when the lambda ends.
  auto counters = [&]() {
    auto root = prof::Begin("statement");
    auto r = ordered("SELECT vid FROM people WHERE name >= 'n1' ORDER BY name LIMIT 2", root.get());
    EXPECT_OK(r);
    EXPECT_EQ(root->Children.size(), 1u);
    return root->Children.empty() ? std::map<std::string, int64_t, std::less<>>{} : root->Children[0]->Counters;
  };
  auto first = counters();
  // All six rows are counted by the build, including the one without a name, although only named
  // rows can be answered.
  EXPECT_EQ(first["index_seed_rows"], 6);
  // Four names satisfy >= 'n1', yet just two candidates are taken, as many as the LIMIT.
  EXPECT_EQ(first["index_candidates"], 2);
  EXPECT_GT(first["index_nodes_visited"], 0);
  auto second = counters();
  EXPECT_EQ(second["index_seed_rows"], 0);
  EXPECT_EQ(second["index_candidates"], 2);
}

TEST_F(OrderedReadTest, CancelledBuildKeepsNothingAndTheNextReadBuildsInFull) {
  for (int i = 0; i < 50; ++i) insert(fmt::format("n{:02}", i), i);
  int polls = 0;
  // The cancel test turns true at its 11th call, which falls within the build over 50 rows.
  auto r = ordered("SELECT vid FROM people ORDER BY name LIMIT 100", nullptr, [&] { return ++polls > 10; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(sql::ErrCanceled));
  auto root = prof::Begin("statement");
  ASSERT_OK_AND_ASSIGN(sql::Result full, ordered("SELECT vid, name FROM people ORDER BY name LIMIT 100", root.get()));
  EXPECT_EQ(lines(full.Rows), expected([](const std::string&) { return true; }, false, 100));
  // The count of 50 shows that the second build started over and did not resume from what the
  // cancelled one had read.
  EXPECT_EQ(root->Children.at(0)->Counters["index_seed_rows"], 50);
}

TEST_F(OrderedReadTest, CancelDuringThePageRowsFails) {
  for (int i = 0; i < 5; ++i) insert(fmt::format("n{}", i), i);
  // Building the index first ensures that the polls counted below come from reading the page and
  // not from a build.
  ASSERT_OK(ordered("SELECT vid FROM people ORDER BY name LIMIT 5"));  // built
  bool cancel = false;
  int polls = 0;
  auto r = ordered("SELECT vid FROM people ORDER BY name LIMIT 5", nullptr, [&] {
    ++polls;
    return cancel;
  });
  ASSERT_OK(r);
  // The index and the statement are the same as in the successful read, so the failure comes from
  // the cancel test alone.
  cancel = true;
  r = ordered("SELECT vid FROM people ORDER BY name LIMIT 5", nullptr, [&] { return cancel; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(sql::ErrCanceled));
  // Only the uncancelled read counts its polls. Five rows and at least one visited node make more
  // than five.
  EXPECT_GT(polls, 5);  // every visited node and every page row
}

TEST_F(OrderedReadTest, DroppedTableRefusesThroughTheSharedLock) {
  insert("a", 1);
  // This copy of the table definition is taken before the drop. A table of the same name exists
  // again when it is used, so the read must recognise the old table by more than its name.
  catalog::Table before = table("people");
  mustExec("DROP TABLE people");
  mustExec("CREATE ROWS TABLE people (name text INDEX)");
  sql::execCtx ctx;
  auto r = orderedRowsSelect(*db_, before, selectOf("SELECT vid FROM people ORDER BY name LIMIT 3"), ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(dbm::ErrTableDropped)) << r.error().message();
}

TEST_F(OrderedReadTest, RestoreAndTruncateLeaveNoStaleKeyOrIndexEntry) {
  // The table has both a unique key and an ordered text index, as a restore or truncate has to
  // bring both back in line with the rows.
  mustExec("CREATE ROWS TABLE users (email text, name text INDEX, UNIQUE (email))");
  mustExec("INSERT INTO users (email, name) VALUES ('a@x', 'ann')");
  mustExec("SNAPSHOT users AS s1");
  mustExec("INSERT INTO users (email, name) VALUES ('b@x', 'bob')");
  // The first call builds the ordered index before the restore, so a leftover entry for bob would
  // show up in the later calls.
  auto names = [&]() {
    auto r = ordered("SELECT name FROM users ORDER BY name LIMIT 10");
    EXPECT_OK(r);
    return r.has_value() ? lines(r->Rows) : std::vector<std::string>{};
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('b@x', 'bob2')"),
            "duplicate key value violates unique constraint \"users_email_key\"");

  mustExec("RESTORE users TO s1");
  EXPECT_EQ(names(), (std::vector<std::string>{"ann"}));
  // b@x belonged to a row the restore removed, so it must be free again, while a@x on the next
  // line must still be taken. Together they rule out both a stale key set and an emptied one.
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('b@x', 'bea')"), "");
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('a@x', 'ann2')"),
            "duplicate key value violates unique constraint \"users_email_key\"");
  EXPECT_EQ(names(), (std::vector<std::string>{"ann", "bea"}));

  restart();
  // The key check after a restart shows that the unique index, when opened again, still knows the
  // restored row.
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('a@x', 'ann3')"),
            "duplicate key value violates unique constraint \"users_email_key\"");
  mustExec("TRUNCATE users");
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(errOf("INSERT INTO users (email, name) VALUES ('a@x', 'cat')"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"cat"}));
}

// ---- the unique point read

class UniqueReadTest : public RowsDBTest {
 protected:
  // Sets up the three kinds of unique index the read has to tell apart: one column, two columns,
  // and one column compared without case. The k3 row is deleted at once, so its key must no longer
  // find anything.
  void SetUp() override {
    RowsDBTest::SetUp();
    mustExec("CREATE ROWS TABLE users (code text, tenant text, name text, age int, nick text, UNIQUE (code), "
             "UNIQUE (tenant, name))");
    mustExec("CREATE UNIQUE INDEX by_nick ON users (nick) CASE INSENSITIVE");
    k1_ = ids(mustExec("INSERT INTO users (code, tenant, name, age, nick) VALUES ('k1', 't', 'x', 3, 'Ann')")).at(0);
    k2_ = ids(mustExec("INSERT INTO users (code, tenant, name, age, nick) VALUES ('k2', 't', 'y', 4, 'Bob')")).at(0);
    std::string gone = ids(mustExec("INSERT INTO users (code, name) VALUES ('k3', 'z')")).at(0);
    mustExec(fmt::format("DELETE FROM users WHERE vid = '{}'", gone));
  }
  // The spans of the statement's profile, as "name counters".
  std::vector<std::string> spans(std::string_view sql) {
    sql::Result r = mustExec(fmt::format("PROFILE {}", sql));
    std::vector<std::string> out;
    for (const sql::Row& row : r.Rows) {
      out.push_back(std::get<std::string>(row[1]) + " " + std::get<std::string>(row[3]));
    }
    return out;
  }
  // Matches by prefix, since each entry carries its counters behind the name.
  static bool hasSpan(const std::vector<std::string>& spans, std::string_view name) {
    return std::any_of(spans.begin(), spans.end(), [&](const std::string& s) { return s.starts_with(name); });
  }
  std::string k1_, k2_;
};

TEST_F(UniqueReadTest, AnswersAsThePointReadOfTheRowTheIndexNames) {
  // The unique index only names a candidate row; the whole WHERE is still applied to it. So "code
  // = 'k1' AND name = 'y'" uses the index and answers nothing, and nick = 'ann' finds Ann by
  // folding but fails the exact comparison. The two-column key and != are answered correctly by
  // another plan, hence false.
  struct read {
    const char* sql;
    std::vector<std::string> want;  // the tag, then the rows
    bool unique;                    // answered through the unique index
  } cases[] = {
      {"SELECT name, age FROM users WHERE code = 'k1'", {"SELECT 1", "x|3"}, true},
      {"SELECT name FROM users WHERE code = 'k1' AND name = 'x'", {"SELECT 1", "x"}, true},
      {"SELECT name FROM users WHERE code = 'k1' AND name = 'y'", {"SELECT 0"}, true},
      {"SELECT name FROM users WHERE age = 4 AND code = 'k2'", {"SELECT 1", "y"}, true},
      {"SELECT name FROM users WHERE age = 3 AND code = 'k2'", {"SELECT 0"}, true},
      {"SELECT name FROM users WHERE code = 'k2' OFFSET 1", {"SELECT 0"}, true},
      {"SELECT name FROM users WHERE code = 'nobody'", {"SELECT 0"}, true},
      {"SELECT name FROM users WHERE code = 'k3'", {"SELECT 0"}, true},  // deleted
      {"SELECT name FROM users WHERE nick = 'Ann'", {"SELECT 1", "x"}, true},
      {"SELECT name FROM users WHERE nick = 'ann'", {"SELECT 0"}, true},  // found by folding, text differs
      {"SELECT name FROM users WHERE tenant = 't' AND name = 'y'", {"SELECT 1", "y"}, false},
      {"SELECT name FROM users WHERE code != 'k1'", {"SELECT 1", "y"}, false},
  };
  for (const read& c : cases) {
    // The statement runs once plainly for its answer and once more under PROFILE for the plan it
    // took.
    sql::Result r = mustExec(c.sql);
    std::vector<std::string> got{r.Tag};
    for (const std::string& l : lines(r.Rows)) got.push_back(l);
    EXPECT_EQ(got, c.want) << c.sql;
    std::vector<std::string> sp = spans(c.sql);
    EXPECT_EQ(hasSpan(sp, "unique-point-index"), c.unique) << c.sql;
  }
}

TEST_F(UniqueReadTest, NotFoundAnswersTheFullColumnList) {
  // With no row to read, the columns must still come out as for a found row, so a client sees the
  // same shape either way.
  sql::Result r = mustExec("SELECT * FROM users WHERE code = 'nobody'");
  EXPECT_EQ(r.Cols, (std::vector<sql::ResultCol>{{"vid", sql::OidText},
                                                 {"code", sql::OidText},
                                                 {"tenant", sql::OidText},
                                                 {"name", sql::OidText},
                                                 {"age", sql::OidInt8},
                                                 {"nick", sql::OidText}}));
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_EQ(r.Tag, "SELECT 0");
  // Unknown columns must be refused whether they stand in the select list or in the WHERE, even
  // though the key alone would find the row.
  EXPECT_EQ(errOf("SELECT nope FROM users WHERE code = 'k1'"), "sql: no column \"nope\" in \"users\"");
  EXPECT_EQ(errOf("SELECT name FROM users WHERE code = 'k1' AND nope = 'x'"), "sql: no column \"nope\" in \"users\"");
}

TEST_F(UniqueReadTest, ProfileShowsTheSeedOnTheFirstLookupAndThePointReadBeside) {
  restart();  // the unique index opens again on first use
  std::vector<std::string> first = spans("SELECT vid FROM users WHERE code = 'k1'");
  EXPECT_TRUE(hasSpan(first, "point-read")) << fmt::format("{}", fmt::join(first, "; "));
  auto counters = [](const std::vector<std::string>& sp) {
    for (const std::string& s : sp) {
      // sizeof counts the literal's closing null byte, so it is 19 for an 18-character name. The
      // cut therefore drops the name and the space after it and leaves just the counters.
      if (s.starts_with("unique-point-index ")) return s.substr(sizeof("unique-point-index"));
    }
    return std::string();
  };
  EXPECT_NE(counters(first).find("index_candidates=1"), std::string::npos) << counters(first);
  EXPECT_NE(counters(first).find("index_lookups=1"), std::string::npos) << counters(first);
  // The second lookup must find the index already open, so it reports no seed rows.
  std::vector<std::string> second = spans("SELECT vid FROM users WHERE code = 'k1'");
  EXPECT_NE(counters(second).find("index_seed_rows=0"), std::string::npos) << counters(second);
}

TEST_F(UniqueReadTest, ShapeOnlyReadsNothing) {
  sql::execCtx ctx;
  ctx.shapeOnly = true;
  auto root = prof::Begin("statement");
  ctx.span = root.get();
  sql::Select st = selectOf("SELECT name, age FROM users WHERE code = 'k1'");
  // Calls the plan directly so that the shape-only flag can be set. The check on the spans only
  // excludes the index span; others may be present.
  ASSERT_OK_AND_ASSIGN(sql::Result r, uniqueRowsSelect(*db_, table("users"), st, ctx));
  EXPECT_EQ(r.Cols, (std::vector<sql::ResultCol>{{"name", sql::OidText}, {"age", sql::OidInt8}}));
  EXPECT_TRUE(r.Rows.empty());
  for (const auto& child : root->Children) EXPECT_NE(child->Name, "unique-point-index");
}

// Random inserts, key moves, deletes, refused duplicates, folds, a restart and a VACUUM; after
// each round every key (and case variants of the case-insensitive one) is read through the
// unique point read and must equal both the model and the two-step read that confirms the
// index's row before reading it (UniqueLookup, then the point read by vid with the same WHERE).
class UniqueReadModelTest : public RowsDBTest {
 protected:
  // What one row should hold. A missing email or nick stands for NULL, and deleted rows stay in
  // the model until a VACUUM removes them.
  struct modelRow {
    std::optional<std::string> email, nick;
    int64_t n = 0;
    bool deleted = false;
  };

  static std::string lower(std::string s) {
    // The cast to unsigned char is required because std::tolower is undefined for negative char
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
  }
  // Whether a live row other than self holds the key (the nick compared folded).
  bool taken(const std::string& col, const std::string& key, const std::string& self = "") const {
    for (const auto& [vid, r] : model_) {
      if (r.deleted || vid == self) continue;
      if (col == "email" && r.email == key) return true;
      if (col == "nick" && r.nick && lower(*r.nick) == lower(key)) return true;
    }
    return false;
  }
  static std::string lit(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }

  // One write chosen by rng; a write the model says must collide is checked to be refused.
  void step(std::mt19937& rng) {
    // Keys are drawn from only 40 numbers, so collisions and the reuse of freed keys are frequent.
    auto pick = [&](const char* prefix, int n) { return fmt::format("{}{}", prefix, rng() % uint32_t(n)); };
    std::vector<std::string> live;
    for (const auto& [vid, r] : model_) {
      if (!r.deleted) live.push_back(vid);
    }
    const uint32_t op = rng() % 10;
    if (op < 4 || live.empty()) {
      modelRow r;
      if (rng() % 5 != 0) r.email = pick("e", 40);
      if (rng() % 3 != 0) r.nick = pick(rng() % 2 ? "N" : "n", 40);
      r.n = int64_t(rng() % 1000);
      const std::string sql =
          fmt::format("INSERT INTO u (email, nick, n) VALUES ({}, {}, {})", lit(r.email), lit(r.nick), r.n);
      // For a key already taken the statement must fail, and the model stays as it was. If the
      // database stored the row anyway, the error check fails here.
      if ((r.email && taken("email", *r.email)) || (r.nick && taken("nick", *r.nick))) {
        EXPECT_NE(errOf(sql), "") << sql;
        return;
      }
      model_[ids(mustExec(sql)).at(0)] = r;
      return;
    }
    const std::string& vid = live[rng() % live.size()];
    modelRow& r = model_[vid];
    if (op < 6) {
      const bool email = rng() % 2 == 0;
      const std::string col = email ? "email" : "nick";
      const std::string key = email ? pick("e", 40) : pick(rng() % 2 ? "N" : "n", 40);
      const std::string sql = fmt::format("UPDATE u SET {} = '{}' WHERE vid = '{}'", col, key, vid);
      // Passes the row's own id, as changing n5 to N5 in the same row is allowed while another
      // row's N5 would block it.
      if (taken(col, key, vid)) {
        EXPECT_NE(errOf(sql), "") << sql;
        return;
      }
      mustExec(sql);
      (email ? r.email : r.nick) = key;
    } else if (op < 8) {
      // Changes a column outside the keys, so the index entry stays right while the row behind it
      // changes; the next read must return the new n.
      r.n = int64_t(rng() % 1000);
      mustExec(fmt::format("UPDATE u SET n = {} WHERE vid = '{}'", r.n, vid));
    } else {
      mustExec(fmt::format("DELETE FROM u WHERE vid = '{}'", vid));
      r.deleted = true;
    }
  }

  // "vid|n" of the live row whose col equals key exactly.
  std::vector<std::string> modelAnswer(const std::string& col, const std::string& key) const {
    for (const auto& [vid, r] : model_) {
      if (r.deleted) continue;
      const std::optional<std::string>& v = col == "email" ? r.email : r.nick;
      if (v == key) return {fmt::format("{}|{}", vid, r.n)};
    }
    return {};
  }
  // The same answer by the two-step read: the row the index confirms, then read by vid.
  std::vector<std::string> confirmedAnswer(const std::string& col, const std::string& key) {
    // The lookup folds the nick, so it can report a row whose text differs from key. The second
    // condition in the statement below removes such a row, just as the direct read must.
    auto hit = db_->UniqueLookup(table("u"), col, record::Value::OfString(key));
    EXPECT_OK(hit);
    if (!hit.has_value() || !hit->Found) return {};
    return lines(mustExec(fmt::format("SELECT vid, n FROM u WHERE vid = '{}' AND {} = '{}'", hit->Entity, col, key))
                     .Rows);
  }

  // Reads 160 keys, four per number. Emails are only ever written with a small e, so the E
  // variants must find nothing; for nicks, n5 and N5 share one index key but at most one of them
  // can answer. Each answer is held against both the model and the two-step read.
  void checkAll(const std::string& when) {
    for (int i = 0; i < 40; i++) {
      for (const std::string& k :
           {fmt::format("e{}", i), fmt::format("E{}", i), fmt::format("N{}", i), fmt::format("n{}", i)}) {
        const std::string col = k[0] == 'e' || k[0] == 'E' ? "email" : "nick";
        const std::string sql = fmt::format("SELECT vid, n FROM u WHERE {} = '{}'", col, k);
        const std::vector<std::string> got = lines(mustExec(sql).Rows);
        EXPECT_EQ(got, modelAnswer(col, k)) << sql << " " << when;
        EXPECT_EQ(got, confirmedAnswer(col, k)) << sql << " " << when;
      }
    }
  }

  std::map<std::string, modelRow> model_;
};

TEST_F(UniqueReadModelTest, AnswersEqualTheModelAndTheConfirmedRead) {
  // The table is dropped and made again for the second seed, and the model is cleared with it, so
  // nothing from the first run may show through.
  for (uint32_t seed : {7u, 8u}) {
    mustExec("CREATE ROWS TABLE u (email text, nick text, n int, UNIQUE (email))");
    mustExec("CREATE UNIQUE INDEX u_nick ON u (nick) CASE INSENSITIVE");
    model_.clear();
    std::mt19937 rng(seed);
    for (int round = 0; round < 8; round++) {
      for (int k = 0; k < 60; k++) step(rng);
      const std::string when = fmt::format("seed {} round {}", seed, round);
      checkAll(when);
      // Of the eight rounds, 1, 4 and 7 merge the store, 4 restarts after its merge, and 6
      // vacuums. The other rounds change nothing between the two checks, so the second repeats the
      // reads on an unchanged table.
      if (round % 3 == 1) {
        ASSERT_OK(db_->Store().MergeNow());
      }
      if (round == 4) restart();
      if (round == 6) {
        mustExec("VACUUM u");
        // The vacuum drops deleted rows from the table, and the model follows. Expected answers do
        // not change, since deleted rows never counted.
        std::erase_if(model_, [](const auto& kv) { return kv.second.deleted; });
      }
      checkAll(when + " after its fold, restart or vacuum");
    }
    mustExec("DROP TABLE u");
  }
}

// ---- the unique point read's choice

TEST(UniqueReadFilterTest, ChoosesTheFirstEqualityOnASoleUniqueTextColumn) {
  // The choice depends only on the table definition and the statement, so both are made by hand
  // and no database is opened.
  auto chan = [](std::string name, record::Kind k) {
    catalog::Channel c;
    c.Name = std::move(name);
    c.Kind = k;
    return c;
  };
  catalog::Table t;
  t.Name = "users";
  t.Kind = "rows";
  t.Channels = {chan("code", record::KindString), chan("tenant", record::KindString), chan("age", record::KindF64),
                chan("email", record::KindString), chan("blob", record::KindBytes), chan("nick", record::KindString),
                chan("name", record::KindString)};
  // email is unique only together with tenant, and blob is unique but not text, so neither may be
  // chosen. name has no unique key at all, and by_nick is the one with case-insensitive keys.
  t.Uniques = {{"users_code_key", {"code"}, false},
               {"users_tenant_email_key", {"tenant", "email"}, false},
               {"users_blob_key", {"blob"}, false},
               {"by_nick", {"nick"}, true}};
  // Extra filters on other columns, a bounding box or v_epoch do not prevent the choice, and
  // neither do ORDER BY, LIMIT and OFFSET. Filters on vid, entity, ts or a key list do, as do
  // aggregates, DISTINCT and LATEST ON. The position of the equality among the filters does not
  // matter: "name = 'x' AND code = 'k1'" still picks code.
  struct choice {
    const char* sql;
    const char* col;  // null: not the unique point read
  } cases[] = {
      {"SELECT * FROM users WHERE code = 'k1'", "code"},
      {"SELECT vid, name FROM users WHERE age = 3 AND code = 'k1'", "code"},
      {"SELECT * FROM users WHERE name = 'x' AND code = 'k1'", "code"},
      {"SELECT * FROM users WHERE nick = 'Ann'", "nick"},
      {"SELECT * FROM users WHERE code = 'k1' ORDER BY ts DESC LIMIT 1 OFFSET 2", "code"},
      {"SELECT * FROM users WHERE code = 'k1' AND GEO_BBOX(name, 1, 2, 3, 4)", "code"},
      {"SELECT * FROM users WHERE code = 'k1' AND v_epoch = 3", "code"},
      {"SELECT * FROM users WHERE email = 'a@b'", nullptr},
      {"SELECT * FROM users WHERE tenant = 't' AND email = 'a@b'", nullptr},
      {"SELECT * FROM users WHERE blob = 'x'", nullptr},
      {"SELECT * FROM users WHERE code > 'k1'", nullptr},
      {"SELECT * FROM users WHERE code = 5", nullptr},
      {"SELECT * FROM users WHERE code IS NULL", nullptr},
      {"SELECT * FROM users WHERE missing = 'x'", nullptr},
      {"SELECT * FROM users WHERE code = 'k1' AND vid = 'x'", nullptr},
      {"SELECT * FROM users WHERE code = 'k1' AND vid > 'x'", nullptr},
      {"SELECT * FROM users WHERE code = 'k1' AND entity = 'x'", nullptr},
      {"SELECT * FROM users WHERE code = 'k1' AND ts >= 5", nullptr},
      {"SELECT count(*) FROM users WHERE code = 'k1'", nullptr},
      {"SELECT DISTINCT entity FROM users WHERE code = 'k1'", nullptr},
      {"SELECT * FROM users WHERE code = 'k1' LATEST ON ts PARTITION BY entity", nullptr},
      {"SELECT * FROM users WHERE key IN ('a', 'b') AND code = 'k1'", nullptr},
  };
  for (const choice& c : cases) {
    std::optional<sql::ColFilter> f = uniqueReadFilter(t, selectOf(c.sql));
    if (c.col == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.sql;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.sql;
    // The returned filter must be the equality on the unique column itself, not the first filter
    // of the WHERE.
    EXPECT_EQ(f->Col, c.col) << c.sql;
    EXPECT_EQ(f->Op, "=") << c.sql;
  }
}

}  // namespace
}  // namespace vorn::rows
