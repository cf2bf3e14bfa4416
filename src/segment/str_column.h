// Decoding of a block's text columns into string_views of the block's bytes (this package only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::segment::detail {

// Decodes one text column of at most `limit` values into views. Dictionary columns point into
// `col`; other columns are decoded into `owned` and the views point there. `dict` is scratch.
Error DecodeStrViews(std::string_view col, size_t limit, std::vector<std::string_view>& out,
                     std::vector<std::string_view>& dict, std::vector<std::string>& owned);

}  // namespace vorn::segment::detail
