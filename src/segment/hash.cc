// FNV-1a 64 of text values (postings and Bloom probes) and the decoded-row value accessor.
#include "segment/segment.h"

namespace vorn::segment {

uint64_t HashValue(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void DecodedBlock::ValueInto(size_t i, Value& v) const {
  v.Kind = kind;
  v.F64 = 0;
  v.I64 = 0;
  v.Str.clear();
  switch (kind) {
    case record::KindF64:
      v.F64 = F64[i];
      break;
    case record::KindI64:
      v.I64 = I64[i];
      break;
    default:
      v.Str.assign(Strs[i]);
      break;
  }
}

}  // namespace vorn::segment
