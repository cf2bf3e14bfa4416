// Decoding of one PBF data block (a PrimitiveBlock message) into nodes and ways, with the
// scratch lists it reuses from block to block.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "osmpbf/osmpbf.h"

namespace vorn::osmpbf {

struct BlockScratch {
  std::vector<std::string_view> strings;
  std::vector<std::string_view> groups;
  std::vector<uint64_t> keys, vals, keysVals;
  std::vector<int64_t> ids, lats, lons, refs;
};

// Decodes raw into out (cleared first); ways only when withWays. On error out holds nothing
// of the block.
Error parsePrimitiveBlock(std::string_view raw, bool withWays, Block& out, BlockScratch& s);

}  // namespace vorn::osmpbf
