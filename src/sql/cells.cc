// Result cells of stored values and the client-side type words of columns.
#include <cmath>
#include <limits>

#include "geo/geo.h"
#include "sql/result.h"

namespace vorn::sql {

// Stored values become result cells along two paths: cellVal and cellValInto build one Cell, while
// appendVal adds to a typed column of a batch. All of them let a channel's Bool, Int and Geo flags
// override the stored kind, and formOfVal repeats that order, so a new flag or kind has to be
// added to each alike. A typed column takes values of its own form and is turned into plain cells
// by the first value of another form.
int64_t truncInt(double f) {
  // NaN fails both comparisons, so the negated test catches it with the infinities and gives the
  // minimum, where the bare cast would be undefined. The upper bound is exclusive because 2^63
  // itself does not fit. In range, the cast drops the fraction: -2.7 gives -2.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return int64_t(f);
}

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

// Gives the same cell as cellVal, but a string or bytes cell already in out is assigned in place,
// so its buffer can serve again when the caller reuses one cell for many rows.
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

ColForm formOfOID(uint32_t oid) {
  switch (oid) {
    case OidBool: return ColForm::Bool;
    case OidInt8: return ColForm::Int;
    case OidFloat8: return ColForm::Float;
    case OidBytea: return ColForm::Bytes;
    default: return ColForm::Text;
  }
}

ColForm formOfVal(const catalog::Channel& ch, record::Kind k) {
  if (ch.Bool && k == record::KindF64) return ColForm::Bool;
  if (ch.Int && k == record::KindF64) return ColForm::Int;
  if (ch.Geo && k == record::KindI64) return ColForm::Text;
  switch (k) {
    case record::KindF64: return ColForm::Float;
    case record::KindI64: return ColForm::Int;
    case record::KindBytes: return ColForm::Bytes;
    default: return ColForm::Text;
  }
}

void appendVal(ColBatch& b, size_t c, const catalog::Channel& ch, bool valid, const record::Value& v) {
  ColVec& col = b.Col(c);
  if (col.Form != ColForm::Cells) {
    // A NULL still takes a slot in the data vector, which keeps row i at index i beside Valid. For
    // text the end is repeated: "ab", NULL, "c" give the ends 2, 2, 3.
    if (!valid) {
      col.Valid.push_back(0);
      switch (col.Form) {
        case ColForm::Int:
        case ColForm::Bool: col.I64.push_back(0); break;
        case ColForm::Float: col.F64.push_back(0); break;
        default: col.Ends.push_back(col.Arena.size()); break;
      }
      return;
    }
    const ColForm f = formOfVal(ch, v.Kind);
    if (f == col.Form) {
      col.Valid.push_back(1);
      switch (f) {
        case ColForm::Bool: col.I64.push_back(v.F64 != 0); break;  // NaN is true, -0 false
        case ColForm::Int: col.I64.push_back(v.Kind == record::KindF64 ? truncInt(v.F64) : v.I64); break;
        case ColForm::Float: col.F64.push_back(v.F64); break;
        default:
          if (ch.Geo && v.Kind == record::KindI64) {
            col.Arena += geo::Format(v.I64);
          } else {
            col.Arena += v.Str;
          }
          col.Ends.push_back(col.Arena.size());
          break;
      }
      return;
    }
    // Only a non-NULL value of another form gets here, such as a float in an Int column without
    // the Int flag on its channel. The value itself is then appended as a cell below.
    b.ToCells(c);
  }
  if (valid) {
    col.Cells.push_back(cellVal(ch, v));
  } else {
    col.Cells.emplace_back();
  }
}

std::string_view ChanTypeName(const catalog::Channel& ch) {
  // Flags come before the kind, since a bool can be stored as a float64 and a geo value as an
  // int64.
  if (ch.Bool) return "bool";
  if (ch.Geo) return "string";
  if (ch.Int) return "int64";
  if (ch.Kind == record::KindF64) return "float64";
  if (ch.Kind == record::KindBytes) return "bytes";
  return "string";
}

}  // namespace vorn::sql
