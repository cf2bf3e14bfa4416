// Internal to the engine's reads: a walk over a channel stream that hands the caller, per
// visible timestamp in ascending order, its distinct values in stream order (files in read
// order, then the memtable), the same groups nextGroup gives. Stretches where one file has the
// stream to itself go through drainSingle, a whole run of rows at once without heap work.
#pragma once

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
  while (!stopped) {
    chanStream::drainRun run;
    if (cs.drainSingle(&run)) {
      const segment::DecodedBlock& b = *run.blk;
      for (size_t i = run.lo; i < run.hi && !stopped; i++) {
        if (b.TS[i] <= tombTs) continue;
        Sample& s = slot(b.TS[i]);
        if (stopped) break;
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
