// Part ids of a store: level-0..9 runs of mutable tables, legacy day partitions, attached
// packages and time-series packs (2^52 + (bucket + 2^32) x 2^22 + level x 2^15 + seq), and the
// 28-day bucket of a timestamp.
#pragma once

#include <cstdint>

namespace vorn::engine {

inline constexpr int64_t BucketWidthMs = 2419200000;  // 28 days
inline constexpr int64_t AttachPartBase = 1000000;
inline constexpr int64_t kPackBase = int64_t(1) << 52;
inline constexpr int64_t kBucketBias = int64_t(1) << 32;
inline constexpr int64_t kRunLevelWidth = 100000;
inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kPackSeqLimit = int64_t(1) << 15;  // seq field of a pack id

// Floor division (rounds toward minus infinity, so -1 / 28 is -1).
inline constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline constexpr int64_t bucketOfTS(int64_t ts) { return floorDiv(ts, BucketWidthMs); }

inline constexpr bool isPackID(int64_t id) { return id >= kPackBase; }
inline constexpr bool isAttachedID(int64_t id) { return id >= AttachPartBase && id < kPackBase; }
inline constexpr bool isRunOrLegacyID(int64_t id) { return id < AttachPartBase; }

inline constexpr int64_t packID(int64_t bucket, int64_t level, int64_t seq) {
  return kPackBase + ((bucket + kBucketBias) << 22) + (level << 15) + seq;
}
inline constexpr int64_t packBucket(int64_t id) { return ((id - kPackBase) >> 22) - kBucketBias; }
inline constexpr int64_t packLevel(int64_t id) { return ((id - kPackBase) & ((int64_t(1) << 22) - 1)) >> 15; }
inline constexpr int64_t packSeq(int64_t id) { return (id - kPackBase) & ((int64_t(1) << 15) - 1); }

inline constexpr int64_t runLevel(int64_t id) { return id / kRunLevelWidth; }

// The bucket of any part id that has one: packs by their bucket field, legacy day partitions
// (ids below AttachPartBase in a table that is not mutable) by floor(day / 28). Attached
// packages have none (false).
inline constexpr bool partBucket(int64_t id, int64_t* bucket) {
  if (isPackID(id)) {
    *bucket = packBucket(id);
    return true;
  }
  if (id < AttachPartBase) {
    *bucket = floorDiv(id, 28);
    return true;
  }
  return false;
}

}  // namespace vorn::engine
