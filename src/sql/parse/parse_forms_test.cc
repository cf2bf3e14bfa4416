// Every statement form of the dialect parsed into its expected record.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parse/parse.h"
#include "testing/testing.h"

namespace vorn::sql {
namespace {

Lit Int(int64_t v) { return Lit{.Kind = litNum, .F = double(v), .I = v, .IsInt = true}; }
Lit Flt(double v) { return Lit{.Kind = litNum, .F = v}; }
// Takes the text after unquoting, so a case that writes 'It''s' in SQL expects Str("It's").
Lit Str(std::string s) { return Lit{.Kind = litStr, .S = std::move(s)}; }
// NULL is the default-constructed literal, so changing the defaults of Lit changes what the NULL
// cases below expect.
Lit Null() { return Lit{}; }

// Sets name and kind and leaves the other column fields at their defaults, which is what a
// definition without FILL, STALENESS or INDEX must equal. Cases that need more set the fields
// afterwards.
ColDef Col(std::string name, ColKind kind) {
  return ColDef{.Name = std::move(name), .Kind = kind};
}
// The int and bigint types need the Int flag as well as the I64 kind, because the kind is shared:
// POINT is also I64 but is marked by Geo.
ColDef IntCol(std::string name) {
  ColDef c = Col(std::move(name), ColKind::I64);
  c.Int = true;
  return c;
}

// Builds the expected rows through the same AddRow interface that LitRows offers its callers. The
// width is fixed before the first row. A refused row is reported with EXPECT_TRUE because the
// fatal ASSERT macros of gtest cannot be used in a function that returns a value.
LitRows Rows(size_t width, std::vector<std::vector<Lit>> rows) {
  LitRows r(width);
  for (const auto& row : rows) EXPECT_TRUE(r.AddRow(row));
  return r;
}

// The operator is given in the spelling of the record, not of the SQL: both <> and != become "!=",
// IS NULL becomes "isnull" and IS NOT NULL becomes "notnull", the last two paired with a Null()
// value.
ColFilter F(std::string col, std::string op, Lit v) {
  return ColFilter{.Col = std::move(col), .Op = std::move(op), .Val = std::move(v)};
}

// One statement text and the record it must parse to. Since want is a Statement, the tables can
// name the concrete record directly and let it convert.
struct FormCase {
  std::string text;
  Statement want;
};

// Fills the Eq fields from the first filter, as a parsed Select carries them. Despite the names,
// the operator need not be equality: WHERE a <> 5 AND b != 'x' gives EqCol "a", EqOp "!=" and
// EqVal 5, and v_seq > 10 gives EqOp ">". With no filters the record comes back unchanged and
// HasEq stays unset.
Select withEq(Select s) {
  if (!s.Filters.empty()) {
    s.EqCol = s.Filters[0].Col;
    s.EqVal = s.Filters[0].Val;
    s.EqOp = s.Filters[0].Op;
    s.HasEq = true;
  }
  return s;
}

// Parses each text and compares the whole record, so a case also checks the fields it does not
// mention: they must still hold their defaults. A new field in a record is therefore covered by
// the existing cases as soon as its operator== includes it.
void runCases(const std::vector<FormCase>& cases) {
  for (const FormCase& c : cases) {
    // Attaches the statement text to failures in this iteration, which is the way to tell which
    // row of a long table failed.
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    ASSERT_OK(got);
    // Comparing the names first makes a wrong kind of record readable in the failure output, since
    // the comparison below reports just true or false.
    EXPECT_EQ(TypeName(*got), TypeName(c.want));
    // Uses == inside EXPECT_TRUE, so a mismatch does not show which field differs; look at the
    // traced text and the expected record.
    EXPECT_TRUE(*got == c.want);
  }
}

// Bare names and keywords are folded to lower case, so Ann becomes "ann" and NoCreateDB becomes
// the flag "nocreatedb", while quoted text such as 'S3cret' keeps its case. WITH before PASSWORD
// is optional, and the user options may repeat, as DROPDB does, without changing the result.
TEST(ParseForms, Administration) {
  // SHOW LOGS without a limit is recorded as 0. A limit is cut to a whole number, so 2.9 gives 2,
  // and a negative one is kept as written: -3 stays -3 in the record. For durability, true stands
  // for RELAXED and false for STRICT.
  runCases({
      {"CREATE DATABASE Shop", CreateDatabase{"shop"}},
      {"drop database shop;", DropDatabase{"shop"}},
      {"CREATE USER Ann PASSWORD 'S3cret'", CreateUser{.Name = "ann", .Pass = "S3cret"}},
      {"CREATE USER ann WITH PASSWORD 'p' DATABASE Shop OWNER",
       CreateUser{.Name = "ann", .Pass = "p", .DB = "shop", .Owner = true}},
      {"CREATE USER ann PASSWORD 'p' DATABASE shop",
       CreateUser{.Name = "ann", .Pass = "p", .DB = "shop"}},
      {"CREATE USER root PASSWORD 'p' ADMIN DROPDB CREATEDB DROPDB",
       CreateUser{.Name = "root", .Pass = "p", .Admin = true, .CreateDB = true, .DropDB = true}},
      {"CREATE USER root PASSWORD 'p' ADMIN",
       CreateUser{.Name = "root", .Pass = "p", .Admin = true}},
      {"ALTER USER ann WITH PASSWORD 'New'", AlterUserPassword{"ann", "New"}},
      {"ALTER USER ann PASSWORD 'x'", AlterUserPassword{"ann", "x"}},
      {"ALTER USER ann DISABLE", AlterUserFlag{"ann", "disable"}},
      {"alter user ann NoCreateDB", AlterUserFlag{"ann", "nocreatedb"}},
      {"ALTER USER ann nodropdb", AlterUserFlag{"ann", "nodropdb"}},
      {"DROP USER ann", DropUser{"ann"}},
      {"SHOW USERS", ShowUsers{}},
      {"SHOW DATABASES", ShowDatabases{}},
      {"SHOW TABLES FROM Shop", ShowTablesFrom{"shop"}},
      {"SHOW REVISIONS FROM shop", ShowRevisionsFrom{"shop"}},
      {"SHOW LOGS", ShowLogs{0}},
      {"SHOW LOGS LIMIT 2.9", ShowLogs{2}},
      {"SHOW LOGS LIMIT -3", ShowLogs{-3}},
      {"SHOW SESSIONS", ShowSessions{}},
      {"ALTER DATABASE SET DURABILITY RELAXED", AlterDatabase{true}},
      {"ALTER DATABASE SET DURABILITY strict", AlterDatabase{false}},
      {"SHOW DURABILITY", ShowDurability{}},
  });
}

// The word after BEGIN, COMMIT or ABORT decides the record: with MIGRATION it is a migration step,
// while TRANSACTION and WORK, alone or in that order, add nothing. ABORT by itself is the same
// record as ROLLBACK.
TEST(ParseForms, MigrationsSnapshotsTransactions) {
  // DEALLOCATE has to look past PREPARE: followed by a name or ALL it is a filler word, but at the
  // end of the statement it is itself the name to deallocate. Revision numbers are cut to
  // integers, so 3.7 gives 3. Snapshot names fold to lower case, whereas scripts, hashes, notes
  // and NOTIFY payloads keep their case. PROFILE compares through the boxed statement it wraps.
  runCases({
      {"BEGIN MIGRATION", BeginMigration{}},
      {"COMMIT MIGRATION", CommitMigration{}},
      {"ABORT MIGRATION", AbortMigration{}},
      {"RECORD REVISION 3.7 SCRIPT 'V3__Add.sql' HASH 'AbC'",
       RecordRevision{.Revision = 3, .Script = "V3__Add.sql", .Hash = "AbC"}},
      {"RECORD REVISION 3 SCRIPT 's' HASH 'h' DOWN NOTE 'Undo'",
       RecordRevision{.Revision = 3, .Script = "s", .Hash = "h", .Down = true, .Note = "Undo"}},
      {"SHOW REVISIONS", ShowRevisions{}},
      {"SNAPSHOT users", SnapshotTable{.Table = "users"}},
      {"SNAPSHOT users AS Before NOTE 'Pre Deploy'",
       SnapshotTable{.Table = "users", .Name = "before", .Note = "Pre Deploy"}},
      {"SNAPSHOT users NOTE 'n'", SnapshotTable{.Table = "users", .Note = "n"}},
      {"RESTORE users TO before", RestoreTable{"users", "before"}},
      {"DROP SNAPSHOT before FROM users", DropSnapshot{"users", "before"}},
      {"SHOW SNAPSHOTS FROM users", ShowSnapshots{"users"}},
      {"begin", BeginTx{}},
      {"BEGIN WORK", BeginTx{}},
      {"BEGIN TRANSACTION", BeginTx{}},
      {"BEGIN TRANSACTION WORK", BeginTx{}},
      {"COMMIT", CommitTx{}},
      {"COMMIT TRANSACTION WORK", CommitTx{}},
      {"ROLLBACK WORK", RollbackTx{}},
      {"ROLLBACK", RollbackTx{}},
      {"ABORT", RollbackTx{}},
      {"LISTEN V_Data", Listen{"v_data"}},
      {"UNLISTEN *", Unlisten{.All = true}},
      {"UNLISTEN orders", Unlisten{.Channel = "orders"}},
      {"NOTIFY orders", Notify{"orders", ""}},
      {"NOTIFY orders, 'Shipped #12'", Notify{"orders", "Shipped #12"}},
      {"DEALLOCATE _pg3_0", Deallocate{.Name = "_pg3_0"}},
      {"deallocate prepare Stmt1", Deallocate{.Name = "stmt1"}},
      {"DEALLOCATE ALL", Deallocate{.All = true}},
      {"DEALLOCATE PREPARE ALL", Deallocate{.All = true}},
      {"DEALLOCATE prepare", Deallocate{.Name = "prepare"}},
      {"PROFILE SELECT * FROM t", Profile{Boxed<Statement>(Select{.Table = "t", .Star = true})}},
  });
}

TEST(ParseForms, TableDefinitions) {
  ColDef v = Col("v", ColKind::F64);
  v.Fill = ColFill::Hold;
  // Staleness is held in milliseconds: 5m is 5 * 60 * 1000 = 300000.
  v.StalenessMs = 300000;
  ColDef name = Col("name", ColKind::String);
  name.Indexed = true;
  name.Calculated = true;
  // BOOLEAN has no kind of its own. It is an F64 column with the Bool flag, which agrees with TRUE
  // and FALSE being parsed as the numbers 1 and 0.
  ColDef flag = Col("ok", ColKind::F64);
  flag.Bool = true;
  ColDef n = Col("n", ColKind::I64);
  n.Int = true;
  // POINT is stored under the I64 kind with Geo set and Int left unset, so code that looks at the
  // kind alone cannot tell it from a bigint.
  ColDef loc = Col("loc", ColKind::I64);
  loc.Geo = true;
  ColDef blob = Col("b", ColKind::Bytes);
  // A staleness without a unit is already in milliseconds, so STALENESS 5 gives 5 and not 5
  // seconds or minutes.
  ColDef stale5 = Col("s", ColKind::F64);
  stale5.StalenessMs = 5;

  // Retention is cut to whole days: 36h gives 1 and 2.9d gives 2. A TTL is in milliseconds: '7d'
  // is 7 * 86400000 = 604800000, and a leading plus is accepted. Unnamed unique constraints are
  // named from the table, the folded columns and "key", as in users_a_b_key. They may stand
  // between columns and may name columns that the statement does not define, because the parser
  // does not check them against the column list.
  runCases({
      {"CREATE TABLE t (v DOUBLE FILL HOLD STALENESS 5m)", CreateTable{.Name = "t", .Cols = {v}}},
      {"CREATE TABLE t (s real STALENESS 5)", CreateTable{.Name = "t", .Cols = {stale5}}},
      {"CREATE TABLE t (s real STALENESS 5 m)", CreateTable{.Name = "t", .Cols = {[] {
                                                                           ColDef c =
                                                                               Col("s",
                                                                                   ColKind::F64);
                                                                           // A space between number and unit still makes one
                                                                           // duration: 5 m is 300000 ms, unlike the bare 5 in
                                                                           // the case before it.
                                                                           c.StalenessMs = 300000;
                                                                           return c;
                                                                         }()}}},
      {"CREATE TABLE t (v f64 STALENESS 5m FILL HOLD STALENESS INFINITE FILL NONE)",
       CreateTable{.Name = "t", .Cols = {Col("v", ColKind::F64)}}},
      {"CREATE TABLE M (Name TEXT INDEX CALCULATED, ok BOOLEAN, n bigint, loc POINT, b blob)",
       CreateTable{.Name = "m", .Cols = {name, flag, n, loc, blob}}},
      {"CREATE TABLE t (a int) WITH (MUTABLE, ENTITY UUID, FLEXIBLE, SYNC)",
       CreateTable{.Name = "t",
                   .Cols = {IntCol("a")},
                   .Mutable = true,
                   .EntityUUID = true,
                   .Flexible = true,
                   .Sync = true}},
      {"CREATE TABLE t (a text) WITH (RETENTION 36h)",
       CreateTable{.Name = "t", .Cols = {Col("a", ColKind::String)}, .RetentionDays = 1}},
      {"CREATE TABLE t (a text) WITH (RETENTION = 7d, RETENTION 2.9d)",
       CreateTable{.Name = "t", .Cols = {Col("a", ColKind::String)}, .RetentionDays = 2}},
      {"CREATE ROWS TABLE users (email text, UNIQUE (Email) CASE INSENSITIVE, age int, UNIQUE (a, "
       "b))",
       CreateRowsTable{.Name = "users",
                       .Cols = {Col("email", ColKind::String), IntCol("age")},
                       .Uniques = {{"users_email_key", {"email"}, true},
                                   {"users_a_b_key", {"a", "b"}, false}}}},
      {"CREATE ROWS TABLE t (a text FILL NONE STALENESS INFINITE) WITH (FLEXIBLE, flexible)",
       CreateRowsTable{.Name = "t", .Cols = {Col("a", ColKind::String)}, .Flexible = true}},
      {"CREATE ROWS TABLE t (UNIQUE (x))",
       CreateRowsTable{.Name = "t", .Uniques = {{"t_x_key", {"x"}, false}}}},
      {"CREATE KV TABLE k (v text) WITH (TTL = '7d', FLEXIBLE)",
       CreateKvTable{.Name = "k",
                     .Cols = {Col("v", ColKind::String)},
                     .TTLMs = 7 * 86400000LL,
                     .Flexible = true}},
      {"CREATE KV TABLE k (v text) WITH (ttl='+5s')",
       CreateKvTable{.Name = "k", .Cols = {Col("v", ColKind::String)}, .TTLMs = 5000}},
      {"CREATE KV TABLE k (v text) WITH (ttl='90m')",
       CreateKvTable{.Name = "k", .Cols = {Col("v", ColKind::String)}, .TTLMs = 90 * 60000}},
      {"CREATE KV TABLE k (v bytea)",
       CreateKvTable{.Name = "k", .Cols = {Col("v", ColKind::Bytes)}}},
      {"CREATE UNIQUE INDEX By_Email ON Users (Email)",
       CreateUniqueIndex{.Table = "users", .Name = "by_email", .Cols = {"email"}}},
      {"CREATE UNIQUE INDEX i ON t (a, b) CASE INSENSITIVE",
       CreateUniqueIndex{.Table = "t", .Name = "i", .Cols = {"a", "b"}, .CI = true}},
      {"ALTER TABLE t ADD UNIQUE (a, B)",
       AlterAddUnique{.Table = "t", .Name = "t_a_b_key", .Cols = {"a", "b"}}},
      {"ALTER TABLE t ADD COLUMN unique text",
       AlterAdd{.Table = "t", .Col = Col("unique", ColKind::String)}},
      // The engine of the table refuses its reserved prefixes; the grammar does not know the kind.
      {"ALTER TABLE t ADD COLUMN v_x text", AlterAdd{.Table = "t", .Col = Col("v_x", ColKind::String)}},
      {"ALTER TABLE t ADD v double FILL HOLD", AlterAdd{.Table = "t",
                                                        .Col =
                                                            [] {
                                                              // COLUMN is optional after ADD, as it is after
                                                              // ALTER, RENAME and DROP. It matters for a column
                                                              // called unique, where the case writes ADD COLUMN
                                                              // unique text, since ADD UNIQUE followed by a list
                                                              // declares a constraint instead. FILL HOLD without
                                                              // STALENESS leaves StalenessMs at its default.
                                                              ColDef c = Col("v", ColKind::F64);
                                                              c.Fill = ColFill::Hold;
                                                              return c;
                                                            }()}},
      {"ALTER TABLE t ALTER c SET FILL HOLD SET STALENESS 10s",
       AlterSet{.Table = "t", .Col = "c", .Fill = ColFill::Hold, .StalenessMs = 10000}},
      {"ALTER TABLE t ALTER COLUMN c SET STALENESS INFINITE",
       AlterSet{.Table = "t", .Col = "c", .StalenessMs = 0}},
      {"ALTER TABLE t ALTER c SET INDEX ON SET CALCULATED OFF SET INDEX OFF SET FILL NONE",
       AlterSet{.Indexed = false,
                .Calculated = false,
                .Table = "t",
                .Col = "c",
                .Fill = ColFill::None}},
      {"ALTER TABLE t RENAME COLUMN a TO B", AlterRename{"t", "a", "b"}},
      {"ALTER TABLE t RENAME a TO b", AlterRename{"t", "a", "b"}},
      {"ALTER TABLE t DROP COLUMN a", AlterDrop{"t", "a"}},
      {"ALTER TABLE t DROP a", AlterDrop{"t", "a"}},
      {"ALTER TABLE t SET FLEXIBLE", AlterFlexible{"t", true}},
      {"ALTER TABLE t SET STRICT", AlterFlexible{"t", false}},
      {"ALTER TABLE t SET SYNC", AlterSync{"t", true}},
      {"ALTER TABLE t SET SYNC ON", AlterSync{"t", true}},
      {"ALTER TABLE t SET SYNC OFF", AlterSync{"t", false}},
      {"ALTER TABLE t SET RETENTION OFF", AlterRetention{"t", 0}},
      {"ALTER TABLE t SET RETENTION 30d", AlterRetention{"t", 30}},
      {"DROP TABLE Foo", DropTable{"foo"}},
      {"DROP TABLE select", DropTable{"select"}},
      {"TRUNCATE TABLE t", Truncate{"t"}},
      {"TRUNCATE t", Truncate{"t"}},
      {"CHECKPOINT", Checkpoint{}},
      {"VACUUM t", Vacuum{"t"}},
      {"REINDEX TABLE t", ReindexTable{"t"}},
      {"REINDEX t", ReindexTable{"t"}},
      {"SHOW TABLES", ShowTables{}},
      {"SHOW COLUMNS FROM t", ShowColumns{"t"}},
      {"SHOW INDEXES FROM t", ShowIndexes{"t"}},
      {"SHOW SYNC FROM t", ShowSync{"t"}},
  });
}

// Quoted sources, file paths, job ids and partition names keep their case, so 'imp-ABC' and 'P1'
// must reach the record unchanged.
TEST(ParseForms, ImportsAndPackages) {
  // HIGHWAYS does not set a separate field but changes Kind from "osm" to "osm_highways". The WITH
  // options are plain switches, so writing ALL TAGS twice equals writing it once.
  runCases({
      {"IMPORT OSM FROM '/data/Berlin.pbf' INTO places",
       Import{.Kind = "osm", .Src = "/data/Berlin.pbf", .Table = "places"}},
      {"IMPORT OSM HIGHWAYS FROM 'http://x/y.pbf' INTO roads WITH (ALL NODES, ALL TAGS, ALL TAGS)",
       Import{.Kind = "osm_highways",
              .Src = "http://x/y.pbf",
              .Table = "roads",
              .AllNodes = true,
              .AllTags = true}},
      {"CANCEL IMPORT 'imp-ABC'", CancelImport{"imp-ABC"}},
      {"SHOW IMPORTS", ShowImports{}},
      {"EXPORT TABLE t TO '/tmp/T.pkg'", ExportTable{"t", "/tmp/T.pkg"}},
      {"ATTACH PARTITION t AS 'P1' FROM '/tmp/T.pkg'", AttachPartition{"t", "P1", "/tmp/T.pkg"}},
      {"DETACH PARTITION t 'P1'", DetachPartition{"t", "P1"}},
      {"SHOW PARTITIONS FROM t", ShowPartitions{"t"}},
  });
}

// The WHERE column of an UPDATE or DELETE selects which fields are filled. vid gives ID in an
// Update, but Entity with IsID in a Delete; entity gives a plain Entity, and key adds KeyForm.
// Other columns use ByKey with KeyCol and KeyVal. A numeric v_rev becomes the CasRev condition and
// may come before or after the key, while v_rev = 'r' is treated as an ordinary key column.
// Repeating the same predicate with the same value is accepted.
TEST(ParseForms, DataStatements) {
  // The integer boundary is exact: 9223372036854775807 stays an integer and the next number
  // becomes a double. A decimal point, even with nothing after it as in "3.", also makes a double.
  // ON CONFLICT DO NOTHING leaves the conflict columns empty. Inside ATOMIC, the semicolon before
  // END ATOMIC may be left out.
  runCases({
      {"INSERT INTO T (A, b) VALUES (1, 'x'), (NULL, 'It''s')",
       Insert{.Table = "t",
              .Cols = {"a", "b"},
              .Rows = Rows(2, {{Int(1), Str("x")}, {Null(), Str("It's")}})}},
      {"INSERT INTO t (a,b,c,d,e,f) VALUES (NULL, TRUE, false, -3, 2.5, 'It''s')",
       Insert{.Table = "t",
              .Cols = {"a", "b", "c", "d", "e", "f"},
              .Rows = Rows(6, {{Null(), Flt(1), Flt(0), Int(-3), Flt(2.5), Str("It's")}})}},
      {"INSERT INTO t (a) VALUES (9223372036854775807), (9223372036854775808), (42.0), (3.)",
       Insert{
           .Table = "t",
           .Cols = {"a"},
           .Rows = Rows(
               1,
               {{Int(9223372036854775807LL)}, {Flt(9223372036854775808.0)}, {Flt(42)}, {Flt(3)}})}},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO NOTHING",
       Insert{.Table = "t",
              .Cols = {"a"},
              .Rows = Rows(1, {{Int(1)}}),
              .OnConflict = OnConflict{.DoNothing = true}}},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT (a, B) DO UPDATE SET c = 1, d = 'x'",
       Insert{
           .Table = "t",
           .Cols = {"a"},
           .Rows = Rows(1, {{Int(1)}}),
           .OnConflict = OnConflict{.Cols = {"a", "b"}, .Sets = {{"c", Int(1)}, {"d", Str("x")}}}}},
      {"UPDATE t SET a = 1, B = 'x' WHERE vid = 'x1'",
       Update{.Table = "t", .Sets = {{"a", Int(1)}, {"b", Str("x")}}, .ID = "x1"}},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND v_rev = 3",
       Update{.Table = "t", .Sets = {{"a", Int(1)}}, .ID = "x", .CasRev = 3, .HasCas = true}},
      {"UPDATE t SET a = 1 WHERE v_rev = 3 AND vid = 'x' AND vid = 'x'",
       Update{.Table = "t", .Sets = {{"a", Int(1)}}, .ID = "x", .CasRev = 3, .HasCas = true}},
      {"UPDATE t SET a = NULL WHERE Name = 'N'", Update{.Table = "t",
                                                        .Sets = {{"a", Null()}},
                                                        .ByKey = true,
                                                        .KeyCol = "name",
                                                        .KeyVal = Str("N")}},
      {"UPDATE t SET a = 1 WHERE v_rev = 'r'", Update{.Table = "t",
                                                      .Sets = {{"a", Int(1)}},
                                                      .ByKey = true,
                                                      .KeyCol = "v_rev",
                                                      .KeyVal = Str("r")}},
      {"DELETE FROM kv WHERE key = 'K'", Delete{.Table = "kv", .Entity = "K", .KeyForm = true}},
      {"DELETE FROM t WHERE entity = 'e'", Delete{.Table = "t", .Entity = "e"}},
      {"DELETE FROM t WHERE entity = 'e' AND entity = 'e'", Delete{.Table = "t", .Entity = "e"}},
      {"DELETE FROM t WHERE vid = 'i' AND v_rev = 7",
       Delete{.Table = "t", .Entity = "i", .IsID = true, .CasRev = 7, .HasCas = true}},
      {"DELETE FROM t WHERE vid = 'i'", Delete{.Table = "t", .Entity = "i", .IsID = true}},
      {"DELETE FROM t WHERE email = 'a@b' AND v_rev = 2", Delete{.Table = "t",
                                                                 .ByKey = true,
                                                                 .KeyCol = "email",
                                                                 .KeyVal = Str("a@b"),
                                                                 .CasRev = 2,
                                                                 .HasCas = true}},
      {"ATOMIC INSERT INTO a (x) VALUES (1); UPDATE b SET y = 2 WHERE vid = 'i'; END ATOMIC",
       Atomic{.Stmts = {Insert{.Table = "a", .Cols = {"x"}, .Rows = Rows(1, {{Int(1)}})},
                        Update{.Table = "b", .Sets = {{"y", Int(2)}}, .ID = "i"}}}},
      {"ATOMIC DELETE FROM a WHERE vid = 'i' END ATOMIC;",
       Atomic{.Stmts = {Delete{.Table = "a", .Entity = "i", .IsID = true}}}},
  });
}

// Predicates are sorted into separate parts of the record. ts becomes the inclusive range From to
// To, so ts < 2000 is stored as To = 1999. entity, vid and v_epoch with = have their own fields,
// as do IN lists and geo calls. What remains goes to Filters in written order, and those cases
// need withEq. Here key is an ordinary filter column, unlike in DELETE.
TEST(ParseForms, Select) {
  // The arguments of geo_dwithin are latitude, longitude and metres, in that order; the column
  // name is folded, so Loc gives "loc".
  GeoFilter dw{.Col = "loc", .Op = "dwithin", .Lat = 52.52, .Lon = 13.405, .Meters = 500};
  // The box corners are read as minimum latitude, minimum longitude, maximum latitude and maximum
  // longitude. The four values differ so that swapped arguments would fail the comparison.
  GeoFilter box{.Col = "loc", .Op = "bbox", .MinLat = 10, .MinLon = 20, .MaxLat = 11, .MaxLon = 21};
  // A box whose corners coincide is valid and stays a bbox with equal limits.
  GeoFilter point{.Col = "loc", .Op = "bbox", .MinLat = 5, .MinLon = 5, .MaxLat = 5, .MaxLon = 5};
  // Fractions are cut toward zero before use: SAMPLE BY 1.5h gives 3600000 ms, LIMIT 2.9 gives 2,
  // and ts < 7.9 becomes ts < 7 and so To = 6. A repeated LIMIT keeps the last value, and LIMIT 0
  // yields the same record as no LIMIT. BETWEEN 9 AND 3 still parses: both bounds are kept as
  // written and Unsatisfiable is set. count(DISTINCT entity) differs from SELECT DISTINCT entity
  // by the aggregate name alone.
  runCases({
      {"SELECT * FROM t", Select{.Table = "t", .Star = true}},
      {"SELECT DISTINCT * FROM t", Select{.Table = "t", .Star = true, .Distinct = true}},
      {"SELECT count(*) FROM t", Select{.Table = "t", .Cols = {{"*", "count"}}}},
      {"SELECT count(DISTINCT Entity) FROM t",
       Select{.Table = "t", .Distinct = true, .Cols = {{"entity", "count"}}}},
      {"SELECT DISTINCT entity FROM t",
       Select{.Table = "t", .Distinct = true, .Cols = {{"entity", ""}}}},
      {"SELECT ts, AVG(price), max(price) FROM t SAMPLE BY 1h",
       Select{.Table = "t",
              .Cols = {{"ts", ""}, {"price", "avg"}, {"price", "max"}},
              .SampleBy = 3600000}},
      {"SELECT avg(v) FROM t WHERE entity = 'E' AND ts >= 1000 AND ts < 2000 SAMPLE BY 5m "
       "FILL(Prev)",
       Select{.Table = "t",
              .Cols = {{"v", "avg"}},
              .Entity = "E",
              .HasEnt = true,
              .From = 1000,
              .To = 1999,
              .HasFrom = true,
              .HasTo = true,
              .SampleBy = 300000,
              .Fill = "prev"}},
      {"SELECT * FROM t SAMPLE BY 90", Select{.Table = "t", .Star = true, .SampleBy = 90}},
      {"SELECT * FROM t SAMPLE BY 1.5h FILL(linear)",
       Select{.Table = "t", .Star = true, .SampleBy = 3600000, .Fill = "linear"}},
      {"SELECT * FROM t LATEST ON ts PARTITION BY entity",
       Select{.Table = "t", .Star = true, .Latest = true}},
      {"SELECT * FROM t ORDER BY ts DESC",
       Select{.Table = "t", .Star = true, .Desc = true, .Ordered = true}},
      {"SELECT * FROM t ORDER BY ts ASC", Select{.Table = "t", .Star = true, .Ordered = true}},
      {"SELECT * FROM t ORDER BY GEO_DISTANCE",
       Select{.Table = "t", .Star = true, .Ordered = true, .OrderByDist = true}},
      {"SELECT * FROM t ORDER BY Price",
       Select{.Table = "t", .Star = true, .Ordered = true, .OrderByColumn = "price"}},
      {"SELECT * FROM t LIMIT 10 OFFSET 5",
       Select{.Table = "t", .Star = true, .Offset = 5, .Limit = 10}},
      {"SELECT * FROM t OFFSET 5 LIMIT 10",
       Select{.Table = "t", .Star = true, .Offset = 5, .Limit = 10}},
      {"SELECT * FROM t LIMIT 3 OFFSET 5 LIMIT 10",
       Select{.Table = "t", .Star = true, .Offset = 5, .Limit = 10}},
      {"SELECT * FROM t LIMIT 2.9", Select{.Table = "t", .Star = true, .Limit = 2}},
      {"SELECT * FROM t LIMIT 0", Select{.Table = "t", .Star = true}},
      {"SELECT * FROM t LIMIT -0.5", Select{.Table = "t", .Star = true}},
      {"SELECT * FROM t WHERE ts = 5",
       Select{.Table = "t", .Star = true, .From = 5, .To = 5, .HasFrom = true, .HasTo = true}},
      {"SELECT * FROM t WHERE ts BETWEEN 9 AND 3", Select{.Table = "t",
                                                          .Star = true,
                                                          .From = 9,
                                                          .To = 3,
                                                          .HasFrom = true,
                                                          .HasTo = true,
                                                          .Unsatisfiable = true}},
      {"SELECT * FROM t WHERE ts < 7.9 AND ts > -1.5",
       Select{.Table = "t", .Star = true, .From = 0, .To = 6, .HasFrom = true, .HasTo = true}},
      {"SELECT * FROM t WHERE ts <= 10",
       Select{.Table = "t", .Star = true, .To = 10, .HasTo = true}},
      {"SELECT * FROM t WHERE vid = 'a'",
       Select{.Table = "t", .Star = true, .ID = "a", .HasID = true}},
      {"SELECT * FROM t WHERE vid > 'a' LIMIT 100",
       Select{.Table = "t", .Star = true, .Limit = 100, .IDAfter = "a", .HasIDAfter = true}},
      {"SELECT * FROM t WHERE v_epoch = 3 AND v_seq > 10",
       withEq(Select{.Table = "t",
                     .Star = true,
                     .Filters = {F("v_seq", ">", Int(10))},
                     .Epoch = 3,
                     .HasEpoch = true})},
      {"SELECT * FROM t WHERE a <> 5 AND b != 'x' AND c = NULL",
       withEq(
           Select{.Table = "t",
                  .Star = true,
                  .Filters = {F("a", "!=", Int(5)), F("b", "!=", Str("x")), F("c", "=", Null())}})},
      {"SELECT * FROM t WHERE a IS NULL AND key = 'k' AND b IS NOT NULL AND c >= -2.5 AND d < 1 "
       "AND e <= 2 AND f > 3",
       withEq(Select{.Table = "t",
                     .Star = true,
                     .Filters = {F("a", "isnull", Null()), F("key", "=", Str("k")),
                                 F("b", "notnull", Null()), F("c", ">=", Flt(-2.5)),
                                 F("d", "<", Int(1)), F("e", "<=", Int(2)), F("f", ">", Int(3))}})},
      {"SELECT * FROM t WHERE key IN ()",
       Select{.Table = "t", .Star = true, .InCol = "key", .HasIn = true}},
      {"SELECT * FROM t WHERE key IN ('a', 2, NULL, TRUE)",
       Select{.Table = "t",
              .Star = true,
              .InCol = "key",
              .In = {Str("a"), Int(2), Null(), Flt(1)},
              .HasIn = true}},
      {"SELECT * FROM t WHERE geo_dwithin(Loc, 52.52, 13.405, 500) ORDER BY geo_distance LIMIT 5",
       Select{.Table = "t",
              .Star = true,
              .Ordered = true,
              .Limit = 5,
              .Geo = dw,
              .OrderByDist = true}},
      {"SELECT * FROM t WHERE geo_bbox(loc, 10, 20, 11, 21)",
       Select{.Table = "t", .Star = true, .Geo = box}},
      {"SELECT * FROM t WHERE GEO_BBOX(loc, 5, 5, 5, 5)",
       Select{.Table = "t", .Star = true, .Geo = point}},
      {"select * from t -- trailing comment", Select{.Table = "t", .Star = true}},
      {"SELECT * FROM t; -- comment", Select{.Table = "t", .Star = true}},
      {"SELECT\n*\r\nFROM\tt ;", Select{.Table = "t", .Star = true}},
  });
}

// Repeated ts, entity and vid predicates: the records hold their intersection.
TEST(ParseForms, RepeatedBoundsIntersect) {
  // From keeps the larger lower bound and To the smaller upper one, whatever the order: ts > 10
  // gives 11, ts >= 5 does not lower it, and ts < 100 gives 99. When the bounds cross, as with ts
  // = 5 AND ts = 7, the record holds From 7 and To 5 and is marked Unsatisfiable. Conflicting
  // entity or vid values keep the first one and set the same mark. vid = 'b' with vid > 'b' is a
  // conflict too, because the bound is strict.
  runCases({
      {"SELECT * FROM t WHERE ts > 10 AND ts >= 5 AND ts < 100 AND ts <= 200",
       Select{.Table = "t", .Star = true, .From = 11, .To = 99, .HasFrom = true, .HasTo = true}},
      {"SELECT * FROM t WHERE ts >= 5 AND ts > 10 AND ts <= 200 AND ts < 100",
       Select{.Table = "t", .Star = true, .From = 11, .To = 99, .HasFrom = true, .HasTo = true}},
      {"SELECT * FROM t WHERE ts BETWEEN 0 AND 100 AND ts BETWEEN 50 AND 500",
       Select{.Table = "t", .Star = true, .From = 50, .To = 100, .HasFrom = true, .HasTo = true}},
      {"SELECT * FROM t WHERE ts = 5 AND ts = 7", Select{.Table = "t",
                                                         .Star = true,
                                                         .From = 7,
                                                         .To = 5,
                                                         .HasFrom = true,
                                                         .HasTo = true,
                                                         .Unsatisfiable = true}},
      {"SELECT * FROM t WHERE entity = 'a' AND entity = 'a'",
       Select{.Table = "t", .Star = true, .Entity = "a", .HasEnt = true}},
      {"SELECT * FROM t WHERE entity = 'a' AND entity = 'b'",
       Select{.Table = "t", .Star = true, .Entity = "a", .HasEnt = true, .Unsatisfiable = true}},
      {"SELECT * FROM t WHERE vid = 'a' AND vid = 'b'",
       Select{.Table = "t", .Star = true, .ID = "a", .HasID = true, .Unsatisfiable = true}},
      {"SELECT * FROM t WHERE vid > 'b' AND vid > 'a'",
       Select{.Table = "t", .Star = true, .IDAfter = "b", .HasIDAfter = true}},
      {"SELECT * FROM t WHERE vid = 'c' AND vid > 'b'", Select{.Table = "t",
                                                               .Star = true,
                                                               .ID = "c",
                                                               .HasID = true,
                                                               .IDAfter = "b",
                                                               .HasIDAfter = true}},
      {"SELECT * FROM t WHERE vid > 'b' AND vid = 'b'", Select{.Table = "t",
                                                               .Star = true,
                                                               .ID = "b",
                                                               .HasID = true,
                                                               .IDAfter = "b",
                                                               .HasIDAfter = true,
                                                               .Unsatisfiable = true}},
      // Strict bounds at the int64 limits saturate instead of wrapping.
      {"SELECT * FROM t WHERE ts > 9223372036854775807",
       Select{.Table = "t", .Star = true, .From = INT64_MAX, .HasFrom = true}},
      {"SELECT * FROM t WHERE ts < -9223372036854775808",
       Select{.Table = "t", .Star = true, .To = INT64_MIN, .HasTo = true}},
      {"SELECT * FROM t WHERE ts < -99999999999999999999.5",
       Select{.Table = "t", .Star = true, .To = INT64_MIN, .HasTo = true}},
  });
}

// Every record has its own %T name: "sql." and the record's type name.
template <size_t... I>
std::vector<std::string> allTypeNames(std::index_sequence<I...>) {
  // Expands to one default-constructed statement per alternative, selected by index, and collects
  // their names in variant order. Each record must therefore stay default-constructible.
  return {std::string(TypeName(Statement(std::in_place_index<I>)))...};
}

TEST(ParseForms, TypeNames) {
  // The index sequence comes from the size of the variant, so a newly added record is checked here
  // without editing the test.
  auto names = allTypeNames(std::make_index_sequence<std::variant_size_v<StatementVariant>>());
  // Duplicates collapse in the set, so its size falls below the vector's if two records share a
  // name.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test; it yields 0 on a match and npos otherwise.
  for (const std::string& n : names) EXPECT_EQ(n.rfind("sql.", 0), 0u) << n;
  EXPECT_EQ(TypeName(Statement(Select{})), "sql.Select");
  EXPECT_EQ(TypeName(Statement(CreateKvTable{})), "sql.CreateKvTable");
  EXPECT_EQ(TypeName(Statement(AlterUserFlag{})), "sql.AlterUserFlag");
  // Executors dispatch with std::visit on the statement itself.
  Statement st = Vacuum{"t"};
  // The generic lambda is instantiated for each alternative, so a record without kTypeName would
  // not compile. It returns std::string because std::visit needs the same return type from all
  // alternatives.
  EXPECT_EQ(std::visit([](const auto& r) { return std::string(r.kTypeName); }, st), "sql.Vacuum");
}

// The limits: a 10,000-row INSERT, an IN list of 8192 literals, an ATOMIC block of 4096.
TEST(ParseForms, LargeStatements) {
  // The six columns cover the literal forms together: a string, a large integer, a decimal, a
  // negative integer, a string with an escaped quote and a boolean.
  std::string insert = "INSERT INTO m (entity, ts, v, n, s, ok) VALUES ";
  for (int i = 0; i < 10000; i++) {
    if (i) insert += ",";
    // Each value is derived from the row number so that a misplaced row is noticed. Row 4321 reads
    // ('e4321', 1700000004321, 4321.5, -4321, 'it''s', TRUE).
    insert += "('e" + std::to_string(i) + "', " + std::to_string(1700000000000LL + i) + ", " +
              std::to_string(i) + ".5, " + std::to_string(-i) + ", 'it''s', TRUE)";
  }
  auto ins = Parse(insert);
  ASSERT_OK(ins);
  const LitRows& rows = std::get<Insert>(*ins).Rows;
  // Size and width are asserted before indexing, since the checks below read cells up to row 9999,
  // column 5.
  ASSERT_EQ(rows.size(), 10000u);
  ASSERT_EQ(rows.Width(), 6u);
  // Samples the first, a middle and the last row. The casts give the braced list one element type,
  // which the range-for needs to deduce it.
  for (size_t i : {size_t(0), size_t(4321), size_t(9999)}) {
    EXPECT_EQ(rows[i][0], Str("e" + std::to_string(i)));
    EXPECT_EQ(rows[i][1], Int(1700000000000LL + int64_t(i)));
    // An exact comparison works here because a half added to a number this small has an exact
    // double representation.
    EXPECT_EQ(rows[i][2], Flt(double(i) + 0.5));
    // The conversion to int64_t has to come before the minus sign; negating the unsigned i would
    // wrap round to a huge value.
    EXPECT_EQ(rows[i][3], Int(-int64_t(i)));
    EXPECT_EQ(rows[i][4], Str("it's"));
    EXPECT_EQ(rows[i][5], Flt(1));
  }
  // Walks the rows as spans to check that iteration agrees with the size and width above: 10000
  // rows of 6 cells give 60000.
  size_t n = 0;
  for (std::span<const Lit> row : rows) n += row.size();
  EXPECT_EQ(n, 60000u);

  std::string in = "SELECT * FROM t WHERE k IN (";
  // Puts a comma before each item but the first. The closing parenthesis is added when the text is
  // parsed.
  for (int i = 0; i < 8192; i++) in += (i ? ",'" : "'") + std::to_string(i) + "'";
  auto sel = Parse(in + ")");
  ASSERT_OK(sel);
  ASSERT_EQ(std::get<Select>(*sel).In.size(), 8192u);
  // The last literal is checked so that a list cut short or shifted by one would be noticed.
  EXPECT_EQ(std::get<Select>(*sel).In[8191], Str("8191"));

  std::string atomic = "ATOMIC ";
  for (int i = 0; i < 4096; i++)
    atomic += "DELETE FROM t WHERE vid = 'x" + std::to_string(i) + "';";
  // The loop ends each DELETE with a semicolon, so the block closes in the form "...; END ATOMIC".
  auto at = Parse(atomic + " END ATOMIC");
  ASSERT_OK(at);
  const auto& stmts = std::get<Atomic>(*at).Stmts;
  ASSERT_EQ(stmts.size(), 4096u);
  EXPECT_EQ(std::get<Delete>(stmts[4095]).Entity, "x4095");
  EXPECT_EQ(TypeName(stmts[0]), "sql.Delete");
}

// An INSERT's rows hold memory in proportion to the rows written: an INSERT inside ATOMIC is
// not sized by the rest of the block, and parentheses inside strings are not kept as rows.
TEST(ParseForms, InsertRowsHoldOnlyTheirRows) {
  std::string atomic = "ATOMIC ";
  // Each INSERT has one real row but several opening parentheses, four of them inside a string.
  // Memory sized by counting parentheses, or by the text left in the block, would far exceed the
  // two cells needed.
  for (int i = 0; i < 4096; i++) atomic += "INSERT INTO t (a, b) VALUES (1, '(((('); ";
  auto at = Parse(atomic + "END ATOMIC");
  ASSERT_OK(at);
  // Taken as a non-const reference because MutableCells is called on the rows below.
  auto& stmts = std::get<Atomic>(*at).Stmts;
  ASSERT_EQ(stmts.size(), 4096u);
  for (DataStatement& st : stmts) {
    std::vector<Lit>& cells = std::get<Insert>(st).Rows.MutableCells();
    ASSERT_EQ(cells.size(), 2u);
    // Capacity, not size, shows the memory held: a buffer reserved too large would still report
    // two cells. The limit of 8 leaves some room for growth while ruling out a reserve that scales
    // with the 4096 statements.
    ASSERT_LE(cells.capacity(), 8u);
  }

  // The 100000 parentheses are the contents of one string literal, so the statement has one row
  // with one column.
  auto one = Parse("INSERT INTO t (a) VALUES ('" + std::string(100000, '(') + "');");
  ASSERT_OK(one);
  std::vector<Lit>& cells = std::get<Insert>(*one).Rows.MutableCells();
  ASSERT_EQ(cells.size(), 1u);
  // The bound is a small constant, far below 100000, so a reserve that grows with the length of
  // the string would fail.
  EXPECT_LE(cells.capacity(), 66u);
}

}  // namespace
}  // namespace vorn::sql
