// The float column with a mode byte: decimal blocks become scaled integers, everything else
// stays XOR-coded, and every double comes back bit for bit whichever form a block takes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "base/hex.h"
#include "enc/enc.h"
#include "testing/testing.h"

namespace vorn::enc {
namespace {

constexpr uint8_t kXOR = 0, kDecimal = 1;

std::string Column(std::span<const double> v) {
  std::string out;
  EncodeF64Column(v, out);
  return out;
}

// Encodes, decodes and compares bits; returns the mode the encoder chose.
uint8_t RoundTrip(const std::vector<double>& v) {
  std::string b = Column(v);
  EXPECT_FALSE(b.empty());
  std::vector<double> got;
  Error err = DecodeF64Column(b, got, v.size());
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.size(), v.size());
  for (size_t i = 0; i < std::min(got.size(), v.size()); i++) {
    if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(v[i])) {
      ADD_FAILURE() << "value " << i << ": wrote " << std::hex << std::bit_cast<uint64_t>(v[i]) << " read "
                    << std::bit_cast<uint64_t>(got[i]);
      break;
    }
  }
  return b.empty() ? 0xff : uint8_t(b[0]);
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(char(c));
  return s;
}

TEST(EncF64Column, DecimalBlockByteForByte) {
  // 1.5, 2.25, -0.75 at two places: 150, 225, -75; deltas 150, 75, -300 zig-zagged to
  // 300, 150, 599.
  EXPECT_EQ(HexBytes(Column(std::vector<double>{1.5, 2.25, -0.75})),
            HexBytes(Bytes({0x01, 0x03, 0x02, 0xac, 0x02, 0x96, 0x01, 0xd7, 0x04})));
  // Whole numbers take no places.
  EXPECT_EQ(HexBytes(Column(std::vector<double>{7, 7, 5})), HexBytes(Bytes({0x01, 0x03, 0x00, 0x0e, 0x00, 0x03})));
  // An empty column: the decimal mode is not worth a byte for it.
  std::string xorEmpty(1, '\0');
  EncodeF64({}, xorEmpty);
  EXPECT_EQ(HexBytes(Column({})), HexBytes(xorEmpty));
  // Not decimal: the mode byte, then exactly the XOR column.
  std::vector<double> v = {1.0 / 3, 2.0 / 3};
  std::string xorForm(1, '\0');
  EncodeF64(v, xorForm);
  EXPECT_EQ(HexBytes(Column(v)), HexBytes(xorForm));
}

// Blocks of one shape each: whether the decimal form must be chosen, and the values.
TEST(EncF64Column, EveryShapeRoundTripsBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(41);
  auto walk = [&](int places, size_t n, double start) {
    std::vector<double> v(n);
    int64_t m = int64_t(start * std::pow(10.0, places));
    for (double& x : v) {
      m += int64_t(rng() % 41) - 20;
      x = double(m) / std::pow(10.0, places);
    }
    return v;
  };
  auto with = [](std::vector<double> v, size_t at, double x) {
    v[at] = x;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<double> values;
    bool decimal;
  };
  std::vector<Case> cases = {
      {"temperatures, 2 places", walk(2, 8192, 21.5), true},
      {"humidity, 1 place", walk(1, 8192, 55), true},
      {"negative readings, 3 places", walk(3, 1000, -40), true},
      {"counters as floats", walk(0, 1000, 1e6), true},
      {"one value", {42.125}, true},
      {"constant", std::vector<double>(500, 3.3), true},
      {"zeros", std::vector<double>(64, 0.0), true},
      {"8 places", walk(8, 200, 0.5), true},
      {"largest exact integers", {9007199254740992.0, -9007199254740992.0, 0}, true},
      {"15 places below 1", {0.123456789012345, 0.000000000000001, 0.999999999999999}, true},
      {"a -0 among decimals", with(walk(2, 300, 10), 150, -0.0), false},
      {"a NaN among decimals", with(walk(2, 300, 10), 299, nan), false},
      {"an infinity among decimals", with(walk(2, 300, 10), 0, inf), false},
      {"-infinity", {-inf, 1.5}, false},
      {"only -0", std::vector<double>(10, -0.0), false},
      {"NaN payloads", {std::bit_cast<double>(uint64_t(0x7ff0000000000001)),
                        std::bit_cast<double>(uint64_t(0xfff8dead0000beef)), nan}, false},
      {"no short decimal form", {0.1 + 0.2, 1.0 / 3, 2.0 / 7}, false},
      {"past 2^53", {9007199254740994.0, 1.0}, false},
      {"huge with few digits", {1.5e300, 2e300}, false},
      {"tiny", {5e-324, 1e-300}, false},
      {"16 places", {0.1234567890123456}, false},
      {"largest double", {std::numeric_limits<double>::max()}, false},
  };
  std::vector<double> bits(4096);
  for (double& x : bits) x = std::bit_cast<double>(rng());
  cases.push_back({"random bit patterns", bits, false});
  std::vector<double> sparse(4096);
  for (double& x : sparse) x = std::bit_cast<double>(rng() & 0xc00000000000ffffull);
  cases.push_back({"random sign, exponent and low mantissa bits", sparse, false});
  // Values one ulp away from a decimal: the decimal form would round them to it.
  std::vector<double> nearby = walk(2, 500, 30);
  for (size_t i = 0; i < nearby.size(); i += 7) nearby[i] = std::nextafter(nearby[i], inf);
  cases.push_back({"decimals with neighbours one ulp off", nearby, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t mode = RoundTrip(c.values);
    if (c.decimal) {
      EXPECT_EQ(mode, kDecimal);
    } else {
      EXPECT_EQ(mode, kXOR);
    }
  }
}

// Random doubles from several mixes at once, many blocks: every bit pattern comes back.
TEST(EncF64Column, RandomMixesRoundTrip) {
  std::mt19937_64 rng(2026);
  const std::vector<std::function<double()>> kinds = {
      [&] { return std::bit_cast<double>(rng()); },
      [&] { return double(int64_t(rng() % 20001) - 10000) / 100; },
      [&] { return double(int64_t(rng() >> 11)) / std::pow(10.0, double(rng() % 16)); },
      [&] { return std::nextafter(double(rng() % 1000) / 10, double(rng() % 2 ? 1e9 : -1e9)); },
      [&] { return double(int64_t(rng() % 3)) * (rng() % 2 ? 1.0 : -1.0); },  // -0 now and then
  };
  size_t decimalBlocks = 0;
  for (int block = 0; block < 400; block++) {
    const size_t n = 1 + rng() % 700;
    const uint64_t mix = rng() % (uint64_t(1) << kinds.size());
    std::vector<double> v(n);
    for (double& x : v) {
      size_t k = rng() % kinds.size();
      while (!((mix >> k) & 1) && mix != 0) k = (k + 1) % kinds.size();
      x = kinds[k]();
    }
    if (RoundTrip(v) == kDecimal) decimalBlocks++;
    if (HasFailure()) return;
  }
  EXPECT_GT(decimalBlocks, 0u);
}

// Sensor readings take far fewer bytes as decimals than as XOR'd bits.
TEST(EncF64Column, DecimalReadingsAreSmaller) {
  std::mt19937_64 rng(3);
  std::vector<double> v(8192);
  int64_t m = 2150;
  for (double& x : v) {
    m += int64_t(rng() % 21) - 10;
    x = double(m) / 100;
  }
  std::string xorForm;
  EncodeF64(v, xorForm);
  std::string col = Column(v);
  ASSERT_EQ(uint8_t(col[0]), kDecimal);
  EXPECT_LT(col.size() * 3, xorForm.size()) << col.size() << " against " << xorForm.size();
}

// At many places the decimal form is kept only when it is no longer than the XOR form.
TEST(EncF64Column, ManyPlacesKeepTheShorterForm) {
  // Halves and quarters of 1/1024: 10 places as decimals, few XOR bits.
  std::vector<double> dyadic(2000);
  for (size_t i = 0; i < dyadic.size(); i++) dyadic[i] = double(i % 3) / 1024;
  std::string xorForm(1, '\0');
  EncodeF64(dyadic, xorForm);
  std::string col = Column(dyadic);
  EXPECT_LE(col.size(), xorForm.size());
  EXPECT_EQ(RoundTrip(dyadic), kXOR);
}

TEST(EncF64Column, DamagedColumns) {
  const std::string good = Column(std::vector<double>{1.5, 2.25, -0.75});
  std::vector<double> out = {9};
  auto fails = [&](std::string_view b, size_t limit = SIZE_MAX) {
    out = {9};
    Error err = DecodeF64Column(b, out, limit);
    EXPECT_TRUE(out.empty());
    return err;
  };
  EXPECT_TRUE(fails("").Is(ErrTruncated));
  for (size_t len = 1; len < good.size(); len++) EXPECT_TRUE(fails(good.substr(0, len)).Is(ErrTruncated)) << len;
  EXPECT_TRUE(fails(good, 2).Is(ErrTruncated));  // more values than the limit
  EXPECT_TRUE(fails(Bytes({0x01, 0x05, 0x00, 0x02, 0x02})).Is(ErrTruncated));  // count past the bytes
  EXPECT_EQ(fails(Bytes({0x02, 0x01, 0x00, 0x00})).message(), "enc: unknown float mode 2");
  EXPECT_EQ(fails(Bytes({0x01, 0x01, 0x10, 0x00})).message(), "enc: float column of 16 decimal places");
  // A malformed varint (a tenth byte above 1).
  EXPECT_TRUE(fails(Bytes({0x01, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}))
                  .Is(ErrTruncated));
  // Count 0 decodes empty in either mode; a damaged XOR column fails as DecodeF64 does.
  ASSERT_OK(DecodeF64Column(Bytes({0x01, 0x00}), out));
  EXPECT_TRUE(out.empty());
  ASSERT_OK(DecodeF64Column(Bytes({0x00, 0x00}), out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(fails(Bytes({0x00, 0x02, 0x3f, 0xf0})).Is(ErrTruncated));
  // A reused output of the same length is refilled.
  out.assign(3, 0.0);
  ASSERT_OK(DecodeF64Column(good, out));
  EXPECT_EQ(out, (std::vector<double>{1.5, 2.25, -0.75}));
}

}  // namespace
}  // namespace vorn::enc
