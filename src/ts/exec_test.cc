// Sessions against a real data root: table DDL, every ALTER TABLE form, the listings,
// CHECKPOINT, REINDEX, TRUNCATE, DROP TABLE and PROFILE through both entry points; DDL
// notices on the bus and in the revision journal; the account re-check; cancellation, the
// statement timeout and streaming through a scripted engine.
#include <gtest/gtest.h>

#include <thread>

#include "bus/bus.h"
#include "dbm/dbm.h"
#include "revision/revision.h"
#include "sql/sql.h"
#include "testing/testing.h"
#include "ts/ts_testing.h"

namespace vorn::ts {
namespace {

using testing::RecordingSink;
using testing::lines;

using namespace vorn::sql;
using sql::Result;

// Runs SQL text through a session and compares tags, rows, error texts and side effects with exact
// expected values. This fixture adds a message bus to the base session fixture, so a test can set
// what a statement published beside what the catalog and the revision journal now hold. The
// derived fixture scriptedTest swaps in an engine whose row count and behaviour a test dictates,
// which makes batching, cancellation and timeouts repeatable. A test that expects notices has to
// run its DDL after SetUp has subscribed, and each read of the notices consumes them.
class execTest : public TsSessionTest {
 protected:
  // Set in the constructor because gtest calls SetUp later, so the base SetUp already finds the
  // pointer in place.
  execTest() { nodeBus_ = &bus_; }
  void SetUp() override {
    TsSessionTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the subscription would go ahead on a half-built fixture.
    if (HasFatalFailure()) return;
    sub_ = bus_.Subscribe();
    ASSERT_OK(bus_.Listen(sub_.ID, bus::DDL("app")));
  }

  // The DDL notices published since the last call.
  std::vector<std::string> notices() {
    // Pops until the queue is empty without waiting, so a notice must already be queued when its
    // statement returns. A second call in a row gives an empty list.
    std::vector<std::string> out;
    bus::Event ev;
    while (sub_.Events->TryPop(ev)) out.push_back(ev.Payload);
    return out;
  }
  // Returns the scripts of the whole journal on each call; unlike notices() it consumes nothing.
  // It also checks the fixed fields of each entry, so a test that runs DDL as a user other than
  // alice cannot use it unchanged.
  std::vector<std::string> journal() {
    auto db = mgr_->Open("app");
    std::vector<std::string> out;
    for (const auto& e : (*db)->Rev().List()) {
      EXPECT_EQ(e.Revision, 0);
      EXPECT_EQ(e.Note, "manual DDL (outside migration)");
      EXPECT_EQ(e.AppliedBy, "alice");
      EXPECT_GT(e.AppliedAt, 0);
      out.push_back(e.Script);
    }
    return out;
  }

  // Declared before sub_, so the subscription is destroyed first and the bus outlives it.
  bus::Bus bus_;
  bus::Subscription sub_;
};

// The parameter selects the entry point: false collects the rows in the result, true sends them to
// a RecordingSink.
class ddlRoundTrip : public execTest, public ::testing::WithParamInterface<bool> {};

// One session runs the table DDL, every ALTER TABLE form and the listings, by the entry point
// the parameter names; listings reach the sink as collected results.
TEST_P(ddlRoundTrip, TableLifecycle) {
  bool stream = GetParam();
  // An ASSERT inside this lambda leaves the lambda and not the test, so after a failed statement
  // the later ones still run and may fail as a consequence. An empty wantTag skips the tag check.
  auto exec = [&](std::string_view src, std::vector<std::string> wantRows = {}, std::string wantTag = "") {
    RecordingSink sink;
    auto r = run(src, stream ? &sink : nullptr);
    ASSERT_OK(r) << src;
    if (!wantTag.empty()) {
      EXPECT_EQ(r->Tag, wantTag) << src;
    }
    const auto& rows = stream ? sink.rows : r->Rows;
    if (stream) {
      // A statement with columns announces them to the sink exactly once; one without columns,
      // such as CREATE TABLE, must not announce any.
      EXPECT_EQ(sink.colsCalls, r->Cols.empty() ? 0 : 1) << src;
      EXPECT_EQ(sink.cols(), r->Cols) << src;
    }
    // A result that has columns is compared even when no rows are expected, so the first SHOW
    // TABLES really proves an empty listing. A statement with neither columns nor expected rows is
    // skipped.
    if (!wantRows.empty() || !r->Cols.empty()) {
      EXPECT_EQ(lines(rows), wantRows) << src;
    }
  };

  exec("SHOW TABLES", {}, "SHOW");
  // One column per storable type, with lower-case type names mixed in. SYNC adds a hidden v_seq
  // column, which the listings below must not show.
  exec("CREATE TABLE m (v DOUBLE FILL HOLD STALENESS 5m, name TEXT, ok BOOLEAN, n bigint, loc POINT, b blob) "
       "WITH (MUTABLE, SYNC)",
       {}, "CREATE TABLE");
  exec("CREATE TABLE r (a DOUBLE) WITH (RETENTION 7d, ENTITY UUID, FLEXIBLE)", {}, "CREATE TABLE");
  exec("SHOW TABLES", {"m|timeseries", "r|timeseries"}, "SHOW");
  // The implicit entity and ts columns come first, then the declared ones in order. STALENESS 5m
  // is listed in milliseconds: 5 * 60 * 1000 = 300000.
  exec("SHOW COLUMNS FROM m",
       {"entity|string|NULL|NULL|t", "ts|int64|NULL|NULL|t", "v|float64|hold|300000|f", "name|string|none|NULL|f",
        "ok|bool|none|NULL|f", "n|int64|none|NULL|f", "loc|geo|none|NULL|f", "b|bytes|none|NULL|f"},
       "SHOW");
  // The type names differ from SHOW COLUMNS for the POINT column: loc is geo there and string
  // here.
  exec("SHOW INDEXES FROM m",
       {"v|float64|f|t", "name|string|f|f", "ok|bool|f|t", "n|int64|f|t", "loc|string|f|t", "b|bytes|f|f"}, "SHOW");

  exec("ALTER TABLE m ADD COLUMN extra TEXT", {}, "ALTER TABLE");
  // The engine's prefixes are refused by the time-series engine, in its own words.
  for (const char* bad : {"ALTER TABLE m ADD COLUMN v_x TEXT", "ALTER TABLE m ADD _x DOUBLE"}) {
    // Runs without a sink under both parameters. A refused statement must also leave no trace in
    // the notices and the journal compared at the end.
    auto r = run(bad, nullptr);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "sql: the v prefix is the engine's (v_seq rides every synced timeseries table)")
        << bad;
  }
  // Flips the third field of name from f to t in the next SHOW INDEXES.
  exec("ALTER TABLE m ALTER COLUMN name SET INDEX ON", {}, "ALTER TABLE");
  // Two settings in one statement, with the optional COLUMN word left out. It still counts as one
  // DDL statement, recorded in the normalised form "ALTER COLUMN v SET".
  exec("ALTER TABLE m ALTER v SET FILL NONE SET STALENESS INFINITE", {}, "ALTER TABLE");
  exec("ALTER TABLE m RENAME COLUMN extra TO note", {}, "ALTER TABLE");
  // The table-level SET forms from here to the retention change succeed but are absent from the
  // expected DDL list, since they neither publish nor get journalled.
  exec("ALTER TABLE m SET STRICT", {}, "ALTER TABLE");
  exec("ALTER TABLE m SET FLEXIBLE", {}, "ALTER TABLE");
  exec("ALTER TABLE m SET SYNC OFF", {}, "ALTER TABLE");
  exec("ALTER TABLE m SET SYNC ON", {}, "ALTER TABLE");
  // Turning retention off is accepted on a MUTABLE table, while giving it a period is refused, as
  // the Refusals test shows.
  exec("ALTER TABLE m SET RETENTION OFF", {}, "ALTER TABLE");
  // Replaces the 7 days given at creation; the catalog check near the end expects 30.
  exec("ALTER TABLE r SET RETENTION 30d", {}, "ALTER TABLE");
  // The renamed column keeps its place at the end, and name now shows its index.
  exec("SHOW INDEXES FROM m",
       {"v|float64|f|t", "name|string|t|f", "ok|bool|f|t", "n|int64|f|t", "loc|string|f|t", "b|bytes|f|f",
        "note|string|f|f"},
       "SHOW");
  exec("ALTER TABLE m DROP COLUMN note", {}, "ALTER TABLE");
  exec("CHECKPOINT", {}, "CHECKPOINT");
  exec("REINDEX TABLE m", {}, "REINDEX");
  // The short form without the TABLE word answers the same tag as the long one.
  exec("TRUNCATE m", {}, "TRUNCATE TABLE");
  // TRUNCATE keeps the schema, including the earlier ALTER: v went from hold and 300000 to none
  // and NULL, because an infinite staleness is listed as NULL.
  exec("SHOW COLUMNS FROM m",
       {"entity|string|NULL|NULL|t", "ts|int64|NULL|NULL|t", "v|float64|none|NULL|f", "name|string|none|NULL|f",
        "ok|bool|none|NULL|f", "n|int64|none|NULL|f", "loc|geo|none|NULL|f", "b|bytes|none|NULL|f"},
       "SHOW");
  exec("DROP TABLE m", {}, "DROP TABLE");
  exec("SHOW TABLES", {"r|timeseries"}, "SHOW");

  // Reads the catalog directly for options of r that the listings above do not print.
  auto db = mgr_->Open("app");
  auto r = (*db)->Cat().TableByName("r");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RetentionDays, 30);
  EXPECT_TRUE(r->EntityUUID);
  EXPECT_TRUE(r->Flexible);

  // The expected trace, in execution order. The recorded text is a short form built from the
  // statement: it drops column types and WITH options, and the two refused ADD COLUMN statements
  // do not appear.
  std::vector<std::string> ddl = {
      "CREATE TABLE m", "CREATE TABLE r", "ALTER TABLE m ADD COLUMN extra", "ALTER TABLE m ALTER COLUMN name SET",
      "ALTER TABLE m ALTER COLUMN v SET", "ALTER TABLE m RENAME COLUMN extra TO note",
      "ALTER TABLE m DROP COLUMN note", "DROP TABLE m"};
  std::vector<std::string> payloads;
  // Each notice is a small JSON object, for example {"stmt":"CREATE TABLE m"}.
  for (const auto& s : ddl) payloads.push_back("{\"stmt\":\"" + s + "\"}");
  EXPECT_EQ(notices(), payloads);
  EXPECT_EQ(journal(), ddl);
  // Looks into the file on disk, so the journal is shown to be persisted and not just held in
  // memory. The quotes around each script make it match a complete JSON string and not a prefix of
  // a longer one.
  std::string file = vorn::testing::ReadBytes(root_.path() + "/dbs/app/revisions.json");
  for (const auto& s : ddl) EXPECT_NE(file.find("\"" + s + "\""), std::string::npos) << s;
}

// The generator turns the bool into a readable suffix, so a failing run names its entry point.
INSTANTIATE_TEST_SUITE_P(EntryPoints, ddlRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stream" : "Collect"; });

// Follows the sync epoch through its changes: creation with SYNC gives 1, the OFF, ON, ON sequence
// together raises it to 2, and TRUNCATE raises it to 3.
TEST_F(execTest, SyncColumnIsHiddenAndAddedOnce) {
  mustRun("CREATE TABLE s (a DOUBLE) WITH (SYNC)");
  auto db = *mgr_->Open("app");
  auto t = db->Cat().TableByName("s");
  // The declared column a plus the v_seq channel that SYNC appended.
  ASSERT_EQ(t->Channels.size(), 2u);
  EXPECT_EQ(t->Channels[1].Name, "v_seq");
  EXPECT_TRUE(t->Channels[1].Hidden);
  EXPECT_TRUE(t->Channels[1].Int);
  EXPECT_EQ(t->SyncEpoch, 1);
  mustRun("ALTER TABLE s SET SYNC OFF");
  mustRun("ALTER TABLE s SET SYNC ON");
  // Repeating ON checks that it is idempotent: no second v_seq channel appears and the epoch does
  // not move again.
  mustRun("ALTER TABLE s SET SYNC ON");
  t = db->Cat().TableByName("s");
  EXPECT_EQ(t->Channels.size(), 2u);
  EXPECT_EQ(t->SyncEpoch, 2);
  mustRun("TRUNCATE TABLE s");
  EXPECT_EQ(db->Cat().TableByName("s")->SyncEpoch, 3);
  // A table that never had sync stays at epoch 0, even across a TRUNCATE.
  mustRun("CREATE TABLE plain (a DOUBLE)");
  mustRun("TRUNCATE plain");
  EXPECT_EQ(db->Cat().TableByName("plain")->SyncEpoch, 0);
  // A listing of a table without columns and of a database after a drop.
  EXPECT_EQ(lines(mustRun("SHOW INDEXES FROM s").Rows), std::vector<std::string>{"a|float64|f|t"});
}

// Pins the exact error text of each refusal. The prefix of a message, sql or catalog, is part of
// what is compared, so moving a check from one layer to the other breaks this test.
TEST_F(execTest, Refusals) {
  mustRun("CREATE TABLE t (a DOUBLE, k TEXT) WITH (MUTABLE)");
  struct tc {
    std::string_view src;
    std::string want;
  };
  const std::string vPrefix = "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows table)";
  // Some cases fix the order of checks. Renaming to vid on the missing table nope reports the
  // reserved prefix, whereas renaming to b there reports the missing table, so the name check must
  // come first. The first case shows that column names are folded: a and A collide.
  std::vector<tc> cases = {
      {"CREATE TABLE d (a DOUBLE, A TEXT)", "sql: column \"a\" is defined twice"},
      {"CREATE TABLE t (x DOUBLE)", "catalog: table \"t\" already exists"},
      {"ALTER TABLE t RENAME COLUMN a TO v_x", vPrefix},
      {"ALTER TABLE t RENAME COLUMN a TO _x", vPrefix},
      {"ALTER TABLE t RENAME COLUMN a TO vid", vPrefix},
      {"ALTER TABLE nope RENAME COLUMN a TO vid", vPrefix},
      {"ALTER TABLE nope RENAME COLUMN a TO b", "catalog: no table \"nope\""},
      {"ALTER TABLE t RENAME COLUMN zz TO b", "catalog: no column \"zz\" in \"t\""},
      {"ALTER TABLE t RENAME COLUMN a TO k", "catalog: column \"k\" already exists"},
      {"ALTER TABLE t DROP COLUMN v_rev", vPrefix},
      {"ALTER TABLE t DROP COLUMN _x", vPrefix},
      {"ALTER TABLE t DROP COLUMN entity", "sql: \"entity\" is an implicit column"},
      {"ALTER TABLE nope DROP COLUMN a", "sql: no table \"nope\""},
      {"ALTER TABLE t ADD COLUMN a TEXT", "catalog: column \"a\" already exists"},
      {"ALTER TABLE nope ADD COLUMN a TEXT", "catalog: no table \"nope\""},
      {"ALTER TABLE t ALTER COLUMN a SET INDEX ON", "catalog: INDEX applies to text/bytes columns — \"a\" is float64"},
      {"ALTER TABLE t ALTER COLUMN zz SET FILL HOLD", "catalog: no column \"zz\" in \"t\""},
      {"ALTER TABLE nope SET FLEXIBLE", "catalog: no table \"nope\""},
      {"ALTER TABLE nope SET SYNC ON", "sql: no table \"nope\""},
      {"ALTER TABLE nope SET RETENTION 3d", "sql: no table \"nope\""},
      {"ALTER TABLE t SET RETENTION 30d", "sql: a MUTABLE table has no retention (history is merge fuel, not a window)"},
      {"VACUUM t", "sql: VACUUM applies to rows tables (timeseries cleanup is retention)"},
      {"VACUUM nope", "sql: no table \"nope\""},
      {"REINDEX nope", "sql: no table \"nope\""},
      {"TRUNCATE nope", "sql: no table \"nope\""},
      {"DROP TABLE nope", "sql: no table \"nope\""},
      {"SHOW COLUMNS FROM nope", "sql: no table \"nope\""},
      {"SHOW INDEXES FROM nope", "sql: no table \"nope\""},
      {"INSERT INTO t (entity, ts, a, a) VALUES ('e', 1, 2, 3)", "sql: column \"a\" is named twice in the INSERT"},
      {"SELECT * FROM t ORDER BY k", "sql: column ORDER BY requires a rows TEXT INDEX"},
      {"UPDATE t SET a = 1 WHERE vid = 'x'", "sql: UPDATE is for rows tables; \"t\" is an observation log"},
      {"SELECT * FROM nope", "sql: no table \"nope\""},
      // What is not built yet is named as written.
      {"ATOMIC DELETE FROM t WHERE vid = 'x' END ATOMIC", "sql: the rows-table engine is not available on this node yet"},
      {"SHOW IMPORTS", "sql: SHOW IMPORTS is not available on this node yet"},
  };
  // EXPECT keeps the loop going after a mismatch, and the source text in the message tells which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(errOf(c.src), c.want) << c.src;
  // No refusal published or recorded anything; the table is as it was.
  EXPECT_EQ(notices(), std::vector<std::string>{"{\"stmt\":\"CREATE TABLE t\"}"});
  EXPECT_EQ(journal(), std::vector<std::string>{"CREATE TABLE t"});
  EXPECT_EQ(lines(mustRun("SHOW INDEXES FROM t").Rows), (std::vector<std::string>{"a|float64|f|t", "k|string|f|f"}));
}

// Covers statements that change settings or data, or just read, without counting as journalled
// DDL.
TEST_F(execTest, StatementsThatPublishNothing) {
  mustRun("CREATE TABLE t (a DOUBLE)");
  // Discards the notice of the CREATE TABLE, so the emptiness check below speaks for the loop
  // alone.
  notices();
  for (auto src : {"ALTER TABLE t SET FLEXIBLE", "ALTER TABLE t SET SYNC ON", "ALTER TABLE t SET RETENTION 3d",
                   "TRUNCATE t", "REINDEX t", "CHECKPOINT", "SHOW TABLES", "PROFILE SHOW TABLES"}) {
    mustRun(src);
  }
  EXPECT_TRUE(notices().empty());
  // The journal is not drained by reading, so the CREATE TABLE entry is still expected here.
  EXPECT_EQ(journal(), std::vector<std::string>{"CREATE TABLE t"});
}

// A session stays open while its account changes underneath it; the next statement must notice.
// Each case starts from a valid account, applies one change and expects the same refusal for
// several kinds of statement.
TEST_F(execTest, AccountRecheck) {
  const std::string gone = "sql: your account is no longer valid — reconnect";
  struct tc {
    // Printed with each failure, and also compared below to pick out the case that needs its user
    // created again.
    std::string name;
    std::function<void()> change;
  };
  std::vector<tc> cases = {
      {"dropped", [&] { ASSERT_OK(users_.Delete("alice")); }},
      {"disabled", [&] { ASSERT_OK(users_.SetDisabled("alice", true)); }},
      {"rebound", [&] { users_.Put(UserRow{.Name = "alice", .DB = "other", .Owner = true}); }},
      {"no longer owner", [&] { users_.Put(UserRow{.Name = "alice", .DB = "app"}); }},
      {"re-created as admin", [&] { users_.Put(UserRow{.Name = "alice", .Admin = true}); }},
  };
  for (const auto& c : cases) {
    // Restores the owner row that the previous case altered. The statement that follows proves the
    // session works again, so a refusal after the change is due to that change.
    users_.Put(UserRow{.Name = "alice", .DB = "app", .Owner = true});
    EXPECT_OK(run("SHOW TABLES")) << c.name;
    c.change();
    // The mix includes statements that need no table, such as LISTEN and BEGIN MIGRATION, so the
    // account check has to come before the handling of any one of these kinds.
    for (auto src : {"SHOW TABLES", "SHOW DATABASES", "LISTEN v_ddl", "BEGIN MIGRATION", "CREATE TABLE x (a DOUBLE)"}) {
      EXPECT_EQ(errOf(src), gone) << c.name << ": " << src;
    }
    // Deleting removed the user altogether, so it is made anew through Create before the next case
    // overwrites its row with Put.
    if (c.name == "dropped") {
      ASSERT_OK(users_.Create("alice", "pw", UserRow{.DB = "app", .Owner = true}));
    }
  }
  users_.Put(UserRow{.Name = "alice", .DB = "app", .Owner = true});
  EXPECT_OK(run("SHOW TABLES"));
  // CREATE TABLE x was tried in each case; its absence shows that the refusal came before any
  // effect.
  EXPECT_FALSE((*mgr_->Open("app"))->Cat().TableByName("x").has_value());
}

// The same administrator session is refused while it has no database and accepted once one is
// assigned to it.
TEST_F(execTest, AdminSessionWithoutDatabase) {
  ASSERT_OK(users_.Create("root", "pw", UserRow{.Admin = true}));
  Session admin;
  bind(admin, "root");
  auto r = ExecSession(admin, "SHOW TABLES");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "sql: the admin session is not bound to a database; connect as a database user for data statements");
  // An administrator bound to a database it named.
  admin.DB = *mgr_->Open("app");
  EXPECT_OK(ExecSession(admin, "SHOW TABLES"));
}

// The session was bound before the drop, so it must look the database up again for each statement;
// relying on the old handle would miss the ErrNoDB expected here.
TEST_F(execTest, FreshHandleAfterTheDatabaseIsDropped) {
  mustRun("CREATE TABLE t (a DOUBLE)");
  ASSERT_OK(mgr_->Drop("app"));
  EXPECT_TRUE(run("SHOW TABLES").error().Is(dbm::ErrNoDB));
}

// Walks the transaction status through T (open), E (failed) and I (idle). A parse error marks the
// transaction as failed but does not close it; that takes AbortOpenTx.
TEST_F(execTest, ParseErrorAbortsAnOpenTransaction) {
  for (bool stream : {false, true}) {
    // An empty transaction object is enough to make the session report an open transaction, with
    // no BEGIN needed.
    sess_.rowsTx = std::make_unique<rowsTx>();
    EXPECT_EQ(sess_.TxStatus(), 'T');
    RecordingSink sink;
    EXPECT_FALSE(run("SELEC 1", stream ? &sink : nullptr).has_value());
    EXPECT_EQ(sess_.TxStatus(), 'E');
    sess_.AbortOpenTx();
    EXPECT_EQ(sess_.TxStatus(), 'I');
  }
  sess_.AbortOpenMigration();  // nothing open: nothing changes
  EXPECT_NE(sess_.DB, nullptr);
}

TEST_F(execTest, ConcurrentDropsAndTruncates) {
  // Of two sessions dropping one table, one drops it and the other finds no table; a TRUNCATE
  // racing the drop either truncates the table or finds none.
  Session other;
  bind(other, "alice");
  // Thread timing differs from round to round, so the race is repeated with a new table each time.
  // One drop succeeds in each round, which lets the next CREATE TABLE reuse the name.
  for (int i = 0; i < 20; i++) {
    mustRun("CREATE TABLE t (a DOUBLE)");
    // Declared outside the inner block so they outlive the threads. Each is written by one thread
    // and read after the block's end has joined them all.
    vorn::Result<Result> a, b, c;
    Session third;
    bind(third, "alice");
    {
      std::jthread t1([&] { a = ExecSession(sess_, "DROP TABLE t"); });
      std::jthread t2([&] { b = ExecSession(other, "DROP TABLE t"); });
      std::jthread t3([&] { c = ExecSession(third, "TRUNCATE t"); });
    }
    // Exactly one of the two drops may succeed: both succeeding and both failing are equally
    // wrong.
    EXPECT_NE(a.has_value(), b.has_value());
    for (auto* r : {&a, &b, &c}) {
      if (!r->has_value()) {
        EXPECT_EQ(r->error().message(), "sql: no table \"t\"");
      }
    }
  }
}

// ---- Scripted engine: streaming, cancellation, timeout, PROFILE -----------------------------

// Serves SELECT on time-series tables: streams Rows rows through the writer when one is given
// (else collects them), or, with Spin, waits for the cancel test.
class scriptedEngine : public tableEngine {
 public:
  std::vector<Row> Columns(const catalog::Table&) const override { return {}; }
  vorn::Result<Result> Delete(dbm::DB&, const catalog::Table&, const sql::Delete&, const execCtx&) const override {
    return Error::New("scripted engine: SELECT only");
  }
  vorn::Result<Result> Insert(dbm::DB&, const catalog::Table&, const sql::Insert&, const execCtx&) const override {
    return Error::New("scripted engine: SELECT only");
  }
  vorn::Result<Result> Update(dbm::DB&, const catalog::Table&, const sql::Update&, const execCtx&) const override {
    return Error::New("scripted engine: SELECT only");
  }
  Error ValidateAddColumn(const ColDef&) const override { return {}; }
  Error ValidateSetMechanics() const override { return {}; }
  void Forget(dbm::DB&, uint32_t, bool) const override {}
  vorn::Result<Result> Select(dbm::DB&, const catalog::Table&, const sql::Select& st,
                              const execCtx& ctx) const override {
    const cancelFn& canceled = ctx.canceled;
    streamWriter* sink = ctx.sink;
    // The saw flags record how the session called the engine. They are mutable because Select is
    // const, and these three are overwritten by each call.
    sawShapeOnly = ctx.shapeOnly;
    sawSink = sink != nullptr;
    sawSpan = ctx.span != nullptr;
    // Hangs a child under the statement's span; ProfileAnswersTheSpanTree expects it as the level
    // 1 row.
    prof::Span* scan = prof::Child(ctx.span, "scan");
    Result res;
    res.Cols = {{"v", OidInt8}};
    res.Tag = "SELECT 0";
    // Returns the columns without touching a row or the writer, also when Spin or Rows is set.
    if (ctx.shapeOnly) return res;
    if (Spin) {
      // Announces that the statement is running before it starts to poll, which lets the
      // cancelling thread wait for a point where Cancel is sure to hit this statement.
      started = true;
      started.notify_all();
      while (!canceled()) std::this_thread::yield();
      return ErrCanceled;
    }
    int64_t n = 0;
    if (sink != nullptr) {
      RETURN_IF_ERROR(sink->begin(res.Cols));
      // Hands OFFSET and LIMIT to the writer, so the loop below offers rows from 0 and leaves
      // skipping and stopping to it.
      sink->page(st.Offset, st.Limit);
      Row r;
      for (int64_t i = 0; i < Rows; i++) {
        // Polls at rows 0, 1024, 2048 and so on, so a cancellation can go unnoticed for up to 1024
        // rows.
        if (i % 1024 == 0 && canceled()) return ErrCanceled;
        r.assign(1, Cell(i));
        // Three outcomes: an error when the row could not be delivered, false when no further rows
        // are wanted, true to go on.
        auto more = sink->row(r);
        if (!more.has_value()) {
          sawCanceledAfter = canceled();  // what the plan's other tasks see at their next poll
          return more.error();
        }
        if (!*more) break;
      }
      // Breaks the rule that a streamed result carries no rows of its own, to provoke the
      // session's internal error.
      if (AlsoCollect) res.Rows.push_back(Row{Cell(int64_t(-1))});
      // Counts what passed the paging, not what was offered: with OFFSET 5 LIMIT 300 over 600 rows
      // it is 300.
      n = sink->emitted();
    } else {
      // Without a writer the full set is built first and then cut to the page, so the count is
      // taken after paginate.
      for (int64_t i = 0; i < Rows; i++) res.Rows.push_back(Row{Cell(i)});
      paginate(res, st);
      n = int64_t(res.Rows.size());
    }
    prof::Add(scan, "rows", n);
    prof::End(scan);
    res.Tag = fmt::format("SELECT {}", n);
    return res;
  }

  int64_t Rows = 0;
  bool Spin = false;
  bool AlsoCollect = false;
  // Atomic because the statement's thread sets it while the cancelling thread waits on it; the
  // plain flags below are read after the statement has returned.
  mutable std::atomic<bool> started{false};
  mutable bool sawShapeOnly = false, sawSink = false, sawSpan = false, sawCanceledAfter = false;
};

class scriptedTest : public execTest {
 protected:
  void SetUp() override {
    execTest::SetUp();
    // The set is given a pointer to eng_, which stays owned by the fixture.
    engines_.Serve("", &eng_);
    sess_.Engines = &engines_;
    mustRun("CREATE TABLE t (v DOUBLE)");
  }
  void TearDown() override {
    // StatementTimeout is set outside the session, so it is reset here, where it also happens
    // after a test that stopped at a failed ASSERT.
    StatementTimeout = std::chrono::nanoseconds(0);
    execTest::TearDown();
  }
  // Declared before engines_, so the engine is destroyed after the set that was given its address.
  scriptedEngine eng_;
  EngineSet engines_;
};

TEST_F(scriptedTest, StreamedSelectGoesToTheSinkWhileCollectedOneIsReturned) {
  eng_.Rows = 600;
  RecordingSink sink;
  auto r = ExecSessionStream(sess_, "SELECT * FROM t OFFSET 5 LIMIT 300", sink);
  ASSERT_OK(r);
  EXPECT_TRUE(eng_.sawSink);
  EXPECT_TRUE(r->Rows.empty());
  EXPECT_EQ(r->Tag, "SELECT 300");
  // Rows reach the sink in batches of 256: 300 = 256 + 44, the rest being flushed at the end.
  EXPECT_EQ(sink.batches, (std::vector<size_t>{256, 44}));
  // The first delivered value is 5 because the offset skips the values 0 to 4.
  EXPECT_EQ(std::get<int64_t>(sink.rows.front()[0]), 5);
  // The session must drop its pointer to the sink, which is a local of the caller.
  EXPECT_EQ(sess_.sink, nullptr);

  auto c = ExecSession(sess_, "SELECT * FROM t OFFSET 5 LIMIT 300");
  ASSERT_OK(c);
  EXPECT_FALSE(eng_.sawSink);
  EXPECT_EQ(c->Rows.size(), 300u);
}

TEST_F(scriptedTest, FailingSinkCancelsTheStatement) {
  eng_.Rows = 100000;
  RecordingSink sink;
  // The first batch of 256 is accepted and the second refused. That happens near row 512, before
  // the engine's next poll at row 1024, so the failure comes back through row() and not through
  // the poll.
  sink.FailAtBatch = 2;
  auto r = ExecSessionStream(sess_, "SELECT * FROM t", sink);
  ASSERT_FALSE(r.has_value());
  // The caller sees the sink's own error, not the cancellation that it triggered.
  EXPECT_EQ(r.error().message(), "sink: connection lost");
  EXPECT_TRUE(eng_.sawCanceledAfter);
  EXPECT_EQ(sink.rows.size(), 256u);  // the first batch stays sent
  // The session stays usable.
  RecordingSink next;
  EXPECT_OK(ExecSessionStream(sess_, "SHOW TABLES", next));
  // The cancellation belongs to the failed statement and must not leak into the following ones.
  EXPECT_FALSE(sess_.Canceled());
}

// Three rows are streamed and one is also collected; the message counts just the collected one.
TEST_F(scriptedTest, StreamedAndMaterializedIsAnInternalError) {
  eng_.Rows = 3;
  eng_.AlsoCollect = true;
  RecordingSink sink;
  auto r = ExecSessionStream(sess_, "SELECT * FROM t", sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: internal: streamed statement also materialized 1 rows");
}

TEST_F(scriptedTest, ShapeOnlyWinsOverTheStreamWriter) {
  eng_.Rows = 10;
  // With this set the engine gets no writer, yet the sink still receives the column list.
  sess_.ShapeOnly = true;
  RecordingSink sink;
  auto r = ExecSessionStream(sess_, "SELECT * FROM t", sink);
  ASSERT_OK(r);
  EXPECT_TRUE(eng_.sawShapeOnly);
  EXPECT_FALSE(eng_.sawSink);
  EXPECT_EQ(sink.cols(), (std::vector<ResultCol>{{"v", OidInt8}}));
  EXPECT_TRUE(sink.rows.empty());
}

TEST_F(scriptedTest, CancelFromAnotherTask) {
  eng_.Spin = true;
  std::jthread canceller([&] {
    // Waits until Select is spinning, so the cancel cannot arrive before the statement has begun.
    eng_.started.wait(false);
    sess_.Cancel();
  });
  auto r = ExecSession(sess_, "SELECT * FROM t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "canceling statement due to user request");
  // Joined before the flags are reset, so the other thread is finished with both started and the
  // session.
  canceller.join();
  eng_.Spin = false;
  eng_.started = false;
  EXPECT_OK(ExecSession(sess_, "SELECT * FROM t"));
}

TEST_F(scriptedTest, StatementTimeout) {
  // The spinning engine never ends by itself, so the timeout alone can stop it. It surfaces as
  // ErrCanceled through either entry point.
  StatementTimeout = std::chrono::milliseconds(20);
  eng_.Spin = true;
  for (bool stream : {false, true}) {
    RecordingSink sink;
    auto r = run("SELECT * FROM t", stream ? &sink : nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled));
  }
  // Statements that do not poll run to their end.
  EXPECT_OK(run("CREATE TABLE later (a DOUBLE)"));
  eng_.Spin = false;
  EXPECT_OK(run("SELECT * FROM t"));
}

// The inner statement's rows are replaced by one row per span: depth, name, time and counters.
TEST_F(scriptedTest, ProfileAnswersTheSpanTree) {
  eng_.Rows = 7;
  for (bool stream : {false, true}) {
    RecordingSink sink;
    auto r = run("PROFILE SELECT * FROM t", stream ? &sink : nullptr);
    ASSERT_OK(r);
    EXPECT_FALSE(eng_.sawSink) << "the inner statement never streams";
    EXPECT_TRUE(eng_.sawSpan);
    EXPECT_EQ(r->Tag, "PROFILE");
    EXPECT_EQ(r->Cols, (std::vector<ResultCol>{{"level", OidInt8}, {"span", OidText}, {"elapsed_ms", OidFloat8},
                                               {"counters", OidText}}));
    const auto& rows = stream ? sink.rows : r->Rows;
    // The root span of the statement and the engine's scan. Both count 7, but result_rows comes
    // from the session and rows from the engine.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(rows[0][0]), 0);
    EXPECT_EQ(std::get<std::string>(rows[0][1]), "statement");
    EXPECT_GE(std::get<double>(rows[0][2]), 0.0);
    EXPECT_EQ(std::get<std::string>(rows[0][3]), "result_rows=7");
    EXPECT_EQ(std::get<int64_t>(rows[1][0]), 1);
    EXPECT_EQ(std::get<std::string>(rows[1][1]), "scan");
    EXPECT_EQ(std::get<std::string>(rows[1][3]), "rows=7");
  }
  // The profile must be detached from the session afterwards, or later statements would go on
  // recording into it.
  EXPECT_EQ(sess_.Prof, nullptr);
  // A listing opens no child span, so just the root row is left; result_rows=1 stands for the
  // single table t.
  auto one = mustRun("PROFILE SHOW TABLES");
  ASSERT_EQ(one.Rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(one.Rows[0][3]), "result_rows=1");
  EXPECT_EQ(errOf("PROFILE SHOW COLUMNS FROM nope"), "sql: no table \"nope\"");
}

// Describing a profiled statement must answer the four profile columns without running the inner
// DDL. The catalog is checked before and after the real run to tell the two apart.
TEST_F(scriptedTest, ShapeOnlyProfileRunsNothing) {
  sess_.ShapeOnly = true;
  auto r = mustRun("PROFILE CREATE TABLE shape (a DOUBLE)");
  EXPECT_EQ(r.Tag, "PROFILE");
  EXPECT_EQ(r.Cols.size(), 4u);
  EXPECT_TRUE(r.Rows.empty());
  sess_.ShapeOnly = false;
  EXPECT_FALSE((*mgr_->Open("app"))->Cat().TableByName("shape").has_value());
  // A run for real creates it and answers the profile, not the statement's tag.
  auto real = mustRun("PROFILE CREATE TABLE shape (a DOUBLE)");
  EXPECT_EQ(real.Tag, "PROFILE");
  EXPECT_EQ(lines(real.Rows).size(), 1u);
  EXPECT_TRUE((*mgr_->Open("app"))->Cat().TableByName("shape").has_value());
}

}  // namespace
}  // namespace vorn::ts
