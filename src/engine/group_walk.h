// Internal to the engine's reads: a walk over a channel stream that hands the caller, per
// visible timestamp in ascending order, its distinct values in stream order (files in read
// order, then the memtable), the same groups nextGroup gives. Stretches where one file has the
// stream to itself go through drainSingle, a whole run of rows at once without heap work.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "engine/read_ctx.h"
#include "engine/sweep.h"

namespace vorn::engine {

// The stream must have been built without collapsing: with collapse the walk itself keeps only
// the last distinct value of each timestamp, which it can do only once it has seen all of
// them (a timestamp may continue from one run into the next run or group). fn(ts, values)
// returns false to stop the walk; the values are valid during the call. scratch is reused.
template <class Fn>
Error walkGroups(chanStream& cs, int64_t tombTs, bool collapse, std::vector<Sample>& scratch, Fn&& fn) {
  int64_t cur = 0;
  size_t n = 0;  // distinct values of cur in scratch; 0: no timestamp open
  bool stopped = false;
  auto flush = [&]() {
    if (n == 0) return;
    std::span<const Sample> g(scratch.data(), n);
    if (collapse && n > 1) g = g.last(1);
    n = 0;
    if (!fn(cur, g)) stopped = true;
  };
  // The next slot for a value at ts, closing the open timestamp when ts moves on.
  auto slot = [&](int64_t ts) -> Sample& {
    if (n > 0 && ts != cur) flush();
    cur = ts;
    if (n == scratch.size()) scratch.emplace_back();
    scratch[n].TS = ts;
    return scratch[n];
  };
  auto keep = [&]() {
    const record::Value& v = scratch[n].Val;
    for (size_t j = 0; j < n; j++) {
      if (sameValue(scratch[j].Val, v)) return;
    }
    n++;
  };
  // A timestamp of one row inside a run goes straight from the block to fn in one, with only
  // the number changed from row to row.
  Sample one;
  while (!stopped) {
    chanStream::drainRun run;
    if (cs.drainSingle(&run)) {
      const segment::DecodedBlock& b = *run.blk;
      const int64_t* tss = b.TS.data();
      const record::Kind kind = b.kind;
      const bool f64 = kind == record::KindF64, i64 = kind == record::KindI64;
      if (f64 || i64) {
        one.Val.Kind = kind;
        one.Val.F64 = 0;
        one.Val.I64 = 0;
        one.Val.Str.clear();
      }
      size_t i = run.lo;
      if (tss[i] <= tombTs) i = size_t(std::upper_bound(tss + i, tss + run.hi, tombTs) - tss);  // hidden
      for (; i < run.hi && !stopped; i++) {
        const int64_t t = tss[i];
        if (n > 0 && t != cur) {
          flush();
          if (stopped) break;
        }
        // The run's rows are ascending and below every other source's next ts: a row whose
        // successor in the run is later holds its timestamp alone. The run's last row is left
        // to the groups, as its ts may go on in the next run.
        if (n == 0 && i + 1 < run.hi && tss[i + 1] != t) {
          one.TS = t;
          if (f64) {
            one.Val.F64 = b.F64[i];
          } else if (i64) {
            one.Val.I64 = b.I64[i];
          } else {
            b.ValueInto(i, one.Val);
          }
          if (!fn(t, std::span<const Sample>(&one, 1))) stopped = true;
          continue;
        }
        Sample& s = slot(t);
        b.ValueInto(i, s.Val);
        keep();
      }
      continue;
    }
    int64_t ts;
    std::span<const Sample> group;
    ASSIGN_OR_RETURN(bool ok, cs.nextGroup(&ts, &group));
    if (!ok) break;
    for (const Sample& v : group) {
      Sample& s = slot(ts);
      if (stopped) break;
      assignValue(s.Val, v.Val);
      keep();
    }
  }
  if (!stopped) flush();
  return {};
}

}  // namespace vorn::engine
