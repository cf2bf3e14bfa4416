// Literal typing, column filters, automatic columns and the time-series checks, as tables
// of cases.
#include "sql/typing.h"

#include "geo/geo.h"
#include "sql/typing.h"
#include "testing/testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace vorn::sql {
namespace {

// Builds a column the way the typing code looks at it: bool is KindF64 plus the Bool flag, and geo
// is KindI64 plus the Geo flag. A type name not listed here leaves Kind at its default. The ID is
// 7 for every column, so tests using this helper can tell columns apart only by name.
catalog::Channel col(std::string_view type, std::string name = "c") {
  catalog::Channel c;
  c.ID = 7;
  c.Name = std::move(name);
  c.KindStr = std::string(type);
  if (type == "float64") c.Kind = record::KindF64;
  // The comma operator keeps both assignments under the one if; a semicolon in its place would set
  // the flag for every type.
  if (type == "bool") c.Kind = record::KindF64, c.Bool = true;
  if (type == "int64") c.Kind = record::KindI64, c.Int = true;
  if (type == "geo") c.Kind = record::KindI64, c.Geo = true;
  if (type == "string") c.Kind = record::KindString;
  if (type == "bytes") c.Kind = record::KindBytes;
  return c;
}

// IsInt stays false even for a whole number such as 7.0, which sends litInt through its checks on
// the double instead of returning I.
Lit num(double f) { return Lit{litNum, "", f, 0, false}; }
Lit integer(int64_t i) { return Lit{litNum, "", double(i), i, true}; }
Lit str(std::string s) { return Lit{litStr, std::move(s), 0, 0, false}; }
// A default-constructed Lit stands for NULL; the typing functions handle it in their default
// branches, and litText writes it as "null".
Lit null() { return Lit{}; }
// A boolean is an ordinary number with IsInt false, so nothing tells TRUE from num(1) afterwards.
// That is why it can fill float64 and int64 columns too.
Lit boolean(bool b) { return num(b ? 1 : 0); }

// One literal typed for one column type. An empty err means success is expected; when err is set,
// want is left empty and not looked at.
struct typeCase {
  std::string type;
  Lit lit;
  record::Value want;  // when err is empty
  std::string err;     // the whole message
};

TEST(LitValue, TypesEveryColumnKind) {
  using record::Value;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some of the float texts worked out: "0x1.8p3" is 1.5 * 2^3 = 12, and "0X_1P-2" is 1 * 2^-2 =
  // 0.25. "1e-400" underflows to 0 and is accepted, while "1e400" overflows and is refused. In the
  // bytes rows, the expected "\x00\xff" is built with an explicit length because a C string would
  // end at its NUL.
  const std::vector<typeCase> cases = {
      // float64
      {"float64", integer(3), Value::OfF64(3), ""},
      {"float64", num(3.5), Value::OfF64(3.5), ""},
      {"float64", str("3.5"), Value::OfF64(3.5), ""},
      {"float64", str(" 3.5 "), Value::OfF64(3.5), ""},
      {"float64", str("1e3"), Value::OfF64(1000), ""},
      {"float64", str("-1_000.25"), Value::OfF64(-1000.25), ""},
      {"float64", str("0x1.8p3"), Value::OfF64(12), ""},
      {"float64", str("0X_1P-2"), Value::OfF64(0.25), ""},
      {"float64", str("-Inf"), Value::OfF64(-HUGE_VAL), ""},
      {"float64", str("+infinity"), Value::OfF64(HUGE_VAL), ""},
      {"float64", str("1e-400"), Value::OfF64(0), ""},
      {"float64", str("abc"), {}, R"(sql: value "abc" for "c" is not a number)"},
      {"float64", str("1e400"), {}, R"(sql: value "1e400" for "c" is not a number)"},
      {"float64", str("1__0"), {}, R"(sql: value "1__0" for "c" is not a number)"},
      {"float64", str("_1"), {}, R"(sql: value "_1" for "c" is not a number)"},
      {"float64", str("1_"), {}, R"(sql: value "1_" for "c" is not a number)"},
      {"float64", str("1_.5"), {}, R"(sql: value "1_.5" for "c" is not a number)"},
      {"float64", str("0x1.8"), {}, R"(sql: value "0x1.8" for "c" is not a number)"},
      {"float64", str("1e"), {}, R"(sql: value "1e" for "c" is not a number)"},
      {"float64", str("."), {}, R"(sql: value "." for "c" is not a number)"},
      {"float64", str("nan(1)"), {}, R"x(sql: value "nan(1)" for "c" is not a number)x"},
      {"float64", str(""), {}, R"(sql: value "" for "c" is not a number)"},
      {"float64", null(), {}, R"(sql: value for "c" does not match its declared type)"},
      // bool
      {"bool", boolean(true), Value::OfF64(1), ""},
      {"bool", integer(1), Value::OfF64(1), ""},
      {"bool", num(1.0), Value::OfF64(1), ""},
      {"bool", str("TRUE"), Value::OfF64(1), ""},
      {"bool", str(" true "), Value::OfF64(1), ""},
      {"bool", str("1"), Value::OfF64(1), ""},
      {"bool", boolean(false), Value::OfF64(0), ""},
      {"bool", integer(0), Value::OfF64(0), ""},
      {"bool", str("false"), Value::OfF64(0), ""},
      {"bool", str("0"), Value::OfF64(0), ""},
      {"bool", integer(2), {}, R"(sql: "c" is bool, expects true/false or 0/1)"},
      {"bool", str("yes"), {}, R"(sql: "c" is bool, expects true/false or 0/1)"},
      {"bool", null(), {}, R"(sql: value for "c" does not match its declared type)"},
      // int64
      {"int64", integer(7), Value::OfI64(7), ""},
      {"int64", num(7.0), Value::OfI64(7), ""},
      {"int64", str("7"), Value::OfI64(7), ""},
      {"int64", str(" -7 "), Value::OfI64(-7), ""},
      {"int64", str("+7"), Value::OfI64(7), ""},
      {"int64", boolean(true), Value::OfI64(1), ""},
      {"int64", integer(std::numeric_limits<int64_t>::min()),
       Value::OfI64(std::numeric_limits<int64_t>::min()), ""},
      {"int64", num(-9223372036854775808.0), Value::OfI64(std::numeric_limits<int64_t>::min()), ""},
      {"int64", str("-9223372036854775808"), Value::OfI64(std::numeric_limits<int64_t>::min()), ""},
      {"int64", num(7.5), {}, R"(sql: "c" is int, expects a whole number)"},
      {"int64", num(nan), {}, R"(sql: "c" is int, expects a whole number)"},
      {"int64", num(9223372036854775808.0), {},
       R"(sql: "c" value 9.223372036854776e+18 is out of int64 range)"},
      {"int64", num(-1e19), {}, R"(sql: "c" value -1e+19 is out of int64 range)"},
      {"int64", num(HUGE_VAL), {}, R"(sql: "c" value +Inf is out of int64 range)"},
      {"int64", str("7.0"), {}, R"(sql: value "7.0" for "c" is not an integer)"},
      {"int64", str("9223372036854775808"), {},
       R"(sql: value "9223372036854775808" for "c" is not an integer)"},
      {"int64", str("+-7"), {}, R"(sql: value "+-7" for "c" is not an integer)"},
      {"int64", str("-"), {}, R"(sql: value "-" for "c" is not an integer)"},
      {"int64", null(), {}, R"(sql: value for "c" does not match its declared type)"},
      // geo: numbers are refused before the text parser is asked
      {"geo", num(52.52), {}, R"(sql: "c" is geo, expects 'lat,lon')"},
      {"geo", null(), {}, R"(sql: "c" is geo, expects 'lat,lon')"},
      {"geo", str("52.52, 13.405"), Value::OfI64(*geo::Parse("52.52,13.405")), ""},
      {"geo", str("52.52"), {}, std::string(R"(sql: "c": )") + geo::Parse("52.52").error().message()},
      // bytes
      {"bytes", str("\\x00ff"), Value::OfBytes(std::string("\x00\xff", 2)), ""},
      {"bytes", str("\\x"), Value::OfBytes(""), ""},
      {"bytes", str("\\X00"), Value::OfBytes("\\X00"), ""},
      {"bytes", str("abc"), Value::OfBytes("abc"), ""},
      {"bytes", integer(5), {}, R"(sql: value for "c" does not match its declared type)"},
      // string
      {"string", str("x"), Value::OfString("x"), ""},
      {"string", str(" 5 "), Value::OfString(" 5 "), ""},
      {"string", integer(5), {}, R"(sql: value for "c" does not match its declared type)"},
      {"string", null(), {}, R"(sql: value for "c" does not match its declared type)"},
  };
  for (const auto& tc : cases) {
    // Names the failing row in the output. A boolean shows up as 1 or 0, since litText sees only a
    // number.
    SCOPED_TRACE(tc.type + " <- " + litText(tc.lit));
    auto got = litValue(col(tc.type), tc.lit);
    if (!tc.err.empty()) {
      // ASSERT leaves the test function on failure, so error() below is read only from a result
      // that holds one.
      ASSERT_FALSE(got.has_value());
      // The whole message is compared, so rewording an error in typing.cc means changing the
      // matching rows here.
      EXPECT_EQ(got.error().message(), tc.err);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(LitValue, FloatSpecialWordsAndHexBytes) {
  // One text covers three things: the blanks are trimmed, a sign is allowed before the word, and
  // letter case does not matter.
  auto nan = litValue(col("float64"), str(" -NaN "));
  ASSERT_OK(nan);
  // NaN is not equal even to itself, so this is checked with isnan rather than by comparing with
  // an expected number.
  EXPECT_TRUE(std::isnan(nan->F64));

  struct badHex {
    std::string text;
  };
  // One text for each way of failing: "ABC" has an odd count of three digits, "0g" has a bad low
  // digit and "g0" a bad high digit.
  for (const auto& tc : std::vector<badHex>{{"\\xABC"}, {"\\x0g"}, {"\\xg0"}}) {
    auto got = litBytes(tc.text);
    ASSERT_FALSE(got.has_value()) << tc.text;
    // Only the shared start of the message is compared; the part after the colon differs between
    // an odd digit count and an invalid byte.
    EXPECT_TRUE(got.error().message().starts_with("sql: bad hex bytes " + Quote(tc.text) + ": "))
        << got.error().message();
  }
  // Upper and lower case digits are mixed within each byte, so both halves of a byte go through
  // the case folding.
  auto upper = litBytes("\\xAbCd");
  ASSERT_OK(upper);
  EXPECT_EQ(*upper, "\xab\xcd");
}

TEST(LitText, WritesLiteralsForMessages) {
  // The integer 42 is printed from I, the other numbers through the shortest float form. The pairs
  // sit on both sides of its switch to an exponent: 123456 and 0.0001 stay plain, 1000000.0 and
  // 1e-5 do not.
  const std::vector<std::pair<Lit, std::string>> cases = {
      {integer(42), "42"},      {num(2.5), "2.5"},     {num(1000000.0), "1e+06"},
      {num(1e-5), "1e-05"},     {num(0.0001), "0.0001"}, {num(123456), "123456"},
      {num(1234567), "1.234567e+06"}, {boolean(true), "1"}, {str("k"), "k"},
      {null(), "null"},
  };
  for (const auto& [lit, want] : cases) EXPECT_EQ(litText(lit), want);
}

TEST(TsMillis, NumbersTextsAndRefusals) {
  // want counts only when err is empty; the refused rows carry 0 there as a filler.
  struct tc {
    Lit lit;
    int64_t want;
    std::string err;
  };
  // 1.9 and -1.9 become 1 and -1, which tells truncation toward zero from rounding down, where
  // -1.9 would give -2. Exactly -2^63 is accepted and 2^63 refused, matching the half-open range
  // check. The text "1.5e3" is refused even though it is a whole number, because texts must be
  // digits only. A refused text is quoted with its blanks, as in " x ".
  const std::vector<tc> cases = {
      {integer(1700000000000), 1700000000000, ""},
      {num(1.9), 1, ""},
      {num(-1.9), -1, ""},
      {str(" 1700000000000 "), 1700000000000, ""},
      {str("-5"), -5, ""},
      {num(-9223372036854775808.0), std::numeric_limits<int64_t>::min(), ""},
      {str("1.5e3"), 0, R"(sql: ts "1.5e3" is not a number (unix ms))"},
      {str(" x "), 0, R"(sql: ts " x " is not a number (unix ms))"},
      {str("+"), 0, R"(sql: ts "+" is not a number (unix ms))"},
      {str("99999999999999999999"), 0, R"(sql: ts "99999999999999999999" is not a number (unix ms))"},
      // 2^63 and beyond, and NaN, would land at a wrapped time.
      {num(9223372036854775808.0), 0, R"(sql: ts "9.223372036854776e+18" is not a number (unix ms))"},
      {num(-1e30), 0, R"(sql: ts "-1e+30" is not a number (unix ms))"},
      {num(std::numeric_limits<double>::quiet_NaN()), 0, R"(sql: ts "NaN" is not a number (unix ms))"},
      {null(), 0, "sql: ts must be a number (unix ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(litText(c.lit));
    auto got = tsMillis(c.lit);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- Filters --------------------------------------------------------------------------------

catalog::Table filterTable() {
  // The table shared by the filter tests, with a column for each type that col knows. v_rev is
  // added as an int64 column just like n, yet the cases below expect it to be refused beside
  // another comparison, so its name alone sets it apart.
  catalog::Table t;
  t.ID = 1;
  t.Name = "t";
  for (auto [type, name] : std::vector<std::pair<std::string, std::string>>{
           {"float64", "price"}, {"string", "name"}, {"bool", "flag"}, {"geo", "loc"},
           {"int64", "n"}, {"bytes", "b"}, {"int64", "v_rev"}}) {
    t.Channels.push_back(col(type, name));
  }
  return t;
}

TEST(BindFilters, BindsOrRefusesEachComparison) {
  struct tc {
    std::vector<ColFilter> filters;
    std::string err;  // empty: binds
  };
  // Range operators need a numeric column and a numeric literal, and bool does not count as
  // numeric. Equality with a literal of the wrong type still binds, as in price = 'abc'; such a
  // filter simply matches no row later. The last case puts the unknown column second, to show that
  // a valid first filter does not hide the error.
  const std::vector<tc> cases = {
      {{{"price", ">", integer(10)}}, ""},
      {{{"n", "<=", num(4.5)}}, ""},
      {{{"name", ">", str("a")}}, R"(sql: ">" on "name" needs a numeric column and a numeric literal)"},
      {{{"flag", ">", integer(0)}}, R"(sql: ">" on "flag" needs a numeric column and a numeric literal)"},
      {{{"price", "<", str("3")}}, R"(sql: "<" on "price" needs a numeric column and a numeric literal)"},
      {{{"price", ">=", null()}}, R"(sql: ">=" on "price" needs a numeric column and a numeric literal)"},
      {{{"b", "<", integer(1)}}, R"(sql: "<" on "b" needs a numeric column and a numeric literal)"},
      {{{"loc", "=", str("x")}}, R"(sql: "loc" is geo — filter with GEO_BBOX or GEO_DWITHIN)"},
      {{{"loc", "isnull", null()}}, ""},
      {{{"price", "=", str("abc")}, {"name", "=", integer(5)}, {"price", "=", null()}}, ""},
      {{{"nosuch", "=", integer(1)}}, R"(sql: no column "nosuch" in "t")"},
      {{{"v_rev", ">", integer(5)}}, ""},
      {{{"v_rev", ">", integer(5)}, {"price", "=", integer(1)}},
       "sql: v_rev filters alone — the sync feed does not compose with other comparisons"},
      {{{"price", "=", integer(1)}, {"nosuch", "=", integer(1)}}, R"(sql: no column "nosuch" in "t")"},
  };
  const catalog::Table t = filterTable();
  for (const auto& c : cases) {
    // A fresh Select for each case keeps the filters of one case out of the next.
    Select sel;
    sel.Filters = c.filters;
    sel.HasEnt = true;  // entity is no column comparison
    sel.Entity = "e";
    auto got = bindFilters(t, sel);
    // Only the first comparison is named, so every case must have at least one filter.
    SCOPED_TRACE(c.filters[0].Col + " " + c.filters[0].Op);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_OK(got);
    // The size is asserted before the loop, because the loop indexes the result with positions of
    // the input.
    ASSERT_EQ(got->size(), c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) {
      // Position i of the result must hold comparison i, unchanged and paired with the column it
      // names; this pins the order as well as the content.
      EXPECT_EQ((*got)[i].f, c.filters[i]);
      EXPECT_EQ((*got)[i].ch.Name, c.filters[i].Col);
    }
  }
}

TEST(FilterHit, MatchesStoredValues) {
  using record::Value;
  // From 2^53 = 9007199254740992 on, a double cannot hold every whole number: 2^53 + 1 rounds to
  // 2^53. An int64 comparison done in doubles would call the two equal, and the rows using two53
  // would catch it.
  const int64_t two53 = int64_t(1) << 53;
  struct tc {
    std::string col;
    ColFilter f;
    // When this is false the row has no value in the column, and v is just an empty filler.
    bool present;
    Value v;
    bool want;
  };
  // Not matching "=" does not imply matching "!=": an absent value and a bytes literal that does
  // not decode fail both. The literal 4.5 against a stored 5 shows that an int64 column is
  // compared with the fraction kept. An empty operator acts as "=".
  const std::vector<tc> cases = {
      // int64 against float and integer literals
      {"n", {"n", ">", num(4.5)}, true, Value::OfI64(5), true},
      {"n", {"n", ">", integer(4)}, true, Value::OfI64(5), true},
      {"n", {"n", "=", integer(two53 + 1)}, true, Value::OfI64(two53 + 1), true},
      {"n", {"n", "=", integer(two53)}, true, Value::OfI64(two53 + 1), false},
      {"n", {"n", "!=", integer(3)}, true, Value::OfI64(3), false},
      {"n", {"n", "<", integer(3)}, true, Value::OfI64(2), true},
      // floats, NaN only satisfies !=
      {"price", {"price", "<=", integer(10)}, true, Value::OfF64(10), true},
      {"price", {"price", "=", num(NAN)}, true, Value::OfF64(NAN), false},
      {"price", {"price", "!=", num(1)}, true, Value::OfF64(NAN), true},
      {"price", {"price", ">", num(1)}, true, Value::OfF64(NAN), false},
      {"price", {"price", "", integer(2)}, true, Value::OfF64(2), true},
      // bool: numbers match, texts never
      {"flag", {"flag", "=", boolean(true)}, true, Value::OfF64(1), true},
      {"flag", {"flag", "=", integer(1)}, true, Value::OfF64(1), true},
      {"flag", {"flag", "=", str("true")}, true, Value::OfF64(1), false},
      // strings: byte equality, "!=" true when they differ, other operators mean equality
      {"name", {"name", "=", str("abc")}, true, Value::OfString("abc"), true},
      {"name", {"name", "!=", str("abc")}, true, Value::OfString("abd"), true},
      {"name", {"name", "!=", str("abc")}, true, Value::OfString("abc"), false},
      {"name", {"name", "=", integer(5)}, true, Value::OfString("5"), false},
      {"price", {"price", "=", str("abc")}, true, Value::OfF64(0), false},
      // bytes decode the literal; an undecodable one matches nothing
      {"b", {"b", "=", str("\\x0102")}, true, Value::OfBytes("\x01\x02"), true},
      {"b", {"b", "!=", str("\\x0102")}, true, Value::OfBytes("\x01\x03"), true},
      {"b", {"b", "!=", str("\\x012")}, true, Value::OfBytes("x"), false},
      {"b", {"b", "=", str("ab")}, true, Value::OfBytes("ab"), true},
      // NULL literal
      {"price", {"price", "=", null()}, true, Value::OfF64(0), false},
      // absent values
      {"price", {"price", "isnull", null()}, false, Value{}, true},
      {"price", {"price", "notnull", null()}, false, Value{}, false},
      {"price", {"price", "notnull", null()}, true, Value::OfF64(1), true},
      {"price", {"price", "isnull", null()}, true, Value::OfF64(1), false},
      {"price", {"price", "!=", integer(1)}, false, Value{}, false},
      {"price", {"price", "=", integer(0)}, false, Value{}, false},
  };
  const catalog::Table t = filterTable();
  for (const auto& c : cases) {
    Select sel;
    // A single filter per case, so its bound form is element 0 below.
    sel.Filters = {c.f};
    auto bound = bindFilters(t, sel);
    // Every case has to bind, including those whose literal can never match; refusals at binding
    // time are covered by the BindFilters test.
    ASSERT_OK(bound);
    SCOPED_TRACE(c.f.Col + " " + c.f.Op + " " + litText(c.f.Val));
    EXPECT_EQ(filterHit((*bound)[0], c.present, c.v), c.want);
    // litMatches takes a value that is present, so rows without one are left out, and so are
    // isnull and notnull, which depend on presence alone. For all other rows both functions must
    // agree.
    if (c.present && c.f.Op != "isnull" && c.f.Op != "notnull") {
      EXPECT_EQ(litMatches((*bound)[0].ch, c.f.Op, c.f.Val, c.v), c.want);
    }
  }
}

// ---- Automatic columns ----------------------------------------------------------------------

class AutoColumns : public ::testing::Test {
 protected:
  // Each test gets a new fixture object and so its own directory and catalog; columns added by one
  // test cannot be seen by another.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a string literal.
    char tmpl[] = "/tmp/vorn-typing-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with cat_ unset.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory is new and the file does not exist yet; Load is expected to succeed all the
    // same and give a usable catalog.
    auto c = catalog::Catalog::Load(dir_ + "/catalog.json");
    ASSERT_OK(c);
    cat_ = *c;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates "flex" or "fixed" depending on the flag; the tests rely on these names in lookups and
  // in the expected message. The table is returned by value, so columns added to the catalog later
  // do not appear in it.
  catalog::Table makeTable(bool flexible) {
    catalog::TableSpec spec;
    spec.Flexible = flexible;
    auto t = cat_->CreateTableSpec(flexible ? "flex" : "fixed", spec, {});
    // EXPECT is used because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_OK(t);
    return *t;
  }

  std::string dir_;
  std::shared_ptr<catalog::Catalog> cat_;
};

TEST_F(AutoColumns, InfersTypesFromTheFirstNonNullCell) {
  catalog::Table t = makeTable(true);
  LitRows rows(5);
  auto r0 = rows.AppendRow();
  // Columns 0 and 4 both start with NULL, but only column 0 has a value in the next row. That
  // separates "skip NULL and look further" from "no value at all".
  r0[0] = null(), r0[1] = str("x"), r0[2] = integer(1), r0[3] = num(2.5), r0[4] = null();
  auto r1 = rows.AppendRow();
  // The 3 in column 0 is what makes "a" an int64 column; column 4 stays NULL in every row, so no
  // type can be inferred for "e".
  r1[0] = integer(3), r1[1] = str("y"), r1[2] = integer(2), r1[3] = num(3.5), r1[4] = null();

  struct tc {
    std::string name;
    size_t idx;
    std::string wantType;  // empty: err
    std::string err;
  };
  // The reserved names all point at column 2, which holds good integers, so the name is the only
  // possible reason for the refusal. "vid" shows that a reserved name does not need an underscore.
  const std::vector<tc> cases = {
      {"a", 0, "int64", ""},
      {"b", 1, "string", ""},
      {"c", 2, "int64", ""},
      {"d", 3, "float64", ""},
      {"e", 4, "", R"(sql: cannot infer a type for new column "e" from a NULL value — add it explicitly)"},
      {"v_x", 2, "", R"(sql: "v_x" is reserved — the v prefix is the engine's)"},
      {"_x", 2, "", R"(sql: "_x" is reserved — the v prefix is the engine's)"},
      {"vid", 2, "", R"(sql: "vid" is reserved — the v prefix is the engine's)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // t is the same copy on every pass and does not gain the columns added so far; the catalog
    // does.
    auto got = autoAddColumn(*cat_, t, c.name, rows, c.idx);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->KindStr, c.wantType);
    // Looked up through the catalog and not in t, to show that the column was really recorded.
    // Equal IDs show that the returned column is the stored one.
    auto saved = cat_->TableByName("flex")->Channel(c.name);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->ID, got->ID);
  }
  // The catalog file holds the new columns.
  auto again = catalog::Catalog::Load(dir_ + "/catalog.json");
  // A second catalog is loaded from the file while cat_ is still open, so the columns must already
  // have been written without any closing step.
  ASSERT_OK(again);
  // "d" is the last column the loop adds successfully, so finding it shows that the file is not
  // behind the latest addition.
  EXPECT_TRUE((*again)->TableByName("flex")->Channel("d").has_value());

  // TRUE makes a float64 column, not a bool one; a text that looks like a number a string.
  LitRows r2(2);
  auto row = r2.AppendRow();
  // boolean(true) is the number 1 with IsInt false, which is why "f" becomes float64; integer(1)
  // would have given int64. The text "12" is not examined for digits.
  row[0] = boolean(true), row[1] = str("12");
  EXPECT_EQ(autoAddColumn(*cat_, t, "f", r2, 0)->KindStr, "float64");
  EXPECT_EQ(autoAddColumn(*cat_, t, "g", r2, 1)->KindStr, "string");
  // A column another statement created first is returned whatever these literals suggest.
  EXPECT_EQ(autoAddColumn(*cat_, t, "g", r2, 0)->KindStr, "string");
}

TEST_F(AutoColumns, RefusesTablesThatAreNotFlexible) {
  catalog::Table t = makeTable(false);
  LitRows rows(1);
  // The cell holds a usable integer, so type inference could not fail here; only the table not
  // being flexible can cause the refusal.
  rows.AppendRow()[0] = integer(1);
  auto got = autoAddColumn(*cat_, t, "a", rows, 0);
  ASSERT_FALSE(got.has_value());
  // The wording is the same as for an unknown column in a WHERE: on a fixed table, an INSERT
  // naming a column it lacks is reported as a missing column.
  EXPECT_EQ(got.error().message(), R"(sql: no column "a" in "fixed")");
}

}  // namespace
}  // namespace vorn::sql
