// SAMPLE BY on a time-series table: one entity's [From, To] cut into buckets of equal width
// aligned to multiples of the width counted from ts 0, one row per bucket with the aggregates
// of the samples that fall into it, and FILL for the buckets without samples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "catalog/catalog.h"
#include "record/record.h"
#include "ts/names.h"

namespace vorn::dbm {
class DB;
}

namespace vorn::ts {

struct colspec;

// The running aggregate of one bucket.
struct aggState {
  int64_t n = 0;  // samples seen
  double sum = 0;
  double min = 0;
  double max = 0;
  record::Value first;  // the first and the last sample value in scan order
  record::Value last;
};

// One aggregate of one column: feed takes the bucket's samples in ts order, result gives the
// bucket's cell (only called on a state that was fed at least once).
class aggregator {
 public:
  enum class fn : uint8_t { avg, sum, min, max, count, first, last };
  aggregator() = default;
  aggregator(fn f, catalog::Channel ch) : f_(f), ch_(std::move(ch)) {}

  static void feed(aggState& s, const record::Value& v) {
    double x = v.Kind == record::KindI64 ? double(v.I64) : (v.Kind == record::KindF64 ? v.F64 : 0);
    if (s.n == 0) {
      keep(s.first, v);
      s.min = s.max = x;
    }
    keep(s.last, v);
    s.n++;
    s.sum += x;
    if (x < s.min) s.min = x;
    if (x > s.max) s.max = x;
  }
  Cell result(const aggState& s) const;
  fn kind() const { return f_; }
  const catalog::Channel& channel() const { return ch_; }

 private:
  // A copy of v that touches the text only for text and bytes values (the hot path feeds
  // numbers).
  static void keep(record::Value& dst, const record::Value& v) {
    dst.Kind = v.Kind;
    dst.F64 = v.F64;
    dst.I64 = v.I64;
    if (v.Kind == record::KindString || v.Kind == record::KindBytes) {
      dst.Str = v.Str;
    } else if (!dst.Str.empty()) {
      dst.Str.clear();
    }
  }
  fn f_ = fn::count;
  catalog::Channel ch_;
};

// The aggregate of that name over the column: "sql: %s() needs a numeric channel" for avg,
// sum, min and max of a text or bytes column; "sql: unknown aggregate %q" otherwise.
vorn::Result<aggregator> newAgg(std::string_view name, const catalog::Channel& ch);

// FILL on one column's bucket cells, in place: "linear" interpolates the NULL runs between
// two float cells; every other mode changes nothing.
void applyFill(std::vector<Cell>& cells, std::string_view mode);

// Appends one row per bucket to res (ascending bucket order; the planner reverses for DESC and
// pages). cols are the resolved select list; res already holds their result columns.
Error sampleRows(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                 const Select& sel, Result& res, const cancelFn& canceled);
// The plan without FILL(LINEAR): chunks of sampleChunkBuckets buckets, each chunk read on its
// own, stopping early for an ascending LIMIT.
Error sampleRowsChunked(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                        const Select& sel, Result& res, const cancelFn& canceled);
// FILL(LINEAR): every bucket of the range at once, at most sampleLinearMaxBuckets of them.
Error sampleRowsLinear(dbm::DB& db, const catalog::Table& tab, const std::vector<colspec>& cols,
                       const Select& sel, Result& res, const cancelFn& canceled);

inline constexpr int64_t sampleChunkBuckets = 8192;
inline constexpr int64_t sampleLinearMaxBuckets = 1000000;

}  // namespace vorn::ts
