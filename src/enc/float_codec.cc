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

namespace {

// The window of the last new-window value: x = (meaningful bits << shift) & mask. Before the
// first window the width is 0; a window with lead + sig above 64 has mask 0 (its XOR is 0).
struct Window {
  int sig = 0;
  int shift = 0;
  uint64_t mask = 0;
  void Set(int lead, int s) {
    sig = s;
    bool fits = lead + s <= 64;
    shift = fits ? 64 - lead - s : 0;
    mask = fits ? ~uint64_t(0) : 0;
  }
};

// One further value through the checked reader: the XOR with the previous value.
uint64_t decodeOneChecked(BitReader& r, Window& win) {
  uint64_t ctl = r.Peek(13);
  if ((ctl >> 12) == 0) {
    r.Skip(1);
    return 0;
  }
  if (((ctl >> 11) & 1) == 0) {
    r.Skip(2);
    return (r.Read(win.sig) << win.shift) & win.mask;
  }
  r.Skip(13);
  int sig = int(ctl & 63) + 1;
  win.Set(int((ctl >> 6) & 31), sig);
  return (r.Read(sig) << win.shift) & win.mask;
}

// `bits` bits (1 to 64) at bit `pos`: one word, or two for more than 57 bits. The caller
// guarantees 12 bytes from byte pos / 8 on.
[[gnu::always_inline]] inline uint64_t wideBits(const BitReader& r, uint64_t pos, int bits) {
  if (bits <= 57) return r.WordInside(pos) >> (64 - bits);
  return ((r.WordInside(pos) >> 32) << (bits - 32)) | (r.WordInside(pos + 32) >> (96 - bits));
}

}  // namespace

Error DecodeF64(std::string_view b, std::vector<double>& out, size_t limit) {
  uint64_t n;
  if (!GetUvarint(b, &n) || n > uint64_t(b.size()) * 8 || n > limit) {
    // Every value needs at least one bit.
    out.clear();
    return ErrTruncated;
  }
  if (n == 0) {
    out.clear();
    return Error();
  }

  const size_t size = b.size();
  BitReader r(reinterpret_cast<const uint8_t*>(b.data()), size);
  out.resize(size_t(n));  // no clear first: a reused vector of the same size is not refilled
  double* dst = out.data();
  uint64_t prev = r.Read(64);
  dst[0] = std::bit_cast<double>(prev);
  Window win;
  size_t i = 1;

  // While 16 bytes remain at the position a value (at most 77 bits) cannot run past the end,
  // so the loop needs no end check per value; one loaded word serves most values.
  const uint64_t fastEnd = size >= 16 ? uint64_t(size - 15) * 8 : 0;
  uint64_t pos = r.Pos();
  for (; i < n && pos < fastEnd; i++) {
    uint64_t w = r.WordInside(pos);
    if ((w >> 63) == 0) {  // x = 0
      pos += 1;
    } else if (((w >> 62) & 1) == 0) {  // reuse the window
      int sig = win.sig;
      uint64_t m;
      if (sig <= 55) [[likely]] {
        m = ((w << 2) >> 1) >> (63 - sig);  // sig 0 gives 0
      } else {
        m = wideBits(r, pos + 2, sig);
      }
      prev ^= (m << win.shift) & win.mask;
      pos += 2 + uint64_t(sig);
    } else {  // a new window
      int lead = int((w >> 57) & 31);
      int sig = int((w >> 51) & 63) + 1;
      uint64_t m;
      if (sig <= 44) [[likely]] {
        m = (w << 13) >> (64 - sig);
      } else {
        m = wideBits(r, pos + 13, sig);
      }
      win.Set(lead, sig);
      prev ^= (m << win.shift) & win.mask;
      pos += 13 + uint64_t(sig);
    }
    dst[i] = std::bit_cast<double>(prev);
  }

  // The last bytes: every read checked, zero bits past the end.
  r.SetPos(pos);
  for (; i < n; i++) {
    prev ^= decodeOneChecked(r, win);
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
