// Rows reads end to end against the real executable: psql's point read by vid, a filtered
// scan, a geo radius ordered by distance and ORDER BY ts DESC, each checked against the rows
// the test wrote; count(*) by vid, filtered and in the feed form; Describe of a rows SELECT;
// a streamed scan in batches; a long scan cancelled over libpq and a sort ended by
// statement_timeout, the connection usable afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "testing/pq/pq.h"

namespace vorn {
namespace {

using e2e::kPsql;
using testing::Conn;
using testing::Res;

constexpr const char* kCanceled = "canceling statement due to user request";

class RowsReadE2ETest : public e2e::NodeTest {
 protected:
  RowsReadE2ETest() : NodeTest("vorn_e2e_rows_read") {}
  void SetUp() override {
    NodeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(e2e::PrepareRoot(root_, "d1"), nullptr);
  }
  Conn connect() { return testing::Connect(pgPort_, "admin", "adminpw", "d1"); }
  // Inserts rows (n, pad) with n = 0 .. count-1 in statements of 5000 rows.
  void fillWide(PGconn* c, int count) {
    ASSERT_TRUE(testing::Exec(c, "CREATE ROWS TABLE wide (n int, pad text)").ok);
    const std::string pad(100, 'p');
    for (int at = 0; at < count; at += 5000) {
      std::string sql = "INSERT INTO wide (n, pad) VALUES ";
      for (int i = at; i < std::min(count, at + 5000); ++i) sql += fmt::format("{}({}, '{}')", i == at ? "" : ",", i, pad);
      testing::Answer a = testing::Exec(c, sql);
      ASSERT_TRUE(a.ok) << a.error;
    }
  }
};

struct place {
  std::string name;
  double price;
  double lat, lon;
};

TEST_F(RowsReadE2ETest, PsqlReadsAnswerWhatWasWritten) {
  if (::access(kPsql, X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  startNode();
  const std::vector<place> places = {
      {"cafe", 4.5, 52.52, 13.40}, {"bar", 12, 52.53, 13.41}, {"shop", 30, 52.60, 13.50},
      {"kiosk", 2, 52.5201, 13.4001}, {"far", 8, 48.14, 11.58}, {"mill", 12, 52.54, 13.38},
  };
  std::vector<std::string> stmts = {"CREATE ROWS TABLE places (name text, price float64, pos geo)"};
  for (const place& p : places) {
    stmts.push_back(fmt::format("INSERT INTO places (name, price, pos) VALUES ('{}', {}, '{},{}')", p.name, p.price,
                                p.lat, p.lon));
  }
  auto w = psql(stmts);
  ASSERT_EQ(w.Status, 0) << w.Stderr;
  std::vector<std::string> out = testing::SplitLines(w.Stdout);
  // CREATE TABLE, then per INSERT its id and its tag.
  ASSERT_EQ(out.size(), 1 + 2 * places.size()) << w.Stdout;
  std::vector<std::string> ids;
  for (size_t i = 0; i < places.size(); ++i) ids.push_back(out[1 + 2 * i]);

  auto del = psql({fmt::format("DELETE FROM places WHERE vid = '{}'", ids[2])});
  ASSERT_EQ(del.Status, 0) << del.Stderr;

  // The point read, the deleted row and an unknown id.
  auto point = psql({fmt::format("SELECT vid, name, price FROM places WHERE vid = '{}'", ids[1]),
                     fmt::format("SELECT name FROM places WHERE vid = '{}'", ids[2]),
                     "SELECT name FROM places WHERE vid = 'nope'"});
  ASSERT_EQ(point.Status, 0) << point.Stderr;
  EXPECT_EQ(point.Stdout, ids[1] + "|bar|12\n");

  // A filtered scan answers in ascending price, equal prices in vid order.
  std::vector<std::pair<double, size_t>> cheap;
  for (size_t i = 0; i < places.size(); ++i) {
    if (i != 2 && places[i].price >= 4) cheap.push_back({places[i].price, i});
  }
  std::stable_sort(cheap.begin(), cheap.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string want;
  for (auto& [price, i] : cheap) want += places[i].name + "\n";
  auto filtered = psql({"SELECT name FROM places WHERE price >= 4"});
  ASSERT_EQ(filtered.Status, 0) << filtered.Stderr;
  EXPECT_EQ(filtered.Stdout, want);

  // A 5 km radius around the first place, ordered by distance.
  std::vector<std::pair<double, size_t>> near;
  for (size_t i = 0; i < places.size(); ++i) {
    constexpr double kRad = M_PI / 180;
    const double dlat = (places[i].lat - places[0].lat) * kRad, dlon = (places[i].lon - places[0].lon) * kRad;
    const double a = std::pow(std::sin(dlat / 2), 2) +
                     std::cos(places[0].lat * kRad) * std::cos(places[i].lat * kRad) * std::pow(std::sin(dlon / 2), 2);
    const double d = 2 * 6371008.8 * std::asin(std::sqrt(a));
    if (i != 2 && d <= 5000) near.push_back({d, i});
  }
  std::sort(near.begin(), near.end());
  want.clear();
  for (auto& [d, i] : near) want += places[i].name + "\n";
  auto geo = psql({fmt::format("SELECT name FROM places WHERE GEO_DWITHIN(pos, {}, {}, 5000) ORDER BY geo_distance",
                               places[0].lat, places[0].lon)});
  ASSERT_EQ(geo.Status, 0) << geo.Stderr;
  EXPECT_EQ(geo.Stdout, want);
  EXPECT_GE(near.size(), 3u);

  // ORDER BY ts DESC: descending vid, the deleted row left out.
  want.clear();
  for (size_t i = places.size(); i-- > 0;) {
    if (i != 2) want += places[i].name + "\n";
  }
  auto desc = psql({"SELECT name FROM places ORDER BY ts DESC"});
  ASSERT_EQ(desc.Status, 0) << desc.Stderr;
  EXPECT_EQ(desc.Stdout, want);

  // count(*) by vid, filtered, and the feed form that counts the deleted row too.
  auto counts = psql({fmt::format("SELECT count(*) FROM places WHERE vid = '{}'", ids[0]),
                      fmt::format("SELECT count(*) FROM places WHERE vid = '{}'", ids[2]),
                      "SELECT count(*) FROM places WHERE price = 12", "SELECT count(*) FROM places",
                      "SELECT count(*) FROM places WHERE v_rev > 0", "SELECT count(*) FROM places WHERE v_deleted = 1"});
  ASSERT_EQ(counts.Status, 0) << counts.Stderr;
  EXPECT_EQ(counts.Stdout, fmt::format("1\n0\n2\n{}\n{}\n1\n", places.size() - 1, places.size()));

  // A refusal through psql, exact text.
  auto refused = psql({"SELECT DISTINCT name FROM places"});
  EXPECT_NE(refused.Status, 0);
  EXPECT_NE(refused.Stderr.find("sql: DISTINCT is supported on a timeseries entity only"), std::string::npos)
      << refused.Stderr;
}

TEST_F(RowsReadE2ETest, DescribeAnswersColumnsAndStreamsInBatches) {
  startNode();
  Conn c = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing::Exec(c.get(), "CREATE ROWS TABLE t (n int, ok bool)").ok);
  std::string sql = "INSERT INTO t (n, ok) VALUES ";
  for (int i = 0; i < 300; ++i) sql += fmt::format("{}({}, {})", i ? "," : "", i, i % 2 ? "true" : "false");
  ASSERT_TRUE(testing::Exec(c.get(), sql).ok);

  Res prep(PQprepare(c.get(), "sel", "SELECT vid, n, ok, v_rev FROM t WHERE n >= 0", 0, nullptr));
  ASSERT_EQ(PQresultStatus(prep.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  Res desc(PQdescribePrepared(c.get(), "sel"));
  ASSERT_EQ(PQresultStatus(desc.get()), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
  ASSERT_EQ(PQnfields(desc.get()), 4);
  const char* names[] = {"vid", "n", "ok", "v_rev"};
  const Oid oids[] = {25, 20, 16, 20};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(PQfname(desc.get(), i), names[i]);
    EXPECT_EQ(PQftype(desc.get(), i), oids[i]);
  }
  EXPECT_EQ(PQntuples(desc.get()), 0);
  Res run(PQexecPrepared(c.get(), "sel", 0, nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(PQresultStatus(run.get()), PGRES_TUPLES_OK) << PQerrorMessage(c.get());
  ASSERT_EQ(PQntuples(run.get()), 300);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(std::string(PQgetvalue(run.get(), i, 1)), std::to_string(i));
  EXPECT_STREQ(PQgetvalue(run.get(), 1, 2), "t");

  // Single-row mode shows every row of a streamed scan; the tag counts them all.
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT * FROM t"), 1);
  ASSERT_EQ(PQsetSingleRowMode(c.get()), 1);
  int rows = 0;
  std::string tag;
  while (PGresult* r = PQgetResult(c.get())) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) ++rows;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) tag = PQcmdStatus(r);
    PQclear(r);
  }
  EXPECT_EQ(rows, 300);
  EXPECT_EQ(tag, "SELECT 300");
}

TEST_F(RowsReadE2ETest, CancelEndsALongScan) {
  startNode();
  Conn c = connect();
  ASSERT_NE(c, nullptr);
  fillWide(c.get(), 300000);
  // The client reads nothing until the cancel is sent, so the streamed scan of about 40 MB
  // is still running when the cancel arrives.
  ASSERT_EQ(PQsendQuery(c.get(), "SELECT * FROM wide"), 1);
  ::usleep(200000);
  PGcancel* cancel = PQgetCancel(c.get());
  ASSERT_NE(cancel, nullptr);
  char err[256];
  ASSERT_EQ(PQcancel(cancel, err, sizeof err), 1) << err;
  PQfreeCancel(cancel);
  std::string message;
  int64_t got = 0;
  while (PGresult* r = PQgetResult(c.get())) {
    if (PQresultStatus(r) == PGRES_FATAL_ERROR) message = PQresultErrorMessage(r);
    if (PQresultStatus(r) == PGRES_TUPLES_OK) got += PQntuples(r);
    PQclear(r);
  }
  EXPECT_NE(message.find(kCanceled), std::string::npos) << message << " after " << got << " rows";
  testing::Answer after = testing::Exec(c.get(), "SELECT count(*) FROM wide");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.Lines(), (std::vector<std::string>{"300000"}));
}

TEST_F(RowsReadE2ETest, StatementTimeoutEndsACollectedSort) {
  startNode();
  {
    Conn c = connect();
    ASSERT_NE(c, nullptr);
    fillWide(c.get(), 100000);
  }
  node_->Signal(SIGTERM);
  ASSERT_EQ(node_->Wait(), 0) << node_->Stderr();
  startNode("[engine]\nstatement_timeout = \"1ms\"\n");
  Conn c = connect();
  ASSERT_NE(c, nullptr);
  testing::Answer sorted = testing::Exec(c.get(), "SELECT n FROM wide WHERE n >= 0");
  EXPECT_FALSE(sorted.ok);
  EXPECT_NE(sorted.error.find(kCanceled), std::string::npos) << sorted.error;
  testing::Answer desc = testing::Exec(c.get(), "SELECT n FROM wide ORDER BY ts DESC");
  EXPECT_FALSE(desc.ok);
  EXPECT_NE(desc.error.find(kCanceled), std::string::npos) << desc.error;
  // The point read makes no cancel test and the connection stays usable.
  testing::Answer point = testing::Exec(c.get(), "SELECT n FROM wide WHERE vid = 'none'");
  EXPECT_TRUE(point.ok) << point.error;
}

}  // namespace
}  // namespace vorn
