// Row records kept in packs: their encoding read back exactly and refused when damaged, and
// counts of parts that folds and compactions wrote, read cold from those records, against the
// row sweep (shapes of rows, channel sets, windows, deletions, compaction, emptying); a pack
// written before packs kept records is counted from its blocks.
#include "engine/pack_records.h"

#include <filesystem>
#include <random>

#include "engine/count_testing.h"

namespace vorn::engine::readtest {
namespace {

using tablecount::decodeRecords;
using tablecount::encodeRecords;
using tablecount::storedRecords;

using namespace counttest;

std::vector<uint64_t> sparse = {0b1011, 0};
std::vector<uint64_t> alternate = {0x5555555555555555ull, 0x5555555555555555ull, 1};

sourceRecs sampleRecords() {
  sourceRecs r;
  const std::vector<int64_t> head = {10, 20, 35}, tail = {900, 950, 1000};
  const std::vector<int64_t> all = {-5, 0, 7};
  std::vector<uint64_t> wide(3, ~uint64_t(0));
  wide[2] = (uint64_t(1) << 12) - 1;  // 140 bits, every one set
  r.add("a", 3, -5, 7, true, true, all, {});
  r.add("b", 40, 10, 1000, true, false, head, tail);
  r.add("c", 3, 100, 400, true, true, {}, {}, tsGrid{100, 4, std::span<const uint64_t>(sparse).first(1)});
  r.add("d", 140, 0, 139 * 1000, true, true, {}, {}, tsGrid{1000, 140, wide});
  r.add("e", 9, 5, 9, false, false, {}, {});
  r.add("f", 1, 42, 42, true, false, std::vector<int64_t>{42}, {});
  // Every other bit of 129: kept as words (its runs would take more bytes).
  r.add("g", 65, 0, 1280, true, false, {}, {}, tsGrid{10, 129, alternate});
  return r;
}

// Records encode and decode to the same records, field by field; every shorter prefix and a
// table of damaged records are refused.
TEST(PackRecords, EncodingRoundTripsAndRefusesDamage) {
  auto recs = std::make_shared<sourceRecs>(sampleRecords());
  storedRecords sr{{1, 2, 65}, {false, true, false}, recs};
  const std::string bytes = encodeRecords(sr);
  std::optional<storedRecords> back = decodeRecords(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->chans, sr.chans);
  EXPECT_EQ(back->calculated, sr.calculated);
  ASSERT_EQ(back->recs->ents.size(), recs->ents.size());
  for (size_t i = 0; i < recs->ents.size(); i++) {
    const entRec &w = recs->ents[i], &g = back->recs->ents[i];
    SCOPED_TRACE(recs->name(w));
    EXPECT_EQ(back->recs->name(g), recs->name(w));
    EXPECT_EQ(std::tuple(g.rows, g.min, g.max, g.strict, g.allChans, g.step, g.bitN, g.edgeN),
              std::tuple(w.rows, w.min, w.max, w.strict, w.allChans, w.step, w.bitN, w.edgeN));
    for (uint32_t k = 0; k < w.edgeN; k++) EXPECT_EQ(back->recs->edges[g.edgeOff + k], recs->edges[w.edgeOff + k]);
    for (uint32_t k = 0; k < (w.bitN + 63) / 64; k++) EXPECT_EQ(back->recs->bits[g.bitOff + k], recs->bits[w.bitOff + k]);
  }
  for (size_t n = 0; n < bytes.size(); n++) EXPECT_FALSE(decodeRecords(bytes.substr(0, n)).has_value()) << n;
  // A grid with few holes is stored as its runs, a scattered one as its words.
  sourceRecs one;
  one.add("c", 3, 100, 400, true, true, {}, {}, tsGrid{100, 4, std::span<const uint64_t>(sparse).first(1)});
  sourceRecs two;
  two.add("g", 65, 0, 1280, true, false, {}, {}, tsGrid{10, 129, alternate});
  EXPECT_LT(encodeRecords({{1}, {false}, std::make_shared<sourceRecs>(one)}).size(), 20u);
  EXPECT_GT(encodeRecords({{1}, {false}, std::make_shared<sourceRecs>(two)}).size(), 24u);
  EXPECT_FALSE(decodeRecords(bytes + "x").has_value());

  struct damage {
    const char* name;
    std::function<void(sourceRecs&, storedRecords&)> change;
  };
  const std::vector<damage> damages = {
      {"names out of order", [](sourceRecs& r, storedRecords&) { std::swap(r.ents[0], r.ents[1]); }},
      {"grid bits that do not add up to its rows", [](sourceRecs& r, storedRecords&) { r.ents[2].rows = 2; }},
      {"a grid whose last bit is clear", [](sourceRecs& r, storedRecords&) { r.bits[r.ents[2].bitOff] = 0b0011; }},
      {"a grid of runs that miss a bit", [](sourceRecs& r, storedRecords&) { r.ents[2].bitN = 5; }},
      {"a grid of words whose last bit is clear", [](sourceRecs& r, storedRecords&) { r.bits[r.ents[6].bitOff + 2] = 0; }},
      {"a kept timestamp past the largest", [](sourceRecs& r, storedRecords&) { r.edges[r.ents[1].edgeOff + 5] = 1001; }},
      {"kept timestamps not ascending", [](sourceRecs& r, storedRecords&) { r.edges[r.ents[1].edgeOff + 1] = 10; }},
      {"an odd head and tail", [](sourceRecs& r, storedRecords&) { r.ents[1].edgeN = 5; }},
      {"more kept timestamps than rows", [](sourceRecs& r, storedRecords&) { r.ents[0].rows = 2; }},
      {"no rows", [](sourceRecs& r, storedRecords&) { r.ents[4].rows = 0; }},
      {"every channel set on rows that are not one per timestamp",
       [](sourceRecs& r, storedRecords&) { r.ents[4].allChans = true; }},
      {"channels not ascending", [](sourceRecs&, storedRecords& s) { s.chans = {2, 1, 65}; }},
  };
  for (const damage& d : damages) {
    SCOPED_TRACE(d.name);
    auto bad = std::make_shared<sourceRecs>(*recs);
    storedRecords bs{sr.chans, sr.calculated, bad};
    d.change(*bad, bs);
    EXPECT_FALSE(decodeRecords(encodeRecords(bs)).has_value());
  }
}

// How the rows of a shape are written: each round's rows are folded into a pack of their own.
struct shape {
  const char* name;
  bool isMutable = false;
  bool jitter = false;     // timestamps off the grid now and then
  bool apart = false;      // channels written at different timestamps
  bool multi = false;      // several values at one timestamp
  bool late = false;       // a round also writes rows into an earlier round's time
  bool tombs = false;      // deletions cutting into the entities' rows
};

void writeRounds(sourcedStore& st, const shape& c, uint64_t seed, int rounds) {
  std::mt19937_64 rng(seed);
  constexpr int kEnts = 40, kPerRound = 50;
  for (int p = 0; p < rounds; p++) {
    std::vector<RowDelta> rows;
    for (int k = 0; k < kPerRound; k++) {
      for (int e = 0; e < kEnts; e++) {
        if (rng() % 11 == 0) continue;
        int64_t ts = 100'000 + (int64_t(p) * kPerRound + k) * 1000;
        if (c.late && rng() % 6 == 0) ts = 100'000 + int64_t(rng() % uint64_t((p + 1) * kPerRound)) * 1000 + 500;
        if (c.jitter && rng() % 5 == 0) ts += int64_t(rng() % 700);
        std::vector<record::Channel> cells;
        for (uint32_t ch = 1; ch <= 4; ch++) {
          if (c.apart && ch > 1 && rng() % 3 == 0) continue;
          cells.push_back(ch == 4 ? vorn::testing::Str(4, fmt::format("s{}", rng() % 4)) : F64(ch, double(rng() % 9)));
        }
        rows.push_back(Row(kT, fmt::format("e{:02d}", e), ts, cells));
        if (c.multi && rng() % 7 == 0) {
          rows.push_back(Row(kT, fmt::format("e{:02d}", e), ts, {F64(1, double(rng() % 9)), F64(3, 1)}));
        }
      }
    }
    st.activeRows(rows);
    if (c.tombs && p == rounds / 2) {
      std::vector<RowDelta> t;
      for (int e = 0; e < kEnts; e += 3) t.push_back(Tombstone(kT, fmt::format("e{:02d}", e), 100'000 + int64_t(e) * 3000));
      st.activeRows(t);
    }
    st.foldAll();
  }
}

void expectCountsMatch(sourcedStore& st) {
  const std::vector<std::vector<uint32_t>> chanSets = {{1, 2, 3, 4}, {4, 3, 2, 1}, {1, 2, 3, 4, 9}, {1, 4}, {2, 3}};
  const std::vector<std::pair<int64_t, int64_t>> windows = {
      {kMinTS, kMaxTS}, {100'000, 100'000}, {133'500, 260'000}, {160'000, kMaxTS}, {5, 4}};
  for (const auto& chans : chanSets) {
    for (const auto& [from, to] : windows) {
      SCOPED_TRACE(fmt::format("channels {} window [{}, {}]", fmt::join(chans, ","), from, to));
      EXPECT_EQ(counted(*st, chans, from, to), sweptRows(*st, chans, from, to));
      expectEntityCounts(*st, chans, from, to);
    }
  }
}

// Parts written by folds and by compaction carry their records: after a restart the count of
// every channel reads them from the packs (no block decoded where no timestamp repeats) and
// matches the sweep in every window and channel set; a count over fewer channels than the
// records were made over reads the blocks. Deletions, compaction and emptying the table
// (as TRUNCATE does) are followed.
TEST(PackRecords, FoldedAndCompactedPartsAreCountedFromTheirPacks) {
  const std::vector<shape> shapes = {
      {.name = "regular"},
      {.name = "jittered, late rows", .jitter = true, .late = true},
      {.name = "channels apart", .apart = true},
      {.name = "several values at one timestamp", .multi = true},
      {.name = "mutable with deletions", .isMutable = true, .late = true, .tombs = true},
  };
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 2; seed++) {
      SCOPED_TRACE(seed);
      sourcedStore st(schemaOf(c.isMutable));
      st.open();
      writeRounds(st, c, seed, 9);  // a tier of level-0 packs for the compaction below
      st.close();
      st.open();
      const std::vector<uint32_t> all = {1, 2, 3, 4};
      const int64_t fromPacks = ReadCaches::PartRecordsFromPacks(), fromBlocks = ReadCaches::PartRecordsFromBlocks();
      const uint64_t decoded = segment::TotalDecodedBlocks();
      const int64_t n = counted(*st, all, kMinTS, kMaxTS);
      if (!c.multi && !c.late && !c.jitter && !c.tombs) {
        EXPECT_EQ(segment::TotalDecodedBlocks(), decoded);
      }
      EXPECT_EQ(n, sweptRows(*st, all, kMinTS, kMaxTS));
      // Every part's records came from its pack (the folds may have compacted some already).
      EXPECT_GE(ReadCaches::PartRecordsFromPacks() - fromPacks, 1);
      EXPECT_EQ(ReadCaches::PartRecordsFromBlocks(), fromBlocks);
      expectCountsMatch(st);
      // Compacted into new parts, counted cold again from their records.
      st->CompactNow();
      st.close();
      st.open();
      const int64_t compacted = ReadCaches::PartRecordsFromPacks();
      EXPECT_EQ(counted(*st, all, kMinTS, kMaxTS), sweptRows(*st, all, kMinTS, kMaxTS));
      EXPECT_GT(ReadCaches::PartRecordsFromPacks(), compacted);
      expectCountsMatch(st);
      // Emptied and written again: only the new parts count.
      ASSERT_OK(st->DropTable(kT));
      EXPECT_EQ(counted(*st, all, kMinTS, kMaxTS), 0);
      writeRounds(st, c, seed + 10, 2);
      st.close();
      st.open();
      EXPECT_EQ(counted(*st, all, kMinTS, kMaxTS), sweptRows(*st, all, kMinTS, kMaxTS));
      expectEntityCounts(*st, all, kMinTS, kMaxTS);
    }
  }
}

// A pack written before packs kept records (testdata/pack-v5-segments-v7.seg: table 7,
// dev-01 to dev-03 with 300 rows each at ts 1000 + 10 j on four channels) is counted from its
// blocks, beside folded parts that keep records; compacted together they make one part with
// records, counted the same.
TEST(PackRecords, PacksWrittenBeforeRecordsAreCountedFromTheirBlocks) {
  auto schema = std::make_shared<schemaSource>();
  TableDef td;
  td.ID = 7;
  td.Channels = {{1, chanDef(1)}, {2, chanDef(2)}, {3, chanDef(3, FillNone, 0, false, record::KindI64)},
                 {4, chanDef(4, FillNone, 0, false, record::KindString)}};
  schema->Put(td);
  sourcedStore st(schema);
  const std::string pdir = fmt::format("{}/data/t7/p{}", st.dir(), packID(0, 0, 0));
  std::filesystem::create_directories(pdir);
  std::filesystem::copy_file(std::string(SEGMENT_TESTDATA) + "/pack-v5-segments-v7.seg", pdir + "/pack.seg");
  st.open();
  const std::vector<uint32_t> all = {1, 2, 3, 4};
  auto count = [&](int64_t from, int64_t to) {
    auto n = st->CountRows(7, all, from, to, {});
    EXPECT_OK(n);
    return n.value_or(-1);
  };
  auto swept = [&](int64_t from, int64_t to) {
    int64_t n = 0;
    auto sess = st->NewReadSession();
    for (const char* e : {"dev-01", "dev-02", "dev-03", "dev-09"}) {
      EXPECT_OK(sess->SweepEach(7, all, e, from, to, SweepOpts{}, [&](int64_t, int, int, std::span<const NullValue>) {
        n++;
        return true;
      }));
    }
    return n;
  };
  auto fold = [&](int f) {
    std::vector<RowDelta> rows;
    for (int j = f * 30; j < f * 30 + 30; j++) {
      rows.push_back(Row(7, "dev-02", 4000 + int64_t(j) * 10,
                         {F64(1, j), F64(2, 1), record::Channel{3, Value::OfI64(j)}, vorn::testing::Str(4, "x")}));
      rows.push_back(Row(7, "dev-09", 1000 + int64_t(j) * 10, {F64(1, j), vorn::testing::Str(4, "y")}));
    }
    st.activeRows(rows);
    st.foldAll();
  };
  struct step {
    const char* name;
    int folds;            // rounds folded before it
    int64_t rows;         // rows then
    int64_t fromBlocks;   // parts counted from their blocks
    int64_t fromPacks;    // at least this many parts counted from their packs' records
  };
  // With seven folds the old pack and the folded ones make a tier of level-0 packs, which the
  // last fold's compaction merges into one part with records.
  const std::vector<step> steps = {{"the old pack alone", 0, 900, 1, 0},
                                   {"beside a folded part", 1, 960, 1, 1},
                                   {"compacted with six more", 6, 1320, 0, 1}};
  int folded = 0;
  for (const step& c : steps) {
    SCOPED_TRACE(c.name);
    for (int f = 0; f < c.folds; f++) fold(folded++);
    st.close();
    st.open();
    const int64_t fromPacks = ReadCaches::PartRecordsFromPacks(), fromBlocks = ReadCaches::PartRecordsFromBlocks();
    EXPECT_EQ(count(kMinTS, kMaxTS), c.rows);
    EXPECT_EQ(swept(kMinTS, kMaxTS), c.rows);
    EXPECT_EQ(ReadCaches::PartRecordsFromBlocks() - fromBlocks, c.fromBlocks);
    EXPECT_GE(ReadCaches::PartRecordsFromPacks() - fromPacks, c.fromPacks);
    EXPECT_EQ(count(2000, 3500), swept(2000, 3500));
    for (const char* e : {"dev-01", "dev-02", "dev-09"}) {
      auto n = st->CountEntityRows(7, all, e, 1500, 4500, {});
      ASSERT_OK(n);
      int64_t want = 0;
      auto sess = st->NewReadSession();
      ASSERT_OK(sess->SweepEach(7, all, e, 1500, 4500, SweepOpts{}, [&](int64_t, int, int, std::span<const NullValue>) {
        want++;
        return true;
      }));
      EXPECT_EQ(*n, want) << e;
    }
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
