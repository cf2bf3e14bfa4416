// Column coders: golden bytes of the documented examples, mode choice, round trips of
// awkward values, and the checks every decoder makes on damaged input.
#include "base/hex.h"
#include "enc/enc.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "enc/bit_stream.h"
#include "testing/testing.h"

namespace vorn::enc {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(char(c));
  return s;
}

std::string F64(std::vector<double> v) {
  std::string out;
  EncodeF64(v, out);
  return out;
}
std::string TS(std::vector<int64_t> v) {
  std::string out;
  EncodeTS(v, out);
  return out;
}
std::string Str(std::vector<std::string> v) {
  std::string out;
  EncodeStr(v, out);
  return out;
}

TEST(EncGolden, DocumentedExamples) {
  EXPECT_EQ(HexBytes(F64({1.0, 1.0, 2.0})), "03 3f f0 00 00 00 00 00 00 61 2b ff 80");
  EXPECT_EQ(HexBytes(F64({1.5})), "01 3f f8 00 00 00 00 00 00");
  EXPECT_EQ(HexBytes(TS({1000, 2000, 3000, 3999})), "04 d0 0f d0 0f 00 01");
  EXPECT_EQ(HexBytes(Str({"a", "a", "b", "a"})), "00 04 02 01 61 01 62 00 02 01 01 00 01");
  // Empty lists.
  EXPECT_EQ(HexBytes(F64({})), "00");
  EXPECT_EQ(HexBytes(TS({})), "00");
  EXPECT_EQ(HexBytes(Str({})), "01 00");
  // Five equal values: one dictionary entry, one run.
  EXPECT_EQ(HexBytes(Str({"x", "x", "x", "x", "x"})), "00 05 01 01 78 00 05");

  std::vector<double> f;
  ASSERT_OK(DecodeF64(Bytes({0x03, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x61, 0x2b, 0xff, 0x80}), f));
  EXPECT_EQ(f, (std::vector<double>{1.0, 1.0, 2.0}));
  std::vector<int64_t> t;
  ASSERT_OK(DecodeTS(Bytes({0x04, 0xd0, 0x0f, 0xd0, 0x0f, 0x00, 0x01}), t));
  EXPECT_EQ(t, (std::vector<int64_t>{1000, 2000, 3000, 3999}));
  std::vector<std::string> s;
  ASSERT_OK(DecodeStr(Bytes({0, 4, 2, 1, 'a', 1, 'b', 0, 2, 1, 1, 0, 1}), s));
  EXPECT_EQ(s, (std::vector<std::string>{"a", "a", "b", "a"}));
}

TEST(EncGolden, EmptyColumnsDecodeEmpty) {
  std::vector<double> f{1};
  std::vector<int64_t> t{1};
  std::vector<std::string> s{"x"};
  ASSERT_OK(DecodeF64(Bytes({0}), f));
  ASSERT_OK(DecodeTS(Bytes({0}), t));
  ASSERT_OK(DecodeStr(Bytes({1, 0}), s));
  EXPECT_TRUE(f.empty());
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(s.empty());
  // Count 0 decodes empty whatever the mode byte, also one no coder writes.
  for (int mode = 0; mode < 256; mode++) {
    s = {"x"};
    ASSERT_OK(DecodeStr(Bytes({mode, 0}), s)) << mode;
    EXPECT_TRUE(s.empty());
  }
}

TEST(EncFloat, AwkwardValuesRoundTripBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::bit_cast<double>(uint64_t(0x7ff0000000000001)),  // signalling NaN
                           std::bit_cast<double>(uint64_t(0xfff8dead0000beef)),  // negative NaN payload
                           inf,
                           -inf,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           1.0,
                           -1.0,
                           1.0,
                           0.1,
                           std::bit_cast<double>(uint64_t(1)),
                           std::bit_cast<double>(~uint64_t(0))};
  std::string b = F64(v);
  std::vector<double> got;
  ASSERT_OK(DecodeF64(b, got));
  ASSERT_EQ(got.size(), v.size());
  for (size_t i = 0; i < v.size(); i++)
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(v[i])) << i;
}

TEST(EncFloat, ConstantColumnCostsOneBitPerFurtherValue) {
  for (size_t n : {1, 2, 8, 9, 100, 1001}) {
    std::vector<double> v(n, 42.5);
    std::string b = F64(v);
    size_t bits = 64 + (n - 1);
    EXPECT_EQ(b.size(), size_t(UvarintLen(n)) + (bits + 7) / 8) << n;
  }
}

// Random columns of different shapes, covering window reuse with wide windows and the
// split writes of more than 51 meaningful bits.
TEST(EncFloat, RandomColumnsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int shape = 0; shape < 4; shape++) {
    for (size_t n : {1, 2, 3, 17, 1000, 8192}) {
      std::vector<double> v(n);
      double walk = 100;
      for (size_t i = 0; i < n; i++) {
        switch (shape) {
          case 0: v[i] = std::bit_cast<double>(rng()); break;
          case 1: walk += double(int64_t(rng() % 200) - 100) / 100; v[i] = walk; break;
          case 2: v[i] = double(rng() % 4); break;
          case 3: v[i] = std::bit_cast<double>(rng() & 0x800000000000000full) ; break;
        }
      }
      std::string b = F64(v);
      std::vector<double> got;
      ASSERT_OK(DecodeF64(b, got)) << shape << " " << n;
      ASSERT_EQ(got.size(), n);
      for (size_t i = 0; i < n; i++)
        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(v[i])) << i;
    }
  }
}

TEST(EncFloat, DecoderCornerWindows) {
  const uint64_t first = std::bit_cast<uint64_t>(3.25);
  auto column = [&](auto&& writeRest) {
    std::string b(64, '\0');
    BitWriter w(b.data());
    w.Write(first, 64);
    writeRest(w);
    b.resize(w.Finish());
    std::string col;
    PutUvarint(col, 2);
    return col + b;
  };
  std::vector<double> got;
  // A reuse before any window has width 0: the previous value repeats.
  ASSERT_OK(DecodeF64(column([](BitWriter& w) { w.Write(2, 2); }), got));
  EXPECT_EQ(got, (std::vector<double>{3.25, 3.25}));
  // lead + sig above 64: the window's bits are read and the XOR is 0.
  ASSERT_OK(DecodeF64(column([](BitWriter& w) {
                          w.Write((3 << 11) | (31 << 6) | 63, 13);
                          w.Write(~uint64_t(0), 64);
                        }),
                        got));
  EXPECT_EQ(got, (std::vector<double>{3.25, 3.25}));
  // The same window announced but its bits missing.
  EXPECT_TRUE(DecodeF64(column([](BitWriter& w) { w.Write((3 << 11) | (31 << 6) | 63, 13); }), got)
                  .Is(ErrTruncated));
  EXPECT_TRUE(got.empty());
}

// The decoder reads most values from one loaded word and the last bytes bit by bit with
// checks. Windows of every width, new and reused, starting at every bit offset, with NaN
// payloads, -0.0 and infinities among the values, decode exactly through both paths
// (trailing bytes let the one-word path reach them; without, the checked path does).
TEST(EncFloat, EveryWindowWidthAtEveryOffset) {
  std::mt19937_64 rng(5);
  const uint64_t specials[] = {std::bit_cast<uint64_t>(-0.0), std::bit_cast<uint64_t>(0.0),
                               0x7ff8000000000000, 0x7ff0000000000001, 0xfff8dead0000beef,
                               0x7ff0000000000000, 0xfff0000000000000, 1, ~uint64_t(0),
                               std::bit_cast<uint64_t>(3.25)};
  size_t special = 0;
  std::vector<double> all;  // every case in one long column as well
  for (int sig = 1; sig <= 64; sig++) {
    for (int lead : {0, 1, 7, 31, 40}) {
      if (lead + sig > 64) continue;
      int trail = 64 - lead - sig;
      uint64_t mask = (sig == 64 ? ~uint64_t(0) : ((uint64_t(1) << sig) - 1)) << trail;
      uint64_t ends = (uint64_t(1) << (63 - lead)) | (uint64_t(1) << trail);
      for (int offset = 0; offset < 8; offset++) {
        uint64_t cur = specials[special++ % std::size(specials)];
        std::vector<double> v;
        auto push = [&](uint64_t bits) {
          cur = bits;
          v.push_back(std::bit_cast<double>(cur));
        };
        push(cur);
        for (int i = 0; i < offset; i++) push(cur);  // one bit each
        push(cur ^ ends);                            // a new window of exactly sig bits
        push(cur ^ ends);                            // reused, both ends set
        push(cur ^ ((rng() & mask) | (uint64_t(1) << trail)));  // reused
        push(specials[special++ % std::size(specials)]);
        std::string b = F64(v);
        for (size_t junk : {0, 7, 16, 24}) {
          std::vector<double> got(3, 1.0);  // a reused output of another size
          ASSERT_OK(DecodeF64(b + std::string(junk, '\xff'), got, v.size()));
          ASSERT_EQ(got.size(), v.size());
          for (size_t i = 0; i < v.size(); i++)
            ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(v[i]))
                << sig << " " << lead << " " << offset << " " << junk << " " << i;
        }
        all.insert(all.end(), v.begin(), v.end());
      }
    }
  }
  std::string b = F64(all);
  std::vector<double> got;
  ASSERT_OK(DecodeF64(b, got));
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); i++)
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(all[i])) << i;
  // Cut anywhere, the column is truncated (and the output left empty).
  for (size_t len = 0; len < b.size(); len += 1 + len / 256) {
    got.assign(1, 1.0);
    ASSERT_TRUE(DecodeF64(std::string_view(b).substr(0, len), got).Is(ErrTruncated)) << len;
    ASSERT_TRUE(got.empty());
  }
}

// Runs of one-byte varints are read eight at a time: long varints at every position within
// such a group, columns of every length modulo 8, and cuts inside a group.
TEST(EncInt, OneByteRunsAroundLongVarints) {
  for (size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 33}) {
    for (size_t big = 0; big < n; big++) {
      std::vector<int64_t> v(n);
      int64_t t = 1766000000000;
      for (size_t i = 0; i < n; i++) {
        t += i == big ? 1000000007 : 10000 + int64_t(i % 3);
        v[i] = i == big && n > 5 ? std::numeric_limits<int64_t>::min() + int64_t(i) : t;
      }
      std::string b = TS(v);
      std::vector<int64_t> got;  // exactly n slots: a write past them trips the sanitizer
      ASSERT_OK(DecodeTS(b, got)) << n << " " << big;
      ASSERT_EQ(got, v) << n << " " << big;
      got.assign(40, 7);  // a reused output of another size
      ASSERT_OK(DecodeTS(b + "\x01\x02\x03\x04\x05\x06\x07\x08\x09", got));
      ASSERT_EQ(got, v);
      for (size_t len = 0; len < b.size(); len++) {
        ASSERT_TRUE(DecodeTS(std::string_view(b).substr(0, len), got).Is(ErrTruncated)) << len;
        ASSERT_TRUE(got.empty());
      }
    }
  }
}

TEST(EncInt, ExtremesAndRandomRoundTrip) {
  const int64_t mx = std::numeric_limits<int64_t>::max(), mn = std::numeric_limits<int64_t>::min();
  std::vector<std::vector<int64_t>> cases = {
      {mx, mn, mx, mn, 0, -1, mx},
      {mn},
      {0, mx},
      {mx, mx, mx},
      {-5, 3, -1000000007, 1LL << 40},
  };
  std::mt19937_64 rng(11);
  std::vector<int64_t> r(5000), ts(5000);
  for (size_t i = 0; i < r.size(); i++) {
    r[i] = int64_t(rng());
    ts[i] = 1700000000000 + int64_t(i) * 1000 + int64_t(rng() % 7) - 3;
  }
  cases.push_back(r);
  cases.push_back(ts);
  for (const auto& v : cases) {
    std::vector<int64_t> got;
    ASSERT_OK(DecodeTS(TS(v), got));
    EXPECT_EQ(got, v);
  }
}

// Every strict prefix of a column lacks bytes a value needs.
TEST(EncDecode, EveryPrefixIsTruncated) {
  std::mt19937_64 rng(3);
  std::vector<double> f(50);
  std::vector<int64_t> t(50);
  std::vector<std::string> s(50);
  for (int i = 0; i < 50; i++) {
    f[i] = double(rng() % 1000) / 8;
    t[i] = int64_t(rng() % 100000);
    s[i] = std::string(1 + rng() % 3, char('a' + rng() % 3));
  }
  std::string bf = F64(f), bt = TS(t), bs = Str(s);
  ASSERT_EQ(bs[0], 0);  // dictionary mode
  for (size_t len = 0; len < bf.size(); len++) {
    std::vector<double> got{1};
    EXPECT_TRUE(DecodeF64(std::string_view(bf).substr(0, len), got).Is(ErrTruncated)) << len;
    EXPECT_TRUE(got.empty());
  }
  for (size_t len = 0; len < bt.size(); len++) {
    std::vector<int64_t> got{1};
    EXPECT_TRUE(DecodeTS(std::string_view(bt).substr(0, len), got).Is(ErrTruncated)) << len;
    EXPECT_TRUE(got.empty());
  }
  for (size_t len = 0; len < bs.size(); len++) {
    std::vector<std::string> got{"x"};
    EXPECT_TRUE(DecodeStr(std::string_view(bs).substr(0, len), got).Is(ErrTruncated)) << len;
    EXPECT_TRUE(got.empty());
  }
  // Trailing bytes after the last value are ignored.
  std::vector<int64_t> got;
  ASSERT_OK(DecodeTS(bt + "junk", got));
  EXPECT_EQ(got, t);
}

TEST(EncDecode, CountsBoundedByBytesAndLimit) {
  std::vector<double> f;
  std::vector<int64_t> t;
  std::vector<std::string> s;
  // A float count above eight per byte left, an int count above one per byte left.
  EXPECT_TRUE(DecodeF64(Bytes({0x11, 0, 0}), f).Is(ErrTruncated));
  EXPECT_TRUE(DecodeTS(Bytes({0x03, 0, 0}), t).Is(ErrTruncated));
  EXPECT_TRUE(DecodeF64(Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), f).Is(ErrTruncated));
  // Malformed counts: unterminated, and a tenth byte above 1.
  EXPECT_TRUE(DecodeTS(Bytes({0x80}), t).Is(ErrTruncated));
  EXPECT_TRUE(DecodeTS(Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0}), t)
                  .Is(ErrTruncated));
  // A value varint whose tenth byte is above 1, with and without bytes after it.
  std::string overlong = Bytes({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
  EXPECT_TRUE(DecodeTS(overlong, t).Is(ErrTruncated));
  EXPECT_TRUE(DecodeTS(overlong + "pad", t).Is(ErrTruncated));
  overlong.back() = 0x01;
  ASSERT_OK(DecodeTS(overlong + "pad", t));
  EXPECT_EQ(t, std::vector<int64_t>{int64_t(1) << 62});  // zigzag of 2^63
  // A dictionary larger than the bytes after it.
  EXPECT_TRUE(DecodeStr(Bytes({0, 1, 5, 1, 'a'}), s).Is(ErrTruncated));

  // The caller's limit.
  std::string bf = F64(std::vector<double>(10, 1.0)), bt = TS(std::vector<int64_t>(10, 7)),
              bs = Str(std::vector<std::string>(10, "v"));
  EXPECT_TRUE(DecodeF64(bf, f, 9).Is(ErrTruncated));
  EXPECT_TRUE(DecodeTS(bt, t, 9).Is(ErrTruncated));
  EXPECT_TRUE(DecodeStr(bs, s, 9).Is(ErrTruncated));
  EXPECT_OK(DecodeF64(bf, f, 10));
  EXPECT_OK(DecodeTS(bt, t, 10));
  EXPECT_OK(DecodeStr(bs, s, 10));
  EXPECT_EQ(s.size(), 10u);

  // One run may stand for any number of values: a huge claim fails before any room is made,
  // with or without a limit from the caller.
  std::string huge = Bytes({0});
  PutUvarint(huge, uint64_t(1) << 40);
  huge += Bytes({1, 1, 'a', 0});
  PutUvarint(huge, uint64_t(1) << 40);
  EXPECT_TRUE(DecodeStr(huge, s, 8192).Is(ErrTruncated));
  EXPECT_TRUE(DecodeStr(huge, s).Is(ErrTruncated));
}

TEST(EncText, ModeChoice) {
  auto distinct = [](size_t k, size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++) v.push_back("value-" + std::to_string(i % k));
    return v;
  };
  struct Case {
    size_t k, n;
    int mode;
  } cases[] = {
      {1, 5, 0},       {16, 16, 0},      {17, 68, 0},   {17, 67, 1},
      {4096, 16384, 0}, {4096, 16383, 1}, {4097, 40000, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> v = distinct(c.k, c.n);
    std::string b = Str(v);
    EXPECT_EQ(int(b[0]), c.mode) << c.k << " of " << c.n;
    std::vector<std::string> got;
    ASSERT_OK(DecodeStr(b, got, c.n));
    EXPECT_EQ(got, v);
  }
  // The string_view overload writes the same bytes; odd bytes and empty values survive.
  std::vector<std::string> odd = {"", std::string("\0\xff", 2), "", "é", std::string(300, 'z'), ""};
  std::vector<std::string_view> views(odd.begin(), odd.end());
  std::string viaViews;
  EncodeStr(std::span<const std::string_view>(views), viaViews);
  EXPECT_EQ(viaViews, Str(odd));
  std::vector<std::string> got;
  ASSERT_OK(DecodeStr(viaViews, got));
  EXPECT_EQ(got, odd);
  // Encoders append.
  std::string dst = "prefix";
  EncodeStr(std::span<const std::string>(odd), dst);
  EXPECT_EQ(dst, "prefix" + viaViews);
}

// The run-by-run encoder against the value-by-value one on the list the runs spell out, in
// every mode and at the mode boundaries: the same bytes.
TEST(EncText, RunsEncodeLikeTheListTheySpellOut) {
  auto names = [](int k, const char* stem) {
    std::vector<std::string> v;
    for (int i = 0; i < k; i++) v.push_back(fmt::format("{}-{:05d}", stem, i));
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::vector<uint32_t> counts;
  };
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"only empty runs", {"a", "b"}, {0, 0}},
      {"one run", {"dev-1"}, {1000}},
      {"entities of a block", names(16, "dev"), std::vector<uint32_t>(16, 64)},
      {"equal neighbours join one run", {"a", "a", "b", "a", "a"}, {3, 2, 1, 4, 5}},
      {"empty runs between equal values", {"a", "b", "a"}, {2, 0, 3}},
      {"empty and odd bytes", {"", std::string("\0\xff", 2), "", std::string(300, 'z')}, {1, 2, 3, 4}},
      {"17 values, 68 rows: still a dictionary", names(17, "e"), std::vector<uint32_t>(17, 4)},
      {"17 values, 67 rows: a compressed list", names(17, "e"), [] {
         std::vector<uint32_t> c(17, 4);
         c[0] = 3;
         return c;
       }()},
      {"4096 values: a dictionary", names(4096, "s"), std::vector<uint32_t>(4096, 5)},
      {"4097 values: a compressed list", names(4097, "s"), std::vector<uint32_t>(4097, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string_view> list;
    for (size_t i = 0; i < c.counts.size(); i++) list.insert(list.end(), c.counts[i], std::string_view(c.values[i]));
    std::string want = "kept", got = "kept";
    EncodeStr(std::span<const std::string_view>(list), want);
    EncodeStrRuns(c.values, c.counts, got);
    EXPECT_EQ(HexBytes(got), HexBytes(want));
    std::vector<std::string> back;
    ASSERT_OK(DecodeStr(std::string_view(got).substr(4), back, list.size()));
    EXPECT_EQ(back, std::vector<std::string>(list.begin(), list.end()));
  }
}

TEST(EncText, DamagedColumns) {
  std::vector<std::string> s;
  struct Case {
    const char* name;
    std::string bytes;
  } truncated[] = {
      {"empty input", ""},
      {"missing count", Bytes({0})},
      {"malformed count", Bytes({1, 0x80})},
      {"index 3 of 3 entries", Bytes({0, 2, 3, 1, 'a', 1, 'b', 1, 'c', 3, 2})},
      {"runs past the count", Bytes({0, 4, 2, 1, 'a', 1, 'b', 0, 2, 1, 3})},
      {"run of zero", Bytes({0, 2, 1, 1, 'a', 0, 0, 0, 2})},
      {"missing run", Bytes({0, 4, 2, 1, 'a', 1, 'b', 0, 2})},
      {"entry past the end", Bytes({0, 1, 1, 9, 'a'})},
  };
  std::vector<std::string_view> views;
  std::string buf;
  for (const Case& c : truncated) {
    s = {"x"};
    EXPECT_TRUE(DecodeStr(c.bytes, s).Is(ErrTruncated)) << c.name;
    EXPECT_TRUE(s.empty()) << c.name;
    views.assign(3, "x");
    EXPECT_TRUE(DecodeStrViews(c.bytes, views, buf).Is(ErrTruncated)) << c.name;
    EXPECT_TRUE(views.empty()) << c.name;
  }
  Error err = DecodeStr(Bytes({2, 1, 0}), s);
  EXPECT_EQ(err.message(), "enc: unknown string mode 2");
  EXPECT_EQ(DecodeStr(Bytes({0xff, 1}), s).message(), "enc: unknown string mode 255");

  // Mode 1: garbage instead of a frame, a count beyond the list, a frame that declares an
  // absurd size for its bytes.
  err = DecodeStr(Bytes({1, 1, 1, 2, 3, 4, 5, 6, 7, 8}), s);
  EXPECT_EQ(err.message().rfind("enc: zstd: ", 0), 0u) << err.message();
  std::string list;
  PutUvarint(list, 1);
  list += "a";
  std::string col = Bytes({1, 3});
  ZstdCompress(list, col);
  EXPECT_TRUE(DecodeStr(col, s).Is(ErrTruncated));  // 3 values, 2 decompressed bytes
  std::string bomb = Bytes({1, 1, 0x28, 0xb5, 0x2f, 0xfd, 0xe0});
  for (int i = 0; i < 8; i++) bomb.push_back(i == 5 ? 1 : 0);  // content size 2^40
  bomb += Bytes({0x09, 0, 0, 'a'});  // one raw block of one byte
  err = DecodeStr(bomb, s);
  EXPECT_EQ(err.message().rfind("enc: zstd: ", 0), 0u) << err.message();
  EXPECT_TRUE(s.empty());
  for (const std::string& b : {Bytes({2, 1, 0}), Bytes({1, 1, 1, 2, 3, 4, 5, 6, 7, 8}), col, bomb}) {
    views.assign(3, "x");
    EXPECT_EQ(DecodeStrViews(b, views, buf).message(), DecodeStr(b, s).message()) << HexBytes(b);
    EXPECT_TRUE(views.empty());
  }
}

// The view decoder gives what the copying one gives, into reused outputs of any size: views
// of the column for dictionaries, of the reused buffer for compressed lists.
TEST(EncText, ViewsMatchCopies) {
  std::vector<std::string> ids, walk, big;
  for (int i = 0; i < 3000; i++) ids.push_back("user-" + std::to_string(i * 7919 % 100003));
  for (int i = 0; i < 3000; i++) walk.push_back(i % 700 < 350 ? "ok" : "warn");
  for (int i = 0; i < 20; i++) big.push_back(std::string(size_t(100 + i), char('a' + i)));
  std::vector<std::string> cols = {Str(ids), Str(walk), Str(big), Str({}), Str({"x"}),
                                   Bytes({7, 0}), Str({"", "", "a", ""})};
  std::vector<std::string_view> views;
  std::string buf;
  for (int pass = 0; pass < 2; pass++) {
    for (size_t c = 0; c < cols.size(); c++) {
      // The second pass goes backwards: every output is reused after a larger or smaller one.
      const std::string& b = cols[pass == 0 ? c : cols.size() - 1 - c];
      std::vector<std::string> want;
      ASSERT_OK(DecodeStr(b, want));
      ASSERT_OK(DecodeStrViews(b, views, buf));
      ASSERT_EQ(std::vector<std::string>(views.begin(), views.end()), want);
      bool dict = !b.empty() && b[0] == 0;
      for (std::string_view v : views) {
        if (v.empty()) continue;
        const char* owner = dict ? b.data() : buf.data();
        size_t ownerLen = dict ? b.size() : buf.size();
        EXPECT_TRUE(v.data() >= owner && v.data() + v.size() <= owner + ownerLen);
      }
    }
  }
  // A limit below the count.
  EXPECT_TRUE(DecodeStrViews(Str(walk), views, buf, 2999).Is(ErrTruncated));
  EXPECT_TRUE(views.empty());
}

// A frame without a content size (as streaming compressors write them) still decodes, and
// bytes after the frame are ignored.
TEST(EncText, FrameWithoutContentSize) {
  // magic, descriptor without size, window 1 KiB, last raw block of 2 bytes: "\x01" "a"
  std::string col = Bytes({1, 1, 0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x11, 0x00, 0x00, 0x01, 'a'});
  std::vector<std::string> s;
  ASSERT_OK(DecodeStr(col, s));
  EXPECT_EQ(s, (std::vector<std::string>{"a"}));
  ASSERT_OK(DecodeStr(col + "trailing", s));
  EXPECT_EQ(s, (std::vector<std::string>{"a"}));
}

TEST(EncZstd, ExactLengthOrError) {
  std::string src;
  for (int i = 0; i < 100000; i++) src += std::to_string(i % 977);
  std::string frame = "keep";
  ZstdCompress(src, frame);
  ASSERT_EQ(frame.substr(0, 4), "keep");
  frame.erase(0, 4);
  EXPECT_LT(frame.size(), src.size() / 4);
  std::string out = "stale";
  ASSERT_OK(ZstdDecompress(frame, src.size(), out));
  EXPECT_EQ(out, src);
  for (size_t want : {src.size() - 1, src.size() + 1, size_t(0)}) {
    Error err = ZstdDecompress(frame, want, out);
    EXPECT_EQ(err.message().rfind("enc: zstd: ", 0), 0u) << want;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(ZstdDecompress("not a frame", 10, out).ok());
  EXPECT_FALSE(ZstdDecompress(frame.substr(0, frame.size() / 2), src.size(), out).ok());
  // An empty input compresses to a frame of no content.
  std::string empty;
  ZstdCompress("", empty);
  ASSERT_OK(ZstdDecompress(empty, 0, out));
  EXPECT_TRUE(out.empty());
}

// Frames of every size class (under and over the room threshold, one and several zstd
// blocks, compressed and stored raw) decode exactly into one reused output, growing and
// shrinking it; the working room past the size never shows.
TEST(EncZstd, ReusedOutputAcrossFrameSizes) {
  std::mt19937_64 rng(9);
  std::string out;
  for (size_t size : {300000, 0, 1, 4095, 4096, 70000, 131072, 131073, 17, 1100000, 300000}) {
    for (bool random : {false, true}) {
      std::string src(size, '\0');
      for (size_t i = 0; i < size; i++) src[i] = random ? char(rng()) : char('a' + i % 7 + i / 5000 % 3);
      std::string frame;
      ZstdCompress(src, frame);
      ASSERT_OK(ZstdDecompress(frame, size, out)) << size << random;
      ASSERT_EQ(out.size(), size);
      ASSERT_TRUE(out == src) << size << random;
      EXPECT_FALSE(ZstdDecompress(frame, size + 1, out).ok());
      EXPECT_TRUE(out.empty());
    }
  }
  // A frame without a content size gets exactly the expected room.
  std::string noSize = Bytes({0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x11, 0x00, 0x00, 0x01, 'a'});
  ASSERT_OK(ZstdDecompress(noSize, 2, out));
  EXPECT_EQ(out, "\x01" "a");
  EXPECT_FALSE(ZstdDecompress(noSize, 1, out).ok());
  EXPECT_FALSE(ZstdDecompress(noSize, 3, out).ok());
  EXPECT_TRUE(out.empty());
}

// The shared contexts serve many threads at once.
TEST(EncZstd, ConcurrentCallers) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &failures] {
      std::vector<std::string> v;
      for (int i = 0; i < 300; i++) v.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
      for (int round = 0; round < 50; round++) {
        std::string b;
        EncodeStr(std::span<const std::string>(v), b);
        std::vector<std::string> got;
        if (b[0] != 1 || !DecodeStr(b, got).ok() || got != v) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorn::enc
