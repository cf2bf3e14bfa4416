// Reads of time-series data as devices send it, checked against a brute-force model of every
// row written: all entities report each second (rows arrive time-major), so every fold's pack
// holds every entity and each block spans dozens of them; some rows are sent again with other
// values in a later fold or in the memtable, which the tie rules decide. LatestByEntity,
// Latest, Shadow, ScanChannel and SweepEach must give exactly the model's answers, also for a
// second round of reads that finds the blocks decoded, and after everything was merged into
// one pack. A second store compacts its first folds into one pack of the next level, which then
// comes after the newer packs in read order: the point reads must still rank by ts first and by
// read order only among equal ts.
#include <map>

#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace vorn::engine {
namespace {

using record::Value;
using vorn::testing::EntityName;

constexpr uint32_t kT = 1;
constexpr uint32_t kTemp = 1, kCount = 2, kStatus = 3;
constexpr int kEntities = 60;
constexpr int kSeconds = 1500;
constexpr int kFoldEvery = 300;  // 18,000 rows a fold: three blocks of about 27 entities each

// A value and the rank of the newest place holding it: among equal ts the greater rank wins.
struct ranked {
  Value v;
  int64_t rank;
};
// Every distinct value of a channel per entity and ts, in the order of arrival (without
// compaction also the order of reading: earlier folds come earlier in read order, the memtable
// last).
using model = std::map<std::string, std::map<int64_t, std::vector<ranked>>>;

void note(model& m, const std::string& e, int64_t ts, const Value& v, int64_t rank) {
  std::vector<ranked>& vals = m[e][ts];
  for (ranked& have : vals) {
    if (have.v == v) {
      have.rank = std::max(have.rank, rank);
      return;
    }
  }
  vals.push_back({v, rank});
}

class TimeMajor : public ::testing::Test {
 protected:
  void SetUp() override { load(0); }

  // Writes the data set; with compactFolds > 0 the packs of that many first folds are merged
  // into one pack of level 1 before the later folds are written. Without blockCache the store
  // decodes every block it reads (no shared block or tail cache).
  void load(int compactFolds, bool blockCache = true) {
    schema_->Set(kT, false, {{kTemp, record::KindF64}, {kCount, record::KindI64}, {kStatus, record::KindString}});
    Options o;
    o.Dir = dir_.path() + "/db";
    if (!blockCache) o.Caches = NewReadCaches(0);
    auto s = Store::Open(o, schema_);
    ASSERT_OK(s);
    store_ = std::move(*s);
    static const char* kStatuses[] = {"ok", "warn", "alarm"};
    std::vector<record::RowDelta> batch;
    fold_ = 0;
    compactFolds_ = compactFolds;
    for (int sec = 0; sec < kSeconds; sec++) {
      for (int e = 0; e < kEntities; e++) {
        int64_t ts = 1000 * int64_t(sec);
        double temp = double((e * 37 + sec * 11) % 2000) / 100;
        int64_t count = int64_t(sec) * 3 + e;
        std::string status = kStatuses[(sec / 400 + e) % 3];
        add(batch, EntityName(e), ts, temp, count, status);
        // Every 7th entity sends its row of 250 seconds ago once more with other values: the
        // copy lands in a later fold (or in the memtable) than the original.
        if (e % 7 == 0 && sec >= 250 && sec % 50 == 0) add(batch, EntityName(e), ts - 250000, temp + 0.5, count + 1, "late");
      }
      if (batch.size() >= 1000) flush(batch);
      if ((sec + 1) % kFoldEvery == 0 && sec + 1 < kSeconds) {
        flush(batch);
        ASSERT_OK(store_->MergeNow());
        if (++fold_ == compactFolds) {
          ASSERT_OK(store_->ReindexTable(kT));
        }
      }
    }
    flush(batch);  // the last fold's worth stays in the memtable
  }

  // Where the rows of the current fold are read: the compacted pack after every level-0 pack,
  // level-0 packs in fold order, the memtable last; within the compacted pack the rows of a
  // later fold come later.
  int64_t rank() const {
    if (fold_ == kFolds) return int64_t(1) << 40;
    return fold_ < compactFolds_ ? 1000 + fold_ : fold_;
  }
  static constexpr int kFolds = (kSeconds - 1) / kFoldEvery;

  void add(std::vector<record::RowDelta>& batch, const std::string& e, int64_t ts, double temp, int64_t count,
           const std::string& status) {
    batch.push_back(vorn::testing::Row(kT, e, ts,
                                       {vorn::testing::F64(kTemp, temp), vorn::testing::I64(kCount, count),
                                        vorn::testing::Str(kStatus, status)}));
    note(m_[kTemp], e, ts, Value::OfF64(temp), rank());
    note(m_[kCount], e, ts, Value::OfI64(count), rank());
    note(m_[kStatus], e, ts, Value::OfString(status), rank());
  }
  void flush(std::vector<record::RowDelta>& batch) {
    if (batch.empty()) return;
    ASSERT_OK(store_->AppendBatch(batch));
    batch.clear();
  }

  // The model's newest value of the entity's channel at or before at.
  std::optional<Sample> latest(uint32_t ch, const std::string& e, int64_t at) {
    const auto& rows = m_[ch][e];
    auto it = rows.upper_bound(at);
    if (it == rows.begin()) return std::nullopt;
    --it;
    const ranked* best = nullptr;
    for (const ranked& r : it->second) {
      if (best == nullptr || r.rank >= best->rank) best = &r;  // equal rank: the later row
    }
    return Sample{it->first, best->v};
  }

  // LatestByEntity, Latest at several times and Shadow against the model.
  void checkPointReads() {
    for (uint32_t ch : {kTemp, kCount, kStatus}) {
      SCOPED_TRACE(ch);
      auto all = store_->LatestByEntity(kT, ch);
      ASSERT_OK(all);
      ASSERT_EQ(all->size(), size_t(kEntities));
      for (int e = 0; e < kEntities; e++) {
        std::string name = EntityName(e);
        std::optional<Sample> want = latest(ch, name, kMaxTS);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(all->at(name), *want) << name;
        // 500 s and 1000 s: rows sent again 250 s later (entities 0, 7, ...) tie with them.
        for (int64_t at : {int64_t(0), int64_t(299999), int64_t(500000), int64_t(700500), int64_t(1000000),
                           int64_t(1100000)}) {
          auto got = store_->Latest(kT, ch, name, at);
          ASSERT_OK(got);
          EXPECT_EQ(*got, latest(ch, name, at)) << name << " at " << at;
        }
      }
    }
    auto sess = store_->NewReadSession();
    for (int e = 0; e < kEntities; e++) {
      std::string name = EntityName(e);
      auto sh = sess->Shadow(kT, name);
      ASSERT_OK(sh);
      ASSERT_EQ(sh->size(), 3u);
      for (uint32_t ch : {kTemp, kCount, kStatus}) EXPECT_EQ(sh->at(ch), *latest(ch, name, kMaxTS)) << name;
    }
  }

  // Shadow of the entities in this order, in one session, against the model.
  void checkShadow(ReadSession& sess, const std::vector<int>& order) {
    for (int e : order) {
      std::string name = EntityName(e);
      auto sh = sess.Shadow(kT, name);
      ASSERT_OK(sh);
      ASSERT_EQ(sh->size(), 3u) << name;
      for (uint32_t ch : {kTemp, kCount, kStatus}) EXPECT_EQ(sh->at(ch), *latest(ch, name, kMaxTS)) << name << " " << ch;
    }
  }
  // One session's Shadow in ascending, descending and scattered order, while the newest rows
  // move from the memtable into packs and the packs are merged into one.
  void shadowInAnyOrder() {
    std::vector<int> up, down, scattered;
    for (int e = 0; e < kEntities; e++) {
      up.push_back(e);
      down.push_back(kEntities - 1 - e);
      scattered.push_back(e * 7 % kEntities);
    }
    auto sess = store_->NewReadSession();
    auto orders = [&](const char* step) {
      SCOPED_TRACE(step);
      for (const std::vector<int>* order : {&up, &down, &scattered, &up}) checkShadow(*sess, *order);
    };
    orders("memtable on top");
    // Entity 1 runs ahead: the pack of the last fold then holds a newer ts than the one below.
    std::vector<record::RowDelta> batch;
    const int64_t newest = 1000 * int64_t(kSeconds - 1);
    add(batch, EntityName(1), newest + 5000, 1.5, 1, "ahead");
    flush(batch);
    ASSERT_OK(store_->MergeNow());
    orders("folded");
    // Every third entity sends its newest row again, twice with other values (ties won by the
    // later write), first into the memtable, then into a pack of its own: read after the others
    // but with an older newest ts than the last fold's pack.
    for (int e = 0; e < kEntities; e += 3) {
      add(batch, EntityName(e), newest, -1.25, -int64_t(e), "again");
      add(batch, EntityName(e), newest, -2.5, -int64_t(e) - 1, "twice");
    }
    flush(batch);
    orders("tie in the memtable");
    ASSERT_OK(store_->MergeNow());
    orders("tie in a later pack");
    ASSERT_OK(store_->ReindexTable(kT));
    orders("reindexed");
  }

  TempDir dir_;
  std::shared_ptr<testSchema> schema_ = std::make_shared<testSchema>();
  std::unique_ptr<Store> store_;
  std::map<uint32_t, model> m_;
  int fold_ = 0;
  int compactFolds_ = 0;

  void readsMatchTheModel();
};

TEST_F(TimeMajor, ReadsMatchTheModel) {
  ASSERT_GE(StoreAccess::parts(*store_, kT, kTemp).size(), 4u);
  readsMatchTheModel();
}

// Everything folded and merged into one pack per channel, in which every entity's rows lie
// together (blocks of their own, a small last block).
TEST_F(TimeMajor, ReadsMatchTheModelAfterReindex) {
  ASSERT_OK(store_->MergeNow());
  ASSERT_OK(store_->ReindexTable(kT));
  ASSERT_EQ(StoreAccess::parts(*store_, kT, kTemp).size(), 1u);
  readsMatchTheModel();
}

void TimeMajor::readsMatchTheModel() {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    checkPointReads();
    auto sess = store_->NewReadSession();
    for (int e : {0, 1, 7, 30, kEntities - 1}) {
      std::string name = EntityName(e);
      for (auto [from, to] : {std::pair{kMinTS, kMaxTS}, std::pair{int64_t(250000), int64_t(650000)}}) {
        for (uint32_t ch : {kTemp, kStatus}) {
          std::vector<Sample> want, got, swept;
          for (const auto& [ts, vals] : m_[ch][name]) {
            if (ts < from || ts > to) continue;
            for (const ranked& v : vals) want.push_back({ts, v.v});
          }
          ASSERT_OK(store_->ScanChannel(kT, ch, name, from, to, [&](const Sample& s) -> Error {
                        got.push_back(s);
                        return {};
                      }));
          EXPECT_EQ(got, want) << name;
          // The sweep gives one row per distinct value (ord), the same values in order.
          const uint32_t one[] = {ch};
          ASSERT_OK(sess->SweepEach(kT, one, name, from, to, SweepOpts{},
                                      [&](int64_t ts, int, int, std::span<const NullValue> cells) {
                                        if (cells[0].Valid) swept.push_back({ts, cells[0].Val});
                                        return true;
                                      }));
          EXPECT_EQ(swept, want) << name;
        }
      }
    }
  }
}

TEST_F(TimeMajor, ShadowInAnyOrderMatchesTheModel) { shadowInAnyOrder(); }

// The same reads without a block cache: every block looked at is decoded again.
class TimeMajorUncached : public TimeMajor {
 protected:
  void SetUp() override { load(0, false); }
};

TEST_F(TimeMajorUncached, ReadsMatchTheModel) {
  checkPointReads();
  shadowInAnyOrder();
}

// The first two folds compacted into one pack of level 1, two more level-0 packs after it
// and the rest in the memtable: the oldest rows are read last, and the rows sent again land
// in packs read before their originals.
class TimeMajorCompacted : public TimeMajor {
 protected:
  void SetUp() override { load(2); }
};

TEST_F(TimeMajorCompacted, PointReadsRankByTSBeforeReadOrder) {
  std::vector<int64_t> parts = StoreAccess::parts(*store_, kT, kTemp);
  ASSERT_EQ(parts.size(), 2u + 1u);
  EXPECT_EQ(parts.back(), packID(0, 1, 0)) << "the compacted pack is read last";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    checkPointReads();
  }
}

}  // namespace
}  // namespace vorn::engine
