// Result cells of stored values and the client-side type words of columns.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sql/result.h"

namespace vorn::sql {
namespace {

// The centre of a geo cell as "lat,lon" with seven decimals. A cell holds the longitude
// index in its even bits and the latitude index in its odd bits, 31 bits each.
uint32_t compactEven(uint64_t v) {
  v &= 0x5555555555555555ULL;
  v = (v | (v >> 1)) & 0x3333333333333333ULL;
  v = (v | (v >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
  v = (v | (v >> 4)) & 0x00FF00FF00FF00FFULL;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v >> 16)) & 0x00000000FFFFFFFFULL;
  return uint32_t(v);
}

std::string geoText(int64_t cell) {
  uint64_t c = uint64_t(cell);
  double x = compactEven(c);
  double y = compactEven(c >> 1);
  double lat = (y + 0.5) * (180.0 / 2147483648.0) - 90;
  double lon = (x + 0.5) * (360.0 / 2147483648.0) - 180;
  return fmt::format("{:.7f},{:.7f}", lat, lon);
}

// Float to int64 as the node's integer columns read: toward zero; NaN and values beyond the
// int64 range give the smallest int64.
int64_t truncInt(double f) {
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(f);
}

}  // namespace

Cell cellVal(const catalog::Channel& ch, const record::Value& v) {
  if (ch.Bool && v.Kind == record::KindF64) return v.F64 != 0;  // NaN is true, -0 false
  if (ch.Int && v.Kind == record::KindF64) return truncInt(v.F64);
  if (ch.Geo && v.Kind == record::KindI64) return geoText(v.I64);
  switch (v.Kind) {
    case record::KindF64: return v.F64;
    case record::KindI64: return v.I64;
    case record::KindBytes: return Bytes{v.Str};
    default: return v.Str;
  }
}

std::string_view ChanTypeName(const catalog::Channel& ch) {
  if (ch.Bool) return "bool";
  if (ch.Geo) return "string";
  if (ch.Int) return "int64";
  if (ch.Kind == record::KindF64) return "float64";
  if (ch.Kind == record::KindBytes) return "bytes";
  return "string";
}

}  // namespace vorn::sql
