// A block's entity runs in short form for counts: each run's timestamps as one arithmetic
// progression, a few arithmetic stretches, or the timestamps themselves.
#include "engine/count_caches.h"

namespace vorn::engine::tablecount {


// A strictly increasing run that is not one progression is kept as its arithmetic stretches
// when there are at most one per this many rows (regular reporting with a few gaps: rows of
// several writers folded apart); otherwise its timestamps are kept.
constexpr size_t kRowsPerStretch = 8;

sumPtr summarize(const segment::DecodedBlock& b) {
  auto s = std::make_shared<blockSum>();
  b.ForEachRun([&](std::string_view ent, size_t first, size_t last) {
    runSum r;
    r.nameOff = uint32_t(s->names.size());
    r.nameLen = uint32_t(ent.size());
    s->names.append(ent);
    r.lo = uint32_t(first);
    r.n = uint32_t(last - first);
    const int64_t* ts = b.TS.data() + first;
    r.first = ts[0];
    bool strict = true, arith = true;
    size_t stretches = 1;
    const uint64_t step = r.n > 1 ? uint64_t(ts[1]) - uint64_t(ts[0]) : 0;
    for (size_t i = 1; i < r.n; i++) {
      if (ts[i] <= ts[i - 1]) strict = false;
      if (uint64_t(ts[i]) - uint64_t(ts[i - 1]) != step) arith = false;
    }
    r.strict = strict;
    r.arith = strict && arith;
    r.step = r.arith ? step : 0;
    if (strict && !arith) {
      // Its stretches: each as long as the step between its first two rows holds.
      for (size_t i = 1; i + 1 < r.n; i++) {
        if (uint64_t(ts[i + 1]) - uint64_t(ts[i]) != uint64_t(ts[i]) - uint64_t(ts[i - 1])) {
          stretches++;
          i++;  // the row after the break starts the next stretch
        }
      }
    }
    if (strict && !arith && stretches * kRowsPerStretch <= r.n) {
      for (size_t i = 0; i < r.n;) {
        size_t end = i + 1;
        if (end < r.n) {
          const uint64_t st = uint64_t(ts[end]) - uint64_t(ts[i]);
          while (end + 1 < r.n && uint64_t(ts[end + 1]) - uint64_t(ts[end]) == st) end++;
          end++;
        }
        runSum part = r;
        part.lo = uint32_t(first + i);
        part.n = uint32_t(end - i);
        part.first = ts[i];
        part.arith = true;
        part.step = part.n > 1 ? uint64_t(ts[i + 1]) - uint64_t(ts[i]) : 0;
        s->runs.push_back(part);
        i = end;
      }
      return;
    }
    if (!r.arith) {
      r.tsOff = uint32_t(s->ts.size());
      s->ts.insert(s->ts.end(), ts, ts + r.n);
    }
    s->runs.push_back(r);
  });
  s->names.shrink_to_fit();
  s->runs.shrink_to_fit();
  s->ts.shrink_to_fit();
  return s;
}

}  // namespace vorn::engine::tablecount
