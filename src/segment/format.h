// Constants, Bloom filter sizes and bounds-checked byte reading shared by the segment and
// pack writers and readers of this package (not included from outside).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"

namespace vorn::segment::detail {

inline constexpr char kMagic[4] = {'V', 'O', 'S', 'G'};
inline constexpr char kPackMagic[4] = {'V', 'O', 'P', 'K'};
inline constexpr uint8_t versionV1 = 1, versionV2 = 2, versionV3 = 3, versionV4 = 4, versionV5 = 5,
                         versionV6 = 6, versionV7 = 7,
                         versionV8 = 8;
inline constexpr uint8_t version = versionV8;
inline constexpr uint8_t packVersionV2 = 2, packVersionV3 = 3, packVersionV4 = 4, packVersionV5 = 5,
                         packVersionV6 = 6;
inline constexpr uint8_t packVersion = packVersionV6;
inline constexpr int defaultBlockRows = 8192;
inline constexpr uint64_t maxBlockRaw = uint64_t(1) << 30;
inline constexpr size_t blockCRCLen = 4;
inline constexpr size_t footerCRCLen = 4;
inline constexpr uint64_t bloomMinBits = 256;
inline constexpr uint64_t bloomMaxBits = 65536;
inline constexpr uint64_t maxDecompressRatio = 64;
inline constexpr size_t verifiedPacksCap = 65536;
// Two magics and the shortest header and tail.
inline constexpr size_t kMinSegmentSize = 14;
inline constexpr size_t kMinPackSize = 22;

// A cursor over untrusted bytes: every read checks what is left and fails without moving.
struct ByteReader {
  std::string_view in;

  bool Uvarint(uint64_t* v) { return GetUvarint(in, v); }
  bool Varint(int64_t* v) { return GetVarint(in, v); }
  bool Byte(uint8_t* v) {
    if (in.empty()) return false;
    *v = uint8_t(in[0]);
    in.remove_prefix(1);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (n > in.size()) return false;
    *out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  // A uvarint length followed by that many bytes.
  bool LenBytes(std::string_view* out) {
    std::string_view save = in;
    uint64_t n;
    if (!Uvarint(&n) || n > in.size()) {
      in = save;
      return false;
    }
    return Bytes(size_t(n), out);
  }
  bool U64(uint64_t* v) {
    if (in.size() < 8) return false;
    *v = LoadU64(in.data());
    in.remove_prefix(8);
    return true;
  }
};

// offset + length lies inside [lo, hi), without overflow.
inline bool RangeWithin(uint64_t offset, uint64_t length, uint64_t lo, uint64_t hi) {
  return offset >= lo && offset <= hi && length <= hi - offset;
}

}  // namespace vorn::segment::detail
