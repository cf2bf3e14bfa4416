// Package-internal Zstandard helper of the text coder: one frame decompressed under a cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/base.h"

namespace vorn::enc {

// Decompresses the first Zstandard frame of `frame` (bytes after it are ignored) into dst
// (cleared first). A frame that declares, or turns out to hold, more than `cap` bytes fails
// before more than `cap` bytes are reserved.
Error ZstdDecompressBounded(std::string_view frame, size_t cap, std::string& dst);

}  // namespace vorn::enc
