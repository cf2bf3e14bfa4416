// Pre-filter planning: the index probe of an indexed text equality, the pruning hint of a
// filter, the candidate intervals of the driver filters of one entity, and the sweep of an
// entity over such intervals.
#include <algorithm>
#include <limits>

#include "dbm/dbm.h"
#include "sql/ts_sweep.h"

namespace vorn::sql {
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

std::optional<pruneHint> driverHint(const boundFilter& bf) {
  const std::string& op = bf.f.Op;
  const Lit& lit = bf.f.Val;
  if (bf.ch.Geo || op == "isnull" || op == "notnull") return std::nullopt;
  if (isText(bf.ch)) {
    if (op != "=" || lit.Kind != litStr) return std::nullopt;
    auto v = textOperand(bf);
    if (!v) return std::nullopt;
    return pruneHint{{}, std::move(*v)};
  }
  if (bf.ch.Kind == record::KindF64) {
    if (lit.Kind != litNum) return std::nullopt;
    // Rows compare by IEEE equality while block bounds are order keys, in which -0 and +0 are
    // distinct: a literal zero of either sign must let blocks of both zeros through.
    const bool zero = lit.F == 0;
    const int64_t lo = zero ? segment::F64OrderKey(-0.0) : segment::F64OrderKey(lit.F);
    const int64_t hi = zero ? segment::F64OrderKey(0.0) : segment::F64OrderKey(lit.F);
    if (op == "=") return pruneHint{{{lo, hi}}, std::nullopt};
    if (op == "<" || op == "<=") return pruneHint{{{kMinI64, hi}}, std::nullopt};
    if (op == ">" || op == ">=") return pruneHint{{{lo, kMaxI64}}, std::nullopt};
    return std::nullopt;
  }
  if (bf.ch.Kind == record::KindI64) {
    if (lit.Kind != litNum || !lit.IsInt) return std::nullopt;
    const int64_t v = lit.I;
    if (op == "=") return pruneHint{{{v, v}}, std::nullopt};
    if (op == "<") {
      if (v == kMinI64) return std::nullopt;
      return pruneHint{{{kMinI64, v - 1}}, std::nullopt};
    }
    if (op == "<=") return pruneHint{{{kMinI64, v}}, std::nullopt};
    if (op == ">") {
      if (v == kMaxI64) return std::nullopt;
      return pruneHint{{{v + 1, kMaxI64}}, std::nullopt};
    }
    if (op == ">=") return pruneHint{{{v, kMaxI64}}, std::nullopt};
    if (op == "!=") {
      pruneHint h;
      if (v != kMinI64) h.Ranges.push_back({kMinI64, v - 1});
      if (v != kMaxI64) h.Ranges.push_back({v + 1, kMaxI64});
      if (h.Ranges.empty()) return std::nullopt;
      return h;
    }
  }
  return std::nullopt;
}

vorn::Result<probeOutcome> indexProbe(dbm::DB& db, const catalog::Table& tab,
                                      const std::vector<boundFilter>& fchs, int64_t from, int64_t to) {
  (void)db;
  (void)tab;
  (void)from;
  (void)to;
  // The store offers no value probe yet: no filter probes and every filter drives instead.
  if (probeCandidate(fchs) < 0) return probeOutcome{};
  return probeOutcome{};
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
  (void)rs;
  (void)tab;
  (void)entity;
  (void)from;
  (void)to;
  (void)fchs;
  // Without the store's candidate intervals no filter drives: the caller sweeps its window.
  return candidateSet{};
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
  for (const engine::TSInterval& iv : ivs) {
    RETURN_IF_ERROR(rs.SweepEach(table, chanIDs, entity, iv.Lo, iv.Hi, opts, wrapped));
    if (stopped) break;
  }
  return {};
}

std::vector<engine::TSInterval> intersectTS(std::span<const engine::TSInterval> a,
                                            std::span<const engine::TSInterval> b) {
  std::vector<engine::TSInterval> out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int64_t lo = std::max(a[i].Lo, b[j].Lo);
    int64_t hi = std::min(a[i].Hi, b[j].Hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].Hi < b[j].Hi) {
      i++;
    } else {
      j++;
    }
  }
  return out;
}

}  // namespace vorn::sql
