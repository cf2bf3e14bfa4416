// Bloom filters over 64-bit hashes, as segment blocks and unique-index runs store them.
//
// A filter of B bytes holds m = 8*B bits, m a power of two; bit k is bit (k & 7) of byte
// k >> 3. For a hash h1, h2 = (h1 >> 33) | 1 and probe i (0..5) is bit (h1 + i*h2) & (m-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr int kBloomProbes = 6;

// Bytes of a filter for `entries` entries: minBits doubled while below 10 bits per entry, up
// to maxBits (both powers of two, at least 8).
constexpr size_t BloomBytes(uint64_t entries, uint64_t minBits, uint64_t maxBits) {
  uint64_t want = entries > maxBits / 10 ? maxBits : entries * 10;
  uint64_t bits = minBits;
  while (bits < want && bits < maxBits) bits <<= 1;
  return size_t(bits / 8);
}

// Sets the probes of h1 in a filter sized by BloomBytes.
inline void BloomAdd(std::string& filter, uint64_t h1) {
  if (filter.empty()) return;
  const uint64_t h2 = (h1 >> 33) | 1;
  const uint64_t mask = uint64_t(filter.size()) * 8 - 1;
  for (int i = 0; i < kBloomProbes; i++) {
    uint64_t bit = (h1 + uint64_t(i) * h2) & mask;
    filter[bit >> 3] = char(uint8_t(filter[bit >> 3]) | (1u << (bit & 7)));
  }
}

// False only when h1 was never added. An empty filter lets every hash through; a filter of
// any length read from a file is probed inside its bytes.
inline bool BloomMayContain(std::string_view filter, uint64_t h1) {
  if (filter.empty()) return true;
  const uint64_t h2 = (h1 >> 33) | 1;
  const uint64_t mask = uint64_t(filter.size()) * 8 - 1;
  for (int i = 0; i < kBloomProbes; i++) {
    uint64_t bit = (h1 + uint64_t(i) * h2) & mask;
    if ((uint8_t(filter[bit >> 3]) & (1u << (bit & 7))) == 0) return false;
  }
  return true;
}

// Starts loading the bytes of the first two probes of h1: a negative usually ends at one of
// them, since about half the bits of a filter are set.
inline void BloomPrefetch(std::string_view filter, uint64_t h1) {
  if (filter.empty()) return;
  const uint64_t h2 = (h1 >> 33) | 1;
  const uint64_t mask = uint64_t(filter.size()) * 8 - 1;
  __builtin_prefetch(filter.data() + ((h1 & mask) >> 3));
  __builtin_prefetch(filter.data() + (((h1 + h2) & mask) >> 3));
}

}  // namespace vorn
