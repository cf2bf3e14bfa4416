// Column coders of segment blocks: floats as decimal-scaled integers or XOR-coded,
// delta-of-delta integers, and texts as a dictionary with runs or a Zstandard-compressed list.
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
// The float column of newer segments: a mode byte, then the values as decimal-scaled
// integers when every one of them comes back bit for bit that way (the places found per
// column), else EncodeF64's XOR column.
void EncodeF64Column(std::span<const double> values, std::string& dst);
void EncodeTS(std::span<const int64_t> values, std::string& dst);
void EncodeStr(std::span<const std::string> values, std::string& dst);
void EncodeStr(std::span<const std::string_view> values, std::string& dst);
// The same bytes as EncodeStr of values[i] repeated counts[i] times (i in order; the spans
// have one length), without spelling the list out when it is a dictionary column.
void EncodeStrRuns(std::span<const std::string> values, std::span<const uint32_t> counts, std::string& dst);

// Decoders read exactly one column. `limit` bounds the number of values a column may
// describe (a reader passes the block's row count); a column claiming more is
// ErrTruncated. Outputs are cleared and refilled, so callers can reuse them; a decoder that
// fails leaves its output empty. Without a limit a dictionary text column may describe at most 2^20
// values (floats and integers are bounded by their bytes). A mode-1 text column may
// decompress to at most 1 GiB, and to no more than 32768 times its own size.
Error DecodeF64(std::string_view b, std::vector<double>& out, size_t limit = SIZE_MAX);
// Reads an EncodeF64Column column; an unknown mode is "enc: unknown float mode N".
Error DecodeF64Column(std::string_view b, std::vector<double>& out, size_t limit = SIZE_MAX);
Error DecodeTS(std::string_view b, std::vector<int64_t>& out, size_t limit = SIZE_MAX);
Error DecodeStr(std::string_view b, std::vector<std::string>& out, size_t limit = SIZE_MAX);

// DecodeStr into views instead of copies: a dictionary column's values point into b, a
// compressed list's into buf (its decompressed bytes, reused from call to call). The views
// are valid while b and buf are unchanged. Limits and errors are DecodeStr's.
Error DecodeStrViews(std::string_view b, std::vector<std::string_view>& out, std::string& buf,
                     size_t limit = SIZE_MAX);

// Whole-buffer Zstandard through contexts shared by all callers (one worker thread each).
// ZstdCompress appends one frame of src (its content size recorded) to dst at the default
// level 3 with an 8 MiB window.
void ZstdCompress(std::string_view src, std::string& dst);
// Decompresses one frame into dst (cleared first). The frame must decode to exactly
// `expected_len` bytes; anything else is an error ("enc: zstd: ..."), leaving dst empty.
// For a block-sized frame (up to 1 MiB) dst's capacity grows by up to 256 KiB more than the
// result, working room of the decompressor; reuse dst to keep it.
Error ZstdDecompress(std::string_view frame, size_t expected_len, std::string& dst);

// "enc: truncated block"
extern const Error ErrTruncated;

}  // namespace vorn::enc
