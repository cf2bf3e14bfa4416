// Table statistics: figures of a known table (memtable rows counted beside the parts', entities
// shared by parts and the memtable counted once), the older per-channel layout, a part gone between listing and reading,
// the entity cap, and figures that follow the files: a channel dropped from a pack rewritten
// under the same part id, a further fold, a dropped table.
#include <algorithm>
#include <map>
#include <set>

#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kT = 1;
constexpr uint32_t kA = 1, kB = 2;

std::shared_ptr<schemaSource> schema() {
  auto s = std::make_shared<schemaSource>();
  s->Set(kT, false, {{kA, record::KindF64}, {kB, record::KindF64}});
  return s;
}

int64_t packBytes(Store& s, int64_t part) { return vorn::testing::FileSize(StoreAccess::packPath(s, kT, part)); }

// The 28-day bucket of ts 0 and the next one.
constexpr int64_t kBucket1 = BucketWidthMs;

// 10 entities, 10 rows each in channel a and 6 in channel b, in bucket 0; entities 5-9 again
// in bucket 1 with 2 rows of a.
std::vector<RowDelta> knownRows() {
  std::vector<RowDelta> rows;
  for (int e = 0; e < 10; e++) {
    std::string name = vorn::testing::EntityName(e);
    for (int i = 0; i < 10; i++) {
      std::vector<record::Channel> ch = {F64(kA, i)};
      if (i < 6) ch.push_back(F64(kB, -i));
      rows.push_back(Row(kT, name, 1000 + i, ch));
    }
  }
  for (int e = 5; e < 10; e++) {
    for (int i = 0; i < 2; i++) rows.push_back(Row(kT, vorn::testing::EntityName(e), kBucket1 + 7 + i, {F64(kA, i)}));
  }
  return rows;
}

TEST(TableStats, KnownTableAndItsChanges) {
  sourcedStore st(schema());
  st.open();
  // Memtable rows only: they are the table's rows, in no part yet.
  st.activeRows(knownRows());
  engine::TableStats unfolded;
  unfolded.Samples = 100 + 60 + 10;
  unfolded.RowsApprox = 110;
  unfolded.Entities = 10;
  unfolded.MinTS = 1000;
  unfolded.MaxTS = kBucket1 + 8;
  unfolded.HasTS = true;
  EXPECT_EQ(st->TableStats(kT), unfolded);

  st.foldAll();
  const int64_t p0 = packID(0, 0, 0), p1 = packID(1, 0, 0);
  ASSERT_EQ(StoreAccess::partitions(*st, kT), (std::vector<int64_t>{p0, p1}));
  engine::TableStats want;
  want.Samples = 100 + 60 + 10;
  want.RowsApprox = 110;
  want.Entities = 10;  // entities 5-9 of both parts once
  want.Partitions = 2;
  want.DiskBytes = packBytes(*st, p0) + packBytes(*st, p1);
  want.MinTS = 1000;
  want.MaxTS = kBucket1 + 8;
  want.HasTS = true;
  EXPECT_EQ(st->TableStats(kT), want);
  EXPECT_EQ(st->TableStats(kT), want);  // from the cache

  // Channel b dropped: bucket 0's pack is rewritten under the same part id.
  ASSERT_OK(st->DropChannel(kT, kB));
  want.Samples = 110;
  want.DiskBytes = packBytes(*st, p0) + packBytes(*st, p1);
  EXPECT_EQ(st->TableStats(kT), want);

  // A further fold adds a part of bucket 0 with a new entity and an earlier ts; before the
  // fold the row is counted from the memtable beside the parts.
  st.activeRows({Row(kT, "new", 10, {F64(kA, 1)})});
  engine::TableStats beside = want;
  beside.Samples = 111;
  beside.RowsApprox = 111;
  beside.Entities = 11;
  beside.MinTS = 10;
  EXPECT_EQ(st->TableStats(kT), beside);
  st.foldAll();
  std::vector<int64_t> parts = StoreAccess::partitions(*st, kT);
  ASSERT_EQ(parts.size(), 3u);
  want.Samples = 111;
  want.RowsApprox = 111;
  want.Entities = 11;
  want.Partitions = 3;
  want.MinTS = 10;
  want.DiskBytes = 0;
  for (int64_t p : parts) want.DiskBytes += packBytes(*st, p);
  EXPECT_EQ(st->TableStats(kT), want);

  // A dropped table has no parts; a table of the same id created again starts afresh.
  ASSERT_OK(st->DropTable(kT));
  EXPECT_EQ(st->TableStats(kT), engine::TableStats{});
  st.activeRows({Row(kT, "x", 5, {F64(kA, 1)})});
  st.foldAll();
  engine::TableStats again = st->TableStats(kT);
  EXPECT_EQ(again.Samples, 1);
  EXPECT_EQ(again.Entities, 1);
  EXPECT_EQ(again.Partitions, 1);
  EXPECT_EQ(again.MinTS, 5);
}

// A legacy day partition with c1.seg and c2.seg (and a file that is no channel) beside a pack.
TEST(TableStats, LegacyPartIsApproximate) {
  sourcedStore st(schema());
  std::string pdir = fmt::format("{}/data/t{}/p{}", st.dir(), kT, 40);
  fs::create_directories(pdir);
  std::vector<segment::Row> rows = {{"a", 40 * kDayMs, Value::OfF64(1)}, {"b", 40 * kDayMs + 5, Value::OfF64(2)}};
  for (uint32_t ch : {kA, kB}) {
    vorn::testing::WriteBytes(pdir + fmt::format("/c{}.seg", ch),
                              vorn::testing::SegmentImage(segment::Meta{kT, ch, record::KindF64}, rows, 0));
  }
  vorn::testing::WriteBytes(pdir + "/notes.txt", "not a channel");
  writePack(st.dir(), kT, packID(2, 0, 0), {{kA, {{"a", 2 * BucketWidthMs, Value::OfF64(1)}}}});
  st.open();
  engine::TableStats got = st->TableStats(kT);
  EXPECT_TRUE(got.Approx);
  EXPECT_EQ(got.Entities, -1);
  EXPECT_EQ(got.Partitions, 2);
  EXPECT_EQ(got.Samples, 5);
  EXPECT_EQ(got.RowsApprox, 3);
  EXPECT_EQ(got.DiskBytes, vorn::testing::FileSize(pdir + "/c1.seg") + vorn::testing::FileSize(pdir + "/c2.seg") +
                               packBytes(*st, packID(2, 0, 0)));
  EXPECT_EQ(got.MinTS, 40 * kDayMs);
  EXPECT_EQ(got.MaxTS, 2 * BucketWidthMs);
}

// Bucket windows come from packs (their bucket field) and legacy day partitions (day / 28);
// attached packages add none.
TEST(BucketWindows, PacksLegacyPartitionsAndAttachedPackages) {
  sourcedStore st(schema());
  st.open();
  EXPECT_TRUE(st->BucketWindows(kT).empty());
  st.close();
  writePack(st.dir(), kT, packID(7, 0, 0), {{kA, {{"a", 7 * BucketWidthMs + 1, Value::OfF64(1)}}}});
  writePack(st.dir(), kT, packID(5, 0, 0), {{kA, {{"a", 5 * BucketWidthMs + 1, Value::OfF64(1)}}}});
  writePack(st.dir(), kT, packID(5, 1, 0), {{kB, {{"b", 5 * BucketWidthMs + 9, Value::OfF64(1)}}}});
  std::string attached = fmt::format("{}/data/t{}/p{}", st.dir(), kT, AttachPartBase);
  fs::create_directories(attached);
  vorn::testing::WriteBytes(attached + "/c1.seg",
                            vorn::testing::SegmentImage(segment::Meta{kT, kA, record::KindF64},
                                                        {{"z", 11 * BucketWidthMs, Value::OfF64(1)}}, 0));
  st.open();
  const std::vector<I64Range> want = {{5 * BucketWidthMs, 6 * BucketWidthMs - 1},
                                      {7 * BucketWidthMs, 8 * BucketWidthMs - 1}};
  EXPECT_EQ(st->BucketWindows(kT), want);
  EXPECT_TRUE(st->BucketWindows(kT + 1).empty());
  st.close();
  std::string legacy = fmt::format("{}/data/t{}/p{}", st.dir(), kT, 30);
  fs::create_directories(legacy);
  vorn::testing::WriteBytes(legacy + "/c1.seg", vorn::testing::SegmentImage(segment::Meta{kT, kA, record::KindF64},
                                                                             {{"a", 30 * kDayMs, Value::OfF64(1)}}, 0));
  st.open();
  std::vector<I64Range> withLegacy = {{BucketWidthMs, 2 * BucketWidthMs - 1}};
  withLegacy.insert(withLegacy.end(), want.begin(), want.end());
  EXPECT_EQ(st->BucketWindows(kT), withLegacy);
}

// A part whose files go between listing and reading is left out, sets Approx and is tried
// again at the next call.
TEST(TableStats, PartGoneWhileReading) {
  sourcedStore st(schema());
  for (int64_t b : {0, 1, 2}) writePack(st.dir(), kT, packID(b, 0, 0), {{kA, {{"a", b * BucketWidthMs, Value::OfF64(1)}}}});
  st.open();
  const std::string gone = fmt::format("{}/data/t{}/p{}", st.dir(), kT, packID(1, 0, 0));
  bool removed = false;
  StoreAccess::setBeforeFileWork(*st, [&] {
    if (!removed) fs::remove_all(gone);
    removed = true;
  });
  engine::TableStats got = st->TableStats(kT);
  StoreAccess::setBeforeFileWork(*st, nullptr);
  EXPECT_TRUE(got.Approx);
  EXPECT_EQ(got.Partitions, 2);
  EXPECT_EQ(got.Samples, 2);
  EXPECT_EQ(got.Entities, 1);
  writePack(st.dir(), kT, packID(1, 0, 0), {{kA, {{"a", BucketWidthMs, Value::OfF64(1)}, {"b", BucketWidthMs, Value::OfF64(1)}}}});
  got = st->TableStats(kT);
  EXPECT_FALSE(got.Approx);
  EXPECT_EQ(got.Partitions, 3);
  EXPECT_EQ(got.Samples, 4);
  EXPECT_EQ(got.Entities, 2);
}

TEST(TableStats, EntityCap) {
  sourcedStore st(schema());
  std::vector<packRow> first, second;
  for (int e = 0; e < 4; e++) first.push_back({vorn::testing::EntityName(e), 0, Value::OfF64(1)});
  for (int e = 2; e < 6; e++) second.push_back({vorn::testing::EntityName(e), BucketWidthMs, Value::OfF64(1)});
  writePack(st.dir(), kT, packID(0, 0, 0), {{kA, first}});
  writePack(st.dir(), kT, packID(1, 0, 0), {{kA, second}});
  st.open();
  struct capCase {
    size_t cap;
    int64_t want;
  };
  for (const capCase& c : std::vector<capCase>{{6, 6}, {5, -1}, {4, -1}, {3, -1}}) {
    SCOPED_TRACE(c.cap);
    engine::TableStats got = StoreAccess::impl(*st).tableStatsCapped(kT, c.cap);
    EXPECT_EQ(got.Entities, c.want);
    EXPECT_EQ(got.Samples, 8);
    EXPECT_FALSE(got.Approx);
  }
}

// Figures across compactions, against a model of the parts: the level-0 runs of a mutable
// table merged into one level-1 run (latest value per entity), eight level-0 packs of a bucket
// merged into one level-1 pack (every sample), and then a fold that forms the freed id of the
// first input again: its figures are the new file's, not those cached for the deleted one,
// also when no figures were asked for between the compaction and that fold.
TEST(TableStats, FollowCompactionsAgainstAModel) {
  struct compactCase {
    const char* name;
    bool isMutable;
    int trigger;                     // folds that trigger the compaction
    std::vector<int64_t> compacted;  // the parts after it
    std::vector<int64_t> refolded;   // and after one more fold
  };
  const std::vector<compactCase> cases = {
      {"runs", true, 6, {100000}, {0, 100000}},
      {"packs", false, 8, {packID(0, 1, 0)}, {packID(0, 0, 0), packID(0, 1, 0)}},
  };
  for (const compactCase& c : cases) {
    for (bool between : {true, false}) {  // figures asked for between the compaction and the fold
      SCOPED_TRACE(fmt::format("{}, figures between: {}", c.name, between));
      auto sch = std::make_shared<schemaSource>();
      sch->Set(kT, c.isMutable, {{kA, record::KindF64}, {kB, record::KindF64}});
      sourcedStore st(sch);
      st.open();
      // The model: per part, per channel, entity and ts to value.
      using partRows = std::map<uint32_t, std::map<std::pair<std::string, int64_t>, double>>;
      std::vector<partRows> model;
      // Fold f: 10 entities from 3f on (neighbouring folds overlap), channel b on even ones only.
      auto fold = [&](int f, int64_t ts) {
        std::vector<RowDelta> rows;
        partRows part;
        for (int e = 3 * f; e < 3 * f + 10; e++) {
          std::string name = vorn::testing::EntityName(e);
          std::vector<record::Channel> ch = {F64(kA, f * 100 + e)};
          part[kA][{name, ts}] = f * 100 + e;
          if (e % 2 == 0) {
            ch.push_back(F64(kB, -e));
            part[kB][{name, ts}] = -e;
          }
          rows.push_back(Row(kT, name, ts, ch));
        }
        st.activeRows(rows);
        st.foldAll();
        model.push_back(std::move(part));
      };
      // Compaction in the model: the newest value per entity (runs) or every sample (packs).
      auto compact = [&] {
        partRows merged;
        for (const partRows& p : model) {
          for (const auto& [ch, rows] : p) {
            for (const auto& [key, v] : rows) {
              auto& out = merged[ch];
              if (c.isMutable) {
                auto old = std::find_if(out.begin(), out.end(),
                                        [&](const auto& kv) { return kv.first.first == key.first; });
                if (old != out.end()) {
                  if (old->first.second > key.second) continue;
                  out.erase(old);
                }
              }
              out[key] = v;
            }
          }
        }
        model = {merged};
      };
      auto expected = [&] {
        engine::TableStats want;
        std::map<uint32_t, int64_t> perChan;
        std::set<std::string> entities;
        want.MinTS = kMaxTS;
        want.MaxTS = kMinTS;
        for (const partRows& p : model) {
          for (const auto& [ch, rows] : p) {
            for (const auto& [key, v] : rows) {
              perChan[ch]++;
              want.Samples++;
              entities.insert(key.first);
              want.MinTS = std::min(want.MinTS, key.second);
              want.MaxTS = std::max(want.MaxTS, key.second);
              want.HasTS = true;
            }
          }
        }
        for (const auto& [ch, n] : perChan) want.RowsApprox = std::max(want.RowsApprox, n);
        want.Entities = int64_t(entities.size());
        want.Partitions = int64_t(model.size());
        for (int64_t p : StoreAccess::partitions(*st, kT)) want.DiskBytes += packBytes(*st, p);
        return want;
      };

      for (int f = 0; f < c.trigger - 1; f++) fold(f, 1000 + f);
      ASSERT_EQ(StoreAccess::partitions(*st, kT).size(), size_t(c.trigger - 1));
      EXPECT_EQ(st->TableStats(kT), expected());  // fills the cache for every input

      fold(c.trigger - 1, 1000 + c.trigger - 1);
      compact();
      ASSERT_EQ(StoreAccess::partitions(*st, kT), c.compacted);
      if (between) {
        EXPECT_EQ(st->TableStats(kT), expected());
      }

      // One entity at a later ts under the first input's id, formed again.
      st.activeRows({Row(kT, "late", 5000, {F64(kA, 1)})});
      st.foldAll();
      model.push_back(partRows{{kA, {{{"late", 5000}, 1}}}});
      ASSERT_EQ(StoreAccess::partitions(*st, kT), c.refolded);
      engine::TableStats want = expected();
      EXPECT_EQ(st->TableStats(kT), want);
      EXPECT_EQ(want.MaxTS, 5000);
    }
  }
}

}  // namespace
}  // namespace vorn::engine::readtest
