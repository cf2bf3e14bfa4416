// The pieces of the row sweeps on their own: the pass windows and slices of time-ordered
// passes, the top-K heaps and their merge, the pruning hints of driver filters (zero signs
// included) and interval intersection.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/sql.h"
#include "ts/sweep.h"

namespace vorn::ts {
namespace {

using namespace vorn::sql;
using sql::Result;

using segment::I64Range;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t w0 = 2362500;
constexpr int64_t bw = 2419200000;

TEST(OrderedPasses, SlicesCutAtBucketStarts) {
  struct tc {
    std::vector<I64Range> windows;
    int64_t from, to;
    std::vector<I64Range> want;
  };
  const std::vector<tc> cases = {
      {{}, 5, 9, {{5, 9}}},
      // Two buckets with an empty one between them: the second slice starts at its window.
      {{{0, bw - 1}, {2 * bw, 3 * bw - 1}}, 10, 2 * bw + 5, {{10, 2 * bw - 1}, {2 * bw, 2 * bw + 5}}},
      // A window starting at from or after to cuts nothing.
      {{{10, 20}, {100, 200}}, 10, 99, {{10, 99}}},
      {{{0, 9}, {10, 19}, {20, 29}}, 0, 25, {{0, 9}, {10, 19}, {20, 25}}},
  };
  for (const tc& c : cases) EXPECT_EQ(orderedSlices(c.windows, c.from, c.to), c.want);
}

TEST(OrderedPasses, PassWindowsDoubleFromTheNearEnd) {
  const int64_t t = 5 * bw;
  struct tc {
    std::vector<I64Range> slices;
    bool desc;
    std::vector<I64Range> want;
  };
  const std::vector<tc> cases = {
      // A window shorter than the first pass: one pass.
      {{{100, 100 + w0 - 1}}, false, {{100, 100 + w0 - 1}}},
      {{{100, 100 + w0 - 1}}, true, {{100, 100 + w0 - 1}}},
      {{{t, t + 7 * w0 + 10}},
       false,
       {{t, t + w0 - 1}, {t + w0, t + 3 * w0 - 1}, {t + 3 * w0, t + 7 * w0 - 1}, {t + 7 * w0, t + 7 * w0 + 10}}},
      {{{t, t + 7 * w0 + 10}},
       true,
       {{t + 6 * w0 + 11, t + 7 * w0 + 10}, {t + 4 * w0 + 11, t + 6 * w0 + 10}, {t + 11, t + 4 * w0 + 10}, {t, t + 10}}},
      // Slices visited from the near end.
      {{{0, 9}, {10, 19}}, true, {{10, 19}, {0, 9}}},
      // An unbounded start: everything older than one bucket before hi is one pass.
      {{{kMin, t}}, false,
       {{kMin, t - bw}, {t - bw + 1, t - bw + w0}}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    auto got = orderedPassWindows(cases[i].slices, cases[i].desc);
    if (i == cases.size() - 1) {
      // Only the first passes are spelled out; the rest must tile up to hi.
      ASSERT_GE(got.size(), 2u);
      got.resize(2);
    }
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

// Whatever the first width, passes tile the slice from the near end, the first one at most
// that wide.
TEST(OrderedPasses, PassesTileTheirSlice) {
  for (int64_t first : {int64_t(2362500), int64_t(1), int64_t(7), int64_t(1) << 40}) {
    for (bool desc : {false, true}) {
      for (I64Range s : {I64Range{kMin, kMax}, I64Range{kMin, 0}, I64Range{0, kMax}, I64Range{-5, 10 * bw}}) {
        SCOPED_TRACE(first);
        auto passes = orderedPassWindows(std::vector<I64Range>{s}, desc, first);
        ASSERT_FALSE(passes.empty());
        const I64Range near = passes.front();
        if (s.Lo != kMin && s.Hi != kMax) {
          EXPECT_EQ(desc ? near.Hi : near.Lo, desc ? s.Hi : s.Lo);
          EXPECT_LE(uint64_t(near.Hi) - uint64_t(near.Lo), uint64_t(std::min<int64_t>(first, 2362500) - 1));
        }
        // Passes are disjoint, adjacent and cover the slice.
        std::sort(passes.begin(), passes.end(), [](auto a, auto b) { return a.Lo < b.Lo; });
        EXPECT_EQ(passes.front().Lo, s.Lo);
        EXPECT_EQ(passes.back().Hi, s.Hi);
        for (size_t i = 1; i < passes.size(); i++) EXPECT_EQ(passes[i].Lo, passes[i - 1].Hi + 1);
        EXPECT_LT(passes.size(), 200u);
      }
    }
  }
}

entRow row(int64_t ts, int64_t seq) { return entRow{"e", ts, 0, seq, {}}; }

TEST(TopK, HeapsAndMerge) {
  struct tc {
    std::vector<std::vector<int64_t>> perWorker;  // the ts of each worker's rows, in arrival order
    int64_t k;
    bool desc;
    std::vector<std::pair<int64_t, int>> want;  // (ts, worker) in merged order
  };
  const std::vector<tc> cases = {
      {{{5}, {5, 7}}, 2, false, {{5, 0}, {5, 1}}},
      {{{1, 2, 3}}, 2, true, {{2, 0}, {3, 0}}},
      {{{9, 1, 8, 2, 7, 3}}, 3, false, {{1, 0}, {2, 0}, {3, 0}}},
      {{{9, 1, 8, 2, 7, 3}, {4, 10}}, 3, true, {{8, 0}, {9, 0}, {10, 1}}},
      {{{3, 3, 3}, {3}}, 2, true, {{3, 0}, {3, 1}}},
      {{{}, {}}, 4, false, {}},
  };
  for (const tc& c : cases) {
    std::vector<std::vector<entRow>> slots;
    for (size_t w = 0; w < c.perWorker.size(); w++) {
      topKHeap h(c.k, c.desc, nullptr);
      int64_t seq = 0;
      for (int64_t ts : c.perWorker[w]) {
        entRow r = row(ts, seq++);
        r.out = Row{Cell(int64_t(w))};
        h.offer(std::move(r));
      }
      EXPECT_LE(int64_t(h.rows().size()), c.k);
      slots.push_back(std::move(h.rows()));
    }
    auto got = mergeTopK(slots, c.k, c.desc, {});
    std::vector<std::pair<int64_t, int>> g;
    for (const auto& r : got) g.emplace_back(r.ts, int(std::get<int64_t>(r.out[0])));
    EXPECT_EQ(g, c.want);
  }
}

TEST(TopK, RejectsWhatTheHeapWouldDrop) {
  topKHeap asc(2, false, nullptr), desc(2, true, nullptr);
  for (auto* h : {&asc, &desc}) {
    h->offer(row(5, 0));
    h->offer(row(7, 1));
  }
  EXPECT_TRUE(asc.rejects(7, 2));
  EXPECT_TRUE(asc.rejects(8, 2));
  EXPECT_FALSE(asc.rejects(6, 2));
  EXPECT_TRUE(desc.rejects(4, 2));
  EXPECT_FALSE(desc.rejects(5, 2));  // a later arrival at an equal ts wins under DESC
}

boundFilter filterOn(record::Kind kind, std::string op, Lit lit, bool isBool = false) {
  boundFilter bf;
  bf.ch.ID = 1;
  bf.ch.Name = "c";
  bf.ch.Kind = kind;
  bf.ch.Bool = isBool;
  bf.f = ColFilter{"c", std::move(op), std::move(lit)};
  if (kind == record::KindBytes && bf.f.Val.Kind == litStr) {
    if (auto b = litBytes(bf.f.Val.S)) {
      bf.bytes = *b;
      bf.bytesOK = true;
    }
  }
  return bf;
}

Lit num(double f) { return Lit{litNum, "", f, 0, false}; }
Lit integer(int64_t i) { return Lit{litNum, "", double(i), i, true}; }
Lit text(std::string s) { return Lit{litStr, std::move(s), 0, 0, false}; }

TEST(DriverHint, ByChannelAndOperator) {
  using segment::F64OrderKey;
  const int64_t negZero = F64OrderKey(-0.0), posZero = F64OrderKey(0.0);
  struct tc {
    boundFilter bf;
    std::optional<engine::PruneHint> want;
  };
  auto ranges = [](std::vector<I64Range> r) { return std::optional<engine::PruneHint>(engine::PruneHint{std::move(r), std::nullopt}); };
  auto str = [](std::string s) { return std::optional<engine::PruneHint>(engine::PruneHint{{}, std::move(s)}); };
  const std::vector<tc> cases = {
      {filterOn(record::KindF64, "=", num(2.5)), ranges({{F64OrderKey(2.5), F64OrderKey(2.5)}})},
      {filterOn(record::KindF64, "<", num(2.5)), ranges({{kMin, F64OrderKey(2.5)}})},
      {filterOn(record::KindF64, ">=", num(-1)), ranges({{F64OrderKey(-1), kMax}})},
      // Zeros of either sign let blocks of both zeros pass.
      {filterOn(record::KindF64, "=", num(0.0)), ranges({{negZero, posZero}})},
      {filterOn(record::KindF64, "=", num(-0.0)), ranges({{negZero, posZero}})},
      {filterOn(record::KindF64, ">=", num(0.0)), ranges({{negZero, kMax}})},
      {filterOn(record::KindF64, ">", num(-0.0)), ranges({{negZero, kMax}})},
      {filterOn(record::KindF64, "<=", num(-0.0)), ranges({{kMin, posZero}})},
      {filterOn(record::KindF64, "<", num(0.0)), ranges({{kMin, posZero}})},
      {filterOn(record::KindF64, "!=", num(1)), std::nullopt},
      {filterOn(record::KindF64, "=", num(1), true), ranges({{F64OrderKey(1), F64OrderKey(1)}})},
      {filterOn(record::KindF64, "=", text("1")), std::nullopt},
      {filterOn(record::KindI64, "=", integer(4)), ranges({{4, 4}})},
      {filterOn(record::KindI64, "<", integer(4)), ranges({{kMin, 3}})},
      {filterOn(record::KindI64, "<", integer(kMin)), std::nullopt},
      {filterOn(record::KindI64, "<=", integer(kMin)), ranges({{kMin, kMin}})},
      {filterOn(record::KindI64, ">", integer(kMax)), std::nullopt},
      {filterOn(record::KindI64, ">", integer(4)), ranges({{5, kMax}})},
      {filterOn(record::KindI64, ">=", integer(4)), ranges({{4, kMax}})},
      {filterOn(record::KindI64, "!=", integer(4)), ranges({{kMin, 3}, {5, kMax}})},
      {filterOn(record::KindI64, "!=", integer(kMin)), ranges({{kMin + 1, kMax}})},
      {filterOn(record::KindI64, "!=", integer(kMax)), ranges({{kMin, kMax - 1}})},
      {filterOn(record::KindI64, "=", num(2.5)), std::nullopt},
      {filterOn(record::KindI64, "isnull", Lit{}), std::nullopt},
      {filterOn(record::KindString, "=", text("ab")), str("ab")},
      {filterOn(record::KindString, "!=", text("ab")), std::nullopt},
      {filterOn(record::KindString, "notnull", Lit{}), std::nullopt},
      {filterOn(record::KindBytes, "=", text("\\x0aff")), str(std::string("\x0a\xff", 2))},
      {filterOn(record::KindBytes, "=", text("\\xzz")), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    auto got = driverHint(cases[i].bf);
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << "case " << i;
    if (!got) continue;
    EXPECT_EQ(got->Ranges, cases[i].want->Ranges) << "case " << i;
    EXPECT_EQ(got->StrEq, cases[i].want->StrEq) << "case " << i;
  }
  boundFilter geoF = filterOn(record::KindI64, "=", integer(4));
  geoF.ch.Geo = true;
  EXPECT_FALSE(driverHint(geoF).has_value());
}

// The pass ranges of a number comparison hold exactly the values the filter passes: every
// value of a table of awkward ones (both zeros, subnormals, infinities, NaNs of both signs,
// the neighbours of the literal) is in them when and only when filterHit passes it.
TEST(PassRanges, HoldExactlyThePassingValues) {
  using segment::F64OrderKey;
  auto inRanges = [](const std::vector<I64Range>& rs, int64_t k) {
    for (const I64Range& r : rs) {
      if (k >= r.Lo && k <= r.Hi) return true;
    }
    return false;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double sub = std::numeric_limits<double>::denorm_min();
  const std::vector<double> floats = {-inf, -1e300, -2.5, -1, -sub, -0.0, 0.0, sub, 1, 2.5,
                                      std::nextafter(2.5, 3.0), std::nextafter(2.5, 2.0), 1e300, inf, nan, -nan};
  const std::vector<double> floatLits = {0.0, -0.0, 2.5, -1, inf, -inf, 1e300, sub};
  const std::vector<int64_t> ints = {kMin, kMin + 1, -5, 3, 4, 5, kMax - 1, kMax};
  const std::vector<int64_t> intLits = {kMin, 4, kMax, 0};
  for (const char* op : {"=", "!=", "<", "<=", ">", ">="}) {
    for (double lit : floatLits) {
      const boundFilter bf = filterOn(record::KindF64, op, num(lit));
      const std::vector<I64Range> pass = passRanges(bf);
      for (double v : floats) {
        SCOPED_TRACE(fmt::format("{} {} value {}", op, lit, v));
        EXPECT_EQ(inRanges(pass, F64OrderKey(v)), filterHit(bf, true, record::Value::OfF64(v)));
      }
    }
    for (int64_t lit : intLits) {
      const boundFilter bf = filterOn(record::KindI64, op, integer(lit));
      const std::vector<I64Range> pass = passRanges(bf);
      EXPECT_TRUE(std::is_sorted(pass.begin(), pass.end(), [](auto& a, auto& b) { return a.Lo < b.Lo; }));
      for (int64_t v : ints) {
        SCOPED_TRACE(fmt::format("{} {} value {}", op, lit, v));
        EXPECT_EQ(inRanges(pass, v), filterHit(bf, true, record::Value::OfI64(v)));
      }
    }
    // Comparisons whose passing values the keys cannot hold exactly say nothing.
    EXPECT_TRUE(passRanges(filterOn(record::KindI64, op, num(2.5))).empty());
    EXPECT_TRUE(passRanges(filterOn(record::KindF64, op, num(nan))).empty());
  }
  EXPECT_TRUE(passRanges(filterOn(record::KindString, "=", text("ab"))).empty());
  EXPECT_TRUE(passRanges(filterOn(record::KindF64, "isnull", Lit{})).empty());
  boundFilter geoF = filterOn(record::KindI64, "=", integer(4));
  geoF.ch.Geo = true;
  EXPECT_TRUE(passRanges(geoF).empty());
}

TEST(Intervals, Intersection) {
  using iv = engine::TSInterval;
  struct tc {
    std::vector<iv> a, b, want;
  };
  const std::vector<tc> cases = {
      {{{0, 10}}, {{5, 20}, {30, 40}}, {{5, 10}}},
      {{}, {{1, 2}}, {}},
      {{{0, 5}, {10, 15}}, {{5, 10}}, {{5, 5}, {10, 10}}},
      {{{kMin, kMax}}, {{3, 3}, {7, 9}}, {{3, 3}, {7, 9}}},
  };
  for (const tc& c : cases) EXPECT_EQ(engine::IntersectIntervals(c.a, c.b), c.want);
}

}  // namespace
}  // namespace vorn::ts
