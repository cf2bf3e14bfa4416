// Tests of statement splitting, the first-word row test, log-line texts, cell texts and the
// extended protocol's statements and portals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "server/pg_ext.h"
#include "server/pg_query.h"
#include "server/text.h"
#include "sql/parse/parse.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(SplitStatements, Cases) {
  struct Case {
    std::string_view text;
    Pieces want;
  };
  Case cases[] = {
      {"", {}},
      {" ;; ; ", {}},
      {"-- only a comment\n  -- and another", {}},
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1;\n-- trailing comment\n", {"SELECT 1"}},
      {"  SELECT 1  ;", {"SELECT 1"}},
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"SELECT 'it''s; here'; SELECT 2", {"SELECT 'it''s; here'", "SELECT 2"}},
      {"SELECT 1 -- not; split\n; SELECT 2", {"SELECT 1 -- not; split", "SELECT 2"}},
      {"SELECT \"a;b\"", {"SELECT \"a", "b\""}},  // double quotes do not protect
      {"-- lead\nSELECT 1", {"-- lead\nSELECT 1"}},  // comments stay in the statement
      {"SELECT 1 /* a; b */", {"SELECT 1 /* a", "b */"}},
      {"ATOMIC INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END ATOMIC; SELECT 3",
       {"ATOMIC INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END ATOMIC", "SELECT 3"}},
      {"atomic\n  UPDATE t SET a = 1;\nend\n\tatomic;SELECT 1",
       {"atomic\n  UPDATE t SET a = 1;\nend\n\tatomic", "SELECT 1"}},
      {"-- batch\nATOMIC a; b; END ATOMIC", {"-- batch\nATOMIC a; b; END ATOMIC"}},
      {"BEGIN ATOMIC a; b", {"BEGIN ATOMIC a", "b"}},
      {"ATOMIC a; 'END ATOMIC'; b", {"ATOMIC a; 'END ATOMIC'; b"}},  // never closed
      {"ATOMIC a; -- END ATOMIC\n b; END ATOMIC; c",
       {"ATOMIC a; -- END ATOMIC\n b; END ATOMIC", "c"}},
      {"ATOMIC a; ENDING; END ATOMICS; b", {"ATOMIC a; ENDING; END ATOMICS; b"}},
      {"SELECT atomic; SELECT 2", {"SELECT atomic", "SELECT 2"}},
      {"SELECT 1; ATOMIC x; END ATOMIC", {"SELECT 1", "ATOMIC x; END ATOMIC"}},
      {"SELECT 'unterminated; x", {"SELECT 'unterminated; x"}},
      {"x atomic atomic; y", {"x atomic atomic", "y"}},  // ATOMIC only opens a statement
      {"1 ATOMIC a; b", {"1 ATOMIC a", "b"}},
      {"'s' ATOMIC a; b", {"'s' ATOMIC a", "b"}},
      {"; -- c\n  ATOMIC a; END ATOMIC", {"-- c\n  ATOMIC a; END ATOMIC"}},
      {"--\n;\t--x\n;ATOMIC", {"ATOMIC"}},
      {"-- a\n-- b;\nSELECT 1", {"-- a\n-- b;\nSELECT 1"}},  // the semicolon is in the comment
  };
  for (const Case& c : cases) EXPECT_EQ(splitStatements(c.text), c.want) << c.text;
}

TEST(SplitStatements, CommentsOnly) {
  EXPECT_TRUE(commentsOnly(""));
  EXPECT_TRUE(commentsOnly("\n  \n"));
  EXPECT_TRUE(commentsOnly("-- a\n   -- b;c"));
  EXPECT_FALSE(commentsOnly("-- a\nx"));
  EXPECT_FALSE(commentsOnly("x -- a"));
}

TEST(ReturnsRows, FirstWord) {
  struct Case {
    std::string_view text;
    bool want;
  };
  Case cases[] = {
      {"SELECT 1", true},
      {"  select * from t", true},
      {"((SELECT 1))", true},
      {"-- lead\n  ( -- inner\nshow tables", true},
      {"TABLE t", true},
      {"VALUES (1)", true},
      {"explain SELECT 1", true},
      {"PROFILE SELECT 1", true},
      {"SELECTX 1", false},
      {"SELECT1", true},  // the letter run is SELECT
      {"INSERT INTO t VALUES (1)", false},
      {"-- SELECT only a comment", false},
      {"", false},
      {"WITH x AS (SELECT 1) SELECT 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(returnsRows(c.text), c.want) << c.text;
}

TEST(TruncQuery, OneLineAndCut) {
  EXPECT_EQ(truncQuery("  SELECT\n\t*   FROM t \n"), "SELECT * FROM t");
  std::string exact(120, 'a');
  EXPECT_EQ(truncQuery(exact), exact);
  std::string longer(121, 'b');
  EXPECT_EQ(truncQuery(longer), std::string(117, 'b') + "...");
  // A cut never splits a character.
  std::string utf = std::string(116, 'c') + "é" + std::string(10, 'd');
  EXPECT_EQ(truncQuery(utf), std::string(116, 'c') + "...");
  // One word of any length gives the same line.
  EXPECT_EQ(truncQuery("x" + std::string(1 << 20, 'y')), "x" + std::string(116, 'y') + "...");
}

// Log lines read only a statement's head, mask its passwords and say when the text went on.
TEST(LogQuery, HeadMaskedAndMarked) {
  const std::string tail(kQuotedHead, 'z');
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT  1", "SELECT 1"},
      {"ALTER USER u PASSWORD 'Hunter2'", "ALTER USER u PASSWORD '***'"},
      // The head ends inside the password: the literal runs to the cut and is masked whole.
      {"ALTER USER u PASSWORD '" + tail + "'", "ALTER USER u PASSWORD '***'..."},
      // Nothing but white space in the head: the line still says that the text went on.
      {std::string(kQuotedHead, ' ') + "SELECT 1", "..."},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(logQuery(text), line) << text.substr(0, 40);
  const std::string huge = "SELECT " + std::string(size_t(64) << 20, 'w');
  EXPECT_EQ(logQuery(huge), truncQuery(huge));
}

// The registry's heads in the order a connection sends them: a repeat of the last text gives
// its kept head, any other text is masked afresh (never the head of the text before it).
TEST(MaskedHead, RepeatsKeptOthersMaskedAfresh) {
  const std::string tail(kQuotedHead, 'z');
  const std::pair<std::string, std::string> steps[] = {
      {"", ""},
      {"SELECT * FROM m WHERE entity = 'e42'", "SELECT * FROM m WHERE entity = 'e42'"},
      {"SELECT * FROM m WHERE entity = 'e42'", "SELECT * FROM m WHERE entity = 'e42'"},
      {"ALTER USER u PASSWORD 'Hunter2'", "ALTER USER u PASSWORD '***'"},
      {"ALTER USER u PASSWORD 'Hunter2'", "ALTER USER u PASSWORD '***'"},
      // Same length as the text before, one byte apart.
      {"ALTER USER u PASSWORD 'Hunter3'", "ALTER USER u PASSWORD '***'"},
      {"ALTER USER v PASSWORD 'Hunter3'", "ALTER USER v PASSWORD '***'"},
      {"SELECT 'Hunter3'", "SELECT 'Hunter3'"},
      {"ALTER USER u PASSWORD 'Hunter2'", "ALTER USER u PASSWORD '***'"},
      // Only the head is kept; two texts that differ past it share it.
      {"ALTER USER u PASSWORD '" + tail + "a'", "ALTER USER u PASSWORD '***'"},
      {"ALTER USER u PASSWORD '" + tail + "b'", "ALTER USER u PASSWORD '***'"},
      {"SELECT 2", "SELECT 2"},
  };
  maskedHead head;
  for (const auto& [text, want] : steps) {
    EXPECT_EQ(head.Of(text), want) << text.substr(0, 40);
    EXPECT_EQ(head.Of(text), sql::RedactStatement(std::string_view(text).substr(0, kQuotedHead)));
  }
}

TEST(CellText, Floats) {
  struct Case {
    double v;
    std::string_view want;
  };
  double inf = std::numeric_limits<double>::infinity();
  Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e10, "-2.5e+10"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    std::string s;
    AppendFloatText(s, c.v);
    EXPECT_EQ(s, c.want) << c.v;
  }
  // Messages print the infinities Go-style.
  EXPECT_EQ(FloatG(inf), "+Inf");
  EXPECT_EQ(FloatG(-inf), "-Inf");
  EXPECT_EQ(FloatG(1e19), "1e+19");
}

// Every finite float text the node sends reads back, pasted into a statement, as the same value.
TEST(CellText, FloatTextsReadBack) {
  const double cases[] = {0,
                          -0.0,
                          1,
                          -1.5,
                          0.1,
                          999999.5,
                          1000000,
                          1234567,
                          0.00001,
                          9.999999999999999e-05,
                          1e100,
                          -2.5e-300,
                          5e-324,                                      // the smallest subnormal
                          std::numeric_limits<double>::denorm_min() * 12345,
                          std::numeric_limits<double>::min(),          // the smallest normal
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          9007199254740991.0,                          // 2^53 - 1
                          9007199254740992.0,                          // 2^53
                          9007199254740994.0,                          // 2^53 + 2 (2^53 + 1 rounds here)
                          9223372036854775807.0,                       // int64 max as a float
                          -9223372036854775808.0};                     // int64 min
  for (double v : cases) {
    std::string text;
    AppendFloatText(text, v);
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(sql::Statement st,
                         sql::Parse("INSERT INTO t (entity, ts, v) VALUES ('a', 1, " + text + ")"));
    const auto* ins = std::get_if<sql::Insert>(&st);
    ASSERT_NE(ins, nullptr);
    const sql::Lit& lit = ins->Rows[0][2];
    double got = lit.IsInt ? double(lit.I) : lit.F;
    EXPECT_EQ(got, v);
    // "-0" is the integer literal 0, so only a zero may come back with the other sign.
    if (v != 0) {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(v));
    }
  }
}

TEST(CellText, BytesAndDurations) {
  std::string s;
  AppendBytesHex(s, std::string_view("\x01\xab", 2));
  EXPECT_EQ(s, "\\x01ab");
  s.clear();
  AppendBytesHex(s, "");
  EXPECT_EQ(s, "\\x");

  struct Case {
    int64_t ms;
    std::string_view want;
  };
  Case cases[] = {{0, "0s"},          {250, "250ms"},        {1500, "1.5s"},
                  {42000, "42s"},     {187000, "3m7s"},      {123004, "2m3.004s"},
                  {3605000, "1h0m5s"}, {3600000, "1h0m0s"}, {60000, "1m0s"},
                  {-1500, "-1.5s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatDurationMs(c.ms), c.want) << c.ms;
}

TEST(ErrorState, SQLStateFromTheChain) {
  EXPECT_EQ(errorSQLState(Error::New("sql: boom")), "XX000");
  Error unique = Error::New("duplicate key value violates unique constraint \"u\"").WithSQLState("23505");
  EXPECT_EQ(errorSQLState(Wrapf(unique, "outer: {}", unique.message())), "23505");
  // A cancel (also the statement timeout's) and the memory refusal, bare or wrapped.
  EXPECT_EQ(errorSQLState(sql::ErrCanceled), "57014");
  EXPECT_EQ(errorSQLState(Wrapf(sql::ErrCanceled, "sweep: {}", sql::ErrCanceled.message())), "57014");
  EXPECT_EQ(errorSQLState(sql::ErrQueryMemory), "53200");
  EXPECT_EQ(errorSQLState(Error::New(sql::ErrCanceled.message())), "XX000");  // same text, not the cancel
}

TEST(ExtState, PlaceholdersAreRefusedAtParse) {
  struct Case {
    std::string_view text;
    bool placeholder;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE entity = $1", true},
      {"INSERT INTO t (entity, ts, v) VALUES ($1,$2, $3)", true},
      {"$1", true},
      {"SELECT * FROM t WHERE entity = '$1'", false},       // inside a string
      {"SELECT 'it''s $2' FROM t", false},                 // a doubled quote stays inside
      {"SELECT * FROM t -- where x = $1\n", false},        // inside a comment
      {"SELECT * FROM t -- $1\nWHERE x = $2", true},       // after the comment ends
      {"SELECT a$1, $x FROM t", false},                    // part of a name; no digit
      {"SELECT * FROM t WHERE v = 'a' AND w = $10", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasPlaceholder(c.text), c.placeholder);
    extState st;
    Error err = st.parse({"s", c.text});
    if (c.placeholder) {
      EXPECT_EQ(err.message(), "bind parameters are not supported; inline the values");
      EXPECT_FALSE(st.stmts.contains("s"));  // nothing stored: a later Describe names no statement
    } else {
      EXPECT_OK(err);
    }
  }
}

TEST(ExtState, StatementsAndPortals) {
  extState st;
  ASSERT_OK(st.parse({"s1", "SELECT 1"}));
  EXPECT_EQ(st.describe({'S', "s1"}).value()->query, "SELECT 1");

  // Bind refusals come in order: parameters, binary results, a missing statement.
  EXPECT_EQ(st.bind({"", "s1", 1, true}).message(),
            "bind parameters are not supported; inline the values");
  EXPECT_TRUE(st.bind({"", "s1", 0, true})
                  .message()
                  .starts_with("binary result format is not supported; request text ("));
  // Both pgx generations are told their setting.
  EXPECT_EQ(st.bind({"", "s1", 0, true}).message(),
            "binary result format is not supported; request text (with pgx v5, set "
            "default_query_exec_mode=simple_protocol; with pgx v4, prefer_simple_protocol=true)");
  EXPECT_EQ(st.bind({"", "nope", 0, false}).message(),
            "prepared statement \"nope\" does not exist");
  ASSERT_OK(st.bind({"p1", "s1", 0, false}));
  EXPECT_EQ(st.describe({'P', "p1"}).value()->query, "SELECT 1");

  // A portal keeps its text when the statement is replaced, and runs once.
  ASSERT_OK(st.parse({"s1", "SELECT 2"}));
  EXPECT_EQ(st.execute({"p1", 0}).value()->query, "SELECT 1");
  st.endPortal("p1");
  EXPECT_EQ(st.execute({"p1", 0}).error().message(), "portal \"p1\" does not exist");
  EXPECT_EQ(st.execute({"p1", 5}).error().message(),
            "row-limited Execute (MaxRows>0) is not supported; fetch the whole portal");

  // A Parse of the unnamed statement drops the unnamed portal, not the named ones.
  ASSERT_OK(st.parse({"", "SELECT 3"}));
  ASSERT_OK(st.bind({"", "", 0, false}));
  ASSERT_OK(st.bind({"p2", "", 0, false}));
  ASSERT_OK(st.parse({"", "SELECT 4"}));
  EXPECT_FALSE(st.describe({'P', ""}).has_value());
  EXPECT_OK(st.describe({'P', "p2"}));

  EXPECT_EQ(st.describe({'S', "gone"}).error().message(),
            "prepared statement \"gone\" does not exist");
  EXPECT_EQ(st.describe({'X', ""}).error().message(), "invalid Describe target \"X\"");
  EXPECT_OK(st.close({'S', "never"}));
  EXPECT_OK(st.close({'S', "s1"}));
  EXPECT_FALSE(st.describe({'S', "s1"}).has_value());
  EXPECT_OK(st.close({'P', "p2"}));
  EXPECT_FALSE(st.describe({'P', "p2"}).has_value());
  EXPECT_EQ(st.close({'Q', ""}).message(), "invalid Close target \"Q\"");
  EXPECT_EQ(st.bytes, 8u);  // the unnamed statement's "SELECT 4" is all that is held
}

// DEALLOCATE closes a named statement and gives its bytes back; ALL closes every named one but
// leaves the unnamed statement and the portals (which hold their own texts).
TEST(ExtState, DeallocateClosesNamedStatements) {
  extState st;
  ASSERT_OK(st.parse({"", "SELECT 1 FROM t"}));
  ASSERT_OK(st.parse({"a", "SELECT 2 FROM t"}));
  ASSERT_OK(st.parse({"b", "SELECT 3 FROM t"}));
  ASSERT_OK(st.bind({"pa", "a", 0, false}));
  const size_t held = st.bytes;
  EXPECT_TRUE(st.Deallocate("a"));
  EXPECT_EQ(st.bytes, held - 1 - 15);
  EXPECT_FALSE(st.Deallocate("a"));
  EXPECT_FALSE(st.Deallocate(""));  // the unnamed statement has no name to deallocate
  EXPECT_FALSE(st.bind({"p", "a", 0, false}).ok());
  ASSERT_OK_AND_ASSIGN(preparedRef portal, st.execute({"pa", 0}));
  EXPECT_EQ(portal->query, "SELECT 2 FROM t");
  st.DeallocateAll();
  EXPECT_FALSE(st.describe({'S', "b"}).has_value());
  ASSERT_OK_AND_ASSIGN(preparedStmt * unnamed, st.describe({'S', ""}));
  EXPECT_EQ(unnamed->query, "SELECT 1 FROM t");
  EXPECT_EQ(st.stmts.size(), 1u);
  EXPECT_EQ(st.bytes, 15u + 2 + 15);  // the unnamed statement and the portal pa
}

// A connection holds at most kMaxPrepared statements and as many portals, and at most
// kMaxPreparedBytes of their names and texts; replacing or closing one gives its room back.
TEST(ExtState, CountAndBytesAreBounded) {
  extState st;
  const std::string text = "SELECT * FROM t";
  for (size_t i = 0; i < kMaxPrepared; i++) ASSERT_OK(st.parse({"s" + std::to_string(i), text}));
  Error err = st.parse({"one_more", text});
  EXPECT_EQ(err.SQLState(), "54000");
  EXPECT_TRUE(err.message().starts_with("too many prepared statements on this connection")) << err.message();
  ASSERT_OK(st.parse({"s0", "SELECT 1 FROM t"}));  // a replacement needs no new slot
  ASSERT_OK(st.close({'S', "s1"}));
  ASSERT_OK(st.parse({"one_more", text}));
  for (size_t i = 0; i < kMaxPrepared; i++) ASSERT_OK(st.bind({"p" + std::to_string(i), "s2", 0, false}));
  EXPECT_EQ(st.bind({"p_more", "s2", 0, false}).SQLState(), "54000");
  ASSERT_OK(st.bind({"p0", "s2", 0, false}));

  extState big;
  const std::string huge(kMaxPreparedBytes / 2, 'x');
  ASSERT_OK(big.parse({"a", huge}));
  EXPECT_EQ(big.parse({"b", huge}).SQLState(), "54000");  // one name byte too many
  ASSERT_OK(big.parse({"a", "small"}));
  ASSERT_OK(big.parse({"b", huge}));
  EXPECT_EQ(big.bind({"p", "b", 0, false}).SQLState(), "54000");
  big.endPortal("none");
  ASSERT_OK(big.close({'S', "a"}));
  EXPECT_EQ(big.bytes, 1 + huge.size());
}

}  // namespace
}  // namespace vorn::server
