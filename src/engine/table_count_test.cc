// CountRows and CountRowsWhere against the row sweep: on many packs of small blocks whose entity
// runs cross block and pack boundaries, with late rows, the same rows in several packs, several
// values at one timestamp, a calculated channel, frozen and active memtable rows, tombstones
// (buffered and persisted), windows, channel subsets and row filters with and without pruning
// hints; and cancellation.
#include <random>
#include <set>

#include "engine/count_testing.h"

namespace vorn::engine::readtest {
namespace {

using namespace counttest;

Value valueOf(uint32_t ch, int64_t v) {
  return ch == 4 ? Value::OfString(fmt::format("s{}", v % 5)) : Value::OfF64(double(v % 7));
}

struct shape {
  const char* name;
  bool isMutable;
  int packs;
  int blockRows;
  bool jitter;     // timestamps off the regular step now and then
  bool late;       // packs also hold rows older than earlier packs' rows
  bool repeats;    // some rows written again in a later pack (same or another value)
  bool multi;      // several values at one timestamp within a pack
  bool memtable;   // frozen and active rows
  bool tombs;      // tombstones of some entities
  bool foldTombs;  // tombstones folded into persisted horizons, then more rows
  bool aligned = false;  // every channel written at every row (channels at the same timestamps)
  bool interleave = false;  // each pack's runs spread over the others' time, no timestamp shared
  bool gaps = false;        // long regular runs with a row missing now and then
};

// Writes the shape's packs and memtable rows; the store is open afterwards.
void build(sourcedStore& st, const shape& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  constexpr int kEnts = 24;
  for (int p = 0; p < c.packs; p++) {
    std::map<uint32_t, std::vector<packRow>> chans;
    for (int e = 0; e < kEnts; e++) {
      if (rng() % 5 == 0) continue;  // an entity missing from this pack
      const std::string ent = fmt::format("e{:02d}", e);
      const int rows = c.gaps ? 40 + int(rng() % 40) : int(rng() % 30);
      int64_t base = 1000 + int64_t(p) * 100000;
      if (c.late && rng() % 3 == 0) base = 1000 + int64_t(rng() % uint64_t(c.packs)) * 100000 + 500;
      for (int i = 0; i < rows; i++) {
        if (c.gaps && i % 13 == 5) continue;
        int64_t ts = base + int64_t(i) * 1000;
        if (c.interleave) ts = 1000 + (int64_t(i) * c.packs + p) * 1000;  // as writers folded apart leave them
        if (c.jitter && rng() % 4 == 0) ts += int64_t(rng() % 900);
        for (uint32_t ch = 1; ch <= 4; ch++) {
          if (!c.aligned && ch > 1 && rng() % 9 == 0) continue;  // channels written at different timestamps
          chans[ch].push_back({ent, ts, valueOf(ch, int64_t(rng() % 3))});
          if (c.multi && rng() % 6 == 0) chans[ch].push_back({ent, ts, valueOf(ch, int64_t(rng() % 3))});
        }
      }
    }
    if (c.repeats && p > 0) {
      // Rows of the previous pack written again: exact copies and other values.
      for (auto& [ch, rows] : chans) {
        (void)rows;
        for (int e = 0; e < kEnts; e += 3) {
          const std::string ent = fmt::format("e{:02d}", e);
          for (int i = 0; i < 6; i++) {
            const int64_t ts = 1000 + int64_t(p - 1) * 100000 + int64_t(i) * 1000;
            chans[ch].push_back({ent, ts, valueOf(ch, int64_t(i % 2 == 0 ? 0 : rng() % 3))});
          }
        }
      }
    }
    writePack(st.dir(), kT, packID(0, 0, p), std::move(chans), false, c.blockRows);
  }
  st.open();
  auto rowsAt = [&](int64_t lo, int n) {
    std::vector<RowDelta> out;
    for (int k = 0; k < n; k++) {
      const int e = int(rng() % (kEnts + 4));  // also entities that no pack holds
      const int64_t ts = lo + int64_t(rng() % 200) * 1000;
      std::vector<record::Channel> cells;
      for (uint32_t ch = 1; ch <= 4; ch++) {
        if (!c.aligned && rng() % 4 == 0) continue;
        cells.push_back({ch, valueOf(ch, int64_t(rng() % 3))});
      }
      if (cells.empty()) cells.push_back({1, valueOf(1, 0)});
      out.push_back(Row(kT, fmt::format("e{:02d}", e), ts, std::move(cells)));
    }
    return out;
  };
  if (c.tombs) {
    std::vector<RowDelta> t;
    for (int e = 0; e < kEnts; e += 4) t.push_back(Tombstone(kT, fmt::format("e{:02d}", e), 1000 + int64_t(e) * 9000));
    st.activeRows(t);
    if (c.foldTombs) st.foldAll();
  }
  if (c.memtable) {
    st.freeze(rowsAt(1000 + int64_t(c.packs - 1) * 100000, 40));
    st.activeRows(rowsAt(1000 + int64_t(c.packs / 2) * 100000, 40));
  }
}

TEST(CountRows, EqualsTheSweptRows) {
  const std::vector<shape> shapes = {
      {"regular, one pack", false, 1, 8, false, false, false, false, false, false, false},
      {"regular, many packs, small blocks", false, 7, 5, false, false, false, false, false, false, false},
      {"jittered timestamps", false, 5, 16, true, false, false, false, false, false, false},
      {"late rows across packs", false, 6, 8, false, true, false, false, false, false, false},
      {"rows written again in later packs", false, 5, 8, false, false, true, false, false, false, false},
      {"several values at one timestamp", false, 4, 8, true, false, false, true, false, false, false},
      {"memtable rows", false, 5, 8, false, true, false, false, true, false, false},
      {"mutable table with buffered tombstones", true, 5, 8, true, true, true, true, true, true, false},
      {"mutable table with persisted tombstones", true, 5, 8, false, false, false, false, true, true, true},
      {"everything at once", true, 8, 3, true, true, true, true, true, true, false},
      {"interleaved packs", false, 4, 8, false, false, false, false, false, false, false, false, true},
      {"interleaved packs, aligned, memtable rows", false, 4, 5, false, false, false, false, true, false, false, true, true},
      {"interleaved packs, aligned, rows written again", false, 3, 8, false, false, true, false, false, false, false, true, true},
      {"long runs with gaps", false, 3, 64, false, false, false, false, false, false, false, false, false, true},
      {"long runs with gaps, late rows, memtable rows", false, 4, 48, false, true, false, false, true, false, false, true, false, true},
  };
  const std::vector<std::vector<uint32_t>> chanSets = {{1, 2, 3, 4}, {1}, {3}, {2, 4}, {4, 1}};
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {kMinTS, kMaxTS}, {1000, 1000}, {5500, 305000}, {101000, 101000 + 12 * 1000}, {300, 200}};
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(seed);
      sourcedStore st(schemaOf(c.isMutable));
      build(st, c, seed);
      for (const auto& chans : chanSets) {
        for (const auto& [from, to] : windows) {
          SCOPED_TRACE(fmt::format("channels {} window [{}, {}]", fmt::join(chans, ","), from, to));
          expectEntityCounts(*st, chans, from, to);
          EXPECT_EQ(counted(*st, chans, from, to), sweptRows(*st, chans, from, to));
        }
      }
      expectEntityCounts(*st, {1, 2, 3, 4}, kMinTS, kMaxTS);
      // Again once everything is folded into new packs: the new files are counted, not what
      // was summarized of the old state.
      st.foldAll();
      st->CompactNow();
      expectEntityCounts(*st, {1, 2, 3, 4}, kMinTS, kMaxTS);
      EXPECT_EQ(counted(*st, {1, 2, 3, 4}, kMinTS, kMaxTS), sweptRows(*st, {1, 2, 3, 4}, kMinTS, kMaxTS));
      expectEntityCounts(*st, {1, 2, 3, 4}, 5500, 305000);
    }
  }
}

// Packs written time-major, as folds of line-protocol writers leave them: each pack holds every
// entity's next stretch of regular timestamps, a few rows arrive late into the next pack (at
// timestamps of their own, or again at one the earlier pack holds), and the memtable holds the
// newest rows with late ones among them. Channels 1 and 4 are set on every row. Returns the
// entities with a timestamp in two parts.
constexpr int kTMEnts = 30, kTMPacks = 5, kTMPerPack = 60;
constexpr int64_t kTMStep = 1000;
std::set<std::string> buildTimeMajor(sourcedStore& st, uint64_t seed, bool share = true) {
  std::mt19937_64 rng(seed);
  std::set<std::string> sharing;
  std::vector<std::map<uint32_t, std::vector<packRow>>> packs(kTMPacks + 1);  // the last: the memtable
  for (int e = 0; e < kTMEnts; e++) {
    const std::string ent = fmt::format("e{:02d}", e);
    for (int p = 0; p <= kTMPacks; p++) {
      for (int i = 0; i < kTMPerPack; i++) {
        const int64_t ts = (int64_t(p) * kTMPerPack + i) * kTMStep;
        int dest = p;
        // The last rows of a stretch now and then arrive after the fold, a few apart.
        if (p < kTMPacks && i >= kTMPerPack - 3 && rng() % 4 == 0) dest = p + 1;
        for (uint32_t ch : {1u, 4u}) packs[size_t(dest)][ch].push_back({ent, ts, valueOf(ch, int64_t(rng() % 3))});
      }
      if (share && p > 0 && p < kTMPacks && e % 7 == 3) {
        // Written again in the next part at a timestamp this one holds: a shared timestamp.
        const int64_t ts = (int64_t(p) * kTMPerPack + kTMPerPack - 1) * kTMStep;
        for (uint32_t ch : {1u, 4u}) packs[size_t(p + 1)][ch].push_back({ent, ts, valueOf(ch, 1)});
        sharing.insert(ent);
      }
    }
  }
  for (int p = 0; p < kTMPacks; p++) {
    for (auto& [ch, rows] : packs[size_t(p)]) {
      std::stable_sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
        return std::tie(a.Entity, a.TS) < std::tie(b.Entity, b.TS);
      });
    }
    writePack(st.dir(), kT, packID(0, 0, p), std::move(packs[size_t(p)]), p % 2 == 1, 64);
  }
  st.open();
  std::vector<RowDelta> mem;
  for (size_t i = 0; i < packs[kTMPacks][1].size(); i++) {
    const packRow& a = packs[kTMPacks][1][i];
    mem.push_back(Row(kT, a.Entity, a.TS, {{1, a.Val}, {4, packs[kTMPacks][4][i].Val}}));
  }
  st.activeRows(mem);
  return sharing;
}

// The count of time-major packs matches the sweep in every window, and only entities that may
// share a timestamp, or whose window or deletion cuts where no timestamp is kept, are counted
// from their timestamps.
TEST(CountRows, TimeMajorPacksAreCountedFromTheirRecords) {
  for (uint64_t seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE(seed);
    sourcedStore st(schemaOf(true));  // mutable: deletions are allowed
    const std::set<std::string> sharing = buildTimeMajor(st, seed);
    const std::vector<uint32_t> chans = {1, 4};
    const int64_t before = ReadCaches::CountedFromTimestamps();
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), sweptRows(*st, chans, kMinTS, kMaxTS));
    EXPECT_EQ(ReadCaches::CountedFromTimestamps() - before, int64_t(sharing.size()));
    // Windows are counted from the records too, also one that cuts through the middle of
    // the parts (their grids hold every timestamp).
    struct window {
      int64_t from, to;
    };
    const std::vector<window> windows = {{2 * kTMStep, (kTMPacks * kTMPerPack - 3) * kTMStep},
                                         {kTMPerPack * kTMStep + 1, (3 * kTMPerPack + 2) * kTMStep},
                                         {(kTMPerPack / 2) * kTMStep, kMaxTS},
                                         {5 * kTMStep, 5 * kTMStep}};
    for (const window& w : windows) {
      SCOPED_TRACE(fmt::format("window [{}, {}]", w.from, w.to));
      const int64_t at = ReadCaches::CountedFromTimestamps();
      EXPECT_EQ(counted(*st, chans, w.from, w.to), sweptRows(*st, chans, w.from, w.to));
      const int64_t swept = ReadCaches::CountedFromTimestamps() - at;
      EXPECT_LE(swept, int64_t(sharing.size()));
      expectEntityCounts(*st, chans, w.from, w.to);
    }
    // A deletion cutting into the first part's first timestamps of some entities.
    std::vector<RowDelta> tombs;
    for (int e = 0; e < kTMEnts; e += 5) tombs.push_back(Tombstone(kT, fmt::format("e{:02d}", e), 3 * kTMStep));
    st.activeRows(tombs);
    expectEntityCounts(*st, chans, kMinTS, kMaxTS);
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), sweptRows(*st, chans, kMinTS, kMaxTS));
    expectEntityCounts(*st, chans, 2 * kTMStep, 4 * kTMStep);
    // Folded and compacted: the new parts' records are made and the count still matches.
    st.foldAll();
    st->CompactNow();
    expectEntityCounts(*st, chans, kMinTS, kMaxTS);
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), sweptRows(*st, chans, kMinTS, kMaxTS));
  }
}

// Packs as line-protocol writers that drift apart leave them: every entity reports on a grid
// of its own (every 1, 1.5 or 2 s; some switch from 2 s to 3 s halfway), the time-major stream
// of rows is dealt out among the writers in stretches of 7 rows, and each fold takes every
// writer's rows up to where that writer has got. So each part holds an entity's timestamps
// with holes where the other writers' rows are still to come, and the next parts fill them in
// over a long overlap. Some entities have a row written again in another part or the memtable
// (a shared timestamp, the same value); some report off the grid by a few milliseconds.
// Returns what was written.
struct driftData {
  std::set<std::pair<std::string, int64_t>> rows;  // every (entity, ts) written
  // Entities with a timestamp in two sources, off their grid, or switching grids (a part
  // holding a few rows of both may fill its common grid too thinly for a bitmap).
  std::set<std::string> shared, offGrid, switching;
  std::map<std::string, int64_t> horizons;  // deletions: rows at or before it are gone
};

constexpr int kDriftEnts = 24, kDriftSeconds = 360, kDriftWriters = 5, kDriftParts = 4;

int64_t driftTS(int e, int k) {
  int64_t ts = e % 3 == 0 ? int64_t(k) * 1000 : e % 3 == 1 ? int64_t(k) * 1500 : int64_t(k) * 2000;
  if (e % 7 == 2 && k >= kDriftSeconds / 2) ts = int64_t(kDriftSeconds / 2) * 2000 + int64_t(k - kDriftSeconds / 2) * 3000;
  if (e % 11 == 5) ts += (k * 37) % 5;  // off the grid
  return 100'000 + ts;
}

driftData buildDrift(sourcedStore& st, uint64_t seed) {
  std::mt19937_64 rng(seed);
  driftData d;
  // Where each writer has got at each fold: the stage's share of seconds, give or take 70.
  std::vector<std::vector<int>> cut(kDriftParts + 2, std::vector<int>(kDriftWriters, 0));
  for (int p = 1; p <= kDriftParts; p++) {
    for (int w = 0; w < kDriftWriters; w++) {
      const int at = p * kDriftSeconds / (kDriftParts + 1) + int(rng() % 141) - 70;
      cut[size_t(p)][size_t(w)] = std::clamp(at, cut[size_t(p - 1)][size_t(w)], kDriftSeconds);
    }
  }
  for (int w = 0; w < kDriftWriters; w++) cut[kDriftParts + 1][size_t(w)] = kDriftSeconds;
  auto valueAt = [](uint32_t ch, int e, int64_t ts) { return valueOf(ch, int64_t(e) + ts / 1000); };
  // stage kDriftParts is the memtable: its first half frozen, the rest active.
  std::vector<std::map<uint32_t, std::vector<packRow>>> stages(kDriftParts + 1);
  auto stageOf = [&](int e, int k) {
    const int w = ((k * kDriftEnts + e) / 7) % kDriftWriters;
    int stage = 0;
    while (k >= cut[size_t(stage + 1)][size_t(w)]) stage++;
    return stage;
  };
  for (int k = 0; k < kDriftSeconds; k++) {
    for (int e = 0; e < kDriftEnts; e++) {
      const int stage = stageOf(e, k);
      const std::string ent = fmt::format("e{:02d}", e);
      const int64_t ts = driftTS(e, k);
      for (uint32_t ch : {1u, 4u}) stages[size_t(stage)][ch].push_back({ent, ts, valueAt(ch, e, ts)});
      d.rows.insert({ent, ts});
      if (e % 11 == 5) d.offGrid.insert(ent);
      if (e % 7 == 2) d.switching.insert(ent);
    }
  }
  // Rows written again elsewhere at a timestamp they already have, with the same values.
  for (int e = 4; e < kDriftEnts; e += 6) {
    const std::string ent = fmt::format("e{:02d}", e);
    const int k = int(rng() % kDriftSeconds);
    const int64_t ts = driftTS(e, k);
    const size_t stage = size_t(stageOf(e, k) + 1 + int(rng() % kDriftParts)) % (kDriftParts + 1);  // another one
    for (uint32_t ch : {1u, 4u}) stages[stage][ch].push_back({ent, ts, valueAt(ch, e, ts)});
    d.shared.insert(ent);
  }
  for (int p = 0; p < kDriftParts; p++) {
    for (auto& [ch, rows] : stages[size_t(p)]) {
      std::stable_sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
        return std::tie(a.Entity, a.TS) < std::tie(b.Entity, b.TS);
      });
      rows.erase(std::unique(rows.begin(), rows.end(),
                             [](const packRow& a, const packRow& b) { return a.Entity == b.Entity && a.TS == b.TS; }),
                 rows.end());
    }
    writePack(st.dir(), kT, packID(0, 0, p), std::move(stages[size_t(p)]), p % 2 == 1, 64);
  }
  st.open();
  std::vector<RowDelta> frozen, active;
  const std::vector<packRow>& m1 = stages[kDriftParts][1];
  const std::vector<packRow>& m4 = stages[kDriftParts][4];
  for (size_t i = 0; i < m1.size(); i++) {
    (i % 2 == 0 ? frozen : active).push_back(Row(kT, m1[i].Entity, m1[i].TS, {{1, m1[i].Val}, {4, m4[i].Val}}));
  }
  st.freeze(frozen);
  st.activeRows(active);
  return d;
}

int64_t modelRows(const driftData& d, int64_t from, int64_t to) {
  int64_t n = 0;
  for (const auto& [e, ts] : d.rows) {
    auto h = d.horizons.find(e);
    n += ts >= from && ts <= to && (h == d.horizons.end() || ts > h->second);
  }
  return n;
}

// Drifting writers' parts are counted from their records in every window, also where a
// deletion or a window cuts through the overlaps; only entities with a timestamp in two
// sources, or whose timestamps no bitmap holds, are counted from their timestamps. After a fold and compaction,
// and after the table is emptied and written again, the count still matches.
TEST(CountRows, DriftingWritersAreCountedFromTheirGrids) {
  for (uint64_t seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    sourcedStore st(schemaOf(true));
    driftData d = buildDrift(st, seed);
    const std::vector<uint32_t> chans = {1, 4};
    std::set<std::string> fallBack = d.shared;
    fallBack.insert(d.offGrid.begin(), d.offGrid.end());
    fallBack.insert(d.switching.begin(), d.switching.end());
    const int64_t before = ReadCaches::CountedFromTimestamps();
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), modelRows(d, kMinTS, kMaxTS));
    EXPECT_GE(ReadCaches::CountedFromTimestamps() - before, int64_t(d.shared.size()));
    EXPECT_LE(ReadCaches::CountedFromTimestamps() - before, int64_t(fallBack.size()));
    EXPECT_EQ(sweptRows(*st, chans, kMinTS, kMaxTS), modelRows(d, kMinTS, kMaxTS));
    std::mt19937_64 rng(seed);
    std::vector<std::pair<int64_t, int64_t>> windows = {{100'000, 100'000}, {100'001, 100'001}, {0, 99'999}};
    for (int i = 0; i < 12; i++) {
      const int64_t a = 100'000 + int64_t(rng() % 700'000), b = a + int64_t(rng() % 400'000);
      windows.push_back({a, b});
      windows.push_back({a, kMaxTS});
    }
    for (const auto& [from, to] : windows) {
      SCOPED_TRACE(fmt::format("window [{}, {}]", from, to));
      const int64_t at = ReadCaches::CountedFromTimestamps();
      EXPECT_EQ(counted(*st, chans, from, to), modelRows(d, from, to));
      EXPECT_LE(ReadCaches::CountedFromTimestamps() - at, int64_t(fallBack.size()));
    }
    EXPECT_EQ(sweptRows(*st, chans, windows[4].first, windows[4].second), modelRows(d, windows[4].first, windows[4].second));
    // Deletions cutting through the overlaps.
    std::vector<RowDelta> tombs;
    for (int e = 1; e < kDriftEnts; e += 4) {
      const std::string ent = fmt::format("e{:02d}", e);
      const int64_t h = driftTS(e, int(rng() % kDriftSeconds)) + int64_t(rng() % 2);
      tombs.push_back(Tombstone(kT, ent, h));
      d.horizons[ent] = h;
    }
    st.activeRows(tombs);
    const int64_t at = ReadCaches::CountedFromTimestamps();
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), modelRows(d, kMinTS, kMaxTS));
    EXPECT_LE(ReadCaches::CountedFromTimestamps() - at, int64_t(fallBack.size()));
    EXPECT_EQ(counted(*st, chans, 300'000, 600'000), modelRows(d, 300'000, 600'000));
    EXPECT_EQ(sweptRows(*st, chans, kMinTS, kMaxTS), modelRows(d, kMinTS, kMaxTS));
    for (const auto& [from, to] : {windows[0], windows[4], windows[5], std::pair{kMinTS, kMaxTS}}) {
      SCOPED_TRACE(fmt::format("entities, window [{}, {}]", from, to));
      expectEntityCounts(*st, chans, from, to);
    }
    // Folded and compacted (a mutable table's merge keeps fewer rows: the sweep says which).
    st.foldAll();
    st->CompactNow();
    expectEntityCounts(*st, chans, 250'000, 450'000);
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), sweptRows(*st, chans, kMinTS, kMaxTS));
    EXPECT_EQ(counted(*st, chans, 250'000, 450'000), sweptRows(*st, chans, 250'000, 450'000));
    // Emptied (as TRUNCATE empties it) and written again: only the new rows count.
    ASSERT_OK(st->DropTable(kT));
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 0);
    auto gone = st->CountEntityRows(kT, chans, "e01", kMinTS, kMaxTS, {});
    ASSERT_OK(gone);
    EXPECT_EQ(*gone, 0);
    std::vector<RowDelta> again;
    for (int k = 0; k < 50; k++) again.push_back(Row(kT, "e00", 100'000 + int64_t(k) * 1000, {F64(1, k)}));
    st.activeRows(again);
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 50);
    expectEntityCounts(*st, chans, kMinTS, kMaxTS);
    st.foldAll();
    EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), sweptRows(*st, chans, kMinTS, kMaxTS));
    expectEntityCounts(*st, chans, kMinTS, kMaxTS);
  }
}

// A count again over the same files reads no block: each part's records are kept for its
// file, also where its channels are stored as one compressed frame (their readers are each
// count's own).
TEST(CountRows, RecordsServeTheNextCount) {
  sourcedStore st(schemaOf(false));
  (void)buildTimeMajor(st, 7, false);
  const std::vector<uint32_t> chans = {1, 4};
  const int64_t want = sweptRows(*st, chans, kMinTS, kMaxTS);
  const int64_t later = sweptRows(*st, chans, 2 * kTMStep, kMaxTS);
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), want);
  const uint64_t decoded = segment::TotalDecodedBlocks();
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), want);
  EXPECT_EQ(counted(*st, chans, 2 * kTMStep, kMaxTS), later);
  EXPECT_EQ(segment::TotalDecodedBlocks(), decoded);
}

// Retention on a table of two 28-day buckets: before the pass the old bucket's rows are still
// read, as the sweep reads them; after it only the kept bucket's are counted, also once a late
// row of the expired bucket is folded into a new pack under the removed pack's id.
TEST(CountRows, RetentionPassTakesTheExpiredBucketsRows) {
  auto schema = schemaOf(false);
  TableDef td = *schema->Table(kT);
  td.RetentionDays = 1;
  schema->Put(td);
  sourcedStore st(schema);
  st.open();
  std::vector<RowDelta> rows;
  for (const char* e : {"a", "b"}) {
    for (int i = 0; i < 100; i++) rows.push_back(Row(kT, e, 1000 + int64_t(i) * 1000, {F64(1, i)}));                // bucket 0
    for (int i = 0; i < 30; i++) rows.push_back(Row(kT, e, BucketWidthMs + int64_t(i) * 1000, {F64(1, i)}));  // bucket 1
  }
  st.activeRows(rows);
  st.foldAll();
  const std::vector<uint32_t> chans = {1, 2, 3, 4};
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 260);
  EXPECT_EQ(sweptRows(*st, chans, kMinTS, kMaxTS), 260);
  st->DropExpired(std::chrono::system_clock::time_point(std::chrono::milliseconds(BucketWidthMs + 86'400'000)));
  expectEntityCounts(*st, chans, kMinTS, kMaxTS);
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 60);
  EXPECT_EQ(sweptRows(*st, chans, kMinTS, kMaxTS), 60);
  EXPECT_EQ(counted(*st, chans, BucketWidthMs, BucketWidthMs + 9000), 20);
  // A late row of the expired bucket: read from the memtable, then from the pack that takes
  // the removed pack's id.
  st.activeRows({Row(kT, "a", 7, {F64(1, 1)})});
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 61);
  st.foldAll();
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), 61);
  EXPECT_EQ(sweptRows(*st, chans, kMinTS, kMaxTS), 61);
  expectEntityCounts(*st, chans, kMinTS, kMaxTS);
}

// A hand-counted case, so that the comparison above cannot agree on a wrong rule: entity a has
// ts 10 twice in channel 1 with different values (two rows) and once more in a second pack
// with a value seen already; channel 2 has ts 10 once and ts 20; entity b has one row in the
// memtable and a tombstone hides its row at 5. Rows: a@10 x2, a@20, a@30, b@40 = 5. The
// calculated channel 3 holds two values at a@10.
TEST(CountRows, HandCounted) {
  sourcedStore st(schemaOf(true));
  writePack(st.dir(), kT, packID(0, 0, 0),
            {{1, {{"a", 10, Value::OfF64(1)}, {"a", 10, Value::OfF64(2)}, {"a", 30, Value::OfF64(3)}, {"b", 5, Value::OfF64(1)}}},
             {2, {{"a", 10, Value::OfF64(1)}, {"a", 20, Value::OfF64(1)}}},
             {3, {{"a", 10, Value::OfF64(1)}, {"a", 10, Value::OfF64(2)}}}});
  writePack(st.dir(), kT, packID(0, 0, 1), {{1, {{"a", 10, Value::OfF64(2)}}}});
  st.open();
  st.activeRows({Tombstone(kT, "b", 5), Row(kT, "b", 40, {F64(1, 1)})});
  EXPECT_EQ(counted(*st, {1, 2}, kMinTS, kMaxTS), 5);
  EXPECT_EQ(sweptRows(*st, {1, 2}, kMinTS, kMaxTS), 5);
  // The calculated channel keeps one value per timestamp: a@10 counts once there.
  EXPECT_EQ(counted(*st, {3}, kMinTS, kMaxTS), 1);
  EXPECT_EQ(counted(*st, {1, 3}, kMinTS, kMaxTS), 4);
  EXPECT_EQ(counted(*st, {2}, kMinTS, kMaxTS), 2);
  EXPECT_EQ(counted(*st, {1}, 11, kMaxTS), 2);
  // Per entity: a's rows above, b's one row after its tombstone.
  struct entityCase {
    const char* entity;
    std::vector<uint32_t> chans;
    int64_t from, want;
  };
  for (const entityCase& c : std::vector<entityCase>{
           {"a", {1, 2}, kMinTS, 4}, {"b", {1, 2}, kMinTS, 1}, {"a", {3}, kMinTS, 1}, {"a", {1}, 11, 1}, {"c", {1}, kMinTS, 0}}) {
    auto n = st->CountEntityRows(kT, c.chans, c.entity, c.from, kMaxTS, {});
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.want) << c.entity << " channels " << fmt::format("{}", fmt::join(c.chans, ",")) << " from " << c.from;
  }
}

// A row filter of the filtered count: its channels and the test over their cells.
struct rowFilter {
  const char* name;
  std::vector<uint32_t> chans;  // the cells it reads, in order (a channel may repeat)
  std::function<bool(std::span<const NullValue> cells)> hit;  // cells: those of chans
  std::vector<std::optional<PruneHint>> hints = {};  // per cell: the values it can pass
  std::vector<std::vector<I64Range>> pass = {};      // per cell: values that surely pass
};

PruneHint f64Above(double lo) { return PruneHint{{{segment::F64OrderKey(lo), INT64_MAX}}, std::nullopt}; }
std::vector<I64Range> f64Keys(double lo, double hi) { return {{segment::F64OrderKey(lo), segment::F64OrderKey(hi)}}; }
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<rowFilter>& rowFilters() {
  static const std::vector<rowFilter> fs = {
      {"ch1 > 1", {1}, [](auto c) { return c[0].Valid && c[0].Val.F64 > 1; }},
      {"ch1 > 1.5, hinted (blocks of values <= 1 skipped)", {1}, [](auto c) { return c[0].Valid && c[0].Val.F64 > 1.5; },
       {f64Above(1.5)}},
      {"ch2 is null (held, stale after 2.5 s)", {2}, [](auto c) { return !c[0].Valid; }},
      {"ch4 = 's1' and ch1 < 5", {4, 1}, [](auto c) { return c[0].Valid && c[0].Val.Str == "s1" && c[1].Valid && c[1].Val.F64 < 5; }},
      {"ch4 = 's2', hinted, and ch1 > 0", {4, 1},
       [](auto c) { return c[0].Valid && c[0].Val.Str == "s2" && c[1].Valid && c[1].Val.F64 > 0; },
       {PruneHint{{}, "s2"}, f64Above(0)}},
      {"calculated ch3 != 0", {3}, [](auto c) { return c[0].Valid && c[0].Val.F64 != 0; }},
      {"0 < ch1 < 2 (one channel twice)", {1, 1}, [](auto c) { return c[0].Valid && c[0].Val.F64 > 0 && c[1].Val.F64 < 2; }},
      {"ch1 >= 0, every value surely passes", {1}, [](auto c) { return c[0].Valid && c[0].Val.F64 >= 0; },
       {f64Above(-0.0)}, {f64Keys(-0.0, kInf)}},
      {"ch1 > 1, surely above 1", {1}, [](auto c) { return c[0].Valid && c[0].Val.F64 > 1; },
       {f64Above(1)}, {{{segment::F64OrderKey(1) + 1, segment::F64OrderKey(kInf)}}}},
      {"1 <= ch1 and ch1 <= 2, each surely passing its side", {1, 1},
       [](auto c) { return c[0].Valid && c[0].Val.F64 >= 1 && c[1].Val.F64 <= 2; }, {}, {f64Keys(1, kInf), f64Keys(-kInf, 2)}},
      {"ch1 >= 1 surely, ch4 = 's1' unknown", {1, 4},
       [](auto c) { return c[0].Valid && c[0].Val.F64 >= 1 && c[1].Valid && c[1].Val.Str == "s1"; }, {}, {f64Keys(1, kInf)}},
  };
  return fs;
}

// The filter's cell indices into chans; empty when a channel is not among them.
std::vector<int> cellsOf(const rowFilter& f, const std::vector<uint32_t>& chans) {
  std::vector<int> out;
  for (uint32_t ch : f.chans) {
    auto it = std::find(chans.begin(), chans.end(), ch);
    if (it == chans.end()) return {};
    out.push_back(int(it - chans.begin()));
  }
  return out;
}

// The filter over a swept row's cells (all of chans).
bool hits(const rowFilter& f, std::span<const int> idx, std::span<const NullValue> cells) {
  std::vector<NullValue> mine;
  for (int i : idx) mine.push_back(cells[size_t(i)]);
  return f.hit(mine);
}

int64_t sweptHits(Store& s, const std::vector<uint32_t>& chans, const rowFilter& f, std::span<const int> idx,
                  int64_t from, int64_t to) {
  return sweptSum(s, chans, from, to, [&](std::span<const NullValue> c) { return hits(f, idx, c); });
}

int64_t countedHits(Store& s, const std::vector<uint32_t>& chans, const rowFilter& f, std::span<const int> idx,
                    int64_t from, int64_t to) {
  // Only the filter's cells are set: a test reading another cell would see it invalid.
  Store::CountTestFn test = [&f, idx](std::span<const NullValue> c) { return hits(f, idx, c); };
  std::vector<Store::CountFilter> fs;
  for (size_t i = 0; i < idx.size(); i++) {
    fs.push_back({idx[i], i < f.hints.size() ? f.hints[i] : std::nullopt,
                  i < f.pass.size() ? f.pass[i] : std::vector<I64Range>{}});
  }
  auto n = s.CountRowsWhere(kT, chans, fs, from, to, test, {});
  EXPECT_OK(n);
  return n.has_value() ? *n : -1;
}

// CountRowsWhere against the row sweep with the same filter: aligned shapes (every channel at
// every row, the block path) and the others (repeats, fill, channels apart: swept entities),
// mixed within a table by memtable rows and tombstones.
TEST(CountRowsWhere, EqualsTheSweptRows) {
  std::vector<shape> shapes = {
      {"aligned, one pack", false, 1, 8, false, false, false, false, false, false, false, true},
      {"aligned, many packs of small blocks", false, 7, 3, true, false, false, false, false, false, false, true},
      {"aligned with late rows", false, 6, 8, false, true, false, false, false, false, false, true},
      {"aligned with memtable rows and tombstones", true, 5, 8, true, true, false, false, true, true, false, true},
      {"aligned, persisted tombstones", true, 5, 5, false, false, false, false, true, true, true, true},
      {"aligned, rows written again", false, 5, 8, false, false, true, false, true, false, false, true},
      {"channels apart, several values at one ts", false, 4, 8, true, false, false, true, false, false, false},
      {"everything at once", true, 8, 3, true, true, true, true, true, true, false},
      {"interleaved packs, aligned", false, 5, 8, false, false, false, false, false, false, false, true, true},
      {"interleaved packs, aligned, memtable rows and tombstones", true, 4, 3, false, false, false, false, true, true, false, true, true},
      {"interleaved packs, aligned, rows written again", false, 3, 8, false, false, true, false, false, false, false, true, true},
      {"interleaved packs, channels apart", false, 4, 8, false, false, false, false, false, false, false, false, true},
      {"aligned long runs with gaps", false, 3, 64, false, false, false, false, false, false, false, true, false, true},
      {"aligned long runs with gaps, late rows, tombstones", true, 4, 48, false, true, false, false, true, true, false, true, false, true},
  };
  const std::vector<std::vector<uint32_t>> chanSets = {{1, 2, 3, 4}, {1}, {2}, {4, 1}, {3, 1}};
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {kMinTS, kMaxTS}, {5500, 305000}, {101000, 101000 + 12 * 1000}, {300, 200}};
  int64_t hitsSeen = 0;
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 3; seed++) {
      SCOPED_TRACE(seed);
      sourcedStore st(schemaOf(c.isMutable));
      build(st, c, seed);
      for (const auto& chans : chanSets) {
        for (const rowFilter& f : rowFilters()) {
          const std::vector<int> idx = cellsOf(f, chans);
          if (idx.empty()) continue;
          for (const auto& [from, to] : windows) {
            SCOPED_TRACE(fmt::format("{}: channels {} window [{}, {}]", f.name, fmt::join(chans, ","), from, to));
            const int64_t want = sweptHits(*st, chans, f, idx, from, to);
            EXPECT_EQ(countedHits(*st, chans, f, idx, from, to), want);
            hitsSeen += want;
          }
        }
      }
      st.foldAll();
      st->CompactNow();
      const std::vector<uint32_t> all = {1, 2, 3, 4};
      const rowFilter& f = rowFilters()[2];
      const std::vector<int> idx = cellsOf(f, all);
      EXPECT_EQ(countedHits(*st, all, f, idx, kMinTS, kMaxTS), sweptHits(*st, all, f, idx, kMinTS, kMaxTS));
    }
  }
  EXPECT_GT(hitsSeen, 10000);  // the filters pass rows, not only none
}

// Filtered counts of time-major packs test the filter channel's values of the entities the
// records settle (the others are counted from their timestamps), with and without a hint, in
// several windows: the same rows as the sweep.
TEST(CountRowsWhere, TimeMajorPacksTestTheFilterChannelAlone) {
  for (uint64_t seed = 1; seed <= 3; seed++) {
    SCOPED_TRACE(seed);
    sourcedStore st(schemaOf(false));
    const std::set<std::string> sharing = buildTimeMajor(st, seed);
    const std::vector<uint32_t> chans = {1, 4};
    for (const rowFilter& f : rowFilters()) {
      const std::vector<int> idx = cellsOf(f, chans);
      if (idx.empty()) continue;
      for (const auto& [from, to] : std::vector<std::pair<int64_t, int64_t>>{
               {kMinTS, kMaxTS}, {2 * kTMStep, (kTMPacks * kTMPerPack - 3) * kTMStep}, {(kTMPerPack / 2) * kTMStep, kMaxTS}}) {
        SCOPED_TRACE(fmt::format("{}: window [{}, {}]", f.name, from, to));
        const int64_t at = ReadCaches::CountedFromTimestamps();
        const int64_t want = sweptHits(*st, chans, f, idx, from, to);
        EXPECT_EQ(countedHits(*st, chans, f, idx, from, to), want);
        EXPECT_GT(want, 0);
        if (from == kMinTS && f.chans.size() == 1) {
          EXPECT_EQ(ReadCaches::CountedFromTimestamps() - at, int64_t(sharing.size()));
        }
      }
    }
  }
}

// A filter whose every value surely passes counts blocks from their indexes: no block is
// decoded and the test is never called, where without the pass ranges the blocks are read.
// Where a deletion or the window cuts into a block's time, that block is read.
TEST(CountRowsWhere, SurelyPassingBlocksAreNotRead) {
  sourcedStore st(schemaOf(true));
  (void)buildTimeMajor(st, 11, false);
  st.foldAll();  // no memtable values: only blocks
  const std::vector<uint32_t> chans = {1, 4};
  const int64_t want = sweptRows(*st, chans, kMinTS, kMaxTS);
  EXPECT_EQ(counted(*st, chans, kMinTS, kMaxTS), want);  // the records are made here
  std::atomic<int64_t> calls{0};
  Store::CountTestFn test = [&calls](std::span<const NullValue> c) {
    calls++;
    return c[0].Valid && c[0].Val.F64 >= 0;
  };
  std::vector<Store::CountFilter> fs = {{0, f64Above(-0.0), f64Keys(-0.0, kInf)}};
  const uint64_t decoded = segment::TotalDecodedBlocks();
  auto n = st->CountRowsWhere(kT, chans, fs, kMinTS, kMaxTS, test, {});
  ASSERT_OK(n);
  EXPECT_EQ(*n, want);
  EXPECT_EQ(segment::TotalDecodedBlocks(), decoded);
  EXPECT_EQ(calls.load(), 0);
  // Cut by a window and by deletions: still exact.
  for (const auto& [from, to] : std::vector<std::pair<int64_t, int64_t>>{{3 * kTMStep, kMaxTS}, {kMinTS, 100 * kTMStep}}) {
    n = st->CountRowsWhere(kT, chans, fs, from, to, test, {});
    ASSERT_OK(n);
    EXPECT_EQ(*n, sweptRows(*st, chans, from, to));
  }
  std::vector<RowDelta> tombs;
  for (int e = 0; e < kTMEnts; e += 3) tombs.push_back(Tombstone(kT, fmt::format("e{:02d}", e), 70 * kTMStep));
  st.activeRows(tombs);
  n = st->CountRowsWhere(kT, chans, fs, kMinTS, kMaxTS, test, {});
  ASSERT_OK(n);
  EXPECT_EQ(*n, sweptRows(*st, chans, kMinTS, kMaxTS));
  // Without pass ranges the blocks are read and every row tested.
  sourcedStore other(schemaOf(true));
  (void)buildTimeMajor(other, 11, false);
  other.foldAll();
  EXPECT_EQ(counted(*other, chans, kMinTS, kMaxTS), want);
  calls = 0;
  fs[0].Pass.clear();
  const uint64_t before = segment::TotalDecodedBlocks();
  n = other->CountRowsWhere(kT, chans, fs, kMinTS, kMaxTS, test, {});
  ASSERT_OK(n);
  EXPECT_EQ(*n, want);
  EXPECT_GT(segment::TotalDecodedBlocks(), before);
  EXPECT_EQ(calls.load(), want);
}

TEST(CountRowsWhere, RefusesACellOutsideTheChannels) {
  sourcedStore st(schemaOf(false));
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, {{"a", 10, Value::OfF64(1)}}}});
  st.open();
  auto n = st->CountRowsWhere(kT, std::vector<uint32_t>{1}, std::vector<Store::CountFilter>{{1, std::nullopt}}, kMinTS, kMaxTS,
                              [](std::span<const NullValue>) { return true; }, {});
  EXPECT_FALSE(n.has_value());
}

// The summaries a count keeps show in ReadCaches::SummaryBytes, and those of files no longer
// open are let go.
TEST(CountRows, SummaryBytesAreReported) {
  int64_t before, during;
  {
    sourcedStore st(schemaOf(false));
    std::vector<packRow> rows;
    for (int e = 0; e < 50; e++) {
      for (int i = 0; i < 40; i++) rows.push_back({fmt::format("e{:02d}", e), 1000 + int64_t(i) * 7 * (e % 3 + 1), Value::OfF64(i)});
    }
    writePack(st.dir(), kT, packID(0, 0, 0), {{1, rows}}, false, 16);
    st.open();
    before = ReadCaches::SummaryBytes();
    EXPECT_EQ(counted(*st, {1}, kMinTS, kMaxTS), 2000);
    during = ReadCaches::SummaryBytes();
    EXPECT_GT(during, before);
    EXPECT_LE(during, ReadCaches::SummaryCap());
  }
  EXPECT_LT(ReadCaches::SummaryBytes(), during);
}

TEST(CountRows, Canceled) {
  sourcedStore st(schemaOf(false));
  writePack(st.dir(), kT, packID(0, 0, 0), {{1, {{"a", 10, Value::OfF64(1)}}}});
  st.open();
  auto n = st->CountRows(kT, std::vector<uint32_t>{1}, kMinTS, kMaxTS, [] { return true; });
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrReadCanceled));
  auto w = st->CountRowsWhere(kT, std::vector<uint32_t>{1}, std::vector<Store::CountFilter>{{0, std::nullopt}}, kMinTS,
                              kMaxTS, [](std::span<const NullValue>) { return true; }, [] { return true; });
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrReadCanceled));
}

}  // namespace
}  // namespace vorn::engine::readtest
