// Column coders against byte streams built here bit by bit from the column formats: a
// straightforward reference float writer, hand-made streams the encoder never produces
// (window reuse before any window, windows wider than 64 bits), text columns whose Zstandard
// frames come from another compressor setup, and the boundaries of the text mode choice.
#include <gtest/gtest.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/hex.h"
#include "enc/enc.h"
#include "testing/testing.h"

namespace vorn::enc {
namespace {

// Bit stream, most significant bit of each byte first, zero-padded at the end.
struct BitStream {
  std::string out;
  uint8_t cur = 0;
  int n = 0;
  void Put(uint64_t v, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      cur = uint8_t((cur << 1) | ((v >> i) & 1));
      if (++n == 8) {
        out.push_back(char(cur));
        cur = 0;
        n = 0;
      }
    }
  }
  std::string Done() {
    std::string s = out;
    if (n > 0) s.push_back(char(uint8_t(cur << (8 - n))));
    return s;
  }
};

std::string Uvarint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}

// The float column written one bit at a time, exactly as the format reads.
std::string ReferenceF64(const std::vector<double>& values) {
  std::string out = Uvarint(values.size());
  if (values.empty()) return out;
  BitStream bs;
  uint64_t prev = std::bit_cast<uint64_t>(values[0]);
  bs.Put(prev, 64);
  bool window = false;
  int prevLead = 0, prevSig = 0;
  for (size_t i = 1; i < values.size(); i++) {
    uint64_t cur = std::bit_cast<uint64_t>(values[i]);
    uint64_t x = cur ^ prev;
    prev = cur;
    if (x == 0) {
      bs.Put(0, 1);
      continue;
    }
    bs.Put(1, 1);
    int lead = std::min(std::countl_zero(x), 31);
    int trail = std::countr_zero(x);
    if (window && lead >= prevLead && trail >= 64 - prevLead - prevSig) {
      bs.Put(0, 1);
      uint64_t m = x >> (64 - prevLead - prevSig);
      bs.Put(prevSig == 64 ? m : m & ((uint64_t(1) << prevSig) - 1), prevSig);
      continue;
    }
    int sig = 64 - lead - trail;
    bs.Put(1, 1);
    bs.Put(uint64_t(lead), 5);
    bs.Put(uint64_t(sig - 1), 6);
    bs.Put(x >> trail, sig);
    window = true;
    prevLead = lead;
    prevSig = sig;
  }
  return out + bs.Done();
}

double FromBits(uint64_t b) { return std::bit_cast<double>(b); }

TEST(FloatColumnGolden, EncoderMatchesTheBitByBitReference) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> cases = {
      {1.0, 1.0, 2.0},
      {0.0, -0.0, 0.0, std::nan(""), -std::nan(""), inf, -inf, 5e-324},
      // Differences in the lowest bits only: leading zeros above 31 are capped at 31.
      {FromBits(1), FromBits(2), FromBits(3), FromBits(0x100000003ull)},
      // A sign flip and the lowest bit: a 64-bit window.
      {FromBits(0x0000000000000000ull), FromBits(0x8000000000000001ull),
       FromBits(0x0000000000000000ull)},
      // A window then narrower values that fit it (reuse), then one that does not.
      {1.0, 1.25, 1.5, 1.75, 3.0, 1e300, -1e-300},
  };
  std::mt19937_64 rng(7);
  std::vector<double> walk;
  double v = 100;
  for (int i = 0; i < 500; i++) {
    v += double(int64_t(rng() % 2001) - 1000) / 100.0;
    walk.push_back(v);
  }
  cases.push_back(walk);
  std::vector<double> random;
  for (int i = 0; i < 300; i++) random.push_back(FromBits(rng()));
  cases.push_back(random);

  for (size_t c = 0; c < cases.size(); c++) {
    std::string got;
    EncodeF64(cases[c], got);
    ASSERT_EQ(HexBytes(got), HexBytes(ReferenceF64(cases[c]))) << "case " << c;
    std::vector<double> back;
    ASSERT_OK(DecodeF64(got, back)) << "case " << c;
    ASSERT_EQ(back.size(), cases[c].size());
    for (size_t i = 0; i < back.size(); i++)
      EXPECT_EQ(std::bit_cast<uint64_t>(back[i]), std::bit_cast<uint64_t>(cases[c][i]))
          << "case " << c << " value " << i;
  }
  // A constant column costs 64 bits plus one bit per further value.
  std::string constant;
  EncodeF64(std::vector<double>(17, 3.25), constant);
  EXPECT_EQ(constant.size(), 1 + 8 + 2u);
}

TEST(FloatColumnGolden, DecoderReadsStreamsTheEncoderNeverWrites) {
  const uint64_t one = std::bit_cast<uint64_t>(1.0);
  // Window reuse before any window: a zero-width window, the previous value repeats.
  BitStream a;
  a.Put(one, 64);
  a.Put(0b10, 2);
  a.Put(0b11, 2);  // then a new window: lead 2, sig 1, bit 1 -> x = 1 << 61
  a.Put(2, 5);
  a.Put(0, 6);
  a.Put(1, 1);
  // A window with lead 31 and sig 64 (lead + sig above 64): its XOR is 0, also on reuse.
  BitStream b;
  b.Put(one, 64);
  b.Put(0b11, 2);
  b.Put(31, 5);
  b.Put(63, 6);
  b.Put(~uint64_t(0), 64);
  b.Put(0b10, 2);
  b.Put(~uint64_t(0), 64);
  struct Case {
    std::string bytes;
    std::vector<uint64_t> want;
  } cases[] = {
      {Uvarint(3) + a.Done(), {one, one, one ^ (uint64_t(1) << 61)}},
      {Uvarint(3) + b.Done(), {one, one, one}},
      // Bytes after the last value are ignored.
      {Uvarint(1) + std::string("\x3f\xf8\0\0\0\0\0\0\xaa\xbb", 10), {std::bit_cast<uint64_t>(1.5)}},
  };
  for (const Case& c : cases) {
    std::vector<double> got;
    ASSERT_OK(DecodeF64(c.bytes, got)) << HexBytes(c.bytes);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), c.want[i]);
  }
}

TEST(FloatColumnGolden, TruncatedAndOversizedCounts) {
  std::string good;
  EncodeF64(std::vector<double>{1.0, 2.0, 3.0, 4.5}, good);
  std::vector<std::string> bad = {
      "",                             // no count
      "\x80",                         // malformed count
      Uvarint(17) + std::string(2, '\0'),  // 17 values cannot fit 16 bits
      Uvarint(1) + std::string(7, '\0'),   // the first value needs 64 bits
      good.substr(0, good.size() - 1),
  };
  for (const std::string& b : bad) {
    std::vector<double> out{9.0};
    Error err = DecodeF64(b, out);
    EXPECT_TRUE(err.Is(ErrTruncated)) << HexBytes(b);
    EXPECT_EQ(err.message(), "enc: truncated block");
    EXPECT_TRUE(out.empty());
  }
  std::vector<double> out{9.0};
  ASSERT_OK(DecodeF64(std::string(1, '\0'), out));
  EXPECT_TRUE(out.empty());
}

TEST(IntColumnGolden, WrappingDeltasAndChecks) {
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<int64_t> values;
    std::string hex;
  } cases[] = {
      {{}, "00"},
      {{-1}, "01 01"},
      // zigzag(max) is 2^64 - 2; max to min is a delta of +1 (wrapped), then min to max is -1
      // against a delta of +1: a change of -2 (zigzag 3).
      {{max, min, max}, "03 fe ff ff ff ff ff ff ff ff 01 02 03"},
      {{5, 5, 5, 6}, "04 0a 00 00 02"},
      {{1000, 2000, 3000, 3999}, "04 d0 0f d0 0f 00 01"},
  };
  for (const Case& c : cases) {
    std::string got;
    EncodeTS(c.values, got);
    EXPECT_EQ(HexBytes(got), c.hex);
    std::vector<int64_t> back{42};
    ASSERT_OK(DecodeTS(got + "\x7f", back));  // a trailing byte is ignored
    EXPECT_EQ(back, c.values);
  }
  for (std::string b : {std::string(""), std::string("\x03\x02\x02", 3), std::string("\x02\x80", 2),
                        std::string("\x05\x00\x00", 3)}) {
    std::vector<int64_t> out{1};
    EXPECT_TRUE(DecodeTS(b, out).Is(ErrTruncated)) << HexBytes(b);
    EXPECT_TRUE(out.empty());
  }
}

// The integer column written value by value, exactly as the format reads.
std::string ReferenceTS(const std::vector<int64_t>& values) {
  auto zz = [](uint64_t v) { return Uvarint((v << 1) ^ uint64_t(int64_t(v) >> 63)); };
  std::string out = Uvarint(values.size());
  uint64_t prev = 0, prevDelta = 0;
  for (size_t i = 0; i < values.size(); i++) {
    uint64_t cur = uint64_t(values[i]);
    uint64_t delta = cur - prev;
    out += zz(i == 0 ? cur : i == 1 ? delta : delta - prevDelta);
    prevDelta = delta;
    prev = cur;
  }
  return out;
}

// The encoder writes runs of one-byte changes eight at a time: changes at the one-byte limit
// (63 and -64 take one byte, 64 and -65 two), a long change at every place of a group, and
// column lengths around the group size.
TEST(IntColumnGolden, EncoderMatchesTheVarintReference) {
  std::vector<std::vector<int64_t>> cases;
  for (int64_t edge : {63, -64, 64, -65}) {
    for (size_t at = 2; at < 20; at++) {
      std::vector<int64_t> v;
      int64_t t = 1766000000000, d = 1000;
      for (size_t i = 0; i < 24; i++) {
        if (i == at) d += edge;
        t += d;
        v.push_back(t);
      }
      cases.push_back(v);
    }
  }
  std::mt19937_64 rng(11);
  for (size_t n : {0, 1, 2, 3, 9, 10, 17, 100, 1000}) {
    std::vector<int64_t> steady, mixed, random;
    int64_t t = -5, c = 0;
    for (size_t i = 0; i < n; i++) {
      t += 1000 + int64_t(rng() % 5);
      steady.push_back(t);
      c += rng() % 50 == 0 ? int64_t(rng() % 100000) : int64_t(rng() % 4);
      mixed.push_back(c);
      random.push_back(int64_t(rng()));
    }
    cases.push_back(steady);
    cases.push_back(mixed);
    cases.push_back(random);
  }
  for (size_t c = 0; c < cases.size(); c++) {
    std::string got = "prefix";
    EncodeTS(cases[c], got);
    ASSERT_EQ(HexBytes(got), HexBytes("prefix" + ReferenceTS(cases[c]))) << "case " << c;
  }
}

// The length-prefixed list a mode-1 frame holds.
std::string PrefixedList(const std::vector<std::string>& values) {
  std::string s;
  for (const std::string& v : values) s += Uvarint(v.size()) + v;
  return s;
}

std::string FrameWithoutContentSize(const std::string& src) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  std::string out(ZSTD_compressBound(src.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), src.data(), src.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

std::vector<std::string> Distinct(size_t k, size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; i++) v.push_back("v" + std::to_string(i % k));
  return v;
}

TEST(TextColumnGolden, ModeChoiceAndCompressedListContent) {
  struct Case {
    size_t k, n;
    int mode;
  } cases[] = {{1, 5, 0}, {16, 16, 0}, {17, 68, 0}, {17, 67, 1}, {4096, 4096 * 4, 0}, {4097, 4097 * 4, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> values = Distinct(c.k, c.n);
    std::string got;
    EncodeStr(values, got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(int(got[0]), c.mode) << c.k << " distinct of " << c.n;
    std::string_view rest(got);
    rest.remove_prefix(1);
    ASSERT_EQ(rest.substr(0, Uvarint(c.n).size()), Uvarint(c.n));
    rest.remove_prefix(Uvarint(c.n).size());
    if (c.mode == 1) {
      // One whole frame to the end of the column, holding the length-prefixed values.
      std::string list = PrefixedList(values);
      ASSERT_EQ(ZSTD_findFrameCompressedSize(rest.data(), rest.size()), rest.size());
      std::string plain(list.size() + 1, '\0');
      size_t m = ZSTD_decompress(plain.data(), plain.size(), rest.data(), rest.size());
      ASSERT_FALSE(ZSTD_isError(m));
      plain.resize(m);
      EXPECT_TRUE(plain == list);
    } else if (c.k == 1) {
      EXPECT_EQ(HexBytes(got), "00 05 01 02 76 30 00 05");
    }
    std::vector<std::string> back;
    ASSERT_OK(DecodeStr(got, back));
    EXPECT_EQ(back, values);
  }
}

TEST(TextColumnGolden, HandMadeColumnsDecode) {
  std::vector<std::string> values = {"alpha", "", "beta", "alpha", "\xff\x00z"};
  values[4].assign("\xff\x00z", 3);
  std::string list = PrefixedList(values);
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      // A frame without a content size, at another level.
      {std::string("\x01", 1) + Uvarint(values.size()) + FrameWithoutContentSize(list), values},
      // Dictionary order is first appearance; an entry the runs never name is allowed.
      {std::string("\x00\x03\x03\x01x\x01y\x01z\x02\x01\x00\x02", 14), {"z", "x", "x"}},
      // Any mode byte with a count of 0 is the empty list.
      {std::string("\x07\x00", 2), {}},
      {std::string("\x00\x00", 2), {}},
      // Bytes after the last run are ignored.
      {std::string("\x00\x02\x01\x01q\x00\x02\xee\xee", 9), {"q", "q"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got{"stale"};
    ASSERT_OK(DecodeStr(c.bytes, got)) << HexBytes(c.bytes);
    EXPECT_EQ(got, c.want);
  }
}

TEST(TextColumnGolden, DamagedColumns) {
  std::string frame = FrameWithoutContentSize(PrefixedList({"a", "b"}));
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", "enc: truncated block"},
      {std::string("\x00", 1), "enc: truncated block"},
      {std::string("\x00\x80", 2), "enc: truncated block"},
      {std::string("\x02\x01", 2), "enc: unknown string mode 2"},
      // Index 3 of a three-entry dictionary.
      {std::string("\x00\x01\x03\x01x\x01y\x01z\x03\x01", 11), "enc: truncated block"},
      // Runs adding up to more than the count, a run of 0, a missing run.
      {std::string("\x00\x02\x01\x01x\x00\x03", 7), "enc: truncated block"},
      {std::string("\x00\x02\x01\x01x\x00\x00\x00\x02", 9), "enc: truncated block"},
      {std::string("\x00\x02\x01\x01x\x00\x01", 7), "enc: truncated block"},
      // A dictionary size above the bytes left, a length past the end.
      {std::string("\x00\x01\x09\x01x", 5), "enc: truncated block"},
      {std::string("\x00\x01\x01\x05x", 5), "enc: truncated block"},
      // Mode 1: a count above the decompressed length, and more values than the list holds.
      {std::string("\x01\x05", 2) + frame, "enc: truncated block"},
      {std::string("\x01\x03", 2) + frame, "enc: truncated block"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got{"stale"};
    Error err = DecodeStr(c.bytes, got);
    ASSERT_FALSE(err.ok()) << HexBytes(c.bytes);
    EXPECT_EQ(err.message(), c.text) << HexBytes(c.bytes);
    if (c.text == "enc: truncated block") {
      EXPECT_TRUE(err.Is(ErrTruncated));
    }
    EXPECT_TRUE(got.empty());
  }
  // A cut frame is a zstd error, wrapped under its own prefix.
  std::string broken = std::string("\x01\x02", 2) + frame;
  broken.resize(broken.size() - 1);
  std::vector<std::string> got;
  Error err = DecodeStr(broken, got);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("enc: zstd: ", 0), 0u) << err.message();
}

// A compressed list is bounded by its decompressed length (every value takes at least its
// length byte), so a valid one decodes without an expected count whatever its size.
TEST(TextColumnGolden, LargeCompressedListDecodesWithoutALimit) {
  std::vector<std::string> values;
  for (size_t i = 0; i < (size_t(1) << 20) + 1; i++) values.push_back(std::to_string(i));
  std::string col;
  EncodeStr(values, col);
  ASSERT_EQ(col[0], 1);
  std::vector<std::string> back;
  Error err = DecodeStr(col, back);
  ASSERT_OK(err);
  EXPECT_EQ(back, values);
}

}  // namespace
}  // namespace vorn::enc
