// Little-endian fixed-width integers and (zig-zag) LEB128 varints: the byte primitives
// of every on-disk and wire format. Writers append to a caller's std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn {

inline void PutU16(std::string& dst, uint16_t v) {
  char b[2] = {char(v), char(v >> 8)};
  dst.append(b, 2);
}
inline void PutU32(std::string& dst, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);  // x86-64 is little-endian
  dst.append(b, 4);
}
inline void PutU64(std::string& dst, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  dst.append(b, 8);
}
inline void StoreU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreU64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t LoadU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t LoadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t LoadU64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t ZigZag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t UnZigZag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

constexpr int kMaxVarintLen = 10;

// Writes the unsigned LEB128 form of v to p (room for kMaxVarintLen bytes); returns its length.
inline int EncodeUvarint(char* p, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    p[n++] = char(v | 0x80);
    v >>= 7;
  }
  p[n++] = char(v);
  return n;
}
inline void PutUvarint(std::string& dst, uint64_t v) {
  char b[kMaxVarintLen];
  dst.append(b, EncodeUvarint(b, v));
}
inline void PutVarint(std::string& dst, int64_t v) { PutUvarint(dst, ZigZag(v)); }
inline int UvarintLen(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Reads one unsigned LEB128 value from the front of `in` and advances it. Returns false,
// leaving `in` as it was, when the input ends inside the value, the value is longer than
// ten bytes or its tenth byte is above 1 (it would not fit 64 bits).
inline bool GetUvarint(std::string_view& in, uint64_t* out) {
  uint64_t v = 0;
  size_t n = in.size() < size_t(kMaxVarintLen) ? in.size() : size_t(kMaxVarintLen);
  for (size_t i = 0; i < n; i++) {
    uint8_t b = uint8_t(in[i]);
    if (i == 9 && b > 1) return false;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}
inline bool GetVarint(std::string_view& in, int64_t* out) {
  uint64_t u;
  if (!GetUvarint(in, &u)) return false;
  *out = UnZigZag(u);
  return true;
}

}  // namespace vorn
