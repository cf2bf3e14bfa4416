// SAMPLE BY, the sync drain and SHOW SYNC through ExecSession, as a client's statement text
// reaches them: the planner's routing, DESC and paging of the buckets, the drain's SELECT *
// with v_seq last, PROFILE's spans and counters.
#include <gtest/gtest.h>

#include "sql/sql.h"
#include "ts/ts_testing.h"

namespace vorn::ts {
namespace {

using testing::MemUsers;

using namespace vorn::sql;
using sql::Result;

// Fixture that runs statement text through ExecSession as the owner "alice", on the manager and
// database that TsPlanTest sets up.
class TsPlanSession : public TsPlanTest {
 protected:
  void SetUp() override {
    TsPlanTest::SetUp();
    ASSERT_OK(users_.Create("alice", "pw", UserRow{.DB = "app", .Owner = true}));
    sess_.User = "alice";
    sess_.Owner = true;
    sess_.Users = &users_;
    sess_.Mgr = mgr_.get();
    sess_.DB = db_;
    // Runs last, once the session's user, manager and database are filled in.
    ServeTimeSeries(sess_);
  }
  void TearDown() override {
    // The session's hold on the database is dropped before the base fixture tears down.
    sess_.DB.reset();
    TsPlanTest::TearDown();
  }
  // A failed statement is reported with its text and yields an empty Result, so the test goes on
  // and later comparisons fail instead of reading a missing value.
  Result mustRun(std::string_view q) {
    auto r = ExecSession(sess_, q);
    EXPECT_OK(r) << q;
    return r.has_value() ? std::move(*r) : Result{};
  }
  MemUsers users_;
  Session sess_;
};

TEST_F(TsPlanSession, SampleByDrainAndShowSync) {
  mustRun("CREATE TABLE m (v DOUBLE, k BIGINT) WITH (SYNC)");
  // Rows take v_seq 1 to 5 in VALUES order, across both entities.
  mustRun("INSERT INTO m (entity, ts, v, k) VALUES ('e', 500, 1, 1), ('e', 1500, 2, 2), ('e', 1600, 4, 3), "
          "('f', 1500, 9, 4), ('e', 4200, 8, 5)");

  // The samples at 1500 and 1600 share bucket 1000: avg (2 + 4) / 2 = 3, count 2, last k 3. Empty
  // buckets 2000 and 3000 are not listed, and LIMIT 2 cuts bucket 0.
  Result s = mustRun("SELECT ts, avg(v), count(v), last(k) FROM m WHERE entity = 'e' AND ts >= 0 AND ts <= 4999 "
                     "SAMPLE BY 1s ORDER BY ts DESC LIMIT 2");
  EXPECT_EQ(s.Cols, (std::vector<ResultCol>{{"ts", OidInt8}, {"avg(v)", OidFloat8}, {"count(v)", OidInt8}, {"last(k)", OidInt8}}));
  EXPECT_EQ(s.Rows, (std::vector<Row>{{int64_t(4000), 8.0, int64_t(1), int64_t(5)}, {int64_t(1000), 3.0, int64_t(2), int64_t(3)}}));
  EXPECT_EQ(s.Tag, "SELECT 2");
  // Filled buckets count for paging: OFFSET 2 skips 0 and 1000, then 2000 and 3000 repeat the 3.0
  // of bucket 1000.
  Result f = mustRun("SELECT ts, avg(v) FROM m WHERE entity = 'e' AND ts >= 0 AND ts <= 4999 SAMPLE BY 1s FILL(PREV) LIMIT 2 OFFSET 2");
  EXPECT_EQ(f.Rows, (std::vector<Row>{{int64_t(2000), 3.0}, {int64_t(3000), 3.0}}));

  // Rows come in v_seq order, not entity order: f (4) precedes e (5).
  Result d = mustRun("SELECT * FROM m WHERE v_seq > 3 LIMIT 10");
  EXPECT_EQ(d.Cols, (std::vector<ResultCol>{{"entity", OidText}, {"ts", OidInt8}, {"v", OidFloat8}, {"k", OidInt8}, {"v_seq", OidInt8}}));
  EXPECT_EQ(d.Rows, (std::vector<Row>{{std::string("f"), int64_t(1500), 9.0, int64_t(4), int64_t(4)},
                                      {std::string("e"), int64_t(4200), 8.0, int64_t(5), int64_t(5)}}));
  EXPECT_EQ(d.Tag, "SELECT 2");

  Result p = mustRun("PROFILE SELECT entity, v_seq FROM m WHERE v_seq > 0 AND v_epoch = 1 LIMIT 3");
  std::string text;
  // Joins every string cell, so the searches below don't depend on the profile's row or column
  // layout.
  for (const Row& r : p.Rows) {
    for (const Cell& c : r) {
      if (const auto* str = std::get_if<std::string>(&c)) text += *str + "\n";
    }
  }
  EXPECT_NE(text.find("feed-pick"), std::string::npos) << text;
  EXPECT_NE(text.find("index=1"), std::string::npos) << text;
  EXPECT_NE(text.find("feed-fill"), std::string::npos) << text;

  Result ss = mustRun("SHOW SYNC FROM m");
  // Both fives agree with the five inserted rows, the last of which has v_seq 5.
  EXPECT_EQ(ss.Rows, (std::vector<Row>{{true, int64_t(1), int64_t(5), int64_t(5)}}));
  EXPECT_EQ(ss.Tag, "SHOW");
}

}  // namespace
}  // namespace vorn::ts
