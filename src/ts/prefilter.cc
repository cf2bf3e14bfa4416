// Pre-filter planning: the index probe of an indexed text equality, the pruning hint of a
// filter, the candidate intervals of the driver filters of one entity, and the sweep of an
// entity over such intervals.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dbm/dbm.h"
#include "ts/sweep.h"

namespace vorn::ts {
namespace {

constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

bool isText(const catalog::Channel& ch) {
  return ch.Kind == record::KindString || ch.Kind == record::KindBytes;
}

// The value a text or bytes filter compares with: the literal, or for a bytes channel its
// decoded bytes; none when a bytes literal does not decode.
std::optional<std::string> textOperand(const boundFilter& bf) {
  if (bf.ch.Kind == record::KindBytes) {
    if (!bf.bytesOK) return std::nullopt;
    return bf.bytes;
  }
  return bf.f.Val.S;
}

// The filter an index probe may answer: the first indexed text "=" on a non-holding channel.
int probeCandidate(const std::vector<boundFilter>& fchs) {
  for (size_t i = 0; i < fchs.size(); i++) {
    const boundFilter& bf = fchs[i];
    if (!bf.ch.Indexed || bf.ch.Geo) continue;
    if (bf.f.Op != "=" || bf.f.Val.Kind != litStr) continue;
    if (!isText(bf.ch) || bf.ch.Fill != engine::FillNone) continue;
    if (!textOperand(bf).has_value()) continue;
    return int(i);
  }
  return -1;
}

}  // namespace

std::optional<engine::PruneHint> driverHint(const boundFilter& bf) {
  const std::string& op = bf.f.Op;
  const Lit& lit = bf.f.Val;
  if (bf.ch.Geo || op == "isnull" || op == "notnull") return std::nullopt;
  if (isText(bf.ch)) {
    if (op != "=" || lit.Kind != litStr) return std::nullopt;
    auto v = textOperand(bf);
    if (!v) return std::nullopt;
    return engine::PruneHint{{}, std::move(*v)};
  }
  if (bf.ch.Kind == record::KindF64) {
    if (lit.Kind != litNum) return std::nullopt;
    // Rows compare by IEEE equality while block bounds are order keys, in which -0 and +0 are
    // distinct: a literal zero of either sign must let blocks of both zeros through.
    const bool zero = lit.F == 0;
    const int64_t lo = zero ? segment::F64OrderKey(-0.0) : segment::F64OrderKey(lit.F);
    const int64_t hi = zero ? segment::F64OrderKey(0.0) : segment::F64OrderKey(lit.F);
    if (op == "=") return engine::PruneHint{{{lo, hi}}, std::nullopt};
    if (op == "<" || op == "<=") return engine::PruneHint{{{kMinI64, hi}}, std::nullopt};
    if (op == ">" || op == ">=") return engine::PruneHint{{{lo, kMaxI64}}, std::nullopt};
    return std::nullopt;
  }
  if (bf.ch.Kind == record::KindI64) {
    if (lit.Kind != litNum || !lit.IsInt) return std::nullopt;
    const int64_t v = lit.I;
    if (op == "=") return engine::PruneHint{{{v, v}}, std::nullopt};
    if (op == "<") {
      if (v == kMinI64) return std::nullopt;
      return engine::PruneHint{{{kMinI64, v - 1}}, std::nullopt};
    }
    if (op == "<=") return engine::PruneHint{{{kMinI64, v}}, std::nullopt};
    if (op == ">") {
      if (v == kMaxI64) return std::nullopt;
      return engine::PruneHint{{{v + 1, kMaxI64}}, std::nullopt};
    }
    if (op == ">=") return engine::PruneHint{{{v, kMaxI64}}, std::nullopt};
    if (op == "!=") {
      engine::PruneHint h;
      if (v != kMinI64) h.Ranges.push_back({kMinI64, v - 1});
      if (v != kMaxI64) h.Ranges.push_back({v + 1, kMaxI64});
      if (h.Ranges.empty()) return std::nullopt;
      return h;
    }
  }
  return std::nullopt;
}

std::vector<engine::I64Range> passRanges(const boundFilter& bf) {
  const std::string& op = bf.f.Op;
  const Lit& lit = bf.f.Val;
  if (bf.ch.Geo || lit.Kind != litNum) return {};
  if (bf.ch.Kind == record::KindF64) {
    if (std::isnan(lit.F)) return {};
    // The literal's lowest and highest key: both zeros compare equal, one value on two keys.
    const int64_t below = segment::F64OrderKey(lit.F == 0 ? -0.0 : lit.F);
    const int64_t above = segment::F64OrderKey(lit.F == 0 ? 0.0 : lit.F);
    if (op == "=") return {{below, above}};
    if (op == "!=") {
      // NaN differs from every number: its keys pass too.
      std::vector<engine::I64Range> out;
      if (below != kMinI64) out.push_back({kMinI64, below - 1});
      if (above != kMaxI64) out.push_back({above + 1, kMaxI64});
      return out;
    }
    // NaN passes no ordering: the ranges stop at the infinities.
    const int64_t lo = segment::F64OrderKey(-std::numeric_limits<double>::infinity());
    const int64_t hi = segment::F64OrderKey(std::numeric_limits<double>::infinity());
    std::vector<engine::I64Range> out;
    if (op == "<" && below > lo) out.push_back({lo, below - 1});
    if (op == "<=") out.push_back({lo, above});
    if (op == ">" && above < hi) out.push_back({above + 1, hi});
    if (op == ">=") out.push_back({below, hi});
    return out;
  }
  if (bf.ch.Kind != record::KindI64 || !lit.IsInt) return {};
  const int64_t v = lit.I;
  std::vector<engine::I64Range> out;
  if (op == "=") out.push_back({v, v});
  if ((op == "!=" || op == "<") && v != kMinI64) out.push_back({kMinI64, v - 1});
  if (op == "<=") out.push_back({kMinI64, v});
  if ((op == "!=" || op == ">") && v != kMaxI64) out.push_back({v + 1, kMaxI64});
  if (op == ">=") out.push_back({v, kMaxI64});
  return out;
}

vorn::Result<probeOutcome> indexProbe(dbm::DB& db, const catalog::Table& tab,
                                      const std::vector<boundFilter>& fchs, int64_t from, int64_t to) {
  const int i = probeCandidate(fchs);
  if (i < 0) return probeOutcome{};
  const boundFilter& bf = fchs[size_t(i)];
  std::optional<std::string> value = textOperand(bf);
  ASSIGN_OR_RETURN(engine::ProbeHits hits, db.Store().IndexProbe(tab.ID, bf.ch.ID, *value, from, to));
  auto probe = std::make_shared<probeMap>();
  probe->reserve(hits.size());
  for (auto& [ent, tss] : hits) {
    std::vector<engine::TSInterval> ivs;
    ivs.reserve(tss.size());
    for (int64_t t : tss) ivs.push_back({t, t});
    probe->emplace(ent, std::move(ivs));
  }
  return probeOutcome{std::move(probe), i};
}

std::vector<boundFilter> withoutFilter(const std::vector<boundFilter>& fchs, int i) {
  std::vector<boundFilter> out;
  out.reserve(fchs.size());
  for (size_t j = 0; j < fchs.size(); j++) {
    if (int(j) != i) out.push_back(fchs[j]);
  }
  return out;
}

std::vector<std::string> probeEnts(std::span<const std::string> ents, const probeMap& probe) {
  std::vector<std::string> out;
  for (const auto& e : ents) {
    if (probe.contains(e)) out.push_back(e);
  }
  return out;
}

vorn::Result<candidateSet> candidateIntervals(engine::ReadSession& rs, const catalog::Table& tab,
                                              const std::vector<boundFilter>& fchs,
                                              std::string_view entity, int64_t from, int64_t to) {
  candidateSet out;
  for (const boundFilter& bf : fchs) {
    if (bf.f.Op == "isnull") continue;  // absence cannot be found in value indexes
    // The same test the row test applies to a present cell ("notnull": any value).
    auto pred = [&bf](const record::Value& v) { return filterHit(bf, true, v); };
    std::optional<engine::PruneHint> hint = driverHint(bf);
    ASSIGN_OR_RETURN(std::vector<engine::TSInterval> ivs,
                     rs.CandidateIntervals(tab.ID, bf.ch.ID, entity, from, to, pred,
                                           hint ? &*hint : nullptr, nullptr));
    if (out.drove) ivs = engine::IntersectIntervals(out.ivs, ivs);
    out.drove = true;
    out.ivs = std::move(ivs);
    if (out.ivs.empty()) return out;
  }
  if (out.drove && out.ivs.size() > collapseIntervalsAt) {
    out.ivs = {{out.ivs.front().Lo, out.ivs.back().Hi}};
  }
  return out;
}

Error sweepIntervals(engine::ReadSession& rs, uint32_t table, std::span<const uint32_t> chanIDs,
                     std::string_view entity, std::span<const engine::TSInterval> ivs,
                     const engine::SweepOpts& opts, engine::ReadSession::SweepFn fn) {
  bool stopped = false;
  auto wrapped = [&](int64_t ts, int ord, int width, sweepCells cells) {
    if (fn(ts, ord, width, cells)) return true;
    stopped = true;
    return false;
  };
  // Stretches the store hands over as column spans become rows here, one cell per channel
  // (ord 0 of width 1, every cell valid), the same rows SweepEach would have given.
  std::vector<engine::NullValue> cells(chanIDs.size());
  auto spans = [&](const engine::ReadSession::SweepSpan& sp) {
    for (size_t k = 0; k < sp.TS.size(); k++) {
      for (size_t c = 0; c < sp.Cols.size(); c++) {
        const engine::ReadSession::SweepCol& col = sp.Cols[c];
        record::Value& v = cells[c].Val;
        cells[c].Valid = true;
        v.Kind = col.Kind;
        v.F64 = 0;
        v.I64 = 0;
        switch (col.Kind) {
          case record::KindF64:
            v.F64 = col.F64[k];
            v.Str.clear();
            break;
          case record::KindI64:
            v.I64 = col.I64[k];
            v.Str.clear();
            break;
          default:
            v.Str.assign(col.Strs[k]);
            break;
        }
      }
      if (!wrapped(sp.TS[k], 0, 1, cells)) return false;
    }
    return true;
  };
  for (const engine::TSInterval& iv : ivs) {
    RETURN_IF_ERROR(rs.SweepSpans(table, chanIDs, entity, iv.Lo, iv.Hi, opts, wrapped, spans));
    if (stopped) break;
  }
  return {};
}

}  // namespace vorn::ts
