// The read suite over the three sources (packs of several parts and levels, the frozen and the
// active memtable): tie rules and tombstone horizons for Latest, LatestByEntity, Shadow,
// ScanChannel, SweepEach and AlignedRows, and entity listings and range candidates.
#include <algorithm>
#include <random>
#include <tuple>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

using record::Channel;

constexpr uint32_t kTS = 1;   // time-series table
constexpr uint32_t kMut = 2;  // mutable table

std::shared_ptr<schemaSource> makeSchema() {
  auto s = std::make_shared<schemaSource>();
  TableDef ts;
  ts.ID = kTS;
  ts.Channels = {{1, chanDef(1)}, {2, chanDef(2, FillHold)}};
  s->Put(ts);
  TableDef mut;
  mut.ID = kMut;
  mut.Mutable = true;
  mut.Channels = {{1, chanDef(1)}, {2, chanDef(2, FillHold)}};
  s->Put(mut);
  return s;
}


enum srcKind { inPack, inFrozen, inActive };

// One write: where it lands, and what it is (a tombstone when tomb is set).
struct write {
  srcKind src;
  int64_t part;  // for inPack
  std::string entity;
  int64_t ts;
  double val;
  bool tomb = false;
};

struct sourceCase {
  const char* name;
  uint32_t table;
  std::vector<write> writes;
  std::optional<std::pair<int64_t, double>> latest;      // of entity "a", channel 1
  std::vector<std::pair<int64_t, double>> scan;          // every distinct value of "a"
};

const int64_t L0 = packID(0, 0, 0), L0b = packID(0, 0, 1), L1 = packID(0, 1, 0), L2 = packID(0, 2, 0);

std::vector<sourceCase> sourceCases() {
  return {
      {"memtable beats a run at equal ts", kMut, {{inPack, 0, "a", 10, 1}, {inActive, 0, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"memtable beats a pack at equal ts", kTS, {{inPack, L0, "a", 10, 1}, {inActive, 0, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"later run in read order wins", kMut, {{inPack, 100000, "a", 10, 1}, {inPack, 0, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"later pack in read order wins", kTS, {{inPack, L0, "a", 10, 1}, {inPack, L1, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"later pack in read order wins over an earlier one holding newer rows", kTS,
       {{inPack, L0, "a", 10, 1}, {inPack, L0, "b", 50, 3}, {inPack, L1, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"last write within a memtable wins", kMut, {{inActive, 0, "a", 10, 1}, {inActive, 0, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"active beats frozen at equal ts", kMut, {{inFrozen, 0, "a", 10, 1}, {inActive, 0, "a", 10, 2}}, {{10, 2}},
       {{10, 1}, {10, 2}}},
      {"frozen with a greater ts beats active", kTS, {{inFrozen, 0, "a", 20, 1}, {inActive, 0, "a", 10, 2}},
       {{20, 1}}, {{10, 2}, {20, 1}}},
      {"an older run holding a greater ts wins", kMut,
       {{inPack, 200000, "a", 30, 3}, {inPack, 100000, "a", 5, 4}, {inPack, 0, "a", 10, 1}}, {{30, 3}},
       {{5, 4}, {10, 1}, {30, 3}}},
      {"a part with a greater ts beats the memtable", kTS, {{inPack, L2, "a", 50, 5}, {inActive, 0, "a", 10, 2}},
       {{50, 5}}, {{10, 2}, {50, 5}}},
      {"same value in file and memtable counts once", kTS, {{inPack, L0, "a", 10, 1}, {inActive, 0, "a", 10, 1}},
       {{10, 1}}, {{10, 1}}},
      {"tombstone at the value's ts hides it", kMut, {{inPack, 0, "a", 10, 1}, {inActive, 0, "a", 10, 0, true}},
       std::nullopt, {}},
      {"frozen tombstone hides file and frozen values", kMut,
       {{inPack, 0, "a", 10, 1}, {inFrozen, 0, "a", 9, 7}, {inFrozen, 0, "a", 12, 0, true}}, std::nullopt, {}},
      {"a write after the horizon is visible", kMut,
       {{inPack, 0, "a", 10, 1}, {inFrozen, 0, "a", 10, 0, true}, {inActive, 0, "a", 11, 3}}, {{11, 3}},
       {{11, 3}}},
      {"horizon one below the value keeps it", kMut, {{inPack, 0, "a", 10, 1}, {inActive, 0, "a", 9, 0, true}},
       {{10, 1}}, {{10, 1}}},
      {"other entities do not leak", kTS,
       {{inPack, L0, "a0", 99, 9}, {inPack, L0, "a", 10, 1}, {inPack, L0, "b", 11, 8}, {inActive, 0, "ab", 12, 7}},
       {{10, 1}}, {{10, 1}}},
  };
}

class SourceSuite : public ::testing::TestWithParam<sourceCase> {};

// Builds the store of a case: packs first, then frozen, then active rows.
void build(sourcedStore& st, const sourceCase& c) {
  std::map<int64_t, std::map<uint32_t, std::vector<packRow>>> packs;
  std::vector<RowDelta> frozen, active;
  for (const write& w : c.writes) {
    if (w.src == inPack) {
      packs[w.part][1].push_back({w.entity, w.ts, Value::OfF64(w.val)});
      continue;
    }
    RowDelta d = w.tomb ? Tombstone(c.table, w.entity, w.ts) : Row(c.table, w.entity, w.ts, {F64(1, w.val)});
    (w.src == inFrozen ? frozen : active).push_back(d);
  }
  for (auto& [part, chans] : packs) writePack(st.dir(), c.table, part, chans);
  st.open();
  st.freeze(frozen);
  st.activeRows(active);
}

TEST_P(SourceSuite, EveryReadAgrees) {
  const sourceCase& c = GetParam();
  sourcedStore st(makeSchema());
  ASSERT_NO_FATAL_FAILURE(build(st, c));
  std::optional<Sample> want;
  if (c.latest) want = Sample{c.latest->first, Value::OfF64(c.latest->second)};

  auto latest = st->Latest(c.table, 1, "a", kMaxTS);
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, want) << "Latest";

  auto all = st->LatestByEntity(c.table, 1);
  ASSERT_OK(all);
  auto it = all->find("a");
  EXPECT_EQ(it == all->end() ? std::nullopt : std::optional<Sample>(it->second), want) << "LatestByEntity";

  auto sess = st->NewReadSession();
  auto shadow = sess->Shadow(c.table, "a");
  ASSERT_OK(shadow);
  auto sh = shadow->find(1);
  EXPECT_EQ(sh == shadow->end() ? std::nullopt : std::optional<Sample>(sh->second), want) << "Shadow";

  std::vector<std::pair<int64_t, double>> scanned;
  ASSERT_OK(st->ScanChannel(c.table, 1, "a", kMinTS, kMaxTS, [&](const Sample& s) -> Error {
                  scanned.emplace_back(s.TS, s.Val.F64);
                  return {};
                }));
  EXPECT_EQ(scanned, c.scan) << "ScanChannel";

  std::vector<std::pair<int64_t, double>> swept;
  uint32_t chans[] = {1};
  ASSERT_OK(sess->SweepEach(c.table, chans, "a", kMinTS, kMaxTS, {},
                              [&](int64_t ts, int, int, std::span<const NullValue> cells) {
                                EXPECT_TRUE(cells[0].Valid);
                                swept.emplace_back(ts, cells[0].Val.F64);
                                return true;
                              }));
  EXPECT_EQ(swept, c.scan) << "SweepEach";

  if (c.table == kMut) {
    std::optional<Sample> aligned;
    ASSERT_OK(st->AlignedRows(kMut, chans, {},
                                [&](std::string_view e, std::span<const Sample> v, std::span<const bool> present) {
                                  if (e == "a" && present[0]) aligned = v[0];
                                  return Error{};
                                }));
    EXPECT_EQ(aligned, want) << "AlignedRows";
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SourceSuite, ::testing::ValuesIn(sourceCases()),
                         [](const ::testing::TestParamInfo<sourceCase>& i) {
                           std::string n;
                           for (char ch : std::string(i.param.name)) n += std::isalnum((unsigned char)ch) ? ch : '_';
                           return n;
                         });

// The aligned merge over many cursors (four parts of two channels, and the memtable) on names
// that share long prefixes, are prefixes of one another or differ only in a late byte:
// entities come once each, in ascending order, with each channel's newest value (the
// memtable's on a tie with a part), and paging after a name starts right after it.
TEST(Reads, AlignedRowsMergeManyCursors) {
  std::mt19937 rng(11);
  std::vector<std::string> names = {"a", "ab", "abcdefgh", "abcdefgh\x01", "abcdefgh1", "abcdefgh2", "abcdefghi", "b"};
  for (int i = 0; i < 400; i++) {
    std::string n(1 + rng() % 12, 'a');
    for (char& ch : n) ch = char('a' + rng() % 2);
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // want[name][channel]: the newest (ts, value) so far.
  std::map<std::string, std::map<uint32_t, std::pair<int64_t, double>>> want;
  std::map<int64_t, std::map<uint32_t, std::vector<packRow>>> packs;
  double v = 0;
  for (const std::string& n : names) {
    for (int64_t part = 0; part < 4; part++) {
      for (uint32_t ch : {1u, 2u}) {
        if (rng() % 3 == 0) continue;
        const int64_t ts = 100 * (1 + int64_t(rng() % 5)) + part;  // no two parts tie
        packs[part][ch].push_back({n, ts, Value::OfF64(++v)});
        auto& w = want[n][ch];
        if (ts > w.first) w = {ts, v};
      }
    }
  }
  std::vector<RowDelta> mem;
  for (size_t i = 0; i < names.size(); i += 5) {
    auto it = want.find(names[i]);
    if (it == want.end() || !it->second.contains(1)) continue;
    auto& w = it->second[1];
    w = {w.first, -w.second};  // the same ts as the part's newest: the memtable wins
    mem.push_back(Row(kMut, names[i], w.first, {F64(1, w.second)}));
  }
  sourcedStore st(makeSchema());
  for (auto& [part, chans] : packs) {
    for (auto& [ch, rows] : chans) {
      std::sort(rows.begin(), rows.end(), [](const packRow& a, const packRow& b) {
        return std::tie(a.Entity, a.TS) < std::tie(b.Entity, b.TS);
      });
    }
    writePack(st.dir(), kMut, part, chans, false, 16);
  }
  st.open();
  st.activeRows(mem);
  const uint32_t chans[] = {1, 2};
  for (const std::string& after : {std::string(), names[names.size() / 2]}) {
    SCOPED_TRACE(after);
    std::vector<std::string> got;
    ASSERT_OK(st->AlignedRowsAfter(kMut, chans, {}, after,
                                   [&](std::string_view e, std::span<const Sample> vals, std::span<const bool> present) {
                                     got.emplace_back(e);
                                     const auto& w = want[std::string(e)];
                                     for (size_t c = 0; c < 2; c++) {
                                       auto it = w.find(chans[c]);
                                       EXPECT_EQ(present[c], it != w.end()) << e << " channel " << chans[c];
                                       if (present[c] && it != w.end()) {
                                         EXPECT_EQ(vals[c], (Sample{it->second.first, Value::OfF64(it->second.second)}))
                                             << e << " channel " << chans[c];
                                       }
                                     }
                                     return Error{};
                                   }));
    std::vector<std::string> expect;
    for (const auto& [n, w] : want) {
      if (n > after) expect.push_back(n);
    }
    EXPECT_EQ(got, expect);
  }
}

// A horizon persisted by a real fold hides older file values; Latest at a ts below every
// value finds nothing.
TEST(Reads, PersistedHorizonAndAt) {
  sourcedStore st(makeSchema());
  writePack(st.dir(), kMut, 100000, {{1, {{"a", 10, Value::OfF64(1)}, {"b", 10, Value::OfF64(2)}}}});
  st.open();
  st.activeRows({Tombstone(kMut, "a", 10)});
  st.foldAll();
  auto a = st->Latest(kMut, 1, "a", kMaxTS);
  ASSERT_OK(a);
  EXPECT_FALSE(a->has_value());
  auto b = st->Latest(kMut, 1, "b", 9);
  ASSERT_OK(b);
  EXPECT_FALSE(b->has_value());
  auto all = st->LatestByEntity(kMut, 1);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->contains("b"));
  // Entity lists do not apply tombstones.
  auto ents = st->Entities(kMut);
  ASSERT_OK(ents);
  EXPECT_EQ(*ents, (std::vector<std::string>{"a", "b"}));
}

// The newest ts of a table counts the tombstones, wherever they are: a clock seeded from
// the values alone would stamp a later write below a tombstone that hides it.
TEST(Reads, NewestTSCountsTombstonesInEverySource) {
  struct newestCase {
    const char* name;
    std::vector<RowDelta> frozen, active;
    bool fold;  // the memtables are folded into files and horizons before reading
    std::optional<int64_t> want;
  };
  const std::vector<newestCase> cases = {
      {"nothing stored", {}, {}, false, std::nullopt},
      {"a pack value", {}, {}, false, 10},
      {"an active value above the pack", {}, {Row(kMut, "a", 30, {F64(1, 1)})}, false, 30},
      {"an active tombstone above every value", {}, {Tombstone(kMut, "b", 40)}, false, 40},
      {"a frozen tombstone", {Tombstone(kMut, "a", 50)}, {Row(kMut, "a", 20, {F64(1, 1)})}, false, 50},
      {"a horizon after the fold", {}, {Tombstone(kMut, "z", 60)}, true, 60},
  };
  for (const newestCase& c : cases) {
    SCOPED_TRACE(c.name);
    sourcedStore st(makeSchema());
    if (c.want) writePack(st.dir(), kMut, 100000, {{1, {{"a", 10, Value::OfF64(1)}}}});
    ASSERT_NO_FATAL_FAILURE(st.open());
    st.freeze(c.frozen);
    st.activeRows(c.active);
    if (c.fold) st.foldAll();
    EXPECT_EQ(st->NewestTS(kMut), c.want);
    EXPECT_EQ(st->NewestTS(kTS), std::nullopt);  // another table's rows do not count
  }
}

TEST(Reads, EntitiesAndCandidates) {
  sourcedStore st(makeSchema());
  int64_t day = 86400000;
  writePack(st.dir(), kTS, packID(0, 0, 0), {{1, {{"p", 5, Value::OfF64(1)}, {"q", 6, Value::OfF64(1)}}}});
  writePack(st.dir(), kTS, packID(1, 0, 0), {{1, {{"r", 30 * day, Value::OfF64(1)}}}});
  writePack(st.dir(), kMut, 0, {{3, {{"g1", 1, Value::OfI64(5)}, {"g2", 1, Value::OfI64(50)}}}});
  writePack(st.dir(), kMut, 1, {{3, {{"g3", 1, Value::OfI64(500)}}}});
  st.open();
  st.activeRows({Row(kTS, "m", 40 * day, {F64(1, 1)}), Row(kMut, "g4", 2, {{3, Value::OfI64(7)}})});
  auto all = st->Entities(kTS);
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"m", "p", "q", "r"}));
  // A window: bucket 0 only; a memtable entity only with a row inside it.
  auto win = st->EntitiesInRange(kTS, 0, 10);
  ASSERT_OK(win);
  EXPECT_EQ(*win, (std::vector<std::string>{"p", "q"}));
  auto late = st->EntitiesInRange(kTS, 35 * day, 40 * day);
  ASSERT_OK(late);
  EXPECT_EQ(*late, (std::vector<std::string>{"m"}));

  I64Range ranges[] = {{4, 8}};
  int64_t parts = 0, blocks = 0;
  auto geo = st->GeoCandidates(kMut, 3, ranges, &parts, &blocks);
  ASSERT_OK(geo);
  EXPECT_EQ(*geo, (std::vector<std::string>{"g1", "g4"}));
  EXPECT_EQ(parts, 1);  // run 1 holds only 500
  auto none = st->GeoCandidates(kMut, 3, {}, nullptr, nullptr);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(StoreAccess::impl(*st).tableChannels(kMut), (std::vector<uint32_t>{1, 2, 3}));
}

// A channel's bounds: per part each block's entity span and value range (float order keys), and
// the entities that only the memtables, active or frozen, hold values of the channel for.
TEST(Reads, ChannelValueBounds) {
  sourcedStore st(makeSchema());
  const int64_t day = 86400000;
  writePack(st.dir(), kTS, packID(0, 0, 0),
            {{1, {{"a", 5, Value::OfF64(1)}, {"b", 6, Value::OfF64(-2)}, {"c", 7, Value::OfF64(9)}}}}, false, 2);
  writePack(st.dir(), kTS, packID(1, 0, 0), {{1, {{"b", 30 * day, Value::OfF64(4)}}}, {2, {{"z", 1, Value::OfF64(1)}}}});
  st.open();
  st.freeze({Row(kTS, "f", 40 * day, {F64(1, 3)})});
  st.activeRows({Row(kTS, "m", 41 * day, {F64(1, 1)}), Row(kTS, "n", 41 * day, {F64(2, 1)})});
  auto got = st->ChannelValueBounds(kTS, 1);
  ASSERT_OK(got);
  using block = Store::ChannelBounds::Block;
  auto key = [](double v) { return segment::F64OrderKey(v); };
  std::vector<std::vector<block>> parts = got->Parts;
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].size(), 2u);
  EXPECT_EQ(parts[0][0].First, "a");
  EXPECT_EQ(parts[0][0].Last, "b");
  EXPECT_EQ(parts[0][0].Val, (I64Range{key(-2), key(1)}));
  EXPECT_EQ(parts[0][1].First, "c");
  EXPECT_EQ(parts[0][1].Val, (I64Range{key(9), key(9)}));
  ASSERT_EQ(parts[1].size(), 1u);
  EXPECT_EQ(parts[1][0].First, "b");
  EXPECT_EQ(parts[1][0].Val, (I64Range{key(4), key(4)}));
  EXPECT_EQ(got->Unmerged, (std::vector<std::string>{"f", "m"}));  // "n" wrote only channel 2
  auto other = st->ChannelValueBounds(kTS, 2);
  ASSERT_OK(other);
  ASSERT_EQ(other->Parts.size(), 1u);
  EXPECT_EQ(other->Unmerged, (std::vector<std::string>{"n"}));
  auto none = st->ChannelValueBounds(kTS + 7, 1);
  ASSERT_OK(none);
  EXPECT_TRUE(none->Parts.empty() && none->Unmerged.empty());
}

// One session's Shadow follows the channels that appear after its first call: one only in the
// active memtable (no part and no schema entry names it), then the same channel once the schema
// has gained it and a fold has moved it into a part and emptied the memtable.
TEST(ShadowChannels, FollowMemtableSchemaAndNewParts) {
  std::shared_ptr<schemaSource> schema = makeSchema();
  sourcedStore st(schema);
  writePack(st.dir(), kTS, L0, {{1, {{"a", 10, Value::OfF64(1)}}}});
  ASSERT_NO_FATAL_FAILURE(st.open());
  auto sess = st->NewReadSession();
  using shadowMap = absl::flat_hash_map<uint32_t, Sample>;
  const Sample one{10, Value::OfF64(1)}, three{20, Value::OfF64(3)};
  struct step {
    const char* name;
    std::function<void()> change;
    shadowMap want;
    std::vector<uint32_t> channels;
  };
  const step steps[] = {
      {"pack only", [] {}, {{1, one}}, {1, 2}},
      {"channel 7 only in the memtable", [&] { st.activeRows({Row(kTS, "a", 20, {F64(7, 3)})}); },
       {{1, one}, {7, three}}, {1, 2, 7}},
      {"channel 7 in the schema and folded into a part",
       [&] {
         TableDef ts;
         ts.ID = kTS;
         ts.Channels = {{1, chanDef(1)}, {2, chanDef(2, FillHold)}, {7, chanDef(7)}};
         schema->Put(ts);
         st.foldAll();
       },
       {{1, one}, {7, three}}, {1, 2, 7}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_NO_FATAL_FAILURE(s.change());
    for (int round = 0; round < 2; round++) {
      auto got = sess->Shadow(kTS, "a");
      ASSERT_OK(got);
      EXPECT_EQ(*got, s.want);
    }
    EXPECT_EQ(StoreAccess::impl(*st).tableChannels(kTS), s.channels);
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
