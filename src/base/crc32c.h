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

namespace detail {
uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t n);
bool Crc32cHardware();
}  // namespace detail

}  // namespace vorn
