// Tests of the row-delta record: golden bytes, exact round trips, error texts and the
// decoder's behaviour on random and mutated input.
#include "base/hex.h"
#include "record/record.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace vorn::record {
namespace {

// Starts from an empty string, so the result is the record alone.
std::string encode(const RowDelta& d) {
  std::string out;
  d.AppendTo(out);
  return out;
}

// One channel of each kind. Table 300 and id 200 need two-byte uvarints, and the last value is a
// single zero byte, which needs the explicit length because a plain literal would end there.
RowDelta allKinds() {
  RowDelta d;
  d.Table = 300;
  d.Entity = "e1";
  d.TS = 1000;
  d.Channels = {{1, Value::OfF64(1.5)},
                {2, Value::OfI64(-2)},
                {3, Value::OfString("hi")},
                {200, Value::OfBytes(std::string("\0", 1))}};
  return d;
}

TEST(Record, GoldenBytes) {
  struct Case {
    const char* name;
    RowDelta delta;
    const char* want;
  };
  // In the last case table 300 becomes ac 02 (low seven bits 0x2c with the continuation bit, then
  // 300 >> 7 = 2). The timestamp 1000 zig-zags to 2000, written d0 0f, and the integer -2 zig-zags
  // to 3.
  std::vector<Case> cases = {
      {"tombstone", RowDelta{5, "a", 1, true, {}}, "05 01 01 61 02 00"},
      {"no channels", RowDelta{7, "xy", 0, false, {}}, "07 00 02 78 79 00 00"},
      {"ts -1 is one byte", RowDelta{1, "a", -1, false, {}}, "01 00 01 61 01 00"},
      {"empty string channel", RowDelta{1, "a", 0, false, {{9, Value::OfString("")}}},
       "01 00 01 61 00 01 09 01 00"},
      {"every kind", allKinds(),
       "ac 02 00 02 65 31 d0 0f 04 "
       "01 00 00 00 00 00 00 00 f8 3f "
       "02 02 03 "
       "03 01 02 68 69 "
       "c8 01 03 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty destination shows that AppendTo keeps what was there and writes its record
    // behind it.
    std::string prefix = "keep";
    std::string got = prefix;
    c.delta.AppendTo(got);
    ASSERT_EQ(got.substr(0, prefix.size()), prefix) << "AppendTo must append";
    EXPECT_EQ(HexBytes(got.substr(prefix.size())), c.want);
    auto back = Decode(got.substr(prefix.size()));
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.delta);
  }
}

// Compares field by field, because a delta holding a NaN is not even equal to itself under
// operator==.
TEST(Record, ExtremesRoundTripBitForBit) {
  const double quietNaNWithPayload = std::bit_cast<double>(uint64_t(0x7ff8000000abcdefULL));
  const double doubles[] = {std::nan(""), quietNaNWithPayload, INFINITY, -INFINITY, -0.0, 0.0,
                            std::numeric_limits<double>::denorm_min()};
  RowDelta d;
  d.Table = std::numeric_limits<uint32_t>::max();
  // A length of 300 takes a two-byte prefix and is beyond the short copies of copyBytes, so it
  // goes through memcpy.
  d.Entity = std::string(300, 'z');
  d.TS = std::numeric_limits<int64_t>::min();
  uint32_t id = 0;
  for (double f : doubles) d.Channels.push_back({id++, Value::OfF64(f)});
  d.Channels.push_back({std::numeric_limits<uint32_t>::max(),
                        Value::OfI64(std::numeric_limits<int64_t>::max())});
  d.Channels.push_back({id++, Value::OfI64(std::numeric_limits<int64_t>::min())});
  d.Channels.push_back({id++, Value::OfBytes(std::string(200, '\xff'))});

  // The two ends of the range zig-zag to the largest uvarints, ten bytes each.
  for (int64_t ts : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    d.TS = ts;
    auto back = Decode(encode(d));
    ASSERT_OK(back);
    EXPECT_EQ(back->TS, ts);
    EXPECT_EQ(back->Table, d.Table);
    EXPECT_EQ(back->Entity, d.Entity);
    ASSERT_EQ(back->Channels.size(), d.Channels.size());
    for (size_t i = 0; i < d.Channels.size(); i++) {
      const Value& want = d.Channels[i].Val;
      const Value& got = back->Channels[i].Val;
      EXPECT_EQ(back->Channels[i].ID, d.Channels[i].ID);
      EXPECT_EQ(got.Kind, want.Kind);
      // Comparing bits keeps the NaN payload and the sign of -0.0 in the check, both of which a
      // comparison of doubles would miss.
      EXPECT_EQ(std::bit_cast<uint64_t>(got.F64), std::bit_cast<uint64_t>(want.F64)) << i;
      EXPECT_EQ(got.I64, want.I64);
      EXPECT_EQ(got.Str, want.Str);
    }
  }
}

TEST(Record, ValueEqualityIsIEEE) {
  EXPECT_FALSE(Value::OfF64(NAN) == Value::OfF64(NAN));
  EXPECT_TRUE(Value::OfF64(-0.0) == Value::OfF64(0.0));
  // Both hold the same text in Str, so only the kind tells them apart.
  EXPECT_FALSE(Value::OfString("1") == Value::OfBytes("1"));
}

TEST(Record, TableKeepsLow32Bits) {
  std::string b;
  // Written by hand because RowDelta::Table has 32 bits and cannot hold 2^32 + 7. The five bytes
  // after it are flags 0, entity "a", timestamp 0 and no channels.
  PutUvarint(b, (uint64_t(1) << 32) + 7);
  b += std::string("\x00\x01\x61\x00\x00", 5);
  auto d = Decode(b);
  ASSERT_OK(d);
  EXPECT_EQ(d->Table, 7u);
}

TEST(Record, ErrorTexts) {
  const std::string valid = encode(allKinds());
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  // The flags are checked as soon as they are read, so "flags 0x80" reports them although the
  // input ends there. The bytes e8 07 are 0x68 + 7 * 128 = 1000, more than the ten bytes left, so
  // the count fails before channels are reserved. Nine varint bytes carry 63 bits, which leaves
  // one bit for the tenth, so a 2 there overflows. Nine ff bytes and 01 make the length 2^64 - 1,
  // which must be compared with the remaining size and not added to a pointer.
  std::vector<Case> cases = {
      {"empty input", "", "record: truncated payload"},
      {"flags 3", std::string("\x05\x03\x01\x61\x02\x00", 6), "record: unknown flags 0x3"},
      {"flags 2", std::string("\x05\x02\x01\x61\x02\x00", 6), "record: unknown flags 0x2"},
      {"flags 0x80", std::string("\x05\x80", 2), "record: unknown flags 0x80"},
      {"kind 4", std::string("\x05\x00\x01\x61\x02\x01\x01\x04\x00", 9),
       "record: unknown value kind"},
      {"one trailing byte", valid + "x", "record: 1 trailing bytes"},
      {"count 1000 with ten bytes left",
       std::string("\x05\x00\x01\x61\x02\xe8\x07", 7) + std::string(10, '\x01'),
       "record: truncated payload"},
      {"eleven-byte varint", std::string(10, '\x80') + std::string("\x00", 1),
       "record: truncated payload"},
      {"tenth varint byte above 1", std::string(9, '\xff') + "\x02", "record: truncated payload"},
      {"entity length beyond 63 bits",
       std::string("\x05\x00", 2) + std::string(9, '\xff') + "\x01" + "a",
       "record: truncated payload"},
      {"entity longer than input", std::string("\x05\x00\x05\x61", 4), "record: truncated payload"},
      {"float with 7 bytes", std::string("\x05\x00\x01\x61\x02\x01\x01\x00", 8) + std::string(7, 0),
       "record: truncated payload"},
      {"string length past end", std::string("\x05\x00\x01\x61\x02\x01\x01\x01\x09xy", 11),
       "record: truncated payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // Is must match for the truncation text and for no other, so callers can tell a short record
    // from a malformed one.
    EXPECT_EQ(got.error().Is(ErrTruncated), std::string_view(c.want) == "record: truncated payload");
  }
}

// No proper prefix may decode, since the channel count comes before the channels: cut after the
// third channel, the record still announces four. Nor may a cut surface as an unknown kind or
// flag.
TEST(Record, EveryCutShortOfTheEndIsTruncated) {
  const std::string valid = encode(allKinds());
  for (size_t n = 0; n < valid.size(); n++) {
    auto got = Decode(std::string_view(valid).substr(0, n));
    ASSERT_FALSE(got.has_value()) << n;
    EXPECT_TRUE(got.error().Is(ErrTruncated)) << n << ": " << got.error().message();
  }
}

TEST(Record, DecodeIntoReusedDeltaLeavesNothingStale) {
  // big has five channels and the tombstone flag while small has two and no flag, so the second
  // decode must shrink the list, clear the flag and overwrite the slots it reuses.
  RowDelta big = allKinds();
  big.Tombstone = true;
  big.Channels.push_back({4, Value::OfString(std::string(100, 's'))});
  RowDelta small{2, "b", 5, false, {{3, Value::OfF64(2.5)}, {1, Value::OfI64(9)}}};

  RowDelta reused;
  ASSERT_OK(DecodeInto(encode(big), reused));
  EXPECT_EQ(reused, big);
  ASSERT_OK(DecodeInto(encode(small), reused));
  EXPECT_EQ(reused, small);  // channel 3 held a string before; now a float with Str empty
}

// Random bytes and mutations of valid records: the decoder must never crash, never hold more
// channel or entity room than the input could fill, and what it accepts must re-encode to a
// record that decodes to the same delta.
TEST(Record, RandomAndMutatedInput) {
  // The fixed seed makes the inputs the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::vector<std::string> seeds = {encode(allKinds()), encode(RowDelta{5, "a", 1, true, {}})};
  {
    RowDelta many{1, "entity", 123, false, {}};
    for (uint32_t i = 0; i < 50; i++) many.Channels.push_back({i, Value::OfI64(i)});
    seeds.push_back(encode(many));
  }
  auto check = [](const std::string& in) {
    // A fresh delta for each input: a reused one would keep capacity from earlier records and
    // break the bound below.
    RowDelta d;
    Error err = DecodeInto(in, d);
    // The smallest channel takes three bytes (id, kind, one value byte), and DecodeInto reserves
    // at most one channel more than the remaining input could hold. The check comes before the
    // error test, so it covers rejected input too.
    ASSERT_LE(d.Channels.capacity(), in.size() / 3 + 1) << HexBytes(in);
    ASSERT_LE(d.Entity.size(), in.size()) << HexBytes(in);
    if (!err.ok()) return;
    // The new bytes are not compared with the input, which may use a longer form than the encoder:
    // 85 00 reads as 5 but is written as 05. Comparing two encodings also works for NaN values,
    // where comparing deltas would fail.
    std::string again = encode(d);
    auto back = Decode(again);
    ASSERT_OK(back);
    EXPECT_EQ(encode(*back), again);
  };
  for (int i = 0; i < 200000; i++) {
    std::string in;
    if (i % 2 == 0) {
      // Lengths run from 0 to 39, so empty input occurs as well.
      in.resize(rng() % 40);
      for (char& c : in) c = char(rng());
    } else {
      in = seeds[rng() % seeds.size()];
      int edits = 1 + int(rng() % 4);
      // An erase can empty the string, and the modulo by its size would then divide by zero.
      for (int e = 0; e < edits && !in.empty(); e++) {
        size_t at = rng() % in.size();
        switch (rng() % 4) {
          case 0: in[at] = char(rng()); break;
          case 1: in[at] ^= char(1u << (rng() % 8)); break;
          case 2: in.erase(at, 1 + rng() % 3); break;
          case 3: in.insert(at, 1, char(rng())); break;
        }
      }
    }
    check(in);
    // A failed ASSERT inside the lambda returns only from the lambda, so the loop has to stop
    // itself at the first bad input.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::record
