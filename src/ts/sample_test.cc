// SAMPLE BY against a reference aggregation computed here from the written samples: random
// tables and statements (negative timestamps, chunk boundaries, empty buckets, every
// aggregate and FILL mode, DESC and LIMIT), the refusals with their messages, the bucket
// arithmetic near the ends of the int64 range, and huge sparse ranges staying cancellable.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>

#include "testing/store/store.h"
#include "ts/sample.h"
#include "ts/ts_testing.h"

namespace vorn::ts {
namespace {

using namespace vorn::sql;
using sql::Result;

using i128 = __int128;
// The "top" samples sit at and just below this value, where a bucket's nominal end no longer fits
// an int64.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The stored samples of one entity, per column name, by ts.
using entityData = std::map<std::string, std::map<int64_t, record::Value>>;

// Each statement is answered twice: run sends it through sampleRows, reference recomputes it from
// data_, and expectMatches compares the two. Samples must go in through write, since one stored
// any other way would be missing from data_ and make the reference wrong.
class SampleBy : public TsPlanTest {
 protected:
  void SetUp() override {
    TsPlanTest::SetUp();
    mustExec("CREATE TABLE t (x DOUBLE, i BIGINT, b BOOLEAN, s TEXT)");
    t_ = table("t");
  }

  // Writes the samples (one row per ts, the columns present at that ts) and remembers them.
  void write(const std::string& ent, const entityData& d) {
    // Turns the per-column maps into one row per ts: x and i both given at 1500 become a single
    // row of two channels. Column names must exist in the table, because the channel lookup below
    // is dereferenced unchecked.
    std::map<int64_t, std::vector<record::Channel>> rows;
    for (const auto& [col, byTS] : d) {
      uint32_t id = t_.Channel(col)->ID;
      for (const auto& [ts, v] : byTS) rows[ts].push_back(record::Channel{id, v});
    }
    std::vector<record::RowDelta> batch;
    for (auto& [ts, chans] : rows) batch.push_back(testing::Row(t_.ID, ent, ts, std::move(chans)));
    ASSERT_OK(db_->Store().AppendBatch(batch));
    // Reached only when the append succeeded, as ASSERT_OK returns from write. insert keeps the
    // value already remembered for a ts, so a test should write each ts of an entity's column
    // once.
    for (const auto& [col, byTS] : d) data_[ent][col].insert(byTS.begin(), byTS.end());
  }

  // Calls sampleRows directly, so reversing and paging, which it leaves to its caller, have to be
  // done here. The reversal comes first: with DESC LIMIT 2 the page must hold the last two
  // buckets, not the first two.
  vorn::Result<Result> run(std::string_view q, const cancelFn& canceled = nullptr) {
    Select s = parseSelect(q);
    std::vector<colspec> cols = resolve(t_, s, false);
    Result res;
    RETURN_IF_ERROR(sampleRows(*db_, t_, cols, s, res, canceled));
    // What the planner does with collected rows.
    if (s.Desc) reverse(res.Rows);
    paginate(res, s);
    return res;
  }

  // The reference: every bucket computed from the remembered samples.
  std::vector<Row> reference(std::string_view q) {
    Select s = parseSelect(q);
    std::vector<colspec> cols = resolve(t_, s, false);
    // An entity never written, such as 'nobody', gets an empty map here, and all its aggregate
    // cells come out NULL.
    const entityData& d = data_[s.Entity];
    // 128-bit arithmetic lets bucket starts and ends pass the int64 limits without overflow, so
    // the reference needs none of the clipping tricks of the tested code.
    const i128 w = s.SampleBy;
    // Rounds From down to a multiple of the width, for negative values too: From -1500 with width
    // 1000 has remainder -500, which becomes 500, so b is -2000. With To 5000 the next line then
    // gives 7000 / 1000 + 1 = 8 buckets.
    i128 b = s.From - (((s.From % w) + w) % w);
    const i128 count = (i128(s.To) - b) / w + 1;
    std::vector<std::vector<Cell>> byCol(cols.size());
    for (size_t c = 0; c < cols.size(); c++) {
      if (cols[c].agg.empty()) continue;
      // Recovers the channel name from the column title built by resolve: "avg(x)" has 6
      // characters and its aggregate 3, so substr(4, 1) yields "x".
      auto it = d.find(cols[c].name.substr(cols[c].agg.size() + 1, cols[c].name.size() - cols[c].agg.size() - 2));
      for (i128 k = 0; k < count; k++) {
        // The outer buckets are clipped to the statement's range. From 1500 with width 1000 starts
        // its first bucket at 1000, yet samples before 1500 must not count.
        i128 lo = std::max<i128>(b + k * w, s.From), hi = std::min<i128>(b + k * w + w - 1, s.To);
        std::vector<record::Value> vs;
        if (it != d.end()) {
          for (auto j = it->second.lower_bound(int64_t(lo)); j != it->second.end() && j->first <= hi; ++j) {
            vs.push_back(j->second);
          }
        }
        byCol[c].push_back(refAgg(cols[c], vs));
      }
      if (s.Fill == "prev") {
        // The carry runs over the whole range, not per chunk, and before any paging. Buckets ahead
        // of the first sample have nothing to carry and stay NULL.
        std::optional<Cell> carry;
        for (Cell& x : byCol[c]) {
          if (IsNull(x) && carry) x = *carry;
          if (!IsNull(x)) carry = x;
        }
      } else if (s.Fill == "linear") {
        // Ends are looked up in this untouched copy, so a cell interpolated earlier in the loop
        // cannot serve as an end for the next one.
        std::vector<Cell> in = byCol[c];
        for (size_t k = 0; k < in.size(); k++) {
          if (!IsNull(in[k])) continue;
          // Widened below until [i, j) is the whole NULL run around k.
          size_t i = k, j = k;
          while (i > 0 && IsNull(in[i - 1])) i--;
          while (j < in.size() && IsNull(in[j])) j++;
          // A run that touches either end of the range has only one neighbour and stays NULL.
          if (i == 0 || j == in.size()) continue;
          // Only double neighbours are interpolated; count yields int64 cells, so its gaps stay
          // NULL.
          if (!std::holds_alternative<double>(in[i - 1]) || !std::holds_alternative<double>(in[j])) continue;
          double lo = std::get<double>(in[i - 1]), hi = std::get<double>(in[j]);
          // Between 1 and 4 with two NULLs, i is 1 and j is 3: k = 1 gives 3 * 1 / 3 + 1 = 2 and k
          // = 2 gives 3. The operations follow the same order as in applyFill, because the results
          // are compared for exact equality and another order could round differently.
          byCol[c][k] = (hi - lo) * double(k - i + 1) / double(j - i + 1) + lo;
        }
      }
    }
    std::vector<Row> rows;
    for (i128 k = 0; k < count; k++) {
      Row row(cols.size());
      bool allNull = true;
      for (size_t c = 0; c < cols.size(); c++) {
        // The ts cell is the bucket's start, which may lie before From: a range from 1500 in steps
        // of 1000 reports its first row at 1000.
        if (cols[c].isEntity && cols[c].agg.empty()) row[c] = s.Entity;
        else if (cols[c].isTS && cols[c].agg.empty()) row[c] = int64_t(b + k * w);
        else {
          row[c] = byCol[c][size_t(k)];
          allNull = allNull && IsNull(row[c]);
        }
      }
      // Without FILL a row is dropped only if all its aggregates are NULL; one non-NULL aggregate
      // keeps it.
      if (allNull && s.Fill.empty()) continue;
      rows.push_back(std::move(row));
    }
    // Order matters: fill in ascending time, then reverse, then skip the offset, then cut to the
    // limit. Filling after the reversal would make PREV carry backwards in time.
    if (s.Desc) std::reverse(rows.begin(), rows.end());
    // Clamped so that an offset beyond the last row empties the result instead of moving the
    // iterator past the end.
    size_t off = std::min(rows.size(), size_t(s.Offset));
    rows.erase(rows.begin(), rows.begin() + off);
    if (s.Limit > 0 && rows.size() > size_t(s.Limit)) rows.resize(size_t(s.Limit));
    return rows;
  }

  static Cell refAgg(const colspec& c, const std::vector<record::Value>& vs) {
    // An empty bucket is NULL for count as well, not 0, just as resultCells leaves a state with n
    // == 0 NULL.
    if (vs.empty()) return Cell();
    double sum = 0, mn = 0, mx = 0;
    for (size_t k = 0; k < vs.size(); k++) {
      double v = vs[k].Kind == record::KindI64 ? double(vs[k].I64) : vs[k].F64;
      // Added in ts order, as aggregator::feed does; floating-point sums depend on the order and
      // the comparison is exact.
      sum += v;
      // The first value seeds the minimum and maximum. Starting from 0 alone, a bucket holding
      // only -5 would report a maximum of 0.
      if (k == 0 || v < mn) mn = v;
      if (k == 0 || v > mx) mx = v;
    }
    if (c.agg == "avg") return sum / double(vs.size());
    if (c.agg == "sum") return sum;
    if (c.agg == "min") return mn;
    if (c.agg == "max") return mx;
    if (c.agg == "count") return int64_t(vs.size());
    if (c.agg == "first") return cellVal(c.ch, vs.front());
    return cellVal(c.ch, vs.back());
  }

  void expectMatches(const std::string& q) {
    auto got = run(q);
    ASSERT_OK(got) << q;
    std::vector<Row> want = reference(q);
    // The sizes must agree before the loop indexes both lists. A failed assertion leaves only this
    // helper, so the caller's loop goes on to its next statement.
    ASSERT_EQ(got->Rows.size(), want.size()) << q;
    for (size_t r = 0; r < want.size(); r++) ASSERT_EQ(got->Rows[r], want[r]) << q << " row " << r;
  }

  catalog::Table t_;
  std::map<std::string, entityData> data_;
};

// A random history of entity e between -60000 and 60000 with a hole in [10000, 30000], part
// folded into packs and part still in the memtable; entity o shares the timestamps.
entityData randomHistory(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  entityData d;
  std::uniform_int_distribution<int> pct(0, 99);
  std::uniform_real_distribution<double> val(-100, 100);
  // Steps of 1 to 60 ms keep timestamps strictly increasing, so no ts occurs twice.
  for (int64_t ts = lo; ts <= hi; ts += 1 + int64_t(rng() % 60)) {
    // At width 1 the hole is 20001 empty buckets, more than two chunks of 8192, so statements
    // without FILL can reach the jump through nextSample.
    if (ts >= 10000 && ts <= 30000) continue;
    // Each column is drawn on its own, so a ts may carry some columns and lack others, and
    // aggregates of one row can rest on different samples.
    if (pct(rng) < 90) d["x"][ts] = record::Value::OfF64(val(rng));
    if (pct(rng) < 80) d["i"][ts] = record::Value::OfI64(int64_t(rng() % 2001) - 1000);
    if (pct(rng) < 70) d["b"][ts] = record::Value::OfF64(pct(rng) < 50 ? 1 : 0);
    if (pct(rng) < 50) d["s"][ts] = record::Value::OfString("v" + std::to_string(rng() % 100));
  }
  return d;
}

TEST_F(SampleBy, RandomStatementsMatchTheReference) {
  // The fixed seed repeats the same data and statements. Both come from this one generator, so an
  // added draw shifts everything after it.
  std::mt19937_64 rng(20261219);
  write("e", randomHistory(rng, -60000, 0));
  // Merging between two writes with disjoint ranges makes a statement that crosses ts 0 read both
  // merged and unmerged samples. Entity o is there to show up as a mismatch if its samples leaked
  // into e's answers.
  ASSERT_OK(db_->Store().MergeNow());
  write("e", randomHistory(rng, 1, 60000));
  write("o", randomHistory(rng, -60000, 60000));

  const std::vector<std::string> aggs = {"avg", "sum", "min", "max", "count", "first", "last"};
  const std::vector<std::string> nums = {"x", "i", "b"};
  const std::vector<int64_t> widths = {1, 7, 10, 100, 999, 3600, 25000};
  const std::vector<std::string> fills = {"", " FILL(NULL)", " FILL(PREV)", " FILL(LINEAR)"};
  for (int c = 0; c < 100; c++) {
    std::string list = rng() % 2 ? "ts" : "entity, ts";
    int n = 1 + int(rng() % 4);
    for (int k = 0; k < n; k++) {
      const std::string& a = aggs[rng() % aggs.size()];
      // Text is paired only with the aggregates that accept it; avg, sum, min and max of s would
      // be refused.
      bool text = (a == "count" || a == "first" || a == "last") && rng() % 4 == 0;
      list += ", " + a + "(" + (text ? std::string("s") : nums[rng() % nums.size()]) + ")";
    }
    int64_t w = widths[rng() % widths.size()];
    // Ranges start between -70000 and 59999, so some begin before the first sample and some run
    // past the last, leaving NULL buckets at the edges for FILL.
    int64_t from = int64_t(rng() % 130000) - 70000;
    // Never below from, so the range is not refused. Width 1 is held to 20000 buckets, still
    // enough to spread over three chunks.
    int64_t to = from + int64_t(rng() % (w == 1 ? 20000 : 60000));
    std::string q = fmt::format("SELECT {} FROM t WHERE entity = 'e' AND ts >= {} AND ts <= {} SAMPLE BY {}ms{}",
                                list, from, to, w, fills[rng() % fills.size()]);
    if (rng() % 3 == 0) q += " ORDER BY ts DESC";
    if (rng() % 2 == 0) q += fmt::format(" LIMIT {}", 1 + rng() % 40);
    if (rng() % 4 == 0) q += " OFFSET 2";
    SCOPED_TRACE(q);
    expectMatches(q);
  }
}

TEST_F(SampleBy, BucketEdgesAndFillModes) {
  using record::Value;
  // For 1500 to 4500 in steps of 1000, the bucket at 1000 holds 1500, the one at 2000 holds 2999,
  // the one at 3000 is empty, and the one at 4000 holds 4500 but not 4501, so last(x) there is 4
  // and not 99.
  write("e", {{"x", {{-1500, Value::OfF64(-1)}, {1500, Value::OfF64(1)}, {2999, Value::OfF64(2)},
                     {4500, Value::OfF64(4)}, {4501, Value::OfF64(99)}}},
              {"i", {{1500, Value::OfI64(7)}, {4500, Value::OfI64(9)}}},
              {"b", {{1500, Value::OfF64(1)}, {2999, Value::OfF64(0)}, {4500, Value::OfF64(1)}}}});
  // Data only in buckets 0 and 9000 of width 1: FILL(PREV) carries bucket 0 across the
  // chunk boundary at bucket 8192.
  write("sparse", {{"x", {{0, Value::OfF64(5)}, {9000, Value::OfF64(6)}}}});
  write("lin", {{"x", {{0, Value::OfF64(1)}, {3000, Value::OfF64(4)}}}});
  write("top", {{"x", {{kMax - 3000, Value::OfF64(1)}, {kMax - 1, Value::OfF64(2)}, {kMax, Value::OfF64(3)}}}});
  const std::vector<std::string> qs = {
      "SELECT ts, count(x), first(x), last(x) FROM t WHERE entity = 'e' AND ts >= 1500 AND ts <= 4500 SAMPLE BY 1s",
      "SELECT ts, min(i), max(i), first(b), last(b), avg(b) FROM t WHERE entity = 'e' AND ts >= 1500 AND ts <= 4500 SAMPLE BY 1s",
      "SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= -1500 AND ts <= 5000 SAMPLE BY 1s FILL(NULL)",
      "SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= -1500 AND ts <= 5000 SAMPLE BY 1s ORDER BY ts DESC LIMIT 2",
      "SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= -1500 AND ts <= 5000 SAMPLE BY 1s LIMIT 2 OFFSET 1",
      "SELECT ts, avg(x), count(x) FROM t WHERE entity = 'sparse' AND ts >= -5 AND ts <= 9500 SAMPLE BY 1ms FILL(PREV)",
      "SELECT ts, avg(x), count(x) FROM t WHERE entity = 'sparse' AND ts >= 0 AND ts <= 20000 SAMPLE BY 1ms FILL(PREV) LIMIT 3 OFFSET 8990",
      "SELECT ts, avg(x), count(x) FROM t WHERE entity = 'lin' AND ts >= -1000 AND ts <= 4999 SAMPLE BY 1s FILL(LINEAR)",
      "SELECT ts, sum(x) FROM t WHERE entity = 'top' AND ts >= 9223372036854770000 AND ts <= 9223372036854775807 SAMPLE BY 1s FILL(NULL)",
      "SELECT ts, sum(x) FROM t WHERE entity = 'top' AND ts >= 9223372036854772807 AND ts <= 9223372036854775807 SAMPLE BY 7ms",
      "SELECT ts, count(x) FROM t WHERE entity = 'nobody' AND ts >= 0 AND ts <= 100 SAMPLE BY 10ms",
  };
  for (const std::string& q : qs) {
    SCOPED_TRACE(q);
    expectMatches(q);
  }
  // The interpolation of the documented example: 1, NULL, NULL, 4 become 1, 2, 3, 4; the
  // leading bucket stays NULL and count is never interpolated.
  auto lin = run("SELECT ts, avg(x), count(x) FROM t WHERE entity = 'lin' AND ts >= -1000 AND ts <= 3999 SAMPLE BY 1s FILL(LINEAR)");
  ASSERT_OK(lin);
  std::vector<Row> want = {{int64_t(-1000), Cell(), Cell()},       {int64_t(0), 1.0, int64_t(1)},
                           {int64_t(1000), 2.0, Cell()},           {int64_t(2000), 3.0, Cell()},
                           {int64_t(3000), 4.0, int64_t(1)}};
  EXPECT_EQ(lin->Rows, want);
  // The last bucket of the int64 range is answered, not dropped.
  auto top = run("SELECT ts, sum(x) FROM t WHERE entity = 'top' AND ts >= 9223372036854775000 AND ts <= 9223372036854775807 SAMPLE BY 1s");
  ASSERT_OK(top);
  // This bucket would nominally end at 9223372036854775999, beyond int64; endOf clips it to To,
  // and the samples at kMax - 1 and kMax add up to 2 + 3 = 5.
  EXPECT_EQ(top->Rows, (std::vector<Row>{{int64_t(9223372036854775000), 5.0}}));
}

TEST_F(SampleBy, Refusals) {
  // Range errors: 900 lies before the first bucket's start 1000; rounding -9223372036854775807
  // down by 193 leaves int64; and 18000000000000000001 buckets exceed the int64 maximum. geomOf
  // runs before planCols, so a bad range is reported ahead of a bad column.
  const struct {
    std::string q;
    std::string msg;
  } cases[] = {
      {"SELECT ts, avg(x) FROM t WHERE ts >= 0 AND ts <= 10 SAMPLE BY 1ms", "sql: SAMPLE BY needs WHERE entity = '...'"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 SAMPLE BY 1ms", "sql: SAMPLE BY needs a bounded ts range"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts <= 0 SAMPLE BY 1ms FILL(LINEAR)", "sql: SAMPLE BY needs a bounded ts range"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 1500 AND ts <= 900 SAMPLE BY 1s", "sql: SAMPLE BY range is too large"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= -9223372036854775807 AND ts <= 0 SAMPLE BY 1s",
       "sql: SAMPLE BY range is too large"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= -9000000000000000000 AND ts <= 9000000000000000000 SAMPLE BY 1ms",
       "sql: SAMPLE BY produces 18000000000000000001 buckets"},
      {"SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 1000000 SAMPLE BY 1ms FILL(LINEAR)",
       "sql: SAMPLE BY produces 1000001 buckets"},
      {"SELECT ts, avg(s) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 10 SAMPLE BY 1ms", "sql: avg() needs a numeric channel"},
      {"SELECT ts, max(s) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 10 SAMPLE BY 1ms FILL(LINEAR)",
       "sql: max() needs a numeric channel"},
      {"SELECT ts, median(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 10 SAMPLE BY 1ms", "sql: unknown aggregate \"median\""},
      {"SELECT ts, avg(x), x FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 10 SAMPLE BY 1ms",
       "sql: bare column \"x\" needs an aggregate under SAMPLE BY"},
  };
  for (const auto& c : cases) {
    auto r = run(c.q);
    ASSERT_FALSE(r.has_value()) << c.q;
    EXPECT_EQ(r.error().message(), c.msg) << c.q;
  }
  // Exactly 1,000,000 buckets are accepted by FILL(LINEAR); the range of 1,000,001 is
  // answered without it.
  EXPECT_OK(run("SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 999999 SAMPLE BY 1ms FILL(LINEAR)"));
  // No samples are written in this test, so the chunked plan finds no next sample after its first
  // chunk and returns no rows, while the linear statement above returns a row for every bucket.
  EXPECT_OK(run("SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 1000000 SAMPLE BY 1ms"));
}

// A huge sparse range without FILL jumps over the chunks that hold no sample, and the cancel
// test runs once per chunk, so a statement over such a range ends and can be cancelled.
TEST_F(SampleBy, HugeSparseRangesSkipEmptyChunksAndStayCancellable) {
  using record::Value;
  write("far", {{"x", {{5, Value::OfF64(1)}, {1000000000000, Value::OfF64(2)}, {8900000000000000000, Value::OfF64(3)}}}});
  const std::string q = "SELECT ts, count(x) FROM t WHERE entity = 'far' AND ts >= 0 AND ts <= 9000000000000000000 SAMPLE BY 1ms";
  int tests = 0;
  auto r = run(q, [&] {
    tests++;
    return false;
  });
  ASSERT_OK(r);
  EXPECT_EQ(r->Rows, (std::vector<Row>{{int64_t(5), int64_t(1)},
                                      {int64_t(1000000000000), int64_t(1)},
                                      {int64_t(8900000000000000000), int64_t(1)}}));
  // Three chunks hold a sample and each is followed by an empty one that jumps ahead or ends the
  // scan: six loop turns, plus the test before the first row is appended.
  EXPECT_LE(tests, 8);  // a few chunks read, not 10^15

  // With FILL every bucket yields a row: the cancel test ends it.
  for (const char* fill : {" FILL(NULL)", " FILL(PREV)"}) {
    // The limit of three lets the statement get past its first tests, so the cancellation strikes
    // while rows are being appended.
    int calls = 0;
    auto c = run(q + fill, [&] { return ++calls > 3; });
    ASSERT_FALSE(c.has_value()) << fill;
    EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().message();
  }
  // Without FILL too, while chunks are read.
  auto c = run(q, [] { return true; });
  // Canceled at the first test, before any chunk is read.
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrCanceled));
}

// A dense history (one sample a millisecond) is read in slices of buckets on several tasks;
// the answers are the same as the reference's.
TEST_F(SampleBy, DenseHistoriesReadInSlices) {
  entityData d;
  std::mt19937_64 rng(7);
  for (int64_t ts = -100000; ts < 100000; ts++) {
    // Multiples of 1/8 add up exactly in a double at this size, so sums leave no rounding
    // differences.
    d["x"][ts] = record::Value::OfF64(double(int64_t(rng() % 20001) - 10000) / 8);
    if (ts % 3 == 0) d["i"][ts] = record::Value::OfI64(ts);
  }
  write("dense", d);
  ASSERT_OK(db_->Store().MergeNow());
  // With eight slices, the first statement has 2000 buckets, 250 to a slice. The first slice feeds
  // about 25000 samples of x, above kParallelSamples, so x goes on in parallel; i has a third as
  // many, about 8300, and is read one slice after the other.
  for (const char* q : {
           "SELECT ts, avg(x), min(x), max(x), count(i), first(x), last(i) FROM t WHERE entity = 'dense' AND ts >= -99999 AND ts <= 99999 SAMPLE BY 100ms",
           "SELECT ts, sum(x), count(x) FROM t WHERE entity = 'dense' AND ts >= -90001 AND ts <= 95000 SAMPLE BY 37ms FILL(PREV) LIMIT 4000",
           "SELECT ts, avg(i), last(x) FROM t WHERE entity = 'dense' AND ts >= -100000 AND ts <= 99999 SAMPLE BY 101ms FILL(LINEAR)",
       }) {
    SCOPED_TRACE(q);
    expectMatches(q);
  }
}

// Held result rows are guarded by the query memory budget.
TEST_F(SampleBy, MemoryGuard) {
  write("e", {{"x", {{0, record::Value::OfF64(1)}}}});
  // Room for about 3000 rows of two columns. The chunked plan looks at the budget only at
  // multiples of 1024 rows, so it first sees more than 3000 at 3072; the linear plan judges all
  // 100001 rows before reading.
  int64_t old = QueryMemBudget.exchange(approxRowBytes(2) * 3000);
  auto chunked = run("SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 100000 SAMPLE BY 1ms FILL(NULL)");
  auto linear = run("SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 100000 SAMPLE BY 1ms FILL(LINEAR)");
  auto small = run("SELECT ts, avg(x) FROM t WHERE entity = 'e' AND ts >= 0 AND ts <= 1000 SAMPLE BY 1ms FILL(LINEAR)");
  // The budget is shared by the whole process, so it is restored before the assertions: a failing
  // ASSERT returns at once and would leave later tests with the small one.
  QueryMemBudget.store(old);
  ASSERT_FALSE(chunked.has_value());
  EXPECT_TRUE(chunked.error().Is(ErrQueryMemory));
  ASSERT_FALSE(linear.has_value());
  EXPECT_TRUE(linear.error().Is(ErrQueryMemory));
  EXPECT_OK(small);
}

}  // namespace
}  // namespace vorn::ts
