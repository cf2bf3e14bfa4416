// Tests of merges and the part registry: pack ids and paths, mutable and time-series fold
// rules, tombstone horizons in deleted.json, retries of failed folds with the same ids, the
// registry rebuild at open, drops, PurgeWAL, retention and restore repair.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Options

#include <filesystem>
#include <fstream>
#include <numeric>

#include "engine/compact_merge.h"
#include "engine/duration_text.h"
#include "engine/seg_rows.h"
#include "engine/engine_testing.h"
#include "fsutil/fsutil.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using record::RowDelta;
using record::Value;

std::vector<storedRow> sorted(std::vector<storedRow> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<testSchema>();
    schema->Set(1, false, {{1, record::KindF64}, {2, record::KindF64}});  // time series
    schema->Set(2, true, {{1, record::KindF64}, {2, record::KindF64}});   // mutable
  }
  std::unique_ptr<Store> open(Options o = {}) {
    o.Dir = db();
    if (!o.Debug) o.Debug = [this](const std::string& l) { lines.push_back(l); };
    auto s = Store::Open(o, schema);
    EXPECT_OK(s);
    return s.has_value() ? std::move(*s) : nullptr;
  }
  std::string db() const { return dir.path() + "/db"; }
  std::string walFile(int64_t seq) { return fmt::format("{}/wal/{:016d}.log", db(), seq); }
  std::string part(uint32_t t, int64_t p) { return fmt::format("{}/data/t{}/p{}", db(), t, p); }

  TempDir dir;
  std::shared_ptr<testSchema> schema;
  std::vector<std::string> lines;
};

TEST(PartIDs, Formulas) {
  EXPECT_EQ(packID(0, 0, 0), 22517998136852480);
  EXPECT_EQ(packID(-1, 0, 0), 22517998136852480 - (int64_t(1) << 22));
  int64_t id = packID(-5, 3, 77);
  EXPECT_EQ(packBucket(id), -5);
  EXPECT_EQ(packLevel(id), 3);
  EXPECT_EQ(packSeq(id), 77);
  EXPECT_EQ(bucketOfTS(-1), -1);
  EXPECT_EQ(bucketOfTS(0), 0);
  EXPECT_EQ(bucketOfTS(BucketWidthMs), 1);
  EXPECT_EQ(runLevel(200003), 2);
}

TEST(DurationText, Forms) {
  std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},         {15, "15ms"},       {999, "999ms"},        {1000, "1s"},
      {1234, "1.234s"},  {1500, "1.5s"},     {123500, "2m3.5s"},    {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(durationText(ms), want) << ms;
}

TEST_F(FoldTest, MergeWritesPacksRunsAndHorizons) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->AppendBatch(std::vector<RowDelta>{
                                 Row(1, "e", -1, {F64(1, 1)}),
                                 Row(1, "e", 0, {F64(1, 2), F64(2, 3)}),
                                 Row(1, "e", BucketWidthMs, {F64(1, 4)}),
                                 Row(2, "a", 10, {F64(1, 1)}),
                                 Row(2, "a", 10, {F64(1, 2)}),  // the later write of a tie wins
                                 Row(2, "b", 10, {F64(1, 1)}),
                                 Row(2, "c", 10, {F64(1, 1)}),
                                 Row(2, "d", 5, {F64(1, 1)}),
                                 Row(2, "d", 7, {F64(1, 2)}),
                             }));
  ASSERT_OK(s->AppendBatch(std::vector<RowDelta>{Tombstone(2, "b", 10), Tombstone(2, "c", 9),
                                                   Tombstone(2, "z", 3), Tombstone(2, "b", 4)}));
  ASSERT_OK(s->MergeNow());

  EXPECT_EQ(StoreAccess::parts(*s, 1, 1), (std::vector<int64_t>{packID(-1, 0, 0), packID(0, 0, 0), packID(1, 0, 0)}));
  EXPECT_EQ(StoreAccess::parts(*s, 1, 2), (std::vector<int64_t>{packID(0, 0, 0)}));
  EXPECT_TRUE(fs::exists(part(1, packID(-1, 0, 0)) + "/pack.seg"));
  EXPECT_TRUE(fs::exists(part(1, packID(0, 0, 0)) + "/pack.seg"));
  EXPECT_EQ(StoreAccess::parts(*s, 2, 1), (std::vector<int64_t>{0}));
  EXPECT_TRUE(fs::exists(part(2, 0) + "/pack.seg"));
  EXPECT_EQ(readFile(db() + "/data/t2/deleted.json"), R"({"b":10,"c":9,"z":3})");
  EXPECT_FALSE(fs::exists(db() + "/data/t1/deleted.json"));
  EXPECT_FALSE(fs::exists(walFile(1)));
  EXPECT_TRUE(fs::exists(walFile(2)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("merge: gen 1 \u2014 10 rows, 1 tombstoned tables in ")) << lines[0];

  std::vector<storedRow> want2 = {{1, "a", 10, Value::OfF64(2)}, {1, "c", 10, Value::OfF64(1)},
                                  {1, "d", 7, Value::OfF64(2)}};
  EXPECT_EQ(StoreAccess::readAll(*s, 2), want2);
  EXPECT_EQ(StoreAccess::readAll(*s, 1).size(), 4u);
  EXPECT_EQ(StoreAccess::active(*s).byteLen(), 0);

  // The next fold of the mutable table writes run 1; horizons only grow.
  ASSERT_OK(s->Append(Row(2, "a", 11, {F64(1, 5)})));
  ASSERT_OK(s->Append(Tombstone(2, "c", 1)));
  ASSERT_OK(s->MergeNow());
  EXPECT_EQ(StoreAccess::parts(*s, 2, 1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(readFile(db() + "/data/t2/deleted.json"), R"({"b":10,"c":9,"z":3})");
  ASSERT_OK(s->Close());

  // Reopen: the registry and horizons come back from the files.
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_EQ(StoreAccess::parts(*r, 2, 1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(StoreAccess::parts(*r, 1, 1).size(), 3u);
  EXPECT_EQ(StoreAccess::horizons(*r, 2).size(), 3u);
  EXPECT_EQ(StoreAccess::horizons(*r, 2)["b"], 10);
}

TEST_F(FoldTest, TimeSeriesKeepsEverySampleButExactRepeats) {
  schema->Set(3, false, {{1, record::KindF64}, {2, record::KindString}}, 0, {2});
  auto s = open();
  ASSERT_TRUE(s);
  for (double v : {1.0, 1.0, 2.0, 1.0}) ASSERT_OK(s->Append(Row(3, "e", 5, {F64(1, v)})));
  ASSERT_OK(s->Append(Row(3, "e", 6, {F64(1, 0.0)})));
  ASSERT_OK(s->Append(Row(3, "e", 6, {F64(1, -0.0)})));
  ASSERT_OK(s->Append(Row(3, "d", 9, {F64(1, NAN), {2, Value::OfString("x")}})));
  ASSERT_OK(s->Append(Row(3, "d", 9, {F64(1, NAN)})));
  ASSERT_OK(s->MergeNow());
  std::vector<storedRow> all = StoreAccess::readAll(*s, 3), got;
  std::copy_if(all.begin(), all.end(), std::back_inserter(got), [](const storedRow& r) { return r.channel == 1; });
  std::copy_if(all.begin(), all.end(), std::back_inserter(got), [](const storedRow& r) { return r.channel == 2; });
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].entity, "d");
  EXPECT_TRUE(std::isnan(got[0].val.F64));
  std::vector<double> vals;
  for (size_t i = 1; i < 5; i++) vals.push_back(got[i].val.F64);
  EXPECT_EQ(vals, (std::vector<double>{1, 2, 1, 0}));
  EXPECT_EQ(got[5].val, Value::OfString("x"));
  // Postings only for the indexed channel.
  auto pr = segment::OpenPack(StoreAccess::packPath(*s, 3, packID(0, 0, 0)));
  ASSERT_OK(pr);
  EXPECT_TRUE((*pr)->HasPostings(2));
  EXPECT_FALSE((*pr)->HasPostings(1));
  EXPECT_OK((*pr)->Close());
}

// A mutable table's channels are written in small blocks (its reads are point reads of one
// row, each decoding one block per column), by the fold and by compaction; a time-series
// table's in full blocks.
TEST_F(FoldTest, MutableTablesWriteSmallBlocks) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kRows = 3000;
  for (int round = 0; round < 2; round++) {
    std::vector<RowDelta> batch;
    for (int i = 0; i < kRows; i++) {
      batch.push_back(Row(2, fmt::format("r{:05}", i * 2 + round), 10 + round, {F64(1, i)}));
      batch.push_back(Row(1, fmt::format("e{:05}", i * 2 + round), 10 + round, {F64(1, i)}));
    }
    ASSERT_OK(s->AppendBatch(batch));
    ASSERT_OK(s->MergeNow());
  }
  // The row count of every block of channel 1 over the table's parts.
  auto blockRows = [&](uint32_t table) {
    std::vector<uint32_t> rows;
    for (const auto& d : std::filesystem::directory_iterator(fmt::format("{}/data/t{}", db(), table))) {
      const std::string pack = d.path().string() + "/pack.seg";
      if (!std::filesystem::exists(pack)) continue;
      auto pr = segment::OpenPack(pack);
      EXPECT_OK(pr);
      if (!pr.has_value()) continue;
      auto r = (*pr)->Channel(1);
      EXPECT_TRUE(r.has_value() && *r);
      if (r.has_value() && *r) {
        for (size_t b = 0; b < (*r)->NumBlocks(); b++) rows.push_back((*r)->BlockRows(b));
      }
      EXPECT_OK((*pr)->Close());
    }
    return rows;
  };
  auto sum = [](const std::vector<uint32_t>& v) { return std::accumulate(v.begin(), v.end(), int64_t(0)); };
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "compacted" : "folded");
    if (compacted) s->CompactNow();
    const std::vector<uint32_t> mut = blockRows(2);
    EXPECT_EQ(sum(mut), 2 * kRows);
    EXPECT_GE(mut.size(), size_t(2 * kRows) / kMutableBlockRows);
    for (uint32_t n : mut) EXPECT_LE(n, kMutableBlockRows);
    const std::vector<uint32_t> ts = blockRows(1);
    EXPECT_EQ(sum(ts), 2 * kRows);
    EXPECT_GE(*std::max_element(ts.begin(), ts.end()), uint32_t(kRows));
    for (int i : {0, 1, 777, 2 * kRows - 1}) {
      auto got = s->Latest(2, 1, fmt::format("r{:05}", i), kMaxTS);
      ASSERT_OK(got);
      ASSERT_TRUE(got->has_value()) << i;
      EXPECT_EQ((*got)->Val.F64, double(i / 2)) << i;
    }
  }
}

// A fold of many entities written out of ts order: rows come back sorted by (entity, ts)
// over several blocks, and segRows streams exactly what ScanAll gives.
TEST_F(FoldTest, LargeFoldIsSortedAndStreams) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<RowDelta> batch;
  for (int i = 0; i < 20000; i++) batch.push_back(Row(1, fmt::format("e{}", i % 37), 100000 - i, {F64(1, i)}));
  ASSERT_OK(s->AppendBatch(batch));
  ASSERT_OK(s->MergeNow());
  auto pr = segment::OpenPack(StoreAccess::packPath(*s, 1, packID(0, 0, 0)));
  ASSERT_OK(pr);
  {
    auto r = (*pr)->Channel(1);
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_GT((*r)->NumBlocks(), 2u);
    std::vector<segment::Row> all;
    ASSERT_OK((*r)->ScanAll([&](const segment::Row& row) -> Error {
                  all.push_back(row);
                  return {};
                }));
    ASSERT_EQ(all.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const segment::Row& a, const segment::Row& b) {
      return std::tie(a.Entity, a.TS) < std::tie(b.Entity, b.TS);
    }));
    segRows cur(r->get());
    std::string_view e;
    int64_t ts;
    Value v;
    size_t n = 0;
    for (;;) {
      auto more = cur.next(&e, &ts, v);
      ASSERT_OK(more);
      if (!*more) break;
      ASSERT_LT(n, all.size());
      EXPECT_EQ((segment::Row{std::string(e), ts, v}), all[n]);
      n++;
    }
    EXPECT_EQ(n, all.size());
    segRows none(nullptr);
    EXPECT_FALSE(*none.next(&e, &ts, v));
  }
  EXPECT_OK((*pr)->Close());
}

TEST_F(FoldTest, MutableTableFullyTombstonedGetsNoRun) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(2, "a", 10, {F64(1, 1)})));
  ASSERT_OK(s->Append(Tombstone(2, "a", 10)));
  ASSERT_OK(s->MergeNow());
  EXPECT_TRUE(StoreAccess::parts(*s, 2, 1).empty());
  EXPECT_FALSE(fs::exists(part(2, 0)));
  EXPECT_EQ(readFile(db() + "/data/t2/deleted.json"), R"({"a":10})");
}

// Rows of tables the schema does not know and of channels a known table does not declare
// (a dropped column brought back by replay) are left out of the files.
TEST_F(FoldTest, UnknownTablesAndUndeclaredChannelsAreLeftOut) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 1, {F64(1, 1), F64(9, 9)})));
  ASSERT_OK(s->Append(Row(50, "e", 1, {F64(1, 1)})));
  ASSERT_OK(s->Append(Row(2, "only-undeclared", 1, {F64(9, 1)})));
  ASSERT_OK(s->MergeNow());
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1).size(), 1u);
  EXPECT_TRUE(StoreAccess::parts(*s, 1, 9).empty());
  EXPECT_TRUE(StoreAccess::parts(*s, 50, 1).empty());
  EXPECT_FALSE(fs::exists(db() + "/data/t50"));
  EXPECT_FALSE(fs::exists(db() + "/data/t2"));
  EXPECT_TRUE(lines.back().starts_with("merge: gen 1 \u2014 4 rows, 0 tombstoned tables in ")) << lines.back();
  EXPECT_TRUE(StoreAccess::readAll(*s, 50).empty());
}

TEST_F(FoldTest, FailedFoldKeepsGenerationAndRetryReusesIDs) {
  bool hookFails = true;
  auto s = open(Options{.BeforeFold = [&]() -> Error { return hookFails ? Error::New("flush failed") : Error(); }});
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1)})));
  ASSERT_OK(s->Append(Row(2, "m", 5, {F64(1, 1)})));
  EXPECT_EQ(s->MergeNow().message(), "flush failed");
  EXPECT_TRUE(StoreAccess::hasFrozen(*s));
  EXPECT_TRUE(fs::exists(walFile(1)));
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
  EXPECT_EQ(StoreAccess::readAll(*s, 1).size(), 1u);  // still readable from the frozen memtable
  hookFails = false;

  // Make the pack write of one table fail: a directory where its temporary file goes.
  // Table 1 goes to the pack of bucket 0; table 2 to run 0.
  std::string blocked = part(2, 0) + "/pack.seg.tmp";
  fs::create_directories(blocked);
  Error err = s->MergeNow();
  EXPECT_TRUE(err.message().starts_with("engine: merge pack t2/p0: ")) << err.message();
  EXPECT_TRUE(StoreAccess::hasFrozen(*s));
  EXPECT_TRUE(fs::exists(walFile(1)));
  // Table 1 was finished and registered; its rows are read from the file now.
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1), (std::vector<int64_t>{packID(0, 0, 0)}));
  EXPECT_EQ(StoreAccess::readAll(*s, 2).size(), 1u);

  // Meanwhile a run 0 of table 2 can appear and be taken by the registry; the retry still
  // writes under the id cached in the generation.
  fs::remove_all(blocked);
  ASSERT_OK(s->Append(Row(2, "n", 6, {F64(1, 2)})));
  ASSERT_OK(s->MergeNow());  // retry of gen 1, then rotation and fold of gen 2
  EXPECT_FALSE(StoreAccess::hasFrozen(*s));
  EXPECT_EQ(StoreAccess::parts(*s, 2, 1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1), (std::vector<int64_t>{packID(0, 0, 0)}));
  EXPECT_FALSE(fs::exists(walFile(1)));
  EXPECT_FALSE(fs::exists(walFile(2)));
  EXPECT_EQ(sorted(StoreAccess::readAll(*s, 2)),
            (std::vector<storedRow>{{1, "m", 5, Value::OfF64(1)}, {1, "n", 6, Value::OfF64(2)}}));
}

TEST_F(FoldTest, ClosedStoreStillFoldsLeftoverGeneration) {
  bool hookFails = true;
  auto s = open(Options{.BeforeFold = [&]() -> Error { return hookFails ? Error::New("no") : Error(); }});
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1)})));
  EXPECT_FALSE(s->MergeNow().ok());
  ASSERT_OK(s->Close());
  hookFails = false;
  EXPECT_OK(s->MergeNow());
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1).size(), 1u);
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
}

TEST_F(FoldTest, PurgeWALRotatesEvenWhenEmpty) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->MergeNow());
  EXPECT_EQ(StoreAccess::activeSeq(*s), 1);
  EXPECT_TRUE(lines.empty());
  ASSERT_OK(s->PurgeWAL());
  EXPECT_EQ(StoreAccess::activeSeq(*s), 2);
  EXPECT_FALSE(fs::exists(walFile(1)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("merge: gen 1 \u2014 0 rows, 0 tombstoned tables in ")) << lines[0];
}

TEST_F(FoldTest, DropTableThenPurgeLeavesNothingToReplay) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1)})));
  ASSERT_OK(s->MergeNow());
  ASSERT_OK(s->Append(Row(1, "e", 6, {F64(1, 2)})));
  ASSERT_OK(s->Append(Row(2, "m", 6, {F64(1, 2)})));
  StoreAccess::tsMetaPut(*s, 1, packID(0, 0, 0), 1);
  ASSERT_OK(s->DropTable(1));
  EXPECT_FALSE(fs::exists(db() + "/data/t1"));
  EXPECT_TRUE(StoreAccess::readAll(*s, 1).empty());
  EXPECT_FALSE(StoreAccess::tsMetaHas(*s, 1, packID(0, 0, 0), 1));
  ASSERT_OK(s->PurgeWAL());
  ASSERT_OK(s->ForgetDeleted(1));  // no horizons, no file: no error
  ASSERT_OK(s->Close());
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_TRUE(StoreAccess::readAll(*r, 1).empty());
  EXPECT_EQ(StoreAccess::readAll(*r, 2).size(), 1u);
}

TEST_F(FoldTest, ForgetDeletedRemovesHorizons) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Tombstone(2, "a", 3)));
  ASSERT_OK(s->MergeNow());
  EXPECT_EQ(StoreAccess::horizons(*s, 2).size(), 1u);
  ASSERT_OK(s->ForgetDeleted(2));
  EXPECT_TRUE(StoreAccess::horizons(*s, 2).empty());
  EXPECT_FALSE(fs::exists(db() + "/data/t2/deleted.json"));
}

// TRUNCATE forgets a table's horizons while a fold may be between copying them and writing
// deleted.json: the file must not come back, or after a restart the old horizons would hide
// new rows of the truncated table.
TEST_F(FoldTest, ForgetDeletedDuringFoldKeepsHorizonsForgotten) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Tombstone(2, "a", 100)));
  Error forgot;
  StoreAccess::setBeforePersistDeleted(*s, [&](uint32_t table) {
    if (table == 2) forgot = s->ForgetDeleted(2);
  });
  ASSERT_OK(s->MergeNow());
  StoreAccess::setBeforePersistDeleted(*s, nullptr);
  ASSERT_OK(forgot);
  EXPECT_TRUE(StoreAccess::horizons(*s, 2).empty());
  EXPECT_FALSE(fs::exists(db() + "/data/t2/deleted.json"));
  ASSERT_OK(s->Append(Row(2, "a", 50, {F64(1, 7)})));
  ASSERT_OK(s->MergeNow());
  ASSERT_OK(s->Close());
  s.reset();
  auto r = open();
  ASSERT_TRUE(r);
  EXPECT_TRUE(StoreAccess::horizons(*r, 2).empty());
  auto v = r->Latest(2, 1, "a", kMaxTS);
  ASSERT_OK(v);
  ASSERT_TRUE(v->has_value()) << "the row written after TRUNCATE is hidden";
  EXPECT_EQ((*v)->Val.F64, 7);
}

TEST_F(FoldTest, DropChannelCases) {
  auto s = open();
  ASSERT_TRUE(s);
  // Part A (bucket 0) holds channels 1 and 2; part B (bucket 1) holds channel 2 only.
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1), F64(2, 2)})));
  ASSERT_OK(s->Append(Row(1, "e", BucketWidthMs, {F64(2, 3)})));
  ASSERT_OK(s->MergeNow());
  // A legacy per-channel part holding channels 1 and 2.
  fs::create_directories(part(1, 40));
  for (int c : {1, 2}) std::ofstream(part(1, 40) + fmt::format("/c{}.seg", c)) << "x";
  ASSERT_OK(s->Close());
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(StoreAccess::parts(*s, 1, 2), (std::vector<int64_t>{40, packID(0, 0, 0), packID(1, 0, 0)}));
  ASSERT_OK(s->Append(Row(1, "e", 7, {F64(2, 9), F64(1, 9)})));

  ASSERT_OK(s->DropChannel(1, 2));
  EXPECT_TRUE(StoreAccess::parts(*s, 1, 2).empty());
  EXPECT_FALSE(fs::exists(part(1, packID(1, 0, 0))));       // only channel: directory removed
  EXPECT_FALSE(fs::exists(part(1, 40) + "/c2.seg"));         // legacy: the channel file only
  EXPECT_TRUE(fs::exists(part(1, 40) + "/c1.seg"));
  auto pr = segment::OpenPack(part(1, packID(0, 0, 0)) + "/pack.seg");  // rewritten without it
  ASSERT_OK(pr);
  EXPECT_FALSE((*pr)->Has(2));
  EXPECT_TRUE((*pr)->Has(1));
  ASSERT_NE((*pr)->Entities(), nullptr);
  EXPECT_EQ(*(*pr)->Entities(), (std::vector<std::string>{"e"}));
  EXPECT_OK((*pr)->Close());
  // The memtable lost the channel too.
  std::vector<Sample> got;
  StoreAccess::active(*s).collect({1, 2}, "e", kMinTS, kMaxTS, got);
  EXPECT_TRUE(got.empty());
  StoreAccess::active(*s).collect({1, 1}, "e", kMinTS, kMaxTS, got);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(FoldTest, RegistryLoadAndReadOrder) {
  fs::create_directories(db() + "/data/t2");
  for (int64_t p : {5, 100002, 100001, 200000, 1000000}) {
    fs::create_directories(part(2, p));
    std::ofstream(part(2, p) + "/c1.seg") << "x";
  }
  std::ofstream(part(2, 5) + "/c3.seg") << "x";
  std::ofstream(part(2, 5) + "/pack.seg.tmp") << "partial";
  std::ofstream(db() + "/data/t2/deleted.json") << "{}";
  std::ofstream(db() + "/data/junk.tmp") << "x";
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(part(2, 5) + "/pack.seg.tmp"));
  EXPECT_FALSE(fs::exists(db() + "/data/junk.tmp"));
  EXPECT_EQ(StoreAccess::readOrder(*s, 2, 1), (std::vector<int64_t>{200000, 100001, 100002, 5, 1000000}));
  EXPECT_EQ(StoreAccess::partitions(*s, 2), (std::vector<int64_t>{5, 100001, 100002, 200000, 1000000}));
  EXPECT_TRUE(StoreAccess::horizons(*s, 2).empty());
  // A table that is not mutable keeps the registry's ascending order.
  schema->Set(2, false, {{1, record::KindF64}});
  EXPECT_EQ(StoreAccess::readOrder(*s, 2, 1), (std::vector<int64_t>{5, 100001, 100002, 200000, 1000000}));
  EXPECT_EQ(StoreAccess::nextSeq(*s, 2, 0, 0), 0);
}

TEST_F(FoldTest, NextPackSeqFollowsTheLargest) {
  for (int64_t seq : {0, 3}) {
    fs::create_directories(part(1, packID(7, 0, seq)));
    std::ofstream(part(1, packID(7, 0, seq)) + "/c1.seg") << "x";
  }
  fs::create_directories(part(1, packID(7, 1, 9)));
  std::ofstream(part(1, packID(7, 1, 9)) + "/c1.seg") << "x";
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(StoreAccess::nextSeq(*s, 1, 7, 0), 4);
  EXPECT_EQ(StoreAccess::nextSeq(*s, 1, 7, 1), 10);
  EXPECT_EQ(StoreAccess::nextSeq(*s, 1, 8, 0), 0);
  // A pack retention has unregistered but not yet removed keeps its id from being formed.
  StoreAccess::markExpiring(*s, 1, packID(8, 0, 5));
  EXPECT_EQ(StoreAccess::nextSeq(*s, 1, 8, 0), 6);
}

TEST_F(FoldTest, ExhaustedPartIDsFailTheFoldAndKeepTheGeneration) {
  // The last level-0 run id of table 2 and the last level-0 pack seq of bucket 0 of table 1
  // are taken: the next id would spill into level 1, so the fold refuses it.
  fs::create_directories(part(2, kRunLevelWidth - 1));
  std::ofstream(part(2, kRunLevelWidth - 1) + "/c1.seg") << "x";
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(2, "m", 5, {F64(1, 1)})));
  EXPECT_EQ(s->MergeNow().message(), "engine: table 2 has no level-0 run id left (at most 100000 runs)");
  EXPECT_TRUE(StoreAccess::hasFrozen(*s));
  ASSERT_OK(s->Close());
  s.reset();

  fs::remove_all(part(2, kRunLevelWidth - 1));
  fs::create_directories(part(1, packID(0, 0, kPackSeqLimit - 1)));
  std::ofstream(part(1, packID(0, 0, kPackSeqLimit - 1)) + "/c1.seg") << "x";
  s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1)})));
  Error err = s->MergeNow();
  EXPECT_EQ(err.message(), "engine: table 1 has no level-0 pack id left in bucket 0 (at most 32768 packs)");
  EXPECT_TRUE(StoreAccess::hasFrozen(*s));
}

TEST_F(FoldTest, OpenFailsOnBadStateFiles) {
  fs::create_directories(db() + "/data/t2");
  std::ofstream(db() + "/data/t2/deleted.json") << R"({"a":"x"})";
  EXPECT_FALSE(Store::Open(Options{.Dir = db()}, schema).has_value());
  std::ofstream(db() + "/data/t2/deleted.json") << R"({"a":1})";
  fs::create_directories(part(2, 0));
  std::ofstream(part(2, 0) + "/pack.seg") << "not a pack";
  EXPECT_FALSE(Store::Open(Options{.Dir = db()}, schema).has_value());
}

TEST_F(FoldTest, DropExpiredRemovesWholeBuckets) {
  schema->Set(1, false, {{1, record::KindF64}}, 1);
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_OK(s->Append(Row(1, "e", 5, {F64(1, 1)})));                 // bucket 0
  ASSERT_OK(s->Append(Row(1, "e", BucketWidthMs + 5, {F64(1, 2)})));  // bucket 1
  ASSERT_OK(s->MergeNow());
  ASSERT_OK(s->Close());
  for (int64_t p : {27, 28, 1000000}) {
    fs::create_directories(part(1, p));
    std::ofstream(part(1, p) + "/c1.seg") << "x";
  }
  s = open();
  ASSERT_TRUE(s);
  StoreAccess::tsMetaPut(*s, 1, packID(0, 0, 0), 1);
  s->DropExpired(std::chrono::system_clock::time_point(std::chrono::milliseconds(BucketWidthMs + kDayMs)));
  EXPECT_EQ(StoreAccess::parts(*s, 1, 1), (std::vector<int64_t>{28, 1000000, packID(1, 0, 0)}));
  EXPECT_FALSE(fs::exists(part(1, packID(0, 0, 0))));
  EXPECT_FALSE(fs::exists(part(1, 27)));
  EXPECT_TRUE(fs::exists(part(1, 28)));
  EXPECT_FALSE(StoreAccess::tsMetaHas(*s, 1, packID(0, 0, 0), 1));
  // A late row of the expired bucket later gets seq 0 of that bucket again.
  ASSERT_OK(s->Append(Row(1, "late", 6, {F64(1, 3)})));
  ASSERT_OK(s->MergeNow());
  EXPECT_TRUE(fs::exists(part(1, packID(0, 0, 0)) + "/pack.seg"));
}

TEST_F(FoldTest, RestoreRepairAtOpen) {
  fs::create_directories(db() + "/data/t4.old/p1");
  std::ofstream(db() + "/data/t4.old/p1/c1.seg") << "old";
  fs::create_directories(db() + "/data/t5/p1");
  std::ofstream(db() + "/data/t5/p1/c1.seg") << "live";
  fs::create_directories(db() + "/data/t5.old/p2");
  fs::create_directories(db() + "/data/t5.restoring/p3");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::exists(db() + "/data/t4/p1/c1.seg"));
  EXPECT_FALSE(fs::exists(db() + "/data/t4.old"));
  EXPECT_FALSE(fs::exists(db() + "/data/t5.old"));
  EXPECT_FALSE(fs::exists(db() + "/data/t5.restoring"));
  EXPECT_EQ(readFile(db() + "/data/t5/p1/c1.seg"), "live");
  EXPECT_EQ(StoreAccess::parts(*s, 4, 1), (std::vector<int64_t>{1}));
}


// Without a throttle a fold encodes its channels on several threads and puts each pack
// together afterwards; the files must be exactly those the one-channel-at-a-time writer (the
// throttled fold) makes: same bytes for many entities over several blocks, two buckets, every
// value kind, postings, exact repeats, out-of-order arrival, and a mutable table's tombstones.
// The parallel fold (channels at once, each cut into chunks of whole blocks encoded apart and
// joined in order) writes the files of the sequential one byte for byte, whether a channel
// fits one chunk or spans several: chunk starts inside an entity's run, after an exact repeat
// that is left out, postings of a text channel in several chunks, a mutable table of more
// entities than a chunk holds.
TEST(ParallelFold, WritesTheSameFilesAsTheSequentialFold) {
  auto schema = std::make_shared<testSchema>();
  schema->Set(1, false,
              {{1, record::KindF64}, {2, record::KindI64}, {3, record::KindString}, {4, record::KindBytes},
               {5, record::KindF64}},
              0, {3});
  schema->Set(2, true, {{1, record::KindF64}, {2, record::KindString}}, 0, {2});
  std::vector<RowDelta> rows;
  for (int i = 0; i < 60000; i++) {
    std::string e = fmt::format("dev-{:03d}", (i * 7) % 61);
    int64_t ts = BucketWidthMs - 5000 + int64_t((i * 13) % 9000);  // both sides of a bucket's end
    RowDelta d = Row(1, e, ts, {F64(1, double(i % 97) / 4)});
    d.Channels.push_back({2, Value::OfI64(i / 3)});
    if (i % 3 == 0) d.Channels.push_back({3, Value::OfString(i % 9 == 0 ? "ok" : fmt::format("warn-{}", i % 40))});
    if (i % 5 == 0) d.Channels.push_back({4, Value::OfBytes(std::string(1 + i % 4, char(i % 256)))});
    rows.push_back(std::move(d));
    if (i % 11 == 0) rows.push_back(rows.back());  // an exact repeat
    if (i % 2 == 0) {
      std::string m = i % 4 == 0 ? e : fmt::format("m-{:05d}", i % 24000);
      rows.push_back(Row(2, m, ts, {F64(1, i), {2, Value::OfString(m)}}));
    }
    if (i % 1000 == 0) rows.push_back(Tombstone(2, fmt::format("dev-{:03d}", i % 61), ts));
  }
  struct foldCase {
    const char* name;
    int64_t throttle;   // > 0: the sequential fold
    int64_t chunkRows;  // 0: the store's own
  };
  const foldCase cases[] = {
      {"sequential", int64_t(1) << 60, 0},  // a throttle that never sleeps: one channel after the other
      {"parallel", 0, 0},
      {"chunks of one block", 0, 8192},
      {"chunks of three blocks", 0, 3 * 8192},
  };
  std::map<std::string, std::string> want;
  for (const foldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o;
    o.Dir = dir.path() + "/db";
    o.ThrottleBps = c.throttle;
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    StoreAccess::setFoldChunkRows(**s, c.chunkRows);
    for (size_t i = 0; i < rows.size(); i += 700) {
      ASSERT_OK((*s)->AppendBatch(std::span(rows).subspan(i, std::min<size_t>(700, rows.size() - i))));
    }
    ASSERT_OK((*s)->MergeNow());
    std::map<std::string, std::string> files;
    for (const auto& f : fs::recursive_directory_iterator(o.Dir + "/data")) {
      if (f.is_regular_file()) files[fs::relative(f.path(), o.Dir).string()] = readFile(f.path().string());
    }
    ASSERT_OK((*s)->Close());
    if (want.empty()) {
      want = files;
      ASSERT_EQ(want.size(), 4u);  // two packs of table 1, a run and deleted.json of table 2
      continue;
    }
    EXPECT_EQ(files.size(), want.size());
    for (const auto& [path, bytes] : want) {
      auto it = files.find(path);
      ASSERT_NE(it, files.end()) << path;
      EXPECT_TRUE(it->second == bytes) << path << ": " << it->second.size() << " bytes, want " << bytes.size();
    }
  }
}
}  // namespace
}  // namespace vorn::engine
