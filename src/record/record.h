// The row delta: the unit of every write (one write to one entity of one table), the typed
// cell Value every stored column uses, and the binary record of a RowDelta.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::record {

// Value kind of a channel, a value and every stored column.
enum Kind : uint8_t {
  KindF64 = 0,     // F64; booleans are stored as floats
  KindString = 1,  // Str
  KindI64 = 2,     // I64; geo points are stored as integers
  KindBytes = 3,   // Str holds the bytes
};

// One typed cell; only the field of its kind is set, the others are zero.
struct Value {
  record::Kind Kind = KindF64;  // qualified: the member shares the type's name
  double F64 = 0;
  int64_t I64 = 0;
  std::string Str;

  static Value OfF64(double v) { return Value{KindF64, v, 0, {}}; }
  static Value OfI64(int64_t v) { return Value{KindI64, 0, v, {}}; }
  static Value OfString(std::string v) { return Value{KindString, 0, 0, std::move(v)}; }
  static Value OfBytes(std::string v) { return Value{KindBytes, 0, 0, std::move(v)}; }

  // All four fields equal; the float by IEEE equality (NaN never equal, -0.0 == +0.0).
  friend bool operator==(const Value& a, const Value& b) {
    return a.Kind == b.Kind && a.F64 == b.F64 && a.I64 == b.I64 && a.Str == b.Str;
  }
};

// One channel value of a write (not the catalog's column type).
struct Channel {
  uint32_t ID = 0;
  Value Val;
  friend bool operator==(const Channel&, const Channel&) = default;
};

// One write to one entity of one table.
struct RowDelta {
  uint32_t Table = 0;
  std::string Entity;
  int64_t TS = 0;  // Unix milliseconds
  bool Tombstone = false;
  std::vector<Channel> Channels;

  // Appends the binary record to dst. Never fails.
  void AppendTo(std::string& dst) const;
  friend bool operator==(const RowDelta&, const RowDelta&) = default;
};

// Parses exactly one record that fills b. Strings are copied out of b.
Result<RowDelta> Decode(std::string_view b);
// The same into an existing delta, reusing its buffers (replay decodes many records).
Error DecodeInto(std::string_view b, RowDelta& out);

// "record: truncated payload"
extern const Error ErrTruncated;

}  // namespace vorn::record
