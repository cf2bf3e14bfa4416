// Candidate intervals: point and hold mode, staleness, the value holding at the window's start,
// tombstones, calculated channels, the whole-file shortcut (every case also runs with a hint
// and must give the same list), block skipping, the 4096-interval cap, a comparison with a
// millisecond-by-millisecond model over random data, and IntersectIntervals.
#include <random>
#include <set>

#include "engine/read_testing.h"

namespace vorn::engine {
void PrintTo(const TSInterval& i, std::ostream* os) { *os << "[" << i.Lo << ", " << i.Hi << "]"; }
}  // namespace vorn::engine

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;
constexpr uint32_t kPoint = 1, kHold = 2, kStale60 = 3, kStale5 = 4, kStale20 = 5, kCalc = 6, kUnknown = 9;

std::shared_ptr<schemaSource> schema() {
  auto s = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = kT;
  td.Mutable = true;  // tombstones
  td.Channels = {{kPoint, chanDef(kPoint)},
                 {kHold, chanDef(kHold, FillHold)},
                 {kStale60, chanDef(kStale60, FillHold, 60)},
                 {kStale5, chanDef(kStale5, FillHold, 5)},
                 {kStale20, chanDef(kStale20, FillHold, 20)},
                 {kCalc, chanDef(kCalc, FillNone, 0, true)}};
  s->Put(td);
  return s;
}

// A sample of entity "e": 'a' and 'b' are packs (b later in read order), 'm' the memtable.
struct smp {
  int64_t ts;
  double v;
  char src;
};

bool positive(const record::Value& v) { return v.F64 > 0; }

// Matches exactly the positive values that occur (1 and 2).
PruneHint positiveHint() {
  PruneHint h;
  h.Ranges = {{segment::F64OrderKey(0.5), segment::F64OrderKey(1e300)}};
  return h;
}

void load(sourcedStore& st, uint32_t ch, const std::vector<smp>& samples, std::optional<int64_t> tomb,
          int blockRows = 0, bool neighbours = true) {
  std::vector<packRow> a, b;
  std::vector<RowDelta> mem;
  for (const smp& x : samples) {
    if (x.src == 'a') a.push_back({"e", x.ts, Value::OfF64(x.v)});
    if (x.src == 'b') b.push_back({"e", x.ts, Value::OfF64(x.v)});
    if (x.src == 'm') mem.push_back(Row(kT, "e", x.ts, {F64(ch, x.v)}));
  }
  if (neighbours) {  // another entity's rows around e's, sharing its blocks
    a.push_back({"d", 3, Value::OfF64(1)});
    a.push_back({"f", 3, Value::OfF64(1)});
  }
  writePack(st.dir(), kT, 0, {{ch, a}}, false, blockRows);
  if (!b.empty()) writePack(st.dir(), kT, 1, {{ch, b}}, false, blockRows);
  st.open();
  st.activeRows(mem);
  if (tomb) st.activeRows({Tombstone(kT, "e", *tomb)});
}

std::vector<TSInterval> candidates(Store& s, uint32_t ch, int64_t from, int64_t to, const PruneHint* hint,
                                   int64_t* skipped = nullptr) {
  auto sess = s.NewReadSession();
  auto got = sess->CandidateIntervals(kT, ch, "e", from, to, positive, hint, skipped);
  EXPECT_OK(got);
  return got.value_or(std::vector<TSInterval>{});
}

struct intervalCase {
  const char* name;
  uint32_t ch;
  std::vector<smp> samples;
  std::optional<int64_t> tomb;
  int64_t from, to;
  std::vector<TSInterval> want;
};

TEST(CandidateIntervals, FillModesStalenessAndHorizon) {
  const int64_t big = kMaxTS - 10;
  std::vector<intervalCase> cases = {
      {"hold, staleness 60", kStale60, {{0, 1, 'a'}, {50, 1, 'b'}, {100, 1, 'm'}}, {}, 0, 1000, {{0, 160}}},
      {"point mode, same samples", kPoint, {{0, 1, 'a'}, {50, 1, 'b'}, {100, 1, 'm'}}, {}, 0, 1000,
       {{0, 0}, {50, 50}, {100, 100}}},
      {"point: adjacent matches merge", kPoint, {{5, 1, 'a'}, {6, 1, 'a'}, {9, -1, 'a'}}, {}, 0, 100, {{5, 6}}},
      {"point: a gap of one keeps them apart", kPoint, {{5, 1, 'a'}, {6, -1, 'm'}, {7, 1, 'a'}}, {}, 0, 100,
       {{5, 5}, {7, 7}}},
      {"hold: a match before the window, none inside", kHold, {{5, 1, 'a'}}, {}, 10, 100, {{10, 100}}},
      {"hold: a later non-match ends it", kHold, {{5, 1, 'a'}, {40, -1, 'b'}}, {}, 10, 100, {{10, 39}}},
      {"hold: non-match, then a match reopens", kHold, {{10, 1, 'a'}, {20, -1, 'a'}, {30, 1, 'm'}}, {}, 0, 50,
       {{10, 19}, {30, 50}}},
      {"staleness 5: a match 10 before the window is stale", kStale5, {{0, 1, 'a'}}, {}, 10, 100, {}},
      {"staleness 20: it holds 10 into the window", kStale20, {{0, 1, 'a'}}, {}, 10, 100, {{10, 20}}},
      {"a sample inside the window ends the value held at its start", kStale20, {{0, 1, 'a'}, {15, -1, 'm'}}, {},
       10, 100, {{10, 14}}},
      {"staleness ends a hold before the next sample", kStale60, {{10, 1, 'a'}, {200, -1, 'a'}}, {}, 0, 1000,
       {{10, 70}}},
      {"staleness past the largest ts is unbounded", kStale60, {{big, 1, 'a'}}, {}, 0, kMaxTS, {{big, kMaxTS}}},
      {"unknown channel: hold without staleness", kUnknown, {{5, 1, 'a'}, {40, -1, 'a'}, {60, 2, 'm'}}, {}, 10,
       100, {{10, 39}, {60, 100}}},
      {"tombstone newer than every sample (point)", kPoint, {{5, 1, 'a'}, {6, 1, 'm'}}, 10, 0, 100, {}},
      {"a row at the horizon is hidden, later ones count", kPoint, {{5, 1, 'a'}, {6, 1, 'a'}}, 5, 0, 100,
       {{6, 6}}},
      {"tombstone hides the value holding at the start", kHold, {{5, 1, 'a'}}, 7, 10, 100, {}},
      {"from the smallest ts: no initial hold", kHold, {{5, -1, 'a'}, {8, 1, 'b'}}, {}, kMinTS, 100, {{8, 100}}},
      {"from the smallest ts, nothing matches", kHold, {{5, -1, 'a'}}, {}, kMinTS, 100, {}},
      {"two values at one ts: any matches, the last does not hold", kHold, {{20, 1, 'a'}, {20, -1, 'm'}}, {}, 0,
       100, {{20, 20}}},
      {"calculated: only the last distinct value counts", kCalc, {{20, 1, 'a'}, {20, -1, 'm'}, {30, 1, 'a'}}, {},
       0, 100, {{30, 30}}},
      {"empty window", kHold, {{5, 1, 'a'}}, {}, 100, 10, {}},
  };
  for (const intervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    sourcedStore st(schema());
    load(st, c.ch, c.samples, c.tomb);
    EXPECT_EQ(candidates(*st, c.ch, c.from, c.to, nullptr), c.want);
    PruneHint h = positiveHint();
    EXPECT_EQ(candidates(*st, c.ch, c.from, c.to, &h), c.want) << "with a hint";
  }
}

// Point mode skips blocks whose value range misses the hint and counts them; hold mode reads
// every block (a value outside the filter still ends a hold).
TEST(CandidateIntervals, HintSkipsBlocksInPointModeOnly) {
  std::vector<smp> samples = {{1, -1, 'a'}, {2, -1, 'a'}, {4, 1, 'a'}, {5, -1, 'a'}, {7, -2, 'a'}, {8, -1, 'a'}};
  for (uint32_t ch : {kPoint, kHold}) {
    SCOPED_TRACE(ch);
    sourcedStore st(schema());
    load(st, ch, samples, {}, 2, false);
    PruneHint h = positiveHint();
    int64_t skipped = 0;
    uint64_t before = segment::TotalDecodedBlocks();
    std::vector<TSInterval> got = candidates(*st, ch, 0, 100, &h, &skipped);
    uint64_t decoded = segment::TotalDecodedBlocks() - before;
    if (ch == kPoint) {
      EXPECT_EQ(got, (std::vector<TSInterval>{{4, 4}}));
      EXPECT_EQ(skipped, 2);  // the blocks of ts 1-2 and 7-8
      EXPECT_EQ(decoded, 1u);
    } else {
      EXPECT_EQ(got, (std::vector<TSInterval>{{4, 4}}));
      EXPECT_EQ(skipped, 0);
      EXPECT_EQ(decoded, 3u);
    }
  }
}

// A predicate true at more than 4096 timestamps, no two adjacent: 4095 single points, then the
// 4096th match to the window's end.
TEST(CandidateIntervals, CapAt4096) {
  sourcedStore st(schema());
  std::vector<smp> samples;
  for (int i = 0; i < 6000; i++) samples.push_back({int64_t(2 * i), i % 1000 == 999 ? -1.0 : 1.0, i < 5000 ? 'a' : 'm'});
  load(st, kPoint, samples, {}, 512);
  std::vector<TSInterval> got = candidates(*st, kPoint, 0, 1000000, nullptr);
  ASSERT_EQ(got.size(), 4096u);
  std::vector<int64_t> matches;
  for (const smp& x : samples) {
    if (x.v > 0) matches.push_back(x.ts);
  }
  for (size_t i = 0; i < 4095; i++) ASSERT_EQ(got[i], (TSInterval{matches[i], matches[i]})) << i;
  EXPECT_EQ(got[4095], (TSInterval{matches[4095], 1000000}));
}

// The candidate set, millisecond by millisecond, from the samples alone: a timestamp is a
// candidate when a sample there matches or, holding, when the newest earlier sample matched
// and is not older than the staleness.
std::vector<TSInterval> model(const std::map<int64_t, double>& visible, bool hold, int64_t staleness, int64_t from,
                              int64_t to) {
  std::vector<TSInterval> out;
  for (int64_t t = from; t <= to; t++) {
    bool cand = false;
    auto at = visible.find(t);
    if (at != visible.end()) {
      cand = at->second > 0;
    } else if (hold) {
      auto it = visible.lower_bound(t);
      if (it != visible.begin()) {
        --it;
        cand = it->second > 0 && (staleness <= 0 || t - it->first <= staleness);
      }
    }
    if (!cand) continue;
    if (!out.empty() && out.back().Hi == t - 1) {
      out.back().Hi = t;
    } else {
      out.push_back({t, t});
    }
  }
  return out;
}

TEST(CandidateIntervals, AgreesWithAModelOverRandomData) {
  struct chanMode {
    uint32_t ch;
    bool hold;
    int64_t staleness;
  };
  const chanMode modes[] = {{kPoint, false, 0}, {kHold, true, 0}, {kStale5, true, 5}, {kStale20, true, 20},
                            {kUnknown, true, 0}};
  int nonEmpty = 0;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    const chanMode& m = modes[seed % 5];
    // Distinct timestamps, each in one source, so that the value at a ts is unambiguous.
    std::set<int64_t> tss;
    int n = 5 + pick(60);
    while (int(tss.size()) < n) tss.insert(pick(300));
    std::vector<smp> samples;
    for (int64_t ts : tss) samples.push_back({ts, pick(3) == 0 ? 1.0 : -1.0, "aabm"[pick(4)]});
    std::optional<int64_t> tomb;
    if (pick(4) == 0) tomb = pick(100);
    sourcedStore st(schema());
    load(st, m.ch, samples, tomb, 1 + pick(6));
    std::map<int64_t, double> visible;
    for (const smp& x : samples) {
      if (!tomb || x.ts > *tomb) visible[x.ts] = x.v;
    }
    int64_t from = pick(200), to = from + pick(200);
    std::vector<TSInterval> want = model(visible, m.hold, m.staleness, from, to);
    nonEmpty += !want.empty();
    EXPECT_EQ(candidates(*st, m.ch, from, to, nullptr), want) << "channel " << m.ch << " [" << from << ", " << to << "]";
    PruneHint h = positiveHint();
    EXPECT_EQ(candidates(*st, m.ch, from, to, &h), want) << "with a hint";
  }
  EXPECT_GT(nonEmpty, 20);
}

TEST(IntersectIntervals, Cases) {
  struct tc {
    std::vector<TSInterval> a, b, want;
  };
  std::vector<tc> cases = {
      {{{0, 10}}, {{5, 20}, {30, 40}}, {{5, 10}}},
      {{}, {{0, 10}}, {}},
      {{{0, 10}}, {}, {}},
      {{{0, 5}, {6, 10}}, {{0, 10}}, {{0, 5}, {6, 10}}},  // touching pieces stay apart
      {{{0, 3}, {8, 12}, {20, 30}}, {{2, 9}, {11, 25}}, {{2, 3}, {8, 9}, {11, 12}, {20, 25}}},
      {{{kMinTS, kMaxTS}}, {{kMinTS, 0}, {5, kMaxTS}}, {{kMinTS, 0}, {5, kMaxTS}}},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(IntersectIntervals(c.a, c.b), c.want);
    EXPECT_EQ(IntersectIntervals(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
