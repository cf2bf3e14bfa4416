// The rows SELECT and count against a brute-force model: random tables with live and deleted
// rows, NULLs, texts and geo positions, partly merged into files, read by a table of query
// shapes through ExecSession and through ExecSessionStream with a recording sink. Each answer
// must equal the model's filter and sort, and the profile must show the plan each shape takes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geo/geo.h"
#include "rows/rows_testing.h"
#include "testing/sql/doubles.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

// One row as the model holds it.
struct modelRow {
  // An empty optional stands for NULL, in this field and the three below.
  std::optional<std::string> name;
  std::optional<int64_t> n;
  std::optional<double> price;
  std::optional<std::pair<double, double>> pos;
  bool deleted = false;
};

// The dwithin text in shapes() repeats these three numbers as literals; the model and the SQL
// agree only while both are changed together.
constexpr double kLat = 0.5, kLon = 0.5, kRadius = 30000;

// Metres from the query centre to the stored cell's centre, as the store keeps positions.
double distanceOf(const std::pair<double, double>& p) {
  // The round trip through the encoding moves the point to its cell's centre. Measuring from the
  // raw point could put a row near the radius on the other side of it, or swap two close
  // neighbours.
  geo::LatLon c = geo::Decode(*geo::Encode(p.first, p.second));
  return geo::Haversine(kLat, kLon, c.Lat, c.Lon);
}

// vid means no sort key: expect() gives every row key 0 and the map's own order remains.
enum class order { vid, price, n, dist };

// One query shape: its WHERE (and ORDER BY) text, the model's test, its order and the span
// that names its plan.
struct shape {
  std::string where;
  // Tests the WHERE clause only; expect() drops deleted rows itself. For a shape ordered by price,
  // n or distance it must also reject NULL in that column, because the sort key is read without a
  // check.
  std::function<bool(const std::string& vid, const modelRow&)> keep;
  order by = order::vid;
  // Looked for in the PROFILE output; an empty name skips that check.
  std::string span;
  bool feed = false;  // counts deleted rows too
};

class RowsPlanModelTest : public RowsDBTest {
 protected:
  // Keyed by vid, so iteration gives the ascending vid order that unsorted shapes expect. Deleted
  // rows stay in, flagged, for the feed queries and the reads of dead ids.
  std::map<std::string, modelRow> model_;

  // Does no escaping, so the text must not contain a quote; the generated names are single
  // letters.
  static std::string litOf(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
  // std::to_string prints a double with six decimals, which is enough for the half-step prices:
  // 3.5 is sent as 3.500000.
  template <class T>
  static std::string litOf(const std::optional<T>& v) {
    return v ? std::to_string(*v) : "NULL";
  }
  // Coordinates are thousandths, so six decimals carry them in full: 0.123 becomes 0.123000.
  static std::string posOf(const std::optional<std::pair<double, double>>& p) {
    return p ? "'" + std::to_string(p->first) + "," + std::to_string(p->second) + "'" : "NULL";
  }

  // Random rows, updates and deletes, with a merge into files half way.
  void build(uint32_t seed) {
    // The engine's sequence is fixed by its seed, so adding, removing or reordering draws below
    // changes all the data that follows.
    std::mt19937 rng(seed);
    auto chance = [&](int pct) { return int(rng() % 100) < pct; };
    mustExec("CREATE ROWS TABLE t (name text, n int, price float64, pos geo)");
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int batch = 0; batch < 6; ++batch) {
      std::string sql = "INSERT INTO t (name, n, price, pos) VALUES ";
      std::vector<modelRow> added;
      for (int i = 0; i < 60; ++i) {
        modelRow r;
        // Batches 0 to 2 use only a to d, and the merge comes after batch 2. The names e to h
        // therefore exist only in rows inserted after it, which is why the shapes expect a
        // different plan for 'g' than for 'a'.
        if (!chance(10)) r.name = names[rng() % (batch < 3 ? 4 : 8)];
        // Gives -10 to 39, so negative numbers are covered as well.
        if (!chance(10)) r.n = int64_t(rng() % 50) - 10;
        // Only twenty values, 0 to 9.5 in halves, so many rows tie on price and the order among
        // ties gets tested.
        if (!chance(10)) r.price = double(rng() % 20) / 2;
        if (!chance(20)) r.pos = {double(rng() % 1000) / 1000, double(rng() % 1000) / 1000};
        sql += std::string(i ? ", (" : "(") + litOf(r.name) + ", " + litOf(r.n) + ", " + litOf(r.price) + ", " +
               posOf(r.pos) + ")";
        added.push_back(r);
      }
      std::vector<std::string> id = ids(mustExec(sql));
      // Relies on the insert returning its ids in the order of the VALUES list.
      for (size_t i = 0; i < id.size(); ++i) model_[id[i]] = added[i];
      std::vector<std::string> all;
      for (const auto& [vid, r] : model_) all.push_back(vid);
      // Up to ten changes a batch, drawn from all rows so far, so later batches can also update or
      // delete rows that were already merged. A draw that lands on a deleted row is skipped.
      for (int k = 0; k < 10; ++k) {
        const std::string& vid = all[rng() % all.size()];
        modelRow& r = model_[vid];
        if (r.deleted) continue;
        if (chance(40)) {
          mustExec("DELETE FROM t WHERE vid = '" + vid + "'");
          r.deleted = true;
        } else {
          r.price = double(rng() % 20) / 2;
          mustExec("UPDATE t SET price = " + litOf(r.price) + " WHERE vid = '" + vid + "'");
        }
      }
      if (batch == 2) {
        // ASSERT_OK returns from build() only, so callers must check HasFatalFailure() before they
        // use the table.
        ASSERT_OK(db_->Store().MergeNow());
      }
    }
  }

  // The model's answer: vids in the shape's order, DESC, OFFSET and LIMIT applied.
  std::vector<std::string> expect(const shape& s, bool desc, int64_t offset, int64_t limit) {
    std::vector<std::pair<double, std::string>> hits;
    for (const auto& [vid, r] : model_) {
      if (r.deleted && !s.feed) continue;
      if (!s.keep(vid, r)) continue;
      double key = 0;
      // The dereference is sound because keep has already turned away rows with NULL here.
      if (s.by == order::price) key = *r.price;
      if (s.by == order::n) key = double(*r.n);
      if (s.by == order::dist) key = distanceOf(*r.pos);
      hits.push_back({key, vid});
    }
    // Stability leaves rows with equal keys in ascending vid order, as the map supplied them.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Reversing the whole list also flips ties: (1,a), (1,b), (2,c) becomes c, b, a. With
    // order::vid, where all keys are 0, this is simply descending vid.
    if (desc) std::reverse(hits.begin(), hits.end());
    std::vector<std::string> out;
    // An offset beyond the hits gives an empty answer. OFFSET 4 with LIMIT 5 takes positions 4 to
    // 8, and a limit of 0 means no limit.
    for (size_t i = size_t(offset); i < hits.size(); ++i) {
      if (limit > 0 && int64_t(out.size()) >= limit) break;
      out.push_back(hits[i].second);
    }
    return out;
  }

  static std::vector<std::string> firstCells(const std::vector<sql::Row>& rows) {
    std::vector<std::string> out;
    // The first selected column must be the vid; std::get throws if the cell holds anything but a
    // string.
    for (const sql::Row& r : rows) out.push_back(std::get<std::string>(r.at(0)));
    return out;
  }

  // Has to run after build(), since several queries use ids picked from the model. The lambdas
  // capture those ids by value because they outlive this call.
  std::vector<shape> shapes() {
    // Of 360 rows this picks position 120, leaving 239 ids above the cursor, on both sides of the
    // merge.
    const std::string cursor = std::next(model_.begin(), long(model_.size() / 3))->first;
    // This row may itself be deleted; expect() then yields nothing, and so must the query.
    const std::string someID = std::next(model_.begin(), long(model_.size() / 2))->first;
    std::string deadID;
    for (const auto& [vid, r] : model_) {
      // The last match stays, so this ends as the deleted row with the greatest vid.
      if (r.deleted) deadID = vid;
    }
    auto near = [](const modelRow& r) { return r.pos && distanceOf(*r.pos) <= kRadius; };
    const std::string dwithin = "GEO_DWITHIN(pos, 0.5, 0.5, 30000)";
    // Comparing an empty optional with a value using == is false, as NULL requires, but != would
    // be true, so the name != 'b' test checks for a value first. A lone range on price or n is
    // expected in that column's order; adding a name filter brings back vid order.
    return {
        {"", [](auto&, auto&) { return true; }, order::vid, "scan"},
        {"WHERE name = 'a'", [](auto&, const modelRow& r) { return r.name == "a"; }, order::vid, "scan"},
        {"WHERE name = 'g'", [](auto&, const modelRow& r) { return r.name == "g"; }, order::vid, "str-candidates"},
        {"WHERE name = 'zz'", [](auto&, auto&) { return false; }, order::vid, ""},
        {"WHERE name != 'b'", [](auto&, const modelRow& r) { return r.name && *r.name != "b"; }, order::vid, "scan"},
        {"WHERE name IS NULL", [](auto&, const modelRow& r) { return !r.name; }, order::vid, "scan"},
        {"WHERE price > 4", [](auto&, const modelRow& r) { return r.price && *r.price > 4; }, order::price, "sort"},
        {"WHERE n <= 3", [](auto&, const modelRow& r) { return r.n && *r.n <= 3; }, order::n, "sort"},
        {"WHERE price >= 2 AND name = 'c'",
         [](auto&, const modelRow& r) { return r.price && *r.price >= 2 && r.name == "c"; }, order::vid, "scan"},
        {"WHERE n = 7", [](auto&, const modelRow& r) { return r.n == 7; }, order::vid, "scan"},
        {"WHERE vid > '" + cursor + "'", [cursor](auto& vid, auto&) { return vid > cursor; }, order::vid, "scan"},
        {"WHERE vid > '" + cursor + "' AND name = 'g'",
         [cursor](auto& vid, const modelRow& r) { return vid > cursor && r.name == "g"; }, order::vid,
         "str-candidates"},
        {"WHERE vid = '" + someID + "'", [someID](auto& vid, auto&) { return vid == someID; }, order::vid,
         "point-read"},
        {"WHERE vid = '" + deadID + "'", [](auto&, auto&) { return false; }, order::vid, "point-read"},
        {"WHERE " + dwithin, [near](auto&, const modelRow& r) { return near(r); }, order::vid, "geo-candidates"},
        {"WHERE " + dwithin + " ORDER BY geo_distance", [near](auto&, const modelRow& r) { return near(r); },
         order::dist, "sort"},
        {"WHERE " + dwithin + " AND price < 5 ORDER BY geo_distance",
         [near](auto&, const modelRow& r) { return near(r) && r.price && *r.price < 5; }, order::dist, "sort"},
        {"WHERE GEO_BBOX(pos, 0.2, 0.2, 0.4, 0.6) AND vid > '" + cursor + "'",
         [cursor](auto& vid, const modelRow& r) {
           // A NULL position lies in no box, and the box is tested against the cell centre for the
           // same reason as in distanceOf.
           if (!r.pos || vid <= cursor) return false;
           geo::LatLon c = geo::Decode(*geo::Encode(r.pos->first, r.pos->second));
           return c.Lat >= 0.2 && c.Lat <= 0.4 && c.Lon >= 0.2 && c.Lon <= 0.6;
         },
         order::vid, "geo-candidates"},
    };
  }
};

TEST_F(RowsPlanModelTest, AnswersEqualTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    model_.clear();
    // build() creates t, so the previous seed's table must go first.
    if (seed > 1) {
      mustExec("DROP TABLE t");
    }
    build(seed);
    if (HasFatalFailure()) return;
    sql::Session s;
    s.DB = db_;
    s.Engines = &TestEngines();
    struct paging {
      std::string text;
      bool desc;
      int64_t offset, limit;
    };
    // The numbers must mirror the SQL text beside them, since the model sees only the numbers.
    const std::vector<paging> pagings = {
        {"", false, 0, 0}, {" LIMIT 7", false, 0, 7}, {" LIMIT 5 OFFSET 4", false, 4, 5}, {" OFFSET 10", false, 10, 0}};
    for (const shape& sh : shapes()) {
      for (const paging& pg : pagings) {
        for (bool desc : {false, true}) {
          std::string where = sh.where;
          // ORDER BY ts DESC goes before the paging; a shape that orders already takes DESC.
          if (desc) where += where.find("ORDER BY") != std::string::npos ? " DESC" : " ORDER BY ts DESC";
          const std::string stmt = "SELECT vid, name, price FROM t " + where + pg.text;
          // For the price and n shapes the added ORDER BY ts DESC is expected to reverse the
          // column's order, not replace it with vid order.
          const std::vector<std::string> want = expect(sh, desc, pg.offset, pg.limit);
          EXPECT_EQ(firstCells(mustExec(stmt).Rows), want) << stmt;
          testing::RecordingSink sink;
          auto streamed = sql::ExecSessionStream(s, stmt, sink);
          ASSERT_OK(streamed) << stmt;
          // The streamed rows are held to the same list as the buffered ones, so the two paths
          // cannot drift apart.
          EXPECT_EQ(firstCells(sink.rows), want) << stmt;
          // The tag counts the rows sent after paging, not all matches.
          EXPECT_EQ(streamed->Tag, "SELECT " + std::to_string(want.size())) << stmt;
        }
      }
      // The count is compared with the unpaged model answer, and it comes back as one row even
      // when nothing matches.
      if (sh.where.find("ORDER BY") == std::string::npos) {
        const std::string count = "SELECT count(*) FROM t " + sh.where;
        sql::Result c = mustExec(count);
        ASSERT_EQ(c.Rows.size(), 1u) << count;
        EXPECT_EQ(std::get<int64_t>(c.Rows[0][0]), int64_t(expect(sh, false, 0, 0).size())) << count;
      }
      if (!sh.span.empty()) {
        bool found = false;
        for (const std::string& l : testing::lines(mustExec("PROFILE SELECT vid FROM t " + sh.where).Rows)) {
          // The bars on both sides make the whole field match, so a longer span name that merely
          // contains this one does not pass.
          found = found || l.find("|" + sh.span + "|") != std::string::npos;
        }
        EXPECT_TRUE(found) << sh.where << " should reach " << sh.span;
      }
    }
    // The feed forms count deleted rows as well. A table made again under the name starts
    // above the dropped one's horizon, which a cursor may not go below.
    const std::string fromHorizon = fmt::format("WHERE v_rev > {}", table("t").VacuumRev);
    // Accepts every row with feed set, so the expected count is all 360 inserted rows, deleted
    // ones included.
    shape all{fromHorizon, [](auto&, auto&) { return true; }, order::vid, "", true};
    sql::Result counted = mustExec("SELECT count(*) FROM t " + fromHorizon);
    ASSERT_EQ(counted.Rows.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(counted.Rows[0][0]), int64_t(expect(all, false, 0, 0).size()));
    // feed must be set here, or expect() would drop the deleted rows before keep saw them.
    shape dead{"WHERE v_deleted = 1", [](auto&, const modelRow& r) { return r.deleted; }, order::vid, "", true};
    EXPECT_EQ(std::get<int64_t>(mustExec("SELECT count(*) FROM t WHERE v_deleted = 1").Rows[0][0]),
              int64_t(expect(dead, false, 0, 0).size()));
  }
}

// The point read of every row (and of ids no row has) with projections that leave out the
// columns holding values, a filter and the feed form, against the model's cells.
TEST_F(RowsPlanModelTest, PointReadsOfEveryRowEqualTheModel) {
  build(2);
  if (HasFatalFailure()) return;
  std::vector<std::string> ids;
  for (const auto& [vid, r] : model_) ids.push_back(vid);
  ids.push_back("never");
  // An existing id with one more character, to catch a lookup that matches on a prefix.
  ids.push_back(ids.front() + "0");
  // Turns a cell into text so that NULL and the value types compare in one way; an unforeseen type
  // gives "?", which matches none of the expected values.
  auto cellText = [](const sql::Cell& c) -> std::string {
    if (std::holds_alternative<std::monostate>(c)) return "NULL";
    if (const auto* s = std::get_if<std::string>(&c)) return *s;
    if (const auto* i = std::get_if<int64_t>(&c)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&c)) return fmt::format("{}", *d);
    return "?";
  };
  int rows = 0;
  for (const std::string& vid : ids) {
    auto m = model_.find(vid);
    const bool live = m != model_.end() && !m->second.deleted;
    const std::string where = " FROM t WHERE vid = '" + vid + "'";
    sql::Result all = mustExec("SELECT vid, name, n, price" + where);
    // An assertion, because the checks below index Rows[0].
    ASSERT_EQ(all.Rows.size(), live ? 1u : 0u) << vid;
    EXPECT_EQ(all.Tag, live ? "SELECT 1" : "SELECT 0") << vid;
    if (live) {
      rows++;
      const modelRow& r = m->second;
      ASSERT_EQ(all.Rows[0].size(), 4u);
      EXPECT_EQ(cellText(all.Rows[0][0]), vid);
      EXPECT_EQ(cellText(all.Rows[0][1]), r.name.value_or("NULL")) << vid;
      EXPECT_EQ(cellText(all.Rows[0][2]), r.n ? std::to_string(*r.n) : "NULL") << vid;
      EXPECT_EQ(cellText(all.Rows[0][3]), r.price ? fmt::format("{}", *r.price) : "NULL") << vid;
    }
    // A row stands whatever its projected columns hold, NULL included.
    for (const char* col : {"name", "n", "vid"}) {
      sql::Result one = mustExec(std::string("SELECT ") + col + where);
      EXPECT_EQ(one.Rows.size(), live ? 1u : 0u) << col << " " << vid;
    }
    // A NULL price fails the comparison, so such a row is absent here although the plain point
    // read returns it.
    const bool priced = live && m->second.price && *m->second.price > 3;
    EXPECT_EQ(mustExec("SELECT name" + where + " AND price > 3").Rows.size(), priced ? 1u : 0u) << vid;
    // The feed form skips the deleted test: a deleted row answers v_deleted = 1.
    const bool dead = m != model_.end() && m->second.deleted;
    EXPECT_EQ(mustExec("SELECT vid" + where + " AND v_deleted = 1").Rows.size(), dead ? 1u : 0u) << vid;
  }
  // Guards against a run that checked few live rows. Of 360 inserts, at most 60 draws can delete,
  // at 40 percent each, so about 336 rows should be live.
  EXPECT_GT(rows, 300);
}

}  // namespace
}  // namespace vorn::rows
