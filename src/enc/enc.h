// Column coders of segment blocks: XOR floats, delta-of-delta integers, and texts as a
// dictionary with runs or a Zstandard-compressed list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::enc {

// Encoders append one column to dst.
void EncodeF64(std::span<const double> values, std::string& dst);
void EncodeTS(std::span<const int64_t> values, std::string& dst);
void EncodeStr(std::span<const std::string> values, std::string& dst);
void EncodeStr(std::span<const std::string_view> values, std::string& dst);

// Decoders read exactly one column. `limit` bounds the number of values a column may
// describe (a reader passes the block's row count); a column claiming more is
// ErrTruncated. Outputs are cleared and refilled, so callers can reuse them.
Error DecodeF64(std::string_view b, std::vector<double>& out, size_t limit = SIZE_MAX);
Error DecodeTS(std::string_view b, std::vector<int64_t>& out, size_t limit = SIZE_MAX);
Error DecodeStr(std::string_view b, std::vector<std::string>& out, size_t limit = SIZE_MAX);

// "enc: truncated block"
extern const Error ErrTruncated;

}  // namespace vorn::enc
