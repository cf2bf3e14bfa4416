// Tests of line-protocol parsing: splitting and escapes, every value kind, the line's head and
// time, field refusals, coercion to existing columns, and the line reader.
#include "server/ilp_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo/geo.h"
#include "server/stream_testing.h"
#include "server/text.h"
#include "testing/testing.h"

namespace vorn::server {
namespace {

using Parts = std::vector<std::string_view>;

// Messages about a line quote its input cut (a line may be 1 MiB long).
TEST(QuoteCut, CutsInputAtACharacterBoundary) {
  // The limit max counts bytes of in, and the ellipsis goes outside the closing quote, so cut
  // input can be told from input that itself ends in an ellipsis. Input of exactly max bytes, such
  // as six of six, is not cut and gets none.
  struct Case {
    std::string in;
    size_t max;
    // In the accented cases the two-byte character fills bytes 3 and 4: a limit of 4 would split
    // it, so the cut moves back to 3, while a limit of 5 keeps it whole and drops only the s.
    std::string want;
  } cases[] = {
      {"abcdef", 6, "\"abcdef\""},
      {"abcdef", 3, "\"abc\"\u2026"},
      {"abcdef", 0, "\"\"\u2026"},
      {"a\"bcd", 2, "\"a\\\"\"\u2026"},  // the bound counts input bytes, not escapes
      {"caf\xc3\xa9s", 4, "\"caf\"\u2026"},  // never inside a character
      {"caf\xc3\xa9s", 5, "\"caf\xc3\xa9\"\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteCut(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(ILPSplit, Line) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view head, fields, ts;
  };
  // Splitting keeps backslashes and quotes in the parts, because unescaping comes later. A
  // doubled, leading or trailing space produces an empty part and refuses the line; so do a single
  // part and the four parts of the line ending in 5 6.
  Case cases[] = {
      {"cpu,entity=a f=1", true, "cpu,entity=a", "f=1", ""},
      {"cpu,entity=a f=1 1700000000000000000", true, "cpu,entity=a", "f=1", "1700000000000000000"},
      {"cpu,entity=a s=\"a b, c\" 5", true, "cpu,entity=a", "s=\"a b, c\"", "5"},
      {"my\\ cpu,entity=a\\ b f=1", true, "my\\ cpu,entity=a\\ b", "f=1", ""},
      {"cpu,entity=a f=1 5 6", false, "", "", ""},
      {"cpu,entity=a  f=1", false, "", "", ""},
      {"cpu,entity=a", false, "", "", ""},
      {"cpu f=1 ", false, "", "", ""},  // an empty timestamp part
      {" cpu f=1", false, "", "", ""},
  };
  for (const Case& c : cases) {
    Result<ILPParts> p = splitILP(c.line);
    // The error may be read only when there is no value, hence the conditional in the message. The
    // assertion ends the test on a mismatch, so the accesses below match the state of p.
    ASSERT_EQ(p.has_value(), c.ok) << c.line << (p ? "" : p.error().message());
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), "ilp: malformed line");
      continue;
    }
    EXPECT_EQ(p->Head, c.head);
    EXPECT_EQ(p->Fields, c.fields);
    EXPECT_EQ(p->Timestamp, c.ts);
  }
}

TEST(ILPSplit, EscapedAndUnescape) {
  struct Case {
    std::string_view text;
    Parts want;
  };
  // Empty text has no separator and still gives one empty part; the four commas of the third case
  // give five parts, the last one empty. A backslash at the very end has no byte to protect and is
  // kept as it is.
  Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b,,c,", {"a", "b", "", "c", ""}},
      {"a\\,b,c", {"a\\,b", "c"}},
      {"s=\"x,y\",t=1", {"s=\"x,y\"", "t=1"}},
      {"s=\"q\\\",r\",t=1", {"s=\"q\\\",r\"", "t=1"}},  // an escaped quote does not toggle
      {"a\\", {"a\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitEscaped(c.text, ','), c.want) << c.text;
  // Of the four semicolons one is escaped and one is quoted, so only two separate and three parts
  // remain. Commas have no special meaning here: only the given separator splits.
  EXPECT_EQ(splitEscaped("a;b\\;c;\"d;e\"", ';'), (Parts{"a", "b\\;c", "\"d;e\""}));

  // Unescaping drops the backslash whatever byte follows, so it also serves tags and field names.
  // Two backslashes become one, a lone one at the end stays, and surrounding quotes are not
  // removed.
  EXPECT_EQ(unescapeILP("my\\ cpu"), "my cpu");
  EXPECT_EQ(unescapeILP("a\\,b\\=c"), "a,b=c");
  EXPECT_EQ(unescapeILP("two\\\\"), "two\\");
  EXPECT_EQ(unescapeILP("end\\"), "end\\");
  EXPECT_EQ(unescapeILP("\"quoted\""), "\"quoted\"");
}

TEST(ILPValue, EveryKind) {
  struct Case {
    std::string_view raw;
    // The expected value covers all members: the ones that do not belong to the kind must be zero
    // or empty, so a number carries no text and an integer leaves F64 at 0.
    record::Kind kind;
    double f;
    int64_t i;
    std::string_view s;
    bool isBool, isInt;
  };
  double inf = std::numeric_limits<double>::infinity();
  using record::KindF64, record::KindI64, record::KindString;
  // Bool words are stored as the floats 1 and 0 and differ from plain numbers only by IsBool,
  // while a quoted t stays a string. Integers may end in i, u or ui, and u does not forbid a
  // negative number. Hexadecimal floats scale by a power of two: 0x1p-2 is 1 * 2^-2 = 0.25, and
  // 0X1.8P+1 is 1.5 * 2 = 3. In a quoted string backslash n gives the letter n, not a line feed.
  Case cases[] = {
      {"\"hello world\"", KindString, 0, 0, "hello world", false, false},
      {"\"\"", KindString, 0, 0, "", false, false},
      {"\"a\\\"b\\\\c\\n\"", KindString, 0, 0, "a\"b\\cn", false, false},
      {"\"t\"", KindString, 0, 0, "t", false, false},
      {"t", KindF64, 1, 0, "", true, false},
      {"T", KindF64, 1, 0, "", true, false},
      {"true", KindF64, 1, 0, "", true, false},
      {"True", KindF64, 1, 0, "", true, false},
      {"TRUE", KindF64, 1, 0, "", true, false},
      {"f", KindF64, 0, 0, "", true, false},
      {"F", KindF64, 0, 0, "", true, false},
      {"false", KindF64, 0, 0, "", true, false},
      {"False", KindF64, 0, 0, "", true, false},
      {"FALSE", KindF64, 0, 0, "", true, false},
      {"5i", KindI64, 0, 5, "", false, true},
      {"5u", KindI64, 0, 5, "", false, true},
      {"5ui", KindI64, 0, 5, "", false, true},
      {"-5u", KindI64, 0, -5, "", false, true},
      {"+7i", KindI64, 0, 7, "", false, true},
      {"9223372036854775807i", KindI64, 0, std::numeric_limits<int64_t>::max(), "", false, true},
      {"-9223372036854775808i", KindI64, 0, std::numeric_limits<int64_t>::min(), "", false, true},
      {"1", KindF64, 1, 0, "", false, false},
      {"-1.5", KindF64, -1.5, 0, "", false, false},
      {"+2.5e3", KindF64, 2500, 0, "", false, false},
      {".5", KindF64, 0.5, 0, "", false, false},
      {"5.", KindF64, 5, 0, "", false, false},
      {"1E-2", KindF64, 0.01, 0, "", false, false},
      {"0x1p-2", KindF64, 0.25, 0, "", false, false},
      {"-0X1.8P+1", KindF64, -3, 0, "", false, false},
      {"0x.8p1", KindF64, 1, 0, "", false, false},
      {"inf", KindF64, inf, 0, "", false, false},
      {"-Inf", KindF64, -inf, 0, "", false, false},
      {"+INFINITY", KindF64, inf, 0, "", false, false},
      {"1e-400", KindF64, 0, 0, "", false, false},  // too small: zero
  };
  for (const Case& c : cases) {
    Result<ILPValue> v = parseILPValue(c.raw);
    ASSERT_OK(v) << c.raw;
    EXPECT_EQ(v->Val.Kind, c.kind) << c.raw;
    // This compares exactly, without a tolerance, so a decimal such as 1E-2 must round to the same
    // double as the compiler's literal.
    EXPECT_EQ(v->Val.F64, c.f) << c.raw;
    EXPECT_EQ(v->Val.I64, c.i) << c.raw;
    EXPECT_EQ(v->Val.Str, c.s) << c.raw;
    EXPECT_EQ(v->IsBool, c.isBool) << c.raw;
    EXPECT_EQ(v->IsInt, c.isInt) << c.raw;
  }
  // NaN is unequal to itself, so these words cannot go through the table's equality checks.
  for (std::string_view nan : {"nan", "NaN", "NAN"}) {
    Result<ILPValue> v = parseILPValue(nan);
    ASSERT_OK(v) << nan;
    EXPECT_TRUE(std::isnan(v->Val.F64));
  }
  // The smallest positive double is about 4.94e-324, and both spellings round to it. A value far
  // below it, such as 1e-400 above, becomes zero instead of an error.
  EXPECT_EQ(parseILPValue("4.9e-324")->Val.F64, 5e-324);  // the nearest tiny double
}

TEST(ILPValue, Refusals) {
  struct Case {
    std::string_view raw;
    std::string_view error;
  };
  // The last letter picks the message: text ending in i or u is reported as a bad integer, the
  // rest as a bad value. The u suffix keeps the signed range, so 2^63 is refused even with it. A
  // float that overflows is refused, unlike one that underflows. A single quote character cannot
  // both open and close a string.
  Case cases[] = {
      {"i", "ilp: bad integer \"i\""},
      {"u", "ilp: bad integer \"u\""},
      {"1.5i", "ilp: bad integer \"1.5i\""},
      {"5iu", "ilp: bad integer \"5iu\""},  // u is dropped, then 5i is no integer
      {"9223372036854775808u", "ilp: bad integer \"9223372036854775808u\""},
      {"0x10i", "ilp: bad integer \"0x10i\""},
      {"--5i", "ilp: bad integer \"--5i\""},
      {"+-5i", "ilp: bad integer \"+-5i\""},
      {"", "ilp: bad value \"\""},
      {"abc", "ilp: bad value \"abc\""},
      {"tRUE", "ilp: bad value \"tRUE\""},
      {"yes", "ilp: bad value \"yes\""},
      {"\"", "ilp: bad value \"\\\"\""},
      {"1e400", "ilp: bad value \"1e400\""},
      {"-1e400", "ilp: bad value \"-1e400\""},
      {"0x1", "ilp: bad value \"0x1\""},  // a hexadecimal mantissa needs its exponent
      {"0xp1", "ilp: bad value \"0xp1\""},
      {"1e", "ilp: bad value \"1e\""},
      {".", "ilp: bad value \".\""},
      {" 1", "ilp: bad value \" 1\""},
      {"1 ", "ilp: bad value \"1 \""},
      {"1_000", "ilp: bad value \"1_000\""},
      {"+nan", "ilp: bad value \"+nan\""},
      {"infin", "ilp: bad value \"infin\""},
      {"nan(1)", "ilp: bad value \"nan(1)\""},
  };
  for (const Case& c : cases) {
    Result<ILPValue> v = parseILPValue(c.raw);
    ASSERT_FALSE(v.has_value()) << c.raw;
    EXPECT_EQ(v.error().message(), c.error) << c.raw;
  }
}

TEST(ILPLine, HeadAndTime) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: parses
    // The defaults let a refusal case give only its line and message, since nothing else is
    // compared for it.
    std::string_view measurement = {}, entity = {};
    bool hasTS = false;
    int64_t ts = 0;
    Parts fields = {};
  };
  // Division to milliseconds truncates toward zero: -1500000 gives -1 and -999999 gives 0, so a
  // time of 0 can be real and HasTS must tell. Of several entity tags the last wins, and a tag key
  // is unescaped before it is compared. A tag without an equals sign is skipped, while an empty
  // entity counts as missing.
  Case cases[] = {
      {"cpu,entity=a f=1 1700000000123456789", "", "cpu", "a", true, 1700000000123, {"f=1"}},
      {"cpu,entity=a f=1", "", "cpu", "a", false, 0, {"f=1"}},
      {"cpu,host=h,entity=a,rack=r f=1,g=2i", "", "cpu", "a", false, 0, {"f=1", "g=2i"}},
      {"cpu,entity=a,entity=b f=1", "", "cpu", "b", false, 0, {"f=1"}},
      {"my\\ cpu,entity=a\\,b f=1", "", "my cpu", "a,b", false, 0, {"f=1"}},
      {"cpu,ent\\ity=x f=1", "", "cpu", "x", false, 0, {"f=1"}},
      {"cpu,notag,entity=e f=1", "", "cpu", "e", false, 0, {"f=1"}},
      {"cpu,entity=a f=1 -1500000", "", "cpu", "a", true, -1, {"f=1"}},
      {"cpu,entity=a f=1 -999999", "", "cpu", "a", true, 0, {"f=1"}},
      {"cpu,entity=a f=1 +5000000", "", "cpu", "a", true, 5, {"f=1"}},
      {"cpu f=1", "ilp: measurement and an entity tag are required"},
      {"cpu,entity= f=1", "ilp: measurement and an entity tag are required"},
      {",entity=a f=1", "ilp: measurement and an entity tag are required"},
      {"cpu,entity=a f=1 12.5", "ilp: bad timestamp \"12.5\""},
      {"cpu,entity=a f=1 9223372036854775808", "ilp: bad timestamp \"9223372036854775808\""},
      {"cpu,entity=a f=1 ", "ilp: malformed line"},
      {"cpu,entity=a f=1 2 3", "ilp: malformed line"},
  };
  ILPLine l;  // reused across lines, as a connection does
  for (const Case& c : cases) {
    // Reuse must not leak old values: the first case leaves HasTS true and a time of
    // 1700000000123, and the second, without a timestamp, must come back with false and 0.
    Error err = parseILPLine(c.line, l);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.line;
      continue;
    }
    ASSERT_OK(err) << c.line;
    EXPECT_EQ(l.Measurement, c.measurement) << c.line;
    EXPECT_EQ(l.Entity, c.entity) << c.line;
    EXPECT_EQ(l.HasTS, c.hasTS) << c.line;
    EXPECT_EQ(l.TSMs, c.ts) << c.line;
    // Fields holds views into the parsed line, so they are valid only while that line's bytes
    // live; here the bytes are string literals.
    EXPECT_EQ(l.Fields, c.fields) << c.line;
  }
}

TEST(ILPLine, Fields) {
  ILPField f;
  // The equals sign inside the quotes belongs to the value, and the name is unescaped on its own.
  ASSERT_OK(parseILPField("my\\ f=\"a=b\"", f));
  EXPECT_EQ(f.Name, "my f");
  EXPECT_EQ(f.Value.Val.Str, "a=b");
  ASSERT_OK(parseILPField("=1", f));  // an empty name is not reserved
  EXPECT_EQ(f.Name, "");

  struct Case {
    std::string_view raw;
    std::string_view error;
  };
  // A leading underscore is refused with the same text as the v_ prefix. Errors of the value pass
  // through unchanged and do not name the field.
  Case cases[] = {
      {"novalue", "ilp: bad field \"novalue\""},
      {"v_x=1", "ilp: field \"v_x\" is reserved — the v prefix is the engine's (v_seq rides "
                "every synced table)"},
      {"_x=1", "ilp: field \"_x\" is reserved — the v prefix is the engine's (v_seq rides "
               "every synced table)"},
      {"f=x", "ilp: bad value \"x\""},
      {"f=1.5i", "ilp: bad integer \"1.5i\""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseILPField(c.raw, f).message(), c.error) << c.raw;
}

TEST(ILPCoerce, Table) {
  // The kind alone does not decide the coercion: a bool column is a float64 column with Bool set,
  // and a geo column an int64 column with Geo set.
  auto col = [](record::Kind k, bool isBool = false, bool geo = false) {
    catalog::Channel c;
    c.Kind = k;
    c.Bool = isBool;
    c.Geo = geo;
    return c;
  };
  using record::KindF64, record::KindI64, record::KindString, record::KindBytes;
  catalog::Channel intCol = col(KindI64), floatCol = col(KindF64), boolCol = col(KindF64, true),
                   geoCol = col(KindI64, false, true), strCol = col(KindString),
                   bytesCol = col(KindBytes);
  struct Case {
    const char* what;
    catalog::Channel c;
    std::string_view raw;
    std::string_view error;  // empty: accepted
    record::Kind kind = KindF64;
    double f = 0;
    int64_t i = 0;
  };
  // The expected text is built from the geo parser's own message, so the test checks that it is
  // passed on behind the field prefix without fixing its wording.
  std::string badPoint = "ilp: field \"f\": " + geo::Parse("x").error().message();
  // Both -2^63 and 2^63 are exact doubles, but only the first fits int64, so the upper bound is
  // exclusive. NaN fails as not whole, infinity as out of range. Numbers are not turned into text,
  // and text is not accepted for a bytes column.
  Case cases[] = {
      {"whole float to int", intCol, "2.0", "", KindI64, 0, 2},
      {"bool to int", intCol, "t", "", KindI64, 0, 1},
      {"int to int", intCol, "-3i", "", KindI64, 0, -3},
      {"lowest int64 from a float", intCol, "-9223372036854775808", "", KindI64, 0,
       std::numeric_limits<int64_t>::min()},
      {"fraction to int", intCol, "2.5", "ilp: field \"f\" is int, expects a whole number"},
      {"NaN to int", intCol, "nan", "ilp: field \"f\" is int, expects a whole number"},
      {"2^63 to int", intCol, "9223372036854775808",
       "ilp: field \"f\" value 9.223372036854776e+18 is out of int64 range"},
      {"inf to int", intCol, "inf", "ilp: field \"f\" value +Inf is out of int64 range"},
      {"string to int", intCol, "\"x\"", "ilp: field \"f\" is int64 in the catalog"},
      {"int to float", floatCol, "5i", "", KindF64, 5, 0},
      {"float to float", floatCol, "0.5", "", KindF64, 0.5, 0},
      {"string to float", floatCol, "\"x\"", "ilp: field \"f\" is float64 in the catalog"},
      {"1i to bool", boolCol, "1i", "", KindF64, 1, 0},
      {"0 to bool", boolCol, "0", "", KindF64, 0, 0},
      {"f to bool", boolCol, "f", "", KindF64, 0, 0},
      {"2 to bool", boolCol, "2", "ilp: field \"f\" is bool, expects true/false or 0/1"},
      {"NaN to bool", boolCol, "NaN", "ilp: field \"f\" is bool, expects true/false or 0/1"},
      {"point to geo", geoCol, "\"52.5,13.25\"", "", KindI64, 0, geo::Parse("52.5,13.25").value()},
      {"number to geo", geoCol, "1", "ilp: field \"f\" is geo, expects \"lat,lon\""},
      {"bad point to geo", geoCol, "\"x\"", badPoint},
      {"string to string", strCol, "\"x\"", "", KindString},
      {"number to string", strCol, "1", "ilp: field \"f\" is string in the catalog"},
      {"string to bytes", bytesCol, "\"x\"", "ilp: field \"f\" is bytes in the catalog"},
  };
  for (const Case& c : cases) {
    // Coercion changes the value in place, so each case parses its own.
    ILPValue v = parseILPValue(c.raw).value();
    Error err = coerceILPValue("f", v, c.c);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.what;
      continue;
    }
    ASSERT_OK(err) << c.what;
    EXPECT_EQ(v.Val.Kind, c.kind) << c.what;
    // After a conversion the member of the old kind must be zero again: 2.0 into an int column
    // leaves F64 at 0 and I64 at 2.
    EXPECT_EQ(v.Val.F64, c.f) << c.what;
    EXPECT_EQ(v.Val.I64, c.i) << c.what;
  }
}

TEST(ILPMessages, CatalogRefusalsAndReport) {
  EXPECT_EQ(errILPRowsTable("reg").message(),
            "ilp: \"reg\" is a rows table — ILP carries observations, not registry rows");
  EXPECT_EQ(errILPEntityNotUUID("x", "t").message(),
            "ilp: entity \"x\" is not a UUID — table \"t\" declares ENTITY UUID");
  // The whole text is compared, so key order, spacing and the unquoted row count are all part of
  // the expected payload.
  EXPECT_EQ(ingestReportPayload(3, "metrics"), "{\"event\":\"ingest\",\"rows\":3,\"db\":\"metrics\"}");
}

TEST(ILPReader, LinesCommentsAndBlanks) {
  std::string in = "a 1\r\n\n   \n# comment\n  #indented comment\n  b 2  \r\nlast line";
  // Chunks of one byte separate each carriage return from its line feed, chunks of five break
  // lines in the middle, and the largest holds the whole input. The lines must come out the same.
  for (size_t chunk : {size_t(1), size_t(5), size_t(1 << 20)}) {
    ChunkStream s(in, chunk);
    ILPLineReader r(&s);
    std::vector<std::string> kept;
    int lines = 0;
    std::string_view line;
    for (;;) {
      Result<bool> more = r.Next(&line);
      ASSERT_OK(more);
      if (!*more) break;
      lines++;
      std::string_view content;
      // The content is a view into the reader's buffer that the next call may overwrite, so it is
      // copied into a string here.
      if (ilpLineContent(line, &content)) kept.emplace_back(content);
    }
    // The reader hands out blank and comment lines too, which makes seven; dropping them is left
    // to ilpLineContent, which keeps three.
    EXPECT_EQ(lines, 7) << chunk;
    EXPECT_EQ(kept, (std::vector<std::string>{"a 1", "b 2", "last line"})) << chunk;
  }
}

TEST(ILPReader, LineLengthLimit) {
  // A line of 1 MiB with its line feed fits; 2 MiB without one ends the connection.
  std::string fits(ILPLineReader::kMaxLine - 1, 'x');
  ChunkStream ok(fits + "\nnext\n", 65536);
  ILPLineReader r(&ok);
  std::string_view line;
  ASSERT_TRUE(r.Next(&line).value());
  EXPECT_EQ(line.size(), fits.size());
  // The first line with its line feed filled the buffer to its limit, so the reader must reuse
  // that room before it can take this one.
  ASSERT_TRUE(r.Next(&line).value());
  EXPECT_EQ(line, "next");
  // A line feed at the end of the stream closes the last line and does not begin another, empty
  // one.
  EXPECT_FALSE(r.Next(&line).value());

  ChunkStream tooLong("a 1\n" + std::string(2 << 20, 'y'), 65536);
  ILPLineReader r2(&tooLong);
  ASSERT_TRUE(r2.Next(&line).value());
  Result<bool> more = r2.Next(&line);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().Is(ErrILPLineTooLong));
  // The bound is the 4 bytes of the first line plus one full buffer of 1 MiB: the reader must give
  // up once the buffer is full, not read all 2 MiB first.
  EXPECT_LE(tooLong.consumed(), size_t(ILPLineReader::kMaxLine + 4));
}

TEST(ILPReader, BufferedLines) {
  ChunkStream s("a 1\nb 2\nc", 4096);
  ILPLineReader r(&s);
  std::string_view line;
  ASSERT_TRUE(r.Next(&line).value());
  EXPECT_TRUE(r.HasBufferedLine());  // "b 2" arrived with the first read
  ASSERT_TRUE(r.Next(&line).value());
  // The server flushes its pending rows before waiting on the socket, and asks this first. A true
  // answer for a partial line would let it wait while still holding the rows and their table lock.
  EXPECT_FALSE(r.HasBufferedLine());  // "c" still lacks its end
  // Only the end of the stream completes this line, so Next has to go back to the stream before it
  // can hand it out.
  ASSERT_TRUE(r.Next(&line).value());
  EXPECT_EQ(line, "c");
}

}  // namespace
}  // namespace vorn::server
