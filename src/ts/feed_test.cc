// The sync drain run as a follower runs it (repeat WHERE v_seq > N LIMIT k with the highest
// v_seq received): every stamped row exactly once and in order, from the ts sequence index
// while hot, from the cold index after a restart, free idle polls through the dry sentinel,
// never a row above a number still in flight, across TRUNCATE and DROP/CREATE; the refusals
// in their order; SHOW SYNC.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "testing/store/store.h"
#include "ts/feed.h"
#include "ts/ts_testing.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

using namespace vorn::sql;
using sql::Result;

// What a follower keeps of one row.
struct pulled {
  int64_t seq = 0;
  std::string ent;
  int64_t ts = 0;
  Cell x;
  friend bool operator==(const pulled&, const pulled&) = default;
  friend void PrintTo(const pulled& p, std::ostream* os) { *os << p.seq << ":" << p.ent << "@" << p.ts; }
};

class Feed : public TsPlanTest {
 protected:
  void SetUp() override {
    TsPlanTest::SetUp();
    mustExec("CREATE TABLE t (x DOUBLE, n BIGINT) WITH (SYNC)");
  }

  struct page {
    Result res;
    std::map<std::string, int64_t> pick;  // the counters of feed-pick
  };
  vorn::Result<page> drain(std::string_view q, const cancelFn& canceled = nullptr) {
    Select s = parseSelect(q);
    catalog::Table t = table("t");
    std::vector<colspec> cols = resolve(t, s, true);
    auto root = prof::Begin("select");
    ASSIGN_OR_RETURN(Result res, tsFeed(*db_, t, cols, s, execCtx{.span = root.get(), .canceled = canceled}));
    page p{std::move(res), {}};
    for (const auto& c : root->Children) {
      if (c->Name == "feed-pick") p.pick.insert(c->Counters.begin(), c->Counters.end());
    }
    return p;
  }

  // Pulls pages of k until one comes back empty, as a follower does; appends what it got.
  void follow(int64_t& cursor, int k, std::vector<pulled>& got, std::string_view extra = "") {
    for (;;) {
      auto p = drain(fmt::format("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > {}{} LIMIT {}", cursor, extra, k));
      ASSERT_OK(p);
      if (p->res.Rows.empty()) return;
      for (const Row& r : p->res.Rows) {
        got.push_back(pulled{std::get<int64_t>(r[3]), std::get<std::string>(r[0]), std::get<int64_t>(r[1]), r[2]});
        cursor = std::get<int64_t>(r[3]);
      }
    }
  }

  // Writes n rows (entities round robin, one INSERT per batch rows) and returns them as a
  // follower must receive them.
  std::vector<pulled> write(int n, int batch, int64_t seq0, int64_t ts0 = 1000, int ents = 7) {
    std::vector<pulled> out;
    for (int i = 0; i < n; i += batch) {
      std::string q = "INSERT INTO t (entity, ts, x) VALUES ";
      for (int j = i; j < std::min(n, i + batch); j++) {
        std::string ent = "e" + std::to_string(j % ents);
        int64_t ts = ts0 + (j / ents) * 10;
        q += fmt::format("{}('{}', {}, {})", j == i ? "" : ", ", ent, ts, double(j) + 0.5);
        out.push_back(pulled{seq0 + j, ent, ts, double(j) + 0.5});
      }
      mustExec(q);
    }
    return out;
  }

  std::vector<int64_t> showSync(std::string_view tab = "t") {
    auto r = exec(fmt::format("SHOW SYNC FROM {}", tab));
    EXPECT_OK(r);
    if (!r.has_value() || r->Rows.size() != 1) return {};
    const Row& row = r->Rows[0];
    return {std::get<bool>(row[0]) ? 1 : 0, std::get<int64_t>(row[1]), std::get<int64_t>(row[2]), std::get<int64_t>(row[3])};
  }
};

TEST_F(Feed, HotThenColdAfterRestartThenDry) {
  std::vector<pulled> want = write(500, 60, 1);
  auto first = drain("SELECT * FROM t WHERE v_seq > 0 LIMIT 100");
  ASSERT_OK(first);
  EXPECT_EQ(first->pick, (std::map<std::string, int64_t>{{"index", 1}}));
  ASSERT_EQ(first->res.Cols.size(), 5u);
  EXPECT_EQ(first->res.Cols[4], (ResultCol{"v_seq", OidInt8}));
  EXPECT_EQ(first->res.Cols[3], (ResultCol{"n", OidInt8}));
  EXPECT_EQ(first->res.Tag, "SELECT 100");

  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 37, got);
  EXPECT_EQ(got, want);

  // Number 501 is drawn and given back without a row (a failed append): the follower's last
  // v_seq stays below the write sequence.
  {
    catalog::Table t = table("t");
    std::vector<record::RowDelta> lost = {testing::Row(t.ID, "e0", 1, {})};
    auto rel = dbm::StampTSSeq(*db_, t, lost);
    ASSERT_OK(rel);
  }
  // After a restart the index is empty: the cold index answers, is consumed at the end and
  // leaves a sentinel, so the polls at the end read nothing.
  restart();
  cursor = 0;
  got.clear();
  int64_t coldPages = 0;
  for (;;) {
    auto p = drain(fmt::format("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > {} LIMIT 200", cursor));
    ASSERT_OK(p);
    if (p->res.Rows.empty()) {
      EXPECT_EQ(p->pick, (std::map<std::string, int64_t>{{"cold_dry", 1}}));
      break;
    }
    EXPECT_EQ(p->pick, (std::map<std::string, int64_t>{{"cold_index", 1}}));
    coldPages++;
    for (const Row& r : p->res.Rows) {
      got.push_back(pulled{std::get<int64_t>(r[3]), std::get<std::string>(r[0]), std::get<int64_t>(r[1]), r[2]});
      cursor = std::get<int64_t>(r[3]);
    }
  }
  EXPECT_EQ(coldPages, 3);
  EXPECT_EQ(got, want);
  auto idle = drain("SELECT entity, v_seq FROM t WHERE v_seq > 500 LIMIT 10");
  ASSERT_OK(idle);
  EXPECT_EQ(idle->pick, (std::map<std::string, int64_t>{{"cold_dry", 1}}));

  // A clean restart continues the sequence; new rows after the restart prime the index
  // above the old ones, and a follower at the old end gets exactly the new rows.
  std::vector<pulled> more = write(30, 30, 502, 900000);
  got.clear();
  follow(cursor, 8, got);
  EXPECT_EQ(got, more);
  auto hot = drain("SELECT entity, v_seq FROM t WHERE v_seq > 510 LIMIT 10");
  ASSERT_OK(hot);
  EXPECT_EQ(hot->pick, (std::map<std::string, int64_t>{{"index", 1}}));
  // The cursor at the write sequence: no rows and no pick at all.
  auto end = drain("SELECT entity, v_seq FROM t WHERE v_seq > 531 LIMIT 10");
  ASSERT_OK(end);
  EXPECT_TRUE(end->res.Rows.empty());
  EXPECT_TRUE(end->pick.empty());
}

// Pages spread over hundreds of entities, hot and cold.
TEST_F(Feed, PagesOverManyEntities) {
  std::vector<pulled> want = write(3000, 500, 1, 1000, 450);
  ASSERT_OK(db_->Store().MergeNow());
  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 700, got);
  EXPECT_EQ(got, want);
  restart();
  cursor = 0;
  got.clear();
  follow(cursor, 700, got);
  EXPECT_EQ(got, want);
}

TEST_F(Feed, PagingFormsAndTheEntityForm) {
  std::vector<pulled> want = write(40, 40, 1);
  auto ge = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq >= 5 LIMIT 3");
  auto gt = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 4 LIMIT 3");
  ASSERT_TRUE(ge.has_value() && gt.has_value());
  EXPECT_EQ(ge->res.Rows, gt->res.Rows);
  auto off = drain("SELECT v_seq FROM t WHERE v_seq > 10 LIMIT 3 OFFSET 2");
  ASSERT_OK(off);
  EXPECT_EQ(off->res.Rows, (std::vector<Row>{{int64_t(13)}, {int64_t(14)}, {int64_t(15)}}));

  // One entity: its own rows, found by a scan of its v_seq channel.
  std::vector<pulled> e3;
  for (const pulled& p : want) {
    if (p.ent == "e3") e3.push_back(p);
  }
  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 2, got, " AND entity = 'e3'");
  EXPECT_EQ(got, e3);
  auto one = drain("SELECT entity, v_seq FROM t WHERE v_seq > 0 AND entity = 'e3' LIMIT 100");
  ASSERT_OK(one);
  EXPECT_EQ(one->pick, (std::map<std::string, int64_t>{{"fragments_scanned", int64_t(e3.size())}}));
}

// Two rows of one entity at one ts are two rows of the feed, each with its own cells.
TEST_F(Feed, RowsSharingATimestampKeepTheirOwnCells) {
  mustExec("INSERT INTO t (entity, ts, x, n) VALUES ('a', 1000, 1.5, 1), ('a', 1000, 2.5, 2), ('b', 1000, 3.5, 3)");
  mustExec("INSERT INTO t (entity, ts, x, n) VALUES ('a', 1000, 4.5, 4)");
  const std::vector<Row> want = {{std::string("a"), int64_t(1000), 1.5, int64_t(1), int64_t(1)},
                                 {std::string("a"), int64_t(1000), 2.5, int64_t(2), int64_t(2)},
                                 {std::string("b"), int64_t(1000), 3.5, int64_t(3), int64_t(3)},
                                 {std::string("a"), int64_t(1000), 4.5, int64_t(4), int64_t(4)}};
  auto hot = drain("SELECT * FROM t WHERE v_seq > 0 LIMIT 10");
  ASSERT_OK(hot);
  EXPECT_EQ(hot->res.Rows, want);
  ASSERT_OK(db_->Store().MergeNow());
  restart();
  auto cold = drain("SELECT * FROM t WHERE v_seq > 0 LIMIT 10");
  ASSERT_OK(cold);
  EXPECT_EQ(cold->res.Rows, want);
}

// Numbers drawn by a writer that has not released them hold the watermark: nothing above it
// is returned, SHOW SYNC shows the write sequence and the watermark apart.
// Rows of an entity sharing a ts where a column is missing from some of them: the store keeps
// no row identity for channel values, so a channel with fewer values than rows there gives
// every one of those rows the same cell (null for FillNone, the ts's newest value when held)
// instead of the k-th value landing on another row; a channel with a value per row keeps
// each value on its row. Hot and after a merge and restart alike.
TEST_F(Feed, RowsSharingATimestampNeverTakeAnotherRowsValue) {
  mustExec("DROP TABLE t");
  mustExec("CREATE TABLE t (x DOUBLE, n BIGINT, h DOUBLE FILL HOLD) WITH (SYNC)");
  mustExec("INSERT INTO t (entity, ts, h) VALUES ('a', 500, 3.5)");
  mustExec("INSERT INTO t (entity, ts, x, n, h) VALUES ('a', 1000, 1.5, NULL, NULL), ('a', 1000, 2.5, 7, 9.5), "
           "('b', 1000, 4.5, 8, NULL), ('b', 1000, 5.5, 9, 6.5)");
  const Cell null;
  const std::vector<Row> want = {
      {std::string("a"), int64_t(500), null, null, 3.5, int64_t(1)},
      // n: one value for two rows, so neither row is given 7; h: the newest value of the ts.
      {std::string("a"), int64_t(1000), 1.5, null, 9.5, int64_t(2)},
      {std::string("a"), int64_t(1000), 2.5, null, 9.5, int64_t(3)},
      // n has a value per row: each keeps its own.
      {std::string("b"), int64_t(1000), 4.5, int64_t(8), 6.5, int64_t(4)},
      {std::string("b"), int64_t(1000), 5.5, int64_t(9), 6.5, int64_t(5)},
  };
  for (bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold" : "hot");
    if (cold) {
      ASSERT_OK(db_->Store().MergeNow());
      restart();
    }
    auto p = drain("SELECT * FROM t WHERE v_seq > 0 LIMIT 10");
    ASSERT_OK(p);
    EXPECT_EQ(p->res.Rows, want);
  }
}

// A DELETE on a mutable table hides its entity's rows at or before the tombstone, also rows
// written afterwards with older timestamps; the ts sequence index and a cold index built
// before the DELETE still list them, and the follower must never receive them (not even as
// rows of NULL cells), nor stop early at a page whose rows are all hidden.
TEST_F(Feed, DeletedRowsOfMutableTablesAreNeverDrained) {
  mustExec("DROP TABLE t");
  mustExec("CREATE TABLE t (x DOUBLE, n BIGINT) WITH (MUTABLE, SYNC)");
  std::vector<pulled> want = write(140, 20, 1);  // 7 entities, 20 rows each, ts well in the past
  auto hide = [&](std::vector<pulled>& rows, const std::set<std::string>& gone) {
    std::erase_if(rows, [&](const pulled& p) { return gone.count(p.ent) != 0; });
  };
  for (const char* e : {"e0", "e1", "e2", "e3", "e4"}) mustExec(fmt::format("DELETE FROM t WHERE entity = '{}'", e));
  hide(want, {"e0", "e1", "e2", "e3", "e4"});
  // Written after the DELETE: a statement with an old ts is refused whole (the row would stay
  // hidden), a future one is seen.
  const int64_t future = 4102444800000;  // 2100-01-01
  auto old = exec(fmt::format("INSERT INTO t (entity, ts, x) VALUES ('e0', 5000, 1.5), ('e0', {}, 2.5)", future));
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(old.error().message().starts_with("sql: entity \"e0\" was deleted up to ts ")) << old.error().message();
  mustExec(fmt::format("INSERT INTO t (entity, ts, x) VALUES ('e0', {}, 2.5)", future));
  want.push_back(pulled{141, "e0", future, 2.5});

  for (int k : {1, 3, 1000}) {
    SCOPED_TRACE(k);
    int64_t cursor = 0;
    std::vector<pulled> got;
    follow(cursor, k, got);  // runs of five hidden rows: pages of 1 and 3 must reach past them
    EXPECT_EQ(got, want);
  }
  auto bare = drain("SELECT entity, v_seq FROM t WHERE v_seq > 0 LIMIT 1000");  // reads no cells
  ASSERT_OK(bare);
  EXPECT_EQ(bare->res.Rows.size(), want.size());
  auto offset = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 0 LIMIT 2 OFFSET 3");
  ASSERT_OK(offset);
  ASSERT_EQ(offset->res.Rows.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(offset->res.Rows[0][3]), want[3].seq);
  EXPECT_EQ(std::get<int64_t>(offset->res.Rows[1][3]), want[4].seq);

  // After a restart a cold index is built by the first page and kept; a DELETE after that
  // build hides rows the kept index still lists.
  restart();
  auto p = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 0 LIMIT 1");
  ASSERT_OK(p);
  EXPECT_EQ(p->pick, (std::map<std::string, int64_t>{{"cold_index", 1}, {"visibility_batches", 1}}));
  ASSERT_EQ(p->res.Rows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(p->res.Rows[0][3]), want[0].seq);
  mustExec("DELETE FROM t WHERE entity = 'e6'");
  hide(want, {"e6"});
  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 2, got);
  EXPECT_EQ(got, want);
}

// A DELETE takes the entity's rows out of the drain's sources too: a page after a large
// DELETE checks one batch against the store instead of re-reading batch after batch of
// hidden rows, hot (the ts sequence index) and after a restart (a cold index built before the
// DELETE is evicted by it).
TEST_F(Feed, DeleteLeavesNoHiddenRowsInTheDrainSources) {
  mustExec("DROP TABLE t");
  mustExec("CREATE TABLE t (x DOUBLE, n BIGINT) WITH (MUTABLE, SYNC)");
  std::vector<pulled> want = write(700, 70, 1);  // 7 entities, 100 rows each, round robin
  auto keepOnly = [&](const std::string& ent) {
    std::erase_if(want, [&](const pulled& p) { return p.ent != ent; });
  };
  for (int e = 0; e < 6; e++) mustExec(fmt::format("DELETE FROM t WHERE entity = 'e{}'", e));
  keepOnly("e6");
  auto p = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 0 LIMIT 50");
  ASSERT_OK(p);
  EXPECT_EQ(p->pick, (std::map<std::string, int64_t>{{"index", 1}, {"visibility_batches", 1}}));
  ASSERT_EQ(p->res.Rows.size(), 50u);
  EXPECT_EQ(std::get<int64_t>(p->res.Rows[0][3]), want[0].seq);

  mustExec("INSERT INTO t (entity, ts, x) VALUES ('e7', 999999, 0.5)");
  want.push_back(pulled{701, "e7", 999999, 0.5});
  restart();
  p = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 0 LIMIT 10");  // builds a cold index
  ASSERT_OK(p);
  mustExec("DELETE FROM t WHERE entity = 'e6'");
  keepOnly("e7");
  p = drain("SELECT entity, ts, x, v_seq FROM t WHERE v_seq > 0 LIMIT 10");
  ASSERT_OK(p);
  EXPECT_EQ(p->pick, (std::map<std::string, int64_t>{{"cold_index", 1}, {"visibility_batches", 1}}));
  ASSERT_EQ(p->res.Rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(p->res.Rows[0][0]), "e7");
}

TEST_F(Feed, NumbersInFlightHoldThePage) {
  write(10, 10, 1);
  catalog::Table t = table("t");
  auto seqCh = t.Channel("v_seq")->ID;
  std::vector<record::RowDelta> held = {testing::Row(t.ID, "w", 5000, {testing::F64(t.Channel("x")->ID, 11)}),
                                        testing::Row(t.ID, "w", 5001, {testing::F64(t.Channel("x")->ID, 12)}),
                                        testing::Row(t.ID, "w", 5002, {testing::F64(t.Channel("x")->ID, 13)})};
  auto rel = dbm::StampTSSeq(*db_, t, held);  // numbers 11 to 13, in flight
  ASSERT_OK(rel);
  write(1, 1, 14, 6000);  // number 14, stored and released
  EXPECT_EQ(showSync(), (std::vector<int64_t>{1, 1, 14, 10}));
  auto p = drain("SELECT v_seq FROM t WHERE v_seq > 10 LIMIT 10");
  ASSERT_OK(p);
  EXPECT_TRUE(p->res.Rows.empty());
  ASSERT_OK(db_->Store().AppendBatch(held));
  dbm::CommitTSSeq(*db_, t, held);
  rel->Release();
  EXPECT_EQ(showSync(), (std::vector<int64_t>{1, 1, 14, 14}));
  p = drain("SELECT v_seq FROM t WHERE v_seq > 10 LIMIT 10");
  ASSERT_OK(p);
  EXPECT_EQ(p->res.Rows, (std::vector<Row>{{int64_t(11)}, {int64_t(12)}, {int64_t(13)}, {int64_t(14)}}));
  (void)seqCh;
}

// A follower draining while writers insert gets every row exactly once, in order.
TEST_F(Feed, ConcurrentWritersAndAFollower) {
  constexpr int kWriters = 3, kBatches = 40, kRows = 5;
  std::vector<std::thread> ws;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; w++) {
    ws.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        std::string q = "INSERT INTO t (entity, ts, n) VALUES ";
        for (int r = 0; r < kRows; r++) q += fmt::format("{}('w{}', {}, {})", r ? ", " : "", w, b * kRows + r, b * kRows + r);
        if (!exec(q).has_value()) failures++;
      }
    });
  }
  int64_t cursor = 0;
  std::vector<int64_t> seqs;
  std::map<std::string, std::vector<int64_t>> perWriter;
  const size_t total = size_t(kWriters * kBatches * kRows);
  while (seqs.size() < total) {
    auto p = drain(fmt::format("SELECT entity, n, v_seq FROM t WHERE v_seq > {} LIMIT 7", cursor));
    ASSERT_OK(p);
    for (const Row& r : p->res.Rows) {
      int64_t s = std::get<int64_t>(r[2]);
      ASSERT_GT(s, cursor);
      cursor = s;
      seqs.push_back(s);
      perWriter[std::get<std::string>(r[0])].push_back(std::get<int64_t>(r[1]));
    }
    if (p->res.Rows.empty()) std::this_thread::yield();
  }
  for (auto& t : ws) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every number once: the numbers of all writers are 1..total without a gap.
  for (size_t i = 0; i < seqs.size(); i++) ASSERT_EQ(seqs[i], int64_t(i + 1));
  for (int w = 0; w < kWriters; w++) {
    std::vector<int64_t> ns = perWriter["w" + std::to_string(w)];
    ASSERT_EQ(ns.size(), size_t(kBatches * kRows));
    for (size_t i = 0; i < ns.size(); i++) ASSERT_EQ(ns[i], int64_t(i)) << "w" << w;
  }
}

TEST_F(Feed, TruncateAndRecreateAskForAFullResync) {
  write(20, 20, 1);
  mustExec("TRUNCATE TABLE t");
  auto stale = drain("SELECT v_seq FROM t WHERE v_seq > 5 AND v_epoch = 1 LIMIT 10");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            "sql: sync epoch is now 2 (cursor holds 1) — the table was rebuilt; resync in full");
  // The new epoch from the start: only the rows written after the TRUNCATE.
  std::vector<pulled> after = write(6, 6, 21);
  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 4, got, " AND v_epoch = 2");
  EXPECT_EQ(got, after);

  // Dropped and created again under the same name: the sequence starts again, and the epoch
  // is a new one, so the old cursor is refused instead of skipping rows.
  mustExec("DROP TABLE t");
  mustExec("CREATE TABLE t (x DOUBLE, n BIGINT) WITH (SYNC)");
  std::vector<pulled> again = write(30, 30, 1);
  auto old = drain("SELECT v_seq FROM t WHERE v_seq > 26 AND v_epoch = 2 LIMIT 10");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(), "sql: sync epoch is now 3 (cursor holds 2) — the table was rebuilt; resync in full");
  auto beyond = drain("SELECT v_seq FROM t WHERE v_seq > 31 LIMIT 10");
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(),
            "sql: cursor 31 is beyond the table's write sequence — the table was rebuilt; resync in full");
  cursor = 0;
  got.clear();
  follow(cursor, 9, got, " AND v_epoch = 3");
  EXPECT_EQ(got, again);
}

TEST_F(Feed, RefusalsInOrder) {
  mustExec("CREATE TABLE plain (x DOUBLE)");
  write(3, 3, 1);
  const struct {
    std::string q;
    std::string msg;
  } cases[] = {
      {"SELECT x FROM plain WHERE v_seq > 0 LIMIT 1", "sql: \"plain\" has no sync feed — ALTER TABLE plain SET SYNC first"},
      {"SELECT count(x) FROM t WHERE v_seq > 0 LIMIT 1", "sql: aggregates do not combine with the v_seq drain"},
      {"SELECT x FROM t WHERE v_seq > 0 ORDER BY ts DESC LIMIT 1",
       "sql: the drain is WHERE v_seq > N LIMIT k — ascending, time-unfiltered (filter after the pull)"},
      {"SELECT x FROM t WHERE v_seq > 0 AND ts >= 5 LIMIT 1",
       "sql: the drain is WHERE v_seq > N LIMIT k — ascending, time-unfiltered (filter after the pull)"},
      {"SELECT x FROM t WHERE v_seq > 0", "sql: the drain pages — LIMIT is required"},
      {"SELECT x FROM t WHERE v_seq > 0 LIMIT 0", "sql: the drain pages — LIMIT is required"},
      {"SELECT x FROM t WHERE v_epoch = 7 AND v_seq > 0 LIMIT 1",
       "sql: sync epoch is now 1 (cursor holds 7) — the table was rebuilt; resync in full"},
      {"SELECT x FROM t WHERE v_epoch = 1 AND x > 5 LIMIT 10", "sql: the drain needs a cursor — WHERE v_seq > N"},
      {"SELECT x FROM t WHERE v_epoch = 1 LIMIT 10", "sql: the drain needs a cursor — WHERE v_seq > N"},
      {"SELECT x FROM t WHERE v_seq > 'abc' LIMIT 1", "sql: v_seq cursor must be an integer"},
      {"SELECT x FROM t WHERE v_seq < 5 LIMIT 1", "sql: the drain cursor is v_seq > N (or >=)"},
      {"SELECT x FROM t WHERE v_seq > 4 LIMIT 1", "sql: cursor 4 is beyond the table's write sequence — the table was rebuilt; resync in full"},
  };
  for (const auto& c : cases) {
    Select s = parseSelect(c.q);
    catalog::Table t = table(s.Table);
    auto r = tsFeed(*db_, t, resolve(t, s, true), s, execCtx{});
    ASSERT_FALSE(r.has_value()) << c.q;
    EXPECT_EQ(r.error().message(), c.msg) << c.q;
  }
  // A synced table whose column went away.
  catalog::Table noSeq = table("t");
  std::erase_if(noSeq.Channels, [](const catalog::Channel& ch) { return ch.Name == "v_seq"; });
  Select s = parseSelect("SELECT x FROM t WHERE v_seq > 0 LIMIT 1");
  auto r = tsFeed(*db_, noSeq, resolve(noSeq, s, true), s, execCtx{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: \"t\" has no v_seq channel");
}

TEST_F(Feed, ColdBuildIsCancellable) {
  write(20000, 2000, 1);
  restart();
  int calls = 0;
  auto p = drain("SELECT v_seq FROM t WHERE v_seq > 0 LIMIT 10", [&] { return ++calls >= 2; });
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrCanceled));
  // The failed build left nothing behind: the next drain builds and answers.
  auto ok = drain("SELECT v_seq FROM t WHERE v_seq > 0 LIMIT 10");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->res.Rows.size(), 10u);
}

// The caches belong to one open database: closing it lets them go, and a database opened
// again never meets the old entries.
TEST_F(Feed, CachesGoWithTheirDatabase) {
  write(50, 50, 1);
  restart();
  auto p = drain("SELECT v_seq FROM t WHERE v_seq > 0 LIMIT 10");  // builds a cold index
  ASSERT_OK(p);
  EXPECT_GE(coldCacheEntriesForTesting(), 1u);
  restart();
  EXPECT_EQ(coldCacheEntriesForTesting(), 0u);
  // Drained to the end (sentinel stored), then the table is dropped: both entries go.
  int64_t cursor = 0;
  std::vector<pulled> got;
  follow(cursor, 100, got);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(coldCacheEntriesForTesting(), 1u);  // the sentinel
  mustExec("DROP TABLE t");
  EXPECT_EQ(coldCacheEntriesForTesting(), 0u);
}

TEST_F(Feed, ShowSync) {
  mustExec("CREATE TABLE never (x DOUBLE)");
  EXPECT_EQ(showSync("never"), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(showSync("t"), (std::vector<int64_t>{1, 1, 0, 0}));
  write(3, 3, 1);
  auto r = exec("SHOW SYNC FROM t");
  ASSERT_OK(r);
  EXPECT_EQ(r->Cols, (std::vector<ResultCol>{{"enabled", OidBool}, {"epoch", OidInt8}, {"seq", OidInt8}, {"watermark", OidInt8}}));
  EXPECT_EQ(r->Tag, "SHOW");
  EXPECT_EQ(showSync("t"), (std::vector<int64_t>{1, 1, 3, 3}));
  // Sync switched off keeps its epoch and sequence.
  mustExec("ALTER TABLE t SET SYNC OFF");
  EXPECT_EQ(showSync("t"), (std::vector<int64_t>{0, 1, 3, 3}));
  auto none = exec("SHOW SYNC FROM nope");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "sql: no table \"nope\"");
  catalog::TableSpec rows;
  rows.Rows = true;
  ASSERT_OK(db_->Cat().CreateTableSpec("r", rows, {}));
  auto rr = exec("SHOW SYNC FROM r");
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().message(), "sql: SHOW SYNC is a timeseries feature (rows tables sync via v_rev)");
}

}  // namespace
}  // namespace vorn::ts
