// CRC-32C (Castagnoli): the checksum of write-ahead-log frames and segment and pack files.
// Uses the SSE4.2 crc32 instruction when the processor has it, a table otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// Continues a CRC-32C over more bytes; Crc32cExtend(0, all) equals Crc32c(all).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n);
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data.data(), data.size()); }
// The CRC-32C of A followed by B from Crc32c(A), Crc32c(B) and the length of B. With B's CRC
// given as 0 it moves Crc32c(A) past lenB bytes, so the CRC of any slice [a, b) of a buffer
// is Crc32c(buf[0, b)) ^ Crc32cCombine(Crc32c(buf[0, a)), 0, b - a): checksums of many
// overlapping slices cost a few multiplications each instead of a pass over every slice.
uint32_t Crc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t lenB);

namespace detail {
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n);
bool Crc32cHardware();
}  // namespace detail

}  // namespace vorn
