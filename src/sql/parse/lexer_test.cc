// The lexer's token rules, the number conversions (int64 range, float syntax, negative zero,
// saturating float-to-integer truncation) and durations.
#include "sql/parse/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/parse/grammar.h"
#include "sql/parse/parse.h"
#include "testing/testing.h"

namespace vorn::sql {
namespace {

// Checks the lexer from single tokens up to whole statements. Tables of texts are run through
// lex(), the cursor operations and the number conversions, and the last tests go through parseLit
// and Parse to show that the same saturation and signed-zero rules survive in the parsed records.
// Most of the chosen values sit directly on either side of a limit, such as the int64 range, the
// double range or the largest day count that fits in milliseconds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Compares value() instead of the raw view, so doubled quotes appear collapsed in the
// expectations. A lexical error fails the test and gives an empty list, which keeps the
// dereference below from running on an error.
std::vector<std::pair<tokKind, std::string>> tokens(std::string_view src) {
  auto l = lex(src);
  EXPECT_OK(l);
  std::vector<std::pair<tokKind, std::string>> out;
  if (!l) return out;
  for (const token& t : *l) out.emplace_back(t.kind, t.value());
  return out;
}

// Each text is lexed as a whole, so the expected list also proves where one token ends and the
// next begins, for example that "3ms" is a number followed by an identifier.
TEST(Lexer, TokenRules) {
  using V = std::vector<std::pair<tokKind, std::string>>;
  struct Case {
    std::string src;
    V want;
  };
  std::vector<Case> cases = {
      {"a <> b != c <= d >= e < f > g",
       {{tIdent, "a"},
        {tPunct, "!="},
        {tIdent, "b"},
        {tPunct, "!="},
        {tIdent, "c"},
        {tPunct, "<="},
        {tIdent, "d"},
        {tPunct, ">="},
        {tIdent, "e"},
        {tPunct, "<"},
        {tIdent, "f"},
        {tPunct, ">"},
        {tIdent, "g"}}},
      {"-12.5 3. 1.2.3 1e5 3-5",
       {{tNumber, "-12.5"},
        {tNumber, "3."},
        {tNumber, "1.2.3"},
        {tNumber, "1e5"},
        {tNumber, "3"},
        {tNumber, "-5"}}},
      // An exponent needs digits after it; otherwise the letter starts an identifier.
      {"1.5E-7 2e+20 -1e3 1e 3ms 4E",
       {{tNumber, "1.5E-7"},
        {tNumber, "2e+20"},
        {tNumber, "-1e3"},
        {tNumber, "1"},
        {tIdent, "e"},
        {tNumber, "3"},
        {tIdent, "ms"},
        {tNumber, "4"},
        {tIdent, "E"}}},
      {"$1 _x A$b_9 SeLeCt",
       {{tIdent, "$1"}, {tIdent, "_x"}, {tIdent, "A$b_9"}, {tIdent, "SeLeCt"}}},
      {"'it''s' '' 'a\\b' 'two\nlines' ''''",
       {{tString, "it's"},
        {tString, ""},
        {tString, "a\\b"},
        {tString, "two\nlines"},
        {tString, "'"}}},
      {"(),*;=",
       {{tPunct, "("}, {tPunct, ")"}, {tPunct, ","}, {tPunct, "*"}, {tPunct, ";"}, {tPunct, "="}}},
      {"a -- comment ; 'x\nb--c\n--", {{tIdent, "a"}, {tIdent, "b"}}},
      {"--5", {}},
      {"x'y'", {{tIdent, "x"}, {tString, "y"}}},
      {" \t\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // Kind and text are compared together: "$1" must be an identifier, although its second byte is
    // a digit.
    EXPECT_EQ(tokens(c.src), c.want);
  }
}

TEST(Lexer, TokensViewTheSource) {
  // The text has no "<>", whose token views a constant outside the statement and would fail the
  // pointer checks. It is a named string because the tokens point into it and it must outlive
  // them.
  std::string src = "SELECT 'plain', 'it''s' FROM t";
  auto l = lex(src);
  ASSERT_OK(l);
  for (const token& t : *l) {
    EXPECT_GE(t.s.data(), src.data());
    EXPECT_LE(t.s.data() + t.s.size(), src.data() + src.size());
  }
  // Index 1 is 'plain' and index 3 is 'it''s'; SELECT and the comma take 0 and 2.
  EXPECT_FALSE((*l)[1].doubled);
  EXPECT_TRUE((*l)[3].doubled);
  // The view keeps both quotes; only value() collapses them.
  EXPECT_EQ((*l)[3].s, "it''s");
}

TEST(Lexer, CursorOperations) {
  lexer l("Foo select 'Bar' 2");
  // A keyword that does not match must leave the cursor in place, so the next line still reads
  // Foo, in lower case.
  EXPECT_FALSE(l.kw("select"));
  EXPECT_EQ(*l.ident(), "foo");
  EXPECT_TRUE(l.kw("select"));
  EXPECT_EQ(*l.str(), "Bar");
  // A failed expectPunct only peeks, which is why the 2 named in the message can still be read as
  // a number afterwards.
  EXPECT_EQ(l.expectPunct(",").message(), "sql: expected \",\", got \"2\"");
  EXPECT_EQ(*l.number(), 2.0);
  EXPECT_TRUE(l.atEnd());
  // At the end every read is the zero token.
  EXPECT_EQ(l.next().kind, tEOF);
  // Reading past the end repeats without limit: the second call must behave like the first.
  EXPECT_EQ(l.next().kind, tEOF);
  EXPECT_EQ(l.expectKw("from").message(), "sql: expected FROM, got \"\"");
  EXPECT_EQ(l.ident().error().message(), "sql: expected identifier, got \"\"");
}

TEST(Numbers, FloatSyntaxAndRange) {
  struct Case {
    std::string text;
    double want;
    bool ok;
  };
  // 1 followed by 308 zeros is 1e308, just inside the double range, whose maximum is about
  // 1.8e308. One more zero leaves it.
  std::string big308 = "1" + std::string(308, '0');
  std::string big309 = "1" + std::string(309, '0');
  std::vector<Case> cases = {
      {"0", 0, true},
      {"-12.5", -12.5, true},
      {"3.", 3, true},
      {"007.50", 7.5, true},
      {"0.1", 0.1, true},
      {big308, 1e308, true},
      {"-" + big308, -1e308, true},
      {big309, 0, false},
      {"-" + big309 + ".5", 0, false},
      {"1.2.3", 0, false},
      {"1..", 0, false},
      {"1e3", 1000, true},
      {"1.5E-7", 1.5e-7, true},
      {"2e+20", 2e20, true},
      {"-1.234567e+06", -1234567, true},
      {"1e308", 1e308, true},
      {"1e309", 0, false},
      {"-2.5e400", 0, false},
      {"1e-400", 0, true},
      {"1e", 0, false},
      {"1e+", 0, false},
      {"1e5.0", 0, false},
      {"-", 0, false},
      {"", 0, false},
      // Below the smallest subnormal: rounds to zero, no error.
      {"0." + std::string(400, '0') + "1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = parseFloatText(c.text);
    // This must be an ASSERT, since the value is dereferenced below. The message is read only when
    // the result holds an error.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      // Negative zero compares equal to zero here, so the sign of an underflow needs the separate
      // signbit checks further down.
      EXPECT_EQ(*got, c.want);
    }
  }
  // Both failures start with "bad number", so the reason is checked separately: a malformed text
  // and an excessive value must not be confused.
  EXPECT_NE(parseFloatText("1.2.3").error().message().find("invalid syntax"), std::string::npos);
  EXPECT_NE(parseFloatText(big309).error().message().find("out of range"), std::string::npos);
  // A subnormal value is kept, and a negative underflow is a negative zero.
  auto sub = parseFloatText("0." + std::string(322, '0') + "5");
  // The text is 5e-323, about ten times the smallest subnormal, so it must come back nonzero yet
  // below min(), the smallest normal double.
  ASSERT_OK(sub);
  EXPECT_GT(*sub, 0);
  EXPECT_LT(*sub, std::numeric_limits<double>::min());
  auto negTiny = parseFloatText("-0." + std::string(400, '0') + "1");
  ASSERT_OK(negTiny);
  EXPECT_EQ(*negTiny, 0);
  EXPECT_TRUE(std::signbit(*negTiny));
  // The same underflow written with an exponent; the sign must not depend on the notation.
  auto negTinyExp = parseFloatText("-1e-400");
  ASSERT_OK(negTinyExp);
  EXPECT_TRUE(std::signbit(*negTinyExp));
  EXPECT_NE(parseFloatText("1e309").error().message().find("out of range"), std::string::npos);
}

// Covers rounding toward zero on both sides, then each limit, infinities and NaN.
TEST(Numbers, TruncationSaturates) {
  EXPECT_EQ(truncToInt64(2.9), 2);
  EXPECT_EQ(truncToInt64(-2.9), -2);
  EXPECT_EQ(truncToInt64(-0.0), 0);
  EXPECT_EQ(truncToInt64(9223372036854775808.0), kMax);  // 2^63
  EXPECT_EQ(truncToInt64(1e300), kMax);
  EXPECT_EQ(truncToInt64(-9223372036854775808.0), kMin);  // -2^63 fits
  EXPECT_EQ(truncToInt64(-1e300), kMin);
  // This is 2^63 - 1024. Doubles of this size are 1024 apart, so it is the last value that takes
  // the plain cast instead of saturating.
  EXPECT_EQ(truncToInt64(9223372036854774784.0), 9223372036854774784LL);  // largest double < 2^63
  EXPECT_EQ(truncToInt64(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(truncToInt64(-std::numeric_limits<double>::infinity()), kMin);
  EXPECT_EQ(truncToInt64(std::nan("")), 0);
  // One overflow in each direction, then a sum with mixed signs, which can never overflow.
  EXPECT_EQ(satAdd(kMax, 1), kMax);
  EXPECT_EQ(satAdd(kMin, -1), kMin);
  EXPECT_EQ(satAdd(5, -1), 4);
}

TEST(Numbers, IntNumberAndDuration) {
  struct Case {
    std::string text;
    int64_t want;  // intNumber, then duration of the same text
    int64_t wantDuration;
  };
  // The day counts bracket the limit: 106751991167 days are 9223372036828800000 ms and fit, while
  // one day more gives 9223372036915200000 and saturates. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it shows that integers bypass the float path.
  std::vector<Case> cases = {
      {"2.9", 2, 2},
      {"-2.9", -2, -2},
      {"-0", 0, 0},
      {"-0.5", 0, 0},
      {"9223372036854775807", kMax, kMax},
      {"9007199254740993", 9007199254740993LL, 9007199254740993LL},  // exact, not via a float
      {"9223372036854775808", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"-9223372036854775809", kMin, kMin},
      {"99999999999999999999999.9", kMax, kMax},
      {"1.5 h", 1, 3600000},
      {"0.5 d", 0, 0},
      {"5 MS", 5, 5},
      {"5 s", 5, 5000},
      {"5 M", 5, 300000},
      {"5 min", 5, 5},
      {"106751991167 d", 106751991167LL, 106751991167LL * 86400000},
      {"106751991168 d", 106751991168LL, kMax},
      {"-106751991168 d", -106751991168LL, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each reading gets its own lexer because the cursor only moves forward and the first call
    // consumes the number.
    lexer l1(c.text);
    auto n = l1.intNumber();
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.want);
    lexer l2(c.text);
    auto d = l2.duration();
    ASSERT_OK(d);
    EXPECT_EQ(*d, c.wantDuration);
  }
  lexer l("5 min");
  ASSERT_OK(l.duration());
  EXPECT_TRUE(l.kw("min"));  // the unknown unit is left for the grammar
}

TEST(Numbers, Literals) {
  // The lexer views text, so the lambda's own copy keeps the bytes alive while parseLit runs.
  auto lit = [](std::string text) {
    lexer l(text);
    auto v = parseLit(l);
    EXPECT_OK(v);
    return v.value_or(Lit{});
  };
  Lit negZeroInt = lit("-0");
  EXPECT_TRUE(negZeroInt.IsInt);
  EXPECT_EQ(negZeroInt.I, 0);
  // EXPECT_EQ cannot tell the two zeros apart, hence signbit. Written as an integer, -0 loses its
  // sign; written as -0.0 below, it keeps it.
  EXPECT_FALSE(std::signbit(negZeroInt.F));  // the integer 0 as a float
  Lit negZeroFloat = lit("-0.0");
  EXPECT_FALSE(negZeroFloat.IsInt);
  EXPECT_EQ(negZeroFloat.F, 0);
  EXPECT_TRUE(std::signbit(negZeroFloat.F));
  Lit min = lit("-9223372036854775808");
  EXPECT_TRUE(min.IsInt);
  EXPECT_EQ(min.I, kMin);
  Lit belowMin = lit("-9223372036854775809");
  EXPECT_FALSE(belowMin.IsInt);
  EXPECT_EQ(belowMin.I, 0);
  EXPECT_EQ(belowMin.F, -9223372036854775808.0);
  Lit t = lit("True");
  EXPECT_EQ(t.Kind, litNum);
  EXPECT_EQ(t.F, 1);
  // A boolean word becomes the number 1 but is not marked as an integer, unlike a written 1 would
  // be expected to be.
  EXPECT_FALSE(t.IsInt);
  EXPECT_EQ(lit("NULL"), Lit{});
}

// Numbers reach the records through the grammar without overflow anywhere.
TEST(Numbers, ThroughTheGrammar) {
  // Returns an empty Select after a parse failure, so the comparisons below fail normally instead
  // of reading a missing statement.
  auto sel = [](std::string text) {
    auto s = Parse(text);
    EXPECT_OK(s) << text << ": " << s.error().message();
    return s ? std::get<Select>(*s) : Select{};
  };
  // Saturates twice: the number is clamped to the int64 maximum, and multiplying by the day's
  // milliseconds must clamp again instead of wrapping.
  EXPECT_EQ(sel("SELECT * FROM t SAMPLE BY 99999999999999999999d").SampleBy, kMax);
  EXPECT_EQ(sel("SELECT * FROM t LIMIT 99999999999999999999").Limit, kMax);
  EXPECT_EQ(sel("SELECT * FROM t OFFSET -0").Offset, 0);
  EXPECT_EQ(sel("SELECT * FROM t WHERE ts >= -9223372036854775809").From, kMin);
  // -0.9 truncates to 0, and the strict comparison then makes 1 the first timestamp included.
  EXPECT_EQ(sel("SELECT * FROM t WHERE ts > -0.9").From, 1);
  // Negative zero is inside the coordinate ranges.
  Select g = sel("SELECT * FROM t WHERE geo_dwithin(g, -0.0, -0, 1) ");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(g.Geo.has_value());
  EXPECT_EQ(g.Geo->Lat, 0);
  // The sign of -0.0 must survive the range check on the way into the filter.
  EXPECT_TRUE(std::signbit(g.Geo->Lat));
}

}  // namespace
}  // namespace vorn::sql
