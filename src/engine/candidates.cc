// Candidate pruning: the timestamp intervals of one entity's channel where a filter on its
// value may hold (point mode for FillNone channels, hold mode with staleness for FillHold and
// unknown ones), with file and block skipping by the filter's hint, a shortcut that reads only
// the value holding at the window's start when no file can match, and a cap on the list.
#include <algorithm>

#include "engine/group_walk.h"
#include "engine/read_ctx.h"
#include "engine/store.h"
#include "engine/sweep.h"

namespace vorn::engine {

namespace {

// The interval count at which refining stops: the rest of the window becomes one interval.
constexpr size_t maxCandidateIntervals = 4096;

// Appends [lo, hi] to a list built in ascending order, merging it into the last interval when
// they overlap or touch. A last interval ending at the largest ts is never changed.
void addInterval(std::vector<TSInterval>& out, int64_t lo, int64_t hi) {
  if (!out.empty()) {
    TSInterval& last = out.back();
    if (last.Hi == kMaxTS) return;
    if (last.Hi + 1 >= lo) {
      if (last.Hi < hi) last.Hi = hi;
      return;
    }
  }
  out.push_back({lo, hi});
}

// ts + staleness, the largest ts when the sum passes it or the staleness is unbounded (<= 0).
int64_t holdEnd(int64_t ts, int64_t staleness) {
  if (staleness <= 0 || ts > kMaxTS - staleness) return kMaxTS;
  return ts + staleness;
}

}  // namespace

bool PruneHint::mayContain(const segment::PruneSource& src) const {
  if (StrEq) return src.AnyBlockMayContainStr(*StrEq);
  if (!Ranges.empty()) return src.OverlapsRanges(Ranges);
  return true;
}

std::vector<TSInterval> IntersectIntervals(std::span<const TSInterval> a, std::span<const TSInterval> b) {
  std::vector<TSInterval> out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int64_t lo = std::max(a[i].Lo, b[j].Lo), hi = std::min(a[i].Hi, b[j].Hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].Hi < b[j].Hi) {
      i++;
    } else {
      j++;
    }
  }
  return out;
}

Result<std::vector<TSInterval>> ReadSession::CandidateIntervals(uint32_t table, uint32_t channel,
                                                                std::string_view entity, int64_t from, int64_t to,
                                                                ValuePred pred, const PruneHint* hint,
                                                                int64_t* skipped) {
  readCtx& rc = *rc_;
  pinScope scope(rc);
  const storeImpl& s = *s_;
  const chanKey k{table, channel};
  std::vector<TSInterval> out;
  if (from > to) return out;

  ChannelDef def;
  const bool known = readAccess::channelDef(s, table, channel, &def);
  const bool hold = !known || def.Fill == FillHold;
  const int64_t staleness = known && hold ? def.StalenessMs : 0;
  const bool calculated = known && def.Calculated;

  // Point mode hands the hint to the block cursors; hold mode prunes nothing at block level,
  // since a value outside the filter still ends the hold of an earlier one.
  std::span<const I64Range> ranges;
  std::optional<std::string_view> strEq;
  if (!hold && hint != nullptr) {
    ranges = hint->Ranges;
    if (hint->StrEq) strEq = *hint->StrEq;
  }

  snapshotResult snap;
  RETURN_IF_ERROR(snapshot(rc, k, entity, from, to, snap));
  const int64_t tomb = snap.tomb;

  auto buildCursors = [&](std::span<const I64Range> rg, std::optional<std::string_view> se,
                          std::vector<std::unique_ptr<srcCur>>& curs) {
    std::vector<srcCur*> ptrs;
    curs.reserve(snap.readers.size());
    for (const ReaderPtr& r : snap.readers) {
      curs.push_back(std::make_unique<srcCur>(r, &rc, entity, from, to, rg, se, skipped));
      ptrs.push_back(curs.back().get());
    }
    return ptrs;
  };

  // The value holding when the window starts: the newest visible sample before from, when
  // it satisfies pred; its hold ends at hi (inclusive).
  auto initialHold = [&](int64_t* hi) -> Result<bool> {
    if (from == kMinTS) return false;
    ASSIGN_OR_RETURN(std::optional<Sample> before, latestCtx(rc, k, entity, from - 1));
    if (!before || !pred(before->Val)) return false;
    *hi = std::min(to, holdEnd(before->TS, staleness));
    return *hi >= from;
  };

  // Whole-file shortcut: in hold mode, when no file can hold a matching value and no memtable
  // sample in the window matches, only the value holding at the start can give an interval,
  // and it lasts until the first sample inside the window.
  if (hold && hint != nullptr) {
    bool anyMay = false;
    for (const ReaderPtr& r : snap.readers) {
      if (hint->mayContain(*r)) {
        anyMay = true;
        break;
      }
    }
    for (size_t i = 0; i < snap.mem.size() && !anyMay; i++) {
      if (snap.mem[i].TS > tomb && pred(snap.mem[i].Val)) anyMay = true;
    }
    if (!anyMay) {
      int64_t hi;
      ASSIGN_OR_RETURN(bool open, initialHold(&hi));
      if (!open) return out;
      std::vector<std::unique_ptr<srcCur>> curs;
      chanStream cs(buildCursors({}, std::nullopt, curs), snap.mem, tomb, false);
      int64_t first;
      ASSIGN_OR_RETURN(bool any, cs.headTS(&first));
      if (any && first - 1 < hi) hi = first - 1;
      if (hi >= from) out.push_back({from, hi});
      return out;
    }
  }

  std::vector<std::unique_ptr<srcCur>> curs;
  chanStream cs(buildCursors(ranges, strEq, curs), snap.mem, tomb, false);

  // A hold open from openLo lasts until the next sample and at most to openHi. The value held
  // at the start ends like every other hold: at its staleness or at the first sample inside
  // the window, whichever comes first (as in the shortcut above, so a hint never changes it).
  bool open = false;
  int64_t openLo = 0, openHi = 0;
  if (hold) {
    ASSIGN_OR_RETURN(open, initialHold(&openHi));
    openLo = from;
  }

  bool capped = false;
  std::vector<Sample> scratch;
  RETURN_IF_ERROR(walkGroups(cs, tomb, calculated, scratch, [&](int64_t w, std::span<const Sample> vals) {
    bool any = false;
    for (const Sample& v : vals) {
      if (pred(v.Val)) {
        any = true;
        break;
      }
    }
    bool last = hold && (vals.size() == 1 ? any : pred(vals.back().Val));
    if (open) {
      int64_t hi = std::min(w - 1, openHi);
      if (hi >= openLo) addInterval(out, openLo, hi);
      open = false;
    }
    if (any) addInterval(out, w, w);
    if (out.size() >= maxCandidateIntervals) {
      if (w <= to) addInterval(out, w, to);
      capped = true;
      return false;
    }
    if (last) {
      open = true;
      openLo = w;
      openHi = holdEnd(w, staleness);
    }
    return true;
  }));
  if (capped) return out;
  if (open) {
    int64_t hi = std::min(to, openHi);
    if (hi >= openLo) addInterval(out, openLo, hi);
  }
  return out;
}

}  // namespace vorn::engine
