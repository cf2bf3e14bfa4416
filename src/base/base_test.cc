// Tests of errors as values, byte primitives, CRC-32C, quoting and the ASCII text helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "base/base.h"
#include "testing/testing.h"

namespace vorn {
namespace {

inline const Error ErrTestSentinel = Error::Sentinel("test: sentinel");

Result<int> parsePositive(int v) {
  if (v <= 0) return Errorf("test: {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  ASSIGN_OR_RETURN(int x, parsePositive(v));
  return 2 * x;
}

// The arguments are checked in order, so the first one that is not positive decides the error
// returned; the values inside the results are dropped.
Error checkBoth(int a, int b) {
  RETURN_IF_ERROR(parsePositive(a));
  RETURN_IF_ERROR(parsePositive(b));
  return Error();
}

TEST(Error, SentinelIdentityThroughWrapAndJoin) {
  // Identity does not come from the text: a new error with the sentinel's exact message must not
  // match it.
  Error same_text = Error::New("test: sentinel");
  EXPECT_FALSE(same_text.Is(ErrTestSentinel));
  EXPECT_TRUE(ErrTestSentinel.Is(ErrTestSentinel));

  Error wrapped = Wrapf(ErrTestSentinel, "{} at offset {}", ErrTestSentinel.message(), 12);
  EXPECT_EQ(wrapped.message(), "test: sentinel at offset 12");
  EXPECT_TRUE(wrapped.Is(ErrTestSentinel));
  Error twice = Wrapf(wrapped, "outer: {}", wrapped.message());
  EXPECT_TRUE(twice.Is(ErrTestSentinel));

  // The errno sits in one branch and the sentinel two wraps deep in the other, so both lookups
  // have to search the whole joined error.
  Error joined = Error::Join(Error::FromErrno(ENOSPC, "write"), twice);
  EXPECT_TRUE(joined.Is(ErrTestSentinel));
  EXPECT_EQ(joined.Errno(), ENOSPC);
  EXPECT_NE(joined.message().find('\n'), std::string::npos);
  EXPECT_TRUE(Error::Join(Error(), ErrTestSentinel).Is(ErrTestSentinel));

  Error ok;
  EXPECT_OK(ok);
  EXPECT_FALSE(ok.Is(ErrTestSentinel));
  EXPECT_TRUE(ok.message().empty());
}

TEST(Error, SQLStateAndMacros) {
  Error e = Error::New("duplicate").WithSQLState("23505");
  EXPECT_EQ(e.SQLState(), "23505");
  EXPECT_EQ(Wrapf(e, "x").SQLState(), "23505");
  EXPECT_TRUE(Error::New("plain").SQLState().empty());

  // Table and constraint travel through wraps and joins and keep the error's identity.
  const Error sentinel = Error::Sentinel("dup");
  Error named = Error::Wrap(sentinel, "dup \"c\"").WithSQLState("23505").WithConstraint("c");
  EXPECT_EQ(named.Constraint(), "c");
  EXPECT_TRUE(named.Table().empty());
  // Only the table is set on the outer error; the constraint, SQLSTATE and identity checked below
  // have to be found through the wrap.
  Error placed = Wrapf(named, "outer").WithTable("users");
  EXPECT_EQ(placed.message(), "outer");
  EXPECT_EQ(placed.Table(), "users");
  EXPECT_EQ(placed.Constraint(), "c");
  EXPECT_EQ(placed.SQLState(), "23505");
  EXPECT_TRUE(placed.Is(sentinel));
  EXPECT_EQ(Error::Join(Error::New("first"), placed).Table(), "users");
  EXPECT_EQ(placed.WithTable("orders").Table(), "orders");  // the outermost name wins
  EXPECT_TRUE(Error().WithTable("t").ok());
  EXPECT_TRUE(Error::New("plain").Constraint().empty());

  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().message(), "test: -1 is not positive");
  EXPECT_OK(checkBoth(1, 2));
  EXPECT_EQ(checkBoth(1, 0).message(), "test: 0 is not positive");
}

TEST(Bytes, VarintsRoundTripAndRejectOverlong) {
  // 63 and -64 zig-zag to 126 and 127, the last values that fit one byte; 64 becomes 128 and needs
  // two.
  const int64_t cases[] = {0, 1, -1, 63, -64, 64, 1 << 20, INT64_MAX, INT64_MIN};
  for (int64_t v : cases) {
    std::string b;
    PutVarint(b, v);
    std::string_view in = b;
    int64_t got;
    ASSERT_TRUE(GetVarint(in, &got));
    EXPECT_EQ(got, v);
    EXPECT_TRUE(in.empty());
  }
  std::string b;
  PutVarint(b, -1);
  EXPECT_EQ(b, std::string("\x01", 1));
  PutUvarint(b, UINT64_MAX);
  // b still holds the single byte of -1, so the ten bytes of UINT64_MAX bring it to 11.
  EXPECT_EQ(b.size(), 11u);
  EXPECT_EQ(UvarintLen(UINT64_MAX), 10);

  uint64_t u;
  // Nine bytes carry 63 bits, which leaves room for just one more bit in the tenth. The failed
  // read must also leave the view at its full length.
  std::string_view bad("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);  // tenth byte > 1
  EXPECT_FALSE(GetUvarint(bad, &u));
  EXPECT_EQ(bad.size(), 10u);
  std::string_view cut("\x80\x80", 2);
  EXPECT_FALSE(GetUvarint(cut, &u));
  // The tenth byte, 0x80, is already above 1, so the read fails before it gets to the closing zero
  // byte.
  std::string_view eleven("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11);
  EXPECT_FALSE(GetUvarint(eleven, &u));

  std::string f;
  PutU32(f, 0x01020304);
  PutU16(f, 0xa0b);
  PutU64(f, 0x1122334455667788ull);
  EXPECT_EQ(f.substr(0, 6), std::string("\x04\x03\x02\x01\x0b\x0a", 6));
  EXPECT_EQ(LoadU32(f.data()), 0x01020304u);
  EXPECT_EQ(LoadU16(f.data() + 4), 0xa0bu);
  EXPECT_EQ(LoadU64(f.data() + 6), 0x1122334455667788ull);
}

TEST(Crc32c, CheckValueAndPathsAgree) {
  // 0xE3069283 is the well-known CRC-32C check value of these nine digits. Testing the portable
  // path against it too lets that path serve as the reference below.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(detail::Crc32cPortable(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);

  std::mt19937_64 rng(7);
  std::string data(3 * 4096 * 3 + 123, '\0');
  for (auto& c : data) c = char(rng());
  for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(4095), size_t(3 * 4096),
                     size_t(3 * 4096 + 9), size_t(1536), size_t(1543), size_t(8000), data.size()}) {
    // Starting one byte in makes the input unaligned, and the view is a byte shorter to stay
    // inside data. So 3 * 4096 tests 12287 bytes, just short of one pass of the large stripes,
    // while 3 * 4096 + 9 tests 12296: one pass and one eight-byte step.
    std::string_view s(data.data() + 1, len - (len > 0 ? 1 : 0));
    uint32_t want = detail::Crc32cPortable(0, s.data(), s.size());
    EXPECT_EQ(Crc32c(s), want) << len;
    // The split falls at a third of the input, so the second part starts at varying alignments and
    // the running CRC must carry over between calls.
    size_t half = s.size() / 3;
    EXPECT_EQ(Crc32cExtend(Crc32c(s.substr(0, half)), s.data() + half, s.size() - half), want);
  }
}

// Combining agrees with one pass over the whole, for lengths on both sides of the operator
// tables' seams, and gives the CRC of a slice from two prefix CRCs.
TEST(Crc32c, CombineAndSlices) {
  std::mt19937_64 rng(11);
  std::string data((1 << 20) + 4096, '\0');
  for (auto& c : data) c = char(rng());
  // At 8192 the low table index wraps to 0 and the high one becomes 1; 70000 uses both, as 8 *
  // 8192 + 4464.
  for (size_t lenB : {size_t(0), size_t(1), size_t(255), size_t(8191), size_t(8192), size_t(8193),
                      size_t(70000), size_t(1 << 20)}) {
    std::string_view a(data.data(), 3000), b(data.data() + 3000, lenB);
    uint32_t whole = Crc32cExtend(Crc32c(a), b.data(), b.size());
    // Combining shifts a's CRC past lenB zero bytes and XORs in b's. With 0 in place of b's CRC
    // just the shifted part remains, and XORing that out of whole leaves the CRC of b.
    EXPECT_EQ(Crc32cCombine(Crc32c(a), Crc32c(b), lenB), whole) << lenB;
    // The slice b from the prefixes that end before and after it.
    EXPECT_EQ(whole ^ Crc32cCombine(Crc32c(a), 0, lenB), Crc32c(b)) << lenB;
  }
  // Lengths past the tables (2^26 bytes and more) take the slow path to the same answer.
  std::string zeros(size_t(1) << 26, '\0');
  // 2^26 is 8192 * 8192, the first length the two tables cannot index; five more bytes give the
  // exponent low bits as well, which the repeated squaring has to pick up.
  zeros.append(5, '\0');
  EXPECT_EQ(Crc32cCombine(Crc32c("abc"), Crc32c(zeros), zeros.size()),
            Crc32cExtend(Crc32c("abc"), zeros.data(), zeros.size()));
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  // The cases separate valid UTF-8, which passes through unescaped, from a stray 0xff byte, which
  // comes out as \xff.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteChar('a'), "'a'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
}

// Folding by merely forcing bit 0x20 on would wrongly match '@' (0x40) with '`' (0x60), and 0xc9
// with 0xe9; the cases that expect false guard against that.
TEST(Strings, EqualFoldFoldsOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"entity", "ENTITY", true},
      {"InFiNiTy", "infinity", true},
      {"", "", true},
      {"count", "counts", false},
      {"nan", "nab", false},
      // '@' and '[' sit beside 'A' and 'Z'; '`' and '{' beside 'a' and 'z'.
      {"@[", "`{", false},
      {"caf\xc3\xa9", "CAF\xc3\x89", false},
      {"\xc9", "\xe9", false},
  };
  for (const auto& c : cases) {
    // Both orders are tried because a fold applied to one side alone could still pass in one of
    // them.
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
  // Covers all 256 byte values: 'A' to 'Z' move up by 32, and the rest, bytes above 0x7f included,
  // must come back unchanged.
  for (int b = 0; b < 256; b++) {
    char c = char(b);
    char want = (b >= 'A' && b <= 'Z') ? char(b + 32) : c;
    EXPECT_EQ(AsciiLower(c), want) << b;
  }
}

// NUL, 0xa0 and 0x85 must survive at the ends. The NUL case passes an explicit length, since a
// view built from the bare literal would stop at its first byte.
TEST(Strings, TrimSpaceTakesTheSixASCIISpacesFromBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\r1,2\r\f\v\n\t ", "1,2"},
      {"a b", "a b"},
      {"  inner  space  ", "inner  space"},
      {" \t ", ""},
      {"", ""},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
      {"\xa0x\x85", "\xa0x\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  int spaces = 0;
  for (int b = 0; b < 256; b++) spaces += IsAsciiSpace(char(b));
  // The count rules out a seventh space anywhere in the byte range; the first case above shows
  // which six are trimmed.
  EXPECT_EQ(spaces, 6);
}

}  // namespace
}  // namespace vorn
