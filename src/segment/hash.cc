// FNV-1a 64 of text values (postings and Bloom probes) and the decoded-block accessors.
#include <algorithm>

#include "segment/segment.h"

namespace vorn::segment {

// Bytes are read as unsigned so that values from 0x80 up are not sign-extended into the XOR;
// BuildBloom repeats this same calculation.
uint64_t HashValue(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Every field is reset first because v may be reused from another row; only the member matching
// the block's kind is then filled.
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

// Returns a half-open row range. With compact runs {a, End 3} and {c, End 5}, "c" gives {3, 5} and
// absent "b" gives the empty range {3, 3}.
std::pair<size_t, size_t> DecodedBlock::EntityRows(std::string_view entity) const {
  if (compact) {
    auto it = std::lower_bound(Runs.begin(), Runs.end(), entity,
                               [](const EntityRun& r, std::string_view e) { return r.Entity < e; });
    if (it == Runs.end() || it->Entity != entity) {
      size_t at = it == Runs.begin() ? 0 : size_t(std::prev(it)->End);
      return {at, at};
    }
    return {it == Runs.begin() ? 0 : size_t(std::prev(it)->End), size_t(it->End)};
  }
  auto lo = std::lower_bound(Entities.begin(), Entities.end(), entity);
  auto hi = std::upper_bound(lo, Entities.end(), entity);
  return {size_t(lo - Entities.begin()), size_t(hi - Entities.begin())};
}

}  // namespace vorn::segment
