// Float column: each value stored as the XOR with its predecessor, with a reusable window
// of meaningful bits.
//
// Byte format:
//   uvarint n                       count of values; when 0 nothing follows
//   bit stream (MSB of each byte first):
//     64 bits                       IEEE 754 bits of the first value
//     per further value, x = bits XOR previous bits:
//       0                           x == 0
//       1 0 <prevSig bits>          window reuse: x >> (64 - prevLead - prevSig)
//       1 1 <5 lead> <6 sig-1> <sig bits>   new window: x >> trail
//   zero padding in the low bits of the last byte
// lead = leading zeros of x capped at 31, trail = trailing zeros, sig = 64 - lead - trail.
// A window is reused exactly when one exists, lead >= prevLead and
// trail >= 64 - prevLead - prevSig.
#include <algorithm>
#include <bit>

#include "enc/bit_stream.h"
#include "enc/enc.h"

namespace vorn::enc {

namespace {

// Worst case of one further value: 2 control bits + 5 + 6 + 64 meaningful bits.
constexpr size_t kMaxBitsPerValue = 77;

size_t encodeBits(std::span<const double> values, char* out) {
  BitWriter w(out);
  uint64_t prev = std::bit_cast<uint64_t>(values[0]);
  w.Write(prev, 64);
  bool haveWindow = false;
  int prevLead = 0, prevSig = 0, reuseShift = 0;
  for (size_t i = 1; i < values.size(); i++) {
    uint64_t cur = std::bit_cast<uint64_t>(values[i]);
    uint64_t x = cur ^ prev;
    prev = cur;
    if (x == 0) {
      w.Write(0, 1);
      continue;
    }
    int lead = std::min(std::countl_zero(x), 31);
    int trail = std::countr_zero(x);
    if (haveWindow && lead >= prevLead && trail >= reuseShift) {
      uint64_t m = x >> reuseShift;
      if (prevSig <= 62) {
        w.Write((uint64_t(2) << prevSig) | m, prevSig + 2);
      } else {
        w.Write(2, 2);
        w.Write(m, prevSig);
      }
      continue;
    }
    int sig = 64 - lead - trail;
    uint64_t header = (uint64_t(3) << 11) | (uint64_t(lead) << 6) | uint64_t(sig - 1);
    uint64_t m = x >> trail;
    if (sig <= 51) {
      w.Write((header << sig) | m, 13 + sig);
    } else {
      w.Write(header, 13);
      w.Write(m, sig);
    }
    haveWindow = true;
    prevLead = lead;
    prevSig = sig;
    reuseShift = trail;  // 64 - lead - sig
  }
  return w.Finish();
}

}  // namespace

void EncodeF64(std::span<const double> values, std::string& dst) {
  const size_t n = values.size();
  const size_t base = dst.size();
  const size_t bound = kMaxVarintLen + 8 + ((n ? n - 1 : 0) * kMaxBitsPerValue + 7) / 8 + 8;
  dst.resize_and_overwrite(base + bound, [&](char* p, size_t) {
    char* out = p + base;
    size_t len = size_t(EncodeUvarint(out, n));
    if (n > 0) len += encodeBits(values, out + len);
    return base + len;
  });
}

Error DecodeF64(std::string_view b, std::vector<double>& out, size_t limit) {
  out.clear();
  uint64_t n;
  if (!GetUvarint(b, &n)) return ErrTruncated;
  if (n == 0) return Error();
  // Every value needs at least one bit.
  if (n > uint64_t(b.size()) * 8 || n > limit) return ErrTruncated;

  BitReader r(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  out.resize(size_t(n));
  double* dst = out.data();
  uint64_t prev = r.Read(64);
  dst[0] = std::bit_cast<double>(prev);
  int reuseSig = 0;     // width of the current window (0 before the first one)
  int reuseShift = -1;  // its shift, -1 when the window lies past bit 64 (XOR 0)
  for (size_t i = 1; i < n; i++) {
    uint64_t ctl = r.Peek(13);
    uint64_t x = 0;
    if ((ctl >> 12) == 0) {
      r.Skip(1);
    } else if (((ctl >> 11) & 1) == 0) {
      r.Skip(2);
      uint64_t m = r.Read(reuseSig);
      if (reuseShift >= 0) x = m << reuseShift;
    } else {
      r.Skip(13);
      int lead = int((ctl >> 6) & 31);
      int sig = int(ctl & 63) + 1;
      uint64_t m = r.Read(sig);
      reuseSig = sig;
      reuseShift = lead + sig <= 64 ? 64 - lead - sig : -1;
      if (reuseShift >= 0) x = m << reuseShift;
    }
    prev ^= x;
    dst[i] = std::bit_cast<double>(prev);
    if (r.Err()) break;
  }
  if (r.Err()) {
    out.clear();
    return ErrTruncated;
  }
  return Error();
}

}  // namespace vorn::enc
