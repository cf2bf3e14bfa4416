// The rows sync feed against a real database: cursor pages from the row revision index and
// the scan path for every other shape, the write-sequence refusal, revisions a writer still
// holds, rebuilds after a restart, and a follower that pages through inserts, updates and
// deletes while they happen, compared with the revision history the test wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "rows/read_cells.h"
#include "rows/read_plans.h"
#include "rows/read_scan.h"
#include "rows/rows_testing.h"
#include "rows/table.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

using testing::lines;

// Runs rowsFeed directly on a notes table, so a test picks the projected columns itself and sees
// the plan's own spans and errors. Which path answers is decided by the statement text alone: an
// ascending v_rev > or >= with a LIMIT reads the revision index, anything else scans.
class FeedTest : public RowsDBTest {
 protected:
  void SetUp() override {
    RowsDBTest::SetUp();
    mustExec("CREATE ROWS TABLE notes (body text, n int, spare text)");
  }

  // The feed plan over the projection cols, after the vacuum-horizon check every rows SELECT
  // runs before it.
  vorn::Result<sql::Result> feed(std::string_view text, std::vector<std::string> cols = {"v_rev", "v_deleted", "body"},
                                 prof::Span* span = nullptr, sql::cancelFn canceled = {}) {
    // The projection is built from cols, and the column list in the SQL text is not consulted. So
    // "SELECT * ... WHERE v_rev > 0 LIMIT 2" with the default cols gives lines such as "1|f|a":
    // revision, deleted flag, body.
    catalog::Table t = table("notes");
    sql::Select st = selectOf(text);
    std::vector<proj> projection;
    std::vector<sql::ResultCol> rcols;
    for (const std::string& c : cols) {
      // vid is the row's id and not a channel of the table, so it takes the id projection, which
      // rowsFeed fills from the candidate itself instead of a column read.
      if (c == "vid") {
        projection.push_back(idProj());
        rcols.push_back({"vid", sql::OidText});
        continue;
      }
      std::optional<catalog::Channel> ch = t.Channel(c);
      EXPECT_TRUE(ch.has_value()) << c;
      if (!ch.has_value()) return Error::New("no column");
      // The result column must be taken before the next line moves the channel into the
      // projection.
      rcols.push_back(resultColOf(*ch));
      projection.push_back(proj{.ch = std::move(*ch)});
    }
    // This check produces the "below the vacuum horizon" refusals. rowsFeed by itself refuses only
    // cursors above the highest revision, so without this step the restore, truncate and drop
    // tests would get answers for stale cursors.
    RETURN_IF_ERROR(checkVacuumHorizon(t, st));
    sql::execCtx ctx;
    ctx.span = span;
    ctx.canceled = std::move(canceled);
    return rowsFeed(*db_, t, st, ctx, projection, std::move(rcols));
  }
  std::vector<std::string> feedLines(std::string_view text) {
    // A failed feed is recorded as a test failure and then answered as no lines, so a case that
    // expects an empty page cannot pass on an error.
    auto r = feed(text);
    EXPECT_OK(r) << text;
    return r.has_value() ? lines(r->Rows) : std::vector<std::string>{};
  }
  std::string insert(std::string_view body) {
    return ids(mustExec(fmt::format("INSERT INTO notes (body) VALUES ('{}')", body))).at(0);
  }
};

TEST_F(FeedTest, CursorPagesAnswerEachRowOnceAtItsLatestRevision) {
  // The three inserts take revisions 1, 2 and 3, and the expected lines below depend on that
  // numbering.
  std::string a = insert("a");
  insert("b");
  insert("c");
  // ">= 3" is read as the cursor 2, so it still returns revision 3. "> 3" equals the highest
  // revision and is an empty page, not a refusal. With LIMIT 1 OFFSET 1 the index is asked for 2
  // entries and the first is dropped afterwards, which leaves revision 2.
  struct page {
    const char* sql;
    std::vector<std::string> want;
  } first[] = {
      {"SELECT * FROM notes WHERE v_rev > 0 LIMIT 2", {"1|f|a", "2|f|b"}},
      {"SELECT * FROM notes WHERE v_rev > 2 LIMIT 2", {"3|f|c"}},
      {"SELECT * FROM notes WHERE v_rev > 3 LIMIT 2", {}},
      {"SELECT * FROM notes WHERE v_rev >= 3 LIMIT 2", {"3|f|c"}},
      {"SELECT * FROM notes WHERE v_rev > 0 LIMIT 1 OFFSET 1", {"2|f|b"}},
  };
  for (const page& p : first) EXPECT_EQ(feedLines(p.sql), p.want) << p.sql;

  // The update moves the row from revision 1 to 4, so it leaves its old place and appears once, at
  // the end. A follower that already read revision 1 meets it again only as the change at 4.
  mustExec(fmt::format("UPDATE notes SET body = 'a2' WHERE vid = '{}'", a));
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 0 LIMIT 10"),
            (std::vector<std::string>{"2|f|b", "3|f|c", "4|f|a2"}));
  // The deleted row stays in the feed as revision 5 with v_deleted true and its last body, which
  // is how a follower learns of the deletion.
  mustExec(fmt::format("DELETE FROM notes WHERE vid = '{}'", a));
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 0 LIMIT 10"),
            (std::vector<std::string>{"2|f|b", "3|f|c", "5|t|a2"}));
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 4 LIMIT 10"), (std::vector<std::string>{"5|t|a2"}));
}

TEST_F(FeedTest, ScanShapesAnswerInTheirOrder) {
  std::vector<std::string> id;
  for (const char* b : {"a", "b", "c", "d"}) id.push_back(insert(b));
  mustExec(fmt::format("DELETE FROM notes WHERE vid = '{}'", id[1]));  // 5
  mustExec(fmt::format("UPDATE notes SET body = 'a2' WHERE vid = '{}'", id[0]));  // 6
  // Row ids are not assumed to ascend in insert order, so the order expected of the equality scans
  // is sorted here.
  std::vector<std::string> byID = id;
  std::sort(byID.begin(), byID.end());
  // None of these shapes fits the index path. Range comparisons are sorted by revision, then
  // reversed for DESC, then sliced: "> 3 DESC LIMIT 2" picks 4, 5, 6, turns them into 6, 5, 4 and
  // keeps 6, 5. Slicing before the reversal would give 5, 4.
  struct shape {
    const char* sql;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT * FROM notes WHERE v_rev > 0", {"3|f|c", "4|f|d", "5|t|b", "6|f|a2"}},
      {"SELECT * FROM notes WHERE v_rev > 0 ORDER BY ts DESC", {"6|f|a2", "5|t|b", "4|f|d", "3|f|c"}},
      {"SELECT * FROM notes WHERE v_rev > 3 ORDER BY ts DESC LIMIT 2", {"6|f|a2", "5|t|b"}},
      {"SELECT * FROM notes WHERE v_rev <= 4", {"3|f|c", "4|f|d"}},
      {"SELECT * FROM notes WHERE v_rev > 0 OFFSET 3", {"6|f|a2"}},
      {"SELECT * FROM notes WHERE v_deleted = 1", {"5|t|b"}},
  };
  for (const shape& c : cases) EXPECT_EQ(feedLines(c.sql), c.want) << c.sql;

  // Equality and v_deleted comparisons answer in row id order.
  ASSERT_OK_AND_ASSIGN(sql::Result live, feed("SELECT vid FROM notes WHERE v_deleted = 0", {"vid"}));
  // The scan passes over rows that hold no v_deleted value, so finding the three live rows here
  // also depends on inserts having stored one.
  std::vector<std::string> wantLive;
  for (const std::string& v : byID) {
    if (v != id[1]) wantLive.push_back(v);
  }
  EXPECT_EQ(lines(live.Rows), wantLive);
  ASSERT_OK_AND_ASSIGN(sql::Result one, feed("SELECT vid FROM notes WHERE v_rev = 4", {"vid"}));
  EXPECT_EQ(lines(one.Rows), (std::vector<std::string>{id[3]}));
}

TEST_F(FeedTest, CursorBeyondTheWriteSequenceIsRefused) {
  for (int i = 0; i < 7; ++i) insert("x");
  const std::string refusal =
      "sql: cursor 100 is beyond the table's write sequence (7) — the table was rebuilt; resync in full";
  // The refusal compares doubles: the last revision the follower claims to hold against the
  // highest known, 7. ">= 101" claims 100 and is refused, though the message prints the literal
  // 101. ">= 8" claims 7 and is answered. 7.5 is refused although it truncates to 7, and 1e30 is
  // compared before any clamping to int64. "< 100" is not a cursor and passes.
  struct cursor {
    const char* sql;
    std::string err;  // empty: answered
  } cases[] = {
      {"SELECT * FROM notes WHERE v_rev > 100 LIMIT 10", refusal},
      {"SELECT * FROM notes WHERE v_rev > 100", refusal},
      {"SELECT * FROM notes WHERE v_rev >= 101 LIMIT 10", "sql: cursor 101 is beyond the table's write sequence (7) — the table was rebuilt; resync in full"},
      {"SELECT * FROM notes WHERE v_rev > 7.5 LIMIT 10", "sql: cursor 7.5 is beyond the table's write sequence (7) — the table was rebuilt; resync in full"},
      {"SELECT * FROM notes WHERE v_rev > 1e30 LIMIT 10", "sql: cursor 1e+30 is beyond the table's write sequence (7) — the table was rebuilt; resync in full"},
      {"SELECT * FROM notes WHERE v_rev > 7 LIMIT 10", ""},
      {"SELECT * FROM notes WHERE v_rev >= 8 LIMIT 10", ""},
      {"SELECT * FROM notes WHERE v_rev < 100", ""},
  };
  for (const cursor& c : cases) {
    auto r = feed(c.sql);
    if (c.err.empty()) {
      EXPECT_OK(r) << c.sql;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message(), c.err) << c.sql;
  }
}

TEST_F(FeedTest, RevisionsAWriterHoldsStayHiddenUntilReleased) {
  insert("a");
  insert("b");  // 2
  catalog::Table t = table("notes");
  ASSERT_OK_AND_ASSIGN(syncCols sc, syncChans(*db_, t));
  // Drawing a revision without writing its row stands for a writer in progress. As long as it is
  // held, the watermark stays under 4, so the row written next must not be shown: a follower that
  // moved its cursor to 4 would never see revision 3.
  ASSERT_OK_AND_ASSIGN(dbm::DrawnRev held, nextRev(*db_, t, sc.rev));  // 3, not yet written
  insert("c");                                                          // 4
  // The first statement takes the index and the second, lacking a LIMIT, the scan. Both have to
  // apply the watermark in the same way.
  for (const char* sql : {"SELECT * FROM notes WHERE v_rev > 2 LIMIT 10", "SELECT * FROM notes WHERE v_rev > 2"}) {
    EXPECT_EQ(feedLines(sql), std::vector<std::string>{}) << sql;
  }
  // Once released, revision 4 becomes visible. No row carries 3, so the feed simply has a gap in
  // its numbers there.
  held.Release.Release();
  for (const char* sql : {"SELECT * FROM notes WHERE v_rev > 2 LIMIT 10", "SELECT * FROM notes WHERE v_rev > 2"}) {
    EXPECT_EQ(feedLines(sql), (std::vector<std::string>{"4|f|c"})) << sql;
  }
}

TEST_F(FeedTest, OtherColumnsShowCurrentValuesAndNullForColumnsNeverWritten) {
  std::string a = insert("a");
  mustExec(fmt::format("UPDATE notes SET n = 5 WHERE vid = '{}'", a));
  insert("b");
  // body is asked for twice to check that one column read fills both places. The update of n left
  // body as "a", while spare was never written and so stays NULL. vid and v_rev come from the
  // candidates, not from the column read.
  ASSERT_OK_AND_ASSIGN(sql::Result r, feed("SELECT * FROM notes WHERE v_rev > 0 LIMIT 10",
                                           {"body", "vid", "n", "spare", "body", "v_rev"}));
  EXPECT_EQ(r.Cols[2], (sql::ResultCol{"n", sql::OidInt8}));
  // The second row's id is taken from the answer, as the insert's return value was not kept; only
  // a's id is checked independently.
  std::string b = std::get<std::string>(r.Rows.at(1)[1]);
  EXPECT_EQ(lines(r.Rows), (std::vector<std::string>{fmt::format("a|{}|5|NULL|a|2", a),
                                                      fmt::format("b|{}|NULL|NULL|b|3", b)}));
  EXPECT_EQ(r.Tag, "SELECT 2");
}

TEST_F(FeedTest, IndexIsSeededOnceAndRebuiltAfterARestart) {
  for (int i = 0; i < 5; ++i) insert(fmt::format("r{}", i));
  // With revisions 1 to 5 in the table, the cursor 1 and LIMIT 3 select revisions 2, 3 and 4.
  const char* sql = "SELECT * FROM notes WHERE v_rev > 1 LIMIT 3";
  auto root = prof::Begin("statement");
  ASSERT_OK_AND_ASSIGN(sql::Result r, feed(sql, {"v_rev", "v_deleted", "body"}, root.get()));
  ASSERT_EQ(root->Children.size(), 2u);
  EXPECT_EQ(root->Children[0]->Name, "feed-pick");
  EXPECT_EQ(root->Children[0]->Counters["index_candidates"], 3);
  // rows_seen is counted by the scan path only, so 0 together with 3 index candidates shows that
  // the index answered.
  EXPECT_EQ(root->Children[0]->Counters["rows_seen"], 0);
  EXPECT_EQ(root->Children[1]->Name, "feed-fill");
  EXPECT_EQ(root->Children[1]->Counters["rows"], 3);
  std::vector<std::string> before = lines(r.Rows);
  // The same page must come back from an index seeded again from the stored rows, and the insert
  // after it must continue the numbering at 6.
  restart();
  EXPECT_EQ(feedLines(sql), before);
  insert("r5");
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 5 LIMIT 3"), (std::vector<std::string>{"6|f|r5"}));
}

TEST_F(FeedTest, ScanPathPollsTheCancelTestAndTheMemoryBudget) {
  for (int i = 0; i < 3; ++i) insert("x");
  // The scan tests for cancellation at its very first row and then at intervals, so three rows are
  // enough to meet the test.
  auto r = feed("SELECT * FROM notes WHERE v_rev > 0", {"v_rev"}, nullptr, [] { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(sql::ErrCanceled));

  const int64_t budget = sql::QueryMemBudget.load();
  // The budget holds exactly two rows of one cell. LIMIT 10 finds three candidates and goes over
  // it; LIMIT 2 fits, because the budget is applied to the page after slicing.
  sql::QueryMemBudget.store(sql::approxRowBytes(1) * 2);
  auto over = feed("SELECT * FROM notes WHERE v_rev > 0 LIMIT 10", {"v_rev"});
  auto within = feed("SELECT * FROM notes WHERE v_rev > 0 LIMIT 2", {"v_rev"});
  // The budget is shared by all statements, so it is put back before the first assertion that
  // could leave the test early.
  sql::QueryMemBudget.store(budget);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(sql::ErrQueryMemory));
  ASSERT_OK(within);
  EXPECT_EQ(within->Rows.size(), 2u);
}

// A follower pages with a cursor while writes land between its pages; what it sees must be
// the history the writes made: each row's latest state, every change after the cursor once.
TEST_F(FeedTest, FollowerSeesEveryChangeOnceInRevisionOrder) {
  std::mt19937 rng(11);
  struct state {
    int64_t rev;
    bool del;
    std::string body;
  };
  std::map<std::string, state> rows;  // what the writes made
  std::vector<std::string> all;
  std::map<std::string, state> seen;  // what the follower holds
  int64_t cursor = 0;
  int64_t lastRev = 0;
  // One random write, or none when the chosen row is already deleted. The model takes the revision
  // from the stored row after the write, so it makes no guess about how numbers are handed out.
  auto write = [&](int i) {
    std::string body = fmt::format("v{}", i);
    if (all.empty() || rng() % 3 == 0) {
      std::string id = insert(body);
      all.push_back(id);
      rows[id] = {revOf("notes", id), false, body};
      return;
    }
    const std::string& id = all[rng() % all.size()];
    if (rows[id].del) return;
    if (rng() % 4 == 0) {
      mustExec(fmt::format("DELETE FROM notes WHERE vid = '{}'", id));
      // A deletion keeps the row's last body in the model, as the feed still returns it with the
      // deleted row.
      rows[id] = {revOf("notes", id), true, rows[id].body};
    } else {
      mustExec(fmt::format("UPDATE notes SET body = '{}' WHERE vid = '{}'", body, id));
      rows[id] = {revOf("notes", id), false, body};
    }
  };
  auto follow = [&]() {
    // Pages of 4 are read until one comes back empty. A row written several times since the last
    // page shows up once, at its latest revision.
    for (;;) {
      ASSERT_OK_AND_ASSIGN(sql::Result page,
                           feed(fmt::format("SELECT vid, v_rev, v_deleted, body FROM notes WHERE v_rev > {} LIMIT 4",
                                            cursor),
                                {"vid", "v_rev", "v_deleted", "body"}));
      if (page.Rows.empty()) return;
      for (const sql::Row& r : page.Rows) {
        int64_t rev = std::get<int64_t>(r[1]);
        // lastRev is never reset, so the order is checked across pages, rounds and the restart as
        // well as within a page.
        ASSERT_GT(rev, lastRev) << "revisions out of order or repeated";
        lastRev = rev;
        seen[std::get<std::string>(r[0])] = {rev, std::get<bool>(r[2]), std::get<std::string>(r[3])};
      }
      cursor = lastRev;
    }
  };
  for (int round = 0; round < 12; ++round) {
    int n = 1 + int(rng() % 9);
    for (int i = 0; i < n; ++i) write(round * 100 + i);
    follow();
    // The restart comes after the follower caught up, so round 7 continues with an old cursor on a
    // rebuilt index.
    if (round == 6) restart();
  }
  // Rows inserted and deleted between two pages still reach the follower as deleted rows, so both
  // maps must hold the same ids.
  ASSERT_EQ(seen.size(), rows.size());
  for (const auto& [id, s] : rows) {
    EXPECT_EQ(seen[id].rev, s.rev) << id;
    EXPECT_EQ(seen[id].del, s.del) << id;
    EXPECT_EQ(seen[id].body, s.body) << id;
  }
}

// After RESTORE or TRUNCATE a follower's old cursor is refused with "resync in full", never
// answered with a gap; a new follower reads the rebuilt index.
TEST_F(FeedTest, RestoreAndTruncateRefuseOldCursors) {
  for (int i = 0; i < 3; ++i) insert(fmt::format("s{}", i));
  mustExec("SNAPSHOT notes AS before");
  insert("late1");
  insert("late2");  // 5
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 3 LIMIT 10"),
            (std::vector<std::string>{"4|f|late1", "5|f|late2"}));
  mustExec("RESTORE notes TO before");
  // The horizon lands one above the highest revision handed out, 5. Even a follower that had read
  // everything is refused, since it may hold late1 and late2, which the restore took away.
  EXPECT_EQ(table("notes").VacuumRev, 6);
  for (int cursor : {0, 3, 5}) {
    auto r = feed(fmt::format("SELECT * FROM notes WHERE v_rev > {} LIMIT 10", cursor));
    ASSERT_FALSE(r.has_value()) << cursor;
    EXPECT_EQ(r.error().message(),
              fmt::format("sql: cursor {} is below the vacuum horizon (6) — deletions before it are purged; resync in full",
                          cursor));
  }
  insert("after");  // 7
  // A cursor exactly at the horizon is accepted. Only "after" is returned, so the restored rows
  // lie at or below revision 6.
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 6 LIMIT 10"), (std::vector<std::string>{"7|f|after"}));
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev >= 7"), (std::vector<std::string>{"7|f|after"}));

  mustExec("TRUNCATE notes");
  EXPECT_EQ(table("notes").VacuumRev, 8);
  // With revisions up to 18 in place, cursor 7 is no longer beyond the write sequence, so only the
  // horizon of 8 can refuse it.
  for (int i = 0; i < 10; ++i) insert(fmt::format("t{}", i));  // 9..18, past every old cursor
  auto r = feed("SELECT * FROM notes WHERE v_rev > 7 LIMIT 10");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "sql: cursor 7 is below the vacuum horizon (8) — deletions before it are purged; resync in full");
  auto fresh = feed("SELECT * FROM notes WHERE v_rev > 8 LIMIT 3");
  ASSERT_OK(fresh);
  EXPECT_EQ(lines(fresh->Rows), (std::vector<std::string>{"9|f|t0", "10|f|t1", "11|f|t2"}));
}

// A rows table made again under a dropped table's name numbers its revisions above every one
// the dropped table handed out, and its horizon sits above them: a follower's cursor into the
// old table is refused instead of silently skipping the new table's first rows (before, the
// new table started again at 1, so a cursor at 2 missed revisions 1 and 2 of the new table).
TEST_F(FeedTest, TableMadeAgainUnderADroppedNameRefusesEveryOldCursor) {
  auto refusal = [](int64_t cursor, int64_t horizon) {
    return fmt::format(
        "sql: cursor {} is below the vacuum horizon ({}) — deletions before it are purged; resync in full", cursor,
        horizon);
  };
  // Tries each cursor from 0 to upTo, since a single accepted one would let an old follower skip
  // rows.
  auto expectRefused = [&](int64_t upTo, int64_t horizon, std::string_view when) {
    for (int64_t cursor = 0; cursor <= upTo; ++cursor) {
      auto r = feed(fmt::format("SELECT * FROM notes WHERE v_rev > {} LIMIT 10", cursor));
      ASSERT_FALSE(r.has_value()) << when << ": cursor " << cursor;
      EXPECT_EQ(r.error().message(), refusal(cursor, horizon)) << when;
    }
  };
  std::string a = insert("x");
  for (int i = 0; i < 3; ++i) insert("x");
  mustExec(fmt::format("UPDATE notes SET body = 'x2' WHERE vid = '{}'", a));  // 5
  mustExec("DROP TABLE notes");
  mustExec("CREATE ROWS TABLE notes (body text, n int, spare text)");
  EXPECT_EQ(table("notes").VacuumRev, 6);
  insert("y");
  insert("y");
  expectRefused(5, 6, "made again");
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 6 LIMIT 10"), (std::vector<std::string>{"7|f|y", "8|f|y"}));
  // The other limit is measured against the new table: its highest revision is 8, so 100 is
  // refused as beyond the sequence.
  auto beyond = feed("SELECT * FROM notes WHERE v_rev > 100 LIMIT 10");
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(),
            "sql: cursor 100 is beyond the table's write sequence (8) — the table was rebuilt; resync in full");

  // The floor is kept with the catalog: a restart and a second drop keep raising it.
  restart();
  EXPECT_EQ(table("notes").VacuumRev, 6);
  expectRefused(5, 6, "after a restart");
  insert("z");  // 9
  mustExec("DROP TABLE notes");
  // The restart happens while no table of that name exists, so the floor has to survive without
  // the table: z took 9, the new horizon is 10 and the next insert gets 11.
  restart();
  mustExec("CREATE ROWS TABLE notes (body text, n int, spare text)");
  EXPECT_EQ(table("notes").VacuumRev, 10);
  insert("w");
  expectRefused(9, 10, "made a third time");
  EXPECT_EQ(feedLines("SELECT * FROM notes WHERE v_rev > 10 LIMIT 10"), (std::vector<std::string>{"11|f|w"}));

  // A name whose rows table never handed out a revision starts at 1 with no horizon.
  mustExec("CREATE ROWS TABLE spare (body text)");
  mustExec("DROP TABLE spare");
  mustExec("CREATE ROWS TABLE spare (body text)");
  EXPECT_EQ(table("spare").VacuumRev, 0);
}

}  // namespace
}  // namespace vorn::rows
