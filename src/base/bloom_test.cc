// Bloom filters: the sizes, the bits a hash sets and the answers of a probe.
#include <gtest/gtest.h>

#include <string>
#include <random>
#include <vector>

#include "base/base.h"

namespace vorn {
namespace {

TEST(Bloom, BytesDoubleUpToTenBitsPerEntryWithinTheBounds) {
  struct Case {
    uint64_t entries, minBits, maxBits;
    size_t want;
  } cases[] = {
      {0, 256, 65536, 32},        {25, 256, 65536, 32},       {26, 256, 65536, 64},
      {100, 256, 65536, 128},     {6553, 256, 65536, 8192},   {6554, 256, 65536, 8192},
      {1000000, 256, 65536, 8192}, {0, 512, 8ull << 30, 64},  {51, 512, 8ull << 30, 64},
      {52, 512, 8ull << 30, 128}, {UINT64_MAX, 512, 8ull << 30, size_t(1) << 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BloomBytes(c.entries, c.minBits, c.maxBits), c.want)
        << c.entries << " in [" << c.minBits << ", " << c.maxBits << "]";
  }
}

// The bits of h1 as the format states them: probe i is bit (h1 + i*h2) mod m.
std::string filterOf(size_t bytes, uint64_t h1) {
  std::string f(bytes, '\0');
  uint64_t h2 = (h1 >> 33) | 1, m = uint64_t(bytes) * 8;
  for (uint64_t i = 0; i < 6; i++) {
    uint64_t bit = (h1 + i * h2) % m;
    f[bit >> 3] = char(uint8_t(f[bit >> 3]) | (1u << (bit & 7)));
  }
  return f;
}

TEST(Bloom, AddSetsTheProbesOfTheHash) {
  std::mt19937_64 rng(42);
  for (size_t bytes : {size_t(32), size_t(64), size_t(8192)}) {
    for (int t = 0; t < 200; t++) {
      uint64_t h = rng();
      std::string f(bytes, '\0');
      BloomAdd(f, h);
      ASSERT_EQ(f, filterOf(bytes, h)) << bytes << " " << h;
    }
  }
}

TEST(Bloom, ProbesFindEveryAddedHashAndPassOverMost) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> added(600);
  for (uint64_t& h : added) h = rng();
  std::string f(BloomBytes(added.size(), 256, 65536), '\0');
  for (uint64_t h : added) BloomAdd(f, h);
  for (uint64_t h : added) EXPECT_TRUE(BloomMayContain(f, h)) << h;
  int positives = 0;
  for (int t = 0; t < 10000; t++) positives += BloomMayContain(f, rng());
  // About 10 bits an entry with 6 probes leaves some 1% false positives; 5% means broken.
  EXPECT_LT(positives, 500);
  EXPECT_TRUE(BloomMayContain("", rng()));
}

TEST(Bloom, AFilterOfAnyLengthIsProbedInsideItsBytes) {
  std::mt19937_64 rng(3);
  for (size_t bytes : {size_t(1), size_t(3), size_t(5), size_t(100), size_t(1000)}) {
    std::string ones(bytes, '\xff'), zeros(bytes, '\0');
    // Only the filter's own bytes are read (the sanitizer builds check it), and their bits
    // alone decide: all set lets everything through, none set nothing.
    for (int t = 0; t < 100; t++) {
      uint64_t h = rng();
      EXPECT_TRUE(BloomMayContain(ones, h)) << bytes;
      EXPECT_FALSE(BloomMayContain(zeros, h)) << bytes;
    }
  }
  // In a filter of 3 bytes, probe bits wrap as (bit >> 3) & 2 names the byte: byte 1 is never
  // read, so a filter with every bit but byte 1's set answers as one with all set.
  std::string holey("\xff\x00\xff", 3);
  for (int t = 0; t < 100; t++) EXPECT_TRUE(BloomMayContain(holey, rng()));
}

}  // namespace
}  // namespace vorn
