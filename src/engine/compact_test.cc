// Compaction: leveled run merges of mutable tables (ids, the byte-target cascade, the top
// level left alone), tiered pack merges of time-series tables, the merge rules of both, the
// full compaction and the rewrite of REINDEX, and reads that give the same answers as a model
// of the data before and after every compaction.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/compact_merge.h"
#include "fsutil/fsutil.h"
#include "engine/read_ctx.h"
#include "engine/read_testing.h"

namespace vorn::engine::readtest {
namespace {

constexpr uint32_t kMut = 1, kTS = 2;

int64_t run(int level, int n) { return int64_t(level) * 100000 + n; }

class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema = std::make_shared<schemaSource>();
    schema->Set(kMut, true, {{1, record::KindF64}, {2, record::KindString}});
    schema->Set(kTS, false, {{1, record::KindF64}, {2, record::KindString}});
  }
  void TearDown() override {
    if (st) {
      EXPECT_OK(st->Close());
    }
  }
  std::string db() const { return tmp.path() + "/db"; }
  void open(Options o = {}) {
    if (st) {
      ASSERT_OK(st->Close());
      st.reset();
    }
    o.Dir = db();
    o.Debug = [this](const std::string& line) {
      std::lock_guard l(debugMu);
      debug.push_back(line);
      debugCv.notify_all();
    };
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    st = std::move(*s);
  }
  std::vector<int64_t> parts(uint32_t table, uint32_t ch = 1) { return StoreAccess::parts(*st, table, ch); }
  std::vector<int64_t> partitions(uint32_t table) { return StoreAccess::partitions(*st, table); }
  void fold(std::vector<RowDelta> rows) {
    ASSERT_OK(st->AppendBatch(rows));
    ASSERT_OK(st->MergeNow());
  }
  // Every stored row of the table's files (no memtables), sorted.
  std::vector<storedRow> stored(uint32_t table) {
    auto v = StoreAccess::readAll(*st, table, false);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string partDir(uint32_t table, int64_t id) { return fmt::format("{}/data/t{}/p{}", db(), table, id); }

  TempDir tmp;
  std::shared_ptr<schemaSource> schema;
  std::unique_ptr<Store> st;
  std::mutex debugMu;  // the sink is called by the compacting and the folding thread
  std::condition_variable debugCv;
  std::vector<std::string> debug;  // guarded by debugMu while another thread runs
};

// The model of a mutable table: latest value per entity, hidden at or before its tombstone.
struct mutModel {
  std::map<std::string, std::pair<int64_t, double>> latest;
  std::map<std::string, int64_t> tomb;
  void put(const std::string& e, int64_t ts, double v) {
    auto it = latest.find(e);
    if (it == latest.end() || ts >= it->second.first) latest[e] = {ts, v};
  }
  std::map<std::string, std::pair<int64_t, double>> visible() const {
    std::map<std::string, std::pair<int64_t, double>> out;
    for (const auto& [e, tv] : latest) {
      auto t = tomb.find(e);
      if (t == tomb.end() || t->second < tv.first) out[e] = tv;
    }
    return out;
  }
};

std::map<std::string, std::pair<int64_t, double>> latestOf(Store& s, uint32_t table) {
  auto got = s.LatestByEntity(table, 1);
  EXPECT_OK(got);
  std::map<std::string, std::pair<int64_t, double>> out;
  if (got.has_value()) {
    for (const auto& [e, x] : *got) out[e] = {x.TS, x.Val.F64};
  }
  return out;
}

TEST_F(CompactTest, SixLevelZeroRunsBecomeOneLevelOneRun) {
  open();
  for (int i = 0; i < 5; i++) fold({Row(kMut, "e", 10 + i, {F64(1, i)})});
  EXPECT_EQ(parts(kMut), (std::vector<int64_t>{0, 1, 2, 3, 4}));  // five: nothing happens
  fold({Row(kMut, "e", 20, {F64(1, 5)})});
  EXPECT_EQ(parts(kMut), std::vector<int64_t>{run(1, 0)});
  EXPECT_FALSE(fs::exists(partDir(kMut, 0)));
  EXPECT_NE(std::find(debug.begin(), debug.end(), "compact: t1 \u2014 6 runs \u2192 L1 p100000"), debug.end());
  fold({Row(kMut, "f", 1, {F64(1, 7)})});
  EXPECT_EQ(parts(kMut), (std::vector<int64_t>{0, run(1, 0)}));  // level 0 starts again at 0
  for (int i = 0; i < 5; i++) fold({Row(kMut, "g", i, {F64(1, i)})});
  // Six level-0 runs and one level-1 run: one level-1 run, 1 + the old one's id.
  EXPECT_EQ(parts(kMut), std::vector<int64_t>{run(1, 1)});
  EXPECT_EQ(latestOf(*st, kMut), (std::map<std::string, std::pair<int64_t, double>>{
                                     {"e", {20, 5}}, {"f", {1, 7}}, {"g", {4, 4}}}));
  EXPECT_EQ(stored(kMut).size(), 3u);  // one row per entity
}

// Byte targets: a level over its target merges into the next; the top level stays.
TEST_F(CompactTest, ByteTargetCascadeAndTopLevel) {
  struct cascadeCase {
    const char* name;
    int64_t base, fanout;
    std::vector<int64_t> first, second;  // runs after one and after two rounds of six folds
  };
  const std::vector<cascadeCase> cases = {
      {"level 1 over, level 2 under", 1, int64_t(1) << 40, {run(2, 0)}, {run(2, 1)}},
      {"every level over: up to level 9", 1, 2, {run(9, 0)}, {run(9, 1)}},
      {"default targets", 0, 0, {run(1, 0)}, {run(1, 1)}},
  };
  for (const cascadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.CompactBase = c.base;
    o.CompactFanout = c.fanout;
    open(o);
    mutModel m;
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 6; i++) {
        std::vector<RowDelta> rows;
        for (int e = 0; e < 20; e++) {
          std::string ent = vorn::testing::EntityName(e * 7 % 23);
          rows.push_back(Row(kMut, ent, round * 100 + i, {F64(1, e + i)}));
          m.put(ent, round * 100 + i, e + i);
        }
        fold(rows);
        EXPECT_EQ(latestOf(*st, kMut), m.visible());
      }
      EXPECT_EQ(parts(kMut), round == 0 ? c.first : c.second);
    }
    // The pass leaves a lone top-level run alone, whatever its size.
    st->CompactNow();
    EXPECT_EQ(parts(kMut), c.second);
    ASSERT_OK(st->DropTable(kMut));
  }
}

// The merge rules of runs: the newer input wins an equal ts, tombstones at or after the
// newest ts hide the entity, and a merge that keeps nothing writes no run.
TEST_F(CompactTest, RunMergeRules) {
  auto f = [](std::string e, int64_t ts, double v) { return packRow{std::move(e), ts, Value::OfF64(v)}; };
  writePack(db(), kMut, run(1, 4), {{1, {f("same", 5, 1), f("old", 3, 1), f("tomb", 7, 1), f("keep", 7, 1)}}});
  writePack(db(), kMut, 0, {{1, {f("same", 5, 2), f("old", 2, 9)}}});
  for (int i = 1; i < 6; i++) writePack(db(), kMut, i, {{1, {f("tomb", 6, 2), f("keep", 6, 2)}}});
  vorn::testing::WriteBytes(db() + "/data/t1/deleted.json", R"({"keep":6,"tomb":7})");
  open();
  st->CompactNow();
  EXPECT_EQ(parts(kMut), std::vector<int64_t>{run(1, 5)});
  std::vector<storedRow> want = {
      {1, "keep", 7, Value::OfF64(1)},  // horizon one below its newest ts
      {1, "old", 3, Value::OfF64(1)},   // the greatest ts wins whatever the input
      {1, "same", 5, Value::OfF64(2)},  // equal ts: the level-0 run is newer
  };
  EXPECT_EQ(stored(kMut), want);

  // Everything hidden: the inputs go and nothing is written.
  vorn::testing::WriteBytes(db() + "/data/t1/deleted.json", R"({"keep":100,"old":100,"same":100})");
  open();
  ASSERT_OK(st->CompactTable(kMut));  // a single run: nothing to do
  EXPECT_EQ(parts(kMut), std::vector<int64_t>{run(1, 5)});
  writePack(db(), kMut, 0, {{1, {f("same", 1, 3)}}});
  open();
  ASSERT_OK(st->CompactTable(kMut));
  EXPECT_TRUE(partitions(kMut).empty());
  EXPECT_FALSE(fs::exists(partDir(kMut, run(1, 5))));
  EXPECT_FALSE(fs::exists(partDir(kMut, 0)));
}

TEST_F(CompactTest, EightPacksOfOneBucketAndLevelBecomeOneOneLevelUp) {
  open();
  std::map<std::tuple<std::string, int64_t>, std::vector<double>> model;
  auto check = [&] {
    for (int e = 0; e < 4; e++) {
      std::string ent = vorn::testing::EntityName(e);
      std::vector<std::pair<int64_t, double>> got, want;
      ASSERT_OK(st->ScanChannel(kTS, 1, ent, kMinTS, kMaxTS, [&](const Sample& x) -> Error {
                     got.emplace_back(x.TS, x.Val.F64);
                     return {};
                   }));
      for (const auto& [k, vs] : model) {
        if (std::get<0>(k) != ent) continue;
        for (double v : vs) want.emplace_back(std::get<1>(k), v);
      }
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << ent;
    }
  };
  for (int i = 0; i < 7; i++) {
    std::vector<RowDelta> rows;
    for (int e = 0; e < 4; e++) {
      // Two buckets; bucket 1 gets fewer packs.
      int64_t ts = (i % 3 == 2 ? BucketWidthMs : 0) + 1000 * i + e;
      rows.push_back(Row(kTS, vorn::testing::EntityName(e), ts, {F64(1, i * 10 + e)}));
      model[{vorn::testing::EntityName(e), ts}].push_back(i * 10 + e);
    }
    fold(rows);
    check();
  }
  const size_t before = parts(kTS).size();
  EXPECT_EQ(before, 7u);  // 5 in bucket 0 and 2 in bucket 1: nothing
  for (int i = 7; i < 10; i++) {
    std::vector<RowDelta> rows;
    for (int e = 0; e < 4; e++) {
      int64_t ts = 1000 * i + e;
      rows.push_back(Row(kTS, vorn::testing::EntityName(e), ts, {F64(1, i * 10 + e)}));
      model[{vorn::testing::EntityName(e), ts}].push_back(i * 10 + e);
    }
    fold(rows);
    check();
  }
  // The eighth pack of bucket 0 level 0 merged the group into level 1.
  std::vector<int64_t> got = parts(kTS);
  std::vector<int64_t> want = {packID(0, 1, 0), packID(1, 0, 0), packID(1, 0, 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      fmt::format("compact(immut): t2 d0 \u2014 8 runs L0\u2192L1 p{}", packID(0, 1, 0))),
            debug.end());
  EXPECT_EQ(stored(kTS).size(), 40u);
}

// A compaction that fails (a full disk) is a warning once per episode: the passes that fail
// again are debug lines, and after a clean pass the next failure warns again.
TEST_F(CompactTest, FailingCompactionWarnsOncePerEpisode) {
  std::mutex warnMu;
  std::vector<std::string> warned;
  Options o;
  o.Warn = [&](std::string_view line) {
    std::lock_guard l(warnMu);
    warned.emplace_back(line);
  };
  open(o);
  std::atomic<int64_t> fullDir{-1};  // the part directory whose creation fails
  fsutil::ScopedFaultHook hook([&](fsutil::Op op, std::string_view path) {
    int64_t id = fullDir.load();
    if (op == fsutil::Op::Mkdir && id >= 0 && path == partDir(kTS, id)) return fsutil::Fault::Sys(ENOSPC);
    return fsutil::Fault{};
  });
  auto warnings = [&] {
    std::lock_guard l(warnMu);
    return warned.size();
  };
  int64_t ts = 0;
  auto foldPacks = [&](int n) {
    for (int i = 0; i < n; i++) fold({Row(kTS, "e", ts++, {F64(1, 1)})});
  };
  struct step {
    int64_t failing;  // -1: none
    int folds;
    size_t warnings;  // after the step
  };
  const std::vector<step> steps = {
      {packID(0, 1, 0), 8, 1},  // the eighth level-0 pack's merge fails: a warning
      {packID(0, 1, 0), 3, 1},  // and fails again with every fold: debug lines only
      {-1, 1, 1},               // space again: the merge succeeds
      {packID(0, 1, 1), 8, 2},  // a new episode warns again
  };
  for (const step& s : steps) {
    fullDir = s.failing;
    foldPacks(s.folds);
    EXPECT_EQ(warnings(), s.warnings) << "after " << s.folds << " folds failing " << s.failing;
  }
  std::lock_guard l(warnMu);
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned[0].starts_with("compact(immut): t2: ")) << warned[0];
  EXPECT_NE(warned[0].find("No space left on device"), std::string::npos) << warned[0];
  EXPECT_EQ(stored(kTS).size(), size_t(ts));  // nothing lost to the failures
  fullDir = -1;
}

// A compaction merges without holding folds back: while the eighth pack's merge of level 0
// is under way, another thread's fold of new rows completes and publishes its level-0 pack,
// which the swap then leaves alone. (Were folds held back, the fold would wait for the merge
// that waits for it.)
TEST_F(CompactTest, FoldCompletesWhileACompactionMerges) {
  open();
  std::set<std::pair<std::string, int64_t>> want;
  auto rowsOf = [&](int i) {
    std::vector<RowDelta> rows;
    for (int e = 0; e < 5; e++) {
      rows.push_back(Row(kTS, vorn::testing::EntityName(e), 1000 * i + e, {F64(1, i * 10 + e)}));
      want.insert({vorn::testing::EntityName(e), 1000 * i + e});
    }
    return rows;
  };
  for (int i = 0; i < 7; i++) fold(rowsOf(i));
  std::vector<RowDelta> late = rowsOf(100);
  std::thread folder;
  bool hooked = false;
  StoreAccess::setCompactHook(*st, [&](std::string_view stepName) {
    if (stepName != "hinted" || hooked) return;
    hooked = true;
    folder = std::thread([&] {
      EXPECT_OK(st->AppendBatch(late));
      EXPECT_OK(st->MergeNow());  // its own compaction pass waits for this one
    });
    std::unique_lock l(debugMu);
    debugCv.wait(l, [&] {
      return std::count_if(debug.begin(), debug.end(), [](const std::string& d) { return d.starts_with("merge: gen "); }) ==
             9;
    });
    // The fold's pack is readable before the compaction's swap.
    EXPECT_EQ(parts(kTS).size(), 9u);
  });
  fold(rowsOf(7));
  folder.join();
  StoreAccess::setCompactHook(*st, nullptr);
  EXPECT_EQ(parts(kTS), (std::vector<int64_t>{packID(0, 0, 8), packID(0, 1, 0)}));
  std::set<std::pair<std::string, int64_t>> got;
  for (const storedRow& r : stored(kTS)) got.insert({r.entity, r.ts});
  EXPECT_EQ(got, want);
  EXPECT_EQ(stored(kTS).size(), want.size());
  // The next folds take level-0 ids above the one left there, and eight of them merge again.
  for (int i = 8; i < 15; i++) fold(rowsOf(i));
  EXPECT_EQ(parts(kTS), (std::vector<int64_t>{packID(0, 1, 0), packID(0, 1, 1)}));
  EXPECT_EQ(stored(kTS).size(), want.size());
}

// Folds that keep landing while compactions merge level 0 would never let it empty, and its
// ids would run to the end of their field: once the next id is crowded, the fold merges the
// level up whole first, and its own part takes id 0.
TEST_F(CompactTest, CrowdedLevelZeroIsMergedUpBeforeTheFold) {
  struct crowdCase {
    uint32_t table;
    std::vector<int64_t> before, after;  // parts after two folds, after the third
  };
  const std::vector<crowdCase> cases = {
      {kTS, {packID(0, 0, 0), packID(0, 0, 1)}, {packID(0, 0, 0), packID(0, 1, 0)}},
      {kMut, {0, 1}, {0, run(1, 0)}},
  };
  open();
  StoreAccess::setCrowdedLevel0(*st, 2);
  for (const crowdCase& c : cases) {  // one table each
    SCOPED_TRACE(c.table);
    for (int i = 0; i < 2; i++) fold({Row(c.table, "e", 10 + i, {F64(1, i)}), Row(c.table, "f", 10 + i, {F64(1, i)})});
    EXPECT_EQ(parts(c.table), c.before);
    fold({Row(c.table, "e", 12, {F64(1, 2)})});
    EXPECT_EQ(parts(c.table), c.after);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const storedRow& r : stored(c.table)) got.emplace_back(r.entity, r.ts);
    if (c.table == kTS) {
      EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"e", 10}, {"e", 11}, {"e", 12}, {"f", 10}, {"f", 11}}));
    } else {
      EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"e", 11}, {"e", 12}, {"f", 11}}));
      EXPECT_EQ(latestOf(*st, kMut), (std::map<std::string, std::pair<int64_t, double>>{{"e", {12, 2}}, {"f", {11, 1}}}));
    }
  }
}

// Keep-all merges drop a row equal to the one written just before and keep the rest.
TEST_F(CompactTest, TierMergeKeepsEveryDistinctSample) {
  auto f = [](double v) { return packRow{"e", 5, Value::OfF64(v)}; };
  struct tierCase {
    const char* name;
    std::vector<std::vector<packRow>> packs;  // in seq order; padded to eight packs
    std::vector<double> want;
  };
  const std::vector<tierCase> cases = {
      {"equal rows of two packs", {{f(1)}, {f(1)}}, {1}},
      {"a different value between", {{f(1), f(2)}, {f(1)}}, {1, 2, 1}},
  };
  uint32_t table = 10;
  for (const tierCase& c : cases) {
    SCOPED_TRACE(c.name);
    schema->Set(table, false, {{1, record::KindF64}});
    for (size_t i = 0; i < 8; i++) {
      std::vector<packRow> rows = i < c.packs.size() ? c.packs[i] : std::vector<packRow>{{"z", int64_t(i), Value::OfF64(0)}};
      writePack(db(), table, packID(0, 0, int64_t(i)), {{1, rows}});
    }
    open();
    st->CompactNow();
    EXPECT_EQ(StoreAccess::parts(*st, table, 1), std::vector<int64_t>{packID(0, 1, 0)});
    std::vector<double> got;
    for (const storedRow& r : StoreAccess::readAll(*st, table, false)) {
      if (r.entity == "e") got.push_back(r.val.F64);
    }
    EXPECT_EQ(got, c.want);
    table++;
  }
}

// A merged pack gives each long entity run blocks of its own and its last 64 rows a small
// block, so that a newest-value read decodes that one; short runs share blocks. Reads of the
// merged pack give the inputs' answers.
TEST_F(CompactTest, LongRunsGetASmallLastBlockOfTheirOwn) {
  const uint32_t table = 10;
  schema->Set(table, false, {{1, record::KindF64}});
  struct entRun {
    std::string name;
    int rows;
  };
  const std::vector<entRun> ents = {{"a", 1023}, {"b", 1024}, {"c", 9000}, {"d", 10}};
  std::map<std::string, std::vector<Sample>> model;
  std::vector<std::vector<packRow>> packs(8);
  for (size_t e = 0; e < ents.size(); e++) {
    for (int j = 0; j < ents[e].rows; j++) {
      Sample x{int64_t(j) * 1000, Value::OfF64(double(e * 100000 + size_t(j)))};
      packs[size_t(j) * 8 / size_t(ents[e].rows)].push_back({ents[e].name, x.TS, x.Val});
      model[ents[e].name].push_back(x);
    }
  }
  // A second value at c's newest ts: the later row is the newest value.
  packs[7].push_back({"c", 8999000, Value::OfF64(-1)});
  model["c"].push_back({8999000, Value::OfF64(-1)});
  for (auto& p : packs) std::stable_sort(p.begin(), p.end(), [](const packRow& x, const packRow& y) {
    return x.Entity != y.Entity ? x.Entity < y.Entity : x.TS < y.TS;
  });
  for (size_t i = 0; i < packs.size(); i++) writePack(db(), table, packID(0, 0, int64_t(i)), {{1, packs[i]}});
  open();
  st->CompactNow();
  ASSERT_EQ(parts(table), std::vector<int64_t>{packID(0, 1, 0)});

  struct blk {
    std::string first, last;
    uint32_t rows;
    bool operator==(const blk&) const = default;
  };
  std::vector<blk> got;
  {
    auto pr = segment::OpenPack(StoreAccess::packPath(*st, table, packID(0, 1, 0)));
    ASSERT_OK(pr);
    auto r = (*pr)->Channel(1);
    ASSERT_TRUE(r.has_value() && *r);
    for (size_t b = 0; b < (*r)->NumBlocks(); b++) {
      segment::BlockSpan sp = (*r)->Span(b);
      got.push_back({std::string(sp.FirstEntity), std::string(sp.LastEntity), (*r)->BlockRows(b)});
    }
  }
  const std::vector<blk> want = {{"a", "b", 1983}, {"b", "b", 64},  {"c", "c", 8192},
                                 {"c", "c", 745},  {"c", "c", 64}, {"d", "d", 10}};
  EXPECT_EQ(got, want);

  // Newest values decode the blocks holding some entity's last row: not c's first two.
  open();
  const uint64_t before = segment::TotalDecodedBlocks();
  auto latest = st->LatestByEntity(table, 1);
  EXPECT_EQ(segment::TotalDecodedBlocks() - before, 4u);
  ASSERT_OK(latest);
  ASSERT_EQ(latest->size(), ents.size());
  for (const auto& [e, rows] : model) {
    SCOPED_TRACE(e);
    EXPECT_EQ(latest->at(e), rows.back());
    for (size_t at : {size_t(0), rows.size() / 2, rows.size() > 70 ? rows.size() - 70 : 1, rows.size() - 2}) {
      auto l = st->Latest(table, 1, e, rows[at].TS);
      ASSERT_OK(l);
      Sample want = rows[at];
      if (at + 1 < rows.size() && rows[at + 1].TS == want.TS) want = rows[at + 1];
      EXPECT_EQ(*l, want) << "at " << rows[at].TS;
    }
    std::vector<Sample> scanned;
    ASSERT_OK(st->ScanChannel(table, 1, e, kMinTS, kMaxTS, [&](const Sample& x) -> Error {
                   scanned.push_back(x);
                   return {};
                 }));
    EXPECT_EQ(scanned, rows);
  }
}

TEST_F(CompactTest, SealedRun) {
  open();
  EXPECT_EQ(st->SealedRun(kMut, 1), std::nullopt);
  auto f = [](double v) { return packRow{"e", 5, Value::OfF64(v)}; };
  writePack(db(), kMut, 3, {{1, {f(1)}}});
  writePack(db(), kMut, run(1, 7), {{1, {f(1)}}});
  writePack(db(), kMut, run(1, 2), {{1, {f(1)}}, {2, {packRow{"e", 5, Value::OfString("x")}}}});
  open();
  EXPECT_EQ(st->SealedRun(kMut, 1), run(1, 2));
  EXPECT_EQ(st->SealedRun(kMut, 2), run(1, 2));
  ASSERT_OK(st->CompactTable(kMut));
  EXPECT_EQ(st->SealedRun(kMut, 1), run(1, 8));
  EXPECT_EQ(st->SealedRun(kMut, 2), run(1, 8));
  EXPECT_EQ(partitions(kMut), std::vector<int64_t>{run(1, 8)});
}

// REINDEX rewrites the files of a table so that postings follow each channel's flag.
TEST_F(CompactTest, ReindexRewritesPostings) {
  auto hasPostings = [&](uint32_t table, int64_t part, uint32_t ch) {
    auto pr = segment::OpenPack(fmt::format("{}/data/t{}/p{}/pack.seg", db(), table, part));
    EXPECT_OK(pr);
    bool has = pr.has_value() && (*pr)->HasPostings(ch);
    if (pr.has_value()) (void)(*pr)->Close();
    return has;
  };
  auto rows = [](uint32_t table, int n, int64_t ts0) {
    std::vector<RowDelta> out;
    for (int e = 0; e < n; e++) {
      out.push_back(Row(table, vorn::testing::EntityName(e), ts0 + e,
                        {F64(1, e), vorn::testing::Str(2, fmt::format("v{}", e % 3))}));
    }
    return out;
  };
  open();
  fold(rows(kTS, 10, 1000));
  fold(rows(kMut, 10, 1000));
  ASSERT_FALSE(hasPostings(kTS, packID(0, 0, 0), 2));
  ASSERT_FALSE(hasPostings(kMut, 0, 2));
  // The legacy day partition of a time-series table is left as it is.
  writePack(db(), kTS, 3, {{1, {packRow{"old", 3 * kDayMs, Value::OfF64(1)}}}});
  schema->Set(kMut, true, {{1, record::KindF64}, {2, record::KindString}}, 0, {2});
  schema->Set(kTS, false, {{1, record::KindF64}, {2, record::KindString}}, 0, {2});
  open();
  auto before = latestOf(*st, kTS);
  ASSERT_OK(st->ReindexTable(kTS));
  EXPECT_EQ(partitions(kTS), (std::vector<int64_t>{3, packID(0, 1, 0)}));
  EXPECT_TRUE(hasPostings(kTS, packID(0, 1, 0), 2));
  EXPECT_FALSE(hasPostings(kTS, packID(0, 1, 0), 1));
  EXPECT_EQ(latestOf(*st, kTS), before);
  // A single run whose postings are stale is rewritten one level up; a second REINDEX
  // finds nothing to do.
  auto mutBefore = latestOf(*st, kMut);
  ASSERT_OK(st->ReindexTable(kMut));
  EXPECT_EQ(partitions(kMut), std::vector<int64_t>{run(1, 0)});
  EXPECT_TRUE(hasPostings(kMut, run(1, 0), 2));
  EXPECT_EQ(latestOf(*st, kMut), mutBefore);
  ASSERT_OK(st->ReindexTable(kMut));
  EXPECT_EQ(partitions(kMut), std::vector<int64_t>{run(1, 0)});
  // Several runs become one with postings.
  fold(rows(kMut, 5, 2000));
  ASSERT_OK(st->ReindexTable(kMut));
  EXPECT_EQ(partitions(kMut), std::vector<int64_t>{run(1, 1)});
  EXPECT_TRUE(hasPostings(kMut, run(1, 1), 2));
}

// Random writes, overwrites and tombstones over many folds with compaction after each: the
// reads equal the model throughout, also after a reopen.
TEST_F(CompactTest, ReadsMatchAModelAcrossCompactions) {
  Options o;
  o.CompactBase = 2000;
  o.CompactFanout = 2;
  open(o);
  std::mt19937 rng(7);
  mutModel m;
  std::map<std::pair<std::string, int64_t>, std::vector<double>> series;
  for (int f = 0; f < 40; f++) {
    std::vector<RowDelta> rows;
    for (int i = 0; i < 30; i++) {
      std::string e = vorn::testing::EntityName(int(rng() % 40));
      int64_t ts = int64_t(rng() % 200);
      double v = double(rng() % 1000);
      if (rng() % 10 == 0) {
        rows.push_back(Tombstone(kMut, e, ts));
        auto& t = m.tomb[e];
        t = std::max(t, ts);
      } else {
        rows.push_back(Row(kMut, e, ts, {F64(1, v)}));
        m.put(e, ts, v);
      }
      int64_t sts = int64_t(rng() % 3) * BucketWidthMs + int64_t(rng() % 50);
      rows.push_back(Row(kTS, e, sts, {F64(1, v)}));
      auto& list = series[{e, sts}];
      if (list.empty() || list.back() != v) list.push_back(v);
    }
    fold(rows);
    ASSERT_EQ(latestOf(*st, kMut), m.visible()) << "fold " << f;
  }
  size_t distinct = 0;
  for (const auto& [k, vs] : series) distinct += std::set<double>(vs.begin(), vs.end()).size();
  auto check = [&] {
    EXPECT_EQ(latestOf(*st, kMut), m.visible());
    // Packs of different levels may each hold a sample; every value stored is one written.
    std::vector<storedRow> got = stored(kTS);
    EXPECT_GE(got.size(), distinct);
    std::map<std::pair<std::string, int64_t>, std::set<double>> have;
    for (const storedRow& r : got) have[{r.entity, r.ts}].insert(r.val.F64);
    for (const auto& [k, vs] : series) {
      EXPECT_EQ(have[k], std::set<double>(vs.begin(), vs.end())) << k.first << " " << k.second;
    }
  };
  check();
  EXPECT_LT(partitions(kMut).size(), 8u);
  ASSERT_OK(st->CompactTable(kMut));
  EXPECT_EQ(partitions(kMut).size(), 1u);
  check();
  open(o);
  check();
}


// ---- the channel merge against the one it replaced ----

struct mergeRow {
  std::string entity;
  int64_t ts;
  Value val;
};

// The merge as compaction wrote it before it went by entity runs: every input's head compared
// by (entity, ts) for each row, the rows cut into blocks by a ring of each entity's last rows.
// Kept here as the reference the new merge must match byte for byte.
std::string referenceMerge(const std::vector<ReaderPtr>& readers, record::Kind kind, bool keepAll,
                           const horizonMap* tombs, bool indexed, std::vector<std::string>* entities) {
  struct head {
    const segment::Reader* r;
    size_t block = 0, row = 0;
    segment::DecodedBlock b;
    bool alive = true;
    std::string_view ent;
    int64_t ts = 0;
    Value val;
    void advance() {
      while (row >= b.size()) {
        if (block >= r->NumBlocks()) {
          alive = false;
          return;
        }
        EXPECT_OK(r->Block(block++, b));
        row = 0;
      }
      ent = b.Entities[row];
      ts = b.TS[row];
      b.ValueInto(row, val);
      row++;
    }
  };
  std::vector<std::unique_ptr<head>> in;
  for (const ReaderPtr& r : readers) {
    in.push_back(std::make_unique<head>());
    in.back()->r = r.get();
    in.back()->advance();
  }
  segment::StringSink out;
  segment::Writer w(out, segment::Meta{1, 1, kind}, 0);
  w.SetIndexed(indexed);
  // The block cutter: an entity of 1024 rows or more gets its last 64 as a block of their own.
  std::string cutEnt;
  std::vector<std::pair<int64_t, Value>> held;
  int64_t cutRows = 0;
  auto endEntity = [&] {
    if (cutRows == 0) return;
    const bool cut = cutRows >= 1024;
    if (cut) {
      EXPECT_OK(w.CutBlock());
    }
    for (const auto& [ts, v] : held) EXPECT_OK(w.Append(cutEnt, ts, v));
    held.clear();
    cutRows = 0;
    if (cut) {
      EXPECT_OK(w.CutBlock());
    }
  };
  auto add = [&](std::string_view e, int64_t ts, const Value& v) {
    if (entities->empty() || entities->back() != e) entities->emplace_back(e);
    if (cutRows == 0 || e != cutEnt) {
      endEntity();
      cutEnt.assign(e);
    }
    if (held.size() == 64) {
      EXPECT_OK(w.Append(cutEnt, held.front().first, held.front().second));
      held.erase(held.begin());
    }
    held.emplace_back(ts, v);
    cutRows++;
  };
  std::string ent;
  int64_t ts = 0;
  Value val;
  bool emitted = false;
  if (keepAll) {
    for (;;) {
      head* min = nullptr;
      for (auto& x : in) {
        if (x->alive && (!min || x->ent < min->ent || (x->ent == min->ent && x->ts < min->ts))) min = x.get();
      }
      if (!min) break;
      if (min->val.Kind == kind && !(emitted && min->ts == ts && min->ent == ent && sameValue(min->val, val))) {
        ent.assign(min->ent);
        ts = min->ts;
        val = min->val;
        emitted = true;
        add(ent, ts, val);
      }
      min->advance();
    }
  } else {
    for (;;) {
      head* min = nullptr;
      for (auto& x : in) {
        if (x->alive && (!min || x->ent < min->ent)) min = x.get();
      }
      if (!min) break;
      ent.assign(min->ent);
      bool have = false;
      for (auto& x : in) {
        while (x->alive && x->ent == ent) {
          if (x->val.Kind == kind && (!have || x->ts >= ts)) {
            have = true;
            ts = x->ts;
            val = x->val;
          }
          x->advance();
        }
      }
      if (!have) continue;
      if (tombs) {
        auto t = tombs->find(ent);
        if (t != tombs->end() && t->second >= ts) continue;
      }
      add(ent, ts, val);
    }
  }
  endEntity();
  EXPECT_OK(w.Seal());
  return out.bytes();
}

// One input segment of the given rows (sorted here by entity, then ts, stably).
ReaderPtr segmentOf(std::vector<mergeRow> rows, record::Kind kind, bool indexed) {
  std::stable_sort(rows.begin(), rows.end(), [](const mergeRow& a, const mergeRow& b) {
    return a.entity != b.entity ? a.entity < b.entity : a.ts < b.ts;
  });
  segment::StringSink out;
  segment::Writer w(out, segment::Meta{1, 1, kind}, 0);
  w.SetIndexed(indexed);
  for (const mergeRow& r : rows) EXPECT_OK(w.Append(r.entity, r.ts, r.val));
  EXPECT_OK(w.Seal());
  auto r = segment::Reader::FromOwned(out.bytes());
  EXPECT_OK(r);
  return r.has_value() ? ReaderPtr(std::move(*r)) : nullptr;
}

Value valueOf(record::Kind kind, int64_t x) {
  switch (kind) {
    case record::KindF64:
      return Value::OfF64(double(x) / 4);
    case record::KindI64:
      return Value::OfI64(x);
    default:
      return Value::OfString(fmt::format("s{}", x % 7));
  }
}

// Every shape compaction meets: inputs disjoint in time per entity (time-major arrival), ts
// overlapping between inputs, equal ts in several inputs with equal and different values
// (exact repeats, NaN, -0 and +0), repeats inside one input, entities in some inputs only,
// runs long enough for a tail block and across the inputs' blocks, an input of another kind,
// texts with postings, and the latest-value merge with tombstones and ties. The new merge,
// written block by block or encoded in chunks on several threads and joined, gives the bytes
// (and the entities) of the old one.
TEST(CompactMerge, MatchesTheMergeItReplaces) {
  struct mergeCase {
    const char* name;
    record::Kind kind;
    bool keepAll;
    bool indexed;
    std::function<std::vector<std::vector<mergeRow>>(std::mt19937_64&)> inputs;
    bool tombs = false;
  };
  auto timeMajor = [](record::Kind kind, int inputs, int entities, int rowsPer) {
    return [=](std::mt19937_64& rng) {
      auto in = std::vector<std::vector<mergeRow>>(size_t(inputs));
      for (int i = 0; i < inputs; i++) {
        for (int e = 0; e < entities; e++) {
          for (int j = 0; j < rowsPer; j++) {
            int64_t ts = int64_t(i) * rowsPer + j;
            in[size_t(i)].push_back({fmt::format("dev-{:04d}", e), ts * 1000, valueOf(kind, int64_t(rng() % 1000))});
          }
        }
      }
      return in;
    };
  };
  auto overlapping = [](record::Kind kind, int inputs, int entities, int rows, int64_t span) {
    return [=](std::mt19937_64& rng) {
      auto in = std::vector<std::vector<mergeRow>>(size_t(inputs));
      for (int i = 0; i < inputs; i++) {
        for (int j = 0; j < rows; j++) {
          std::string e = fmt::format("e{:03d}", int(rng() % uint64_t(entities)));
          int64_t ts = int64_t(rng() % uint64_t(span));
          in[size_t(i)].push_back({e, ts, valueOf(kind, int64_t(rng() % 5))});
          if (rng() % 8 == 0) in[size_t(i)].push_back(in[size_t(i)].back());  // a repeat in one input
        }
      }
      return in;
    };
  };
  auto ties = [](std::mt19937_64& rng) {
    const double special[] = {NAN, -0.0, 0.0, 1.5, 2.5};
    std::vector<std::vector<mergeRow>> in(4);
    for (int i = 0; i < 4; i++) {
      for (int e = 0; e < 30; e++) {
        if ((e + i) % 5 == 0) continue;  // not every entity in every input
        for (int t = 0; t < 60; t++) {
          in[size_t(i)].push_back({fmt::format("t{:02d}", e), int64_t(t) * 10, Value::OfF64(special[rng() % 5])});
        }
      }
    }
    return in;
  };
  auto mixedKinds = [](std::mt19937_64& rng) {
    auto in = std::vector<std::vector<mergeRow>>(3);
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3000; j++) {
        in[size_t(i)].push_back({fmt::format("m{}", j % 17), int64_t(rng() % 2000),
                                 i == 1 ? Value::OfI64(j) : Value::OfF64(double(j % 3))});
      }
    }
    return in;
  };
  const std::vector<mergeCase> cases = {
      {"time-major, 8 inputs, runs of 1024 rows", record::KindF64, true, false, timeMajor(record::KindF64, 8, 40, 128)},
      {"time-major, runs across blocks", record::KindI64, true, false, timeMajor(record::KindI64, 3, 5, 9000)},
      {"time-major texts with postings", record::KindString, true, true, timeMajor(record::KindString, 8, 25, 200)},
      {"one input, runs of 1023 rows", record::KindF64, true, false, timeMajor(record::KindF64, 1, 30, 1023)},
      {"overlapping ts", record::KindF64, true, false, overlapping(record::KindF64, 5, 40, 6000, 3000)},
      {"overlapping texts", record::KindString, true, true, overlapping(record::KindString, 4, 9, 5000, 400)},
      {"equal ts across inputs, NaN, -0 and +0", record::KindF64, true, false, ties},
      {"an input of another kind", record::KindF64, true, false, mixedKinds},
      {"latest value, ties and tombstones", record::KindF64, false, false,
       overlapping(record::KindF64, 6, 3000, 4000, 50), true},
      {"latest texts", record::KindString, false, true, overlapping(record::KindString, 3, 500, 2000, 20)},
  };
  for (const mergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(7);
    std::vector<ReaderPtr> readers;
    for (auto& rows : c.inputs(rng)) {
      record::Kind k = rows.empty() ? c.kind : rows[0].val.Kind;
      readers.push_back(segmentOf(std::move(rows), k, c.indexed));
      ASSERT_NE(readers.back(), nullptr);
    }
    horizonMap tombs;
    if (c.tombs) {
      for (int e = 0; e < 3000; e += 7) tombs[fmt::format("e{:03d}", e)] = int64_t(e % 50);
    }
    const horizonMap* tp = c.tombs ? &tombs : nullptr;
    std::vector<std::string> wantEntities;
    const std::string want = referenceMerge(readers, c.kind, c.keepAll, tp, c.indexed, &wantEntities);
    ASSERT_FALSE(wantEntities.empty());

    auto newMerge = [&] {
      auto m = std::make_unique<chanMerge>();
      m->table = 1;
      m->channel = 1;
      m->kind = c.kind;
      m->indexed = c.indexed;
      m->readers = readers;
      return m;
    };
    {
      SCOPED_TRACE("block by block");
      auto m = newMerge();
      segment::StringSink out;
      segment::Writer w(out, m->meta(), 0);
      w.SetIndexed(c.indexed);
      std::vector<std::string> ents;
      auto n = mergeChannelInto(*m, w, c.keepAll, tp, nullptr, [&](std::string_view e) {
        if (ents.empty() || ents.back() != e) ents.emplace_back(e);
      });
      ASSERT_OK(n);
      ASSERT_OK(w.Seal());
      EXPECT_TRUE(out.bytes() == want) << out.bytes().size() << " bytes, want " << want.size();
      EXPECT_EQ(ents, wantEntities);
    }
    for (size_t chunkRows : {size_t(1), kCompactBlockRows, 3 * kCompactBlockRows, kCompactChunkRows}) {
      for (size_t workers : {size_t(1), size_t(3)}) {
        // A buffer of one byte holds one chunk per share: the merges wait for the writer.
        for (int64_t ahead : {int64_t(1), int64_t(64) << 20}) {
          SCOPED_TRACE(fmt::format("chunks of {} rows, {} workers, {} bytes ahead", chunkRows, workers, ahead));
          // Three channels at once, as a step merges them, written one after the other.
          std::vector<std::unique_ptr<chanMerge>> owned;
          std::vector<chanMerge*> chans;
          for (int k = 0; k < 3; k++) chans.push_back(owned.emplace_back(newMerge()).get());
          std::vector<segment::StringSink> outs(chans.size());
          std::vector<std::unique_ptr<segment::Writer>> writers;
          std::vector<std::vector<std::string>> ents(chans.size());
          std::vector<chanMerge*> ended;
          streamedOutput out{.begin = [&](chanMerge& m) -> Result<segment::Writer*> {
                               const size_t i = writers.size();
                               EXPECT_EQ(&m, chans[i]);
                               writers.push_back(std::make_unique<segment::Writer>(outs[i], m.meta(), 0));
                               writers.back()->SetIndexed(c.indexed);
                               return writers.back().get();
                             },
                             .note = [&](std::string_view e) {
                               auto& list = ents[writers.size() - 1];
                               if (list.empty() || list.back() != e) list.emplace_back(e);
                             },
                             .end = [&](chanMerge& m) -> Error {
                               ended.push_back(&m);
                               auto sealed = writers.back()->Seal();
                               return sealed.has_value() ? Error() : sealed.error();
                             }};
          ASSERT_OK(mergeChannelsStreamed(chans, c.keepAll, tp, chunkRows, workers, ahead, out));
          EXPECT_EQ(ended, chans);
          for (size_t i = 0; i < chans.size(); i++) {
            ASSERT_OK(chans[i]->err);
            EXPECT_TRUE(outs[i].bytes() == want) << outs[i].bytes().size() << " bytes, want " << want.size();
            EXPECT_EQ(ents[i], wantEntities);
            EXPECT_GT(chans[i]->rows, 0);
          }
        }
      }
    }
  }
}

// A step whose output fails to be written stops its merges (waiting for room or not) and
// reports the output's error; nothing is left running.
TEST(StreamedMerge, AnOutputErrorStopsTheStep) {
  std::vector<mergeRow> rows;
  for (int e = 0; e < 200; e++) {
    for (int t = 0; t < 300; t++) rows.push_back(mergeRow{fmt::format("e{:03d}", e), t, Value::OfF64(t)});
  }
  ReaderPtr r = segmentOf(rows, record::KindF64, false);
  ASSERT_NE(r, nullptr);
  const Error boom = Error::Sentinel("test: output failed");
  for (int failAt : {0, 1, 2}) {
    SCOPED_TRACE(failAt);
    std::vector<std::unique_ptr<chanMerge>> owned;
    std::vector<chanMerge*> chans;
    for (uint32_t k = 0; k < 3; k++) {
      auto& m = owned.emplace_back(std::make_unique<chanMerge>());
      m->table = 1;
      m->channel = k + 1;
      m->readers = {r};
      chans.push_back(m.get());
    }
    segment::StringSink sink;
    std::unique_ptr<segment::Writer> w;
    int begun = 0;
    streamedOutput out{.begin = [&](chanMerge& m) -> Result<segment::Writer*> {
                         if (begun++ == failAt) return std::unexpected(boom);
                         w = std::make_unique<segment::Writer>(sink, m.meta(), 0);
                         return w.get();
                       },
                       .note = [](std::string_view) {},
                       .end = [&](chanMerge&) -> Error {
                         auto sealed = w->Seal();
                         return sealed.has_value() ? Error() : sealed.error();
                       }};
    Error err = mergeChannelsStreamed(chans, true, nullptr, kCompactBlockRows, 2, 1, out);
    EXPECT_TRUE(err.Is(boom)) << err.message();
    EXPECT_EQ(begun, failAt + 1);
  }
}

// Without a throttle a compaction step merges its channels at once and encodes their blocks
// on several threads; the packs must be those the throttled step (one channel after the
// other, each block written as it is cut) writes: tier merges of time-major packs with every
// value kind and postings, a leveled merge of mutable runs with tombstones, and REINDEX.
TEST(ParallelCompaction, WritesTheSamePacksAsTheSequentialCompaction) {
  auto schema = std::make_shared<schemaSource>();
  schema->Set(kTS, false, {{1, record::KindF64}, {2, record::KindI64}, {3, record::KindString}}, 0, {3});
  schema->Set(kMut, true, {{1, record::KindF64}, {2, record::KindString}});
  struct compactCase {
    const char* name;
    int64_t throttle;   // > 0: the sequential step
    int64_t chunkRows;  // 0: the store's own
    int64_t ahead;      // the step's buffer; 0: the store's own
  };
  const compactCase cases[] = {
      {"sequential", int64_t(1) << 60, 0, 0},  // a throttle that never sleeps
      {"parallel", 0, 0, 0},
      {"chunks of one block", 0, 8192, 0},
      {"one chunk ahead", 0, 8192, 1},  // every merge but the written one waits
  };
  std::map<std::string, std::string> want;
  for (const compactCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o;
    o.Dir = dir.path() + "/db";
    o.ThrottleBps = c.throttle;
    auto s = Store::Open(o, schema);
    ASSERT_OK(s);
    StoreAccess::setFoldChunkRows(**s, c.chunkRows);
    StoreAccess::setCompactAheadBytes(**s, c.ahead);
    // Nine folds of 120 entities x 150 seconds, time-major: the eighth brings a tier merge.
    for (int f = 0; f < 9; f++) {
      std::vector<RowDelta> rows;
      for (int sec = f * 150; sec < (f + 1) * 150; sec++) {
        for (int e = 0; e < 120; e++) {
          std::string ent = fmt::format("dev-{:03d}", e);
          RowDelta d = Row(kTS, ent, int64_t(sec) * 1000, {F64(1, double((sec * 7 + e) % 101) / 4)});
          d.Channels.push_back({2, Value::OfI64(sec + e)});
          d.Channels.push_back({3, Value::OfString(fmt::format("st-{}", (sec / 97 + e) % 6))});
          rows.push_back(std::move(d));
          if (sec % 5 == 0) rows.push_back(Row(kMut, ent, int64_t(sec), {F64(1, sec), {2, Value::OfString(ent)}}));
        }
        if (sec % 40 == 0) rows.push_back(Tombstone(kMut, fmt::format("dev-{:03d}", sec % 120), sec));
      }
      ASSERT_OK((*s)->AppendBatch(rows));
      ASSERT_OK((*s)->MergeNow());
    }
    ASSERT_OK((*s)->ReindexTable(kTS));
    ASSERT_OK((*s)->CompactTable(kMut));
    std::map<std::string, std::string> files;
    for (const auto& f : fs::recursive_directory_iterator(o.Dir + "/data")) {
      if (f.is_regular_file() && f.path().filename() != "inputs.json") {
        std::ifstream in(f.path(), std::ios::binary);
        files[fs::relative(f.path(), o.Dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    ASSERT_OK((*s)->Close());
    if (want.empty()) {
      want = files;
      ASSERT_GE(want.size(), 3u);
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
}  // namespace vorn::engine::readtest
