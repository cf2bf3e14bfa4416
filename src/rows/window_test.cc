// The table window over rows tables: pages by vid with their cursors, filtered pages, the
// single range filter's one sorted page, sorted windows, and deleted rows kept off every page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rows/rows_testing.h"
#include "testing/testing.h"

namespace vorn::rows {
namespace {

using sql::WindowPage;
using sql::WindowReq;

// Fixture that drives sql::Window against a real database. The helpers build wire-form requests
// and unpack pages. Tests create table t first, through fill or their own CREATE, because col and
// filter look the table up by that name.
class RowsWindowTest : public RowsDBTest {
 protected:
  // count rows with n = 0 .. count-1 and name "even" or "odd"; returns their ids.
  std::vector<std::string> fill(int count) {
    mustExec("CREATE ROWS TABLE t (name text, n int)");
    std::string values;
    for (int i = 0; i < count; ++i) {
      values += (i ? ", ('" : "('") + std::string(i % 2 ? "odd" : "even") + "', " + std::to_string(i) + ")";
    }
    return ids(mustExec("INSERT INTO t (name, n) VALUES " + values));
  }
  // A fresh session for each call, so nothing but the cursor in req can carry the position from
  // one page to the next.
  vorn::Result<WindowPage> window(const WindowReq& req) {
    sql::Session s;
    s.DB = db_;
    s.Engines = &TestEngines();
    return sql::Window(s, req);
  }
  // An error is recorded as a test failure and an empty page comes back. Its empty cursor also
  // ends a paging loop.
  WindowPage page(const WindowReq& req) {
    auto p = window(req);
    EXPECT_OK(p);
    return p.value_or(WindowPage{});
  }
  // Channel's result is dereferenced unchecked, so the column must exist.
  uint32_t col(std::string_view name) { return table("t").Channel(name)->ID; }
  sql::WindowFilterReq filter(std::string_view name, std::string op, sql::wireVal v) {
    return sql::WindowFilterReq{col(name), std::move(op), std::move(v)};
  }
  static sql::wireVal text(std::string s) {
    sql::wireVal v;
    v.K = sql::wireVal::String;
    v.Str = std::move(s);
    return v;
  }
  static sql::wireVal number(double d) {
    sql::wireVal v;
    v.K = sql::wireVal::Number;
    v.Num = d;
    return v;
  }
  // The vid cells of a page.
  static std::vector<std::string> vids(const WindowPage& p) {
    // Relies on vid being the first column of a page.
    std::vector<std::string> out;
    for (const sql::Row& r : p.Rows) out.push_back(std::get<std::string>(r.at(0)));
    return out;
  }
};

TEST_F(RowsWindowTest, PagesByVidUntilDry) {
  std::vector<std::string> all = fill(600);
  mustExec("DELETE FROM t WHERE vid = '" + all[10] + "'");
  // The expected order is the insertion order of the ids without the deleted one, so this also
  // pins that pages follow it.
  all.erase(all.begin() + 10);
  WindowReq req;
  req.Table = "t";
  req.Limit = 256;
  std::vector<std::string> seen;
  int pages = 0;
  // 599 live rows at 256 a page give 256, 256 and 87, hence three pages. The last one has no
  // cursor.
  for (;;) {
    WindowPage p = page(req);
    ASSERT_EQ(p.Kind, "rows");
    ASSERT_EQ(p.Cols.size(), 3u);
    EXPECT_EQ(p.Cols[0].ID, sql::WinColVID);
    EXPECT_EQ(p.Cols[1].Name, "name");
    if (pages == 0) {
      // The total counts name and n but not the leading vid column, and is given on the first page
      // alone. Later pages carry -1.
      EXPECT_EQ(p.ColTotal, 2);
    } else {
      EXPECT_EQ(p.ColTotal, -1);
    }
    std::vector<std::string> got = vids(p);
    seen.insert(seen.end(), got.begin(), got.end());
    ++pages;
    if (p.Cursor.empty()) break;
    // A page that offers a cursor must be full. A short page means the rows have run out.
    ASSERT_EQ(got.size(), 256u);
    req.Cursor = p.Cursor;
    // Stops the test if a cursor fails to move forward.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, all);
}

TEST_F(RowsWindowTest, FilteredPagesAndTheRangeFilterPage) {
  std::vector<std::string> all = fill(40);
  WindowReq req;
  req.Table = "t";
  req.Limit = 15;
  // Half of the 40 rows are odd, so pages of 15 split them into 15 and 5.
  req.Filters = {filter("name", "=", text("odd"))};
  WindowPage p1 = page(req);
  ASSERT_EQ(p1.Rows.size(), 15u);
  ASSERT_FALSE(p1.Cursor.empty());
  req.Cursor = p1.Cursor;
  WindowPage p2 = page(req);
  ASSERT_EQ(p2.Rows.size(), 5u);
  EXPECT_TRUE(p2.Cursor.empty());
  for (const WindowPage* p : {&p1, &p2}) {
    for (const sql::Row& r : p->Rows) EXPECT_EQ(std::get<int64_t>(r[2]) % 2, 1);
  }
  // Odd rows sit at indexes 1, 3, 5 and so on. The first page took fifteen of them, and the
  // sixteenth is at 2 * 15 + 1 = 31.
  EXPECT_EQ(vids(p2).front(), all[31]);

  // One range filter answers one page in the order of the filtered column.
  mustExec("UPDATE t SET n = 100 WHERE vid = '" + all[0] + "'");
  // Four rows match n >= 37: 37, 38, 39 and the updated first row with 100. Vid order would put
  // 100 first, while value order leaves it beyond the limit of 3. The cursor is empty even though
  // that match remains.
  WindowReq range;
  range.Table = "t";
  range.Limit = 3;
  range.Filters = {filter("n", ">=", number(37))};
  WindowPage r = page(range);
  ASSERT_EQ(r.Rows.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(r.Rows[0][2]), 37);
  EXPECT_EQ(std::get<int64_t>(r.Rows[2][2]), 39);
  EXPECT_TRUE(r.Cursor.empty());
}

TEST_F(RowsWindowTest, SortedWindowPutsNullsLast) {
  mustExec("CREATE ROWS TABLE t (name text, n int)");
  mustExec("INSERT INTO t (name, n) VALUES ('a', 2), ('b', NULL), ('c', 9), ('d', 5)");
  WindowReq req;
  req.Table = "t";
  // The flag asks for descending order: 9, 5, 2. The NULL of row b still comes last.
  req.Sort = {sql::WindowSortReq{int64_t(col("n")), true}};
  WindowPage p = page(req);
  ASSERT_EQ(p.Rows.size(), 4u);
  std::vector<std::string> names;
  for (const sql::Row& r : p.Rows) names.push_back(std::get<std::string>(r[1]));
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "a", "b"}));
}

}  // namespace
}  // namespace vorn::rows
