// Integer column (timestamps and int64 values): delta-of-delta varints.
//
// Byte format:
//   uvarint n                       count of values
//   varint  v[0]                    when n >= 1
//   varint  v[1] - v[0]             when n >= 2
//   varint  (v[i] - v[i-1]) - (v[i-1] - v[i-2])   for each i >= 2
// varint = zigzag LEB128; all arithmetic wraps modulo 2^64.
#include <algorithm>
#include <cstring>

#include "enc/enc.h"
#include "enc/varint_internal.h"

namespace vorn::enc {

using detail::getUvarint;
using detail::putVarint;
using detail::unzigzag;

void EncodeTS(std::span<const int64_t> values, std::string& dst) {
  const size_t n = values.size();
  const size_t base = dst.size();
  dst.resize_and_overwrite(base + kMaxVarintLen * (n + 1), [&](char* p, size_t) {
    char* out = p + base;
    out += EncodeUvarint(out, n);
    if (n >= 1) out = putVarint(out, uint64_t(values[0]));
    if (n >= 2) {
      uint64_t prevDelta = uint64_t(values[1]) - uint64_t(values[0]);
      out = putVarint(out, prevDelta);
      uint64_t prev = uint64_t(values[1]);
      size_t i = 2;
      while (i < n) {
        // Eight changes of delta at a time while all of them take one byte each (regular
        // timestamps and counters): one 8-byte store instead of eight tests and stores.
        if (n - i >= 8) {
          uint64_t word = 0, high = 0, d = prevDelta, p0 = prev;
#pragma GCC unroll 8
          for (int k = 0; k < 8; k++) {
            uint64_t cur = uint64_t(values[i + size_t(k)]);
            uint64_t delta = cur - p0;
            uint64_t dd = delta - d;
            uint64_t z = (dd << 1) ^ uint64_t(int64_t(dd) >> 63);
            high |= z;
            word |= (z & 0xff) << (8 * k);
            d = delta;
            p0 = cur;
          }
          if (high < 0x80) {
            StoreU64(out, word);  // byte k is change k
            out += 8;
            i += 8;
            prevDelta = d;
            prev = p0;
            continue;
          }
        }
        // Otherwise the next 32 one by one (a column of long varints tries a group only once
        // per 32 values).
        for (size_t stop = std::min(n, i + 32); i < stop; i++) {
          uint64_t cur = uint64_t(values[i]);
          uint64_t delta = cur - prev;
          out = putVarint(out, delta - prevDelta);
          prevDelta = delta;
          prev = cur;
        }
      }
    }
    return size_t(out - p);
  });
}

Error DecodeTS(std::string_view b, std::vector<int64_t>& out, size_t limit) {
  uint64_t n;
  Error err;
  if (!detail::columnCount(b, limit, out, n, err)) return err;

  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  const uint8_t* end = p + b.size();
  out.resize(size_t(n));  // no clear first: a reused vector of the same size is not refilled
  int64_t* dst = out.data();
  uint64_t z;
  if (!getUvarint(p, end, z)) goto truncated;
  {
    uint64_t prev = unzigzag(z);
    dst[0] = int64_t(prev);
    uint64_t delta = 0;
    size_t i = 1;
    while (i < n) {
      // Eight one-byte varints at once (regular timestamps and counters are mostly these).
      if (end - p >= 8 && n - i >= 8) {
        uint64_t w = LoadU64(p);
        if ((w & 0x8080808080808080ull) == 0) {
          // Un-zigzag all eight bytes at once into signed bytes: (z >> 1) xor -(z & 1).
          uint64_t d = ((w >> 1) & 0x7f7f7f7f7f7f7f7full) ^ ((w & 0x0101010101010101ull) * 0xff);
          for (int k = 0; k < 8; k++) {
            delta += uint64_t(int64_t(int8_t(uint8_t(d >> (8 * k)))));
            prev += delta;
            dst[i + size_t(k)] = int64_t(prev);
          }
          i += 8;
          p += 8;
          continue;
        }
      }
      // Otherwise the next eight one by one (so long varints pay for one group test per eight).
      for (size_t stop = std::min(n, i + 8); i < stop; i++) {
        if (!getUvarint(p, end, z)) goto truncated;
        delta += unzigzag(z);  // the first varint is the delta itself
        prev += delta;
        dst[i] = int64_t(prev);
      }
    }
  }
  return Error();

truncated:
  out.clear();
  return ErrTruncated;
}

}  // namespace vorn::enc
