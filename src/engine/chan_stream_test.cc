// The channel stream's single-file runs: where drainSingle cuts a run (the next key of any
// other source, the block's end, ties and lower bounds), and that a walk taking runs gives
// exactly the groups of the row-at-a-time path over random files, memtables and tombstones.
#include <cmath>
#include <random>

#include "engine/group_walk.h"
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;
constexpr uint32_t kF = 1;  // float channel
constexpr uint32_t kS = 2;  // text channel

std::shared_ptr<schemaSource> schema() {
  auto s = std::make_shared<schemaSource>();
  s->Set(kT, true, {{kF, record::KindF64}, {kS, record::KindString}});
  return s;
}

// The cursors and the stream of one entity's channel, built as the reads build them.
struct builtStream {
  builtStream(Store& s, uint32_t ch, std::string_view entity, int64_t from, int64_t to, bool collapse)
      : rc(StoreAccess::impl(s)) {
    Error err = snapshot(rc, chanKey{kT, ch}, entity, from, to, snap);
    EXPECT_OK(err);
    std::vector<srcCur*> ptrs;
    for (const ReaderPtr& r : snap.readers) {
      curs.push_back(std::make_unique<srcCur>(r, &rc, entity, from, to, std::span<const I64Range>{}, std::nullopt,
                                              nullptr));
      ptrs.push_back(curs.back().get());
    }
    cs.emplace(std::move(ptrs), snap.mem, snap.tomb, collapse);
  }
  readCtx rc;
  snapshotResult snap;
  std::vector<std::unique_ptr<srcCur>> curs;
  std::optional<chanStream> cs;
};

struct runCase {
  const char* name;
  std::vector<packRow> a, b;  // parts 0 and 1 (b later in read order)
  std::vector<int64_t> mem;   // active memtable timestamps
  int blockRows;
  std::vector<std::string> want;  // "r1,2,3" for a run, "g5" for a group from nextGroup
};

TEST(ChanStream, DrainSingleCutsRuns) {
  auto v = [](int64_t ts) { return packRow{"e", ts, Value::OfF64(double(ts))}; };
  std::vector<runCase> cases = {
      {"one file: the rest of the block after the first group", {v(1), v(2), v(3)}, {}, {}, 0, {"g1", "r2,3"}},
      {"another file's lower bound cuts the run", {v(1), v(2), v(3), v(10)}, {v(5)}, {}, 0,
       {"g1", "r2,3", "g5", "r10"}},
      {"a memtable value cuts the run and joins the group", {v(1), v(2), v(3), v(4)}, {}, {3}, 0,
       {"g1", "r2", "g3", "r4"}},
      {"a tie at the bound gives no run", {v(1), v(2), v(3)}, {v(2)}, {}, 0, {"g1", "g2", "r3"}},
      {"the block's end ends the run; the next block is decoded by a group", {v(1), v(2), v(3), v(4), v(5)}, {},
       {}, 2, {"g1", "r2", "g3", "r4", "g5"}},
      {"repeated timestamps stay together in a group", {v(5), v(5), v(6), v(7)}, {}, {}, 0, {"g5", "r6,7"}},
      {"memtable only: no run", {}, {}, {1, 2}, 0, {"g1", "g2"}},
  };
  for (const runCase& c : cases) {
    SCOPED_TRACE(c.name);
    sourcedStore st(schema());
    if (!c.a.empty()) writePack(st.dir(), kT, 0, {{kF, c.a}}, false, c.blockRows);
    if (!c.b.empty()) writePack(st.dir(), kT, 1, {{kF, c.b}}, false, c.blockRows);
    st.open();
    std::vector<RowDelta> mem;
    for (int64_t ts : c.mem) mem.push_back(Row(kT, "e", ts, {F64(kF, double(ts))}));
    st.activeRows(mem);
    builtStream bs(*st, kF, "e", kMinTS, kMaxTS, false);
    std::vector<std::string> got;
    for (;;) {
      chanStream::drainRun run;
      if (bs.cs->drainSingle(&run)) {
        std::string r = "r";
        for (int64_t ts : run.ts()) r += (r.size() > 1 ? "," : "") + std::to_string(ts);
        got.push_back(r);
        continue;
      }
      int64_t ts;
      std::span<const Sample> g;
      auto ok = bs.cs->nextGroup(&ts, &g);
      ASSERT_OK(ok);
      if (!*ok) break;
      got.push_back("g" + std::to_string(ts));
    }
    EXPECT_EQ(got, c.want);
  }
}

std::string render(const record::Value& v) {
  if (v.Kind == record::KindF64) return std::signbit(v.F64) && v.F64 == 0 ? "0" : fmt::format("{}", v.F64);
  return "'" + v.Str + "'";
}

using groups = std::vector<std::string>;  // "ts:v|v|v" per timestamp

groups rowAtATime(Store& s, uint32_t ch, int64_t from, int64_t to, bool collapse) {
  builtStream bs(s, ch, "b", from, to, collapse);
  groups out;
  for (;;) {
    int64_t ts;
    std::span<const Sample> g;
    auto ok = bs.cs->nextGroup(&ts, &g);
    EXPECT_OK(ok);
    if (!ok.has_value() || !*ok) return out;
    std::string r = std::to_string(ts) + ":";
    for (const Sample& x : g) r += render(x.Val) + "|";
    out.push_back(r);
  }
}

// The walk's groups; with stopAt, fn returns false on group stopAt, which must end the walk.
groups walked(Store& s, uint32_t ch, int64_t from, int64_t to, bool collapse, size_t stopAt = SIZE_MAX) {
  builtStream bs(s, ch, "b", from, to, false);
  groups out;
  std::vector<Sample> scratch;
  Error err = walkGroups(*bs.cs, bs.snap.tomb, collapse, scratch, [&](int64_t ts, std::span<const Sample> g) {
    std::string r = std::to_string(ts) + ":";
    for (const Sample& x : g) r += render(x.Val) + "|";
    out.push_back(r);
    return out.size() <= stopAt;
  });
  EXPECT_OK(err);
  return out;
}

// Random parts (small blocks, repeated timestamps, neighbouring entities), a frozen and an
// active memtable and sometimes a tombstone: the walk through runs and the row-at-a-time
// path agree on every timestamp and its distinct values, with and without collapsing.
TEST(ChanStream, RunsAgreeWithRowAtATime) {
  const double fv[] = {1, 2, 3, std::nan(""), 0.0, -0.0};
  const char* sv[] = {"x", "y", "z", ""};
  int nonEmpty = 0;
  for (uint64_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
    auto ts = [&]() { return int64_t(pick(60)); };
    sourcedStore st(schema());
    int nParts = pick(4);
    for (int p = 0; p < nParts; p++) {
      std::vector<packRow> f, s;
      for (const char* e : {"a", "b", "c"}) {
        int n = pick(40);
        for (int i = 0; i < n; i++) {
          f.push_back({e, ts(), Value::OfF64(fv[pick(6)])});
          s.push_back({e, ts(), Value::OfString(sv[pick(4)])});
        }
      }
      writePack(st.dir(), kT, p, {{kF, f}, {kS, s}}, pick(2) == 0, 1 + pick(8));
    }
    st.open();
    auto mem = [&](int n) {
      std::vector<RowDelta> rows;
      for (int i = 0; i < n; i++) {
        rows.push_back(Row(kT, pick(3) == 0 ? "a" : "b", ts(),
                           {F64(kF, fv[pick(6)]), vorn::testing::Str(kS, sv[pick(4)])}));
      }
      return rows;
    };
    st.freeze(mem(pick(10)));
    st.activeRows(mem(pick(10)));
    if (pick(3) == 0) st.activeRows({Tombstone(kT, "b", ts())});
    int64_t from = pick(4) == 0 ? kMinTS : ts() - 5, to = pick(4) == 0 ? kMaxTS : from + 5 + ts();
    if (from == kMinTS && to != kMaxTS) to = ts();
    for (uint32_t ch : {kF, kS}) {
      for (bool collapse : {false, true}) {
        groups want = rowAtATime(*st, ch, from, to, collapse);
        EXPECT_EQ(walked(*st, ch, from, to, collapse), want) << "channel " << ch << " collapse " << collapse;
        nonEmpty += !want.empty();
        if (want.size() > 1) {  // stopped on a random group: exactly the groups up to it
          const size_t at = size_t(pick(int(want.size())));
          EXPECT_EQ(walked(*st, ch, from, to, collapse, at), groups(want.begin(), want.begin() + at + 1))
              << "channel " << ch << " collapse " << collapse << " stop at " << at;
        }
      }
    }
  }
  EXPECT_GT(nonEmpty, 100);  // the cases are not all empty windows
}

}  // namespace
}  // namespace vorn::engine::readtest
