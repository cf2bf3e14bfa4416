// Decoding of a block's text columns into string_views of the block's bytes (this package only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "segment/segment.h"

namespace vorn::segment::detail {

// Decodes one text column of at most `limit` values into views. Dictionary columns point into
// `col`; a compressed list is decompressed into owned[0] and the views point there.
Error DecodeStrViews(std::string_view col, size_t limit, std::vector<std::string_view>& out,
                     std::vector<std::string>& owned);

// Decodes one entity column of at most `limit` values into its runs of equal values, without a
// per-row list: the names are copied into `names` (the runs' views point there, so the column's
// bytes may go) and `owned` is scratch. The last run ends at the column's count.
Error DecodeStrRuns(std::string_view col, size_t limit, std::vector<EntityRun>& runs, std::string& names,
                    std::vector<std::string>& owned);

}  // namespace vorn::segment::detail
