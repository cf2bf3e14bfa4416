// Time-series SELECT against a populated table (thousands of entities; rows in packs of two
// folds and in the memtable): random statements through ExecSession and ExecSessionStream
// compared with a brute-force answer computed here from the same rows; the planner's
// refusals and column types; LIMIT stopping a streamed sweep; the memory guard; cancellation
// and a failing worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <sched.h>

#include "dbm/dbm.h"
#include "engine/engine.h"
#include "sql/sql.h"
#include "testing/testing.h"
#include "ts/select.h"
#include "ts/sweep.h"
#include "ts/ts_testing.h"

namespace vorn::ts {
namespace {

using testing::RecordingSink;
using testing::lines;

using namespace vorn::sql;
using sql::Result;

// ---- The rows of the test table, as the reference sees them ----------------------------------

// Columns of table m: x float64, n int64, s string, b bool.
constexpr int kChans = 4;
const char* const kChanNames[kChans] = {"x", "n", "s", "b"};

struct refRow {
  std::string ent;
  int64_t ts = 0;
  std::optional<double> x;
  std::optional<int64_t> n;
  std::optional<std::string> s;
  std::optional<bool> b;
  bool unmerged = false;  // still in the memtable when the queries run

  bool has(int ch) const {
    switch (ch) {
      case 0: return x.has_value();
      case 1: return n.has_value();
      case 2: return s.has_value();
      default: return b.has_value();
    }
  }
  std::string text(int ch) const {
    if (!has(ch)) return "NULL";
    switch (ch) {
      case 0: return fmt::format("{}", *x);
      case 1: return fmt::format("{}", *n);
      case 2: return *s;
      default: return *b ? "t" : "f";
    }
  }
  std::string lit(int ch) const {
    if (!has(ch)) return "NULL";
    switch (ch) {
      case 0: return std::signbit(*x) && *x == 0 ? "-0.0" : fmt::format("{}", *x);
      case 1: return fmt::format("{}", *n);
      case 2: return "'" + *s + "'";
      default: return *b ? "TRUE" : "FALSE";
    }
  }
};

// One WHERE column comparison with its reference test.
struct refFilter {
  int ch = 0;
  std::string op;  // "=", "!=", "<", "<=", ">", ">=", "isnull", "notnull"
  double num = 0;
  std::string str;

  std::string sql() const {
    std::string col = kChanNames[ch];
    if (op == "isnull") return col + " IS NULL";
    if (op == "notnull") return col + " IS NOT NULL";
    std::string lit;
    if (ch == 2) {
      lit = "'" + str + "'";
    } else if (ch == 3) {
      lit = num != 0 ? "TRUE" : "FALSE";
    } else if (ch == 0 && num == 0 && std::signbit(num)) {
      lit = "-0.0";
    } else {
      lit = fmt::format("{}", num);
    }
    return col + " " + op + " " + lit;
  }
  template <class T>
  static bool cmp(const std::string& op, T a, T b) {
    if (op == "=") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a >= b;
  }
  bool hit(const refRow& r) const {
    if (op == "isnull") return !r.has(ch);
    if (op == "notnull") return r.has(ch);
    if (!r.has(ch)) return false;
    switch (ch) {
      case 0: return cmp(op, *r.x, num);
      case 1: return cmp(op, *r.n, int64_t(num));
      case 2: return cmp(op, *r.s, str);
      default: return cmp(op, *r.b ? 1.0 : 0.0, num);
    }
  }
};

struct refQuery {
  bool star = true;
  std::vector<int> proj;  // -1 entity, -2 ts, else a channel
  bool hasEnt = false;
  std::string ent;
  bool hasFrom = false, hasTo = false;
  int64_t from = 0, to = 0;
  std::vector<refFilter> filters;
  bool latest = false;
  bool ordered = false, desc = false;
  int64_t offset = 0, limit = 0;
  bool count = false;

  std::vector<int> cols() const {
    if (!star) return proj;
    std::vector<int> c{-1, -2};
    for (int i = 0; i < kChans; i++) c.push_back(i);
    return c;
  }
  std::string sql() const {
    std::string s = "SELECT ";
    if (count) {
      s += "count(*)";
    } else if (star) {
      s += "*";
    } else {
      for (size_t i = 0; i < proj.size(); i++) {
        if (i) s += ", ";
        s += proj[i] == -1 ? "entity" : proj[i] == -2 ? "ts" : kChanNames[proj[i]];
      }
    }
    s += " FROM m";
    std::vector<std::string> w;
    if (hasEnt) w.push_back("entity = '" + ent + "'");
    if (hasFrom) w.push_back(fmt::format("ts >= {}", from));
    if (hasTo) w.push_back(fmt::format("ts <= {}", to));
    for (const auto& f : filters) w.push_back(f.sql());
    for (size_t i = 0; i < w.size(); i++) s += (i ? " AND " : " WHERE ") + w[i];
    if (latest) s += " LATEST ON ts PARTITION BY entity";
    if (ordered) s += desc ? " ORDER BY ts DESC" : " ORDER BY ts";
    if (limit > 0) s += fmt::format(" LIMIT {}", limit);
    if (offset > 0) s += fmt::format(" OFFSET {}", offset);
    return s;
  }
  bool inWindow(int64_t ts) const { return (!hasFrom || ts >= from) && (!hasTo || ts <= to); }
  bool streams() const {
    if (count || latest) return false;
    if (ordered && limit == 0) return false;
    if (!ordered && limit == 0 && offset > 0 && !hasEnt) return false;
    return true;
  }
};

std::string render(const refRow& r, const std::vector<int>& cols, int64_t ts) {
  std::string s;
  for (size_t i = 0; i < cols.size(); i++) {
    if (i) s += "|";
    s += cols[i] == -1 ? r.ent : cols[i] == -2 ? fmt::format("{}", ts) : r.text(cols[i]);
  }
  return s;
}

std::vector<std::string> paged(std::vector<std::string> v, const refQuery& q) {
  if (q.offset > 0) v.erase(v.begin(), v.begin() + std::min<size_t>(v.size(), size_t(q.offset)));
  if (q.limit > 0 && size_t(q.limit) < v.size()) v.resize(size_t(q.limit));
  return v;
}

// The answer of q over rows sorted by (entity, ts); streamed: as ExecSessionStream sends it.
std::vector<std::string> answer(const std::vector<refRow>& rows, const refQuery& q, bool streamed) {
  auto hit = [&](const refRow& r) {
    if (q.hasEnt && r.ent != q.ent) return false;
    for (const auto& f : q.filters) {
      if (!f.hit(r)) return false;
    }
    return true;
  };
  if (q.count) {
    int64_t n = 0;
    for (const auto& r : rows) n += q.inWindow(r.ts) && hit(r);
    return {fmt::format("{}", n)};
  }
  if (q.latest) {
    // Per entity with a row in the window: the newest value of every channel, and the newest
    // of their ts.
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size();) {
      size_t j = i;
      bool listed = false;
      while (j < rows.size() && rows[j].ent == rows[i].ent) {
        listed = listed || q.inWindow(rows[j].ts);
        j++;
      }
      if (listed && (!q.hasEnt || rows[i].ent == q.ent)) {
        refRow last;
        last.ent = rows[i].ent;
        int64_t ts = 0;
        for (size_t k = i; k < j; k++) {
          const refRow& r = rows[k];
          ts = std::max(ts, r.ts);
          if (r.x) last.x = r.x;
          if (r.n) last.n = r.n;
          if (r.s) last.s = r.s;
          if (r.b) last.b = r.b;
        }
        bool ok = true;
        for (const auto& f : q.filters) ok = ok && f.hit(last);
        if (ok) out.push_back(render(last, q.cols(), ts));
      }
      i = j;
    }
    if (q.desc) std::reverse(out.begin(), out.end());
    return paged(out, q);
  }
  // The sweep reads the projected channels (every channel when none is projected) and the
  // filters' channels: a row exists where one of them has a value.
  std::vector<bool> read(kChans, false);
  bool anyProjected = false;
  for (int c : q.cols()) {
    if (c >= 0) read[size_t(c)] = anyProjected = true;
  }
  if (!anyProjected) read.assign(kChans, true);
  for (const auto& f : q.filters) read[size_t(f.ch)] = true;
  auto exists = [&](const refRow& r) {
    for (int c = 0; c < kChans; c++) {
      if (read[size_t(c)] && r.has(c)) return true;
    }
    return false;
  };
  std::vector<const refRow*> sel;
  for (const auto& r : rows) {
    if (q.inWindow(r.ts) && exists(r) && hit(r)) sel.push_back(&r);
  }
  auto byTS = [](const refRow* a, const refRow* b) { return a->ts < b->ts; };
  if (q.ordered || (q.limit == 0 && !q.hasEnt && !streamed)) std::stable_sort(sel.begin(), sel.end(), byTS);
  if (q.ordered && q.desc) std::reverse(sel.begin(), sel.end());
  std::vector<std::string> out;
  for (const refRow* r : sel) out.push_back(render(*r, q.cols(), r->ts));
  return paged(out, q);
}

// ---- Fixture --------------------------------------------------------------------------------

class tsSelectTest : public TsSessionTest {
 public:
  void insert(const std::vector<refRow>& rows) {
    for (size_t at = 0; at < rows.size(); at += 400) {
      std::string q = "INSERT INTO m (entity, ts, x, n, s, b) VALUES ";
      for (size_t i = at; i < std::min(rows.size(), at + 400); i++) {
        const refRow& r = rows[i];
        q += fmt::format("{}('{}', {}, {}, {}, {}, {})", i > at ? ", " : "", r.ent, r.ts, r.lit(0), r.lit(1),
                         r.lit(2), r.lit(3));
      }
      mustRun(q);
    }
  }
  void fold() { ASSERT_OK(sess_.DB->Store().MergeNow()); }

  // Fills m with random rows of `ents` entities over about three 28-day buckets, in three
  // waves: two folded into packs, the last left in the memtable. Returns them sorted by
  // (entity, ts).
  std::vector<refRow> populate(int ents, int maxPerEnt, uint64_t seed, bool indexed = false) {
    mustRun(fmt::format("CREATE TABLE m (x float64, n int64, s string{}, b bool)", indexed ? " INDEX" : ""));
    std::mt19937_64 rng(seed);
    std::vector<refRow> all;
    const int64_t day = 86400000;
    for (int e = 0; e < ents; e++) {
      int k = int(rng() % uint64_t(maxPerEnt + 1));
      std::vector<int64_t> ts;
      while (int(ts.size()) < k) {
        // A coarse grid so that rows of different entities share timestamps.
        int64_t t = int64_t(rng() % 4000) * (80 * day / 4000) + 1;
        if (std::find(ts.begin(), ts.end(), t) == ts.end()) ts.push_back(t);
      }
      for (int64_t t : ts) {
        refRow r;
        r.ent = fmt::format("e{:05d}", e);
        r.ts = t;
        static const double xs[] = {-2.5, -1, -0.0, 0.0, 0.5, 1, 2.5, 4};
        if (rng() % 5) r.x = xs[rng() % 8];
        if (rng() % 5) r.n = int64_t(rng() % 21) - 10;
        if (rng() % 4) r.s = std::string(1, char('a' + rng() % 3));
        if (rng() % 3) r.b = rng() % 2 == 0;
        if (!r.x && !r.n && !r.s && !r.b) r.n = 0;
        all.push_back(std::move(r));
      }
    }
    std::shuffle(all.begin(), all.end(), rng);
    const size_t third = all.size() / 3;
    std::vector<refRow> w1(all.begin(), all.begin() + third), w2(all.begin() + third, all.begin() + 2 * third);
    std::vector<refRow> w3(all.begin() + 2 * third, all.end());
    insert(w1);
    fold();
    insert(w2);
    fold();
    for (auto& r : w3) r.unmerged = true;
    insert(w3);
    std::vector<refRow> rows;
    for (auto* w : {&w1, &w2, &w3}) rows.insert(rows.end(), w->begin(), w->end());
    std::sort(rows.begin(), rows.end(), [](const refRow& a, const refRow& b) {
      return a.ent != b.ent ? a.ent < b.ent : a.ts < b.ts;
    });
    return rows;
  }

};

refQuery randomQuery(std::mt19937_64& rng, const std::vector<refRow>& rows) {
  refQuery q;
  auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
  const int shape = pick(10);
  q.count = shape == 0;
  q.latest = shape == 1;
  if (!q.count && pick(3) == 0) {
    q.star = false;
    static const std::vector<std::vector<int>> projs = {{-1, -2}, {-1, -2, 0}, {2, 0}, {-2, 3, 1}, {1, 1}, {-1}};
    q.proj = projs[size_t(pick(int(projs.size())))];
  }
  if (pick(6) == 0) {
    q.hasEnt = true;
    q.ent = pick(10) == 0 ? "nobody" : rows[size_t(pick(int(rows.size())))].ent;
  }
  const int64_t day = 86400000;
  if (pick(3) == 0) {
    q.hasFrom = true;
    q.from = int64_t(pick(80)) * day;
  }
  if (pick(3) == 0) {
    q.hasTo = true;
    q.to = (q.hasFrom ? q.from : 0) + int64_t(pick(40)) * day + pick(5) * 3600000;
  }
  const int nf = pick(4) == 0 ? 2 : pick(2);
  static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">="};
  for (int i = 0; i < nf; i++) {
    refFilter f;
    f.ch = pick(kChans);
    if (pick(8) == 0) {
      f.op = pick(2) ? "isnull" : "notnull";
    } else if (f.ch == 2 || f.ch == 3) {
      f.op = pick(2) ? "=" : "!=";
    } else {
      f.op = ops[pick(6)];
    }
    if (f.ch == 0) f.num = std::vector<double>{-1, -0.0, 0.0, 1, 2.5}[size_t(pick(5))];
    if (f.ch == 1) f.num = pick(21) - 10;
    if (f.ch == 2) f.str = std::string(1, char('a' + pick(3)));
    if (f.ch == 3) f.num = pick(2);
    q.filters.push_back(f);
  }
  if (!q.count && pick(2) == 0) {
    q.ordered = true;
    q.desc = pick(2) == 0;
  }
  if (!q.count && pick(2) == 0) q.limit = 1 + pick(pick(4) == 0 ? 500 : 20);
  if (!q.count && pick(4) == 0) q.offset = pick(30);
  return q;
}

// Sanitizer builds run a fifth of the random statements: the same shapes, fewer of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kQueryShare = 5;
#else
constexpr int kQueryShare = 1;
#endif

// Takes column batches and offers an encoder that writes each row as its line of text (cells
// joined by "|", then a newline): the rows a streamed sweep encodes on its workers arrive as
// bytes, sliced by OFFSET and LIMIT; rows of other plans arrive as rows or columns.
class encodingSink : public RowSink {
 public:
  class lineEncoder : public RowEncoder {
   public:
    Error Encode(const ColBatch& b, std::string& out, std::vector<size_t>& ends) const override {
      std::vector<Row> rows;
      b.RowsInto(0, b.Rows(), rows);
      for (const std::string& l : lines(rows)) {
        out += l;
        out += '\n';
        ends.push_back(out.size());
      }
      return {};
    }
  };
  Error Cols(std::span<const ResultCol>) override { return {}; }
  Error Rows(std::span<const Row> batch) override {
    for (const std::string& l : lines(std::vector<Row>(batch.begin(), batch.end()))) got.push_back(l);
    return {};
  }
  bool TakesColumns() const override { return true; }
  const RowEncoder* Encoder() const override { return &enc_; }
  Error Encoded(std::string_view bytes, size_t n) override {
    size_t seen = 0;
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      got.emplace_back(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
      seen++;
    }
    if (seen != n) return Error::New("encoded rows miscounted");
    encodedRows += int64_t(n);
    return {};
  }
  std::vector<std::string> got;
  int64_t encodedRows = 0;

 private:
  lineEncoder enc_;
};

// Random statements over the table, collected and streamed, against the reference.
void checkRandom(tsSelectTest& t, const std::vector<refRow>& rows, int queries, uint64_t seed);

TEST_F(tsSelectTest, RandomStatementsOverManyEntities) {
  // s is indexed: its equalities are answered through the index probe.
  const std::vector<refRow> rows = populate(1200, 8, 7, true);
  checkRandom(*this, rows, 150 / kQueryShare, 11);
}

TEST_F(tsSelectTest, RandomStatementsOverLongHistories) {
  const std::vector<refRow> rows = populate(40, 80, 3);
  checkRandom(*this, rows, 200 / kQueryShare, 5);
}

void checkRandom(tsSelectTest& t, const std::vector<refRow>& rows, int queries, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int64_t encodedTotal = 0;
  for (int i = 0; i < queries; i++) {
    refQuery q = randomQuery(rng, rows);
    const std::string text = q.sql();
    SCOPED_TRACE(text);
    auto collected = t.run(text);
    ASSERT_OK(collected);
    EXPECT_EQ(lines(collected->Rows), answer(rows, q, false));
    auto want = answer(rows, q, q.streams());
    // A sink of rows and one of column batches get the same cells, types included.
    std::vector<Row> got[2];
    for (bool columns : {false, true}) {
      SCOPED_TRACE(columns ? "column batches" : "rows");
      RecordingSink sink;
      sink.TakeColumns = columns;
      auto streamed = t.run(text, &sink);
      ASSERT_OK(streamed);
      EXPECT_EQ(lines(sink.rows), want);
      EXPECT_EQ(streamed->Tag, q.count ? "SELECT 1" : fmt::format("SELECT {}", want.size()));
      got[columns] = std::move(sink.rows);
    }
    EXPECT_TRUE(got[0] == got[1]);
    encodingSink enc;
    auto encoded = t.run(text, &enc);
    ASSERT_OK(encoded);
    EXPECT_EQ(enc.got, want);
    encodedTotal += enc.encodedRows;
  }
  EXPECT_GT(encodedTotal, 0);  // some statements were encoded on the workers
}


// Every refusal of the planner and of its plans, in planning order, with its exact message;
// none of them reads the store.
TEST_F(tsSelectTest, Refusals) {
  mustRun("CREATE TABLE t (x float64, s string, loc geo) WITH (SYNC)");
  mustRun("INSERT INTO t (entity, ts, x, s, loc) VALUES ('a', 1, 1.5, 'p', '1,2')");
  struct tc {
    std::string q;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"SELECT * FROM t ORDER BY x", "sql: column ORDER BY requires a rows TEXT INDEX"},
      {"SELECT * FROM t WHERE key IN ('a')",
       "sql: IN (...) is a kv key multi-get (WHERE key IN); timeseries filters by entity and ts"},
      {"SELECT * FROM t WHERE vid = 'a'",
       "sql: timeseries tables address by entity and ts — id belongs to rows tables"},
      {"SELECT DISTINCT entity, ts FROM t", "sql: DISTINCT is supported only on entity"},
      {"SELECT DISTINCT * FROM t", "sql: DISTINCT is supported only on entity"},
      {"SELECT avg(DISTINCT entity) FROM t", "sql: only count(DISTINCT entity) is supported, not avg(DISTINCT …)"},
      {"SELECT x FROM t WHERE v_seq > 5 AND x > 1", "sql: v_seq filters alone — the drain cursor does not compose"},
      {"SELECT * FROM t ORDER BY GEO_DISTANCE",
       "sql: ORDER BY GEO_DISTANCE is a rows-table feature (timeseries orders by ts)"},
      {"SELECT count(*) FROM t WHERE GEO_BBOX(loc, 0, 0, 5, 5)", "sql: count(*) does not compose with GEO_DWITHIN yet"},
      {"SELECT count(*), avg(x) FROM t SAMPLE BY 1h", "sql: no column \"*\""},
      {"SELECT nope FROM t", "sql: no column \"nope\""},
      {"SELECT avg(loc) FROM t SAMPLE BY 1h", "sql: avg() does not apply to a geo column"},
      {"SELECT * FROM t WHERE GEO_BBOX(x, 0, 0, 5, 5)", "sql: \"x\" is not a geo column"},
      {"SELECT * FROM t WHERE GEO_BBOX(nope, 0, 0, 5, 5)", "sql: no column \"nope\" in \"t\""},
      {"SELECT * FROM t WHERE nope = 1", "sql: no column \"nope\" in \"t\""},
      {"SELECT avg(x) FROM t", "sql: aggregates and SAMPLE BY go together"},
      {"SELECT x FROM t SAMPLE BY 1h", "sql: aggregates and SAMPLE BY go together"},
      {"SELECT avg(x) FROM t LATEST ON ts PARTITION BY entity SAMPLE BY 1h",
       "sql: LATEST ON and SAMPLE BY are exclusive"},
      {"SELECT avg(x) FROM t WHERE x > 1 SAMPLE BY 1h", "sql: column filters do not combine with SAMPLE BY yet"},
      {"SELECT avg(x) FROM t WHERE GEO_BBOX(loc, 0, 0, 5, 5) SAMPLE BY 1h",
       "sql: SAMPLE BY does not combine with a geo predicate yet"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(errOf(c.q), c.want) << c.q;
    RecordingSink sink;
    EXPECT_EQ(errOf(c.q, &sink), c.want) << c.q;
    EXPECT_EQ(sink.colsCalls, 0) << c.q;
  }
}

// The tag is "SELECT " and the count in decimal, across the widths where the text stops
// fitting a string's inline buffer and up to the widest count.
TEST(SelectTag, CountInDecimal) {
  for (size_t n : {size_t(0), size_t(7), size_t(10), size_t(99999999), size_t(100000000),
                   size_t(1234567890123), std::numeric_limits<size_t>::max()}) {
    EXPECT_EQ(selectTag(n), "SELECT " + std::to_string(n));
  }
}

// Result columns and their OIDs, and the Describe form of each plan (columns, no rows, no tag).
TEST_F(tsSelectTest, ColumnsAndTypes) {
  mustRun("CREATE TABLE t (f float64, i int64, s string, b bool, by bytes, loc geo)");
  mustRun("INSERT INTO t (entity, ts, f, i, s, b, by, loc) VALUES ('a', 5, 1.5, 2, 'x', TRUE, '\\x0102', '1,2')");
  struct tc {
    std::string q;
    std::vector<ResultCol> cols;
  };
  const std::vector<tc> cases = {
      {"SELECT * FROM t",
       {{"entity", 25}, {"ts", 20}, {"f", 701}, {"i", 20}, {"s", 25}, {"b", 16}, {"by", 17}, {"loc", 25}}},
      {"SELECT count(*) FROM t", {{"count", 20}}},
      {"SELECT DISTINCT entity FROM t", {{"entity", 25}}},
      {"SELECT count(DISTINCT entity) FROM t", {{"count", 20}}},
      {"SELECT ts, count(f), avg(i), first(b), last(by), max(f) FROM t SAMPLE BY 1h",
       {{"ts", 20}, {"count(f)", 20}, {"avg(i)", 701}, {"first(b)", 16}, {"last(by)", 17}, {"max(f)", 701}}},
      {"SELECT loc, entity FROM t LATEST ON ts PARTITION BY entity", {{"loc", 25}, {"entity", 25}}},
  };
  for (const tc& c : cases) {
    sess_.ShapeOnly = true;
    auto shape = run(c.q);
    sess_.ShapeOnly = false;
    ASSERT_OK(shape) << c.q;
    EXPECT_EQ(shape->Cols, c.cols) << c.q;
    EXPECT_TRUE(shape->Rows.empty()) << c.q;
    EXPECT_EQ(shape->Tag, "") << c.q;
  }
  Result r = mustRun("SELECT * FROM t");
  EXPECT_EQ(lines(r.Rows), std::vector<std::string>{"a|5|1.5|2|x|t|\\x\x01\x02|1.0000000,2.0000000"});
  EXPECT_EQ(r.Tag, "SELECT 1");
  // Streamed in column batches, from the memtable's rows and from a pack's columns, every
  // column keeps its cell type.
  for (bool folded : {false, true}) {
    if (folded) fold();
    RecordingSink sink;
    sink.TakeColumns = true;
    ASSERT_OK(run("SELECT * FROM t", &sink));
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_TRUE(sink.rows == r.Rows) << lines(sink.rows)[0];
  }
}


// Writes one entity with n rows of every channel, in one INSERT per 500 rows.
void insertLong(tsSelectTest& t, std::string_view ent, int n) {
  for (int at = 0; at < n; at += 500) {
    std::string q = "INSERT INTO m (entity, ts, x, n, s, b) VALUES ";
    for (int i = at; i < std::min(n, at + 500); i++) {
      q += fmt::format("{}('{}', {}, {}, {}, 'a', TRUE)", i > at ? ", " : "", ent, 1000 + i, i * 0.5, i);
    }
    t.mustRun(q);
  }
}

// A counting cancel test: how often a plan polled it tells how much it visited.
struct pollCounter {
  std::atomic<int64_t> calls{0};
  cancelFn fn() {
    return [this] {
      calls.fetch_add(1, std::memory_order_relaxed);
      return false;
    };
  }
};

// LIMIT without ORDER BY: a plain capped sweep runs on one worker and stops at the cap, and
// with a filter every worker stops at it; the rows are the first of entity order either way.
TEST_F(tsSelectTest, LimitStopsAStreamedSweepEarly) {
  const std::vector<refRow> rows = populate(600, 6, 21);
  auto db = sess_.DB;
  auto tab = db->Cat().TableByName("m");
  ASSERT_TRUE(tab.has_value());
  struct tc {
    std::string q;
    int64_t maxPolls;  // far below one poll per entity
  };
  const std::vector<tc> cases = {
      {"SELECT * FROM m LIMIT 5", 40},
      {"SELECT entity, ts FROM m LIMIT 3 OFFSET 4", 40},
      {"SELECT * FROM m WHERE n > -100 LIMIT 2", 400},
  };
  pollCounter full;
  {
    auto st = Parse("SELECT * FROM m");
    ASSERT_OK(st);
    RecordingSink sink;
    streamWriter w(&sink, nullptr, 0);
    auto sel = std::get<Select>(*st);
    ASSERT_OK(tsSelect(*db, *tab, sel, execCtx{.canceled = full.fn(), .sink = &w}));
    ASSERT_GE(full.calls.load(), 600);
  }
  for (const tc& c : cases) {
    SCOPED_TRACE(c.q);
    auto st = Parse(c.q);
    ASSERT_OK(st);
    Select sel = std::get<Select>(*st);
    RecordingSink sink;
    streamWriter w(&sink, nullptr, 0);
    pollCounter polls;
    auto res = tsSelect(*db, *tab, sel, execCtx{.canceled = polls.fn(), .sink = &w});
    ASSERT_OK(res);
    ASSERT_OK(w.send());
    EXPECT_LE(polls.calls.load(), c.maxPolls);
    refQuery q;
    if (c.q.find("entity, ts") != std::string::npos) {
      q.star = false;
      q.proj = {-1, -2};
      q.offset = 4;
      q.limit = 3;
    } else {
      q.limit = c.q.find("LIMIT 5") != std::string::npos ? 5 : 2;
      if (c.q.find("n > ") != std::string::npos) q.filters.push_back(refFilter{1, ">", -100, ""});
    }
    EXPECT_EQ(lines(sink.rows), answer(rows, q, true));
    EXPECT_EQ(res->Tag, fmt::format("SELECT {}", sink.rows.size()));
  }
}

// Restores a process-wide limit when the test ends.
template <class T>
struct restore {
  std::atomic<T>& v;
  T old;
  explicit restore(std::atomic<T>& a, T now) : v(a), old(a.load()) { a.store(now); }
  ~restore() { v.store(old); }
};

TEST_F(tsSelectTest, MemoryGuard) {
  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  insertLong(*this, "big", 3000);
  const std::string want = ErrQueryMemory.message();
  {
    // A collected sweep passes the budget: its worker notices it within 1024 rows.
    restore<int64_t> budget(QueryMemBudget, 2000);
    EXPECT_EQ(errOf("SELECT * FROM m WHERE entity = 'big' OFFSET 1"), want);
    EXPECT_EQ(errOf("SELECT * FROM m ORDER BY ts LIMIT 100"), want);
    // A streamed sweep holds no rows and has no guard.
    RecordingSink sink;
    ASSERT_OK(run("SELECT * FROM m WHERE entity = 'big'", &sink));
    EXPECT_EQ(sink.rows.size(), 3000u);
  }
  // OFFSET + LIMIT times the row width saturates: a huge LIMIT cannot wrap past the guard.
  EXPECT_EQ(errOf("SELECT * FROM m ORDER BY ts LIMIT 400000000000000000"), want);
  EXPECT_EQ(errOf("SELECT * FROM m ORDER BY ts DESC LIMIT 400000000000000000 OFFSET 9000000000000000000"), want);
  // Without a budget the same statements answer.
  restore<int64_t> off(QueryMemBudget, 0);
  EXPECT_EQ(mustRun("SELECT * FROM m ORDER BY ts DESC LIMIT 400000000000000000").Rows.size(), 3000u);
  EXPECT_EQ(mustRun("SELECT * FROM m WHERE entity = 'big' OFFSET 1").Rows.size(), 2999u);
}

TEST_F(tsSelectTest, MemoryGuardOfLatestValues) {
  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  std::string q = "INSERT INTO m (entity, ts, x) VALUES ";
  for (int i = 0; i < 1100; i++) q += fmt::format("{}('e{:05d}', 1, 1)", i ? ", " : "", i);
  mustRun(q);
  {
    restore<int64_t> budget(QueryMemBudget, 1024 * approxRowBytes(6) - 1);
    EXPECT_EQ(errOf("SELECT * FROM m LATEST ON ts PARTITION BY entity"), ErrQueryMemory.message());
  }
  EXPECT_EQ(mustRun("SELECT * FROM m LATEST ON ts PARTITION BY entity").Rows.size(), 1100u);
}

// A sink that cancels the session when it receives its first batch.
class cancelingSink : public RecordingSink {
 public:
  explicit cancelingSink(Session& s) : s_(s) {}
  Error Rows(std::span<const Row> batch) override {
    if (rowsCalls == 0) s_.Cancel();
    return RecordingSink::Rows(batch);
  }

 private:
  Session& s_;
};

TEST_F(tsSelectTest, CancelEndsALongSweepWithin1024Rows) {
  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  insertLong(*this, "big", 6000);
  fold();
  for (std::string q : {"SELECT * FROM m WHERE entity = 'big'", "SELECT * FROM m WHERE entity = 'big' AND n >= 0",
                        "SELECT count(*) FROM m WHERE entity = 'big'"}) {
    SCOPED_TRACE(q);
    cancelingSink sink(sess_);
    auto r = run(q, &sink);
    if (q.find("count") != std::string::npos) {
      // count(*) holds no rows; cancel it from its own cancel test instead. One entity's
      // count reads the parts' records rather than its rows: it asks before it reads.
      auto tab = sess_.DB->Cat().TableByName("m");
      auto st = Parse(q);
      int64_t polls = 0;
      auto res = tsCount(*sess_.DB, *tab, std::get<Select>(*st), execCtx{.canceled = [&] { return ++polls > 0; }});
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), ErrCanceled.message());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), ErrCanceled.message());
    EXPECT_LE(sink.rows.size(), 1024u + streamBatchRows);
  }
}

// A worker whose reads fail stops the run and its error is the statement's answer, collected
// or streamed: the packs are damaged under the store.
TEST_F(tsSelectTest, FailingWorkerIsTheAnswer) {
  const std::vector<refRow> rows = populate(400, 6, 9);
  int damaged = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!f.is_regular_file() || f.path().filename() != "pack.seg") continue;
    std::string data = vorn::testing::ReadBytes(f.path().string());
    for (size_t i = data.size() / 4; i < data.size() * 3 / 4; i++) data[i] = char(data[i] ^ 0x5a);
    vorn::testing::OverwriteBytes(f.path().string(), data);
    damaged++;
  }
  ASSERT_GT(damaged, 0);
  for (std::string q : {"SELECT * FROM m", "SELECT * FROM m WHERE x > 0", "SELECT * FROM m ORDER BY ts DESC LIMIT 7",
                        "SELECT * FROM m OFFSET 3", "SELECT count(*) FROM m"}) {
    SCOPED_TRACE(q);
    auto a = run(q);
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().message().find("corrupt"), std::string::npos) << a.error().message();
    RecordingSink sink;
    auto b = run(q, &sink);
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().message().find("corrupt"), std::string::npos) << b.error().message();
  }
}

// count(*) without a filter counts from the channels' timestamps; it must equal what the row
// sweep yields, with several values at one ts (kept or deduplicated), channels written at
// different timestamps, a held channel, packs plus memtable rows and, on a MUTABLE table, an
// entity deleted and written again. The filtered counts x IS NULL and x IS NOT NULL go
// through the row sweep and together count every row.
TEST_F(tsSelectTest, CountOfEveryRowEqualsTheSweptRows) {
  mustRun("CREATE TABLE c (x float64, n int64, s string)");
  mustRun("CREATE TABLE mu (x float64, n int64, s string) WITH (MUTABLE)");
  mustRun("ALTER TABLE c ALTER COLUMN s SET FILL HOLD");
  auto values = [](int e0, int e1, int t0, int t1, const std::string& cols, auto cell) {
    std::string q;
    for (int e = e0; e <= e1; e++) {
      for (int t = t0; t <= t1; t++) q += fmt::format("{}('e{}', {}, {})", q.empty() ? "" : ", ", e, t, cell(e, t));
    }
    return fmt::format("(entity, ts, {}) VALUES {}", cols, q);
  };
  for (std::string t : {"c", "mu"}) {
    mustRun("INSERT INTO " + t + " " + values(0, 9, 1, 50, "x, n, s", [](int e, int ts) {
              return fmt::format("{}, {}, 's{}'", e + ts * 0.5, ts, ts % 3);
            }));
    fold();
    // Other x values at ts 25..50 (two rows there), the same n values (no new row).
    mustRun("INSERT INTO " + t + " " + values(0, 4, 25, 75, "x, n", [](int e, int ts) {
              return fmt::format("{}, {}", -e - ts * 0.25, ts);
            }));
    if (t == "mu") mustRun("DELETE FROM mu WHERE entity = 'e3'");
    fold();
    // Unmerged: n alone, the same values up to ts 50 and new ones after it; at ts 30 of e0 a
    // third x value and a repeat of the first.
    // (e3 of mu is deleted: rows of it at these older timestamps would be refused.)
    mustRun("INSERT INTO " + t + " " + values(t == "mu" ? 4 : 3, 9, 40, 60, "n", [](int, int ts) { return fmt::format("{}", ts); }));
    mustRun("INSERT INTO " + t + " (entity, ts, x) VALUES ('e0', 30, 99), ('e0', 30, 15)");
  }
  struct tc {
    std::string table, where;
  };
  const std::vector<tc> cases = {
      {"c", ""}, {"c", "ts >= 20 AND ts <= 45"}, {"c", "entity = 'e0'"}, {"c", "entity = 'e7' AND ts >= 45"},
      {"c", "entity = 'nobody'"}, {"mu", ""}, {"mu", "entity = 'e3'"}, {"mu", "ts <= 30"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.table + " " + c.where);
    auto count = [&](const std::string& filter) {
      std::string w = c.where;
      if (!filter.empty()) w = w.empty() ? filter : w + " AND " + filter;
      Result r = mustRun("SELECT count(*) FROM " + c.table + (w.empty() ? "" : " WHERE " + w));
      return r.Rows.empty() ? int64_t(-1) : std::get<int64_t>(r.Rows[0][0]);
    };
    const int64_t all = count("");
    EXPECT_EQ(all, count("x IS NULL") + count("x IS NOT NULL"));
    if (c.table == "c") {
      Result rows = mustRun("SELECT * FROM c" + (c.where.empty() ? "" : " WHERE " + c.where));
      EXPECT_EQ(all, int64_t(rows.Rows.size()));
      // Filtered counts (block by block where the channels line up) equal the swept rows.
      for (std::string f : {"x > 3", "s = 's1'", "n <= 30 AND x > 0", "s IS NULL", "x IS NULL AND n > 45"}) {
        std::string w = c.where.empty() ? f : c.where + " AND " + f;
        EXPECT_EQ(count(f), int64_t(mustRun("SELECT * FROM c WHERE " + w).Rows.size())) << f;
      }
    }
    // c: 10 x 50 first rows, 5 x 26 second x values, 5 x 25 rows after ts 50, 5 x 10 n-only
    // rows after ts 50, one third x value at ts 30 of e0.
    if (c.table == "c" && c.where.empty()) {
      EXPECT_EQ(all, 500 + 130 + 125 + 50 + 1);
    }
    // A mutable table answers as merged, one row per entity: every entity but the deleted e3.
    if (c.table == "mu" && c.where.empty()) {
      EXPECT_EQ(all, 9);
      EXPECT_EQ(all, int64_t(mustRun("SELECT * FROM mu").Rows.size()));
    }
  }
}

// LATEST ON over every entity is answered table-wide; each entity's row must equal the row of
// the same entity read alone (point reads), with channels last written at different times, a
// pack overwritten by newer values, memtable rows and a MUTABLE table with a deleted entity.
TEST_F(tsSelectTest, LatestOfEveryEntityEqualsEachEntityReadAlone) {
  for (std::string t : {"la", "lm"}) {
    mustRun("CREATE TABLE " + t + " (x float64, n int64, s string)" + (t == "lm" ? " WITH (MUTABLE)" : ""));
    std::string q;
    for (int e = 0; e < 150; e++) {
      for (int ts = 1; ts <= 3; ts++) {
        q += fmt::format("{}('e{:03d}', {}, {}, {}, 's{}')", q.empty() ? "" : ", ", e, ts * 10 + e % 7, e * 0.5 + ts,
                         e * ts, ts);
      }
    }
    mustRun("INSERT INTO " + t + " (entity, ts, x, n, s) VALUES " + q);
    fold();
    q.clear();
    // Newer x for a third of the entities, older n for another third (not the newest).
    for (int e = 0; e < 150; e += 3) q += fmt::format("{}('e{:03d}', 100, -{}, NULL, NULL)", q.empty() ? "" : ", ", e, e);
    for (int e = 1; e < 150; e += 3) q += fmt::format(", ('e{:03d}', 5, NULL, 777, NULL)", e);
    mustRun("INSERT INTO " + t + " (entity, ts, x, n, s) VALUES " + q);
    if (t == "lm") mustRun("DELETE FROM lm WHERE entity = 'e004'");
    fold();
    mustRun("INSERT INTO " + t + " (entity, ts, s) VALUES ('e010', 200, 'late'), ('e149', 1, 'early')");
  }
  for (std::string t : {"la", "lm"}) {
    SCOPED_TRACE(t);
    for (std::string cols : {"*", "entity, s, ts"}) {
      // Filters test each entity's newest values: n >= 100 holds for about two thirds of the
      // entities, s = 's3' for all but e010, x IS NULL for none.
      for (std::string f : {"", "n >= 100", "x IS NULL", "s = 's3'"}) {
        SCOPED_TRACE(cols + " / " + f);
        const Result all = mustRun("SELECT " + cols + " FROM " + t + (f.empty() ? "" : " WHERE " + f) +
                                   " LATEST ON ts PARTITION BY entity");
        std::vector<std::string> alone;
        for (int e = 0; e < 150; e++) {
          const Result one = mustRun(fmt::format("SELECT {} FROM {} WHERE entity = 'e{:03d}'{} LATEST ON ts PARTITION BY entity",
                                                 cols, t, e, f.empty() ? "" : " AND " + f));
          for (const std::string& l : lines(one.Rows)) alone.push_back(l);
        }
        EXPECT_EQ(lines(all.Rows), alone);
        if (f.empty()) {
          EXPECT_EQ(all.Rows.size(), t == "lm" ? 149u : 150u);
        } else if (f == "n >= 100") {
          EXPECT_GT(all.Rows.size(), 50u);
        }
      }
    }
    // A window lists the entities with data in it and shows their newest values, also those
    // outside it: ts <= 12 holds about two thirds of the entities, ts >= 20 all of them.
    for (std::string w : {"ts <= 12", "ts >= 20"}) {
      SCOPED_TRACE(w);
      const Result got = mustRun("SELECT * FROM " + t + " WHERE " + w + " LATEST ON ts PARTITION BY entity");
      const Result ents = mustRun("SELECT DISTINCT entity FROM " + t + " WHERE " + w);
      std::vector<std::string> want;
      for (const Row& r : ents.Rows) {
        const Result one = mustRun(fmt::format("SELECT * FROM {} WHERE entity = '{}' LATEST ON ts PARTITION BY entity", t,
                                               std::get<std::string>(r[0])));
        for (const std::string& l : lines(one.Rows)) want.push_back(l);
      }
      EXPECT_EQ(lines(got.Rows), want);
      // Enough entities for the table-wide read. A MUTABLE table answers as merged, keeping
      // only each channel's newest value: none of those lies at or before ts 12.
      if (t == "lm" && w == "ts <= 12") {
        EXPECT_EQ(got.Rows.size(), 0u);
      } else {
        EXPECT_GE(got.Rows.size(), 64u);
      }
    }
  }
}

// Streams a long result to a consumer slower than the sweep: the rows waiting between the
// workers and the client stay within the ring's fixed bound, far below the result's length,
// and still leave in entity order. Two processors make two workers and a small bound.
TEST_F(tsSelectTest, StreamedSweepHoldsABoundedNumberOfRows) {
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++) {
    if (CPU_ISSET(c, &old)) CPU_SET(c, &two), n++;
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two processors";
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  struct restoreAffinity {
    cpu_set_t set;
    ~restoreAffinity() { (void)sched_setaffinity(0, sizeof(set), &set); }
  } back{old};
  ASSERT_EQ(processorCount(), 2);

  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  auto tab = sess_.DB->Cat().TableByName("m");
  ASSERT_TRUE(tab.has_value());
  // Entities longer than a chunk's queue, so a worker ahead of the consumer must wait.
  constexpr int kEnts = 20, kTicks = 6000;
  std::vector<record::RowDelta> batch;
  for (int k = 0; k < kTicks; k++) {
    for (int e = 0; e < kEnts; e++) {
      record::RowDelta d;
      d.Table = tab->ID;
      d.Entity = fmt::format("e{:04d}", e);
      d.TS = 1000 + int64_t(k);
      d.Channels = {{tab->Channels[0].ID, record::Value::OfF64(k * 0.5)},
                    {tab->Channels[1].ID, record::Value::OfI64(e)}};
      batch.push_back(std::move(d));
    }
    if (k % 200 != 199) continue;
    ASSERT_OK(sess_.DB->Store().AppendBatch(batch));
    batch.clear();
    if (k % 2000 == 1999) fold();
  }
  // A consumer that takes its time over every batch and checks the order of the rows.
  class slowSink : public RowSink {
   public:
    Error Cols(std::span<const ResultCol>) override { return {}; }
    Error Rows(std::span<const Row> b) override {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (const Row& r : b) {
        const auto& ent = std::get<std::string>(r[0]);
        const int64_t ts = std::get<int64_t>(r[1]);
        if (ent < lastEnt || (ent == lastEnt && ts <= lastTS)) ordered = false;
        lastEnt = ent;
        lastTS = ts;
        rows++;
      }
      return {};
    }
    std::string lastEnt;
    int64_t lastTS = 0;
    int64_t rows = 0;
    bool ordered = true;
  } sink;
  streamRowsQueuedPeak.store(0);
  auto r = run("SELECT entity, ts, x, n FROM m", &sink);
  ASSERT_OK(r);
  EXPECT_EQ(sink.rows, int64_t(kEnts) * kTicks);
  EXPECT_TRUE(sink.ordered);
  // Two workers: a ring of four chunks of at most 16 batches each.
  EXPECT_GT(streamRowsQueuedPeak.load(), 0);
  EXPECT_LE(streamRowsQueuedPeak.load(), 4 * 16 * int64_t(streamBatchRows));
  EXPECT_EQ(streamRowsQueued.load(), 0);
}

// Entities far longer than a chunk's queue are swept in pieces of their time range by several
// workers: the streamed rows are still each entity's rows in order, the same as the entity
// read alone, with and without a window, a filter, OFFSET and LIMIT, from packs and the memtable.
TEST_F(tsSelectTest, LongEntitiesStreamInOrder) {
  // Two workers, so that most entities are handed out after the first ones have been swept.
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; c++) {
    if (CPU_ISSET(c, &old)) CPU_SET(c, &two), n++;
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two processors";
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  struct restoreAffinity {
    cpu_set_t set;
    ~restoreAffinity() { (void)sched_setaffinity(0, sizeof(set), &set); }
  } back{old};
  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  auto tab = sess_.DB->Cat().TableByName("m");
  ASSERT_TRUE(tab.has_value());
  // Entity e reports every (e + 1) ms for a while; e2 starts late and e3 ends early, so that
  // some pieces of some entities are empty.
  constexpr int kEnts = 7;
  std::vector<record::RowDelta> batch;
  for (int e = 0; e < kEnts; e++) {
    const int64_t first = e == 2 ? 20000 : 0, last = e == 3 ? 15000 : 40000;
    for (int64_t t = first; t <= last; t += e % 5 + 1) {
      record::RowDelta d;
      d.Table = tab->ID;
      d.Entity = fmt::format("e{}", e);
      d.TS = 1000 + t;
      d.Channels = {{tab->Channels[0].ID, record::Value::OfF64(double(t % 97) * 0.5)},
                    {tab->Channels[1].ID, record::Value::OfI64(t % 13)}};
      batch.push_back(std::move(d));
    }
  }
  // Two packs, then the memtable.
  for (size_t part = 0; part < 3; part++) {
    std::vector<record::RowDelta> some;
    for (size_t i = part; i < batch.size(); i += 3) some.push_back(batch[i]);
    ASSERT_OK(sess_.DB->Store().AppendBatch(some));
    if (part < 2) fold();
  }
  const std::vector<std::string> shapes = {"SELECT * FROM m{}", "SELECT entity, ts, n FROM m{}",
                                           "SELECT * FROM m{} LIMIT 30000 OFFSET 12345"};
  const std::vector<std::pair<std::string, std::string>> wheres = {
      {"", ""}, {" WHERE ts >= 9000 AND ts <= 33000", " AND ts >= 9000 AND ts <= 33000"}, {" WHERE n > 3", " AND n > 3"}};
  for (const std::string& shape : shapes) {
    for (const auto& [where, andWhere] : wheres) {
      const std::string q = fmt::vformat(shape, fmt::make_format_args(where));
      SCOPED_TRACE(q);
      // Each entity read alone (one worker, no pieces), joined in entity order, then paged.
      std::vector<Row> want;
      for (int e = 0; e < kEnts; e++) {
        std::string one = fmt::vformat(shape.substr(0, shape.find("{}")), fmt::make_format_args()) +
                          fmt::format(" WHERE entity = 'e{}'{}", e, andWhere);
        RecordingSink sink;
        ASSERT_OK(run(one, &sink)) << one;
        want.insert(want.end(), sink.rows.begin(), sink.rows.end());
      }
      ASSERT_GT(want.size(), 40000u);
      if (q.find("OFFSET") != std::string::npos) {
        want.erase(want.begin(), want.begin() + 12345);
        want.resize(30000);
      }
      for (bool columns : {false, true}) {
        RecordingSink sink;
        sink.TakeColumns = columns;
        const int64_t pieces = streamPiecesSwept.load();
        auto r = run(q, &sink);
        ASSERT_OK(r);
        EXPECT_EQ(sink.rows.size(), want.size());
        EXPECT_TRUE(sink.rows == want);
        if (q.find("LIMIT") == std::string::npos) {
          EXPECT_GT(streamPiecesSwept.load(), pieces);
        }
      }
    }
  }
}

// A failing sink wins over the workers and ends the statement.
TEST_F(tsSelectTest, FailingSinkEndsTheStream) {
  const std::vector<refRow> rows = populate(300, 12, 4);
  for (std::string q : {"SELECT * FROM m", "SELECT * FROM m WHERE n >= -10", "SELECT * FROM m ORDER BY ts LIMIT 1000"}) {
    SCOPED_TRACE(q);
    RecordingSink sink;
    sink.FailAtBatch = 2;
    auto r = run(q, &sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sink: connection lost");
    EXPECT_EQ(sink.rows.size(), streamBatchRows);
  }
}


// An indexed text equality sweeps only the entities holding the value, at its timestamps, and
// the filter still holds on every row; an absent value sweeps nothing.
TEST_F(tsSelectTest, IndexProbeLeavesUnmatchedEntitiesUnswept) {
  std::vector<refRow> rows = populate(500, 4, 33, true);
  std::vector<refRow> extra;
  for (int e : {17, 230, 499}) {
    refRow r;
    r.ent = fmt::format("e{:05d}", e);
    r.ts = 5000000000 + e;
    r.s = "zz";
    r.n = e;
    extra.push_back(r);
  }
  insert(extra);
  fold();
  rows.insert(rows.end(), extra.begin(), extra.end());
  std::sort(rows.begin(), rows.end(), [](const refRow& a, const refRow& b) {
    return a.ent != b.ent ? a.ent < b.ent : a.ts < b.ts;
  });
  auto db = sess_.DB;
  auto tab = db->Cat().TableByName("m");
  struct tc {
    std::string q;
    size_t rows;
    int64_t maxPolls;
  };
  const std::vector<tc> cases = {
      {"SELECT * FROM m WHERE s = 'zz'", 3, 60},
      {"SELECT entity, n FROM m WHERE s = 'zz' AND n > 100", 2, 60},
      {"SELECT * FROM m WHERE s = 'zz' ORDER BY ts DESC LIMIT 2", 2, 400},
      {"SELECT * FROM m WHERE s = 'nothing'", 0, 5},
      {"SELECT count(*) FROM m WHERE s = 'nothing'", 1, 1000000},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.q);
    auto st = Parse(c.q);
    ASSERT_OK(st);
    pollCounter polls;
    auto res = tsSelect(*db, *tab, std::get<Select>(*st), execCtx{.canceled = polls.fn()});
    ASSERT_OK(res);
    EXPECT_EQ(res->Rows.size(), c.rows);
    EXPECT_LE(polls.calls.load(), c.maxPolls);
  }
  EXPECT_EQ(lines(mustRun("SELECT entity, ts, n FROM m WHERE s = 'zz'").Rows),
            (std::vector<std::string>{"e00017|5000000017|17", "e00230|5000000230|230", "e00499|5000000499|499"}));
  EXPECT_EQ(lines(mustRun("SELECT count(*) FROM m WHERE s = 'zz'").Rows), std::vector<std::string>{"3"});
}


// Rows compare floats by IEEE equality while stored blocks keep order keys, in which -0 and +0
// differ: a filter on a zero of either sign still finds the blocks holding only the other.
TEST_F(tsSelectTest, ZeroOfEitherSignFindsBothZeros) {
  mustRun("CREATE TABLE m (x float64, n int64, s string, b bool)");
  for (std::string_view zero : {"0.0", "-0.0"}) {
    std::string q = "INSERT INTO m (entity, ts, x) VALUES ";
    for (int i = 0; i < 300; i++) q += fmt::format("{}('{}', {}, {})", i ? ", " : "", zero == "0.0" ? "pos" : "neg", 1000 + i, zero);
    mustRun(q);
    fold();
  }
  struct tc {
    std::string where;
    int64_t want;
  };
  const std::vector<tc> cases = {
      {"x = 0", 600}, {"x = -0.0", 600}, {"x >= 0", 600}, {"x <= -0.0", 600}, {"x <= 0", 600},
      {"x > -0.0", 0}, {"x < 0", 0},     {"x != 0", 0},   {"x >= -0.0", 600},
  };
  for (const tc& c : cases) {
    for (std::string sel : {"count(*)", "*"}) {
      const std::string q = fmt::format("SELECT {} FROM m WHERE {}", sel, c.where);
      Result r = mustRun(q);
      const int64_t got = sel == "*" ? int64_t(r.Rows.size()) : std::get<int64_t>(r.Rows.at(0).at(0));
      EXPECT_EQ(got, c.want) << q;
    }
  }
}


// A geo predicate keeps the rows whose cell centre lies in the box or radius, in sweeps (with
// its column projected or not) and in latest values.
TEST_F(tsSelectTest, GeoPredicates) {
  mustRun("CREATE TABLE g (loc geo, v float64)");
  mustRun("INSERT INTO g (entity, ts, loc, v) VALUES ('berlin', 1, '52.52,13.405', 1), ('paris', 1, '48.8566,2.3522', 2), "
          "('berlin', 2, '52.53,13.41', 3), ('paris', 2, '10,10', 4), ('rome', 3, '41.9,12.5', 5)");
  fold();
  mustRun("INSERT INTO g (entity, ts, loc, v) VALUES ('rome', 4, '52.5,13.4', 6)");
  struct tc {
    std::string q;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"SELECT entity, ts, v FROM g WHERE GEO_BBOX(loc, 52, 13, 53, 14)", {"berlin|1|1", "berlin|2|3", "rome|4|6"}},
      {"SELECT entity, v FROM g WHERE GEO_DWITHIN(loc, 48.85, 2.35, 2000) ORDER BY ts", {"paris|2"}},
      {"SELECT entity, ts FROM g WHERE GEO_BBOX(loc, 0, 0, 20, 20) LIMIT 5", {"paris|2"}},
      {"SELECT entity, v FROM g WHERE GEO_BBOX(loc, 52, 13, 53, 14) LATEST ON ts PARTITION BY entity",
       {"berlin|3", "rome|6"}},
      {"SELECT entity FROM g WHERE GEO_BBOX(loc, -10, -10, -5, -5)", {}},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(lines(mustRun(c.q).Rows), c.want) << c.q;
    RecordingSink sink;
    ASSERT_OK(run(c.q, &sink)) << c.q;
    EXPECT_EQ(lines(sink.rows), c.want) << c.q;
  }
}

}  // namespace
}  // namespace vorn::ts
