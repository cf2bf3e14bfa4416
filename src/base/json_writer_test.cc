// JSONWriter: exact layout of indented and compact documents, string escapes and the
// number forms that state files rely on.
#include "base/json_writer.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace vorn {
namespace {

// Checks the writer against exact output text and against independent readers. One sample document
// goes through both layouts, and tables of inputs and wanted texts cover escapes, number forms and
// the error for non-finite values. Random strings are read back by a JSON parser and random
// doubles by strtod. The generators have constant seeds, so a failure repeats from run to run.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// One call sequence serves both layouts. It puts empty containers after a key and inside an array,
// and leaves the top object last, so each comma and line break rule is used.
void WriteSample(JSONWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String("a<b>&c");
  w.Key("ids");
  w.BeginArray();
  w.Int(1);
  w.Int(-2);
  // The largest uint64_t, which would come out as -1 if it passed through a signed type.
  w.Uint(18446744073709551615u);
  w.EndArray();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("nested");
  w.BeginArray();
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("raw");
  w.Raw("{\"x\":1}");
  w.Key("f");
  w.Double(0.5);
  w.EndObject();
}

TEST(JSONWriter, IndentedLayout) {
  JSONWriter w(2);
  WriteSample(w);
  // The raw value stays compact even here, because Raw copies its text without indenting it again,
  // while the empty array inside nested still gets a line of its own.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"ids\": [\n"
            "    1,\n"
            "    -2,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"ok\": true,\n"
            "      \"none\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"raw\": {\"x\":1},\n"
            "  \"f\": 0.5\n"
            "}");
}

TEST(JSONWriter, CompactAndTopLevelValues) {
  JSONWriter w(0);
  WriteSample(w);
  // With indent 0 both the line breaks and the space after each colon are gone; the rest of the
  // text is the same.
  EXPECT_EQ(w.str(),
            "{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"ids\":[1,-2,18446744073709551615],"
            "\"empty_obj\":{},\"empty_arr\":[],\"nested\":[{\"ok\":true,\"none\":null},[]],"
            "\"raw\":{\"x\":1},\"f\":0.5}");
  for (int indent : {0, 2}) {
    // Each writer gets one lone value: with nothing on the stack there is no comma or line break,
    // and an empty container closes on the same line in both layouts.
    JSONWriter a(indent), o(indent), s(indent);
    a.BeginArray();
    a.EndArray();
    o.BeginObject();
    o.EndObject();
    s.String("x");
    EXPECT_EQ(a.str(), "[]");
    EXPECT_EQ(o.str(), "{}");
    // Take moves the text out of the writer, so this is the last use of s.
    EXPECT_EQ(s.Take(), "\"x\"");
  }
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x08\x0c\x1f", 5), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"é€😀", "\"é€😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xc3", "\"\\ufffd\""},                           // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},     // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"\xe2\x82z", "\"\\ufffd\\ufffdz\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.in;
    EXPECT_EQ(JSONQuote(c.in), c.want) << c.in;
  }
  // Keys are escaped the same way.
  JSONWriter w(2);
  w.BeginObject();
  w.Key("<k>");
  w.Int(0);
  w.EndObject();
  EXPECT_EQ(w.str(), "{\n  \"\\u003ck\\u003e\": 0\n}");
}

// Any valid UTF-8 text, controls included, reads back unchanged through a JSON parser.
TEST(JSONWriter, StringsReadBack) {
  // Each piece is a whole character, so pieces joined in any order stay valid UTF-8. The NUL is
  // built by count because a literal would end at it and add nothing.
  const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\n", "\t",
                                "\x01", "\x1f", "\x7f", "é", "€", "😀", "\xe2\x80\xa8",
                                std::string(1, '\0')};
  std::mt19937 rng(9);
  for (int i = 0; i < 2000; i++) {
    std::string in;
    // Between 0 and 11 pieces, so the empty string is tried too.
    int n = int(rng() % 12);
    for (int j = 0; j < n; j++) in += pieces[rng() % std::size(pieces)];
    JSONWriter w(2);
    w.BeginArray();
    w.String(in);
    w.EndArray();
    // The last argument turns exceptions off: text that does not parse comes back as a discarded
    // value, and the check below can print it.
    nlohmann::json doc = nlohmann::json::parse(w.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << w.str();
    ASSERT_TRUE(doc.is_array() && doc.size() == 1 && doc[0].is_string()) << w.str();
    EXPECT_EQ(doc[0].get<std::string>(), in);
  }
}

TEST(JSONWriter, Numbers) {
  // The rows stand on both sides of each switch of form: 1e-6 is plain and 9.99e-7 has an
  // exponent, 1e20 is plain and 1e21 has one. In 123456789012345680000 the 17 shortest digits are
  // padded with four zeros.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-07"},
      {1e-7, "1e-07"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    JSONWriter w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want) << c.want;
  }
  // Random doubles read back exactly.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10000; i++) {
    // Random bit patterns spread over the whole exponent range, both tiny and huge magnitudes. NaN
    // and infinite patterns are skipped because they print as null.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    JSONWriter w;
    w.Double(v);
    // Compared without a tolerance, since the shortest text has to read back as the same double.
    EXPECT_EQ(std::strtod(w.str().c_str(), nullptr), v) << w.str();
  }
  JSONWriter w(0);
  EXPECT_OK(w.Err());
  w.BeginArray();
  // At 20 characters the minimum is the longest text Int can write.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Uint(0);
  w.EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0]");
}

// NaN and infinities have no JSON form: the first one is remembered as the writer's error.
TEST(JSONWriter, NonFiniteIsAnError) {
  // The first row shows that a finite value before the NaN sets no error; the second, that a later
  // NaN does not replace the infinity already remembered.
  struct Case {
    std::vector<double> values;
    const char* want;
  } cases[] = {
      {{1.5, std::nan("")}, "json: unsupported value: NaN"},
      {{INFINITY, std::nan("")}, "json: unsupported value: +Inf"},
      {{-INFINITY}, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    JSONWriter w;
    w.BeginArray();
    for (double v : c.values) w.Double(v);
    w.EndArray();
    EXPECT_EQ(w.Err().message(), c.want);
  }
}

}  // namespace
}  // namespace vorn
