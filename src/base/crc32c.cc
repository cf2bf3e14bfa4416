// CRC-32C with the SSE4.2 crc32 instruction (three interleaved streams on long inputs, joined
// by multiplication in GF(2)) and a slicing-by-8 table fallback.
#include "base/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace vorn {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

struct Tables {
  uint32_t t[8][256];
  constexpr Tables() : t{} {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int s = 1; s < 8; s++) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};
constexpr Tables kTables;

// a * b modulo the polynomial, both reflected (bit 31 is x^0).
uint32_t mulMod(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(8 * n) modulo the polynomial: the operator that appends n zero bytes to a raw CRC.
uint32_t zerosOperator(size_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 30;  // x^1
  uint64_t bits = uint64_t(n) * 8;
  while (bits) {
    if (bits & 1) result = mulMod(result, square);
    square = mulMod(square, square);
    bits >>= 1;
  }
  return result;
}

uint32_t rawPortable(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

// Three streams of one stripe each, joined by the operator that shifts a CRC past a stripe.
template <size_t kStripe>
__attribute__((target("sse4.2"))) uint64_t threeStreams(uint64_t c0, const uint8_t*& p, size_t& n) {
  static const uint32_t kShiftStripe = zerosOperator(kStripe);
  while (n >= 3 * kStripe) {
    uint64_t c1 = 0, c2 = 0;
    const uint8_t* a = p;
    const uint8_t* b = p + kStripe;
    const uint8_t* c = p + 2 * kStripe;
    for (size_t i = 0; i < kStripe; i += 8) {
      uint64_t va, vb, vc;
      std::memcpy(&va, a + i, 8);
      std::memcpy(&vb, b + i, 8);
      std::memcpy(&vc, c + i, 8);
      c0 = _mm_crc32_u64(c0, va);
      c1 = _mm_crc32_u64(c1, vb);
      c2 = _mm_crc32_u64(c2, vc);
    }
    uint32_t joined = mulMod(kShiftStripe, uint32_t(c0)) ^ uint32_t(c1);
    c0 = mulMod(kShiftStripe, joined) ^ uint32_t(c2);
    p += 3 * kStripe;
    n -= 3 * kStripe;
  }
  return c0;
}

__attribute__((target("sse4.2"))) uint32_t rawHardware(uint32_t crc, const uint8_t* p, size_t n) {
  // One crc32 instruction has a latency of three cycles: interleaving three streams keeps the
  // unit busy. Smaller stripes serve inputs of a few kilobytes (segment blocks).
  uint64_t c0 = crc;
  c0 = threeStreams<4096>(c0, p, n);
  c0 = threeStreams<512>(c0, p, n);
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c0 = _mm_crc32_u64(c0, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = uint32_t(c0);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

const bool kHasHardware = __builtin_cpu_supports("sse4.2");

}  // namespace

uint32_t Crc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t lenB) {
  // x^(8 * lenB) from two tables of 8192 operators each (lengths below 2^26 bytes, which
  // covers every log frame), built on first use; longer lengths square their way up.
  constexpr uint64_t kLo = 8192;
  struct opTables {
    uint32_t lo[kLo];  // x^(8 * i)
    uint32_t hi[kLo];  // x^(8 * 8192 * j)
    opTables() {
      const uint32_t x8 = 1u << 23;  // x^8
      lo[0] = 1u << 31;
      for (uint64_t i = 1; i < kLo; i++) lo[i] = mulMod(lo[i - 1], x8);
      const uint32_t step = mulMod(lo[kLo - 1], x8);
      hi[0] = 1u << 31;
      for (uint64_t j = 1; j < kLo; j++) hi[j] = mulMod(hi[j - 1], step);
    }
  };
  if (lenB >= kLo * kLo) return mulMod(zerosOperator(size_t(lenB)), crcA) ^ crcB;
  static const opTables* t = new opTables();
  uint32_t op = mulMod(t->lo[lenB % kLo], t->hi[lenB / kLo]);
  return mulMod(op, crcA) ^ crcB;
}

namespace detail {
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n) {
  return ~rawPortable(~crc, static_cast<const uint8_t*>(data), n);
}
bool Crc32cHardware() { return kHasHardware; }
}  // namespace detail

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  return kHasHardware ? ~rawHardware(~crc, p, n) : ~rawPortable(~crc, p, n);
}

}  // namespace vorn
