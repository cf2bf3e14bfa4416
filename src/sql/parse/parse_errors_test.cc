// Every message of the lexer and the grammar, each with an input that triggers it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parse/parse.h"

namespace vorn::sql {
namespace {

// One case is an input with the message it must produce. Both fields are std::string because
// several cases are computed, for example a number with 400 zeros or a block of 4097 statements.
struct ErrCase {
  std::string text;
  // The whole message, compared character for character, so rewording a parser error means editing
  // its cases here. A quoted token appears by value: the string 'it''s' shows as "it's", and the
  // end of the text shows as "".
  std::string want;
};

// Runs the cases in order. A wrong message is recorded and the loop goes on, but a text that
// parses ends the helper, so the cases after it in that list are not tried until it is repaired.
void runErrors(const std::vector<ErrCase>& cases) {
  for (const ErrCase& c : cases) {
    // Every case fails at the same source line, so the trace is what tells which input it was. It
    // is scoped to one iteration and does not pile up over the list.
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    // Has to be the fatal form: the next line reads error(), which exists only when parsing
    // failed. The streamed part dereferences got, which is valid because it is evaluated only when
    // the assertion fails and a statement is there.
    ASSERT_FALSE(got.has_value()) << "parsed as " << TypeName(*got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Joins n copies of s with sep, so ("1", 3, ",") gives "1,1,1" and n = 0 gives an empty string. It
// builds the inputs that exceed a limit by exactly one.
std::string repeat(std::string_view s, int n, std::string_view sep) {
  std::string out;
  for (int i = 0; i < n; i++) {
    // Puts sep before each copy but the first; a trailing comma would leave an IN list with a
    // missing last literal.
    if (i) out += sep;
    out += s;
  }
  return out;
}

// Runs from characters no token can start with, through tokens of the wrong kind, to complete
// statements with something left over. Signs show the split: "+1" and "- 1" are lexical errors,
// since a minus must touch its digits. In SELECT 'it'' the doubled quote is content, so the string
// never closes.
TEST(ParseErrors, LexerAndTokens) {
  // 1.2.3 is taken as one number token and fails on conversion, while 1e splits into the number 1
  // and a leftover word e. A 1 followed by 400 zeros is well formed but exceeds the largest
  // double, about 1.8e308, hence "value out of range" and not "invalid syntax". One ";" may end a
  // statement, so in ";;" the second is the trailing input.
  runErrors({
      {"SELECT * FROM t WHERE a = 'x", "sql: unterminated string"},
      {"SELECT 'it''", "sql: unterminated string"},
      {"SELECT * FROM t WHERE a ! b", "sql: unexpected character '!'"},
      {"SELECT * FROM t WHERE a = +1", "sql: unexpected character '+'"},
      {"INSERT INTO t (a) VALUES (- 1)", "sql: unexpected character '-'"},
      {"SELECT \"a\" FROM t", "sql: unexpected character '\"'"},
      {"SELECT .5 FROM t", "sql: unexpected character '.'"},
      {"SELECT a/b FROM t", "sql: unexpected character '/'"},
      {"SELECT \x80", "sql: unexpected character '\\x80'"},
      {"SELECT a FROM t WHERE a = 1 /* x */", "sql: unexpected character '/'"},
      // A lexical error wins over a grammar error earlier in the text.
      {"FOO BAR 'x", "sql: unterminated string"},
      {"SHOW TABLES +", "sql: unexpected character '+'"},
      {"SELECT * FROM t; SELECT ?", "sql: unexpected character '?'"},
      {"SELECT * FROM t WHERE a = 1 AND b = 'x", "sql: unterminated string"},
      {"SELECT * t", "sql: expected FROM, got \"t\""},
      {"SELECT * FROM t WHERE a IS NOT 5", "sql: expected NULL, got \"5\""},
      {"INSERT INTO t VALUES (1)", "sql: expected \"(\", got \"VALUES\""},
      {"INSERT INTO t (a) VALUES (1", "sql: expected \")\", got \"\""},
      {"LISTEN 'Ch'", "sql: expected identifier, got \"Ch\""},
      {"LISTEN 'it''s'", "sql: expected identifier, got \"it's\""},
      {"CREATE TABLE t ()", "sql: expected identifier, got \")\""},
      {"NOTIFY ch,", "sql: expected string literal, got \"\""},
      {"SELECT * FROM t WHERE ts > 'x'", "sql: expected number, got \"x\""},
      {"SHOW LOGS LIMIT x", "sql: expected number, got \"x\""},
      {"SELECT * FROM t LIMIT 1.2.3", "sql: bad number \"1.2.3\": invalid syntax"},
      {"SELECT * FROM t WHERE geo_bbox(g, 1.2.3, 0, 0, 0)",
       "sql: bad number \"1.2.3\": invalid syntax"},
      {"SELECT * FROM t LIMIT 1" + std::string(400, '0'),
       "sql: bad number \"1" + std::string(400, '0') + "\": value out of range"},
      {"SELECT * FROM t;;", "sql: trailing input at \";\""},
      {"SELECT * FROM t WHERE a = 1 OR b = 2", "sql: trailing input at \"OR\""},
      {"SELECT * FROM t SELECT * FROM u", "sql: trailing input at \"SELECT\""},
      {"SELECT * FROM t ORDER BY a, b", "sql: trailing input at \",\""},
      {"SELECT * FROM t FILL(prev)", "sql: trailing input at \"FILL\""},
      {"SELECT * FROM t ORDER BY ts WHERE a = 1", "sql: trailing input at \"WHERE\""},
      {"SELECT * FROM t WHERE ts > 1e", "sql: trailing input at \"e\""},  // an exponent needs digits
      {"SELECT * FROM t WHERE a = 'x' 'y'", "sql: trailing input at \"y\""},
  });
}

// Covers how a statement is recognised by its first words and where each one ends. Empty text and
// a lone comment both report an empty token, and a bare ";" is no statement either, because the
// optional ";" has to follow one. PROFILE wraps another statement, so PROFILE alone fails with the
// same message as empty text.
TEST(ParseErrors, StatementGrammar) {
  // A "trailing input" message proves that the words before it already formed a complete
  // statement: OWNER is accepted after the password, and the DATABASE behind it is what is
  // refused. CREATE USER u 'p' quotes the password literal in its error, which is the kind of
  // message RedactError exists to mask.
  runErrors({
      {"PROFILE PROFILE SELECT * FROM t", "sql: PROFILE does not nest"},
      {"PROFILE", "sql: unsupported statement starting at \"\""},
      {"", "sql: unsupported statement starting at \"\""},
      {"  -- only a comment\n", "sql: unsupported statement starting at \"\""},
      {";", "sql: unsupported statement starting at \";\""},
      {"EXPLAIN SELECT 1", "sql: unsupported statement starting at \"EXPLAIN\""},
      {"DISCARD ALL",
       "sql: DISCARD is not supported — DEALLOCATE ALL closes the connection's prepared statements, "
       "UNLISTEN * ends its LISTENs"},
      {"DEALLOCATE", "sql: expected identifier, got \"\""},
      {"DEALLOCATE 'x'", "sql: expected identifier, got \"x\""},
      {"DROP INDEX i", "sql: expected TABLE, DATABASE, USER or SNAPSHOT after DROP"},
      {"IMPORT OSM FROM 'f' INTO t WITH (ALL WAYS)",
       "sql: IMPORT options are ALL NODES and ALL TAGS"},
      {"IMPORT OSM FROM 'f' INTO t WITH (NODES)", "sql: expected ALL, got \"NODES\""},
      {"SHOW foo",
       "sql: expected TABLES, DATABASES, USERS, COLUMNS, INDEXES, LOGS or SESSIONS after SHOW, got "
       "\"foo\""},
      {"ALTER DATABASE SET DURABILITY FAST", "sql: SET DURABILITY expects STRICT or RELAXED"},
      {"ALTER DATABASE durability relaxed", "sql: expected SET, got \"durability\""},
      {"BEGIN WORK TRANSACTION", "sql: trailing input at \"TRANSACTION\""},
      {"ABORT WORK", "sql: trailing input at \"WORK\""},
      {"ROLLBACK MIGRATION", "sql: trailing input at \"MIGRATION\""},
      {"VACUUM TABLE t", "sql: trailing input at \"t\""},
      {"SNAPSHOT t NOTE 'x' AS s", "sql: trailing input at \"AS\""},
      {"CREATE USER u PASSWORD 'p' OWNER DATABASE d", "sql: trailing input at \"DATABASE\""},
      {"CREATE USER u PASSWORD 'p' ADMIN DATABASE d", "sql: trailing input at \"DATABASE\""},
      {"CREATE USER u PASSWORD 'p' CREATEDB", "sql: trailing input at \"CREATEDB\""},
      {"CREATE USER u 'p'", "sql: expected PASSWORD, got \"p\""},
      {"ALTER USER u ENABLE DISABLE", "sql: trailing input at \"DISABLE\""},
      {"RESTORE t snap", "sql: expected TO, got \"snap\""},
      {"RECORD REVISION 1 SCRIPT 's'", "sql: expected HASH, got \"\""},
  });
}

// Each table kind has its own reserved names and refusals, so the same mistake gets a different
// message in a plain, ROWS or KV table. Column and type names are reported in lower case (Decimal,
// Entity and V_X come back folded), while the unknown option COMPRESSED keeps its spelling.
TEST(ParseErrors, TableDefinitions) {
  // Shared tail of the unsupported-type message; a change to the list of column types has to be
  // repeated here.
  const std::string typeMsg = " (the column types are float64, int64, string, bytes, bool, geo)";
  // RETENTION takes a bare number with a unit and a floor of one day, so 23h and 0.5d (12 hours)
  // fail. A ttl is a quoted string instead, with two messages. A whole number with a wrong last
  // letter gets the unit message: '7x', and '7D' because case counts. Where no plain whole number
  // stands before the last letter, the general one applies: '1.5h', '-1d', '10ms' (10m is left)
  // and 'd' (nothing is left).
  runErrors({
      {"CREATE TABLE t (a Decimal)", "sql: unsupported type \"decimal\"" + typeMsg},
      {"CREATE TABLE t (name VARCHAR(20))", "sql: expected \")\", got \"(\""},
      {"CREATE TABLE t (a double FILL LINEAR)", "sql: FILL expects HOLD or NONE"},
      {"CREATE TABLE t (n int INDEX)", "sql: INDEX applies to text/bytes columns"},
      {"CREATE TABLE t (g geo INDEX)", "sql: INDEX applies to text/bytes columns"},
      {"CREATE TABLE t (Entity text)", "sql: \"entity\" is an implicit column"},
      {"ALTER TABLE t ADD ts int", "sql: \"ts\" is an implicit column"},
      {"ALTER TABLE t DROP COLUMN entity", "sql: \"entity\" is an implicit column"},
      {"CREATE TABLE t (v_x text)",
       "sql: the v prefix is the engine's (v_seq rides every synced timeseries table)"},
      // The type is checked before the name.
      {"CREATE TABLE t (ts decimal)", "sql: unsupported type \"decimal\"" + typeMsg},
      {"CREATE TABLE t (a text) WITH (COMPRESSED)", "sql: unknown table option \"COMPRESSED\""},
      {"CREATE TABLE t (a text) WITH (ENTITY TEXT)", "sql: expected UUID, got \"TEXT\""},
      {"CREATE TABLE t (a text) WITH (RETENTION 23h)", "sql: retention must be at least 1d"},
      {"CREATE TABLE t (a text) WITH (RETENTION 90)", "sql: retention must be at least 1d"},
      {"ALTER TABLE t SET RETENTION 0.5d", "sql: retention must be at least 1d"},
      {"ALTER TABLE t SET RETENTION = 7d", "sql: expected number, got \"=\""},
      {"CREATE TABLE t (a text) WITH (RETENTION 7d, MUTABLE)",
       "sql: retention applies to immutable tables only"},
      {"CREATE ROWS TABLE t (id text)",
       "sql: \"id\" is reserved (rows tables carry an implicit engine-generated id)"},
      {"CREATE ROWS TABLE t (V_X text)",
       "sql: \"v_x\" is reserved (rows tables carry an implicit engine-generated id)"},
      {"CREATE ROWS TABLE t (_x text)",
       "sql: the v prefix is the engine's (implicit vid, v_rev and v_deleted ride every rows "
       "table)"},
      {"CREATE ROWS TABLE t (a text FILL HOLD)",
       "sql: rows tables have no read-time mechanics (FILL/STALENESS)"},
      {"CREATE ROWS TABLE t (a text STALENESS 1s)",
       "sql: rows tables have no read-time mechanics (FILL/STALENESS)"},
      {"CREATE ROWS TABLE t (a text) WITH (SYNC)",
       "sql: unknown table option \"SYNC\" (rows tables take FLEXIBLE)"},
      {"CREATE KV TABLE k (Key text)",
       "sql: \"key\" is reserved (a kv table is addressed by an implicit key)"},
      {"CREATE KV TABLE k (_a text)",
       "sql: \"_a\" is reserved (a kv table is addressed by an implicit key)"},
      {"CREATE KV TABLE k (a text FILL HOLD)",
       "sql: kv tables have no read-time mechanics (FILL/STALENESS)"},
      {"CREATE KV TABLE k (a text) WITH (Retention = '1d')",
       "sql: kv tables take WITH (ttl='…', flexible), got \"retention\""},
      {"CREATE KV TABLE k (a text) WITH ('x')", "sql: expected identifier, got \"x\""},
      {"CREATE KV TABLE k (v text) WITH (ttl = 7d)", "sql: expected string literal, got \"7\""},
      {"CREATE KV TABLE k (v text) WITH (ttl = '')", "sql: empty duration"},
      {"CREATE KV TABLE k (v text) WITH (ttl = '1.5h')",
       "sql: bad duration \"1.5h\" (use 30s, 5m, 1h, 7d)"},
      {"CREATE KV TABLE k (v text) WITH (ttl = '-1d')",
       "sql: bad duration \"-1d\" (use 30s, 5m, 1h, 7d)"},
      {"CREATE KV TABLE k (v text) WITH (ttl = '10ms')",
       "sql: bad duration \"10ms\" (use 30s, 5m, 1h, 7d)"},
      {"CREATE KV TABLE k (v text) WITH (ttl = 'd')",
       "sql: bad duration \"d\" (use 30s, 5m, 1h, 7d)"},
      {"CREATE KV TABLE k (v text) WITH (ttl = '7D')",
       "sql: bad duration unit in \"7D\" (use s, m, h, d)"},
      {"CREATE KV TABLE k (v text) WITH (ttl = '7x')",
       "sql: bad duration unit in \"7x\" (use s, m, h, d)"},
      {"CREATE UNIQUE INDEX i ON t (a) CASE SENSITIVE",
       "sql: expected INSENSITIVE, got \"SENSITIVE\""},
      {"CREATE UNIQUE i ON t (a)", "sql: expected INDEX, got \"i\""},
      {"CREATE ROWS t (a text)", "sql: expected TABLE, got \"t\""},
      {"ALTER TABLE t ALTER c", "sql: ALTER COLUMN needs at least one SET clause"},
      {"ALTER TABLE t ALTER c SET FILL LINEAR", "sql: SET FILL expects HOLD or NONE"},
      {"ALTER TABLE t ALTER c SET INDEX YES", "sql: SET INDEX expects ON or OFF"},
      {"ALTER TABLE t ALTER c SET CALCULATED", "sql: SET CALCULATED expects ON or OFF"},
      {"ALTER TABLE t ALTER c SET TYPE int",
       "sql: SET expects FILL, STALENESS, INDEX or CALCULATED"},
      {"ALTER TABLE t ALTER c SET FILL HOLD, STALENESS 10s", "sql: trailing input at \",\""},
      {"ALTER TABLE t RENAME a TO ts", "sql: entity and ts are implicit columns"},
      {"ALTER TABLE t RENAME COLUMN entity TO e", "sql: entity and ts are implicit columns"},
      {"ALTER TABLE t SET MUTABLE",
       "sql: ALTER TABLE ... SET expects FLEXIBLE, STRICT, SYNC [OFF] or RETENTION <duration>|OFF"},
      {"ALTER TABLE t MODIFY c int",
       "sql: ALTER TABLE expects ADD, ALTER, RENAME, DROP or SET (type changes are not supported)"},
      {"ALTER t ADD a int", "sql: expected TABLE, got \"t\""},
  });
}

// Exercises parseInsert, parseUpdate, parseDelete and parseAtomic. For UPDATE and DELETE the point
// is which of two refusals comes out, and that follows from the order of checks: classifyRowsWhere
// can mark the WHERE bad before anyone asks whether a row was named.
TEST(ParseErrors, DataStatements) {
  // Returned when the WHERE holds a comparison the statement cannot act on. WHERE a > 5 names no
  // row either, but its filter sets r.bad first, so this message wins over updNeeds.
  const std::string updSupports =
      "sql: UPDATE supports WHERE vid = '...' or WHERE <unique-col> = '...' [AND v_rev = N]";
  // Returned when nothing was marked bad and yet no row is named: entity = 'e' and vid > 'x' are
  // not kept as column filters, so hasKey stays false.
  const std::string updNeeds = "sql: UPDATE needs WHERE vid = '...' or WHERE <unique-col> = '...'";
  const std::string delSupports =
      "sql: DELETE supports WHERE entity = '...' (ts), WHERE vid = '...' or WHERE <unique-col> = "
      "'...' [AND v_rev = N] (rows)";
  // Despite its wording this also answers a WHERE that is present but names no row, such as v_rev
  // = 3 alone. A DELETE without WHERE stops earlier, at the expected keyword.
  const std::string delNeeds = "sql: DELETE needs a WHERE clause";
  // v_rev must be one integer literal: 2.0 and TRUE are numbers with IsInt false, and a second
  // v_rev finds hasCas already set. In SET a = WHERE, the literal parser consumes the keyword and
  // rejects it. Row width is checked after the closing parenthesis, so (2) for two columns reports
  // 1 value. ATOMIC appends before it compares, so statement 4097 trips the limit of 4096, and it
  // skips one ";" per statement, leaving the second of ";;" to be parsed as a statement.
  runErrors({
      {"INSERT INTO t (a) VALUES (x)", "sql: bad literal \"x\""},
      {"INSERT INTO t (a) VALUES (,)", "sql: bad literal \",\""},
      {"UPDATE t SET a = WHERE vid = 'x'", "sql: bad literal \"WHERE\""},
      {"INSERT INTO t (a) VALUES (1.2.3)", "sql: bad number \"1.2.3\": invalid syntax"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2)", "sql: 1 values for 2 columns"},
      {"INSERT INTO t (a) VALUES (1, 2)", "sql: 2 values for 1 columns"},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO SKIP",
       "sql: ON CONFLICT expects DO NOTHING or DO UPDATE SET ..."},
      {"INSERT INTO t (a) VALUES (1) ON CONFLICT DO UPDATE c = 1", "sql: expected SET, got \"c\""},
      {"INSERT INTO t (a) VALUES (1) ON DUPLICATE", "sql: expected CONFLICT, got \"DUPLICATE\""},
      {"UPDATE t SET a = 1", "sql: expected WHERE, got \"\""},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND v_rev = 3 AND v_rev = 4", updSupports},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND v_rev = 2.0", updSupports},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND v_rev = TRUE", updSupports},
      {"UPDATE t SET a = 1 WHERE name = 'n' AND code = 'c'", updSupports},
      {"UPDATE t SET a = 1 WHERE a > 5", updSupports},
      {"UPDATE t SET a = 1 WHERE a IS NULL", updSupports},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND ts > 5", updSupports},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND name = 'n'",
       "sql: UPDATE by vid and by column are mutually exclusive"},
      {"UPDATE t SET a = 1 WHERE vid > 'x'", updNeeds},
      {"UPDATE t SET a = 1 WHERE entity = 'e'", updNeeds},
      {"DELETE FROM t", "sql: expected WHERE, got \"\""},
      {"DELETE t WHERE vid = 'x'", "sql: expected FROM, got \"t\""},
      {"DELETE FROM t WHERE ts > 5", delSupports},
      {"DELETE FROM t WHERE a = 1", delSupports},
      {"DELETE FROM t WHERE vid = 'x' AND email = 'e'",
       "sql: DELETE by vid and by column are mutually exclusive"},
      {"DELETE FROM t WHERE v_rev = 3", delNeeds},
      {"DELETE FROM t WHERE a IN ('x')", delNeeds},
      {"DELETE FROM t WHERE geo_bbox(g, 0, 0, 1, 1)", delNeeds},
      {"DELETE FROM t WHERE v_epoch = 1", delNeeds},
      {"DELETE FROM t WHERE vid > 'x'", delNeeds},
      {"ATOMIC END ATOMIC", "sql: ATOMIC ... END ATOMIC is empty"},
      {"ATOMIC SELECT * FROM t END ATOMIC",
       "sql: ATOMIC holds only INSERT/UPDATE/DELETE on rows tables"},
      {"ATOMIC CHECKPOINT END ATOMIC",
       "sql: ATOMIC holds only INSERT/UPDATE/DELETE on rows tables"},
      {"ATOMIC ATOMIC DELETE FROM t WHERE vid = 'x' END ATOMIC END ATOMIC",
       "sql: ATOMIC holds only INSERT/UPDATE/DELETE on rows tables"},
      {"ATOMIC DELETE FROM t WHERE vid = 'x' END", "sql: expected ATOMIC, got \"\""},
      {"ATOMIC DELETE FROM t WHERE vid = 'x';; END ATOMIC",
       "sql: unsupported statement starting at \";\""},
      {"ATOMIC " + repeat("DELETE FROM t WHERE vid = 'x'", 4097, "; ") + " END ATOMIC",
       "sql: ATOMIC holds at most 4096 statements"},
  });
}

// Parts of a WHERE that UPDATE and DELETE would not act on are refused, never ignored.
TEST(ParseErrors, DataStatementsNeverIgnorePredicates) {
  const std::string upd =
      "sql: UPDATE supports WHERE vid = '...' or WHERE <unique-col> = '...' [AND v_rev = N]";
  const std::string del =
      "sql: DELETE supports WHERE entity = '...' (ts), WHERE vid = '...' or WHERE <unique-col> = "
      "'...' [AND v_rev = N] (rows)";
  // Here a row, key or entity is named properly and the extra predicate must still cause a
  // refusal, since dropping it would delete or change more than was asked. With entity = 'e' an IN
  // sets HasIn, and v_rev = 3 sets hasCas, which the entity form cannot honour. With key = 'k' a
  // second comparison makes Filters.size() 2 instead of 1. Adding entity to key leaves the
  // key/value form, and the by-column branch then refuses HasEnt.
  runErrors({
      {"DELETE FROM t WHERE entity = 'e' AND status IN ('stale')", del},
      {"DELETE FROM t WHERE entity = 'e' AND geo_bbox(g, 0, 0, 1, 1)", del},
      {"DELETE FROM t WHERE entity = 'e' AND v_epoch = 2", del},
      {"DELETE FROM t WHERE entity = 'e' AND vid > 'x'", del},
      {"DELETE FROM t WHERE entity = 'e' AND v_rev = 3", del},
      {"DELETE FROM t WHERE entity = 'e' AND entity = 'f'", del},
      {"DELETE FROM t WHERE entity = 'e' AND key = 'k'", del},
      {"DELETE FROM kv WHERE key = 'k' AND ts > 5", del},
      {"DELETE FROM kv WHERE ts > 5 AND key = 'k'", del},
      {"DELETE FROM kv WHERE key = 'k' AND a = 'b'", del},
      {"DELETE FROM kv WHERE key = 'k' AND v_rev = 1", del},
      {"DELETE FROM kv WHERE key = 'k' AND a IN (1)", del},
      {"DELETE FROM t WHERE vid = 'x' AND a IN (1)", del},
      {"DELETE FROM t WHERE vid = 'x' AND vid = 'y'", del},
      {"DELETE FROM t WHERE vid = 'x' AND entity = 'e'", del},
      {"DELETE FROM t WHERE email = 'x' AND geo_dwithin(g, 0, 0, 10)", del},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND entity = 'e'", upd},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND vid = 'y'", upd},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND a IN (1, 2)", upd},
      {"UPDATE t SET a = 1 WHERE vid = 'x' AND vid > 'a'", upd},
      {"UPDATE t SET a = 1 WHERE name = 'n' AND v_epoch = 1", upd},
      {"UPDATE t SET a = 1 WHERE name = 'n' AND geo_bbox(g, 0, 0, 1, 1)", upd},
  });
}

// Checks the clauses after the table name and the special columns ts, vid, entity and v_epoch,
// each of which accepts its own small set of operators. A failure inside an IN list is wrapped in
// an outer message, so "sql:" appears twice there.
TEST(ParseErrors, SelectAndWhere) {
  // SELECT FROM t reads FROM as a column name and then misses the keyword at t. <> is reported as
  // "!=", so both spellings are one operator. For geo_bbox, -91 as minLat and 181 as maxLon break
  // the range, while 11 against 10 is in range but has min above max. A radius of 0 or -0.0 is not
  // positive. The IN list of 8193 is one over its limit.
  runErrors({
      {"SELECT * FROM t SAMPLE BY 0.5s", "sql: SAMPLE BY must be positive"},
      {"SELECT * FROM t SAMPLE BY -5m", "sql: SAMPLE BY must be positive"},
      {"SELECT * FROM t SAMPLE BY 5m FILL(zero)", "sql: FILL expects PREV, NULL or LINEAR"},
      {"SELECT * FROM t LIMIT -1", "sql: negative LIMIT"},
      {"SELECT * FROM t OFFSET -1.5", "sql: negative OFFSET"},
      {"SELECT * FROM t WHERE ts IN (1)", "sql: bad ts comparison \"IN\""},
      {"SELECT * FROM t WHERE ts", "sql: bad ts comparison \"\""},
      {"SELECT * FROM t WHERE ts != 5", "sql: bad ts operator \"!=\""},
      {"SELECT * FROM t WHERE ts <> 5", "sql: bad ts operator \"!=\""},
      {"SELECT * FROM t WHERE vid >= 'a'", "sql: vid supports = (point read) and > (keyset page)"},
      {"SELECT * FROM t WHERE vid IN ('a')",
       "sql: vid supports = (point read) and > (keyset page)"},
      {"SELECT * FROM t WHERE vid = 5", "sql: id expects a string literal"},
      {"SELECT * FROM t WHERE entity = 5", "sql: entity expects a string literal"},
      {"SELECT * FROM t WHERE entity != 'e'", "sql: expected \"=\", got \"!=\""},
      {"SELECT * FROM t WHERE v_epoch > 3", "sql: expected \"=\", got \">\""},
      {"SELECT * FROM t WHERE geo_bbox(g, 0, 0, 1, 1) AND geo_dwithin(g, 0, 0, 5)",
       "sql: only one geo predicate is supported"},
      {"SELECT * FROM t WHERE key IN ('a', 'b') AND x IN (1)",
       "sql: only one IN predicate is supported"},
      {"SELECT * FROM t WHERE a LIKE 'x'",
       "sql: only entity, ts, id and column comparisons (=, !=, >, >=, <, <=, IN, IS [NOT] NULL) "
       "are "
       "supported (got \"a\")"},
      {"SELECT * FROM t WHERE a",
       "sql: only entity, ts, id and column comparisons (=, !=, >, >=, <, <=, IN, IS [NOT] NULL) "
       "are "
       "supported (got \"a\")"},
      {"SELECT * FROM t WHERE key IN (a)",
       "sql: IN accepts a list of literals: sql: bad literal \"a\""},
      {"SELECT * FROM t WHERE key IN (1.2.3)",
       "sql: IN accepts a list of literals: sql: bad number \"1.2.3\": invalid syntax"},
      {"SELECT * FROM t WHERE key IN (" + repeat("1", 8193, ",") + ")",
       "sql: IN list too long (max 8192)"},
      {"SELECT * FROM t WHERE geo_dwithin(g, 91, 0, 0)",
       "sql: GEO_DWITHIN center outside lat [-90,90] lon [-180,180]"},
      {"SELECT * FROM t WHERE geo_dwithin(g, 0, -180.5, 10)",
       "sql: GEO_DWITHIN center outside lat [-90,90] lon [-180,180]"},
      {"SELECT * FROM t WHERE geo_dwithin(g, 0, 0, 0)",
       "sql: GEO_DWITHIN radius must be positive meters"},
      {"SELECT * FROM t WHERE geo_dwithin(g, 0, 0, -0.0)",
       "sql: GEO_DWITHIN radius must be positive meters"},
      {"SELECT * FROM t WHERE geo_bbox(g, -91, 0, 0, 1)",
       "sql: GEO_BBOX outside lat [-90,90] lon [-180,180]"},
      {"SELECT * FROM t WHERE geo_bbox(g, 0, 0, 1, 181)",
       "sql: GEO_BBOX outside lat [-90,90] lon [-180,180]"},
      {"SELECT * FROM t WHERE geo_bbox(g, 11, 20, 10, 21)",
       "sql: GEO_BBOX wants minLat, minLon, maxLat, maxLon with min ≤ max"},
      {"SELECT * FROM t WHERE geo_bbox(g, 0, 0, 1)", "sql: expected \",\", got \")\""},
      {"SELECT * FROM t WHERE geo_dwithin('g', 0, 0, 1)", "sql: expected identifier, got \"g\""},
      {"SELECT *, a FROM t", "sql: expected FROM, got \",\""},
      {"SELECT a, * FROM t", "sql: expected identifier, got \"*\""},
      {"SELECT FROM t", "sql: expected FROM, got \"t\""},
      {"SELECT count(* FROM t", "sql: expected \")\", got \"FROM\""},
      {"SELECT * FROM t LATEST ON ts BY entity", "sql: expected PARTITION, got \"BY\""},
      {"SELECT * FROM t SAMPLE 5m", "sql: expected BY, got \"5\""},
      {"SELECT * FROM t ORDER ts", "sql: expected BY, got \"ts\""},
  });
}

}  // namespace
}  // namespace vorn::sql
