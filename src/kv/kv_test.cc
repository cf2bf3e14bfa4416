// Key/value tables through the session entry points on a real data root: CREATE KV TABLE and
// the ALTER TABLE checks, SET/UPDATE/DEL semantics, time-to-live edges on an injected clock,
// the clock's seed after a restart, the point, multi-point, scan and count reads over both
// transports, their refusals, and cancellation and the memory guard of collected scans.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dbm/dbm.h"
#include "kv/kv.h"
#include "testing/sql/sql.h"
#include "testing/testing.h"

namespace vorn::kv {
namespace {

using testing::RecordingSink;
using testing::lines;
using testing::resultText;

std::atomic<int64_t> fakeNow{0};
int64_t fakeClock() { return fakeNow.load(); }

const sql::EngineSet& engines() {
  static const sql::EngineSet set = [] {
    sql::EngineSet s;
    s.Serve("kv", &Engine());
    return s;
  }();
  return set;
}

// A statement and its answer (a result text, or "ERR " and the message).
struct stmtCase {
  const char* stmt;
  std::string want;
};

class KvTest : public testing::OwnerSessionTest {
 protected:
  void SetUp() override {
    OwnerSessionTest::SetUp();
    if (HasFatalFailure()) return;
    sess_.Engines = &engines();
    fakeNow = 1'700'000'000'000;
    db_->SetClock(&fakeClock);
  }
  void TearDown() override {
    if (db_) db_->SetClock(nullptr);
    OwnerSessionTest::TearDown();
  }
  // A clean shut-down and a new start, the session bound again; the clock stays injected.
  void restartNode() {
    sess_.DB.reset();
    restart();
    bind(sess_, "alice");
    sess_.Engines = &engines();
    db_->SetClock(&fakeClock);
  }
  std::string ans(std::string_view src) { return testing::answer(sess_, src); }
  // The rows a streamed statement sent, as lines, and its tag.
  std::string streamed(std::string_view src) {
    RecordingSink sink;
    auto r = run(src, &sink);
    if (!r.has_value()) return "ERR " + r.error().message();
    std::string s = r->Tag;
    for (const std::string& l : lines(sink.rows)) s += "\n" + l;
    return s;
  }
  catalog::Table table(std::string_view name) {
    auto t = db_->Cat().TableByName(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.value_or(catalog::Table{});
  }
  void mustAll(std::initializer_list<std::string_view> stmts) {
    for (std::string_view s : stmts) mustRun(s);
  }
};

TEST_F(KvTest, CreateShowAndAlterChecks) {
  EXPECT_EQ(ans("CREATE KV TABLE s (owner text, body text, n int, ok bool) WITH (ttl='2s')"), "CREATE TABLE");
  catalog::Table t = table("s");
  EXPECT_TRUE(t.IsKV());
  EXPECT_TRUE(t.Mutable);
  EXPECT_EQ(t.TTLMs, 2000);
  EXPECT_FALSE(t.Flexible);
  EXPECT_EQ(ans("SHOW COLUMNS FROM s"),
            "SHOW\nkey|string|NULL|NULL|f\nowner|string|NULL|NULL|f\nbody|string|NULL|NULL|f\n"
            "n|int64|NULL|NULL|f\nok|bool|NULL|NULL|f");
  EXPECT_EQ(ans("CREATE KV TABLE d (a text, a int)"), "ERR sql: column \"a\" is defined twice");
  EXPECT_FALSE(db_->Cat().TableByName("d").has_value());
  EXPECT_EQ(ans("CREATE KV TABLE s (a text)"), "ERR catalog: table \"s\" already exists");

  const stmtCase cases[] = {
      {"ALTER TABLE s ADD COLUMN c float64", "ALTER TABLE"},
      {"ALTER TABLE s ADD COLUMN f float64 FILL HOLD", "ERR sql: kv tables have no read-time mechanics (FILL/STALENESS)"},
      {"ALTER TABLE s ADD COLUMN g float64 STALENESS 5s", "ERR sql: kv tables have no read-time mechanics (FILL/STALENESS)"},
      {"ALTER TABLE s ADD COLUMN h text INDEX", "ERR sql: kv tables have no column indexes — a kv table is read by key"},
      {"ALTER TABLE s ADD COLUMN key text", "ERR sql: \"key\" is reserved (a kv table is addressed by an implicit key)"},
      {"ALTER TABLE s ADD COLUMN v_x text", "ERR sql: \"v_x\" is reserved (a kv table is addressed by an implicit key)"},
      {"ALTER TABLE s ADD COLUMN _x text", "ERR sql: \"_x\" is reserved (a kv table is addressed by an implicit key)"},
      {"ALTER TABLE s ADD COLUMN v_y text FILL HOLD", "ERR sql: kv tables have no read-time mechanics (FILL/STALENESS)"},
      {"ALTER TABLE s ALTER COLUMN owner SET FILL HOLD", "ERR sql: kv tables have no read-time mechanics (FILL/STALENESS)"},
  };
  for (const stmtCase& c : cases) EXPECT_EQ(ans(c.stmt), c.want) << c.stmt;
  std::vector<std::string> names;
  for (const catalog::Channel& ch : table("s").Channels) names.push_back(ch.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"owner", "body", "n", "ok", "c"}));
}

// One table of write sequences: each runs on a fresh table and then reads it whole.
TEST_F(KvTest, WritesAreUpsertsByKey) {
  struct writeCase {
    const char* name;
    std::vector<const char*> stmts;  // every one must succeed
    const char* want;                // SELECT * FROM t
  };
  const std::vector<writeCase> cases = {
      {"columns of two SETs merge",
       {"INSERT INTO t (key, a) VALUES ('k', 'x')", "INSERT INTO t (key, b) VALUES ('k', 2)"},
       "SELECT 1\nk|x|2"},
      {"a NULL leaves the column as it was",
       {"INSERT INTO t (key, a, b) VALUES ('k', 'x', 1)", "INSERT INTO t (key, a, b) VALUES ('k', NULL, 5)"},
       "SELECT 1\nk|x|5"},
      {"SET after DEL shows only the new values",
       {"INSERT INTO t (key, a, b) VALUES ('k', 'x', 1)", "DELETE FROM t WHERE key = 'k'",
        "INSERT INTO t (key, b) VALUES ('k', 2)"},
       "SELECT 1\nk|NULL|2"},
      {"DEL hides the key", {"INSERT INTO t (key, a) VALUES ('k', 'x')", "DELETE FROM t WHERE key = 'k'"}, "SELECT 0"},
      {"UPDATE creates a missing key", {"UPDATE t SET b = 5 WHERE key = 'new'"}, "SELECT 1\nnew|NULL|5"},
      {"UPDATE by vid names the key", {"UPDATE t SET b = 6 WHERE vid = 'v1'"}, "SELECT 1\nv1|NULL|6"},
      {"DEL by entity names the key",
       {"INSERT INTO t (key, a) VALUES ('k', 'x'), ('j', 'y')", "DELETE FROM t WHERE entity = 'k'"},
       "SELECT 1\nj|y|NULL"},
      {"UPDATE changes one column",
       {"INSERT INTO t (key, a, b) VALUES ('k', 'x', 1)", "UPDATE t SET a = 'y' WHERE key = 'k'"},
       "SELECT 1\nk|y|1"},
      {"the last row of one SET wins for a key",
       {"INSERT INTO t (key, a, b) VALUES ('k', 'first', 1), ('j', 'other', 3), ('k', 'last', NULL)"},
       "SELECT 2\nj|other|3\nk|last|1"},
  };
  for (const writeCase& c : cases) {
    SCOPED_TRACE(c.name);
    mustRun("CREATE KV TABLE t (a text, b int)");
    for (const char* s : c.stmts) mustRun(s);
    EXPECT_EQ(ans("SELECT * FROM t"), c.want);
    mustRun("DROP TABLE t");
  }
}

TEST_F(KvTest, WriteTagsAndRefusalsStoreNothing) {
  mustAll({"CREATE KV TABLE t (a text, b int)", "CREATE KV TABLE f (a text) WITH (flexible)"});
  EXPECT_EQ(ans("INSERT INTO t (key, a) VALUES ('k1', 'x'), ('k2', 'y')"), "SET 2");
  EXPECT_EQ(ans("UPDATE t SET b = 1 WHERE key = 'k1'"), "SET 1");
  EXPECT_EQ(ans("DELETE FROM t WHERE key = 'never'"), "DEL 1");
  const std::string before = ans("SELECT * FROM t");
  const stmtCase cases[] = {
      {"INSERT INTO t (a) VALUES ('x')", "sql: a kv SET lists the key column and the value columns"},
      {"INSERT INTO t (key, a) VALUES (1, 'x')", "sql: the key must be a string"},
      {"INSERT INTO t (key, a) VALUES ('k9', 'x'), ('', 'y')", "engine: empty entity"},
      {"INSERT INTO t (key, zz) VALUES ('k9', 'x')", "sql: no column \"zz\" in \"t\""},
      {"INSERT INTO t (key, b) VALUES ('k9', 1), ('k8', 'text')", "sql: value \"text\" for \"b\" is not an integer"},
      {"INSERT INTO t (key, a) VALUES ('k9', 'x') ON CONFLICT DO NOTHING",
       "sql: a kv SET is already an upsert — ON CONFLICT applies to rows tables"},
      {"UPDATE t SET key = 'x' WHERE key = 'k1'", "sql: the key is immutable"},
      {"UPDATE t SET b = 2 WHERE a = 'x'", "sql: a kv UPDATE addresses a key — UPDATE t SET ... WHERE key = '...'"},
      {"UPDATE t SET b = 2 WHERE key = 'k1' AND v_rev = 3",
       "sql: kv tables have no v_rev — a compare-and-set (AND v_rev = n) applies to rows tables"},
      {"DELETE FROM t WHERE a = 'x'", "sql: a kv DELETE addresses a key — DELETE FROM t WHERE key = '...'"},
      {"INSERT INTO f (key, n) VALUES ('k', NULL)",
       "sql: cannot infer a type for new column \"n\" from a NULL value — add it explicitly"},
  };
  for (const stmtCase& c : cases) EXPECT_EQ(ans(c.stmt), "ERR " + c.want) << c.stmt;
  EXPECT_EQ(ans("SELECT * FROM t"), before);
  EXPECT_EQ(before, "SELECT 2\nk1|x|1\nk2|y|NULL");

  // A flexible table takes the type of the first non-NULL literal of the new column.
  EXPECT_EQ(ans("INSERT INTO f (key, n) VALUES ('a', NULL), ('b', 7)"), "SET 2");
  auto n = table("f").Channel("n");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->Int);
  EXPECT_EQ(ans("SELECT key, n FROM f"), "SELECT 1\nb|7");
}

// Expiry on the injected clock: a key exactly ttl old is present, one millisecond later it is
// gone, and a SET of one column brings its older columns back.
TEST_F(KvTest, TimeToLiveEdges) {
  mustRun("CREATE KV TABLE s (a text, b text) WITH (ttl='1h')");
  const int64_t t0 = fakeNow;
  mustRun("INSERT INTO s (key, a, b) VALUES ('k', 'x', 'y')");
  fakeNow = t0 + 3600000;
  EXPECT_EQ(ans("SELECT * FROM s WHERE key = 'k'"), "SELECT 1\nk|x|y");
  EXPECT_EQ(ans("SELECT count(*) FROM s"), "SELECT 1\n1");
  fakeNow = t0 + 3600001;
  EXPECT_EQ(ans("SELECT * FROM s WHERE key = 'k'"), "SELECT 0");
  EXPECT_EQ(ans("SELECT * FROM s"), "SELECT 0");
  EXPECT_EQ(ans("SELECT * FROM s WHERE key IN ('k')"), "SELECT 0");
  EXPECT_EQ(ans("SELECT count(*) FROM s"), "SELECT 1\n0");
  mustRun("INSERT INTO s (key, b) VALUES ('k', 'z')");
  EXPECT_EQ(ans("SELECT * FROM s"), "SELECT 1\nk|x|z");
}

// Statements stamped within one millisecond keep their order: the clock hands out the next
// millisecond when the wall clock has not moved.
TEST_F(KvTest, WritesWithinOneMillisecondReadInOrder) {
  mustRun("CREATE KV TABLE s (a text)");
  mustAll({"INSERT INTO s (key, a) VALUES ('k', '1')", "DELETE FROM s WHERE key = 'k'",
           "INSERT INTO s (key, a) VALUES ('k', '2')"});
  EXPECT_EQ(ans("SELECT * FROM s"), "SELECT 1\nk|2");
  mustAll({"DELETE FROM s WHERE key = 'k'"});
  EXPECT_EQ(ans("SELECT * FROM s"), "SELECT 0");
}

// A DEL still in the log when the node stops, a restart with the clock behind it: the next
// SET is stamped above the tombstone and is visible.
TEST_F(KvTest, SetAfterRestartWithClockBehindATombstoneIsVisible) {
  mustRun("CREATE KV TABLE s (a text)");
  fakeNow += 3600000;
  mustAll({"INSERT INTO s (key, a) VALUES ('k', 'old')", "DELETE FROM s WHERE key = 'k'"});
  ASSERT_NO_FATAL_FAILURE(restartNode());
  fakeNow -= 3600000;
  EXPECT_EQ(ans("INSERT INTO s (key, a) VALUES ('k', 'new')"), "SET 1");
  EXPECT_EQ(ans("SELECT * FROM s"), "SELECT 1\nk|new");
}

class KvReadTest : public KvTest {
 protected:
  void SetUp() override {
    KvTest::SetUp();
    if (HasFatalFailure()) return;
    mustAll({"CREATE KV TABLE t (a text, n int, f float64, ok bool, p geo, raw bytes)",
             "INSERT INTO t (key, a, n) VALUES ('c', 'zz', 3), ('a', 'yy', 1), ('b', NULL, 2), ('d', 'aa', 4)",
             "INSERT INTO t (key, f, ok, p, raw) VALUES ('a', 1.5, true, '10,20', '\\x6869')",
             "INSERT INTO t (key, a) VALUES ('gone', 'x')", "DELETE FROM t WHERE key = 'gone'"});
  }
};

TEST_F(KvReadTest, ResultColumnsAndCells) {
  auto r = run("SELECT * FROM t WHERE key = 'a'");
  ASSERT_OK(r);
  std::vector<std::pair<std::string, uint32_t>> cols;
  for (const sql::ResultCol& c : r->Cols) cols.emplace_back(c.Name, c.OID);
  EXPECT_EQ(cols, (std::vector<std::pair<std::string, uint32_t>>{
                      {"key", 25}, {"a", 25}, {"n", 20}, {"f", 701}, {"ok", 16}, {"p", 25}, {"raw", 17}}));
  EXPECT_EQ(resultText(*r), "SELECT 1\na|yy|1|1.5|t|10.0000000,20.0000001|\\xhi");
}

TEST_F(KvReadTest, ReadsByShape) {
  const stmtCase cases[] = {
      {"SELECT key, a FROM t WHERE key = 'c'", "SELECT 1\nc|zz"},
      {"SELECT key FROM t WHERE key = 'missing'", "SELECT 0"},
      {"SELECT key FROM t WHERE key = 'gone'", "SELECT 0"},
      {"SELECT key FROM t WHERE key = 7", "SELECT 0"},
      {"SELECT key, n FROM t WHERE key = 'c' LIMIT 0 OFFSET 5", "SELECT 1\nc|3"},
      // First occurrence order, duplicates and absent keys dropped, LIMIT not applied.
      {"SELECT key, n FROM t WHERE key IN ('b', 'a', 'b', 'nope', 'gone', 'd') LIMIT 1", "SELECT 3\nb|2\na|1\nd|4"},
      {"SELECT n, key FROM t", "SELECT 4\n1|a\n2|b\n3|c\n4|d"},
      // Key order whatever the first projected column holds.
      {"SELECT a, key FROM t", "SELECT 4\nyy|a\nNULL|b\nzz|c\naa|d"},
      {"SELECT a, key FROM t LIMIT 2 OFFSET 1", "SELECT 2\nNULL|b\nzz|c"},
      {"SELECT key FROM t OFFSET 10", "SELECT 0"},
      {"SELECT count(*) FROM t", "SELECT 1\n4"},
      {"SELECT count(*) FROM t WHERE key = 'a'", "SELECT 1\n1"},
      {"SELECT count(*) FROM t WHERE key = 'gone'", "SELECT 1\n0"},
  };
  for (const stmtCase& c : cases) EXPECT_EQ(ans(c.stmt), c.want) << c.stmt;
}

// The streamed scan and the collected one answer the same rows in the same order.
TEST_F(KvReadTest, BothTransportsAgree) {
  const char* stmts[] = {"SELECT * FROM t", "SELECT a, key FROM t", "SELECT a, key FROM t LIMIT 2 OFFSET 1",
                         "SELECT key FROM t LIMIT 3", "SELECT n FROM t OFFSET 3", "SELECT key FROM t OFFSET 9"};
  for (const char* s : stmts) EXPECT_EQ(streamed(s), ans(s)) << s;
}

TEST_F(KvReadTest, Refusals) {
  const std::string keyOnly = "ERR sql: a kv table filters on the key only (WHERE key = '...')";
  const std::string byKey = "ERR sql: a kv table is read by key — WHERE key = '...' or a bare scan";
  const stmtCase cases[] = {
      {"SELECT * FROM t ORDER BY a", "ERR sql: column ORDER BY requires a rows TEXT INDEX"},
      {"SELECT DISTINCT key FROM t", "ERR sql: DISTINCT is supported on a timeseries entity only"},
      {"SELECT * FROM t WHERE entity = 'a'", byKey},
      {"SELECT * FROM t WHERE ts > 5", byKey},
      {"SELECT * FROM t WHERE vid = 'a'", byKey},
      {"SELECT * FROM t WHERE vid > 'a'", byKey},
      {"SELECT * FROM t WHERE v_epoch = 1", byKey},
      {"SELECT * FROM t LATEST ON ts PARTITION BY entity", byKey},
      {"SELECT * FROM t WHERE GEO_BBOX(p, 0, 0, 1, 1)",
       "ERR sql: kv tables are read by key — geo predicates work on timeseries and rows tables"},
      {"SELECT * FROM t ORDER BY ts DESC", "ERR sql: a kv scan answers in key order — ORDER BY does not apply to \"t\""},
      {"SELECT key, count(*) FROM t", "ERR sql: count(*) stands alone in a kv SELECT"},
      {"SELECT sum(n) FROM t", "ERR sql: kv tables have no aggregates"},
      {"SELECT nope FROM t", "ERR sql: no column \"nope\" in \"t\""},
      {"SELECT * FROM t WHERE a IN ('x')", "ERR sql: a kv table's IN filters the key — WHERE key IN ('...', ...)"},
      {"SELECT * FROM t WHERE key IN ('a', 3)", "ERR sql: a kv key is a string — WHERE key IN ('...', ...)"},
      {"SELECT * FROM t WHERE key IN ('a') AND n = 1", keyOnly},
      {"SELECT * FROM t WHERE key != 'a'", keyOnly},
      {"SELECT * FROM t WHERE n = 1", keyOnly},
      {"SELECT * FROM t WHERE key = 'a' AND n = 1", keyOnly},
      {"SELECT count(*) FROM t WHERE n = 1", keyOnly},
      {"SELECT count(*) FROM t WHERE key != 'a'", keyOnly},
      {"SELECT count(*) FROM t WHERE key IN ('a')", keyOnly},
  };
  for (const stmtCase& c : cases) EXPECT_EQ(ans(c.stmt), c.want) << c.stmt;
}

// The scans and the count take their keys from one merge of the table's parts and memtables;
// the point read looks each key up on its own. Random SETs of some columns, DELs, expiry on
// the clock, folds and restarts in random orders: after each step the collected scan, the
// streamed scan and the count answer what the point reads of every key answer.
TEST_F(KvTest, ScansAnswerWhatThePointReadsAnswer) {
  const char* cols[] = {"a", "b", "n"};
  constexpr int kKeys = 40;
  auto keyOf = [](int i) { return fmt::format("k{:02}", i); };
  int partial = 0, hiddenByDel = 0, expired = 0;
  for (uint32_t seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    const std::string tab = fmt::format("s{}", seed);
    mustRun(fmt::format("CREATE KV TABLE {} (a text, b text, n int) WITH (ttl='1h')", tab));
    // Per key the clock at its last SET of a value since its last DEL (-1: none): a key
    // whose clock is well within or well past the time to live is surely present or absent.
    std::vector<int64_t> setAt(kKeys, -1);
    for (int step = 0; step < 120; step++) {
      const uint32_t op = rng() % 20;
      if (op < 10) {  // SET of one to three keys, each statement naming some columns
        std::vector<int> named;
        for (int c = 0; c < 3; c++) {
          if (rng() % 2 == 0) named.push_back(c);
        }
        if (named.empty()) named.push_back(int(rng() % 3));
        std::string ins = fmt::format("INSERT INTO {} (key", tab);
        for (int c : named) ins += fmt::format(", {}", cols[c]);
        ins += ") VALUES ";
        const int first = int(rng() % kKeys), rows = 1 + int(rng() % 3);
        for (int r = 0; r < rows; r++) {
          const int k = (first + r * 7) % kKeys;
          ins += fmt::format("{}('{}'", r ? ", " : "", keyOf(k));
          for (int c : named) {
            if (c != named[0] && rng() % 4 == 0) {
              ins += ", NULL";
              continue;
            }
            setAt[size_t(k)] = fakeNow;
            if (c == 2) {
              ins += fmt::format(", {}", rng() % 100);
            } else {
              ins += fmt::format(", '{}{}'", cols[c], rng() % 100);
            }
          }
          ins += ")";
        }
        if (named.size() < 3) partial++;
        mustRun(ins);
      } else if (op < 14) {
        const int k = int(rng() % kKeys);
        mustRun(fmt::format("DELETE FROM {} WHERE key = '{}'", tab, keyOf(k)));
        setAt[size_t(k)] = -1;
        hiddenByDel++;
      } else if (op < 17) {
        fakeNow += int64_t(rng() % 40) * 60000;  // up to 39 minutes on: keys expire as it goes
      } else if (op < 19) {
        mustRun("CHECKPOINT");
      } else {
        ASSERT_NO_FATAL_FAILURE(restartNode());
      }
      if (step % 4 != 3) continue;

      // What the point reads answer, key by key in key order.
      std::vector<std::string> rows, narrow;
      for (int i = 0; i < kKeys; i++) {
        const std::string got = ans(fmt::format("SELECT * FROM {} WHERE key = '{}'", tab, keyOf(i)));
        const int64_t age = setAt[size_t(i)] < 0 ? -1 : fakeNow - setAt[size_t(i)];
        if (age > 3600000 + 1000) expired++;
        if (age < 0 || age > 3600000 + 1000) {
          ASSERT_EQ(got, "SELECT 0") << keyOf(i) << " age " << age;
        } else if (age < 3600000 - 1000) {
          ASSERT_NE(got, "SELECT 0") << keyOf(i) << " age " << age;
        }
        if (got == "SELECT 0") continue;
        ASSERT_TRUE(got.starts_with("SELECT 1\n")) << got;
        rows.push_back(got.substr(9));
        const std::string b = ans(fmt::format("SELECT b, key FROM {} WHERE key = '{}'", tab, keyOf(i)));
        ASSERT_TRUE(b.starts_with("SELECT 1\n")) << b;
        narrow.push_back(b.substr(9));
      }
      auto joined = [](std::span<const std::string> r) {
        std::string out = fmt::format("SELECT {}", r.size());
        for (const std::string& l : r) out += "\n" + l;
        return out;
      };
      const std::string all = joined(rows);
      const std::span<const std::string> page =
          std::span<const std::string>(narrow).subspan(std::min<size_t>(2, narrow.size())).first(
              std::min<size_t>(5, narrow.size() - std::min<size_t>(2, narrow.size())));
      SCOPED_TRACE(fmt::format("step {}", step));
      const std::string star = "SELECT * FROM " + tab, paged = "SELECT b, key FROM " + tab + " LIMIT 5 OFFSET 2";
      ASSERT_EQ(ans(star), all);
      ASSERT_EQ(streamed(star), all);
      ASSERT_EQ(ans("SELECT count(*) FROM " + tab), fmt::format("SELECT 1\n{}", rows.size()));
      ASSERT_EQ(ans(paged), joined(page));
      ASSERT_EQ(streamed(paged), joined(page));
    }
  }
  EXPECT_GT(partial, 0);
  EXPECT_GT(hiddenByDel, 0);
  EXPECT_GT(expired, 0);
}

// Collected scans poll the cancel test every 256 keys and hold rows under the query memory
// budget; so does the count.
TEST_F(KvTest, CollectedScansCancelAndStayInBudget) {
  mustRun("CREATE KV TABLE s (a text)");
  std::string ins = "INSERT INTO s (key, a) VALUES ";
  for (int i = 0; i < 600; i++) ins += fmt::format("{}('k{:04}', 'v')", i ? ", " : "", i);
  mustRun(ins);
  catalog::Table t = table("s");
  auto sel = [](std::string_view text) {
    auto st = sql::Parse(text);
    EXPECT_OK(st);
    return std::get<sql::Select>(*st);
  };
  for (const char* text : {"SELECT * FROM s", "SELECT count(*) FROM s"}) {
    SCOPED_TRACE(text);
    int polls = 0;
    sql::execCtx ctx;
    ctx.canceled = [&] { return ++polls == 3; };  // the poll before key 512
    auto r = Engine().Select(*db_, t, sel(text), ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(sql::ErrCanceled)) << r.error().message();
    EXPECT_EQ(polls, 3);
    polls = -100;  // never reaches 3 again
    auto done = Engine().Select(*db_, t, sel(text), ctx);
    ASSERT_OK(done);
    EXPECT_EQ(polls, -97);  // keys 0, 256 and 512
  }
  const int64_t budget = sql::QueryMemBudget.load();
  sql::QueryMemBudget = sql::approxRowBytes(2) * 300;
  EXPECT_EQ(ans("SELECT * FROM s"), "ERR " + sql::ErrQueryMemory.message());
  EXPECT_EQ(ans("SELECT * FROM s LIMIT 2 OFFSET 590"), "SELECT 2\nk0590|v\nk0591|v");
  EXPECT_EQ(streamed("SELECT key FROM s OFFSET 598"), "SELECT 2\nk0598\nk0599");
  sql::QueryMemBudget = budget;
}

}  // namespace
}  // namespace vorn::kv
