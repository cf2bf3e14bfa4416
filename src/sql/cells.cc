// Result cells of stored values and the client-side type words of columns.
#include <cmath>
#include <limits>

#include "geo/geo.h"
#include "sql/result.h"

namespace vorn::sql {
namespace {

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
  if (ch.Geo && v.Kind == record::KindI64) return geo::Format(v.I64);
  switch (v.Kind) {
    case record::KindF64: return v.F64;
    case record::KindI64: return v.I64;
    case record::KindBytes: return Bytes{v.Str};
    default: return v.Str;
  }
}

void cellValInto(Cell& out, const catalog::Channel& ch, const record::Value& v) {
  if (ch.Bool && v.Kind == record::KindF64) {
    out = v.F64 != 0;
    return;
  }
  if (ch.Int && v.Kind == record::KindF64) {
    out = truncInt(v.F64);
    return;
  }
  if (ch.Geo && v.Kind == record::KindI64) {
    out = geo::Format(v.I64);
    return;
  }
  switch (v.Kind) {
    case record::KindF64: out = v.F64; return;
    case record::KindI64: out = v.I64; return;
    case record::KindBytes:
      if (auto* b = std::get_if<Bytes>(&out)) {
        b->B.assign(v.Str);
      } else {
        out.emplace<Bytes>(Bytes{v.Str});
      }
      return;
    default:
      if (auto* s = std::get_if<std::string>(&out)) {
        s->assign(v.Str);
      } else {
        out.emplace<std::string>(v.Str);
      }
      return;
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
