// Time-series INSERT and DELETE against a real database: every column type read back from
// the store, FLEXIBLE columns, ENTITY UUID tables, each refusal leaving nothing written, and
// v_seq numbering across clean restarts and crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "dbm/dbm.h"
#include "geo/geo.h"
#include "sql/sql.h"
#include "testing/testing.h"
#include "ts/ts_testing.h"
#include "ts/write.h"

namespace vorn::ts {
namespace {

using testing::AppDBTest;

using namespace vorn::sql;
using sql::Result;

// The widest bounds, for scans and lookups that should leave out no row because of its ts or
// number.
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

// One data root with database "app".
class TsWrite : public AppDBTest {
 protected:
  // Builds a table straight through the catalog, so that a test can set the spec flags directly.
  // The column list still goes through the SQL parser and takes the same type names as CREATE
  // TABLE. An empty list skips parsing, which the FLEXIBLE test needs.
  void create(std::string_view name, std::string_view cols, catalog::TableSpec spec = {}) {
    std::vector<catalog::ChannelSpec> specs;
    if (!cols.empty()) {
      auto st = Parse(fmt::format("CREATE TABLE {} ({})", name, cols));
      ASSERT_OK(st);
      for (const ColDef& c : std::get<CreateTable>(*st).Cols) specs.push_back(ChannelSpecOf(c));
    }
    // The catalog is called directly here, so the v_seq column of a synced table has to be
    // supplied along with the others.
    if (spec.Sync) specs.push_back(dbm::TsSeqChanSpec);
    auto t = db_->Cat().CreateTableSpec(name, spec, specs);
    ASSERT_OK(t);
  }

  // Reads the catalog anew on each call. An INSERT can add columns or raise SyncSeqFloor, so a
  // copy taken earlier may be out of date. The table must exist.
  catalog::Table table(std::string_view name) { return *db_->Cat().TableByName(name); }

  // Runs one INSERT or DELETE through the engine as the executor does.
  vorn::Result<Result> exec(std::string_view text, prof::Span* sp = nullptr) {
    ASSIGN_OR_RETURN(Statement st, Parse(text));
    if (auto* in = std::get_if<Insert>(&st)) {
      // Looked up for each statement, so that columns added by an earlier INSERT are known to the
      // next one.
      auto t = db_->Cat().TableByName(in->Table);
      if (!t) return Errorf("no table {}", in->Table);
      return tsInsert(*db_, *t, *in, sp);
    }
    // Anything that is not an INSERT is taken to be a DELETE; std::get throws for another kind of
    // statement.
    auto& del = std::get<Delete>(st);
    auto t = db_->Cat().TableByName(del.Table);
    if (!t) return Errorf("no table {}", del.Table);
    return tsDelete(*db_, *t, del, sp);
  }
  // Returns an empty tag when the statement fails, after recording the failure. Wrap it in
  // ASSERT_EQ where the rest of the test depends on the rows.
  std::string mustTag(std::string_view text) {
    auto r = exec(text);
    EXPECT_OK(r) << text;
    return r.has_value() ? r->Tag : "";
  }

  // The samples of one column of one entity.
  std::vector<engine::Sample> samples(std::string_view tab, std::string_view col,
                                      std::string_view entity) {
    catalog::Table t = table(tab);
    auto ch = t.Channel(col);
    EXPECT_TRUE(ch.has_value()) << col;
    std::vector<engine::Sample> out;
    if (!ch) return out;
    // The scan addresses the column by its id and covers the full ts range. The empty Error
    // returned by the callback means success and lets the scan go on. A cell inserted as NULL
    // yields no sample at all, not an empty one.
    Error err = db_->Store().ScanChannel(t.ID, ch->ID, entity, kNone, kAll, [&](const engine::Sample& s) {
      out.push_back(s);
      return Error();
    });
    EXPECT_OK(err);
    return out;
  }
  // The numbers come in the order the scan yields the entity's samples, not sorted by number; a
  // caller that needs number order has to sort them.
  std::vector<int64_t> seqs(std::string_view tab, std::string_view entity) {
    std::vector<int64_t> out;
    for (const auto& s : samples(tab, "v_seq", entity)) out.push_back(s.Val.I64);
    return out;
  }
  size_t entityCount(std::string_view tab) {
    auto e = db_->Store().Entities(table(tab).ID);
    EXPECT_OK(e);
    return e.has_value() ? e->size() : 0;
  }

};

TEST_F(TsWrite, EveryColumnTypeRoundTrips) {
  create("t", "f DOUBLE, b BOOLEAN, i BIGINT, g GEO, s TEXT, y BYTES");
  // The first row uses plain literals and the second gives the same columns as quoted text, the ts
  // included. The integer is the lowest int64, whose magnitude does not fit a positive int64. The
  // third row has no value besides its address.
  EXPECT_EQ(mustTag("INSERT INTO t (entity, ts, f, b, i, g, s, y) VALUES "
                    "('e1', 1000, 1.5, TRUE, -9223372036854775808, '52.52,13.405', 'hello', '\\x00ff'), "
                    "('e1', '2000', '-2.5e3', 'false', '42', '-33.9, 151.2', '', 'raw'), "
                    "('e2', 3000.9, NULL, NULL, NULL, NULL, NULL, NULL)"),
            "INSERT 0 3");
  using record::Value;
  struct want {
    std::string col;
    std::vector<engine::Sample> e1;
  };
  // Booleans are stored as float64 1 and 0, and a GEO cell as the int64 that geo::Parse returns,
  // with or without a space after the comma. The hex text becomes two bytes; the explicit length
  // in the expectation keeps the leading zero byte from ending the string.
  const std::vector<want> wants = {
      {"f", {{1000, Value::OfF64(1.5)}, {2000, Value::OfF64(-2500)}}},
      {"b", {{1000, Value::OfF64(1)}, {2000, Value::OfF64(0)}}},
      {"i", {{1000, Value::OfI64(std::numeric_limits<int64_t>::min())}, {2000, Value::OfI64(42)}}},
      {"g", {{1000, Value::OfI64(*geo::Parse("52.52,13.405"))}, {2000, Value::OfI64(*geo::Parse("-33.9,151.2"))}}},
      {"s", {{1000, Value::OfString("hello")}, {2000, Value::OfString("")}}},
      {"y", {{1000, Value::OfBytes(std::string("\x00\xff", 2))}, {2000, Value::OfBytes("raw")}}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.col);
    EXPECT_EQ(samples("t", w.col, "e1"), w.e1);
    EXPECT_TRUE(samples("t", w.col, "e2").empty());  // NULL cells are left out of the delta
  }
  // A float ts is truncated toward zero.
  EXPECT_EQ(mustTag("INSERT INTO t (entity, ts, f) VALUES ('e3', 3000.9, 7)"), "INSERT 0 1");
  // The e2 row had the same fractional ts but no cell to read it back from, hence a row with a
  // value: 3000.9 is stored as 3000, not 3001.
  EXPECT_EQ(samples("t", "f", "e3"), (std::vector<engine::Sample>{{3000, Value::OfF64(7)}}));
  // INSERT with only the addressing columns.
  EXPECT_EQ(mustTag("INSERT INTO t (ts, entity) VALUES (5, 'a')"), "INSERT 0 1");
}

TEST_F(TsWrite, InsertSpanCountsRows) {
  create("t", "f DOUBLE");
  auto root = prof::Begin("statement");
  ASSERT_OK(exec("INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('b', 2, 2)", root.get()));
  // The INSERT opens a single child span, around the commit. Its counter is the number of row
  // deltas, here 2.
  ASSERT_EQ(root->Children.size(), 1u);
  EXPECT_EQ(root->Children[0]->Name, "wal-append");
  EXPECT_EQ(prof::CounterText(*root->Children[0]), "rows=2");
}

TEST_F(TsWrite, RefusalsWriteNothing) {
  create("t", "f DOUBLE, i BIGINT, s TEXT");
  create("m", "f DOUBLE", catalog::TableSpec{.Mutable = true});
  create("u", "f DOUBLE", catalog::TableSpec{.EntityUUID = true});
  create("sy", "f DOUBLE", catalog::TableSpec{.Sync = true});
  struct tc {
    std::string stmt;
    std::string err;
  };
  // Many cases put a good row for 'a' before the bad one, so writing row by row would leave 'a'
  // behind. Most are refused while columns are resolved or cells are typed. The empty entity
  // passes both steps and fails in the commit, which must then store neither row.
  // 9223372036854775808 is one more than the largest int64.
  const std::vector<tc> cases = {
      {"INSERT INTO t (entity, ts, v_seq) VALUES ('a', 1, 1)",
       R"(sql: "v_seq" is reserved — the v prefix is the engine's (v_seq rides every synced table))"},
      {"INSERT INTO sy (entity, ts, v_seq) VALUES ('a', 1, 1)",
       R"(sql: "v_seq" is reserved — the v prefix is the engine's (v_seq rides every synced table))"},
      {"INSERT INTO t (entity, ts, _x) VALUES ('a', 1, 1)",
       R"(sql: "_x" is reserved — the v prefix is the engine's (v_seq rides every synced table))"},
      {"INSERT INTO t (entity, ts, nope) VALUES ('a', 1, 1)", R"(sql: no column "nope" in "t")"},
      {"INSERT INTO t (entity, f) VALUES ('a', 1)", "sql: INSERT needs entity and ts columns"},
      {"INSERT INTO t (ts, f) VALUES (1, 1)", "sql: INSERT needs entity and ts columns"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), (7, 2, 2)", "sql: entity must be a string"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('b', '1.5e3', 2)",
       R"(sql: ts "1.5e3" is not a number (unix ms))"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('b', NULL, 2)", "sql: ts must be a number (unix ms)"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('b', 9223372036854775808, 2)",
       R"(sql: ts "9.223372036854776e+18" is not a number (unix ms))"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('b', -10000000000000000000.0, 2)",
       R"(sql: ts "-1e+19" is not a number (unix ms))"},
      {"INSERT INTO t (entity, ts, s) VALUES ('a', 1, 'x'), ('b', 2, 5)",
       R"(sql: value for "s" does not match its declared type)"},
      {"INSERT INTO t (entity, ts, i) VALUES ('a', 1, 1), ('b', 2, 2.5)", R"(sql: "i" is int, expects a whole number)"},
      {"INSERT INTO t (entity, ts, f) VALUES ('a', 1, 1), ('', 2, 2)", "engine: empty entity"},
      {"INSERT INTO u (entity, ts, f) VALUES ('0A1B2C3D0000400080000000000000F', 1, 1)",
       R"(sql: entity "0A1B2C3D0000400080000000000000F" is not a UUID — the table declares ENTITY UUID; register the device and use its id)"},
      {"INSERT INTO u (entity, ts, f) VALUES ('{0A1B2C3D-0000-4000-8000-00000000000F}', 1, 1)",
       R"(sql: entity "{0A1B2C3D-0000-4000-8000-00000000000F}" is not a UUID — the table declares ENTITY UUID; register the device and use its id)"},
      {"DELETE FROM t WHERE entity = 'a'", "engine: tombstone on an immutable table"},
      {"DELETE FROM m WHERE vid = 'x'", "sql: timeseries tables delete by entity — DELETE FROM m WHERE entity = '...'"},
      {"DELETE FROM m WHERE name = 'x'", "sql: timeseries tables delete by entity — DELETE FROM m WHERE entity = '...'"},
      // The key/value form must not delete the entity its key text names.
      {"DELETE FROM m WHERE key = 'a'", "sql: timeseries tables delete by entity — DELETE FROM m WHERE entity = '...'"},
  };
  // Gives the refused DELETEs something to lose: key = 'a' names exactly this entity.
  ASSERT_EQ(mustTag("INSERT INTO m (entity, ts, f) VALUES ('a', 1, 1)"), "INSERT 0 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    auto r = exec(c.stmt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Zero entities shows that the good first rows were dropped together with the bad ones.
  EXPECT_EQ(entityCount("t"), 0u);
  EXPECT_EQ(entityCount("u"), 0u);
  EXPECT_EQ(entityCount("sy"), 0u);
  EXPECT_EQ(samples("m", "f", "a").size(), 1u);
}

TEST_F(TsWrite, UuidEntitiesInEitherCase) {
  create("u", "f DOUBLE", catalog::TableSpec{.EntityUUID = true});
  EXPECT_EQ(mustTag("INSERT INTO u (entity, ts, f) VALUES ('0A1B2C3D-0000-4000-8000-00000000000F', 1, 1), "
                    "('0a1b2c3d-0000-4000-8000-00000000000f', 2, 2)"),
            "INSERT 0 2");
  // Both spellings pass the UUID check, but the text is stored as written, so upper and lower case
  // make two entities.
  EXPECT_EQ(entityCount("u"), 2u);
}

TEST_F(TsWrite, FlexibleTablesGainTypedColumns) {
  create("fx", "", catalog::TableSpec{.Flexible = true});
  // A new column gets its type from the statement's rows. Column a is NULL in the first row and
  // takes int64 from the 3 in the second.
  EXPECT_EQ(mustTag("INSERT INTO fx (entity, ts, a, b, c, d) VALUES ('e', 1, NULL, 'x', 1, 2.5), ('e', 2, 3, 'y', 2, 3.5)"),
            "INSERT 0 2");
  catalog::Table t = table("fx");
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a", "int64"}, {"b", "string"}, {"c", "int64"}, {"d", "float64"}};
  for (const auto& [col, type] : types) EXPECT_EQ(t.Channel(col)->KindStr, type) << col;
  // The NULL at ts 1 left no sample, so the column starts at ts 2.
  EXPECT_EQ(samples("fx", "a", "e"), (std::vector<engine::Sample>{{2, record::Value::OfI64(3)}}));
  EXPECT_EQ(samples("fx", "d", "e").size(), 2u);

  // A later statement types against the column made first.
  auto r = exec("INSERT INTO fx (entity, ts, b) VALUES ('e', 3, 5)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(sql: value for "b" does not match its declared type)");
  // Without ts, the new columns are added first, then the statement fails.
  r = exec("INSERT INTO fx (entity, z) VALUES ('e', 1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: INSERT needs entity and ts columns");
  // Columns are created while the column list is walked, and the check for entity and ts comes
  // after that walk. The refusal does not take the new column back.
  EXPECT_TRUE(table("fx").Channel("z").has_value());
  // With a NULL in its single row, w offers no value to take a type from.
  r = exec("INSERT INTO fx (entity, ts, w) VALUES ('e', 1, NULL)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            R"(sql: cannot infer a type for new column "w" from a NULL value — add it explicitly)");
}

TEST_F(TsWrite, DeleteByEntityOnMutableTables) {
  create("m", "f DOUBLE", catalog::TableSpec{.Mutable = true});
  // The tombstone is stamped with the current time, so rows at ts 1000 lie well before it and are
  // hidden.
  ASSERT_EQ(mustTag("INSERT INTO m (entity, ts, f) VALUES ('a', 1000, 1), ('b', 1000, 2)"), "INSERT 0 2");
  EXPECT_EQ(mustTag("DELETE FROM m WHERE entity = 'a'"), "DELETE 1");
  // The answer is DELETE 1 even for an entity without rows: the delete writes a tombstone without
  // looking for any.
  EXPECT_EQ(mustTag("DELETE FROM m WHERE entity = 'never'"), "DELETE 1");
  catalog::Table t = table("m");
  uint32_t f = t.Channel("f")->ID;
  auto a = db_->Store().Latest(t.ID, f, "a", kAll);
  ASSERT_OK(a);
  EXPECT_FALSE(a->has_value());  // hidden by the tombstone
  auto b = db_->Store().Latest(t.ID, f, "b", kAll);
  // The outer result tells whether the lookup worked, the inner one whether a sample was found;
  // both must hold before the value is read.
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->Val.F64, 2);
}

// ---- v_seq ----------------------------------------------------------------------------------

TEST_F(TsWrite, SeqNumbersRaiseTheFloorAheadOfUse) {
  create("sy", "f DOUBLE", catalog::TableSpec{.Sync = true});
  const std::string catPath = db_->Dir() + "/catalog.json";
  ASSERT_EQ(mustTag("INSERT INTO sy (entity, ts, f) VALUES ('a', 1, 1), ('a', 2, 2), ('b', 3, 3)"), "INSERT 0 3");
  EXPECT_EQ(seqs("sy", "a"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(seqs("sy", "b"), (std::vector<int64_t>{3}));
  // The three rows took numbers 1 to 3, and the floor stands 65,536 above the last of them: 3 +
  // 65536 = 65539.
  EXPECT_EQ(table("sy").SyncSeqFloor, 65539);
  {
    // The catalog is loaded again from disk to show that the raised floor was already saved when
    // the INSERT returned, not just held in memory.
    auto saved = catalog::Catalog::Load(catPath);
    ASSERT_OK(saved);
    EXPECT_EQ((*saved)->TableByName("sy")->SyncSeqFloor, 65539);
  }
  // Numbers 4 and 5 lie below the saved floor, so the next statement can draw them without writing
  // the catalog. Comparing the bytes of the file proves it.
  const std::string before = testing::ReadBytes(catPath);
  ASSERT_EQ(mustTag("INSERT INTO sy (entity, ts, f) VALUES ('a', 4, 4), ('b', 5, 5)"), "INSERT 0 2");
  EXPECT_EQ(seqs("sy", "a"), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(seqs("sy", "b"), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(testing::ReadBytes(catPath), before);  // not rewritten
  EXPECT_EQ(db_->RowRevWatermark(table("sy").ID), dbm::kNoWatermark);

  // The sequence index holds the committed rows in order.
  std::vector<dbm::TsSeqEntry> page;
  ASSERT_TRUE(db_->TsSeqIndexPage(table("sy").ID, 0, kAll, 10, page));
  // Number and ts coincide in these entries because the test writes its rows with ts counting up
  // from 1.
  std::vector<dbm::TsSeqEntry> want = {{1, 1, "a"}, {2, 2, "a"}, {3, 3, "b"}, {4, 4, "a"}, {5, 5, "b"}};
  EXPECT_EQ(page, want);

  // A failed append releases its numbers: the next statement continues above them.
  auto r = exec("INSERT INTO sy (entity, ts, f) VALUES ('a', 6, 6), ('', 7, 7)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "engine: empty entity");
  EXPECT_EQ(db_->RowRevWatermark(table("sy").ID), dbm::kNoWatermark);
  ASSERT_EQ(mustTag("INSERT INTO sy (entity, ts, f) VALUES ('c', 8, 8)"), "INSERT 0 1");
  EXPECT_EQ(seqs("sy", "c"), (std::vector<int64_t>{8}));
  // The lower bound is exclusive: a page after 5 starts above it, and the gap at 6 and 7 does not
  // stop it from reaching 8.
  ASSERT_TRUE(db_->TsSeqIndexPage(table("sy").ID, 5, kAll, 10, page));
  EXPECT_EQ(page, (std::vector<dbm::TsSeqEntry>{{8, 8, "c"}}));

  // A clean restart continues at the next number.
  restart();
  ASSERT_EQ(mustTag("INSERT INTO sy (entity, ts, f) VALUES ('d', 9, 9)"), "INSERT 0 1");
  // After a clean close numbering goes on from the last number drawn, not from the saved floor,
  // which would have given 65540.
  EXPECT_EQ(seqs("sy", "d"), (std::vector<int64_t>{9}));
  EXPECT_EQ(seqs("sy", "a"), (std::vector<int64_t>{1, 2, 4}));  // replayed from the log
}

TEST_F(TsWrite, SeqNumbersNeverRepeatAfterACrash) {
  create("sy", "f DOUBLE", catalog::TableSpec{.Sync = true});
  // The parent lets go of the database and closes its manager before the fork, so that the child
  // is the one process with the data root open.
  db_.reset();
  ASSERT_OK(mgr_->Close());
  mgr_.reset();

  // The child uses the pipe to report that both statements have returned; the parent must not kill
  // it before then.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    auto m = dbm::NewManager(root_.path(), engine::Options{});
    // The child leaves through _exit so that it runs neither the test framework's exit handlers
    // nor destructors copied from the parent.
    if (!m) _exit(2);
    auto db = (*m)->Open("app");
    if (!db) _exit(3);
    for (std::string_view stmt : {"INSERT INTO sy (entity, ts, f) VALUES ('a', 1, 1), ('a', 2, 2), ('a', 3, 3)",
                                  "INSERT INTO sy (entity, ts, f) VALUES ('a', 4, 4), ('a', 5, 5)"}) {
      auto in = std::get<Insert>(*Parse(stmt));
      if (!tsInsert(**db, *(*db)->Cat().TableByName("sy"), in, nullptr)) _exit(4);
    }
    char ok = 'k';
    if (write(fds[1], &ok, 1) != 1) _exit(5);
    // pause returns after a handled signal, hence the loop. The manager and database stay in
    // scope, so nothing closes them in an orderly way.
    for (;;) pause();  // killed here, with the database still open
  }
  // With the parent's write end closed, a child that exits early makes the read below return 0
  // instead of blocking forever.
  close(fds[1]);
  char got = 0;
  ASSERT_EQ(read(fds[0], &got, 1), 1);
  close(fds[0]);
  ASSERT_EQ(got, 'k');
  // SIGKILL cannot be caught, so the child gets no chance to flush or close anything. The status
  // check then confirms that it died from a signal and did not exit by itself.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  open();
  EXPECT_EQ(seqs("sy", "a"), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(mustTag("INSERT INTO sy (entity, ts, f) VALUES ('b', 6, 6)"), "INSERT 0 1");
  // The first statement saved the floor 3 + 65536 = 65539, and 4 and 5 were drawn below it. After
  // the crash numbering starts above the floor, at 65540. The numbers from 6 up to the floor are
  // skipped, which is the price of never giving one out twice.
  EXPECT_EQ(seqs("sy", "b"), (std::vector<int64_t>{65540}));
}

TEST_F(TsWrite, ConcurrentWritersShareOneSequence) {
  create("sy", "f DOUBLE", catalog::TableSpec{.Sync = true});
  constexpr int kThreads = 4, kStmts = 50, kRows = 20;
  std::vector<std::thread> ws;
  for (int w = 0; w < kThreads; ++w) {
    // w is captured by value because the loop variable changes while the thread runs. Each thread
    // types its rows into its own thread_local scratch, so the writers do not share row deltas.
    ws.emplace_back([&, w] {
      for (int s = 0; s < kStmts; ++s) {
        std::string stmt = "INSERT INTO sy (entity, ts, f) VALUES ";
        // Each writer has its own entity, and ts never repeats within it: statement 2, row 3 gets
        // 2 * 20 + 3 = 43.
        for (int r = 0; r < kRows; ++r) stmt += fmt::format("{}('w{}', {}, 1)", r ? ", " : "", w, s * kRows + r);
        auto res = exec(stmt);
        EXPECT_OK(res);
      }
    });
  }
  for (auto& t : ws) t.join();
  std::vector<int64_t> all;
  for (int w = 0; w < kThreads; ++w) {
    auto s = seqs("sy", fmt::format("w{}", w));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kStmts * kRows));
  // The 4 * 50 * 20 = 4,000 sorted numbers must be exactly 1 to 4,000, which rules out both a
  // number given twice and a gap.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], int64_t(i + 1));
  // Before the first commit at most one batch per writer has drawn, so the index's floor
  // lies below kThreads * kRows and everything above it is indexed in order, whatever the
  // order of the commits.
  const int64_t above = kThreads * kRows;
  std::vector<dbm::TsSeqEntry> page;
  // The limit is one more than the rows written, so a surplus entry would show up in the size
  // check instead of being cut off.
  ASSERT_TRUE(db_->TsSeqIndexPage(table("sy").ID, above, kAll, all.size() + 1, page));
  // With the first 80 numbers left out, 3,920 entries remain, and they run from 81 to 4,000
  // without a hole.
  ASSERT_EQ(page.size(), all.size() - size_t(above));
  for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i].Seq, above + int64_t(i) + 1);
}

}  // namespace
}  // namespace vorn::ts
