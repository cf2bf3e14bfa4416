// Float column with a mode byte: a block of decimal values with few places (sensor readings,
// prices, rounded figures) as scaled integers, any other block as the XOR column.
//
// Byte format:
//   1 byte  mode                    0: XOR, 1: decimal
//   mode 0: the EncodeF64 column (uvarint n, then its bit stream)
//   mode 1: uvarint n               count of values; when 0 nothing follows
//           1 byte  k               decimal places, 0 to 15
//           varint  m[0]
//           varint  m[i] - m[i-1]   for each i >= 1 (wrapping modulo 2^64)
//   value i = double(m[i]) / 10^k, one IEEE 754 division (10^k is exact) rounded to nearest.
// The encoder writes mode 1 only when that division gives back every value's exact bits
// (so NaN, infinities, -0 and values with no short decimal form keep the block in mode 0);
// at six places or more it also keeps mode 1 only when it is no longer than mode 0.
#include <emmintrin.h>

#include <bit>

#include "enc/enc.h"
#include "enc/varint_internal.h"

namespace vorn::enc {

namespace {

constexpr uint8_t f64ModeXOR = 0, f64ModeDecimal = 1;
constexpr int kMaxScale = 15;
// Below this many places the decimal form is taken without comparing it with the XOR form.
constexpr int kCompareFromScale = 6;
// Integers up to 2^53 are exact as doubles.
constexpr int64_t kMaxExact = int64_t(1) << 53;

constexpr double kPow10[kMaxScale + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The scaled integer of x at 10^k when the decoder's division gives x back bit for bit.
[[gnu::always_inline]] inline bool scaled(double x, double p, int64_t& m) {
  // One conversion instruction rounding to nearest (a libm call otherwise); NaN, infinities
  // and values past int64 give INT64_MIN, which the bound refuses.
  m = _mm_cvtsd_si64(_mm_set_sd(x * p));
  if (m < -kMaxExact || m > kMaxExact) return false;
  return std::bit_cast<uint64_t>(double(m) / p) == std::bit_cast<uint64_t>(x);
}

// Appends mode 1 at the fewest places that hold every value and returns them, or returns -1
// with dst as it was. Encoding starts at 0 places; a value not exact at the current places
// raises them to its own and the encoding starts over (at most kMaxScale times): a value
// exact at k places stays exact at more, unless its integer passes 2^53.
int encodeDecimal(std::span<const double> values, std::string& dst) {
  const size_t n = values.size();
  const size_t base = dst.size();
  int k = 0;
  dst.resize_and_overwrite(base + 2 + kMaxVarintLen * (n + 1), [&](char* buf, size_t) {
    for (;;) {
      char* out = buf + base;
      *out++ = char(f64ModeDecimal);
      out += EncodeUvarint(out, n);
      *out++ = char(k);
      const double p = kPow10[k];
      uint64_t prev = 0;
      int64_t m;
      size_t i = 0;
      for (; i < n; i++) {
        if (!scaled(values[i], p, m)) break;
        out = detail::putVarint(out, uint64_t(m) - prev);
        prev = uint64_t(m);
      }
      if (i == n) return size_t(out - buf);
      do {
        if (++k > kMaxScale) {
          k = -1;
          return base;
        }
      } while (!scaled(values[i], kPow10[k], m));
    }
  });
  return k;
}

}  // namespace

void EncodeF64Column(std::span<const double> values, std::string& dst) {
  const size_t base = dst.size();
  const int k = values.empty() ? -1 : encodeDecimal(values, dst);
  if (k >= 0) {
    if (k < kCompareFromScale) return;
    const size_t decimal = dst.size() - base;
    thread_local std::string xorForm;
    xorForm.assign(1, char(f64ModeXOR));
    EncodeF64(values, xorForm);
    if (decimal <= xorForm.size()) return;
    dst.resize(base);
    dst.append(xorForm);
    return;
  }
  dst.push_back(char(f64ModeXOR));
  EncodeF64(values, dst);
}

Error DecodeF64Column(std::string_view b, std::vector<double>& out, size_t limit) {
  if (b.empty()) {
    out.clear();
    return ErrTruncated;
  }
  const uint8_t mode = uint8_t(b[0]);
  b.remove_prefix(1);
  if (mode == f64ModeXOR) return DecodeF64(b, out, limit);
  uint64_t n;
  Error err;
  if (!detail::columnCount(b, limit, out, n, err)) return err;
  if (mode != f64ModeDecimal) {
    out.clear();
    return Errorf("enc: unknown float mode {}", mode);
  }
  const uint8_t k = uint8_t(b[0]);
  if (k > kMaxScale) {
    out.clear();
    return Errorf("enc: float column of {} decimal places", k);
  }
  const double p = kPow10[k];
  const uint8_t* in = reinterpret_cast<const uint8_t*>(b.data()) + 1;
  const uint8_t* end = reinterpret_cast<const uint8_t*>(b.data()) + b.size();
  out.resize(size_t(n));  // no clear first: a reused vector of the same size is not refilled
  double* dst = out.data();
  uint64_t m = 0;
  for (size_t i = 0; i < n; i++) {
    uint64_t z;
    if (in < end && *in < 0x80) {
      z = *in++;
    } else if (!detail::getUvarint(in, end, z)) {
      out.clear();
      return ErrTruncated;
    }
    m += detail::unzigzag(z);
    dst[i] = double(int64_t(m)) / p;
  }
  return Error();
}

}  // namespace vorn::enc
