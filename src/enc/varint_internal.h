// Package-internal varint helpers of the integer and decimal float coders: raw-pointer forms
// of zig-zag LEB128 for loops that check their bounds once per column.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "enc/enc.h"

namespace vorn::enc::detail {

inline char* putVarint(char* p, uint64_t v) {
  uint64_t z = (v << 1) ^ uint64_t(int64_t(v) >> 63);
  if (z < 0x80) {
    *p = char(z);
    return p + 1;
  }
  return p + EncodeUvarint(p, z);
}

// Reads one uvarint at p (below end); false when it runs past end or is malformed.
inline bool getUvarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p < end && *p < 0x80) {
    v = *p++;
    return true;
  }
  uint64_t r = 0;
  if (end - p >= kMaxVarintLen) {  // no bounds checks needed
    for (int i = 0; i < kMaxVarintLen - 1; i++) {
      uint8_t c = p[i];
      r |= uint64_t(c & 0x7f) << (7 * i);
      if (c < 0x80) {
        p += i + 1;
        v = r;
        return true;
      }
    }
    uint8_t last = p[9];
    if (last > 1) return false;
    p += kMaxVarintLen;
    v = r | (uint64_t(last) << 63);
    return true;
  }
  for (int i = 0; i < kMaxVarintLen; i++) {
    if (p + i >= end) return false;
    uint8_t c = p[i];
    if (i == 9 && c > 1) return false;
    r |= uint64_t(c & 0x7f) << (7 * i);
    if (c < 0x80) {
      p += i + 1;
      v = r;
      return true;
    }
  }
  return false;
}

inline uint64_t unzigzag(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// Reads the count of a column whose values take at least one byte each. False when the column
// ends there, with out cleared and err set: ErrTruncated for a count that is malformed, above
// the bytes left or above limit; success for a count of 0.
template <class T>
bool columnCount(std::string_view& b, size_t limit, std::vector<T>& out, uint64_t& n, Error& err) {
  if (!GetUvarint(b, &n) || n > b.size() || n > limit) {
    out.clear();
    err = ErrTruncated;
    return false;
  }
  if (n == 0) {
    out.clear();
    err = Error();
    return false;
  }
  return true;
}

}  // namespace vorn::enc::detail
