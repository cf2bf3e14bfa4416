// Bit writer and reader of the float coder: bits are packed most significant bit of each
// byte first; the last byte is padded with zero bits in its low positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::enc {

// Writes into a buffer the caller sized for the worst case plus 8 bytes of slack (whole
// 64-bit words are stored as they fill).
class BitWriter {
 public:
  explicit BitWriter(char* out) : out_(out) {}

  // Appends the low `bits` bits of v (1 to 64), most significant first. v must have no bits
  // set above them.
  void Write(uint64_t v, int bits) {
    int free = 64 - n_;
    if (bits < free) {
      cur_ |= v << (free - bits);
      n_ += bits;
      return;
    }
    int rest = bits - free;
    cur_ |= v >> rest;
    storeWord(cur_);
    cur_ = rest ? v << (64 - rest) : 0;
    n_ = rest;
  }

  // Writes out the pending bits (zero-padded to a whole byte) and returns the bytes written.
  size_t Finish() {
    int bytes = (n_ + 7) / 8;
    for (int i = 0; i < bytes; i++) out_[written_++] = char(cur_ >> (56 - 8 * i));
    cur_ = 0;
    n_ = 0;
    return written_;
  }

 private:
  void storeWord(uint64_t w) {
    w = __builtin_bswap64(w);
    std::memcpy(out_ + written_, &w, 8);
    written_ += 8;
  }
  char* out_;
  size_t written_ = 0;
  uint64_t cur_ = 0;  // pending bits, left-aligned
  int n_ = 0;         // number of pending bits (0 to 63)
};

// Reads bits from a byte range. A read past the end yields zero bits and makes Err() true.
// Everything is inline: the float decoder calls it once or twice per value.
class BitReader {
 public:
  BitReader(const uint8_t* b, size_t size) : b_(b), size_(size), totalBits_(uint64_t(size) * 8) {}

  // 64 bits starting at bit `pos`, left-aligned; at least 57 of them are the stream's (those
  // past the end are zero). Loads one unaligned word when 8 bytes remain at the position.
  [[gnu::always_inline]] uint64_t WordAt(uint64_t pos) const {
    size_t byte = size_t(pos >> 3);
    uint64_t w;
    if (byte + 8 <= size_) [[likely]] {
      std::memcpy(&w, b_ + byte, 8);
      w = __builtin_bswap64(w);
    } else {
      w = 0;
      for (size_t i = 0; i < 8 && byte + i < size_; i++) w |= uint64_t(b_[byte + i]) << (56 - 8 * i);
    }
    return w << (pos & 7);
  }

  // WordAt for a position with at least 8 bytes left at it (the caller has checked).
  [[gnu::always_inline]] uint64_t WordInside(uint64_t pos) const {
    uint64_t w;
    std::memcpy(&w, b_ + size_t(pos >> 3), 8);
    return __builtin_bswap64(w) << (pos & 7);
  }

  // The next `bits` bits (1 to 57) without consuming them; zero past the end.
  [[gnu::always_inline]] uint64_t Peek(int bits) const { return WordAt(pos_) >> (64 - bits); }
  void Skip(int bits) { pos_ += uint64_t(bits); }

  // Reads `bits` bits (0 to 64).
  [[gnu::always_inline]] uint64_t Read(int bits) {
    if (bits == 0) return 0;
    if (bits <= 57) {
      uint64_t v = Peek(bits);
      pos_ += uint64_t(bits);
      return v;
    }
    uint64_t hi = Peek(bits - 32);
    pos_ += uint64_t(bits - 32);
    uint64_t lo = Peek(32);
    pos_ += 32;
    return (hi << 32) | lo;
  }

  uint64_t Pos() const { return pos_; }
  void SetPos(uint64_t pos) { pos_ = pos; }
  bool Err() const { return pos_ > totalBits_; }

 private:
  const uint8_t* b_;
  size_t size_;
  uint64_t totalBits_;
  uint64_t pos_ = 0;  // bit position from the start
};

}  // namespace vorn::enc
