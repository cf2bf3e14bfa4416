// The stream writer's OFFSET/LIMIT, batching and sink-failure rules, draining collected
// results, pagination, the memory guard, and the cells of stored values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/sql.h"
#include "testing/sql/sql.h"
#include "testing/testing.h"

namespace vorn::sql {
namespace {

using testing::RecordingSink;

Row intRow(int64_t v) { return Row{Cell(v)}; }

// Reads the first cell of each row. The checked accesses throw on an empty row or on a cell that
// is not an int64, so a cell of the wrong type cannot pass for a number.
std::vector<int64_t> ints(const std::vector<Row>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(std::get<int64_t>(r.at(0)));
  return out;
}

// Feeds rows 1..n until the writer says stop; returns how many it produced.
int64_t feed(streamWriter& w, int64_t n, Error* err = nullptr) {
  Row r;
  for (int64_t i = 1; i <= n; i++) {
    // The spare row that came back from the previous call may have another length, so it gets its
    // one cell again before the write.
    r.resize(1);
    r[0] = i;
    auto more = w.row(r);
    if (!more.has_value()) {
      if (err) *err = more.error();
      // The row whose hand-over failed is counted too: a failure on sending the first full batch
      // gives 256.
      return i;
    }
    if (!*more) return i;
  }
  return n;
}

TEST(StreamWriter, OffsetAndLimit) {
  struct tc {
    int64_t offset, limit, total;
    std::vector<int64_t> want;
    int64_t produced;  // rows the plan made before more turned false
  };
  // With offset 5 and limit 3, rows 1 to 5 are dropped, 6 to 8 are kept, and row 8 reaches the
  // limit, so the plan stops after 8 of its 10 rows. With offset 20 the limit is never reached:
  // all 10 rows are produced and none is emitted.
  std::vector<tc> cases = {
      {5, 3, 10, {6, 7, 8}, 8},
      {0, 0, 4, {1, 2, 3, 4}, 4},
      {0, -1, 3, {1, 2, 3}, 3},
      {2, 0, 4, {3, 4}, 4},
      {20, 5, 10, {}, 10},
      {0, 1, 10, {1}, 1},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    stmtGens gens;
    streamWriter w(&sink, &gens, gens.begin());
    ASSERT_OK(w.begin(std::vector<ResultCol>{{"v", OidInt8}}));
    w.page(c.offset, c.limit);
    EXPECT_EQ(feed(w, c.total), c.produced) << c.offset << "/" << c.limit;
    // These cases emit fewer than 256 rows, so nothing has reached the sink until this send.
    ASSERT_OK(w.send());
    EXPECT_EQ(ints(sink.rows), c.want);
    EXPECT_EQ(w.emitted(), int64_t(c.want.size()));
    EXPECT_EQ(w.full(), c.limit > 0 && int64_t(c.want.size()) == c.limit);
    EXPECT_EQ(sink.colsCalls, 1);
  }
}

TEST(StreamWriter, SendsFullBatchesWhileRunning) {
  RecordingSink sink;
  // Without generations there is no statement to cancel; batching works the same.
  streamWriter w(&sink, nullptr, 0);
  ASSERT_OK(w.begin(std::vector<ResultCol>{{"v", OidInt8}}));
  feed(w, 600);
  // 600 rows make two full batches; the other 88 wait in the buffer until send.
  EXPECT_EQ(sink.batches, (std::vector<size_t>{256, 256}));
  ASSERT_OK(w.send());
  ASSERT_OK(w.send());  // nothing left: no empty batch
  EXPECT_EQ(sink.batches, (std::vector<size_t>{256, 256, 88}));
  EXPECT_EQ(ints(sink.rows).back(), 600);
  EXPECT_EQ(w.emitted(), 600);
}

TEST(StreamWriter, FailingSinkLatchesAndCancelsTheStatement) {
  RecordingSink sink;
  sink.FailAtBatch = 1;
  stmtGens gens;
  uint64_t gen = gens.begin();
  streamWriter w(&sink, &gens, gen);
  ASSERT_OK(w.begin(std::vector<ResultCol>{{"v", OidInt8}}));
  Error err;
  // Rows 1 to 255 are only buffered. Row 256 fills the batch and triggers the send, so the sink's
  // error comes back from that call.
  EXPECT_EQ(feed(w, 1000, &err), 256);
  EXPECT_EQ(err.message(), "sink: connection lost");
  EXPECT_TRUE(gens.Canceled());  // other tasks of the plan see it at their next poll
  // From here on every entry point must return the latched error, even though the sink is told to
  // fail only at its first batch.
  Row r{Cell(int64_t(1))};
  auto more = w.row(r);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "sink: connection lost");
  EXPECT_EQ(w.send().message(), "sink: connection lost");
  EXPECT_EQ(w.begin({}).message(), "sink: connection lost");
  EXPECT_TRUE(sink.rows.empty());
  // The next statement is not cancelled.
  gens.begin();
  EXPECT_FALSE(gens.Canceled());
}

TEST(StreamWriter, FailingColsFails) {
  RecordingSink sink;
  sink.FailCols = true;
  stmtGens gens;
  streamWriter w(&sink, &gens, gens.begin());
  EXPECT_EQ(w.begin(std::vector<ResultCol>{{"v", OidInt8}}).message(), "sink: cols refused");
  // The writer counts as started even when the sink refuses the columns, since begin has been
  // tried.
  EXPECT_TRUE(w.started());
  EXPECT_TRUE(gens.Canceled());
}

TEST(DrainResult, BatchesOfAtMost256) {
  Result res;
  res.Cols = {{"v", OidInt8}};
  for (int64_t i = 0; i < 600; i++) res.Rows.push_back(intRow(i));
  RecordingSink sink;
  ASSERT_OK(drainResult(res, sink));
  EXPECT_EQ(sink.batches, (std::vector<size_t>{256, 256, 88}));
  EXPECT_EQ(sink.rows.size(), 600u);
}

// A result with columns but no rows still announces its columns, so an empty table keeps its
// header. A result without columns, such as that of a DDL statement, makes no sink call at all;
// its tag stays in the Result.
TEST(DrainResult, ColumnsWithoutRowsAndNoColumns) {
  Result withCols;
  withCols.Cols = {{"table", OidText}, {"kind", OidText}};
  RecordingSink a;
  ASSERT_OK(drainResult(withCols, a));
  EXPECT_EQ(a.colsCalls, 1);
  EXPECT_EQ(a.cols(), withCols.Cols);
  EXPECT_EQ(a.rowsCalls, 0);

  Result ddl;
  ddl.Tag = "CREATE TABLE";
  RecordingSink b;
  ASSERT_OK(drainResult(ddl, b));
  EXPECT_EQ(b.colsCalls, 0);
  EXPECT_EQ(b.rowsCalls, 0);
}

TEST(DrainResult, FirstSinkErrorStops) {
  Result res;
  res.Cols = {{"v", OidInt8}};
  for (int64_t i = 0; i < 600; i++) res.Rows.push_back(intRow(i));
  RecordingSink sink;
  sink.FailAtBatch = 2;
  EXPECT_EQ(drainResult(res, sink).message(), "sink: connection lost");
  // The second slice fails, so the last 88 rows are never offered and the sink keeps only the
  // first 256.
  EXPECT_EQ(sink.rowsCalls, 2);
  EXPECT_EQ(sink.rows.size(), 256u);
}

TEST(Paginate, OffsetThenLimit) {
  struct tc {
    int64_t offset, limit;
    std::vector<int64_t> want;
  };
  // An offset at or past the end leaves no rows, a limit beyond the end keeps what is there, and
  // zero or negative values mean no offset and no limit.
  std::vector<tc> cases = {
      {0, 0, {0, 1, 2, 3, 4}}, {2, 0, {2, 3, 4}}, {5, 0, {}}, {9, 1, {}},
      {1, 2, {1, 2}},          {0, 9, {0, 1, 2, 3, 4}}, {-1, -1, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    Result res;
    for (int64_t i = 0; i < 5; i++) res.Rows.push_back(intRow(i));
    Select sel;
    sel.Offset = c.offset;
    sel.Limit = c.limit;
    paginate(res, sel);
    EXPECT_EQ(ints(res.Rows), c.want) << c.offset << "/" << c.limit;
  }
  std::vector<Row> rows = {intRow(1), intRow(2), intRow(3)};
  reverse(rows);
  EXPECT_EQ(ints(rows), (std::vector<int64_t>{3, 2, 1}));
}

TEST(MemoryGuard, Budget) {
  // The budget is a process-wide variable, so the test puts the old value back for the tests that
  // run after it.
  int64_t saved = QueryMemBudget.load();
  EXPECT_EQ(approxRowBytes(10), 256);
  QueryMemBudget = 1073741824;
  // A row of 10 columns counts as 10 * 24 + 16 = 256 bytes, and 1073741824 / 256 = 4194304 rows:
  // exactly the budget still passes, one row more does not.
  EXPECT_FALSE(overBudget(4194304, 10));
  EXPECT_TRUE(overBudget(4194305, 10));
  EXPECT_FALSE(overBudget(0, 10));
  QueryMemBudget = 0;
  // This row count times 256 does not fit an int64, yet a switched-off guard must still answer
  // false.
  EXPECT_FALSE(overBudget(std::numeric_limits<int64_t>::max(), 10));
  QueryMemBudget = -5;
  EXPECT_FALSE(overBudget(std::numeric_limits<int64_t>::max(), 1000));
  QueryMemBudget = saved;
  EXPECT_DOUBLE_EQ(numOf(record::Value::OfI64(7)), 7.0);
  EXPECT_DOUBLE_EQ(numOf(record::Value::OfF64(2.5)), 2.5);
}

// Builds a column from its type word. "float64" has no branch and keeps the default kind, as
// "bool" does beside its flag; "geo" is stored as an int64 with the Geo flag.
catalog::Channel chanOf(std::string_view word) {
  catalog::Channel ch;
  ch.Name = "c";
  ch.KindStr = std::string(word);
  if (word == "bool") ch.Bool = true;
  if (word == "int64") ch.Int = true, ch.Kind = record::KindI64;
  if (word == "geo") ch.Geo = true, ch.Kind = record::KindI64;
  if (word == "string") ch.Kind = record::KindString;
  if (word == "bytes") ch.Kind = record::KindBytes;
  return ch;
}

TEST(CellVal, ByColumnTypeThenKind) {
  const double nan = std::nan("");
  const int64_t minI = std::numeric_limits<int64_t>::min();
  struct tc {
    std::string_view col;
    record::Value v;
    Cell want;
  };
  // For a bool column NaN is true because it differs from zero, while -0.0 equals zero and is
  // false. 1e19 and -1e19 both lie outside the int64 range and give the same smallest value. The
  // two geo numbers are the corner cells, 0 and 2^62 - 1, whose centres lie just inside the poles
  // and the date line.
  std::vector<tc> cases = {
      {"bool", record::Value::OfF64(1), true},
      {"bool", record::Value::OfF64(0), false},
      {"bool", record::Value::OfF64(-0.0), false},
      {"bool", record::Value::OfF64(nan), true},
      {"bool", record::Value::OfI64(3), int64_t(3)},  // kind mismatch falls through
      {"int64", record::Value::OfF64(2.9), int64_t(2)},
      {"int64", record::Value::OfF64(-2.9), int64_t(-2)},
      {"int64", record::Value::OfF64(nan), minI},
      {"int64", record::Value::OfF64(1e19), minI},
      {"int64", record::Value::OfF64(-1e19), minI},
      {"int64", record::Value::OfI64(42), int64_t(42)},
      {"geo", record::Value::OfI64(0), std::string("-90.0000000,-179.9999999")},
      {"geo", record::Value::OfI64(4611686018427387903), std::string("90.0000000,179.9999999")},
      {"geo", record::Value::OfString("52,13"), std::string("52,13")},
      {"float64", record::Value::OfF64(1.5), 1.5},
      {"string", record::Value::OfString("hi"), std::string("hi")},
      {"bytes", record::Value::OfBytes(std::string("\0\1", 2)), Bytes{std::string("\0\1", 2)}},
  };
  for (const auto& c : cases) {
    Cell got = cellVal(chanOf(c.col), c.v);
    // Comparing the alternative first reports a wrong cell type as such, apart from a wrong value.
    EXPECT_EQ(got.index(), c.want.index()) << c.col;
    if (std::holds_alternative<double>(c.want)) {
      EXPECT_DOUBLE_EQ(std::get<double>(got), std::get<double>(c.want));
    } else {
      EXPECT_EQ(got, c.want) << c.col;
    }
  }
  // The cell of (0, 0) has x = y = 2^30: bit 30 of x is bit 60, bit 30 of y bit 61; its
  // centre lies a half step north-east.
  catalog::Channel geo = chanOf("geo");
  int64_t origin = (int64_t(1) << 60) | (int64_t(1) << 61);
  EXPECT_EQ(std::get<std::string>(cellVal(geo, record::Value::OfI64(origin))), "0.0000000,0.0000001");
}

TEST(ChanTypeName, ClientTypeWords) {
  EXPECT_EQ(ChanTypeName(chanOf("bool")), "bool");
  EXPECT_EQ(ChanTypeName(chanOf("geo")), "string");
  EXPECT_EQ(ChanTypeName(chanOf("int64")), "int64");
  EXPECT_EQ(ChanTypeName(chanOf("float64")), "float64");
  EXPECT_EQ(ChanTypeName(chanOf("bytes")), "bytes");
  EXPECT_EQ(ChanTypeName(chanOf("string")), "string");
  // An int64 kind with neither the Int nor the Geo flag is still "string": the word "int64"
  // follows the flag, not the stored kind.
  catalog::Channel plainI64;
  plainI64.Kind = record::KindI64;
  EXPECT_EQ(ChanTypeName(plainI64), "string");
}

}  // namespace
}  // namespace vorn::sql
